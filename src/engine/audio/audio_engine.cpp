#include "engine/audio/audio_engine.h"

#include "engine/core/job_queue.h"
#include "engine/core/log.h"
#include "engine/core/ring_buffer.h"
#include "engine/filesystem/uri.h"

#include <speex/speex_resampler.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kelvo {

namespace {

constexpr u32 kMaxHandleTable = 1u << 16;

SlesDriver* s_nextDriver = nullptr;
bool s_failNextResampler = false;

AudioEngineConfig defaultConfig() {
    AudioEngineConfig c;
    c.mixRate = 48000;
    c.outputRate = 48000;
    c.sampleFormat = 2;
    c.reserved = 0;
    c.outputChannels = 2;
    c.maxSounds = 16;
    c.maxChannels = 16;
    c.maxVoices = 8;
    c.framesPerBuffer = 128;
    c.panLaw = 1;
    c.speakerMode = 0;
    return c;
}

// Seconds to frames: false (10) for a negative or non-finite value and for
// one beyond the field.
bool toFrames(f32 seconds, f32 rate, u32* out) {
    f64 frames = std::trunc(static_cast<f64>(seconds) * static_cast<f64>(rate));
    if (!(seconds >= 0.0f) || !std::isfinite(frames) || frames > 4294967295.0) {
        return false;
    }
    *out = static_cast<u32>(frames);
    return true;
}

bool toSignedFrames(f32 seconds, f32 rate, i32* out) {
    f64 frames = std::trunc(static_cast<f64>(seconds) * static_cast<f64>(rate));
    if (!std::isfinite(frames) || frames > 2147483647.0 || frames < -2147483648.0) {
        return false;
    }
    *out = static_cast<i32>(frames);
    return true;
}

} // namespace

struct AudioEngine::State {
    AudioEngineConfig config{};
    SlesDriver* driver = nullptr;
    AudioContext* context = nullptr;
    PanTable panTable;

    StreamRingBuffer* ring = nullptr;
    u8* ringStorage = nullptr;
    SpeexResamplerState* speex = nullptr;
    f32 outputGain = 1.0f;

    Vector3 listenerPosition;
    Quaternion listenerOrientation;
    Vector3 listenerVelocity;

    u64 clockStep = 0;
    std::atomic<u64> clock{0};

    SoundAsset* sounds = nullptr;
    u32 soundCount = 0;
    AudioChannel* channels = nullptr;
    u32 channelCount = 0;
    AudioVoice** voices = nullptr;
    u32 voiceCount = 0;

    JobQueue* eventQueue = nullptr;
    Mutex voiceMutex;
    Mutex assetMutex;
    bool assetMutexMade = false;
    std::atomic<u32> masterVolume{65535};
    bool binaural = false;
};

AudioEngine::AudioEngine() = default;

AudioEngine::~AudioEngine() { shutdown(); }

void AudioEngine::failNextResamplerForTest() { s_failNextResampler = true; }

void AudioEngine::setNextDriverForTest(SlesDriver* driver) {
    delete s_nextDriver;
    s_nextDriver = driver;
}

