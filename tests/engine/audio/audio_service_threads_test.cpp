// The audio service as the engine object starts and stops it: sounds from
// the sox fixtures loaded as audio resources through the resource manager,
// the service's operations, the deprecated emitters, reset and stop.

#include "engine/audio/audio_device.h"
#include "engine/audio/audio_manager.h"
#include "engine/audio/laudio_emitter.h"
#include "engine/core/engine_core.h"
#include "engine/core/hash.h"
#include "engine/filesystem/uri.h"
#include "engine/resource/audio_resource.h"
#include "engine/resource/resource_manager.h"
#include "hrtf_model.h"
#include "support/audio_layer.h"
#include "support/sound_files.h"
#include "support/temp_dir.h"
#include "support/zip_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace kelvo;
using namespace kelvo::test;

namespace {

// Runs the audio service inside a started EngineCore, on sound files copied into a temporary
// directory, and checks what its operations leave in the engine below. A test gets a resource
// handle from sound(), turns it into an instance with addSound, drives that through the manager,
// then reads the result back from the service, the device or its engine. The tests share the
// manager and resource globals, which play() checks after the start. The output layer comes before
// the engine and goes after it, and end() may run in a test's body before TearDown calls it again.
class AudioServiceTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        m_layer = std::make_unique<AudioLayerScope>();
        ASSERT_TRUE(copyFixture("tone200.wav", "s/tone200.wav"));
        ASSERT_TRUE(copyFixture("stereo48.wav", "s/stereo48.wav"));
        ASSERT_TRUE(writeFileMakingDirs("story/head.hrtf", hrtf::fileBytes(hrtf::speakerRecords(48000))));
        play();
    }
    void TearDown() override {
        end();
        m_layer.reset();
        TempDirTest::TearDown();
    }

    void play() {
        m_engine = new EngineCore();
        EngineCore::setInstance(m_engine);
        ASSERT_TRUE(m_engine->start());
        ASSERT_NE(g_audioManager, nullptr);
        ASSERT_NE(g_audioManager->getDevice(), nullptr);
        ASSERT_NE(g_resourceManager, nullptr);
    }
    // Returns at once when no engine is up, so a test can stop the engine itself and TearDown can
    // still call this. The instance pointer is cleared before the delete, so it does not point at
    // a freed object.
    void end() {
        if (m_engine == nullptr) {
            return;
        }
        m_engine->shutdown();
        destroyServices();
        EngineCore::setInstance(nullptr);
        delete m_engine;
        m_engine = nullptr;
    }

    static AudioManager* audio() { return g_audioManager; }
    static AudioDevice* device() { return g_audioManager->getDevice(); }
    static ResourceHandle sound(const char* address) {
        return g_resourceManager->getResource(Uri(address), AudioResource::typeRecord()->hash());
    }

    std::unique_ptr<AudioLayerScope> m_layer;
    EngineCore* m_engine = nullptr;
};

} // namespace

