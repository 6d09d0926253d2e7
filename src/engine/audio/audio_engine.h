#pragma once
// The audio engine: fixed tables of sounds, channels and voices behind
// integer handles (slot index + 1; 0 is never valid), the mixer that the
// output driver's thread calls for every buffer, and the output driver.
// Every operation returns a result code (AudioResult) and is called on the
// thread that owns the engine; data comes back through out-parameters.
// Seconds become frames with the channel's own source rate.

#include "engine/audio/audio_channel.h"
#include "engine/audio/audio_context.h"
#include "engine/audio/audio_voice.h"
#include "engine/audio/sles_driver.h"
#include "engine/audio/sound_asset.h"
#include "engine/core/math.h"
#include "engine/core/string.h"
#include "engine/core/thread.h"

#include <atomic>
#include <memory>
#include <vector>

struct SpeexResamplerState_;

namespace kelvo {

class HrtfSpatializer;
class JobQueue;
class StreamRingBuffer;
class Uri;

// 11 u32 fields; at init each non-zero field replaces its default, except
// sampleFormat, which stays 2.
struct AudioEngineConfig {
    u32 mixRate = 0;         // 48000
    u32 outputRate = 0;      // 48000
    u32 sampleFormat = 0;    // 2 (16-bit); 5 (32-bit); else init answers 12
    u32 reserved = 0;
    u32 outputChannels = 0;  // 2
    u32 maxSounds = 0;       // 16
    u32 maxChannels = 0;     // 16
    u32 maxVoices = 0;       // 8
    u32 framesPerBuffer = 0; // 128
    u32 panLaw = 0;          // 1 linear; 2 constant power
    u32 speakerMode = 0;     // 0
};

class AudioEngine {
public:
    AudioEngine();
    // Runs shutdown.
    virtual ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // 0; 3 out of memory; 12 unsupported sample format; 13 the output driver
    // failed. A failure leaves no state behind.
    u32 init(const AudioEngineConfig* config);
    // Stops the driver, unloads every sound, frees everything; safe twice.
    void shutdown();
    bool isInitialised() const { return m_state != nullptr; }

    // Loads the HRTF table at path and renders the four virtual speakers
    // for headphones from then on: 21 when already on, 16 or 6 from the
    // table's loader, 3 out of memory, 0.
    u32 enableBinaural(const char* path);
    bool binauralEnabled() const;
    // Speaker 0 to 3's spatializer once binaural is on, else null.
    const HrtfSpatializer* spatializer(u32 speaker) const;
    // Tests: the next block writes amplitude into value index of speaker's
    // buffer after clearing it (value 0 and 1 are its first pair).
    void writeSpeakerValueForTest(u32 speaker, u32 value, f32 amplitude);
    u32 pauseOutput();
    u32 resumeOutput();
    f32 getOutputLatency() const;
    // Whole milliseconds of audio delivered.
    u64 getClockMs() const;
    void setAutoPrefill(u8 enabled);
    void setPreloadThreshold(f32 seconds);
    // Clamped to [0, 1] (NaN to 0), stored as trunc(v × 65535).
    void setMasterVolume(f32 volume);
    f32 getMasterVolume() const;
    u32 setListenerPosition(const Vector3* position);
    u32 setListenerOrientation(const Quaternion* orientation);

    // Sounds: 16-bit PCM WAV and Ogg Vorbis files. loadSound flag 2 decodes
    // the sound into memory (answer 1: it waits for preloadSound).
    u32 loadSound(const Uri* uri, u32 flags, u32* outSound);
    u32 preloadSound(u32 sound);
    u32 forceUnloadSound(u32 sound);
    void unloadAllSounds();

