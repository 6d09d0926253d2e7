/*
 * Runs the audio mixer: it sets up the tables, output driver and optional resampler, validates
 * control calls, and renders audio when the driver asks for it. The driver enters through
 * renderCallback, and render calls mixBlock for each block, where channels feed the bus or a
 * voice, voices run their effects, and the binaural stage comes last. Sounds, channels and voices
 * are named by slot index plus one, so 0 is no handle. The asset mutex guards slot claiming and
 * the voice mutex guards voices and speaker buffers against the mixer. Everything hangs off one
 * state object that exists between init and shutdown.
 */
#include "engine/audio/audio_engine.h"

#include "engine/audio/hrtf_spatializer.h"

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

// Upper bound for each configured table, checked in init before anything is allocated from those
// counts.
constexpr u32 kMaxHandleTable = 1u << 16;

// Owned here until the next init that gets as far as the driver step, which moves it into the
// state and clears this pointer.
SlesDriver* s_nextDriver = nullptr;
// One-shot: it is cleared when an init reaches the resampler step, so an init with equal rates
// leaves it set.
bool s_failNextResampler = false;

// These values stand wherever the caller's configuration holds a zero. At 48000 Hz, 128 frames
// make a driver buffer of about 2.67 ms.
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
    // The product is taken in 64-bit floating point and then truncated: 0.5 s at 44100 Hz gives
    // 22050 frames. In 32 bits, large frame counts would already be rounded before the range
    // check.
    f64 frames = std::trunc(static_cast<f64>(seconds) * static_cast<f64>(rate));
    // The negated comparison also catches NaN. It tests the seconds, not the frames, because a
    // tiny negative time truncates to zero frames and would otherwise pass.
    if (!(seconds >= 0.0f) || !std::isfinite(frames) || frames > 4294967295.0) {
        return false;
    }
    *out = static_cast<u32>(frames);
    return true;
}

// Negative times are allowed here, as a grid offset may lie before the origin: -0.25 s at 48000 Hz
// gives -12000. NaN needs the explicit finite test, since both range comparisons are false for it.
bool toSignedFrames(f32 seconds, f32 rate, i32* out) {
    f64 frames = std::trunc(static_cast<f64>(seconds) * static_cast<f64>(rate));
    if (!std::isfinite(frames) || frames > 2147483647.0 || frames < -2147483648.0) {
        return false;
    }
    *out = static_cast<i32>(frames);
    return true;
}

} // namespace

// Everything that lives from init to shutdown. A null m_state is how the public calls recognise an
// engine that is not running, and shutdown deletes the whole object, so no setting made through
// the engine survives a restart.
struct AudioEngine::State {
    AudioEngineConfig config{};
    SlesDriver* driver = nullptr;
    AudioContext* context = nullptr;
    PanTable panTable;

    // The ring, its storage and the resampler are used together, when mix and output rates differ.
    // With equal rates they stay null and render mixes straight into the driver's buffer.
    StreamRingBuffer* ring = nullptr;
    u8* ringStorage = nullptr;
    SpeexResamplerState* speex = nullptr;
    f32 outputGain = 1.0f;

    Vector3 listenerPosition;
    Quaternion listenerOrientation;
    Vector3 listenerVelocity;
    // The virtual speakers a test publishes until the binaural stage does.
    std::vector<f32*> speakerBuffers;
    // Length of each speaker buffer in floats, two per frame. It is fixed when the first buffers
    // are made, and mixBlock clears exactly this many, so every buffer must be allocated with the
    // same value.
    u32 speakerFloats = 0;

    // Milliseconds per driver callback in fixed point with 16 fractional bits. The clock sums
    // these steps and getClockMs drops the fraction.
    u64 clockStep = 0;
    std::atomic<u64> clock{0};

    // The three tables are indexed by handle minus one. Voices are held through pointers, which
    // lets a single slot be replaced without moving the others.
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
    // Fixed point, 65535 being full volume. It is atomic because render reads it without taking a
    // mutex.
    std::atomic<u32> masterVolume{65535};
    // The binaural stage: a spatializer per virtual speaker and the output
    // pairs of one block; "on" is published last, after all of them.
    std::vector<HrtfSpatializer*> spatializers;
    // Comes from the context's aligned allocator and has to go back to it, so it must be freed
    // before the context is deleted.
    f32* binauralOut = nullptr;
    std::atomic<bool> binaural{false};