TEST_F(AudioServiceTest, SoundsAndTheirRegions) {
    ResourceHandle tone = sound("s:tone200.wav");
    AudioSoundInstance* whole = audio()->addSound(tone, 0, 0);
    ASSERT_NE(whole, nullptr);
    // A region of 0 to 0 stands for the whole sound: the duration reads 4000 ms while endMs()
    // keeps the 0 it was given.
    EXPECT_EQ(whole->getDurationMs(), 4000u);
    EXPECT_EQ(whole->endMs(), 0u);
    AudioSoundInstance* region = audio()->addSound(tone, 0, 1000);
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(region->startMs(), 0u);
    EXPECT_EQ(region->endMs(), 1000u);
    EXPECT_EQ(audio()->addSound(ResourceHandle(), 0, 0), nullptr);
    ResourceHandle missing = sound("s:missing.wav");
    EXPECT_EQ(audio()->addSound(missing, 0, 0), nullptr);
    // The file is a sound that loads elsewhere in these tests, but this handle was asked for under
    // another type's hash, and that is what makes addSound refuse it.
    ResourceHandle other = g_resourceManager->getResource(Uri("s:stereo48.wav"), fnv1aHash("TextureResource"));
    EXPECT_EQ(audio()->addSound(other, 0, 0), nullptr) << "another type";

    audio()->setSoundTag(whole, String("rain"));
    EXPECT_STREQ(audio()->getSoundTag(whole).text(), "rain");
    EXPECT_STREQ(audio()->getSoundTag(nullptr).text(), "");
    audio()->setSoundPan(whole, 0, 1.0f);
    EXPECT_EQ(audio()->getSoundPan(whole), 0.0f);
    audio()->setSoundVolume(whole, 0, 0.5f);
    EXPECT_FLOAT_EQ(audio()->getSoundVolume(whole), 0.5f);
    audio()->setSoundTimePosition(whole, 1500);
    EXPECT_EQ(audio()->getSoundTimePosition(whole), 1500u);
    audio()->removeSound(region);
    audio()->removeSound(whole);
    audio()->removeSound(nullptr);
}

TEST_F(AudioServiceTest, PlayStatesAndEmitters) {
    ResourceHandle tone = sound("s:tone200.wav");
    ResourceHandle music = sound("s:stereo48.wav");
    AudioSoundInstance* s = audio()->addSound(tone, 0, 0);
    AudioSoundInstance* linked = audio()->addSound(music, 0, 0);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(linked, nullptr);
    AudioEngine* engine = device()->engine();
    // Reads the state from the engine's channel and not through the service, so the service's
    // mapping is what gets tested. The starting 99 would show as a mismatch if the call wrote
    // nothing.
    auto engineState = [&]() {
        u32 st = 99;
        engine->getChannelState(s->channelHandle(), &st);
        return st;
    };
    auto looping = [&]() {
        u8 l = 9;
        engine->getChannelLooping(s->channelHandle(), &l);
        return l;
    };
    struct Case {
        u32 state;
        bool withLinked;
        u32 before; // the engine state set first
        u32 after;
    };
    // The service's state numbers map to engine states: 3 plays, 4 pauses, 2 and 0 stop, and 5
    // leaves the channel as it was. State 3 with a linked sound gives start-in-step instead of
    // playing. Except for 5, before and after differ in each row, so a call that did nothing would
    // fail.
    const Case cases[] = {
        {3, false, kAudioStopped, kAudioPlaying}, {4, false, kAudioPlaying, kAudioPaused},
        {2, false, kAudioPlaying, kAudioStopped}, {0, false, kAudioPlaying, kAudioStopped},
        {5, false, kAudioPlaying, kAudioPlaying}, {3, true, kAudioStopped, kAudioStartInStep},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(engine->setChannelState(s->channelHandle(), c.before), 0u);
        // Moves off the beginning so that a rewind can be seen: a stop has to bring 500 back to 0.
        s->seek(500);
        audio()->setSoundPlayState(s, c.state, nullptr, c.withLinked ? linked : nullptr, 1.0f);
        EXPECT_EQ(engineState(), c.after) << "state " << c.state;
        if (c.after == kAudioStopped) {
            EXPECT_EQ(s->getTimeMs(), 0u) << "rewound by state " << c.state;
        }
    }
    // Relies on the last row of the table, which left the channel in start-in-step.
    EXPECT_TRUE(audio()->getSoundIsPlaying(s)) << "start in step counts as playing";
    audio()->setSoundPlayState(s, 0, nullptr, nullptr, 1.0f);
    EXPECT_FALSE(audio()->getSoundIsPlaying(s));
    s->setLoop(true, 0, 0xFFFFFFFFu);
    ASSERT_EQ(looping(), 1);
    // State 1 is tested for looping and not for the channel's state: it must clear the flag that
    // setLoop raised just before.
    audio()->setSoundPlayState(s, 1, nullptr, nullptr, 1.0f);
    EXPECT_EQ(looping(), 0);
    audio()->setSoundLoops(s, true);
    EXPECT_EQ(looping(), 1);

    // Emitters: an unknown type leaves nothing; a sound played on one plays through its voice.
    EXPECT_EQ(audio()->addEmitter(5), nullptr);
    EXPECT_EQ(device()->liveEmitters(), 0u);
    AudioEmitter* e = audio()->addEmitter(1);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->voiceHandle(), 0u);
    audio()->setEmitterPosition(e, Vector3{1, 0, 0});
    // Passing an emitter binds the sound's channel to that emitter's voice. Destroying the emitter
    // must unbind it again, with voice handle 0 meaning none, while the sound itself stays until
    // removeSound.
    audio()->setSoundPlayState(s, 3, e, nullptr, 1.0f);
    EXPECT_EQ(engine->channel(s->channelHandle())->voiceHandle(), e->voiceHandle());
    audio()->destroyEmitter(e);
    EXPECT_EQ(engine->channel(s->channelHandle())->voiceHandle(), 0u);
    // Null objects do nothing.
    audio()->setSoundPlayState(nullptr, 3, nullptr, nullptr, 1.0f);
    audio()->setEmitterPosition(nullptr, Vector3{});
    audio()->destroyEmitter(nullptr);
    audio()->removeSound(s);
    audio()->removeSound(linked);
}