u32 AudioEngine::init(const AudioEngineConfig* config) {
    // A second init starts afresh rather than leaking the running state.
    shutdown();
    if (m_state == nullptr) {
        m_state = new (std::nothrow) State();
        if (m_state == nullptr) {
            return kAudioNoMemory;
        }
    }
    State* s = m_state;
    s->masterVolume.store(65535);
    s->outputGain = 1.0f;

    s->eventQueue = new JobQueue("KL_KAUX_EVENT_Q");
    s->voiceMutex.init();
    s->context = new AudioContext();
    s->context->eventQueue = s->eventQueue;

    s->config = defaultConfig();
    if (config != nullptr) {
        const u32* in = reinterpret_cast<const u32*>(config);
        u32* out = reinterpret_cast<u32*>(&s->config);
        for (u32 i = 0; i < sizeof(AudioEngineConfig) / sizeof(u32); ++i) {
            // The caller cannot change the sample format.
            if (i != 2 && in[i] != 0) {
                out[i] = in[i];
            }
        }
    }
    AudioEngineConfig& c = s->config;
    s->panTable.build(c.panLaw);

    AudioContext* ctx = s->context;
    ctx->mixRate = c.mixRate;
    ctx->outputChannels = c.outputChannels;
    ctx->framesPerMixBlock = c.framesPerBuffer;
    ctx->speakerMode = c.speakerMode;
    ctx->panTable = &s->panTable;
    if (c.sampleFormat == 2) {
        ctx->bytesPerSample = 2;
    } else if (c.sampleFormat == 5) {
        ctx->bytesPerSample = 4;
    } else {
        shutdown();
        return kAudioNotSupported;
    }
    ctx->bitsPerSample = 8 * ctx->bytesPerSample;
    // The mixer writes 16-bit stereo blocks: other bus layouts have no kernel.
    if (c.outputChannels != 2 || c.maxSounds > kMaxHandleTable || c.maxChannels > kMaxHandleTable ||
        c.maxVoices > kMaxHandleTable || c.framesPerBuffer > 65536 || c.mixRate > 384000 || c.outputRate > 384000) {
        logError("Audio engine: unsupported configuration (%u output channels, %u/%u/%u slots, %u frames)",
                 c.outputChannels, c.maxSounds, c.maxChannels, c.maxVoices, c.framesPerBuffer);
        shutdown();
        return kAudioBadArgument;
    }

    s->sounds = new (std::nothrow) SoundAsset[c.maxSounds];
    s->channels = new (std::nothrow) AudioChannel[c.maxChannels];
    s->voices = new (std::nothrow) AudioVoice*[c.maxVoices]();
    if (s->sounds == nullptr || s->channels == nullptr || s->voices == nullptr) {
        shutdown();
        return kAudioNoMemory;
    }
    s->soundCount = c.maxSounds;
    s->channelCount = c.maxChannels;
    s->voiceCount = c.maxVoices;
    for (u32 i = 0; i < c.maxVoices; ++i) {
        s->voices[i] = new (std::nothrow) AudioVoice();
        if (s->voices[i] == nullptr) {
            shutdown();
            return kAudioNoMemory;
        }
    }
    for (u32 i = 0; i < c.maxChannels; ++i) {
        s->channels[i].init(ctx);
    }
    for (u32 i = 0; i < c.maxSounds; ++i) {
        s->sounds[i].setContext(ctx);
    }

    if (c.mixRate != c.outputRate) {
        int error = 0;
        s->speex = s_failNextResampler ? nullptr : speex_resampler_init(2, c.mixRate, c.outputRate, 2, &error);
        s_failNextResampler = false;
        if (s->speex == nullptr) {
            logError("Audio engine: no resampler from %u to %u Hz (%d)", c.mixRate, c.outputRate, error);
            shutdown();
            return kAudioNoMemory;
        }
        s->outputGain = 0.7f;
    }

    if (s_nextDriver != nullptr) {
        s->driver = s_nextDriver;
        s_nextDriver = nullptr;
    } else {
        s->driver = new SlesDriver();
    }
    if (s->driver->setRenderCallback(&AudioEngine::renderCallback, this) != 0) {
        shutdown();
        return kAudioDriverFailed;
    }
    AudioOutputFormat format;
    format.sampleRate = static_cast<f32>(c.outputRate);
    format.outputRate = static_cast<f32>(c.outputRate);
    format.reserved0 = 1;
    format.channels = 2;
    format.frames = c.framesPerBuffer;
    format.framesPerBuffer = c.framesPerBuffer;
    format.reserved1 = 1;
    if (s->driver->open(format) != 0) {
        shutdown();
        return kAudioDriverFailed;
    }

    s->clockStep = static_cast<u64>(static_cast<f64>(c.framesPerBuffer) * 1000.0 / c.outputRate * 65536.0);

    if (c.mixRate != c.outputRate) {
        u32 block = static_cast<u32>(static_cast<f64>(c.mixRate) / c.outputRate * c.framesPerBuffer + 1.0);
        ctx->framesPerMixBlock = block;
        u32 n = block > c.framesPerBuffer ? block : c.framesPerBuffer;
        u32 minBlock = 4 * block;
        u32 size = 16 * n;
        u32 least = StreamRingBuffer::minimumSize(minBlock, minBlock, 0);
        size = size > least ? size : least;
        s->ringStorage = static_cast<u8*>(std::aligned_alloc(4, (size + 3) / 4 * 4));
        s->ring = new (std::nothrow) StreamRingBuffer();
        if (s->ringStorage == nullptr || s->ring == nullptr) {
            shutdown();
            return kAudioNoMemory;
        }
        std::memset(s->ringStorage, 0, size);
        s->ring->init(size, s->ringStorage, minBlock, minBlock);
    }

    s->assetMutex.init();
    s->assetMutexMade = true;
    if (s->driver->start() != 0) {
        shutdown();
        return kAudioDriverFailed;
    }
    return kAudioOk;
}

