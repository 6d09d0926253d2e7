// Parses the input as a story configuration and evaluates it against a fixed
// set of device capabilities. Whatever the text, the record is consistent: a
// failed parse leaves nothing, and every compatible manifest can be read.

#include "platform/android/device_caps.h"
#include "player/story/story_config.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace kelvo;

namespace {

#define check(ok) checkAt(ok, __LINE__)
void checkAt(bool ok, int line) {
    if (!ok) {
        std::fprintf(stderr, "check failed at line %d\n", line);
        std::abort();
    }
}

void fillCaps() {
    DeviceCaps::create();
    DeviceCaps* caps = DeviceCaps::instance();
    caps->setVersion(2, 0, 8, 0, 2, String("v2.0b8p0"));
    caps->setInt(CAP_NUM_CORES, 2);
    caps->setInt(CAP_ANDROID_BUILD_VERSION_SDK_INT, 28);
    caps->setFloat(CAP_AVAILABLE_RAM, 2.0e9f);
    caps->setFloat(CAP_CPU_CLOCK_SPEED, 100.0f);
    caps->setBool(CAP_AUDIO_LOW_LATENCY, true);
    caps->setString(CAP_ANDROID_BUILD_MODEL, String("Pixel 7"));
    caps->setString(CAP_ANDROID_BUILD_DEVICE, String(""));
    // A "-cap" override: text in a slot the probes fill with a number.
    caps->setString(CAP_AUDIO_SAMPLE_RATE, String("48000"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool filled = (fillCaps(), true);
    (void)filled;
    std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));

    StoryConfig config;
    bool parsed = config.parse(text.c_str());
    check(parsed == config.isParsed());
    if (!parsed) {
        check(config.manifestCount() == 0 && config.result() == 0);
    }
    for (int round = 0; round < 2; ++round) {
        for (u32 i = 0; i < config.manifestCount(); ++i) {
            (void)config.manifest(i).length();
        }
        check(config.manifest(config.manifestCount()).isEmpty());
        u32 result = config.result();
        check(result == 0 || result == 5 || result == 6);
        check((result == 0) == (parsed && config.manifestCount() > 0) || !parsed);
        check(config.resultText() != nullptr);
        config.evaluate();
    }
    config.clear();
    check(!config.isParsed() && config.manifestCount() == 0);
    return 0;
}
