#include "player/engine_api.h"

#include <atomic>

namespace kelvo {

namespace {

std::atomic<i32> g_loadedApiVersion{-1};

} // namespace

void setLoadedApiVersion(i32 version) { g_loadedApiVersion.store(version, std::memory_order_release); }

Mutex& loaderMutex() {
    // Never destroyed: a Java callback may still take it during exit.
    static Mutex* mutex = [] {
        Mutex* m = new Mutex;
        m->init(false);
        return m;
    }();
    return *mutex;
}

} // namespace kelvo

extern "C" int32_t getLoadedApiVersion(void) {
    return kelvo::g_loadedApiVersion.load(std::memory_order_acquire);
}