void AudioEngine::shutdown() {
    State* s = m_state;
    if (s == nullptr) {
        return;
    }
    if (s->driver != nullptr) {
        s->driver->stop();
        while (!s->driver->isStopped()) {
            usleep(10);
        }
        delete s->driver;
        s->driver = nullptr;
    }
    if (s->eventQueue != nullptr) {
        if (s->sounds != nullptr && s->channels != nullptr) {
            unloadAllSounds();
        }
        s->eventQueue->stop();
    }
    if (s->speex != nullptr) {
        speex_resampler_destroy(s->speex);
        s->speex = nullptr;
    }
    s->config = defaultConfig();
    delete[] s->channels;
    s->channels = nullptr;
    delete[] s->sounds;
    s->sounds = nullptr;
    if (s->voices != nullptr) {
        for (u32 i = 0; i < s->voiceCount; ++i) {
            delete s->voices[i];
        }
        delete[] s->voices;
        s->voices = nullptr;
    }
    s->soundCount = s->channelCount = s->voiceCount = 0;
    s->assetMutex.destroy();
    delete s->ring;
    s->ring = nullptr;
    std::free(s->ringStorage);
    s->ringStorage = nullptr;
    delete s->eventQueue;
    s->eventQueue = nullptr;
    s->voiceMutex.destroy();
    delete s->context;
    s->context = nullptr;
    delete s;
    m_state = nullptr;
}

// Engine and listener

u32 AudioEngine::enableBinaural(const char* path) {
    if (m_state == nullptr) {
        return kAudioNotSupported;
    }
    if (m_state->binaural) {
        return kAudioAlreadySet;
    }
    (void)path;
    // The spatializer that renders the virtual speakers is not built yet.
    return kAudioNotSupported;
}

u32 AudioEngine::pauseOutput() {
    return m_state != nullptr && m_state->driver != nullptr && m_state->driver->pause() ? 1 : 0;
}

u32 AudioEngine::resumeOutput() {
    return m_state != nullptr && m_state->driver != nullptr && m_state->driver->resume() ? 1 : 0;
}

f32 AudioEngine::getOutputLatency() const {
    return m_state != nullptr && m_state->driver != nullptr ? m_state->driver->getLatency() : 0.0f;
}

u64 AudioEngine::getClockMs() const { return m_state != nullptr ? m_state->clock.load() >> 16 : 0; }

void AudioEngine::setAutoPrefill(u8 enabled) {
    if (m_state != nullptr) {
        m_state->context->autoPrefill = enabled;
    }
}

void AudioEngine::setPreloadThreshold(f32 seconds) {
    if (m_state != nullptr) {
        m_state->context->preloadThreshold = seconds;
    }
}

void AudioEngine::setMasterVolume(f32 volume) {
    if (m_state == nullptr) {
        return;
    }
    f32 v = volume >= 0.0f ? (volume <= 1.0f ? volume : 1.0f) : 0.0f;
    m_state->masterVolume.store(static_cast<u32>(v * 65535.0f));
}

f32 AudioEngine::getMasterVolume() const {
    return m_state != nullptr ? static_cast<f32>(m_state->masterVolume.load()) * (1.0f / 65535.0f) : 0.0f;
}

u32 AudioEngine::masterVolumeRaw() const { return m_state != nullptr ? m_state->masterVolume.load() : 0; }

u32 AudioEngine::setListenerPosition(const Vector3* position) {
    if (m_state == nullptr || position == nullptr) {
        return kAudioBadArgument;
    }
    Vector3& p = m_state->listenerPosition;
    if (p.x != position->x || p.y != position->y || p.z != position->z) {
        p = *position; // live voices receive it once voices exist
    }
    return kAudioOk;
}