TEST_F(AudioServiceTest, AStoryAddressTurnsBinauralOn) {
    EXPECT_FALSE(device()->engine()->binauralEnabled());
    audio()->setHRTF(Uri("story:head.hrtf"));
    EXPECT_TRUE(device()->engine()->binauralEnabled());
    EXPECT_EQ(device()->engine()->context()->speakerCount, 4u);
}

// stop() takes the device away but leaves the manager, so calls keep arriving with objects made
// earlier. Setters have to do nothing, getters return 0 or false, creation returns null and
// reset() reports failure.
TEST_F(AudioServiceTest, AfterStopThereIsNoDeviceAndNothingActs) {
    ResourceHandle tone = sound("s:tone200.wav");
    AudioSoundInstance* s = audio()->addSound(tone, 0, 0);
    AudioEmitter* e = audio()->addEmitter(1);
    ASSERT_NE(s, nullptr);
    audio()->stop();
    EXPECT_EQ(audio()->getDevice(), nullptr);
    EXPECT_TRUE(s->isDetached());
    audio()->setSoundPlayState(s, 3, e, nullptr, 1.0f);
    EXPECT_FALSE(audio()->getSoundIsPlaying(s));
    EXPECT_EQ(audio()->getSoundTimePosition(s), 0u);
    EXPECT_EQ(audio()->addEmitter(1), nullptr);
    EXPECT_EQ(audio()->addSound(tone, 0, 0), nullptr);
    EXPECT_FALSE(audio()->reset());
    audio()->setHRTF(Uri("story:head.hrtf"));
    audio()->setMasterVolume(1.0f);
    // With no device the volume reads 0, even straight after setting 1.0. After a reset, which
    // leaves a running engine, it reads 1.0.
    EXPECT_EQ(audio()->getMasterVolume(), 0.0f);
    audio()->removeSound(s); // no device: the caller's object stays its own
    delete s;
    delete e;
}

