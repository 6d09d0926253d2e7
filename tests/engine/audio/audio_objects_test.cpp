// The engine-facing sound classes over a real engine: the audio device made
// as the audio service makes it, sounds from the sox fixtures, instances and
// emitters, and what is left of them when their sound, voice or device goes.

#include "engine/audio/audio_device.h"
#include "engine/audio/hrtf_spatializer.h"
#include "hrtf_model.h"
#include "platform/android/device_caps.h"
#include "support/audio_layer.h"
#include "support/sound_files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace kelvo;
using namespace kelvo::test;

namespace {

// Fixture that readies the file systems, audio layer, device caps and two wav files but makes no
// audio device. Each test calls start() itself, so it can change the caps first.
class AudioObjectsTest : public DefaultFileSystemsTest {
protected:
    void SetUp() override {
        DefaultFileSystemsTest::SetUp();
        m_layer = std::make_unique<AudioLayerScope>();
        DeviceCaps::create();
        ASSERT_TRUE(copyFixture("tone200.wav", "s/tone200.wav"));
        ASSERT_TRUE(copyFixture("stereo48.wav", "s/stereo48.wav"));
    }
    // Undoes SetUp in reverse, with the device going first while the caps and audio layer it was
    // made over still exist. m_device is null here when a test has already destroyed it.
    void TearDown() override {
        destroyAudioDevice(m_device);
        m_device = nullptr;
        DeviceCaps::destroy();
        m_layer.reset();
        DefaultFileSystemsTest::TearDown();
    }

    void start() {
        m_device = createAudioDevice();
        ASSERT_NE(m_device, nullptr);
    }
    AudioEngine* engine() const { return m_device->engine(); }

    // Creates a sound and prepares it, which must leave it with a channel; handle 0 means none.
    // The caller releases the result, through destroySound while the device lives or by delete
    // after it has gone.
    AudioSound* sound(const char* path = "s/tone200.wav") {
        AudioSound* s = m_device->createSound(path);
        EXPECT_TRUE(m_device->prepareSound(s));
        EXPECT_NE(s->channelHandle(), 0u);
        return s;
    }

    // Counts voices in use by walking the whole pool. Handles run from 1 to maxVoices inclusive,
    // since 0 stands for no voice.
    u32 liveVoices() const {
        u32 n = 0;
        for (u32 h = 1; h <= engine()->config()->maxVoices; ++h) {
            n += engine()->voice(h)->isLive() ? 1 : 0;
        }
        return n;
    }

    std::unique_ptr<AudioLayerScope> m_layer;
    // Null until start(). A test that destroys the device itself must set this back to null, or
    // TearDown would destroy it a second time.
    AudioDevice* m_device = nullptr;
};

} // namespace

TEST_F(AudioObjectsTest, TwoInstancesOfASoundDriveOneChannel) {
    start();
    AudioSound* s = sound();
    AudioSoundInstance* a = m_device->createSoundInstance(s);
    AudioSoundInstance* b = m_device->createSoundInstance(s, 250, 750);
    // Both instances hold the same channel handle, so a state set through one is read back through
    // the other in the checks below.
    EXPECT_EQ(a->channelHandle(), b->channelHandle());
    EXPECT_EQ(b->startMs(), 250u);
    EXPECT_EQ(b->endMs(), 750u);
    a->setPlayState(kAudioPlaying);
    EXPECT_EQ(b->getPlayState(), 2u);
    b->setPlayState(kAudioStopped);
    EXPECT_EQ(a->getPlayState(), 0u);
    a->setPlayState(7); // nothing
    EXPECT_EQ(a->getPlayState(), 0u);
    // A channel waiting to start in step reports playing.
    ASSERT_EQ(engine()->setChannelState(a->channelHandle(), kAudioStartInStep), 0u);
    EXPECT_EQ(a->getPlayState(), 2u);
    a->setPlayState(kAudioStopped);
    // Destroying an instance rewinds the shared channel and leaves it to the other.
    a->seek(1500);
    a->setPlayState(kAudioPlaying);
    m_device->destroySoundInstance(a);
    // The channel stood at 1500 ms and playing when a was destroyed. It reads 0 but still plays,
    // so the rewind must not stop a channel that b is using.
    EXPECT_EQ(b->getTimeMs(), 0u);
    EXPECT_EQ(b->getPlayState(), 2u);
    m_device->destroySoundInstance(b);
    m_device->destroySoundInstance(nullptr);
    m_device->destroySound(s);
}