    // Channels. playSound flags: 4 prefill (8: synchronously), 16 release
    // when stopped.
    u32 playSound(u32 sound, u32 flags, u64 unused, u32* outChannel);
    void setChannelName(u32 channel, const String& name);
    String getChannelName(u32 channel) const;
    u32 prefillChannel(u32 channel);
    u32 getChannelDuration(u32 channel, f32* out) const;
    u32 seekChannelFrames(u32 channel, u32 frame);
    u32 seekChannel(u32 channel, f32 seconds);
    u32 getChannelPosition(u32 channel, f32* out) const;
    u32 setChannelState(u32 channel, u32 state);
    u32 getChannelState(u32 channel, u32* out) const;
    u32 setChannelLooping(u32 channel, u8 looping);
    u32 getChannelLooping(u32 channel, u8* out) const;
    u32 setChannelLoopRegion(u32 channel, f32 start, f32 end);
    u32 getChannelLoopRegion(u32 channel, f32* start, f32* end) const;
    u32 setChannelVolume(u32 channel, f32 volume);
    u32 setChannelVolumeRamped(u32 channel, f32 volume, f32 seconds);
    u32 getChannelVolume(u32 channel, f32* out) const;
    u32 setChannelPan(u32 channel, f32 pan);
    u32 setChannelPanRamped(u32 channel, f32 pan, f32 seconds);
    u32 setChannelQuantization(u32 channel, f32 offset, f32 period);
    u32 syncChannel(u32 channel, u32 other, f32 scale);
    u32 getChannelPan(u32 channel, f32* out) const;
    u32 setChannelMute(u32 channel, u8 mute);
    u32 getChannelMute(u32 channel, u8* out) const;

    // Voices: types 1 (2-D), 2 (3-D), 3 (ambisonic); 10 for another type,
    // 4 when every slot is live, else the voice's own init code.
    u32 createVoice(u32 type, u32* outVoice);
    u32 destroyVoice(u32 voice);
    u32 bindChannelToVoice(u32 channel, u32 voice);
    void setVoiceName(u32 voice, const String& name);
    String getVoiceName(u32 voice) const;
    // 10 for a null or non-finite value, which changes nothing.
    u32 setVoicePosition(u32 voice, const Vector3* position);
    u32 setVoiceOrientation(u32 voice, const Quaternion* orientation);
    u32 getVoiceEffectCount(u32 voice, u32* out) const;
    u32 getVoiceEffect(u32 voice, u32 index, void** out) const;
    u32 setVoiceEffectParameter(u32 voice, i32 effect, u32 parameter, f32 value);

    // The mixer: frames 16-bit stereo frames into output (driver thread).
    void render(i16* output, u32 frames);
    // The function registered with the driver.
    static void renderCallback(void* engine, void* buffer, u32 frames);

    // The state's parts, for the device layer, the driver hooks and tests
    // (null when not initialised).
    AudioContext* context() const;
    SlesDriver* driver() const;
    const AudioEngineConfig* config() const;
    AudioChannel* channel(u32 handle) const;   // any slot in range, bound or not
    SoundAsset* sound(u32 handle) const;       // any slot in range
    u32 masterVolumeRaw() const;
    bool hasOutputResampler() const;
    f32 outputGain() const;

    // Tests: the next init gets no resampler state, as when speexdsp has no memory.
    static void failNextResamplerForTest();
    // Tests: replaces the driver made by the next init (takes ownership).
    static void setNextDriverForTest(SlesDriver* driver);
    // Tests: fills the first free sound slot; its handle, 0 when full.
    u32 installSoundForTest(const AudioFileInfo& info, SoundAsset::SourceFactory factory);
    // Tests: puts a voice into slot handle (taking ownership); false out of range.
    bool installVoiceForTest(u32 handle, AudioVoice* voice);
    // Any voice slot in range, live or not.
    AudioVoice* voice(u32 handle) const;
    // Tests: publishes count (1 to 4) virtual speakers in the context, each
    // of max(mix block, framesPerBuffer) frames of two f32; the mixer clears
    // them every block. Voices made afterwards decode into them.
    bool publishSpeakerBusForTest(u32 count);

private:
    struct State;

    bool channelBound(u32 handle) const;
    AudioChannel* boundChannel(u32 handle) const;
    AudioVoice* liveVoice(u32 handle) const;
    void mixBlock(u8* destination);
    void binauralStage(i16* bus, u32 frames);

    State* m_state = nullptr;
};

} // namespace kelvo