TEST_F(AudioServiceTest, ResetDetachesWhatWasMadeAndSoundsLoadAgain) {
    ResourceHandle tone = sound("s:tone200.wav");
    AudioSoundInstance* old = audio()->addSound(tone, 0, 0);
    ASSERT_NE(old, nullptr);
    // The sound is set playing and attached to an emitter first, so the reset meets objects in use
    // and not idle ones.
    old->setPlayState(kAudioPlaying);
    AudioEmitter* e = audio()->addEmitter(1);
    ASSERT_NE(e, nullptr);
    e->attach(old);
    // The raw pointer is read only while tone still holds the resource; it is not touched after
    // tone.release() below.
    AudioResource* resource = AudioResource::fromHandle(tone, false);
    ASSERT_NE(resource, nullptr);

    ASSERT_TRUE(audio()->reset());
    EXPECT_TRUE(old->isDetached());
    EXPECT_TRUE(e->isDetached());
    EXPECT_TRUE(resource->soundDetached());
    old->setPlayState(kAudioPlaying);
    EXPECT_EQ(old->getPlayState(), 0u);
    e->setPosition(Vector3{1, 2, 3});
    EXPECT_EQ(audio()->getMasterVolume(), 1.0f) << "the engine starts afresh";

    // The same address plays in the new engine: its resource loads again.
    AudioSoundInstance* fresh = audio()->addSound(tone, 0, 0);
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(fresh->isDetached());
    EXPECT_FALSE(resource->soundDetached());
    audio()->setSoundPlayState(fresh, 3, nullptr, nullptr, 1.0f);
    EXPECT_TRUE(audio()->getSoundIsPlaying(fresh));
    audio()->removeSound(fresh);

    // The old objects outlive the device and the resource: deleting them touches nothing.
    tone.release();
    end();
    delete old;
    delete e;
}

TEST_F(AudioServiceTest, DeprecatedEmitters) {
    LAudioEmitter* emitter = audio()->createDeprecatedEmitter();
    EXPECT_EQ(audio()->deprecatedEmitterCount(), 1u);
    String name("rain");
    SoundEntry* first = emitter->addSound(name, Uri("s:tone200.wav"), 0, 0, false);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->instance, nullptr);
    EXPECT_EQ(emitter->findSound(name), first);
    // One name keeps one entry, so this replaces first together with its instance. The pointer
    // first is not used again after this line.
    SoundEntry* second = emitter->addSound(name, Uri("s:stereo48.wav"), 10, 20, true);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(emitter->findSound(name), second);
    EXPECT_EQ(emitter->soundCount(), 1u);
    EXPECT_EQ(device()->liveInstances(), 1u) << "the first entry's instance was destroyed";
    EXPECT_EQ(second->startMs, 10u);
    EXPECT_EQ(second->endMs, 20u);
    EXPECT_EQ(second->volume, 1.0f);
    EXPECT_EQ(second->rate, 1.0f);
    // The replaced entry's handle was released: only the registry and this one hold the tone.
    ResourceHandle tone = sound("s:tone200.wav");
    EXPECT_EQ(tone.useCount(), 2u);
    tone.release();

    // Registers the address as a texture beforehand, so the audio request for it meets a resource
    // of another type. That gives null and no entry, unlike the missing sound below.
    g_resourceManager->getResource(Uri("s:picture.dds"), fnv1aHash("TextureResource"));
    EXPECT_EQ(emitter->addSound(String("pic"), Uri("s:picture.dds"), 0, 0, false), nullptr);
    SoundEntry* silent = emitter->addSound(String("gone"), Uri("s:missing.wav"), 0, 0, false);
    ASSERT_NE(silent, nullptr) << "an audio address that does not load keeps an entry";
    EXPECT_EQ(silent->instance, nullptr);
    EXPECT_FALSE(silent->resource.isValid());
    emitter->removeSound(String("unknown"));
    // The two are rain and gone: the refused pic added nothing, and removing an unknown name took
    // nothing away.
    EXPECT_EQ(emitter->soundCount(), 2u);
    emitter->removeSound(String("gone"));
    EXPECT_EQ(emitter->soundCount(), 1u);

    // Two names with one FNV-1a hash both stay, each found by its name.
    ASSERT_EQ(fnv1aHash("wdeefjl1"), fnv1aHash("mxyv7t3t"));
    SoundEntry* x = emitter->addSound(String("wdeefjl1"), Uri("s:tone200.wav"), 0, 0, false);
    SoundEntry* y = emitter->addSound(String("mxyv7t3t"), Uri("s:stereo48.wav"), 0, 0, false);
    ASSERT_NE(x, nullptr);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(emitter->findSound(String("wdeefjl1")), x);
    EXPECT_EQ(emitter->findSound(String("mxyv7t3t")), y);
    emitter->removeSound(String("wdeefjl1"));
    EXPECT_EQ(emitter->findSound(String("wdeefjl1")), nullptr);
    EXPECT_EQ(emitter->findSound(String("mxyv7t3t")), y);
    EXPECT_EQ(emitter->soundCount(), 2u);

    emitter->setHRTF(Uri("story:head.hrtf"));
    EXPECT_TRUE(device()->engine()->binauralEnabled());

    LAudioEmitter* other = audio()->createDeprecatedEmitter();
    // Takes the pointer by reference and nulls it. The destroyed emitter held the sounds, so no
    // instance is left even though other still exists.
    audio()->destroyDeprecatedEmitter(emitter);
    EXPECT_EQ(emitter, nullptr);
    EXPECT_EQ(audio()->deprecatedEmitterCount(), 1u);
    EXPECT_EQ(device()->liveInstances(), 0u);
    // A named variable is needed because a literal nullptr cannot bind to the reference parameter.
    LAudioEmitter* none = nullptr;
    audio()->destroyDeprecatedEmitter(none);
    (void)other; // left for stop
}

