// The voice effects against plain loops doing the same arithmetic: the 3-D
// filter and the ambisonic field against a bare shelf and decode, a 3-D
// voice's chain against its three effects called in a row, and 64 channels
// through 2-D voices against the same channels mixed straight into the bus.

#include "engine/audio/ambisonic_field.h"
#include "engine/audio/audio_channel.h"
#include "engine/audio/audio_voice.h"
#include "engine/audio/motion_effects.h"
#include "engine/audio/panning_filters.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using namespace kelvo;

// One Rig supplies the audio context, pan table, speaker buses and test signals to the benchmarks
// here. Effects and voices are set up against its context outside the timed loops, then process
// one 544-frame block per iteration. Where filters or voices keep state, it carries on from block
// to block, and the two chain benchmarks even run the same voice object.
constexpr u32 kFrames = 544;
constexpr u32 kVoices = 64;

// The context holds pointers to this object's table and bus pointers, so a Rig must stay where it
// was built; rig() keeps it in a static.
struct Rig {
    PanTable table;
    AudioContext context;
    std::vector<f32> bus[4];
    f32* pointers[4];
    std::vector<f32> mono;
    std::vector<i16> field;
    std::vector<f32> block;

    Rig() : mono(kFrames), field(kFrames * 4), block(kFrames * 4) {
        table.build(1);
        context.mixRate = 48000;
        context.framesPerMixBlock = kFrames;
        context.bytesPerSample = 2;
        context.panTable = &table;
        for (u32 k = 0; k < 4; ++k) {
            // Each of the four speaker buses has two floats per frame.
            bus[k].assign(kFrames * 2, 0.0f);
            pointers[k] = bus[k].data();
        }
        context.speakerBuffers = pointers;
        context.speakerCount = 4;
        for (u32 i = 0; i < kFrames; ++i) {
            mono[i] = static_cast<f32>(std::sin(0.05 * i) * 0.5);
            for (u32 c = 0; c < 4; ++c) {
                // Four interleaved components per frame, each shifted by one radian so that no two
                // carry the same signal.
                field[4 * i + c] = static_cast<i16>(std::sin(0.03 * i + c) * 9000.0);
            }
        }
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

// The bare work of the B-format stage for a fixed direction and matrix.
void plainShelfDecode(Rig& r, BFormatStage& stage, const f32* dir, const f32* m, bool fromField) {
    // Two callers use this: one passes a direction and mono input, the other a matrix and the
    // four-component field. dir is not read in field mode, so it may be null there.
    for (u32 i = 0; i < kFrames; ++i) {
        f32 w, x, y, z;
        if (fromField) {
            // The factor is 1/32767, which turns 16-bit samples into floats within about ±1: 9000
            // becomes about 0.275.
            w = r.field[4 * i] * 3.051851e-5f;
            x = r.field[4 * i + 1] * 3.051851e-5f;
            y = r.field[4 * i + 2] * 3.051851e-5f;
            z = r.field[4 * i + 3] * 3.051851e-5f;
        } else {
            f32 s = r.mono[i];
            // W carries no direction and takes the usual B-format weight of 1/√2, while x, y and z
            // are scaled by the direction's components.
            w = s * 0.70710677f;
            x = s * dir[0];
            y = s * dir[1];
            z = s * dir[2];
        }
        // Each component passes its own index, so the four must keep the same numbers from sample
        // to sample.
        w = stage.shelf(0, w);
        x = stage.shelf(1, x);
        y = stage.shelf(2, y);
        z = stage.shelf(3, z);
        r.block[4 * i] = w;
        // The matrix is stored by rows and turns x, y and z; w does not depend on orientation and
        // is written before this test.
        if (m != nullptr) {
            r.block[4 * i + 1] = m[0] * x + m[1] * y + m[2] * z;
            r.block[4 * i + 2] = m[3] * x + m[4] * y + m[5] * z;
            r.block[4 * i + 3] = m[6] * x + m[7] * y + m[8] * z;
        } else {
            r.block[4 * i + 1] = x;
            r.block[4 * i + 2] = y;
            r.block[4 * i + 3] = z;
        }
    }
    BFormatStage::decode(r.block.data(), kFrames, r.pointers, 4);
}

void BM_Directional3D(benchmark::State& state) {
    Rig& r = rig();
    VoiceGeometry g;
    g.listenerOrientation = {0, 0, 0, 1};
    g.speakers = r.pointers;
    g.speakerCount = 4;
    DirectionalFilter3D f;
    f.init(&r.context, &g);
    u32 n = 0;
    for (auto _ : state) {
        // A moving source: new direction cosines every block.
        f32 a = 0.01f * static_cast<f32>(n++ % 600);
        // The source circles the listener at radius 3 and height 0.4, stepping 0.01 rad per block
        // and starting over after 600 blocks. Its distance, the root of 9.16, is about 3.03. The
        // filter was given the address of g, so these writes have to come before update.
        g.relativePosition = {std::sin(a) * 3.0f, 0.4f, -std::cos(a) * 3.0f};
        g.distance = 3.03f;
        f.update();
        f.process(r.mono.data(), nullptr);
        benchmark::DoNotOptimize(r.bus[0].data());
    }
    f.release();
}

void BM_PlainDirectionalShelf(benchmark::State& state) {
    Rig& r = rig();
    BFormatStage stage;
    stage.reset(48000);
    // The direction is constant, so this side spends no time working out new cosines; the 1.25
    // limit has to cover that work for the filter.
    const f32 dir[3] = {0.6f, 0.7f, 0.1f};
    for (auto _ : state) {
        plainShelfDecode(r, stage, dir, nullptr, false);
        benchmark::DoNotOptimize(r.bus[0].data());
    }
}

void BM_AmbisonicField(benchmark::State& state) {
    Rig& r = rig();
    VoiceGeometry g;
    g.speakers = r.pointers;
    g.speakerCount = 4;
    // A turn of 0.8 rad about a tilted axis gives a rotation that is not the identity. The
    // geometry then stays fixed, and the loop calls process alone.
    quatFromAxisAngle(&g.listenerOrientation, {0.2f, 1, 0}, 0.8f);
    AmbisonicFieldEffect a;
    a.init(&r.context, &g);
    for (auto _ : state) {
        a.process(r.field.data(), nullptr);
        benchmark::DoNotOptimize(r.bus[0].data());
    }
    a.release();
}

void BM_PlainAmbisonicShelf(benchmark::State& state) {
    Rig& r = rig();
    BFormatStage stage;
    stage.reset(48000);
    const f32 m[9] = {0.8f, -0.5f, 0.3f, 0.5f, 0.85f, 0.0f, -0.3f, 0.2f, 0.9f};
    for (auto _ : state) {
        plainShelfDecode(r, stage, nullptr, m, true);
        benchmark::DoNotOptimize(r.bus[0].data());
    }
}

struct Chain {
    AudioVoice voice;
    std::vector<f32> a, b;
    Chain() : a(kFrames), b(kFrames) {
        // Calling rig() in here finishes the Rig before the Chain, so at exit the Chain's voice is
        // destroyed while the context it was given still exists.
        voice.init(kVoice3D, &rig().context);
        Vector3 p{2, 0, -1};
        voice.setEmitterPosition(p);
    }
};

Chain& chain() {
    static Chain c;
    return c;
}

void BM_VoiceChain3D(benchmark::State& state) {
    Chain& c = chain();
    for (auto _ : state) {
        // The order matters: the block is begun, its input buffer is filled, and then the effects
        // run over it.
        c.voice.beginBlock(kFrames);
        std::copy(rig().mono.begin(), rig().mono.end(), static_cast<f32*>(c.voice.getInputBuffer()));
        c.voice.processEffects(kFrames);
        benchmark::DoNotOptimize(rig().bus[0].data());
    }
}

void BM_ThreeEffectsInARow(benchmark::State& state) {
    Chain& c = chain();
    for (auto _ : state) {
        std::fill(c.a.begin(), c.a.end(), 0.0f);
        std::copy(rig().mono.begin(), rig().mono.end(), c.a.begin());
        // The buffers swap roles at each step, a to b, b to a, a to b, so no effect is handed the
        // same buffer for input and output.
        c.voice.getEffect(0)->process(c.a.data(), c.b.data());
        c.voice.getEffect(1)->process(c.b.data(), c.a.data());
        c.voice.getEffect(2)->process(c.a.data(), c.b.data());
        benchmark::DoNotOptimize(rig().bus[0].data());
    }
}

struct Channels {
    std::vector<std::vector<i16>> inputs;
    std::vector<std::unique_ptr<AudioVoice>> voices;
    std::vector<i16> bus;
    Channels() : inputs(kVoices), bus(kFrames * 2) {
        for (u32 c = 0; c < kVoices; ++c) {
            inputs[c].resize(kFrames);
            for (u32 i = 0; i < kFrames; ++i) {
                // Each channel starts 37 samples later in the sine than the one before. With a
                // peak of 200, all 64 added at full gain reach at most 12,800, well inside 16
                // bits.
                inputs[c][i] = static_cast<i16>(std::sin(0.01 * (i + 37 * c)) * 200.0);
            }
            voices.push_back(std::make_unique<AudioVoice>());
            voices.back()->init(kVoice2D, &rig().context);
            // The voices stand on an 8 by 8 grid in front of the origin: channel 13 is at x = 1, z
            // = -2.
            Vector3 p{static_cast<f32>(c % 8) - 4.0f, 0, -static_cast<f32>(c / 8) - 1.0f};
            voices.back()->setEmitterPosition(p);
        }
    }
};

Channels& channels() {
    static Channels c;
    return c;
}

// The channel number is ignored: each channel gets the same gains on both sides, so the routes
// differ in path and not in mixing settings.
MixKernelArgs channelArgs(u32 c) {
    MixKernelArgs args;
    args.volume = 0.5f;
    args.pan = 0.5f;
    args.panTable = rig().table.gains;
    (void)c;
    return args;
}

void BM_ChannelsThrough2DVoices(benchmark::State& state) {
    Channels& ch = channels();
    for (auto _ : state) {
        // The channels are summed into the bus, so it has to start from silence in each iteration;
        // otherwise blocks would pile up on one another.
        std::fill(ch.bus.begin(), ch.bus.end(), 0);
        for (u32 c = 0; c < kVoices; ++c) {
            AudioVoice& v = *ch.voices[c];
            v.beginBlock(kFrames);
            MixKernelArgs args = channelArgs(c);
            u32 produced = 0;
            // The kernel writes into the voice's own input buffer here, and mixOutput carries the
            // result to the bus after the effects have run.
            mixMonoPan(kFrames, ch.inputs[c].data(), &produced, v.getInputBuffer(), &args);
            v.processEffects(kFrames);
            v.mixOutput(ch.bus.data(), kFrames);
        }
        benchmark::DoNotOptimize(ch.bus.data());
        benchmark::ClobberMemory();
    }
}

void BM_ChannelsStraightToTheBus(benchmark::State& state) {
    Channels& ch = channels();
    for (auto _ : state) {
        std::fill(ch.bus.begin(), ch.bus.end(), 0);
        for (u32 c = 0; c < kVoices; ++c) {
            MixKernelArgs args = channelArgs(c);
            u32 produced = 0;
            // The same kernel call with the bus as its target, so no voice buffer, effect or
            // second mix is involved.
            mixMonoPan(kFrames, ch.inputs[c].data(), &produced, ch.bus.data(), &args);
        }
        benchmark::DoNotOptimize(ch.bus.data());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_Directional3D);
BENCHMARK(BM_PlainDirectionalShelf);
BENCHMARK(BM_AmbisonicField);
BENCHMARK(BM_PlainAmbisonicShelf);
BENCHMARK(BM_VoiceChain3D);
BENCHMARK(BM_ThreeEffectsInARow);
BENCHMARK(BM_ChannelsThrough2DVoices);
BENCHMARK(BM_ChannelsStraightToTheBus);

KELVO_BENCH_RATIO(Directional, "BM_Directional3D", "BM_PlainDirectionalShelf", 1.25);
KELVO_BENCH_RATIO(Ambisonic, "BM_AmbisonicField", "BM_PlainAmbisonicShelf", 1.25);
KELVO_BENCH_RATIO(PingPong, "BM_VoiceChain3D", "BM_ThreeEffectsInARow", 1.05);
// The voice route adds effects and a second mix to the kernel's work for each channel, hence a far
// looser limit than the others.
KELVO_BENCH_RATIO(Voices2D, "BM_ChannelsThrough2DVoices", "BM_ChannelsStraightToTheBus", 4.0);

} // namespace
