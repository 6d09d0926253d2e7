// The deprecated emitter and sound classes over the real audio engine in
// manual pacing: named entries with and without a sound behind them, the
// play states reaching the shared channel, replaced, removed and destroyed
// entries whose objects go stale before their memory goes, and ramps whose
// seconds come from scripts.

#include "audio_support.h"
#include "hrtf_model.h"
#include "script_objects.h"

#include "engine/audio/laudio_emitter.h"

#include <string>
#include <vector>

namespace kelvo {
namespace {

using Texts = std::vector<std::string>;

// A story is played before each test body, so the script globals music, note and em exist from the
// start. A test then acts through Lua text and compares what the script sees with the C++ entry
// behind the same global.
class DeprecatedSoundBindingTest : public test::AudioBindingTest {
protected:
    void SetUp() override {
        AudioBindingTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so without this check
        // the story would be played on a half-made fixture.
        if (!HasFatalFailure()) {
            playAudioStory(test::readFixture(__FILE__, "deprecated_sound.lua"),
                           hrtf::fileBytes(hrtf::speakerRecords(48000)));
        }
    }
    // The pointer is borrowed: once a script removes or replaces the entry it must not be used, so
    // look the global up again.
    SoundEntry* entry(const char* global) { return test::globalObject<SoundEntry>(story().L(), global); }
    // The 99 is a state no test expects, so a call that writes nothing fails the caller's
    // comparison too. EXPECT is used because ASSERT cannot return from a function with a value.
    u32 channelState(AudioSoundInstance* instance) {
        u32 state = 99;
        EXPECT_EQ(test::audioEngine()->getChannelState(instance->channelHandle(), &state), 0u);
        return state;
    }
};

TEST_F(DeprecatedSoundBindingTest, AddedSoundsPlayLoopingThroughPlay) {
    SoundEntry* music = entry("music");
    ASSERT_NE(music, nullptr);
    ASSERT_NE(music->instance, nullptr);
    EXPECT_EQ(music->name, String("music"));
    EXPECT_EQ(music->looping, 1);
    ASSERT_NE(entry("note"), nullptr) << "an address that is no sound still gives an entry";
    EXPECT_EQ(entry("note")->instance, nullptr);
    EXPECT_EQ(story().eval("music:getNumChannels()"), "2");
    EXPECT_EQ(story().eval("music:getLooping()"), "true");
    // Adding a sound does not start it; play() below does.
    EXPECT_EQ(story().eval("music:isPlaying()"), "false");

    ASSERT_TRUE(story().run("music:play()").ok);
    EXPECT_EQ(story().eval("music:isPlaying()"), "true");
    EXPECT_EQ(music->instance->getPlayState(), 2u);
    // The two bounds are needed as outputs but not compared; the returned flag is what shows that
    // the instance loops.
    u32 start = 0, end = 0;
    EXPECT_TRUE(music->instance->getLoop(&start, &end));
    EXPECT_TRUE(test::heard(0));
    EXPECT_TRUE(test::heard(1));
}

TEST_F(DeprecatedSoundBindingTest, PlayStatesAndRestart) {
    AudioSoundInstance* instance = entry("music")->instance;
    ASSERT_NE(instance, nullptr);
    struct Case {
        int state;
        u32 channel;
    };
    // The run ends at 0 on purpose: the unknown state 7 below must leave the channel at that same
    // 0.
    for (Case c : {Case{2, 2}, Case{1, 1}, Case{0, 0}, Case{3, 3}, Case{0, 0}}) {
        ASSERT_TRUE(story().run("music:setPlayState(" + std::to_string(c.state) + ")").ok);
        EXPECT_EQ(channelState(instance), c.channel) << c.state;
    }
    ASSERT_TRUE(story().run("music:setPlayState(7)").ok);
    EXPECT_EQ(channelState(instance), 0u) << "other states do nothing";

    // The seek happens while paused, and play() must carry on from there, so the time can be 1500
    // ms or a little more.
    ASSERT_TRUE(story().run("music:pause() music:setSeekPosition(1500) music:play()").ok);
    EXPECT_GE(instance->getTimeMs(), 1500u) << "play continues";
    EXPECT_EQ(story().eval("music:getPlayState()"), "2");
    ASSERT_TRUE(story().run("music:play(true)").ok);
    // A restart may already have advanced a little, so the bound is 1000 ms rather than 0, still
    // well below the 1500 ms sought above.
    EXPECT_LT(instance->getTimeMs(), 1000u) << "play(true) starts again";
    ASSERT_TRUE(story().run("music:pause()").ok);
    EXPECT_EQ(story().eval("music:isPaused()"), "true");
    ASSERT_TRUE(story().run("music:stop()").ok);
    EXPECT_EQ(instance->getTimeMs(), 0u);
    EXPECT_EQ(story().eval("music:isPlaying() or music:isPaused()"), "false");
}

TEST_F(DeprecatedSoundBindingTest, AnEntryWithoutASoundAnswersItsStoredFields) {
    // The first text shows a new entry's defaults, the second the values after its setters have
    // run. Duration, channels and position stay 0 in both, since no setter can supply them.
    const Texts r = values("return storedFields()");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "getDuration=0 getNumChannels=0 getSeekPosition=0 getPlaybackTime=none getPlayState=none "
                    "getLooping=false getVolume=1 getPanBalance=0 getPan=0 getRate=1 getMute=false isMuted=false "
                    "isPlaying=false isPaused=false");
    EXPECT_EQ(r[1], "getDuration=0 getNumChannels=0 getSeekPosition=0 getPlaybackTime=none getPlayState=none "
                    "getLooping=true getVolume=0.5 getPanBalance=-0.25 getPan=-0.25 getRate=2 getMute=true "
                    "isMuted=true isPlaying=false isPaused=false");
    // With a sound the instance answers: rate 1, pan 0, no mute.
    EXPECT_EQ(story().eval("(function() music:setRate(3) music:setPan(1) music:mute() "
                           "return music:getRate() .. ' ' .. music:getPan() .. ' ' .. tostring(music:getMute()) end)()"),
              "1 0 false");
    // The setters still write the entry: it holds rate 3 and muted 1 while the getters above
    // answer 1 and false from the instance.
    EXPECT_EQ(entry("music")->rate, 3.0f);
    EXPECT_EQ(entry("music")->muted, 1);
}

// A name in use: the replaced entry's objects go stale before it is freed.
TEST_F(DeprecatedSoundBindingTest, ASecondSoundOfOneNameStalesTheFirst) {
    EXPECT_EQ(values("return replace()"), (Texts{"0", "true", "false"}));
    // The 14 equals the number of getters in the storedFields texts, so the new object answers
    // them all, while the global music, still the replaced object, answers 0.
    const Texts again = values("local n = em:addSound('music', tone, 0, 0, false, false) return answered(music), answered(n)");
    EXPECT_EQ(again, (Texts{"0", "14"})) << "the object made at load goes stale too";
}

// An entry that keeps no resource is freed by removeSound all the same.
TEST_F(DeprecatedSoundBindingTest, RemovingAnEntryWithoutASoundStalesItsObject) {
    // An entry without a sound answers 12: the 14 getters less getPlaybackTime and getPlayState,
    // which give none. After the removal its object answers 0.
    EXPECT_EQ(values("return removeNoSound()"), (Texts{"12", "0"}));
    // Removal goes by name, so note keeps its 12 answers when music goes.
    EXPECT_EQ(values("em:removeSound('music') return answered(music), answered(note)"), (Texts{"0", "12"}));
    ASSERT_TRUE(story().run("removeMissing()").ok);
}

TEST_F(DeprecatedSoundBindingTest, DestroyingTheEmitterStalesItsSounds) {
    // Comparing with the count taken beforehand keeps the check independent of emitters the story
    // already owns.
    const u32 before = g_audioManager->deprecatedEmitterCount();
    EXPECT_EQ(values("return destroyEmitter()"), (Texts{"0", "0", "0"}));
    EXPECT_EQ(g_audioManager->deprecatedEmitterCount(), before);
}

// Script seconds of any size convert to a defined number of milliseconds.
TEST_F(DeprecatedSoundBindingTest, VolumeRampsFromAnySeconds) {
    // C++ leaves the conversion of NaN or a negative float to an unsigned integer undefined, so
    // such seconds need handling before they become milliseconds.
    const Texts r = values("return overTime()");
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], "0.5") << "NaN seconds: at once";
    EXPECT_EQ(r[1], "0.25") << "negative seconds: at once";
    EXPECT_EQ(entry("music")->volume, 0.75f);
}