    // Tests: a value written into one speaker after the block's clear.
    std::atomic<bool> impulsePending{false};
    u32 impulseSpeaker = 0;
    u32 impulseValue = 0;
    f32 impulseAmplitude = 0.0f;
};

AudioEngine::AudioEngine() = default;

AudioEngine::~AudioEngine() { shutdown(); }

void AudioEngine::failNextResamplerForTest() { s_failNextResampler = true; }

// Takes ownership of the driver. A driver set earlier but not yet used by an init is deleted.
void AudioEngine::setNextDriverForTest(SlesDriver* driver) {
    delete s_nextDriver;
    s_nextDriver = driver;
}

// Starts from the defaults, lays the caller's values over them, builds the tables, the resampler
// and the ring, and starts the driver last. Once the state exists, each error return goes through
// shutdown first, which copes with a half-built state and leaves m_state null. A failed init
// therefore also ends whatever was running before.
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
        // The configuration is overlaid word by word, so its fields must all stay 32 bits wide. A
        // zero means keep the default: setting just mixRate to 44100 leaves outputRate at 48000,
        // which in turn switches the resampler on. It also means a caller cannot ask for pan law
        // 0, since that yields the default 1.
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
    // Provisional: with a resampler this is replaced further down by a block length computed at
    // the mix rate.
    ctx->framesPerMixBlock = c.framesPerBuffer;
    ctx->speakerMode = c.speakerMode;
    // The context points into the state, so the table must outlive everything that mixes through
    // the context.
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
    // The trailing parentheses null the pointers. If a voice allocation fails halfway, shutdown
    // can then delete every slot, because deleting null does nothing.
    s->voices = new (std::nothrow) AudioVoice*[c.maxVoices]();
    if (s->sounds == nullptr || s->channels == nullptr || s->voices == nullptr) {
        shutdown();
        return kAudioNoMemory;
    }
    // The counts are set once all three tables exist, so a nonzero count implies a table behind
    // it.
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
        // Two interleaved channels at quality 2, converting from the mix rate to the output rate.
        // The state is also what render tests to choose between its direct and its resampled path.
        s->speex = s_failNextResampler ? nullptr : speex_resampler_init(2, c.mixRate, c.outputRate, 2, &error);
        s_failNextResampler = false;
        if (s->speex == nullptr) {
            logError("Audio engine: no resampler from %u to %u Hz (%d)", c.mixRate, c.outputRate, error);
            shutdown();
            return kAudioNoMemory;
        }
        // Scales samples ahead of the resampler, whose filter can overshoot its input. A
        // full-scale 32767 goes in as 22936, which leaves headroom before 16 bits clip.
        s->outputGain = 0.7f;
    }

    if (s_nextDriver != nullptr) {
        // Ownership moves to the state, and shutdown deletes the driver from there. Clearing the
        // static pointer keeps a later init from reusing it.
        s->driver = s_nextDriver;
        s_nextDriver = nullptr;
    } else {
        s->driver = new SlesDriver();
    }
    if (s->driver->setRenderCallback(&AudioEngine::renderCallback, this) != 0) {
        shutdown();
        return kAudioDriverFailed;
    }
    // The device is opened at the output rate and with the configured buffer size. The mix rate
    // stays internal and is bridged by the resampler.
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

    // For 128 frames at 48000 Hz this is 2.6667 ms times 65536, truncated to 174762.
    s->clockStep = static_cast<u64>(static_cast<f64>(c.framesPerBuffer) * 1000.0 / c.outputRate * 65536.0);

    if (c.mixRate != c.outputRate) {
        // The number of mix-rate frames that cover one driver buffer, with one added before
        // truncation so the block does not fall short. Mixing at 44100 Hz for 128 frames at 48000
        // Hz gives 117.6 + 1, so 118 frames.
        u32 block = static_cast<u32>(static_cast<f64>(c.mixRate) / c.outputRate * c.framesPerBuffer + 1.0);
        ctx->framesPerMixBlock = block;
        u32 n = block > c.framesPerBuffer ? block : c.framesPerBuffer;
        // Ring sizes are in bytes, at four bytes per stereo 16-bit frame. With a block of 118 and
        // a buffer of 128, one block takes 472 bytes and the ring starts at 16 * 128 = 2048,
        // raised if the ring's own minimum for that block is larger.
        u32 minBlock = 4 * block;
        u32 size = 16 * n;
        u32 least = StreamRingBuffer::minimumSize(minBlock, minBlock, 0);
        size = size > least ? size : least;
        // The size is rounded up to a multiple of four, as aligned_alloc expects a multiple of its
        // alignment. The memory is released with std::free in shutdown.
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
    // Starting comes last because the callback may arrive at once, and render then uses the
    // tables, the ring and the context without checking that setup has finished.
    if (s->driver->start() != 0) {
        shutdown();
        return kAudioDriverFailed;
    }
    return kAudioOk;
}

