// The AudioManager table over the real audio engine in manual pacing: its
// emitters and sounds as plain objects of their own kinds, what reaches the
// mixer's output, the listener and the engine's stages, and the identifiers
// it gives for emitters.

#include "audio_support.h"
#include "hrtf_model.h"
#include "script_objects.h"

#include "engine/audio/audio_effect.h"
#include "engine/lua/lapi/lapiaudio.h"

#include <cstdio>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using Texts = std::vector<std::string>;

// Plays one script against the real mixer, then compares what the script's functions return, what
// the engine objects behind its globals hold, and the samples pulled from the memory sink. The
// base set-up has to come first; playing the script then makes the objects, and after that the
// lookups and block pulls have something to work on. Script state lasts for the whole of a test,
// so each chunk builds on the ones before it. The closing conversion test uses none of this and
// starts no engine.
class AudioManagerBindingTest : public test::AudioBindingTest {
protected:
    void SetUp() override {
        AudioBindingTest::SetUp();
        // A fatal assertion in the base set-up only returns from that function, so without this
        // check the script would be played on a story that failed to start.
        if (!HasFatalFailure()) {
            // The HRTF data is only written to the story directory here. The binaural stage stays
            // off until a script names the file.
            playAudioStory(test::readFixture(__FILE__, "audio_manager.lua"),
                           hrtf::fileBytes(hrtf::speakerRecords(48000)));
        }
    }
    // Looked up again on each call, so the result follows whatever the global holds now. A test
    // that keeps the pointer must not let the script destroy the object meanwhile.
    AudioSoundInstance* sound() { return test::globalObject<AudioSoundInstance>(story().L(), "s"); }
    AudioEmitter* emitter(const char* name) { return test::globalObject<AudioEmitter>(story().L(), name); }
};

TEST_F(AudioManagerBindingTest, ObjectsOfTheirOwnKindsAndTags) {
    EXPECT_EQ(values("return kinds()"), (Texts{"true", "true", "true", "true", "0"}));
    ASSERT_NE(sound(), nullptr);
    ASSERT_NE(emitter("e2d"), nullptr);
    // The emitter has a voice before any sound is played through it. Later tests compare a sound's
    // handle with this one.
    EXPECT_EQ(emitter("e2d")->voiceHandle() != 0, true);
    // Tags reach the engine; the wrong kind and a scene resolve to nothing.
    EXPECT_EQ(values("return tags()"), (Texts{"music", "0", "0", "0", "", "0"}));
    EXPECT_EQ(sound()->getName(), String("music"));
    EXPECT_EQ(story().eval("badArguments()"), "error error error error error");
    EXPECT_TRUE(test::PlayerHarness::fatalCalls().empty());
}

TEST_F(AudioManagerBindingTest, ASoundThroughATwoDimensionalEmitterIsHeard) {
    // An exact zero as the baseline, so that the tone heard below can only come from the play
    // call.
    EXPECT_TRUE(test::peak(test::pullBlocks(2), 0) == 0) << "silent before anything plays";
    ASSERT_TRUE(story().run("playThrough(e2d)").ok);
    // A sound played through an emitter reports the emitter's voice handle as its own. One played
    // alone reports 0.
    EXPECT_EQ(sound()->voiceHandle(), emitter("e2d")->voiceHandle());
    EXPECT_TRUE(test::heard(0));
    EXPECT_TRUE(test::heard(1));
    EXPECT_EQ(values("return position()")[1], "true");
}

TEST_F(AudioManagerBindingTest, ASoundAlonePansAndTheMasterVolumeSilences) {
    ASSERT_TRUE(story().run("playAlone()").ok);
    EXPECT_EQ(sound()->voiceHandle(), 0u) << "no emitter, no link";
    EXPECT_TRUE(test::heard(1));

    EXPECT_EQ(story().eval("panLeft()"), "0");
    std::vector<i16> mixed = test::pullBlocks(3);
    // Skips 544 frames, the first of the three blocks, which may still carry the old pan. The rest
    // must be exactly zero.
    EXPECT_EQ(test::peak(mixed, 1, test::kBlockFrames), 0) << "right silent from the second block on";
    // Hearing the left channel first shows that the sound is still running, so silence on the
    // right comes from the pan and not from a starved stream. Silence has to be waited out in
    // full, hence 8 blocks there instead of the default 64.
    EXPECT_TRUE(test::heard(0));
    EXPECT_FALSE(test::heard(1, 8));

    ASSERT_TRUE(story().run("AudioManager.setMasterVolume(0)").ok);
    mixed = test::pullBlocks(3);
    EXPECT_EQ(test::peak(mixed, 0, test::kBlockFrames), 0);
    EXPECT_EQ(test::peak(mixed, 1, test::kBlockFrames), 0);
}

TEST_F(AudioManagerBindingTest, TimePositionGrowsAndStopRewinds) {
    ASSERT_TRUE(story().run("playAlone()").ok);
    test::pullBlocks(4);
    const Texts first = values("return position()");
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1], "true");
    // A streamed sound can starve for some blocks on a loaded machine: pull
    // until its position moves on, within a bound.
    Texts later;
    for (int i = 0; i < 100; ++i) {
        test::pullBlocks(4);
        later = values("return position()");
        // The size is tested before the text is converted, since an empty result has no first
        // element.
        if (later.size() == 2 && std::stod(later[0]) > std::stod(first[0])) {
            break;
        }
    }
    ASSERT_EQ(later.size(), 2u);
    EXPECT_GT(std::stod(later[0]), std::stod(first[0]));
    EXPECT_GT(std::stod(later[0]), 0.0);
    EXPECT_EQ(values("return stop()"), (Texts{"0", "false"}));
    // The sound is stopped here, and the new position must be readable at once, with no blocks
    // pulled in between.
    ASSERT_TRUE(story().run("AudioManager.setSoundTimePosition(s, 1500)").ok);
    EXPECT_EQ(sound()->getTimeMs(), 1500u);
}