TEST_F(AudioObjectsTest, ValuesReachTheEngineInItsUnits) {
    start();
    AudioSound* s = sound();
    AudioSoundInstance* i = m_device->createSoundInstance(s);
    AudioChannel* c = engine()->channel(i->channelHandle());
    struct PanCase {
        f32 pan;
        f32 sent;
    };
    // Pan is clamped to -1..1 and then mapped to the engine's 0..1 as (pan + 1) / 2. So 0 gives
    // 0.5, while 3 is clamped to 1 and gives 1.
    for (PanCase p : {PanCase{-1.0f, 0.0f}, PanCase{1.0f, 1.0f}, PanCase{3.0f, 1.0f}, PanCase{0.0f, 0.5f},
                      PanCase{-7.0f, 0.0f}}) {
        i->setPan(p.pan);
        EXPECT_FLOAT_EQ(c->pan(), p.sent) << p.pan;
    }
    // The last case passed -7 and left the channel at 0. The getter gives that 0, not the -7 or
    // its clamped -1.
    EXPECT_EQ(i->getPan(), 0.0f);
    EXPECT_EQ(i->getRate(), 1.0f);
    EXPECT_FALSE(i->getMute());
    EXPECT_EQ(i->getNumChannels(), 2u);
    EXPECT_EQ(i->getDurationMs(), 4000u);

    // Milliseconds go in and the engine keeps seconds: 500 becomes 0.5. The largest u32 as the end
    // is cut to the sound's length, so the region ends at 4.0 s and getLoop reports 4000.
    i->setLoop(true, 500, 0xFFFFFFFFu);
    f32 start = 0, end = 0;
    ASSERT_EQ(engine()->getChannelLoopRegion(i->channelHandle(), &start, &end), 0u);
    EXPECT_FLOAT_EQ(start, 0.5f);
    EXPECT_FLOAT_EQ(end, 4.0f);
    u32 startMs = 0, endMs = 0;
    EXPECT_TRUE(i->getLoop(&startMs, &endMs));
    EXPECT_EQ(startMs, 500u);
    EXPECT_EQ(endMs, 4000u);

    i->seek(1500);
    f32 position = 0;
    ASSERT_EQ(engine()->getChannelPosition(i->channelHandle(), &position), 0u);
    EXPECT_FLOAT_EQ(position, 1.5f);
    EXPECT_EQ(i->getTimeMs(), 1500u);
    // Unlike 1.5, 1.234 has no exact f32. The nearest is slightly below, which truncates to 1233
    // ms, so the expected time is worked out from the engine's own position instead of being
    // written as 1234.
    i->seek(1234);
    ASSERT_EQ(engine()->getChannelPosition(i->channelHandle(), &position), 0u);
    EXPECT_EQ(i->getTimeMs(), static_cast<u64>(static_cast<f64>(position) * 1000.0));
    EXPECT_EQ(i->getPlaybackTimeMs(), static_cast<u32>(i->getTimeMs()));

    i->setVolume(0.25f);
    EXPECT_FLOAT_EQ(i->getVolume(), 0.25f);
    i->setVolume(std::nanf("")); // refused by the engine
    EXPECT_FLOAT_EQ(i->getVolume(), 0.25f);

    // The sound clock: nothing while stopped or paused, the position while playing.
    u64 ms = 77;
    EXPECT_FALSE(i->soundClockMs(&ms));
    // A call that returns false must leave the output alone; 77 is there to show any write.
    EXPECT_EQ(ms, 77u);
    i->setPlayState(kAudioPlaying);
    ASSERT_TRUE(i->soundClockMs(&ms));
    EXPECT_EQ(ms, i->getTimeMs());
    i->setPlayState(kAudioPaused);
    EXPECT_FALSE(i->soundClockMs(&ms));
    m_device->destroySoundInstance(i);
    m_device->destroySound(s);
}