u32 AudioEngine::setListenerOrientation(const Quaternion* orientation) {
    if (m_state == nullptr || orientation == nullptr) {
        return kAudioBadArgument;
    }
    Quaternion& q = m_state->listenerOrientation;
    if (q.x != orientation->x || q.y != orientation->y || q.z != orientation->z || q.w != orientation->w) {
        q = *orientation;
    }
    return kAudioOk;
}

// Sounds

u32 AudioEngine::loadSound(const Uri* uri, u32, u32* outSound) {
    if (m_state == nullptr) {
        return kAudioBadHandle;
    }
    if (uri == nullptr || outSound == nullptr) {
        return kAudioBadArgument;
    }
    MutexLock lock(m_state->assetMutex);
    bool free = false;
    for (u32 i = 0; i < m_state->soundCount && !free; ++i) {
        free = m_state->sounds[i].handle() == 0;
    }
    if (!free) {
        return kAudioNoSlot;
    }
    // Sound files cannot be read yet.
    return kAudioUnsupported;
}

u32 AudioEngine::preloadSound(u32 sound) {
    SoundAsset* asset = this->sound(sound);
    if (asset == nullptr || asset->handle() == 0) {
        return kAudioBadHandle;
    }
    if (asset->getState() != 1) {
        return kAudioNotWaiting;
    }
    return kAudioOk;
}

u32 AudioEngine::forceUnloadSound(u32 sound) {
    SoundAsset* asset = this->sound(sound);
    if (asset == nullptr || asset->handle() == 0) {
        return kAudioBadHandle;
    }
    State* s = m_state;
    if (asset->getState() == 1) {
        MutexLock lock(s->assetMutex);
        asset->unload();
        return kAudioOk;
    }
    for (u32 i = 0; i < s->channelCount; ++i) {
        AudioChannel& c = s->channels[i];
        if (c.soundHandle() == sound) {
            MutexLock lock(s->assetMutex);
            c.release();
        }
    }
    MutexLock lock(s->assetMutex);
    asset->unload();
    return kAudioOk;
}

void AudioEngine::unloadAllSounds() {
    if (m_state == nullptr) {
        return;
    }
    for (u32 i = 0; i < m_state->soundCount; ++i) {
        if (m_state->sounds[i].handle() != 0) {
            forceUnloadSound(i + 1);
        }
    }
}

u32 AudioEngine::installSoundForTest(const AudioFileInfo& info, SoundAsset::SourceFactory factory) {
    if (m_state == nullptr) {
        return 0;
    }
    MutexLock lock(m_state->assetMutex);
    for (u32 i = 0; i < m_state->soundCount; ++i) {
        if (m_state->sounds[i].handle() == 0) {
            m_state->sounds[i].installForTest(i + 1, info, std::move(factory));
            return i + 1;
        }
    }
    return 0;
}

bool AudioEngine::installVoiceForTest(u32 handle, AudioVoice* voice) {
    if (m_state == nullptr || handle == 0 || handle > m_state->voiceCount || voice == nullptr) {
        delete voice;
        return false;
    }
    MutexLock lock(m_state->voiceMutex);
    delete m_state->voices[handle - 1];
    m_state->voices[handle - 1] = voice;
    return true;
}

// Channels

SoundAsset* AudioEngine::sound(u32 handle) const {
    if (m_state == nullptr || handle == 0 || handle > m_state->soundCount) {
        return nullptr;
    }
    return &m_state->sounds[handle - 1];
}

AudioChannel* AudioEngine::channel(u32 handle) const {
    if (m_state == nullptr || handle == 0 || handle > m_state->channelCount) {
        return nullptr;
    }
    return &m_state->channels[handle - 1];
}

AudioChannel* AudioEngine::boundChannel(u32 handle) const {
    AudioChannel* c = channel(handle);
    return c != nullptr && c->isBound() ? c : nullptr;
}

bool AudioEngine::channelBound(u32 handle) const { return boundChannel(handle) != nullptr; }

AudioVoice* AudioEngine::liveVoice(u32 handle) const {
    if (m_state == nullptr || handle == 0 || handle > m_state->voiceCount) {
        return nullptr;
    }
    AudioVoice* v = m_state->voices[handle - 1];
    return v != nullptr && v->isLive() ? v : nullptr;
}

