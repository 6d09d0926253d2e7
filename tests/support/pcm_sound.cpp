/*
 * Serves audio from a sample vector in memory in place of a decoder. installPcmSound describes the
 * sound and registers a factory; the sources it makes share the samples and the PcmControl, while
 * each has its own position and loop. A read hands out a pointer at the position without moving
 * it, and consume then advances. VoiceDouble stands at the other end: its input is zeroed at the
 * start of a block and may be added to the bus at the end.
 */
#include "support/pcm_sound.h"

#include <cmath>
#include <cstring>
#include <thread>

namespace kelvo::test {

PcmSound sineSound(f32 hz, f32 rate, u32 frames, i16 amplitude, u32 channels) {
    PcmSound s;
    s.channels = channels;
    s.rate = rate;
    s.samples.resize(static_cast<size_t>(frames) * channels);
    for (u32 i = 0; i < frames; ++i) {
        // The phase is computed from i each time, so no rounding error builds up. At 480 Hz and
        // rate 48000 a cycle takes 100 frames and the first peak, equal to amplitude, is at frame
        // 25.
        f64 v = std::sin(2.0 * M_PI * hz * i / rate) * amplitude;
        for (u32 c = 0; c < channels; ++c) {
            s.samples[static_cast<size_t>(i) * channels + c] = static_cast<i16>(std::lround(v));
        }
    }
    return s;
}

PcmSound constantSound(i16 value, u32 frames, u32 channels, f32 rate) {
    PcmSound s;
    s.channels = channels;
    s.rate = rate;
    s.samples.assign(static_cast<size_t>(frames) * channels, value);
    return s;
}

// control is used at once and must not be null; installPcmSound makes one when its caller gives
// none.
PcmSource::PcmSource(std::shared_ptr<const PcmSound> sound, std::shared_ptr<PcmControl> control)
    : m_sound(std::move(sound)), m_control(std::move(control)) {
    m_control->sources.fetch_add(1);
}

PcmSource::~PcmSource() { close(); }

// The destructor calls this again after an explicit close; m_closed makes each source count once.
void PcmSource::close() {
    if (!m_closed) {
        m_closed = true;
        m_control->closed.fetch_add(1);
    }
}

// Repeated reads return the same frames until consume moves the position. Near the end the count
// is cut: at frame 900 of 1000, a request for 256 gives 100. A null result comes with a count of
// 0.
const i16* PcmSource::read(u32 frames, u32* count) {
    *count = 0;
    if (u32 delay = m_control->readDelayUs.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
    }
    if (m_closed || m_control->starved.load()) {
        return nullptr;
    }
    u32 pos = m_position.load();
    u32 end = m_sound->frames();
    // While looping, the loop's end bounds the read, so a block that crosses it takes a second
    // read after consume has wrapped.
    if (m_looping.load()) {
        end = m_loopStart.load() + m_loopLength.load();
    }
    if (pos >= end) {
        return nullptr;
    }
    *count = end - pos < frames ? end - pos : frames;
    return m_sound->samples.data() + static_cast<size_t>(pos) * m_sound->channels;
}

// Wraps to the loop's start without carrying an excess over. None arises when the caller consumes
// at most what read gave: with start 100 and length 400, reaching 500 goes back to 100.
void PcmSource::consume(u32 frames) {
    u32 pos = m_position.load() + frames;
    if (m_looping.load() && pos >= m_loopStart.load() + m_loopLength.load()) {
        pos = m_loopStart.load();
    }
    m_position.store(pos);
}

u32 PcmSource::getStreamState() {
    if (m_control->starved.load()) {
        return kAudioStarved;
    }
    return m_position.load() >= m_sound->frames() ? kAudioEndOfStream : kAudioOk;
}

u32 PcmSource::prefill(bool) {
    m_control->prefills.fetch_add(1);
    return kAudioOk;
}

u32 PcmSource::seek(u32 frame) {
    if (frame >= m_sound->frames()) {
        return kAudioOutOfRange;
    }
    m_control->seeks.fetch_add(1);
    m_position.store(frame);
    return kAudioOk;
}

// Unlike seek, neither checks the range nor counts. From a position past the end, read gives null.
u32 PcmSource::seekDecoder(u32 frame) {
    m_position.store(frame);
    return kAudioOk;
}

// Without a region set before, the loop runs from its start to the end of the sound; an existing
// region is kept.
u32 PcmSource::setLooping(bool looping) {
    m_looping.store(looping);
    if (looping && m_loopLength.load() == 0) {
        m_loopLength.store(m_sound->frames() - m_loopStart.load());
    }
    return kAudioOk;
}

u32 PcmSource::setLoopRegion(u32 start, u32 length) {
    u32 frames = m_sound->frames();
    // The zero test comes first because frames - 1 would wrap for an empty sound, and the sum is
    // 64-bit so that a huge length cannot wrap into range. With 1000 frames and start 200, length
    // 900 is refused and length 0 becomes 800.
    if (frames == 0 || start > frames - 1 || static_cast<u64>(start) + length > frames) {
        return kAudioOutOfRange;
    }
    m_loopStart.store(start);
    m_loopLength.store(length != 0 ? length : frames - start);
    return kAudioOk;
}

u32 installPcmSound(AudioEngine& engine, std::shared_ptr<const PcmSound> sound, std::shared_ptr<PcmControl> control,
                    u32 formatCode) {
    if (!control) {
        control = std::make_shared<PcmControl>();
    }
    AudioFileInfo info;
    info.formatCode = formatCode != 0 ? formatCode : (sound->channels == 4 ? 6u : 1u);
    info.sampleRate = sound->rate;
    info.rateRatio = 1.0f;
    info.channels = sound->channels;
    info.bitsPerFrame = 16 * sound->channels;
    info.bytesPerFrame = 2 * sound->channels;
    info.dataSize = static_cast<u32>(sound->samples.size() * 2);
    info.frameCount = sound->frames();
    info.valid = 1;
    // Capturing the shared pointers by value keeps sound and control alive as long as the factory
    // exists.
    return engine.installSoundForTest(info, [sound, control](const AudioFileInfo&) -> AudioStreamSource* {
        return new PcmSource(sound, control);
    });
}

VoiceDouble::VoiceDouble(u32 type, u32 frames, bool passThrough)
    : m_type(type), m_passThrough(passThrough), m_input(static_cast<size_t>(frames) * 8) {}

void VoiceDouble::beginBlock(u32) {
    std::memset(m_input.data(), 0, m_input.size());
    blocks.fetch_add(1);
}

void VoiceDouble::processEffects(u32) { processed.fetch_add(1); }

void VoiceDouble::mixOutput(i16* bus, u32 frames) {
    if (!m_passThrough) {
        return;
    }
    const i16* in = reinterpret_cast<const i16*>(m_input.data());
    // Two i16 per frame are read from a buffer of 8 bytes per frame. The sum is not clamped, so
    // tests should keep it within 16 bits.
    for (u32 i = 0; i < 2 * frames; ++i) {
        bus[i] = static_cast<i16>(bus[i] + in[i]);
    }
}

} // namespace kelvo::test