TEST_F(AudioObjectsTest, EmitterModesOwnOneVoice) {
    start();
    AudioEmitter* e = m_device->createEmitter();
    EXPECT_EQ(e->voiceHandle(), 0u);
    EXPECT_FALSE(e->setMode(3));
    EXPECT_EQ(e->voiceHandle(), 0u);
    e->setPosition(Vector3{1, 2, 3}); // nothing to act on
    EXPECT_EQ(liveVoices(), 0u);
    // Setting a mode again replaces the voice, so a hundred calls must still leave one live. A
    // voice kept from any round would raise the count.
    for (u32 k = 0; k < 100; ++k) {
        ASSERT_TRUE(e->setMode(1));
    }
    EXPECT_EQ(liveVoices(), 1u);
    EXPECT_EQ(engine()->voice(e->voiceHandle())->type(), kVoice3D);
    EXPECT_EQ(e->getEffectCount(), 3u);
    EXPECT_NE(e->getEffect(2), nullptr);
    // Valid effect indices are 0 to 2 for this voice; the first one past the count gives null.
    EXPECT_EQ(e->getEffect(3), nullptr);
    EXPECT_FALSE(e->setMode(5));
    EXPECT_EQ(engine()->voice(e->voiceHandle())->type(), kVoice3D) << "a refused mode changes nothing";
    // Going from 3D to 2D takes a voice of the other type and gives the old one back, so the count
    // stays at 1.
    ASSERT_TRUE(e->setMode(0));
    EXPECT_EQ(liveVoices(), 1u);
    EXPECT_EQ(engine()->voice(e->voiceHandle())->type(), kVoice2D);

    // Attached sounds go back to the bus when the emitter goes.
    AudioSound* s = sound();
    AudioSoundInstance* i = m_device->createSoundInstance(s);
    e->attach(i);
    EXPECT_EQ(engine()->channel(i->channelHandle())->voiceHandle(), e->voiceHandle());
    EXPECT_EQ(i->voiceHandle(), e->voiceHandle());
    m_device->destroyEmitter(e);
    // Handle 0 is checked on the channel as well as on the instance, because each reports its own
    // voice and neither may keep the destroyed one.
    EXPECT_EQ(engine()->channel(i->channelHandle())->voiceHandle(), 0u);
    EXPECT_EQ(i->voiceHandle(), 0u);
    EXPECT_EQ(liveVoices(), 0u);
    m_device->destroyEmitter(nullptr);
    m_device->destroySoundInstance(i);
    m_device->destroySound(s);
}

TEST_F(AudioObjectsTest, InstancesReturnTheVoicesTheyMake) {
    start();
    AudioSound* s = sound();
    for (u32 k = 0; k < 100; ++k) {
        AudioSoundInstance* i = m_device->createSoundInstance(s);
        i->enable3D(true);
        ASSERT_NE(i->voiceHandle(), 0u) << k;
        i->enableAmbisonic(true); // already has a voice: nothing
        m_device->destroySoundInstance(i);
    }
    EXPECT_EQ(liveVoices(), 0u);
    std::vector<AudioEmitter*> emitters;
    // These emitters all hold a voice at the same moment, so setMode would start to fail here if
    // the rounds above had used up the pool.
    for (u32 k = 0; k < 64; ++k) {
        emitters.push_back(m_device->createEmitter());
        EXPECT_TRUE(emitters.back()->setMode(1)) << k;
    }
    for (AudioEmitter* e : emitters) {
        m_device->destroyEmitter(e);
    }
    m_device->destroySound(s);
}

TEST_F(AudioObjectsTest, AnInstancePastItsSoundOrVoiceActsOnNothing) {
    start();
    AudioSound* a = sound();
    AudioSoundInstance* old = m_device->createSoundInstance(a);
    old->enable3D(true);
    // Saved now because the instance reports 0 once its sound is gone, and the number is needed to
    // prove that the slot is reused.
    const u32 channel = old->channelHandle();
    m_device->destroySound(a); // as an unload or a forced release does
    EXPECT_TRUE(old->isDetached());
    EXPECT_EQ(old->channelHandle(), 0u);
    EXPECT_EQ(liveVoices(), 0u) << "the voice it owned went with it";

    AudioSound* b = sound("s/stereo48.wav");
    // The checks below depend on this. Only when b takes the very channel that old once had could
    // a stale call through old reach b's playback.
    ASSERT_EQ(b->channelHandle(), channel) << "the same slots";
    AudioSoundInstance* bi = m_device->createSoundInstance(b);
    // Position, volume and state are all set to differ from what the stale calls ask for: 500
    // against 0, 0.5 against 1.0, playing against stopped. A call that got through would show.
    bi->seek(500);
    bi->setVolume(0.5f);
    bi->setPlayState(kAudioPlaying);
    old->setPlayState(kAudioStopped);
    old->seek(0);
    old->setVolume(1.0f);
    old->setLoop(true, 0, 100);
    // A detached instance answers with zeros and an empty name, not with the values of the
    // channel's new user.
    EXPECT_EQ(old->getPlayState(), 0u);
    EXPECT_EQ(old->getTimeMs(), 0u);
    EXPECT_EQ(old->getVolume(), 0.0f);
    EXPECT_EQ(old->getName().text()[0], '\0');
    // Destroying an attached instance rewinds its channel. A detached one must not, so b's
    // position is checked only after this call.
    m_device->destroySoundInstance(old);
    EXPECT_EQ(bi->getPlayState(), 2u);
    EXPECT_EQ(bi->getTimeMs(), 500u);
    EXPECT_FLOAT_EQ(bi->getVolume(), 0.5f);
    // Starts at 1 so that the 0 below has to come from the engine, showing that the setLoop on old
    // did not reach this channel.
    u8 looping = 1;
    engine()->getChannelLooping(channel, &looping);
    EXPECT_EQ(looping, 0);

    // An instance bound to an emitter's voice, the emitter destroyed and
    // another made in its slot: the instance no longer moves it.
    AudioEmitter* e = m_device->createEmitter();
    ASSERT_TRUE(e->setMode(1));
    const u32 voice = e->voiceHandle();
    e->attach(bi);
    m_device->destroyEmitter(e);
    EXPECT_EQ(bi->voiceHandle(), 0u);
    AudioEmitter* f = m_device->createEmitter();
    ASSERT_TRUE(f->setMode(1));
    // As with the channel above, the new emitter must land in the same voice slot, or the position
    // check would prove nothing.
    ASSERT_EQ(f->voiceHandle(), voice);
    f->setPosition(Vector3{0, 0, -2});
    bi->setPosition(Vector3{5, 5, 5});
    Vector3 p = engine()->voice(voice)->geometry().emitterPosition;
    EXPECT_EQ(p.z, -2.0f);
    EXPECT_EQ(p.x, 0.0f);
    // A second setMode destroys the old voice: bound instances let go too.
    ASSERT_TRUE(f->setMode(1));
    f->attach(bi);
    ASSERT_TRUE(f->setMode(2));
    EXPECT_EQ(bi->voiceHandle(), 0u);
    m_device->destroyEmitter(f);
    m_device->destroySoundInstance(bi);
    m_device->destroySound(b);
}