u32 AudioEngine::playSound(u32 sound, u32 flags, u64, u32* outChannel) {
    SoundAsset* asset = this->sound(sound);
    if (asset == nullptr || asset->handle() == 0) {
        return kAudioBadHandle;
    }
    if (outChannel == nullptr) {
        return kAudioBadArgument;
    }
    State* s = m_state;
    AudioChannel* channel = nullptr;
    u32 handle = 0;
    {
        MutexLock lock(s->assetMutex);
        for (u32 i = 0; i < s->channelCount; ++i) {
            if (!s->channels[i].isBound()) {
                channel = &s->channels[i];
                handle = i + 1;
                break;
            }
        }
        if (channel == nullptr) {
            return kAudioNoSlot;
        }
        if (channel->isReleasePending()) {
            channel->release();
        }
        u32 r = channel->bindSound(handle, asset, 0);
        if (r != kAudioOk) {
            return r;
        }
    }
    if ((flags & 4) != 0) {
        u32 r = channel->prefill((flags & 8) != 0);
        if ((flags & 8) != 0 && r != kAudioOk && r != kAudioEndOfStream) {
            return r;
        }
    }
    if ((flags & 16) != 0) {
        channel->setReleaseWhenStopped(true);
    }
    *outChannel = handle;
    return kAudioOk;
}

void AudioEngine::setChannelName(u32 channel, const String& name) {
    if (AudioChannel* c = boundChannel(channel)) {
        c->setName(name);
    }
}

String AudioEngine::getChannelName(u32 channel) const {
    AudioChannel* c = boundChannel(channel);
    return c != nullptr ? c->name() : String();
}

u32 AudioEngine::prefillChannel(u32 channel) {
    AudioChannel* c = boundChannel(channel);
    return c == nullptr ? kAudioBadHandle : c->prefill(true);
}

u32 AudioEngine::getChannelDuration(u32 channel, f32* out) const {
    AudioChannel* c = boundChannel(channel);
    if (c == nullptr) {
        return kAudioBadHandle;
    }
    if (out == nullptr) {
        return kAudioBadArgument;
    }
    f32 rate = c->sampleRate();
    *out = rate > 0.0f ? static_cast<f32>(c->frameCount()) / rate : 0.0f;
    return kAudioOk;
}

u32 AudioEngine::seekChannelFrames(u32 channel, u32 frame) {
    AudioChannel* c = boundChannel(channel);
    return c == nullptr ? kAudioBadHandle : c->seek(frame);
}

u32 AudioEngine::seekChannel(u32 channel, f32 seconds) {
    AudioChannel* c = boundChannel(channel);
    if (c == nullptr) {
        return kAudioBadHandle;
    }
    u32 frame = 0;
    if (!toFrames(seconds, c->sampleRate(), &frame)) {
        return kAudioBadArgument;
    }
    return c->seek(frame);
}

u32 AudioEngine::getChannelPosition(u32 channel, f32* out) const {
    AudioChannel* c = boundChannel(channel);
    if (c == nullptr) {
        return kAudioBadHandle;
    }
    if (out == nullptr) {
        return kAudioBadArgument;
    }
    f32 rate = c->sampleRate();
    *out = rate > 0.0f ? static_cast<f32>(c->position()) / rate : 0.0f;
    return kAudioOk;
}

u32 AudioEngine::setChannelState(u32 channel, u32 state) {
    AudioChannel* c = boundChannel(channel);
    if (c == nullptr) {
        return kAudioBadHandle;
    }
    if (state > kAudioStartInStep) {
        return kAudioBadArgument;
    }
    return c->setPlayState(state);
}

u32 AudioEngine::getChannelState(u32 channel, u32* out) const {
    AudioChannel* c = boundChannel(channel);
    if (c == nullptr) {
        return kAudioBadHandle;
    }
    if (out == nullptr) {
        return kAudioBadArgument;
    }
    *out = c->playState();
    return kAudioOk;
}

u32 AudioEngine::setChannelLooping(u32 channel, u8 looping) {
    AudioChannel* c = boundChannel(channel);
    return c == nullptr ? kAudioBadHandle : c->setLooping(looping != 0);
}