TEST_F(AudioManagerBindingTest, PauseAndResumeTheOutput) {
    // Without a playing output to begin with, the check after the pause would pass even if the
    // pause did nothing.
    ASSERT_EQ(SlesControl::playState(), SL_PLAYSTATE_PLAYING);
    ASSERT_TRUE(story().run("AudioManager.pause()").ok);
    EXPECT_NE(SlesControl::playState(), SL_PLAYSTATE_PLAYING);
    ASSERT_TRUE(story().run("AudioManager.resume()").ok);
    EXPECT_EQ(SlesControl::playState(), SL_PLAYSTATE_PLAYING);
}

TEST_F(AudioManagerBindingTest, TheTwoEffectParameterNumberings) {
    AudioEmitter* e = emitter("e3d");
    ASSERT_NE(e, nullptr);
    ASSERT_GE(e->getEffectCount(), 1u);
    AudioEffect* effect = e->getEffect(0);
    ASSERT_NE(effect, nullptr);
    // Read before the script runs: parameter 10 must keep its value, and parameter 9 must start
    // from something other than the value written to it.
    f32 before1 = 0, before9 = 0, before10 = 0;
    ASSERT_TRUE(effect->getParameter(1, &before1));
    ASSERT_TRUE(effect->getParameter(9, &before9));
    ASSERT_TRUE(effect->getParameter(10, &before10));
    ASSERT_TRUE(story().run("effects()").ok);
    f32 v = 0;
    ASSERT_TRUE(effect->getParameter(1, &v));
    EXPECT_FLOAT_EQ(v, 7.0f) << "parameter 9 less 8";
    ASSERT_TRUE(effect->getParameter(9, &v));
    EXPECT_FLOAT_EQ(v, 3000.0f);
    ASSERT_TRUE(effect->getParameter(10, &v));
    EXPECT_FLOAT_EQ(v, before10) << "a sound or a scene as the emitter changes nothing";
    // Had the effect started at 3000, the check on parameter 9 would have passed without any
    // write.
    ASSERT_NE(before9, 3000.0f);
}

TEST_F(AudioManagerBindingTest, StaleObjectsAfterDestroyAndRemove) {
    // Counted after the script has made its own objects, so equal counts afterwards mean that the
    // chunk has no net effect on the live emitters and instances.
    const u32 emitters = g_audioManager->getDevice()->liveEmitters();
    const u32 instances = g_audioManager->getDevice()->liveInstances();
    EXPECT_EQ(values("return destroyAndRemove()"), (Texts{"", "0", "0", "0", "0", "0"}));
    EXPECT_EQ(g_audioManager->getDevice()->liveEmitters(), emitters);
    EXPECT_EQ(g_audioManager->getDevice()->liveInstances(), instances);
}

// An emitter's identifier is its script handle, unique per live emitter,
// never the engine object's address.
TEST_F(AudioManagerBindingTest, EmitterIdentifiersAreHandlesNotAddresses) {
    const Texts ids = values("return emitterIds()");
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
    AudioEmitter* e = emitter("e2d");
    char handle[24];
    // The identifier is compared as text, so the handle is printed the same way, with a 0x prefix
    // and lower-case digits. At most 2 + 16 characters and the terminator fit in 24 bytes.
    std::snprintf(handle, sizeof(handle), "%#llx", static_cast<unsigned long long>(findHandle(e)));
    EXPECT_EQ(ids[0], handle);
    char address[24];
    std::snprintf(address, sizeof(address), "%#llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(e)));
    EXPECT_NE(ids[0], address);
    EXPECT_NE(ids[1].find("0x"), std::string::npos);
}

// A 3-D voice made before the HRTF table has no speakers to render into.
TEST_F(AudioManagerBindingTest, TheHrtfTurnsTheBinauralStageOn) {
    EXPECT_FALSE(test::audioEngine()->binauralEnabled());
    ASSERT_TRUE(story().run("AudioManager.setHRTFUri('story:head.hrtf')").ok);
    EXPECT_TRUE(test::audioEngine()->binauralEnabled());
    ASSERT_TRUE(story().run("playThrough(e3d)").ok);
    // The sound did link to the emitter's voice, so the zeros below come from the rendering and
    // not from a play call that failed.
    EXPECT_EQ(sound()->voiceHandle(), emitter("e3d")->voiceHandle());
    const std::vector<i16> mixed = test::pullBlocks(4);
    EXPECT_EQ(test::peak(mixed, 0), 0);
    EXPECT_EQ(test::peak(mixed, 1), 0);
}

// Converting a double outside the range of u32 is undefined in C++, so the result has to be
// clamped first. NaN and negative input give 0 and input that is too large gives the maximum.
// 4294967 seconds is the last whole second that fits: 4294967000 is 295 below 4294967295.
TEST(AudioMilliseconds, ScriptSecondsConvertSafely) {
    struct Case {
        f64 seconds;
        u32 ms;
    };
    for (Case c : {Case{0.25, 250}, Case{std::nan(""), 0}, Case{-1.0, 0}, Case{1e30, 0xFFFFFFFFu},
                   Case{-INFINITY, 0}, Case{INFINITY, 0xFFFFFFFFu}, Case{4294967.0, 4294967000u}}) {
        EXPECT_EQ(secondsToMilliseconds(c.seconds), c.ms) << c.seconds;
    }
}

} // namespace
} // namespace kelvo