// Tears down in dependency order: first the driver, so that rendering has ended, then the sounds
// while their channels and the event queue still exist, then the tables, and the context near the
// end because the binaural buffer is returned to it. Calling it with no state does nothing, which
// lets init and the destructor call it freely.
void AudioEngine::shutdown() {
    State* s = m_state;
    if (s == nullptr) {
        return;
    }
    if (s->driver != nullptr) {
        s->driver->stop();
        // Asking the driver to stop is not enough. The tables below may be freed only after it
        // reports that it has stopped, as a running callback would still be reading them.
        while (!s->driver->isStopped()) {
            usleep(10);
        }
        delete s->driver;
        s->driver = nullptr;
    }
    if (s->eventQueue != nullptr) {
        // Unloading walks both sounds and channels, and after a failed init either table may not
        // exist.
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
    // The state owns these buffers whether enableBinaural or publishSpeakerBusForTest made them;
    // the context merely points at the array.
    for (f32* b : s->speakerBuffers) {
        delete[] b;
    }
    s->speakerBuffers.clear();
    s->binaural.store(false);
    for (HrtfSpatializer* h : s->spatializers) {
        delete h;
    }
    s->spatializers.clear();
    if (s->context != nullptr) {
        s->context->freeAligned(s->binauralOut);
    }
    s->binauralOut = nullptr;
    delete s->context;
    s->context = nullptr;
    delete s;
    m_state = nullptr;
}

// Engine and listener

namespace {
// The virtual speakers' directions as the engine keeps them; the lookup
// negates the first value.
const f32 kSpeakerDirections[4][2] = {{-45.0f, -45.0f}, {-45.0f, 45.0f}, {-135.0f, -45.0f}, {-135.0f, 45.0f}};
} // namespace

// Collects all new buffers and spatializers in local lists and hands them to the state once
// everything has succeeded. On a failed allocation the locals are freed and the stage stays off,
// so the call can be repeated. After success a further call returns kAudioAlreadySet.
u32 AudioEngine::enableBinaural(const char* path) {
    State* s = m_state;
    if (s == nullptr) {
        return kAudioNotSupported;
    }
    if (s->binaural.load(std::memory_order_acquire)) {
        return kAudioAlreadySet;
    }
    AudioContext* ctx = s->context;
    u32 r = ctx->loadHrtfTable(path);
    if (r != kAudioOk) {
        return r;
    }
    constexpr u32 kSpeakers = 4;
    // Voices and spatializers work on whole mix blocks, which can be longer
    // than the driver's buffer (a resampled output).
    const u32 frames = ctx->framesPerMixBlock > s->config.framesPerBuffer ? ctx->framesPerMixBlock
                                                                          : s->config.framesPerBuffer;
    // Buffers that are already published keep their length, and the ones added below must match
    // it.
    if (s->speakerBuffers.empty()) {
        s->speakerFloats = frames * 2;
    }
    std::vector<f32*> added;
    std::vector<HrtfSpatializer*> made;
    f32* out = static_cast<f32*>(ctx->allocAligned(sizeof(f32) * 2 * static_cast<size_t>(frames), 16));
    bool ok = out != nullptr;
    // Starts at the number of buffers already present, so with two published by a test just the
    // two missing ones are allocated.
    for (size_t k = s->speakerBuffers.size(); ok && k < kSpeakers; ++k) {
        f32* b = new (std::nothrow) f32[s->speakerFloats]();
        ok = b != nullptr;
        if (ok) {
            added.push_back(b);
        }
    }
    for (u32 k = 0; ok && k < kSpeakers; ++k) {
        HrtfSpatializer* h = new (std::nothrow) HrtfSpatializer(static_cast<f32>(ctx->mixRate));
        ok = h != nullptr && h->setRecords(ctx->hrtfRecords, ctx->hrtfCount, ctx->hrtfFlag);
        // Recorded even when setRecords failed, so that the cleanup below deletes it too.
        if (h != nullptr) {
            made.push_back(h);
        }
        if (ok) {
            // With the sign of the first value flipped, the four speakers are looked up at (45,
            // -45), (45, 45), (135, -45) and (135, 45).
            h->select(1, -kSpeakerDirections[k][0], kSpeakerDirections[k][1]);
        }
    }
    if (!ok) {
        logError("Audio engine: no memory for the binaural stage");
        for (f32* b : added) {
            delete[] b;
        }
        for (HrtfSpatializer* h : made) {
            delete h;
        }
        ctx->freeAligned(out);
        return kAudioNoMemory;
    }
    // These plain fields are written before the release store on the flag. The mixer reads them
    // after its acquire load returns true, so it sees them complete.
    s->spatializers = made;
    s->binauralOut = out;
    {
        // Inserting may move the vector's storage, which would leave the context's pointer
        // dangling. Both change under the mutex that mixBlock holds while it clears the speakers.
        MutexLock lock(s->voiceMutex);
        s->speakerBuffers.insert(s->speakerBuffers.end(), added.begin(), added.end());
        ctx->speakerBuffers = s->speakerBuffers.data();
        ctx->speakerCount = kSpeakers;
    }
    s->binaural.store(true, std::memory_order_release);
    return kAudioOk;
}

bool AudioEngine::binauralEnabled() const {
    return m_state != nullptr && m_state->binaural.load(std::memory_order_acquire);
}

const HrtfSpatializer* AudioEngine::spatializer(u32 speaker) const {
    if (m_state == nullptr || speaker >= m_state->spatializers.size()) {
        return nullptr;
    }
    return m_state->spatializers[speaker];
}

// The value index counts floats, not frames, so 2 * i is the first float of frame i. The write
// takes effect in the next mixed block; a second call before then replaces the first.
void AudioEngine::writeSpeakerValueForTest(u32 speaker, u32 value, f32 amplitude) {
    State* s = m_state;
    if (s == nullptr) {
        return;
    }
    MutexLock lock(s->voiceMutex);
    s->impulseSpeaker = speaker;
    s->impulseValue = value;
    s->impulseAmplitude = amplitude;
    s->impulsePending.store(true);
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

// The step is truncated, so the clock can read slightly low: after three callbacks of 128 frames
// at 48000 Hz the sum is 524286, which shifts down to 7 although 8 ms were played.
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
    // NaN fails the first comparison and becomes silence. A volume of 0.5 is stored as 32767, so
    // getMasterVolume returns a value just under 0.5.
    f32 v = volume >= 0.0f ? (volume <= 1.0f ? volume : 1.0f) : 0.0f;
    m_state->masterVolume.store(static_cast<u32>(v * 65535.0f));
}

f32 AudioEngine::getMasterVolume() const {
    return m_state != nullptr ? static_cast<f32>(m_state->masterVolume.load()) * (1.0f / 65535.0f) : 0.0f;
}

u32 AudioEngine::masterVolumeRaw() const { return m_state != nullptr ? m_state->masterVolume.load() : 0; }

u32 AudioEngine::setListenerPosition(const Vector3* position) {
    // A script's NaN or infinity would reach every voice's filters.
    if (m_state == nullptr || position == nullptr || !std::isfinite(position->x) || !std::isfinite(position->y) ||
        !std::isfinite(position->z)) {
        return kAudioBadArgument;
    }
    Vector3& p = m_state->listenerPosition;
    if (p.x != position->x || p.y != position->y || p.z != position->z) {
        p = *position;
    }
    // Live voices get the position even when it has not changed. Voices created later pick it up
    // from the state in createVoice.
    for (u32 i = 0; i < m_state->voiceCount; ++i) {
        if (m_state->voices[i]->isLive()) {
            m_state->voices[i]->setListenerPosition(p);
        }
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
    for (u32 i = 0; i < m_state->voiceCount; ++i) {
        if (m_state->voices[i]->isLive()) {
            m_state->voices[i]->setListenerOrientation(q);
        }
    }
    return kAudioOk;
}

// Sounds

u32 AudioEngine::loadSound(const Uri* uri, u32 flags, u32* outSound) {
    if (m_state == nullptr) {
        return kAudioBadHandle;
    }
    if (uri == nullptr || outSound == nullptr) {
        return kAudioBadArgument;
    }
    // A second caller (the load queue) may load while the render thread
    // plays: the slot is claimed and filled under the asset mutex.
    MutexLock lock(m_state->assetMutex);
    SoundAsset* asset = nullptr;
    u32 handle = 0;
    // A sound slot with handle 0 is free, and the lowest free one is taken.
    for (u32 i = 0; i < m_state->soundCount && asset == nullptr; ++i) {
        if (m_state->sounds[i].handle() == 0) {
            asset = &m_state->sounds[i];
            handle = i + 1;
        }
    }
    if (asset == nullptr) {
        return kAudioNoSlot;
    }
    // Flag 2 asks for decoding ahead of time.
    bool decode = (flags & 2) != 0;
    u32 r = asset->load(handle, *uri, decode, decode);
    if (r != kAudioOk) {
        return r;
    }
    *outSound = handle;
    // kAudioWaitingPreload is not a failure: the handle has been stored, and the caller goes on
    // with preloadSound.
    return decode ? kAudioWaitingPreload : kAudioOk;
}

u32 AudioEngine::preloadSound(u32 sound) {
    SoundAsset* asset = this->sound(sound);
    if (asset == nullptr || asset->handle() == 0) {
        return kAudioBadHandle;
    }
    if (asset->getState() != 1) {
        return kAudioNotWaiting;
    }
    // Runs without the asset mutex, so a long decode does not hold up other loads or a playSound.
    u32 r = asset->preload();
    if (r != kAudioOk && r != kAudioPreloadCancelled) {
        // 14: whoever unloaded it already freed the slot.
        MutexLock lock(m_state->assetMutex);
        // The mutex was not held during the preload, so the slot may have been freed meanwhile.
        // The handle is checked again before unloading.
        if (asset->handle() == sound) {
            asset->unload();
        }
    }
    return r;
}

// Frees a sound even while channels use it. Channels bound to it are released first, so none is
// left reading from the asset when it goes; a sound still waiting for its preload is unloaded
// directly, without that walk.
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

// The factory is moved from when a free slot is found. With a full table it is left untouched and
// 0 is returned.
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

// Takes ownership of the voice in every case: on a bad handle the voice is deleted here, so the
// caller must not use it after a false return.
bool AudioEngine::installVoiceForTest(u32 handle, AudioVoice* voice) {
    if (m_state == nullptr || handle == 0 || handle > m_state->voiceCount || voice == nullptr) {
        delete voice;
        return false;
    }
    // The mixer reads the slot under this mutex, so the old voice cannot be deleted in the middle
    // of its use.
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

// The gate for the channel calls below. A handle is merely a slot number, so once a slot has been
// released and bound again, an old handle refers to the new sound.
AudioChannel* AudioEngine::boundChannel(u32 handle) const {
    AudioChannel* c = channel(handle);
    return c != nullptr && c->isBound() ? c : nullptr;
}

bool AudioEngine::channelBound(u32 handle) const { return boundChannel(handle) != nullptr; }

// Filters out slots that are not live, so voice calls on a destroyed or unused slot report a bad
// handle. As with channels, a slot that is reused answers to the same number.
AudioVoice* AudioEngine::liveVoice(u32 handle) const {
    if (m_state == nullptr || handle == 0 || handle > m_state->voiceCount) {
        return nullptr;
    }
    AudioVoice* v = m_state->voices[handle - 1];
    return v != nullptr && v->isLive() ? v : nullptr;
}

// Binds the sound to the first free channel and applies the flags. It makes no setPlayState call
// itself, and the mixer renders a channel only in the playing or start-in-step state. The third
// argument is ignored.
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
        // Searching and binding happen under one lock, so two callers cannot claim the same
        // channel.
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
        // A free slot may still have a release outstanding, which has to be completed before it
        // can be bound again.
        if (channel->isReleasePending()) {
            channel->release();
        }
        u32 r = channel->bindSound(handle, asset, 0);
        if (r != kAudioOk) {
            return r;
        }
    }
    // Flag 4 requests a prefill. With flag 8 as well, its result matters, and reaching the end of
    // the stream counts as success because a short sound may fit entirely. Without flag 8 the
    // result is ignored.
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
    // A rate of zero reports zero seconds instead of dividing by it. Otherwise 22050 frames at
    // 44100 Hz read as 0.5 s.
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
    // Times are converted at the channel's own sample rate, not the mix rate: 1.5 s into a 44100
    // Hz sound is frame 66150.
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
    // kAudioStartInStep is the highest state accepted; anything above it is refused before the
    // channel sees it.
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
    // Both ends are converted before the channel is touched, so a bad end leaves the old region in
    // place.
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
    // The channel reports a start and a length, while callers set a start and an end. The end is
    // therefore summed from both, in 64 bits so that it cannot wrap.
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
    // Out-of-range volumes are refused, not clamped as setMasterVolume does. The negated form
    // refuses NaN too.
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
    // The ramped call accepts gains up to 8, whereas the immediate one stops at 1. The ramp length
    // is counted in frames of the channel's sound.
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
    // Just NaN and infinity are refused here; no range is imposed on the pan at this level.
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
    // The offset may be negative, the period may not, hence the two different conversions.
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
    // The channel's own grid and the other's must both have been set, as the new period is derived
    // from the other channel's.
    if (!c->hasGrid() || !o->hasGrid()) {
        return kAudioWrongState;
    }
    // A scaled period below one frame would never reach the next grid point.
    f64 period = std::trunc(static_cast<f64>(o->gridPeriod()) * static_cast<f64>(scale));
    // A period of 12000 frames scaled by 0.5 gives 6000 and passes. A period of 3 scaled by 0.25
    // gives 0.75, truncates to 0 and is refused. The upper limit keeps the result within 32 bits.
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

u32 AudioEngine::createVoice(u32 type, u32* outVoice) {
    if (m_state == nullptr) {
        return kAudioBadHandle;
    }
    if (outVoice == nullptr) {
        return kAudioBadArgument;
    }
    *outVoice = 0;
    // The output has been zeroed by now, so a caller that ignores the error code holds an invalid
    // handle.
    if (type < kVoice2D || type > kVoiceAmbisonic) {
        return kAudioBadArgument;
    }
    State* s = m_state;
    AudioVoice* v = nullptr;
    u32 slot = 0;
    for (; slot < s->voiceCount; ++slot) {
        // Status 9 is what this search takes as a free slot.
        if (s->voices[slot]->getStatus() == 9) {
            v = s->voices[slot];
            break;
        }
    }
    if (v == nullptr) {
        return kAudioNoSlot;
    }
    // The mixer must never see a half-built voice: it goes live last,
    // complete and with the listener's values, under the voice mutex.
    u32 code = v->init(type, s->context, false);
    if (code != kAudioOk) {
        return code;
    }
    v->setListenerOrientation(s->listenerOrientation);
    v->setListenerPosition(s->listenerPosition);
    v->setListenerVelocity(s->listenerVelocity);
    {
        MutexLock lock(s->voiceMutex);
        v->publish();
    }
    *outVoice = slot + 1;
    return kAudioOk;
}

// Channels are detached before the voice is released. A channel that is still playing then has
// voice 0, so the mixer renders it straight to the main bus and it keeps sounding without the
// voice's effects.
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
    // The mixer works on each voice under this mutex, so the release cannot fall in the middle of
    // its effects.
    MutexLock lock(m_state->voiceMutex);
    v->release();
    return kAudioOk;
}

u32 AudioEngine::bindChannelToVoice(u32 channel, u32 voice) {
    AudioChannel* c = boundChannel(channel);
    if (c == nullptr) {
        return kAudioBadHandle;
    }
    // Voice 0 is a valid request here: it returns the channel to the main bus.
    if (voice == 0) {
        c->setVoice(0, 0);
        return kAudioOk;
    }
    AudioVoice* v = liveVoice(voice);
    if (v == nullptr) {
        return kAudioBadHandle;
    }
    // The type is checked before the channel changes, so a refused voice leaves the previous
    // binding in place.
    if (!c->acceptsVoiceType(v->type())) {
        return kAudioVoiceMismatch;
    }
    c->setVoice(voice, v->type());
    return kAudioOk;
}

void AudioEngine::setVoiceName(u32 voice, const String& name) {
    AudioVoice* v = liveVoice(voice);
    if (v != nullptr) {
        v->setName(name);
    }
}

String AudioEngine::getVoiceName(u32 voice) const {
    AudioVoice* v = liveVoice(voice);
    return v != nullptr ? v->name() : String();
}

u32 AudioEngine::setVoicePosition(u32 voice, const Vector3* position) {
    AudioVoice* v = liveVoice(voice);
    if (v == nullptr) {
        return kAudioBadHandle;
    }
    if (position == nullptr || !std::isfinite(position->x) || !std::isfinite(position->y) ||
        !std::isfinite(position->z)) {
        return kAudioBadArgument;
    }
    v->setEmitterPosition(*position);
    return kAudioOk;
}

u32 AudioEngine::setVoiceOrientation(u32 voice, const Quaternion* orientation) {
    AudioVoice* v = liveVoice(voice);
    if (v == nullptr) {
        return kAudioBadHandle;
    }
    if (orientation == nullptr || !std::isfinite(orientation->x) || !std::isfinite(orientation->y) ||
        !std::isfinite(orientation->z) || !std::isfinite(orientation->w)) {
        return kAudioBadArgument;
    }
    v->setEmitterOrientation(*orientation);
    return kAudioOk;
}

u32 AudioEngine::getVoiceEffectCount(u32 voice, u32* out) const {
    AudioVoice* v = liveVoice(voice);
    if (v == nullptr) {
        return kAudioBadHandle;
    }
    if (out == nullptr) {
        return kAudioBadArgument;
    }
    *out = v->getEffectCount();
    return kAudioOk;
}

u32 AudioEngine::getVoiceEffect(u32 voice, u32 index, void** out) const {
    AudioVoice* v = liveVoice(voice);
    if (v == nullptr) {
        return kAudioBadHandle;
    }
    if (out == nullptr) {
        return kAudioBadArgument;
    }
    AudioEffect* e = v->getEffect(index);
    if (e == nullptr) {
        return kAudioOutOfRange;
    }
    *out = e;
    return kAudioOk;
}

u32 AudioEngine::setVoiceEffectParameter(u32 voice, i32 effect, u32 parameter, f32 value) {
    AudioVoice* v = liveVoice(voice);
    if (v == nullptr) {
        return kAudioBadHandle;
    }
    return v->setEffectParameter(effect, parameter, value);
}

// Unlike liveVoice this also returns slots that are not live, so the caller has to check the
// status itself.
AudioVoice* AudioEngine::voice(u32 handle) const {
    if (m_state == nullptr || handle == 0 || handle > m_state->voiceCount) {
        return nullptr;
    }
    return m_state->voices[handle - 1];
}

// Works once, while no speaker buffers exist, so it has to come before enableBinaural, which then
// adds whatever is missing up to four.
bool AudioEngine::publishSpeakerBusForTest(u32 count) {
    State* s = m_state;
    if (s == nullptr || count == 0 || count > 4 || !s->speakerBuffers.empty()) {
        return false;
    }
    // Sized for the longer of the two blocks. A mix block of 118 frames with a driver buffer of
    // 128 gives 256 floats per speaker.
    u32 frames = s->context->framesPerMixBlock > s->config.framesPerBuffer ? s->context->framesPerMixBlock
                                                                            : s->config.framesPerBuffer;
    s->speakerFloats = frames * 2;
    for (u32 i = 0; i < count; ++i) {
        s->speakerBuffers.push_back(new f32[s->speakerFloats]());
    }
    MutexLock lock(s->voiceMutex);
    s->context->speakerBuffers = s->speakerBuffers.data();
    s->context->speakerCount = count;
    return true;
}

// The mixer

AudioContext* AudioEngine::context() const { return m_state != nullptr ? m_state->context : nullptr; }
SlesDriver* AudioEngine::driver() const { return m_state != nullptr ? m_state->driver : nullptr; }
const AudioEngineConfig* AudioEngine::config() const { return m_state != nullptr ? &m_state->config : nullptr; }
bool AudioEngine::hasOutputResampler() const { return m_state != nullptr && m_state->speex != nullptr; }
f32 AudioEngine::outputGain() const { return m_state != nullptr ? m_state->outputGain : 0.0f; }

// The driver hands back the pointer registered in init, which is the engine itself.
void AudioEngine::renderCallback(void* engine, void* buffer, u32 frames) {
    static_cast<AudioEngine*>(engine)->render(static_cast<i16*>(buffer), frames);
}

// Mixes one block into destination, which must have room for framesPerMixBlock stereo frames. The
// passes depend on their order: clear the buses, begin the voices' block, render the channels, run
// the voices, and finally the binaural stage. The voice mutex is taken afresh for each step, so a
// control call waits for one voice at most, not for a whole block.
void AudioEngine::mixBlock(u8* destination) {
    State* s = m_state;
    u32 block = s->context->framesPerMixBlock;
    std::memset(destination, 0, static_cast<size_t>(block) * s->context->bytesPerSample * s->config.outputChannels);
    {
        MutexLock lock(s->voiceMutex);
        for (u32 k = 0; k < s->context->speakerCount; ++k) {
            std::memset(s->context->speakerBuffers[k], 0, sizeof(f32) * s->speakerFloats);
        }
        // The exchange consumes the request even when the indices are out of range, so a bad
        // request is dropped, not kept for a later block.
        if (s->impulsePending.exchange(false) && s->impulseSpeaker < s->context->speakerCount &&
            s->impulseValue < s->speakerFloats) {
            s->context->speakerBuffers[s->impulseSpeaker][s->impulseValue] = s->impulseAmplitude;
        }
    }
    for (u32 i = 0; i < s->voiceCount; ++i) {
        MutexLock lock(s->voiceMutex);
        if (s->voices[i]->isLive()) {
            s->voices[i]->beginBlock(block);
        }
    }
    for (u32 i = 0; i < s->channelCount; ++i) {
        AudioChannel& c = s->channels[i];
        u32 state = c.playState();
        // Channels in any other state are skipped before their voice is looked up, so they add no
        // input to it.
        if (c.soundHandle() == 0 || (state != kAudioPlaying && state != kAudioStartInStep)) {
            continue;
        }
        u32 voice = c.voiceHandle();
        if (voice == 0) {
            c.render(block, destination);
        } else if (voice <= s->voiceCount) {
            // The voice is looked up under the lock for each block, because it may have been
            // destroyed since the channel read its handle. In that case the channel is not
            // rendered for this block.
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
        // A voice that received no input in this block is passed over, so its effects do not run
        // and it adds nothing to the bus.
        if (v->isLive() && v->takeInputs() != 0) {
            v->processEffects(block);
            v->mixOutput(reinterpret_cast<i16*>(destination), block);
        }
    }
    // Has to follow the voices, since it reads the speaker buffers they have just added to.
    if (s->binaural.load(std::memory_order_acquire)) {
        binauralStage(reinterpret_cast<i16*>(destination), block);
    }
}

void AudioEngine::binauralStage(i16* bus, u32 frames) {
    State* s = m_state;
    f32* out = s->binauralOut;
    const u32 count = static_cast<u32>(s->spatializers.size());
    for (u32 k = 0; k < count && k < s->context->speakerCount; ++k) {
        // All speakers share one output buffer, so each result must be added to the bus before the
        // next speaker overwrites it.
        s->spatializers[k]->processPair(s->context->speakerBuffers[k], out, frames);
        for (u32 i = 0; i < frames; ++i) {
            const f32 p = out[2 * i];
            const f32 q = out[2 * i + 1];
            bus[2 * i] = addToBus(bus[2 * i], p + q);
            bus[2 * i + 1] = addToBus(bus[2 * i + 1], p - q);
        }
    }
}

// Fills the driver's buffer completely, with silence where no audio is ready. Equal rates mix in
// place; otherwise blocks go through the ring into the resampler, and whatever is left in the ring
// serves the next call. Master volume and the clock step come last on both paths.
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
            // The free space is in bytes and must hold a whole block, since mixBlock cannot write
            // part of one.
            bool mixed = destination != nullptr && room / frameBytes >= block;
            if (mixed) {
                mixBlock(destination);
                i16* samples = reinterpret_cast<i16*>(destination);
                for (u32 i = 0; i < 2 * block; ++i) {
                    samples[i] = static_cast<i16>(static_cast<f32>(samples[i]) * s->outputGain);
                }
            }
            // Each acquireWrite is closed with a commit, of zero bytes when nothing was mixed. The
            // read side does the same with releaseRead.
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
            // The resampler updates both counts: on entry they say what is available, on return
            // what was consumed and produced. Just the consumed frames are released, and the
            // output pointer moves on by the produced ones.
            spx_uint32_t inFrames = readable / 4;
            spx_uint32_t outFrames = remaining;
            speex_resampler_process_interleaved_int(s->speex, reinterpret_cast<const spx_int16_t*>(input), &inFrames,
                                                    out, &outFrames);
            s->ring->releaseRead(inFrames * 4);
            remaining -= outFrames;
            out += 2 * outFrames;
            // With nothing mixed, consumed or produced, another pass would go the same way, so the
            // loop ends and the rest is silenced.
            if (!mixed && inFrames == 0 && outFrames == 0) {
                break;
            }
        }
        if (remaining > 0) {
            std::memset(out, 0, static_cast<size_t>(remaining) * 4);
        }
    }
    u32 volume = s->masterVolume.load();
    // Full volume skips the scaling, leaving the samples bit for bit as mixed.
    if (volume != 65535) {
        for (u32 i = 0; i < frames * 2; ++i) {
            // The largest product in size, -32768 * 65535 = -2147450880, still fits in a signed
            // 32-bit integer. At volume 32767 a sample of 10000 becomes 4999.
            output[i] = static_cast<i16>(static_cast<i32>(output[i]) * static_cast<i32>(volume) / 65535);
        }
    }
    // Advances by one configured buffer per callback, whatever number of frames was requested, and
    // also when the output was silence.
    s->clock.fetch_add(s->clockStep);
}

} // namespace kelvo