TEST_F(AudioObjectsTest, AShutdownDetachesEverythingItMade) {
    start();
    AudioSound* s = sound();
    AudioSoundInstance* i = m_device->createSoundInstance(s);
    i->enable3D(true);
    i->setPlayState(kAudioPlaying);
    AudioEmitter* e = m_device->createEmitter();
    ASSERT_TRUE(e->setMode(1));
    EXPECT_EQ(m_device->liveSounds(), 1u);
    EXPECT_EQ(m_device->liveInstances(), 1u);
    EXPECT_EQ(m_device->liveEmitters(), 1u);
    // Shutdown detaches the objects and brings the live counts to zero but does not free them. The
    // pointers stay valid for the checks below, and the same device object can be started again
    // with init().
    EXPECT_TRUE(m_device->shutdownAndConfirm());
    EXPECT_TRUE(s->isDetached());
    EXPECT_TRUE(i->isDetached());
    EXPECT_TRUE(e->isDetached());
    EXPECT_EQ(m_device->liveSounds() + m_device->liveInstances() + m_device->liveEmitters(), 0u);
    ASSERT_TRUE(m_device->init());
    // The old objects act on nothing in the new engine.
    AudioSound* fresh = sound();
    AudioSoundInstance* fi = m_device->createSoundInstance(fresh);
    i->setPlayState(kAudioPlaying);
    EXPECT_EQ(fi->getPlayState(), 0u);
    // Mode 1 is accepted on an attached emitter, so the refusal comes from being detached, and no
    // voice is taken in the new engine.
    EXPECT_FALSE(e->setMode(1));
    EXPECT_EQ(liveVoices(), 0u);
    // An instance of a detached sound is detached from the start.
    AudioSoundInstance* late = m_device->createSoundInstance(s);
    EXPECT_TRUE(late->isDetached());
    // fi and fresh are still attached at this point, while the others were detached earlier, so
    // the deletes below cover both cases. With no device left to destroy them through, the test
    // deletes all five itself.
    destroyAudioDevice(m_device);
    m_device = nullptr;
    // Deleting the old objects after the device is gone touches nothing.
    delete late;
    delete i;
    delete e;
    delete s;
    delete fi;
    delete fresh;
}

TEST_F(AudioObjectsTest, TheModelGivesSpeakerModeOneAndFourSpeakersEitherWay) {
    auto hrtf = hrtf::fileBytes(hrtf::speakerRecords(48000));
    ASSERT_TRUE(writeFile("head.hrtf", hrtf));
    // The plain case runs first because the model string, once set, stays in the caps until
    // TearDown.
    for (bool xt : {false, true}) {
        if (xt) {
            // Has to come before start(), as the speaker mode is checked on a device made after
            // the model is known.
            DeviceCaps::instance()->setString(CAP_ANDROID_BUILD_MODEL, "XT1080");
        }
        start();
        EXPECT_EQ(engine()->context()->speakerMode, xt ? 1u : 0u);
        EXPECT_EQ(m_device->enableBinaural("head.hrtf"), 0u);
        EXPECT_EQ(engine()->context()->speakerCount, 4u);
        // The first call returned 0 for success. A repeat on the same device is turned down with
        // 21, so each pass needs a device of its own.
        EXPECT_EQ(m_device->enableBinaural("head.hrtf"), 21u);
        destroyAudioDevice(m_device);
        m_device = nullptr;
    }
}