u32 AudioEngine::getChannelLooping(u32 channel, u8* out) const {
    AudioChannel* c = boundChannel(channel);
    if (c == nullptr) {
        return kAudioBadHandle;
    }
    if (out == nullptr) {
        return kAudioBadArgument;
    }
    *out = c->isLooping() ? 1 : 0;
    return kAudioOk;
}

u32 AudioEngine::setChannelLoopRegion(u32 channel, f32 start, f32 end) {
    AudioChannel* c = boundChannel(channel);
    if (c == nullptr) {
        return kAudioBadHandle;
    }
    u32 first = 0;
    u32 last = 0;
    if (!toFrames(start, c->sampleRate(), &first) || !toFrames(end, c->sampleRate(), &last)) {
        return kAudioBadArgument;
    }
    return c->setLoopRegion(first, last);
}

u32 AudioEngine::getChannelLoopRegion(u32 channel, f32* start, f32* end) const {
    AudioChannel* c = boundChannel(channel);
    if (c == nullptr) {
        return kAudioBadHandle;
    }
    if (start == nullptr || end == nullptr) {
        return kAudioBadArgument;
    }
    u32 first = 0;
    u32 length = 0;
    c->getLoopRegion(&first, &length);
    f32 rate = c->sampleRate();
    *start = rate > 0.0f ? static_cast<f32>(first) / rate : 0.0f;
    *end = rate > 0.0f ? static_cast<f32>(static_cast<u64>(first) + length) / rate : 0.0f;
    return kAudioOk;
}

u32 AudioEngine::setChannelVolume(u32 channel, f32 volume) {
    AudioChannel* c = boundChannel(channel);
    if (c == nullptr) {
        return kAudioBadHandle;
    }
    if (!(volume >= 0.0f && volume <= 1.0f)) {
        return kAudioBadArgument;
    }
    c->setVolume(0, volume);
    return kAudioOk;
}

u32 AudioEngine::setChannelVolumeRamped(u32 channel, f32 volume, f32 seconds) {
    AudioChannel* c = boundChannel(channel);
    if (c == nullptr) {
        return kAudioBadHandle;
    }
    u32 frames = 0;
    if (!(volume >= 0.0f && volume <= 8.0f) || !toFrames(seconds, c->sampleRate(), &frames)) {
        return kAudioBadArgument;
    }
    c->setVolume(frames, volume);
    return kAudioOk;
}

u32 AudioEngine::getChannelVolume(u32 channel, f32* out) const {
    AudioChannel* c = boundChannel(channel);
    if (c == nullptr) {
        return kAudioBadHandle;
    }
    if (out == nullptr) {
        return kAudioBadArgument;
    }
    *out = c->volume();
    return kAudioOk;
}

u32 AudioEngine::setChannelPan(u32 channel, f32 pan) {
    AudioChannel* c = boundChannel(channel);
    if (c == nullptr) {
        return kAudioBadHandle;
    }
    if (!std::isfinite(pan)) {
        return kAudioBadArgument;
    }
    c->setPan(0, pan);
    return kAudioOk;
}

u32 AudioEngine::setChannelPanRamped(u32 channel, f32 pan, f32 seconds) {
    AudioChannel* c = boundChannel(channel);
    if (c == nullptr) {
        return kAudioBadHandle;
    }
    u32 frames = 0;
    if (!std::isfinite(pan) || !toFrames(seconds, c->sampleRate(), &frames)) {
        return kAudioBadArgument;
    }
    c->setPan(frames, pan);
    return kAudioOk;
}

u32 AudioEngine::setChannelQuantization(u32 channel, f32 offset, f32 period) {
    AudioChannel* c = boundChannel(channel);
    if (c == nullptr) {
        return kAudioBadHandle;
    }
    i32 first = 0;
    u32 frames = 0;
    if (!toSignedFrames(offset, c->sampleRate(), &first) || !toFrames(period, c->sampleRate(), &frames)) {
        return kAudioBadArgument;
    }
    return c->setQuantization(first, frames);
}

