/*
 * Plays one bound sound into an output buffer, block by block. The interface thread leaves ramp,
 * kernel and play state requests in atomics; render picks them up at the start of a block, works
 * off any synced start delay, then reads, mixes and consumes source frames until the block is full
 * or the source gives none. The render state keeps the threads apart: render marks itself busy,
 * and release and setVoice wait for it to finish. The kernels add to what the buffer already
 * holds, so its contents must be valid before a channel is rendered.
 */
#include "engine/audio/audio_channel.h"

#include "engine/audio/sound_asset.h"

#include <algorithm>
#include <cmath>

namespace kelvo {

namespace {

inline i32 saturate(i32 v) { return std::min(std::max(v, -32767), 32767); }
inline i32 saturate64(i64 v) { return v > 32767 ? 32767 : (v < -32767 ? -32767 : static_cast<i32>(v)); }

// A NaN pan is 0; anything else is kept inside [0, 1] before it indexes.
// Branch-free (fmax takes the number over NaN), so a moving pan costs no more
// than a steady one.
inline f64 clampPan(f64 p) { return std::fmin(std::fmax(p, 0.0), 1.0); }

// Capped at 1, also when a ramp overshoots. A NaN gain fails the comparison and gives 1 too.
inline f32 gainAt(const MixKernelArgs* a, u32 i) {
    f32 g = a->volume + static_cast<f32>(i) * a->volumeStep;
    return g < 1.0f ? g : 1.0f;
}

inline f64 panAt(const MixKernelArgs* a, u32 i) {
    return clampPan(static_cast<f64>(a->pan + static_cast<f32>(i) * a->panStep));
}

} // namespace

// Left and right read the same table from opposite ends, so it needs 1024 entries. Pan 0.5 gives
// 511.9995, so the left uses entry 511 and the right entry 512. The factor stays below 1024 so
// that pan 1 still indexes entry 1023.
void mixMonoPan(u32 frames, const i16* in, u32* produced, void* output, const MixKernelArgs* a) {
    i16* out = static_cast<i16*>(output);
    const f32* t = a->panTable;
    for (u32 i = 0; i < frames; ++i) {
        f32 g = gainAt(a, i);
        u32 k = static_cast<u32>(panAt(a, i) * 1023.999);
        f32 s = static_cast<f32>(in[i]) * g;
        out[2 * i] = static_cast<i16>(saturate(out[2 * i] + static_cast<i32>(s * t[k])));
        out[2 * i + 1] = static_cast<i16>(saturate(out[2 * i + 1] + static_cast<i32>(s * t[1023 - k])));
    }
    *produced = frames;
}

// Pan only weights the two sides; no input moves from one to the other. Pan 1 reads entry 1023 for
// the left and entry 0 for the right.
void mixStereoPan(u32 frames, const i16* in, u32* produced, void* output, const MixKernelArgs* a) {
    i16* out = static_cast<i16*>(output);
    const f32* t = a->panTable;
    for (u32 i = 0; i < frames; ++i) {
        f32 g = gainAt(a, i);
        u32 k = static_cast<u32>(panAt(a, i) * 1023.0);
        f32 l = static_cast<f32>(in[2 * i]) * g;
        f32 r = static_cast<f32>(in[2 * i + 1]) * g;
        out[2 * i] = static_cast<i16>(saturate(out[2 * i] + static_cast<i32>(l * t[k])));
        out[2 * i + 1] = static_cast<i16>(saturate(out[2 * i + 1] + static_cast<i32>(r * t[1023 - k])));
    }
    *produced = frames;
}

// Ignores volume and pan and folds four components to two channels with fixed weights; the first
// goes to both sides unscaled. The sums are 64-bit and saturate only after the bus sample is
// added.
void mixFourFold(u32 frames, const i16* in, u32* produced, void* output, const MixKernelArgs*) {
    i16* out = static_cast<i16*>(output);
    for (u32 i = 0; i < frames; ++i) {
        f64 w = in[4 * i];
        f64 x = in[4 * i + 1];
        f64 y = in[4 * i + 2];
        i64 left = static_cast<i64>(w) + static_cast<i64>(x * -4.371139e-8 + y * 0.999999999999999);
        i64 right = static_cast<i64>(w) + static_cast<i64>(x * -0.7071068275494764 + y * 0.7071067348236155);
        // Saturated like every other kernel: a wrapped sum is a full-scale click.
        out[2 * i] = static_cast<i16>(saturate64(out[2 * i] + left));
        out[2 * i + 1] = static_cast<i16>(saturate64(out[2 * i + 1] + right));
    }
    *produced = frames;
}

// Keeps the four components apart, so an output frame is 8 bytes, the stride setVoice pairs with
// this kernel.
void mixFourAdd(u32 frames, const i16* in, u32* produced, void* output, const MixKernelArgs* a) {
    i16* out = static_cast<i16*>(output);
    for (u32 i = 0; i < frames; ++i) {
        f32 g = gainAt(a, i);
        for (u32 c = 0; c < 4; ++c) {
            out[4 * i + c] =
                static_cast<i16>(saturate(out[4 * i + c] + static_cast<i32>(static_cast<f32>(in[4 * i + c]) * g)));
        }
    }
    *produced = frames;
}

// Scales by 1/32767 and does not saturate, so channels mixed into the same buffer can add up
// beyond 1.0.
void mixMonoToFloat(u32 frames, const i16* in, u32* produced, void* output, const MixKernelArgs* a) {
    f32* out = static_cast<f32*>(output);
    for (u32 i = 0; i < frames; ++i) {
        out[i] += static_cast<f32>(in[i]) * gainAt(a, i) * 3.051851e-5f;
    }
    *produced = frames;
}

void mixStereoToFloat(u32 frames, const i16* in, u32* produced, void* output, const MixKernelArgs* a) {
    f32* out = static_cast<f32*>(output);
    for (u32 i = 0; i < frames; ++i) {
        // The sides are summed without halving: two full-scale samples give about 2.0 at gain 1.
        f32 sum = static_cast<f32>(in[2 * i]) + static_cast<f32>(in[2 * i + 1]);
        out[i] += sum * gainAt(a, i) * 3.051851e-5f;
    }
    *produced = frames;
}

// Does not wait for a running render, so rendering of this channel must have ended before. The
// condition variable goes before the mutex it was initialised with.
AudioChannel::~AudioChannel() {
    if (m_source != nullptr) {
        m_source->close();
        delete m_source;
        m_source = nullptr;
    }
    m_cond.destroy();
    m_mutex.destroy();
}

void AudioChannel::init(AudioContext* context) {
    m_context = context;
    m_mutex.init();
    m_cond.init(&m_mutex);
}

u32 AudioChannel::renderState() const {
    Mutex& mutex = const_cast<Mutex&>(m_mutex);
    MutexLock lock(mutex);
    return m_renderState;
}

// Checks the layout and creates the new source before the old one is closed, so an unsupported
// sound leaves the current source and kernel as they were. A missing or unready sound is
// different: it drops the current source and sets the frame count to 0.
u32 AudioChannel::bindSound(u32 handle, SoundAsset* sound, u32 region) {
    if (sound == nullptr || sound->getState() != 0) {
        if (m_source != nullptr) {
            m_source->close();
            delete m_source;
            m_source = nullptr;
        }
        m_frameCount = 0;
        return kAudioNotReady;
    }
    const AudioFileInfo& info = sound->info();
    MixKernel kernel = nullptr;
    bool twoChannelFormat = info.formatCode == 1 || info.formatCode == 3 || info.formatCode == 4;
    bool fourChannelFormat = info.formatCode == 6 || info.formatCode == 7 || info.formatCode == 8;
    if (twoChannelFormat && info.channels == 1) {
        kernel = mixMonoPan;
    } else if (twoChannelFormat && info.channels == 2) {
        kernel = mixStereoPan;
    } else if (fourChannelFormat && info.channels == 4) {
        kernel = mixFourFold;
    }
    if (kernel == nullptr) {
        // No kernel reads this layout: the bus would be filled with garbage.
        return kAudioUnsupported;
    }
    AudioStreamSource* source = sound->createSource(region);
    if (source == nullptr) {
        return kAudioUnsupported;
    }
    if (m_source != nullptr) {
        m_source->close();
        delete m_source;
    }
    m_source = source;
    m_frameCount = source->getFrameCount();
    m_channels = info.channels;
    m_formatCode = info.formatCode;
    m_defaultKernel = kernel;
    m_kernel = kernel;
    m_stride = 4;
    m_pendingKernel.store(kernel);
    m_pendingStride.store(4);
    source->seekDecoder(0);
    m_handle.store(handle);
    {
        MutexLock lock(m_mutex);
        m_renderState = 1;
    }
    // Stored last, because isBound reads it: a free channel counts as bound only once source,
    // kernel and render state are in place.
    m_soundHandle.store(sound->handle());
    return kAudioOk;
}

void AudioChannel::clear() {
    m_gridSet.store(0);
    m_gridOffset.store(0);
    m_gridPeriod.store(0);
    m_synced.store(nullptr);
    m_syncScale.store(1.0f);
    m_startDelay = 0;
    m_playState.store(kAudioStopped);
    m_handle.store(0);
    m_releasePending.store(0);
    if (m_soundHandle.load() != 0) {
        if (m_source != nullptr) {
            m_source->close();
            delete m_source;
            m_source = nullptr;
        }
        m_volumeCurrent.store(1.0f);
        m_volumeTarget = 1.0f;
        m_volumeRequested.store(1.0f);
        m_soundHandle.store(0);
        m_frameCount = 0;
        m_volumeLeft = 0;
        m_volumeStep = 0.0f;
        m_volumePending.store(0);
        m_volumeRequestedFrames.store(0);
        m_panLeft = 0;
        m_panStep = 0.0f;
        m_panPending.store(0);
        m_panRequestedFrames.store(0);
        m_voice.store(0);
        m_releaseWhenStopped.store(0);
        m_panCurrent.store(0.5f);
        m_panTarget = 0.5f;
        m_panRequested.store(0.5f);
        m_name.clear();
        m_kernel = m_defaultKernel;
        m_pendingKernel.store(m_defaultKernel);
        m_stride = 4;
        m_pendingStride.store(4);
    }
}

// With the state at 0 a later render returns at once, so clear can delete the source without
// holding the mutex. Must not be called from inside render, which would wait for its own state 2
// to end.
void AudioChannel::release() {
    {
        MutexLock lock(m_mutex);
        while (m_renderState == 2) {
            m_cond.wait();
        }
        m_renderState = 0;
    }
    clear();
}

u32 AudioChannel::setPlayState(u32 state) {
    if (m_handle.load() == 0) {
        return kAudioWrongState;
    }
    switch (state) {
    case kAudioStopped:
        if (m_releaseWhenStopped.load() != 0) {
            release();
        } else {
            m_playState.store(kAudioStopped);
            if (m_source != nullptr) {
                m_source->seek(0);
                if (m_context != nullptr && m_context->autoPrefill != 0) {
                    m_source->prefill(false);
                }
            }
        }
        break;
    case kAudioStartInStep: {
        u32 current = m_playState.load();
        if (current != kAudioPlaying && current != kAudioStartInStep) {
            m_playState.store(kAudioStartInStep);
        }
        break;
    }
    default:
        m_playState.store(state);
        break;
    }
    return kAudioOk;
}

u32 AudioChannel::prefill(bool synchronous) {
    if (m_playState.load() != kAudioStopped) {
        return kAudioWrongState;
    }
    if (m_source == nullptr) {
        return kAudioBadHandle;
    }
    return m_source->prefill(synchronous);
}

u32 AudioChannel::setReleaseWhenStopped(bool release) {
    if (m_handle.load() == 0) {
        return kAudioWrongState;
    }
    m_releaseWhenStopped.store(release ? 1 : 0);
    return kAudioOk;
}

u32 AudioChannel::seek(u32 frame) {
    if (m_source == nullptr) {
        return kAudioBadHandle;
    }
    return m_source->seek(frame);
}

AudioChannel::Ramp AudioChannel::volumeRamp() {
    return Ramp{&m_volumeCurrent, &m_volumeTarget,           &m_volumeRequested, &m_volumeStep,
                &m_volumeLeft,    &m_volumeRequestedFrames, &m_volumePending};
}

AudioChannel::Ramp AudioChannel::panRamp() {
    return Ramp{&m_panCurrent, &m_panTarget, &m_panRequested, &m_panStep, &m_panLeft, &m_panRequestedFrames,
                &m_panPending};
}

void AudioChannel::setRamp(const Ramp& r, u32 frames, f32 value) {
    // Outside playback the value is set directly, render's own ramp fields included. While
    // playing, frames 0 still goes through the request and becomes a ramp of one block.
    if (frames == 0 && m_playState.load() != kAudioPlaying) {
        r.current->store(value);
        *r.target = value;
        r.requested->store(value);
        *r.left = 0;
        r.requestedFrames->store(0);
        *r.step = 0.0f;
        return;
    }
    if (value == r.requested->load() && frames == r.requestedFrames->load()) {
        r.pending->exchange(1);
        return;
    }
    r.requested->store(value);
    r.requestedFrames->store(frames);
    // Raised last, so that takeRamp, once it sees the flag, reads the new value and length.
    r.pending->exchange(1);
}

void AudioChannel::setVolume(u32 frames, f32 value) { setRamp(volumeRamp(), frames, value); }

void AudioChannel::setPan(u32 frames, f32 value) { setRamp(panRamp(), frames, value); }

// With blocks of 512, a request of 1000 frames becomes 1024 and one of 0 becomes 512. The length
// is therefore a whole number of blocks and the step never divides by 0.
void AudioChannel::takeRamp(const Ramp& r) {
    if (r.pending->load() == 0) {
        return;
    }
    u32 block = m_context != nullptr && m_context->framesPerMixBlock != 0 ? m_context->framesPerMixBlock : 1;
    u64 frames = r.requestedFrames->load();
    // Rounded in 64 bits, since adding block - 1 to a length near the u32 limit would wrap. The
    // cap below is the largest multiple of the block that fits.
    frames = frames == 0 ? block : (frames + block - 1) / block * block;
    *r.left = frames > 0xFFFFFFFFull ? 0xFFFFFFFFu / block * block : static_cast<u32>(frames);
    // The target is capped at 1. From 0.2 to 1.0 over 1024 frames the step is 0.00078125.
    f32 requested = r.requested->load();
    *r.target = requested < 1.0f ? requested : 1.0f;
    *r.step = (*r.target - r.current->load()) / static_cast<f32>(*r.left);
    r.pending->store(0);
}

// Two blocks of 512 with that step take the value from 0.2 to 0.6 and then to 1.0.
void AudioChannel::advanceRamp(const Ramp& r, u32 done) {
    *r.left = *r.left > done ? *r.left - done : 0;
    f32 current = r.current->load() + *r.step * static_cast<f32>(done);
    // At the end the target itself is taken, so rounding in the step does not build up. With no
    // ramp running this keeps the value at the target.
    if (*r.left == 0) {
        current = *r.target;
        *r.step = 0.0f;
    }
    r.current->store(current < 1.0f ? current : 1.0f);
}

u32 AudioChannel::setQuantization(i32 offset, u32 period) {
    if (m_gridSet.load() != 0) {
        return kAudioAlreadySet;
    }
    if ((offset > 0 && static_cast<u32>(offset) > m_frameCount) || period == 0) {
        return kAudioBadArgument;
    }
    m_gridOffset.store(offset);
    m_gridPeriod.store(period);
    // Set after offset and period, since hasGrid tells others that both can be read.
    m_gridSet.store(1);
    return kAudioOk;
}

u32 AudioChannel::syncTo(AudioChannel* other, f32 scale) {
    if (other == this) {
        return kAudioSelfSync;
    }
    if (other == nullptr || !hasGrid() || !other->hasGrid()) {
        return kAudioWrongState;
    }
    // Scale before channel: syncDelay loads the channel first, so a render that finds the new one
    // also finds its scale.
    m_syncScale.store(scale);
    m_synced.store(other);
    return kAudioOk;
}

// The delay counts from the other channel's current position. With its offset 100, period 1000,
// scale 1 and position 2350, d starts at -2250; three periods raise it to 750, which is grid point
// 3100.
u64 AudioChannel::syncDelay() const {
    AudioChannel* s = m_synced.load();
    if (s == nullptr) {
        return 0;
    }
    f64 scaled = std::trunc(static_cast<f64>(s->m_gridPeriod.load()) * static_cast<f64>(m_syncScale.load()));
    // Negated so that NaN is refused too; p is then at least 1 and can divide.
    if (!(scaled >= 1.0) || scaled > 4294967295.0) {
        return 0; // refused by the engine's sync; never loops
    }
    i64 p = static_cast<i64>(scaled);
    i64 d = static_cast<i64>(s->m_gridOffset.load()) - static_cast<i64>(s->position());
    i64 o = m_gridOffset.load();
    // The next grid point at or after floor, by one division.
    auto raise = [p](i64 value, i64 floor) {
        if (value < floor) {
            value += (floor - value + p - 1) / p * p;
        }
        return value;
    };
    if (o < 0) {
        // Own offset -200: d is raised to at least 200, here 750, and 550 is returned. The channel
        // starts 200 frames before grid point 3100, and the floor of 200 keeps the result from
        // going negative.
        d = raise(d, -o) + o;
    } else {
        // Own offset 800: 750 - 800 is -50, raised to 950. The channel starts at 3300, so its
        // frame 800 falls on grid point 4100.
        d = raise(raise(d, 0) - o, 0);
    }
    return static_cast<u64>(d);
}

u32 AudioChannel::setLooping(bool looping) {
    if (m_source == nullptr) {
        return kAudioBadHandle;
    }
    return m_source->setLooping(looping);
}

bool AudioChannel::isLooping() const { return m_source != nullptr && m_source->isLooping(); }

// The source takes a length, so 1000 to 5000 is passed on as 1000 and 4000. After clear the frame
// count is 0, so an end above 0 is out of range before the source is looked at.
u32 AudioChannel::setLoopRegion(u32 start, u32 end) {
    // A reversed region would wrap its length and never loop.
    if (end > m_frameCount || end < start) {
        return kAudioOutOfRange;
    }
    if (m_source == nullptr) {
        return kAudioBadHandle;
    }
    return m_source->setLoopRegion(start, end - start);
}

void AudioChannel::getLoopRegion(u32* start, u32* length) const {
    *start = m_source != nullptr ? m_source->getLoopStart() : 0;
    *length = m_source != nullptr ? m_source->getLoopLength() : 0;
}

bool AudioChannel::acceptsVoiceType(u32 voiceType) const {
    switch (voiceType) {
    case kVoiceAmbisonic:
        return m_formatCode == 6 || m_formatCode == 7 || m_formatCode == 8;
    case kVoice3D:
        return m_channels <= 2;
    case kVoice2D:
        return true;
    default:
        return false;
    }
}

// A voice type that does not fit leaves the pending kernel and stride alone, but the voice handle
// is stored all the same.
void AudioChannel::setVoice(u32 voice, u32 voiceType) {
    MixKernel kernel = m_defaultKernel;
    u32 stride = 4;
    bool change = true;
    if (voice != 0) {
        switch (voiceType) {
        case kVoice2D:
            kernel = m_channels == 1 ? mixMonoPan : (m_channels == 2 ? mixStereoPan : m_defaultKernel);
            break;
        case kVoice3D:
            kernel = m_channels == 1 ? mixMonoToFloat : (m_channels == 2 ? mixStereoToFloat : m_defaultKernel);
            break;
        case kVoiceAmbisonic:
            if (m_channels == 4) {
                kernel = mixFourAdd;
                stride = 8;
            } else {
                change = false;
            }
            break;
        default:
            change = false;
            break;
        }
    }
    if (change) {
        // Stride before kernel: render notices the change by the kernel and only then reads the
        // stride.
        m_pendingStride.store(stride);
        m_pendingKernel.store(kernel);
    }
    m_voice.store(voice);
    MutexLock lock(m_mutex);
    if (m_renderState != 0) {
        // After this wait no block that began with the old kernel is still writing; the next one
        // adopts the pending kernel.
        while (m_renderState == 2) {
            m_cond.wait();
        }
        m_renderState = 1;
    }
}

f32 AudioChannel::sampleRate() const { return m_source != nullptr ? m_source->getSampleRate() : 0.0f; }

u32 AudioChannel::position() const { return m_source != nullptr ? m_source->position() : 0; }

void AudioChannel::render(u32 frames, u8* output) {
    {
        MutexLock lock(m_mutex);
        if (m_renderState != 1) {
            return;
        }
        m_renderState = 2;
    }
    MixKernel pending = m_pendingKernel.load();
    if (pending != m_kernel) {
        m_kernel = pending;
        m_stride = m_pendingStride.load();
    }
    Ramp volume = volumeRamp();
    Ramp pan = panRamp();
    takeRamp(volume);
    takeRamp(pan);

    u32 expected = kAudioStartInStep;
    if (m_playState.load() == kAudioStartInStep) {
        u64 delay = syncDelay();
        m_startDelay = delay > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(delay);
        // Exchanged only if still starting, so a stop stored meanwhile by the interface thread is
        // not overwritten.
        m_playState.compare_exchange_strong(expected, kAudioPlaying);
    }
    // A delay of 1200 with blocks of 512 leaves 688, then 176. The third block starts mixing at
    // frame 176, which is 704 bytes in at stride 4.
    if (m_startDelay >= frames) {
        m_startDelay -= frames; // the ramps stay where they are
    } else {
        u8* out = output + static_cast<size_t>(m_startDelay) * m_stride;
        u32 done = m_startDelay;
        m_startDelay = 0;
        MixKernelArgs args;
        args.volume = m_volumeCurrent.load();
        args.volumeStep = m_volumeStep;
        args.pan = m_panCurrent.load();
        args.panStep = m_panStep;
        args.panTable = m_context != nullptr && m_context->panTable != nullptr ? m_context->panTable->gains : nullptr;
        while (done < frames && m_source != nullptr && m_kernel != nullptr) {
            u32 count = 0;
            const i16* in = m_source->read(frames - done, &count);
            u32 n = count < frames - done ? count : frames - done;
            // An empty read ends the block early. Unless the stream has ended, the play state
            // stays as it is and the next block tries again.
            if (n == 0 || in == nullptr) {
                if (m_source->getStreamState() == kAudioEndOfStream) {
                    m_playState.store(kAudioStopped);
                    if (m_releaseWhenStopped.load() != 0) {
                        // Freed by the interface thread, which may be using
                        // the source right now; the mixer never frees it.
                        m_releasePending.store(1);
                    } else {
                        m_source->seek(0);
                        if (m_context != nullptr && m_context->autoPrefill != 0) {
                            m_source->prefill(false);
                        }
                    }
                }
                m_source->consume(0);
                break;
            }
            u32 produced = 0;
            m_kernel(n, in, &produced, out, &args);
            out += static_cast<size_t>(m_stride) * produced;
            m_source->consume(produced);
            done += n;
            // The next piece continues the ramps where this one ended.
            args.volume += args.volumeStep * static_cast<f32>(n);
            args.pan += args.panStep * static_cast<f32>(n);
        }
        advanceRamp(volume, done);
        advanceRamp(pan, done);
    }
    // Back to idle under the mutex, then the signal wakes a release or setVoice that waits for
    // state 2 to end.
    MutexLock lock(m_mutex);
    m_renderState = 1;
    m_cond.signal();
}

} // namespace kelvo
