/*
 * Wraps the audio engine in device, sound, instance and emitter objects that hold engine handles
 * and turn into inert shells once the engine is gone. A sound is loaded, then prepared to get a
 * channel; instances made after that copy its handles and drive the channel, and emitters lend
 * them a voice. The device lists what it made under m_registry, a lock that nested calls take
 * again on the same thread, so it has to be recursive. Clearing an object's engine pointer is what
 * makes its later calls do nothing, so teardown detaches the objects before it stops the engine.
 */
#include "engine/audio/audio_device.h"

#include "engine/filesystem/uri.h"
#include "platform/android/device_caps.h"

#include <algorithm>
#include <cstring>

namespace kelvo {

namespace {

// Divides in f64 and narrows once, so a large u32 is not rounded to f32 before the division; 1500
// gives 1.5.
f32 seconds(u32 ms) { return static_cast<f32>(static_cast<f64>(ms) / 1000.0); }

// -1..1 to 0..1; NaN stays NaN so that the engine refuses it.
f32 enginePan(f32 pan) {
    // -1 gives 0, 0 gives 0.5 and 1 gives 1, while 2 gives 1.5 and is clamped to 1. Both
    // comparisons are false for NaN, so it passes through.
    f32 p = (pan + 1.0f) * 0.5f;
    if (p < 0.0f) {
        p = 0.0f;
    } else if (p > 1.0f) {
        p = 1.0f;
    }
    return p;
}

// An item that is not in the list is no error: detachAll empties the lists first, and the objects
// still try to erase themselves afterwards.
template <typename T> void erase(std::vector<T*>& list, T* item) {
    auto it = std::find(list.begin(), list.end(), item);
    if (it != list.end()) {
        list.erase(it);
    }
}

} // namespace

// The device

AudioDevice::AudioDevice() : m_engine(new AudioEngine()) { m_registry.init(true); }

AudioDevice::~AudioDevice() {
    // Must come first: it needs both the engine and the mutex. Afterwards no listed object points
    // at this device, so deleting one later does not touch the destroyed mutex.
    shutdown();
    delete m_engine;
    m_registry.destroy();
}

AudioEngineConfig AudioDevice::configuration() {
    DeviceCaps* caps = DeviceCaps::instance();
    i32 rate = caps != nullptr ? caps->getInt(CAP_AUDIO_SAMPLE_RATE, 48000) : 48000;
    bool xt1080 = false;
    if (caps != nullptr && caps->has(CAP_ANDROID_BUILD_MODEL)) {
        // The match is exact and case-sensitive, and a missing capability leaves the speaker mode
        // at 0.
        xt1080 = std::strcmp(caps->getString(CAP_ANDROID_BUILD_MODEL, String()).text(), "XT1080") == 0;
    }
    AudioEngineConfig c;
    c.mixRate = 48000;
    // A negative rate from the registry would become a huge unsigned one.
    c.outputRate = rate > 0 ? static_cast<u32>(rate) : 48000;
    c.maxSounds = 128;
    c.maxChannels = 128;
    c.maxVoices = 64;
    c.framesPerBuffer = 544;
    c.speakerMode = xt1080 ? 1 : 0;
    return c;
}

bool AudioDevice::init() {
    AudioEngineConfig c = configuration();
    // After a failed start the engine is shut down here and once more by the destructor, so its
    // shutdown has to tolerate repeated calls.
    if (m_engine->init(&c) != kAudioOk) {
        shutdown();
        return false;
    }
    return true;
}

void AudioDevice::detachAll() {
    MutexLock lock(m_registry);
    // Taken out first: detaching edits the lists. The engine is about to
    // drop everything, so no engine calls here.
    std::vector<AudioSound*> sounds;
    std::vector<AudioSoundInstance*> instances;
    std::vector<AudioEmitter*> emitters;
    sounds.swap(m_sounds);
    instances.swap(m_instances);
    emitters.swap(m_emitters);
    // Each sound detaches its own instances too. Passing false keeps them from destroying their
    // voices through the engine.
    for (AudioSound* s : sounds) {
        s->detach(false);
    }
    // Instances already reached through their sound have no device left, so a second detach just
    // clears fields again. This pass also reaches instances of sounds built directly on an engine,
    // which are not in m_sounds.
    for (AudioSoundInstance* i : instances) {
        i->detach(false);
    }
    for (AudioEmitter* e : emitters) {
        e->m_device = nullptr;
        e->m_engine = nullptr;
        e->m_voice = 0;
    }
}

void AudioDevice::shutdown() {
    // Detaching comes before the engine stops, so that no listed object still offers a handle to
    // an engine that has dropped it. The objects are not deleted; their holders still have to do
    // that.
    detachAll();
    m_engine->shutdown();
}

bool AudioDevice::shutdownAndConfirm() {
    shutdown();
    return true;
}

void AudioDevice::setAutoPrefill(bool enabled) { m_engine->setAutoPrefill(enabled ? 1 : 0); }

void AudioDevice::setPreloadThreshold(f32 seconds) { m_engine->setPreloadThreshold(seconds); }

AudioSound* AudioDevice::createSound(const char* path) {
    AudioSound* sound = new AudioSound(this, path);
    {
        MutexLock lock(m_registry);
        m_sounds.push_back(sound);
    }
    // The device constructor does not load, so the sound is listed first and the load runs without
    // holding the registry lock.
    sound->load();
    return sound;
}

void AudioDevice::destroySound(AudioSound* sound) { delete sound; }

bool AudioDevice::prepareSound(AudioSound* sound) { return sound != nullptr && sound->prepare(); }

AudioSoundInstance* AudioDevice::createSoundInstance(AudioSound* sound) { return createSoundInstance(sound, 0, 0); }

AudioSoundInstance* AudioDevice::createSoundInstance(AudioSound* sound, u32 startMs, u32 endMs) {
    if (sound == nullptr) {
        return nullptr;
    }
    // Held from the isDetached check to the list insertion, so a shutdown on another thread cannot
    // detach the sound in between and miss the new instance.
    MutexLock lock(m_registry);
    // The instance copies the sound's channel and asset handles now and never refreshes them, so
    // prepareSound has to run first; otherwise its channel stays 0. A detached sound yields an
    // instance with no device, which is not listed.
    AudioSoundInstance* instance = new AudioSoundInstance(sound->isDetached() ? nullptr : this, sound, startMs, endMs);
    if (instance->m_device != nullptr) {
        m_instances.push_back(instance);
        sound->m_instances.push_back(instance);
    }
    return instance;
}

void AudioDevice::destroySoundInstance(AudioSoundInstance* instance) { delete instance; }

AudioEmitter* AudioDevice::createEmitter() {
    AudioEmitter* emitter = new AudioEmitter(this);
    MutexLock lock(m_registry);
    m_emitters.push_back(emitter);
    return emitter;
}

void AudioDevice::destroyEmitter(AudioEmitter* emitter) { delete emitter; }

void AudioDevice::forget(AudioSound* sound) {
    MutexLock lock(m_registry);
    erase(m_sounds, sound);
}

void AudioDevice::forget(AudioSoundInstance* instance) {
    MutexLock lock(m_registry);
    erase(m_instances, instance);
}

void AudioDevice::forget(AudioEmitter* emitter) {
    MutexLock lock(m_registry);
    erase(m_emitters, emitter);
}

// Called once the engine has destroyed an emitter's voice. It clears the handle wherever an
// instance still keeps it, so that no later call sends it to the engine and enableVoice can make a
// new voice.
void AudioDevice::voiceDestroyed(u32 voice) {
    if (voice == 0) {
        return;
    }
    MutexLock lock(m_registry);
    for (AudioSoundInstance* i : m_instances) {
        if (i->m_voice == voice) {
            i->m_voice = 0;
        }
        if (i->m_ownVoice == voice) {
            i->m_ownVoice = 0;
        }
    }
}

u32 AudioDevice::liveSounds() {
    MutexLock lock(m_registry);
    return static_cast<u32>(m_sounds.size());
}

u32 AudioDevice::liveInstances() {
    MutexLock lock(m_registry);
    return static_cast<u32>(m_instances.size());
}

u32 AudioDevice::liveEmitters() {
    MutexLock lock(m_registry);
    return static_cast<u32>(m_emitters.size());
}

void AudioDevice::pause() { m_engine->pauseOutput(); }

void AudioDevice::resume() { m_engine->resumeOutput(); }

void AudioDevice::setMasterVolume(f32 volume) { m_engine->setMasterVolume(volume); }

f32 AudioDevice::getMasterVolume() const { return m_engine->getMasterVolume(); }

// Unlike the setters, this hands the engine's result code back to the caller. A null path is
// passed on as an empty string.
u32 AudioDevice::enableBinaural(const char* path) { return m_engine->enableBinaural(path != nullptr ? path : ""); }

f32 AudioDevice::getOutputLatency() const { return m_engine->getOutputLatency(); }

u64 AudioDevice::getClockMs() const { return m_engine->getClockMs(); }

void AudioDevice::setListenerPosition(const Vector3& position) { m_engine->setListenerPosition(&position); }

void AudioDevice::setListenerOrientation(const Quaternion& orientation) {
    m_engine->setListenerOrientation(&orientation);
}

// Sounds

AudioSound::AudioSound(AudioEngine* engine, const char* path) : m_engine(engine), m_path(path != nullptr ? path : "") {
    load();
}

AudioSound::AudioSound(AudioDevice* device, const char* path)
    : m_device(device), m_engine(device->engine()), m_path(path != nullptr ? path : "") {}

void AudioSound::load() {
    String text;
    text.format("FILE:%s", m_path.text());
    Uri uri(text.text());
    u32 handle = 0;
    // The comparison relies on the order of the codes: 0 is loaded and 1 is waiting for a preload,
    // and both come with a usable handle. Any higher code leaves m_asset at 0.
    if (m_engine != nullptr && m_engine->loadSound(&uri, 0, &handle) <= kAudioWaitingPreload) {
        m_asset = handle;
    }
}

void AudioSound::detach(bool engineRunning) {
    // The list is moved out so the sound keeps no instance pointers. The instances get their own
    // detach while the engine may still be called, which lets them destroy their voices.
    std::vector<AudioSoundInstance*> instances;
    instances.swap(m_instances);
    for (AudioSoundInstance* i : instances) {
        i->detach(engineRunning);
    }
    m_device = nullptr;
    m_engine = nullptr;
    m_asset = 0;
    m_channel = 0;
}

AudioSound::~AudioSound() {
    // Both are copied because detach clears the members, and the unload has to come after the
    // instances have let go.
    AudioEngine* engine = m_engine;
    u32 asset = m_asset;
    if (AudioDevice* device = m_device) {
        // The lock covers the detach and the removal from the list, and is released before the
        // asset is unloaded. After a device shutdown both pointers are null and the destructor
        // makes no engine call.
        MutexLock lock(device->m_registry);
        detach(true);
        erase(device->m_sounds, this);
    } else {
        detach(engine != nullptr);
    }
    if (asset != 0 && engine != nullptr) {
        engine->forceUnloadSound(asset);
    }
}

bool AudioSound::prepare() {
    if (m_engine == nullptr) {
        return false;
    }
    u32 r = m_engine->preloadSound(m_asset);
    // kAudioNotWaiting counts as success: the asset had no preload outstanding, so playback can be
    // set up at once.
    if (r != kAudioOk && r != kAudioNotWaiting) {
        // The engine unloaded the sound: its slot may soon hold another.
        m_asset = 0;
        return false;
    }
    // The result of this call does not affect the return value; whether a channel was obtained
    // shows in channelHandle().
    m_engine->playSound(m_asset, 12, 0, &m_channel);
    return true;
}

// Instances

AudioSoundInstance::AudioSoundInstance(AudioDevice* device, AudioSound* sound, u32 startMs, u32 endMs)
    : m_device(device), m_engine(device != nullptr ? sound->m_engine : nullptr), m_sound(device != nullptr ? sound : nullptr),
      m_channel(device != nullptr ? sound->m_channel : 0), m_asset(device != nullptr ? sound->m_asset : 0),
      m_startMs(startMs), m_endMs(endMs) {}

void AudioSoundInstance::detach(bool engineRunning) {
    if (AudioDevice* device = m_device) {
        // The destructors of the instance and of a device's sound already hold this lock when they
        // get here.
        MutexLock lock(device->m_registry);
        // Only the instance's own voice is destroyed. One borrowed from an emitter is merely
        // forgotten, because the emitter still owns it.
        if (engineRunning && m_engine != nullptr && m_ownVoice != 0) {
            m_engine->destroyVoice(m_ownVoice);
            // The handle is dead now, so any other instance playing through it must drop it as
            // well.
            for (AudioSoundInstance* i : device->m_instances) {
                if (i != this && i->m_voice == m_ownVoice) {
                    i->m_voice = 0;
                }
            }
        }
        erase(device->m_instances, this);
    }
    m_device = nullptr;
    m_engine = nullptr;
    m_sound = nullptr;
    m_channel = 0;
    m_voice = 0;
    m_ownVoice = 0;
    m_asset = 0;
}

AudioSoundInstance::~AudioSoundInstance() {
    // No video node may read it from here on.
    leaveFollowers();
    AudioDevice* device = m_device;
    // A sound or device that went first has already detached this instance and dropped it from its
    // list, so there is nothing to undo.
    if (device == nullptr) {
        return;
    }
    MutexLock lock(device->m_registry);
    // The rewind and the removal from the sound's list have to precede detach, which clears the
    // channel, sound and engine they use.
    if (m_engine != nullptr && m_channel != 0) {
        m_engine->seekChannelFrames(m_channel, 0);
    }
    if (m_sound != nullptr) {
        erase(m_sound->m_instances, this);
    }
    detach(true);
}

void AudioSoundInstance::setName(const String& name) {
    if (m_engine != nullptr) {
        m_engine->setChannelName(m_channel, name);
    }
}

String AudioSoundInstance::getName() const { return m_engine != nullptr ? m_engine->getChannelName(m_channel) : String(); }

void AudioSoundInstance::setPlayState(u32 state) {
    if (m_engine != nullptr && state <= kAudioStartInStep) {
        m_engine->setChannelState(m_channel, state);
    }
}

void AudioSoundInstance::setLoop(bool loop, u32 startMs, u32 endMs) {
    if (m_engine == nullptr) {
        return;
    }
    f32 end = seconds(endMs);
    // This value is a marker, not a time: converted, it would be about 4.3 million seconds. The
    // channel's duration takes its place, or 0 if the engine does not write one.
    if (endMs == 0xFFFFFFFFu) {
        end = 0.0f;
        m_engine->getChannelDuration(m_channel, &end);
    }
    // The region is sent even when loop is false, and before looping is switched on. 500 and 2000
    // arrive as 0.5 and 2.0 seconds.
    m_engine->setChannelLoopRegion(m_channel, seconds(startMs), end);
    m_engine->setChannelLooping(m_channel, loop ? 1 : 0);
}

void AudioSoundInstance::seek(u32 ms) {
    if (m_engine != nullptr) {
        m_engine->seekChannel(m_channel, seconds(ms));
    }
}

void AudioSoundInstance::setVolume(f32 volume) {
    if (m_engine != nullptr) {
        m_engine->setChannelVolume(m_channel, volume);
    }
}

// The time comes first here but last in the engine call; setPan with a time swaps its arguments in
// the same way.
void AudioSoundInstance::setVolume(u32 ms, f32 volume) {
    if (m_engine != nullptr) {
        m_engine->setChannelVolumeRamped(m_channel, volume, seconds(ms));
    }
}

void AudioSoundInstance::setPan(f32 pan) {
    if (m_engine != nullptr) {
        m_engine->setChannelPan(m_channel, enginePan(pan));
    }
}

void AudioSoundInstance::setPan(u32 ms, f32 pan) {
    if (m_engine != nullptr) {
        m_engine->setChannelPanRamped(m_channel, enginePan(pan), seconds(ms));
    }
}

// Does nothing while a voice is bound, an emitter's included, so enable3D after enableAmbisonic
// keeps the ambisonic voice.
void AudioSoundInstance::enableVoice(u32 type) {
    if (m_engine == nullptr || m_voice != 0) {
        return;
    }
    u32 voice = 0;
    if (m_engine->createVoice(type, &voice) != kAudioOk || voice == 0) {
        return;
    }
    // m_voice is the voice in use and may later be replaced by an emitter's. m_ownVoice keeps the
    // handle that detach must destroy.
    m_voice = voice;
    m_ownVoice = voice;
    m_engine->bindChannelToVoice(m_channel, voice);
}

// Passing false is ignored here and in enable3D: a voice once made stays until the instance is
// detached.
void AudioSoundInstance::enableAmbisonic(bool on) {
    if (on) {
        enableVoice(kVoiceAmbisonic);
    }
}

void AudioSoundInstance::enable3D(bool on) {
    if (on) {
        enableVoice(kVoice3D);
    }
}

void AudioSoundInstance::setListenerOrientation(const Quaternion& orientation) {
    if (m_engine != nullptr) {
        m_engine->setListenerOrientation(&orientation);
    }
}

// A position given before there is a voice is not stored, so it has to be set again after enable3D
// or an emitter's attach.
void AudioSoundInstance::setPosition(const Vector3& position) {
    if (m_engine != nullptr && m_voice != 0) {
        m_engine->setVoicePosition(m_voice, &position);
    }
}

void AudioSoundInstance::setQuantization(f32 offsetSeconds, f32 periodSeconds) {
    if (m_engine != nullptr) {
        m_engine->setChannelQuantization(m_channel, offsetSeconds, periodSeconds);
    }
}

void AudioSoundInstance::syncTo(const AudioSoundInstance* other, f32 scale) {
    if (m_engine == nullptr) {
        return;
    }
    if (other == nullptr) {
        m_engine->syncChannel(m_channel, 0, 1.0f);
    } else if (other->m_engine == m_engine) {
        m_engine->syncChannel(m_channel, other->m_channel, scale);
    }
}

void AudioSoundInstance::setMute(bool mute) {
    if (m_engine != nullptr) {
        m_engine->setChannelMute(m_channel, mute ? 1 : 0);
    }
}

void AudioSoundInstance::prefill() {
    if (m_engine != nullptr) {
        m_engine->prefillChannel(m_channel);
    }
}

u32 AudioSoundInstance::getPlayState() const {
    u32 state = 0;
    // The upper bound also protects the table index below. State 3, a start in step, is reported
    // as 2, so callers see it as playing.
    if (m_engine == nullptr || m_engine->getChannelState(m_channel, &state) != kAudioOk || state > 3) {
        return 0;
    }
    static const u32 kReported[4] = {0, 1, 2, 2};
    return kReported[state];
}

bool AudioSoundInstance::getLoop(u32* startMs, u32* endMs) const {
    u8 looping = 0;
    f32 start = 0.0f;
    f32 end = 0.0f;
    if (m_engine != nullptr) {
        m_engine->getChannelLooping(m_channel, &looping);
        m_engine->getChannelLoopRegion(m_channel, &start, &end);
    }
    // Truncates to whole milliseconds, so 0.25 gives 250. Negative, NaN and too large values
    // become 0, since converting them to u32 would be undefined.
    auto ms = [](f32 s) -> u32 {
        f64 v = static_cast<f64>(s) * 1000.0;
        return v >= 0.0 && v < 4294967295.0 ? static_cast<u32>(v) : 0;
    };
    if (startMs != nullptr) {
        *startMs = ms(start);
    }
    if (endMs != nullptr) {
        *endMs = ms(end);
    }
    return looping != 0;
}

namespace {
// The limit lies just below 2^64, about 1.845e19, which keeps the conversion defined; NaN fails
// the comparisons and gives 0.
u64 toMs(f32 s) {
    f64 v = static_cast<f64>(s) * 1000.0;
    return v >= 0.0 && v < 1.8e19 ? static_cast<u64>(v) : 0;
}
} // namespace

u64 AudioSoundInstance::getTimeMs() const {
    f32 position = 0.0f;
    if (m_engine == nullptr || m_engine->getChannelPosition(m_channel, &position) != kAudioOk) {
        return 0;
    }
    return toMs(position);
}

// Keeps the low 32 bits, so the value wraps to 0 after about 49.7 days.
u32 AudioSoundInstance::getPlaybackTimeMs() const { return static_cast<u32>(getTimeMs()); }

f32 AudioSoundInstance::getVolume() const {
    f32 volume = 0.0f;
    if (m_engine == nullptr || m_engine->getChannelVolume(m_channel, &volume) != kAudioOk) {
        return 0.0f;
    }
    return volume;
}

u64 AudioSoundInstance::getDurationMs() const {
    f32 duration = 0.0f;
    if (m_engine == nullptr || m_engine->getChannelDuration(m_channel, &duration) != kAudioOk) {
        return 0;
    }
    return toMs(duration);
}

bool AudioSoundInstance::soundClockMs(u64* ms) const {
    // Paused and stopped sounds give no clock, and *ms is then left untouched. A start in step
    // counts as playing, because getPlayState maps it to 2.
    if (getPlayState() != kAudioPlaying) {
        return false;
    }
    if (ms != nullptr) {
        *ms = getTimeMs();
    }
    return true;
}

// Emitters

AudioEmitter::AudioEmitter(AudioDevice* device) : m_device(device), m_engine(device->engine()) {}

// The engine destroys the voice first, then the device clears it from the instances. The handle is
// zeroed last because both calls need it.
void AudioEmitter::destroyVoice() {
    if (m_engine != nullptr && m_voice != 0) {
        m_engine->destroyVoice(m_voice);
        if (m_device != nullptr) {
            m_device->voiceDestroyed(m_voice);
        }
    }
    m_voice = 0;
}

AudioEmitter::~AudioEmitter() {
    // Has to precede forget, since it still needs the device to unbind the instances. After a
    // device shutdown both steps are skipped.
    destroyVoice();
    if (m_device != nullptr) {
        m_device->forget(this);
    }
}

// The name goes to the current voice and is not kept here, so setMode drops it; the same holds for
// position and orientation.
void AudioEmitter::setName(const String& name) {
    if (m_engine != nullptr && m_voice != 0) {
        m_engine->setVoiceName(m_voice, name);
    }
}

bool AudioEmitter::setMode(u32 mode) {
    // Checked before anything is destroyed, so a bad mode keeps the present voice.
    if (mode > 2 || m_engine == nullptr) {
        return false;
    }
    static const u32 kVoiceTypes[3] = {kVoice2D, kVoice3D, kVoiceAmbisonic};
    // The old voice goes before the new one is requested. If that request fails the emitter has no
    // voice, and even on success the attached instances are unbound and need attach again.
    destroyVoice();
    u32 voice = 0;
    if (m_engine->createVoice(kVoiceTypes[mode], &voice) != kAudioOk) {
        return false;
    }
    m_voice = voice;
    return true;
}

// Without a voice the call is dropped, so setMode has to succeed first. An instance that made its
// own voice keeps it in m_ownVoice, unused while it plays through this one.
void AudioEmitter::attach(AudioSoundInstance* instance) {
    if (instance == nullptr || m_voice == 0 || m_engine == nullptr || instance->m_engine != m_engine) {
        return;
    }
    m_engine->bindChannelToVoice(instance->m_channel, m_voice);
    instance->m_voice = m_voice;
}

void AudioEmitter::detach(AudioSoundInstance* instance) {
    // An instance that has since moved to another emitter holds a different voice and is left
    // alone.
    if (instance == nullptr || m_voice == 0 || m_engine == nullptr || instance->m_voice != m_voice) {
        return;
    }
    m_engine->bindChannelToVoice(instance->m_channel, 0);
    // The instance does not return to a voice of its own; its channel is left with none.
    instance->m_voice = 0;
}

void AudioEmitter::setPosition(const Vector3& position) {
    if (m_engine != nullptr && m_voice != 0) {
        m_engine->setVoicePosition(m_voice, &position);
    }
}

void AudioEmitter::setOrientation(const Quaternion& orientation) {
    if (m_engine != nullptr && m_voice != 0) {
        m_engine->setVoiceOrientation(m_voice, &orientation);
    }
}

// An index of 0xFFFFFFFF would become -1 in the cast, so values above 0x7FFFFFFF are dropped.
void AudioEmitter::setEffectParameter(u32 effect, u32 parameter, f32 value) {
    // The engine reads a negative effect index as every effect.
    if (m_engine != nullptr && m_voice != 0 && effect <= 0x7FFFFFFFu) {
        m_engine->setVoiceEffectParameter(m_voice, static_cast<i32>(effect), parameter, value);
    }
}

u32 AudioEmitter::getEffectCount() const {
    u32 count = 0;
    if (m_engine == nullptr || m_voice == 0 || m_engine->getVoiceEffectCount(m_voice, &count) != kAudioOk) {
        return 0;
    }
    return count;
}

AudioEffect* AudioEmitter::getEffect(u32 index) const {
    void* effect = nullptr;
    if (m_engine == nullptr || m_voice == 0 || m_engine->getVoiceEffect(m_voice, index, &effect) != kAudioOk) {
        return nullptr;
    }
    return static_cast<AudioEffect*>(effect);
}

AudioDevice* createAudioDevice() {
    AudioDevice* device = new AudioDevice();
    if (!device->init()) {
        delete device;
        return nullptr;
    }
    return device;
}

// Sounds, instances and emitters still held outlive the device as detached objects, and each must
// be deleted by its holder.
void destroyAudioDevice(AudioDevice* device) { delete device; }

} // namespace kelvo