u32 AudioEngine::syncChannel(u32 channel, u32 other, f32 scale) {
    AudioChannel* c = boundChannel(channel);
    AudioChannel* o = boundChannel(other);
    if (c == nullptr || o == nullptr) {
        return kAudioBadHandle;
    }
    if (!(scale > 0.0f) || !std::isfinite(scale)) {
        return kAudioBadArgument;
    }
    if (c == o) {
        return kAudioSelfSync;
    }
    if (!c->hasGrid() || !o->hasGrid()) {
        return kAudioWrongState;
    }
    // A scaled period below one frame would never reach the next grid point.
    f64 period = std::trunc(static_cast<f64>(o->gridPeriod()) * static_cast<f64>(scale));
    if (!(period >= 1.0 && period <= 4294967295.0)) {
        return kAudioBadArgument;
    }
    return c->syncTo(o, scale);
}

u32 AudioEngine::getChannelPan(u32 channel, f32*) const { return boundChannel(channel) ? kAudioNotSupported : kAudioBadHandle; }

u32 AudioEngine::setChannelMute(u32 channel, u8) { return boundChannel(channel) ? kAudioNotSupported : kAudioBadHandle; }

u32 AudioEngine::getChannelMute(u32 channel, u8*) const {
    return boundChannel(channel) ? kAudioNotSupported : kAudioBadHandle;
}

// Voices

u32 AudioEngine::createVoice(u32, u32* outVoice) {
    if (m_state == nullptr) {
        return kAudioBadHandle;
    }
    if (outVoice != nullptr) {
        *outVoice = 0;
    }
    // Voices and their effect chains are not built yet.
    return kAudioBadArgument;
}

u32 AudioEngine::destroyVoice(u32 voice) {
    AudioVoice* v = liveVoice(voice);
    if (v == nullptr) {
        return kAudioBadHandle;
    }
    for (u32 i = 0; i < m_state->channelCount; ++i) {
        AudioChannel& c = m_state->channels[i];
        if (c.soundHandle() != 0 && c.voiceHandle() == voice) {
            c.setVoice(0, 0);
        }
    }
    MutexLock lock(m_state->voiceMutex);
    v->release();
    return kAudioOk;
}

u32 AudioEngine::bindChannelToVoice(u32 channel, u32 voice) {
    AudioChannel* c = boundChannel(channel);
    if (c == nullptr) {
        return kAudioBadHandle;
    }
    if (voice == 0) {
        c->setVoice(0, 0);
        return kAudioOk;
    }
    AudioVoice* v = liveVoice(voice);
    if (v == nullptr) {
        return kAudioBadHandle;
    }
    if (!c->acceptsVoiceType(v->type())) {
        return kAudioVoiceMismatch;
    }
    c->setVoice(voice, v->type());
    return kAudioOk;
}

void AudioEngine::setVoiceName(u32, const String&) {}

u32 AudioEngine::setVoicePosition(u32 voice, const Vector3* position) {
    if (liveVoice(voice) == nullptr) {
        return kAudioBadHandle;
    }
    return position == nullptr ? kAudioBadArgument : kAudioOk;
}

u32 AudioEngine::setVoiceOrientation(u32 voice, const Quaternion* orientation) {
    if (liveVoice(voice) == nullptr) {
        return kAudioBadHandle;
    }
    return orientation == nullptr ? kAudioBadArgument : kAudioOk;
}

u32 AudioEngine::getVoiceEffectCount(u32 voice, u32* out) const {
    if (liveVoice(voice) == nullptr) {
        return kAudioBadHandle;
    }
    if (out == nullptr) {
        return kAudioBadArgument;
    }
    *out = 0;
    return kAudioOk;
}

u32 AudioEngine::getVoiceEffect(u32 voice, u32, void** out) const {
    if (liveVoice(voice) == nullptr) {
        return kAudioBadHandle;
    }
    return out == nullptr ? kAudioBadArgument : kAudioOutOfRange;
}

u32 AudioEngine::setVoiceEffectParameter(u32 voice, i32 effect, u32, f32) {
    if (liveVoice(voice) == nullptr) {
        return kAudioBadHandle;
    }
    return effect < 0 ? kAudioOk : kAudioOutOfRange;
}

// The mixer

AudioContext* AudioEngine::context() const { return m_state != nullptr ? m_state->context : nullptr; }
SlesDriver* AudioEngine::driver() const { return m_state != nullptr ? m_state->driver : nullptr; }
const AudioEngineConfig* AudioEngine::config() const { return m_state != nullptr ? &m_state->config : nullptr; }
bool AudioEngine::hasOutputResampler() const { return m_state != nullptr && m_state->speex != nullptr; }
f32 AudioEngine::outputGain() const { return m_state != nullptr ? m_state->outputGain : 0.0f; }