TEST_F(DeprecatedSoundBindingTest, SetHrtfAsAMethod) {
    EXPECT_FALSE(test::audioEngine()->binauralEnabled());
    ASSERT_TRUE(story().run("em:setHRTF('story:head.hrtf')").ok);
    EXPECT_TRUE(test::audioEngine()->binauralEnabled());
}

// The dot call passes the path as the first argument, where the colon call passes em first. It has
// its own test because an engine already switched on would prove nothing.
TEST_F(DeprecatedSoundBindingTest, SetHrtfAsAFunction) {
    ASSERT_TRUE(story().run("DeprecatedAudioEmitter.setHRTF('story:head.hrtf')").ok);
    EXPECT_TRUE(test::audioEngine()->binauralEnabled());
}

TEST_F(DeprecatedSoundBindingTest, BadArgumentsRaiseBeforeAnythingChanges) {
    // Taken before the bad calls, so an argument error raised after a sound had been added would
    // show as a changed count.
    const u32 sounds = test::globalObject<LAudioEmitter>(story().L(), "em")->soundCount();
    EXPECT_EQ(story().eval("badArguments()"), "error error error error error");
    EXPECT_EQ(test::globalObject<LAudioEmitter>(story().L(), "em")->soundCount(), sounds);
    EXPECT_EQ(entry("music")->volume, 1.0f);
}

} // namespace
} // namespace kelvo