TEST_F(AudioServiceTest, StopDestroysTheDeprecatedEmittersLeft) {
    // Play, stop, play, stop with emitters left each time: the leak checker
    // sees nothing of them.
    for (u32 round = 0; round < 2; ++round) {
        // SetUp already started the engine for round 0, so only the second round calls play().
        // Both rounds finish with end(), which leaves TearDown without an engine to stop.
        if (round == 1) {
            play();
        }
        LAudioEmitter* emitter = audio()->createDeprecatedEmitter();
        ASSERT_NE(emitter->addSound(String("a"), Uri("s:tone200.wav"), 0, 0, false), nullptr);
        ASSERT_NE(emitter->addSound(String("b"), Uri("s:stereo48.wav"), 0, 0, false), nullptr);
        audio()->createDeprecatedEmitter();
        end();
    }
}

TEST_F(AudioServiceTest, AResetDuringAGroupPrefetchOfSounds) {
    std::vector<ResourceHandle> handles;
    g_resourceManager->createResourceGroup(9);
    for (u32 k = 0; k < 12; ++k) {
        std::string name = "s/copy" + std::to_string(k) + ".wav";
        // Twelve separate files make twelve resources, which gives the group a run of loads for
        // the resets to fall among.
        ASSERT_TRUE(copyFixture(k % 2 == 0 ? "tone200.wav" : "stereo48.wav", name));
        handles.push_back(sound(("s:copy" + std::to_string(k) + ".wav").c_str()));
        g_resourceManager->addToGroup(9, handles.back());
    }
    g_resourceManager->prefetchGroup(9);
    // Loads on "KL_LOAD_Q" call the device while the render thread resets it.
    for (u32 r = 0; r < 4; ++r) {
        ASSERT_TRUE(audio()->reset());
    }
    g_resourceManager->flushPendingResources();
    for (ResourceHandle& h : handles) {
        // A load caught by a reset must still end as loaded. The state is polled, since the loads
        // run on another thread.
        ASSERT_TRUE(waitFor([&] { return h.getState() == Resource::stateLoaded; })) << h.getState();
    }
    // Whatever a reset detached loads again into the engine that runs now.
    for (ResourceHandle& h : handles) {
        AudioSoundInstance* i = audio()->addSound(h, 0, 0);
        ASSERT_NE(i, nullptr);
        EXPECT_FALSE(i->isDetached());
        audio()->setSoundPlayState(i, 3, nullptr, nullptr, 1.0f);
        EXPECT_TRUE(audio()->getSoundIsPlaying(i));
        audio()->removeSound(i);
    }
    g_resourceManager->destroyResourceGroup(9);
}