void AudioEngine::renderCallback(void* engine, void* buffer, u32 frames) {
    static_cast<AudioEngine*>(engine)->render(static_cast<i16*>(buffer), frames);
}

void AudioEngine::mixBlock(u8* destination) {
    State* s = m_state;
    u32 block = s->context->framesPerMixBlock;
    std::memset(destination, 0, static_cast<size_t>(block) * s->context->bytesPerSample * s->config.outputChannels);
    for (u32 i = 0; i < s->voiceCount; ++i) {
        MutexLock lock(s->voiceMutex);
        if (s->voices[i]->isLive()) {
            s->voices[i]->beginBlock(block);
        }
    }
    for (u32 i = 0; i < s->channelCount; ++i) {
        AudioChannel& c = s->channels[i];
        u32 state = c.playState();
        if (c.soundHandle() == 0 || (state != kAudioPlaying && state != kAudioStartInStep)) {
            continue;
        }
        u32 voice = c.voiceHandle();
        if (voice == 0) {
            c.render(block, destination);
        } else if (voice <= s->voiceCount) {
            MutexLock lock(s->voiceMutex);
            AudioVoice* v = s->voices[voice - 1];
            if (v->isLive() && v->inputBuffer() != nullptr) {
                c.render(block, static_cast<u8*>(v->inputBuffer()));
                v->addInput();
            }
        }
    }
    for (u32 i = 0; i < s->voiceCount; ++i) {
        MutexLock lock(s->voiceMutex);
        AudioVoice* v = s->voices[i];
        if (v->isLive() && v->takeInputs() != 0) {
            v->processEffects(block);
            v->mixOutput(reinterpret_cast<i16*>(destination), block);
        }
    }
}

void AudioEngine::render(i16* output, u32 frames) {
    State* s = m_state;
    if (s == nullptr || output == nullptr) {
        return;
    }
    u32 block = s->context->framesPerMixBlock;
    u32 frameBytes = s->context->bytesPerSample * s->config.outputChannels;
    if (s->speex == nullptr) {
        // One block per call: the driver asks for exactly one buffer.
        if (frames >= block) {
            mixBlock(reinterpret_cast<u8*>(output));
        }
        u32 done = frames >= block ? block : 0;
        if (done < frames) {
            std::memset(output + 2 * done, 0, static_cast<size_t>(frames - done) * 4);
        }
    } else {
        u32 remaining = frames;
        i16* out = output;
        while (remaining > 0) {
            u32 room = 0;
            u8* destination = s->ring->acquireWrite(&room);
            bool mixed = destination != nullptr && room / frameBytes >= block;
            if (mixed) {
                mixBlock(destination);
                i16* samples = reinterpret_cast<i16*>(destination);
                for (u32 i = 0; i < 2 * block; ++i) {
                    samples[i] = static_cast<i16>(static_cast<f32>(samples[i]) * s->outputGain);
                }
            }
            s->ring->commitWrite(mixed ? block * frameBytes : 0);
            u32 readable = 0;
            u8* input = s->ring->acquireRead(&readable);
            if (input == nullptr || readable < 4) {
                s->ring->releaseRead(0);
                if (!mixed) {
                    break; // no room and nothing to read: never spin
                }
                continue;
            }
            spx_uint32_t inFrames = readable / 4;
            spx_uint32_t outFrames = remaining;
            speex_resampler_process_interleaved_int(s->speex, reinterpret_cast<const spx_int16_t*>(input), &inFrames,
                                                    out, &outFrames);
            s->ring->releaseRead(inFrames * 4);
            remaining -= outFrames;
            out += 2 * outFrames;
            if (!mixed && inFrames == 0 && outFrames == 0) {
                break;
            }
        }
        if (remaining > 0) {
            std::memset(out, 0, static_cast<size_t>(remaining) * 4);
        }
    }
    u32 volume = s->masterVolume.load();
    if (volume != 65535) {
        for (u32 i = 0; i < frames * 2; ++i) {
            output[i] = static_cast<i16>(static_cast<i32>(output[i]) * static_cast<i32>(volume) / 65535);
        }
    }
    s->clock.fetch_add(s->clockStep);
}

} // namespace kelvo
