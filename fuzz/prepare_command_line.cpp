// The prepare command line is text from the host: it is split into words as
// the player splits it, then parsed by a fresh application (application
// options, then the platform options). The text ends at its first NUL, as a
// C string from the host does.

#include "engine/core/array.h"
#include "engine/core/string.h"
#include "engine/lua/lapplication.h"
#include "platform/linux/android_log.h"
#include "player/player.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

void quiet(void*, int, const char*, const char*) {}

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool initialised = []() {
        kelvo::setAndroidLogHook(&quiet, nullptr);
        return true;
    }();
    (void)initialised;
    std::string line(reinterpret_cast<const char*>(data), size);

    kelvo::Array<kelvo::String> words;
    kelvo::u32 count = kelvo::Player::splitCommandLine(line.c_str(), &words);
    check(count == words.count());
    kelvo::Array<const char*> pointers;
    for (kelvo::u32 i = 0; i < count; ++i) {
        const char* word = words[i].text();
        check(std::strchr(word, '"') == nullptr);
        check(std::strchr(word, ' ') == nullptr && std::strchr(word, '\t') == nullptr);
        pointers.pushBack(word);
    }

    kelvo::Application app;
    check(app.parseOptions(count > 0 ? &pointers[0] : nullptr, count));
    // The clamps hold whatever the words were.
    check(app.m_timeScale >= kelvo::Application::kMinTimeScale && app.m_timeScale <= kelvo::Application::kMaxTimeScale);
    check(app.m_fixedTimeStepMs == 0.0f || app.m_fixedTimeStepMs >= 1.0f);
    check(app.m_autosaveInterval >= 5.0f);
    return 0;
}
