// The binding of the engine C API and its client functions (the JNI side).
// The engine's own seven operations are in engine_entry.cpp.

#include "player/engine_api.h"

#include "player/engine_entry.h"
#include "player/engine_messages.h"

#include <atomic>

namespace kelvo {

namespace {

std::atomic<i32> g_loadedApiVersion{-1};

// Entries are written by bind and unbind on the host's GL thread and read by
// the client functions on the same thread; Java callbacks only read the
// loaded version.
EngineApi g_api = {};

void clearTable() { g_api = EngineApi{}; }

bool postWindowRecord(u32 messageClass, u32 subType, u64 payload) {
    WindowMessage message;
    message.size = sizeof(WindowMessage);
    message.time = 0;
    message.subType = subType;
    message.one = 1;
    message.payload = payload;
    return g_api.postMessage(messageClass, &message);
}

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

using namespace kelvo;

extern "C" {

int32_t getLoadedApiVersion(void) { return g_loadedApiVersion.load(std::memory_order_acquire); }

const EngineApi* getEngineApi(void) { return &g_api; }

bool bindEngineApi(uint32_t requestedVersion, const char* /*libraryDirectory*/, const EngineInitRecord* record) {
    if (getLoadedApiVersion() != -1) {
        return false;
    }
    loaderMutex(); // ready before anything can be bound
    g_api = engineApiFunctions();
    if (requestedVersion != 0 && g_api.getVersion() != requestedVersion) {
        unbindEngineApi();
        return false;
    }
    if (!g_api.initialize(record)) {
        unbindEngineApi();
        return false;
    }
    setLoadedApiVersion(static_cast<i32>(g_api.getVersion()));
    return true;
}

void unbindEngineApi(void) {
    MutexLock lock(loaderMutex());
    if (getLoadedApiVersion() != -1) {
        g_api.shutdown();
    }
    setLoadedApiVersion(-1);
    clearTable();
}

uint32_t queryPlayerState(void) { return g_api.getPlayerState(); }
bool isPlayerIdle(void) { return queryPlayerState() == KELVO_PLAYER_IDLE; }
bool isPlayerPreparing(void) { return queryPlayerState() == KELVO_PLAYER_PREPARING; }
bool isPlayerReady(void) { return queryPlayerState() == KELVO_PLAYER_READY; }
bool isPlayerPlaying(void) { return queryPlayerState() == KELVO_PLAYER_PLAYING; }
bool isPlayerPaused(void) { return queryPlayerState() == KELVO_PLAYER_PAUSED; }

bool postPlayerCommand(uint32_t sub) { return postWindowRecord(kMessageCommand, sub, 0); }
bool postPlayStory(void) { return postPlayerCommand(1); }
bool postPauseStory(void) { return postPlayerCommand(2); }
bool postResumeStory(void) { return postPlayerCommand(3); }
bool postStopStory(void) { return postPlayerCommand(4); }
bool postClearStory(void) { return postPlayerCommand(5); }

bool postStereoDisplay(bool on) { return postWindowRecord(kMessageCommand, 6, on ? 1u : 0u); }

bool postTouch(uint32_t action, uint32_t pointerId, int64_t timeMicroseconds, float x, float y) {
    TouchMessage message;
    message.size = sizeof(TouchMessage);
    message.time = timeMicroseconds;
    message.action = action;
    message.pointerId = pointerId;
    message.x = x;
    message.y = y;
    return g_api.postMessage(kMessageTouch, &message);
}

bool postTouchDown(uint32_t pointerId, int64_t timeMicroseconds, float x, float y) {
    return postTouch(kTouchDown, pointerId, timeMicroseconds, x, y);
}

bool postTouchUp(uint32_t pointerId, int64_t timeMicroseconds, float x, float y) {
    return postTouch(kTouchUp, pointerId, timeMicroseconds, x, y);
}

bool postTouchMove(uint32_t pointerId, int64_t timeMicroseconds, float x, float y) {
    return postTouch(kTouchMove, pointerId, timeMicroseconds, x, y);
}

bool postDraw(void) {
    if (g_api.postMessage == nullptr) {
        return false;
    }
    return postWindowRecord(kMessageWindow, kWindowDraw, 0);
}

void postReshape(int32_t a, int32_t b, int32_t width, int32_t height) {
    if (g_api.postMessage == nullptr) {
        return;
    }
    i32 values[4] = {a, b, width, height};
    postWindowRecord(kMessageWindow, kWindowReshape, reinterpret_cast<u64>(values));
}

void postRotation(int32_t degrees) {
    if (g_api.postMessage == nullptr) {
        return;
    }
    RotationMessage message;
    message.size = sizeof(RotationMessage);
    message.time = 0;
    message.quarterTurns = degreesToQuarterTurns(degrees);
    g_api.postMessage(kMessageRotation, &message);
}

char* queryCompatibleManifest(const char* configXml) { return g_api.getCompatibleManifest(configXml); }

void freeEngineText(char* text) { delete[] text; }

} // extern "C"

// ---- pending: the player's payload records have not landed yet
extern "C" bool postPrepareStory(const char*, const char*, uint64_t, EngineNotifyCallback, void*) { return false; }
extern "C" bool postDownloadStory(const char*, const char*, bool) { return false; }
// ----
