// Voice effects and the DSP objects under them, checked against their
// formulas computed here in double and against what acoustics predicts.

#include "engine/audio/ambisonic_field.h"
#include "engine/audio/audio_voice.h"
#include "engine/audio/dsp_objects.h"
#include "engine/audio/motion_effects.h"
#include "engine/audio/panning_filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace kelvo;

namespace {

// Runs the voice effects and the DSP objects on small blocks, mostly at 48 kHz, and compares the
// output with values worked out in the tests. EffectRig supplies the context and the speaker bus.
// A test fills a VoiceGeometry, passes both to init(), then sets parameters, calls update() where
// needed and processes blocks. The effects keep the pointer to the geometry, so tests change it in
// place and it must outlive their use. Ramps and filters carry state from block to block, so a
// result depends on the blocks before it.
constexpr f32 kNaN = std::numeric_limits<f32>::quiet_NaN();
constexpr f32 kInf = std::numeric_limits<f32>::infinity();
constexpr f64 kPi = 3.14159265358979323846;

// A context of one block size with a four-speaker bus.
struct EffectRig {
    // The context points to the rig's own table and pointer array, so a rig must not be copied or
    // moved. Four buffers exist even when fewer speakers are reported, and each holds two floats
    // per frame.
    explicit EffectRig(u32 frames = 128, u32 speakers = 4) {
        table.build(1);
        context.mixRate = 48000;
        context.framesPerMixBlock = frames;
        context.bytesPerSample = 2;
        context.panTable = &table;
        for (u32 k = 0; k < 4; ++k) {
            bus[k].assign(frames * 2, 0.0f);
            busPointers[k] = bus[k].data();
        }
        context.speakerBuffers = busPointers;
        context.speakerCount = speakers;
    }
    void clearBus() {
        for (auto& b : bus) {
            std::fill(b.begin(), b.end(), 0.0f);
        }
    }
    PanTable table;
    AudioContext context;
    std::vector<f32> bus[4];
    f32* busPointers[4];
};

// Counts the calls the voice makes; passes its block through unchanged.
class SpyEffect : public AudioEffect {
public:
    // bytes is the size of a whole block, since process() is told no length.
    explicit SpyEffect(u32 bytes) : m_bytes(bytes) {}
    const char* getName() const override { return "Spy"; }
    void update() override { ++updates; }
    void process(const void* in, void* out) override {
        ++processes;
        std::memcpy(out, in, m_bytes);
    }
    u32 getInputChannels() const override { return 1; }
    u32 getOutputChannels() const override { return 1; }
    u32 updates = 0;
    u32 processes = 0;

private:
    u32 m_bytes;
};

// The numbers 0 to 4 also index the tables of counts and names in the parameter test, so their
// order has to match this one.
std::unique_ptr<AudioEffect> makeEffect(int which) {
    switch (which) {
    case 0:
        return std::make_unique<PanningRolloffFilter2D>();
    case 1:
        return std::make_unique<DirectionalFilter3D>();
    case 2:
        return std::make_unique<AmbisonicFieldEffect>();
    case 3:
        return std::make_unique<MotionSimulator>();
    default:
        return std::make_unique<Reverb3D>();
    }
}

} // namespace

// Parameters

TEST(EffectParameters, TablesListNamesRangesTypesAndDefaults) {
    struct Row {
        int effect;
        u32 index;
        const char* name;
        f32 min, max;
        u32 type;
        f32 value;
    };
    const f32 big = 3.4028235e38f;
    // The two filters order their scalars differently: index 3 is the scalar at maximum distance
    // in effect 0 but at minimum distance in effect 1, and index 8 is swapped in the same way for
    // angles. Some defaults lie outside their own range, such as 7.5 in a range of 0 to 1, and are
    // expected to read back as they are.
    const Row rows[] = {
        {0, 0, "Pan Position Enable", 0, 1, 1, 1},          {0, 1, "Distance Min", 0, big, 3, 1},
        {0, 2, "Distance Max", 0, big, 3, 50},              {0, 3, "Scalar at Max Distance", 0, 1, 3, 1},
        {0, 4, "Scalar at Min Distance", 0, 1, 3, 0},       {0, 5, "Distance Rolloff Curve", 0, 1, 2, 0},
        {0, 6, "Angle Min", 0, 180, 3, 90},                 {0, 7, "Angle Max", 0, 180, 3, 180},
        {0, 8, "Scalar at Max Angle", 0, 1, 3, 1},          {0, 9, "Scalar at Min Angle", 0, 1, 3, 0.25f},
        {0, 10, "Angular Rolloff Curve", 0, 1, 2, 0},       {1, 0, "Pan Position Enable", 0, 1, 1, 0},
        {1, 2, "Distance Max", 0, big, 3, 500},             {1, 3, "Scalar at Min Distance", 0, 1, 3, 1},
        {1, 4, "Scalar at Max Distance", 0, 1, 3, 0},       {1, 7, "Angle Max", 0, 180, 3, 90},
        {1, 8, "Scalar at Min Angle", 0, 1, 3, 1},          {1, 10, "Angular Rolloff Curve", 0, 1, 2, 0},
        {3, 0, "Viscosity Enable", 0, 1, 1, 1},             {3, 1, "Viscosity Curve Min Distance", 0.1f, 50, 3, 0},
        {3, 6, "Viscosity Curve Scale", 0.1f, 100, 3, 1},   {3, 13, "Attenuation Curve Scale", 0, 100, 3, 1},
        {3, 16, "Doppler Curve Max Distance", 0.2f, 5000, 3, 15},
        {3, 18, "Doppler Curve Bend Position", 0, 1, 3, 7.5f},
        {3, 22, "Doppler Curve Max Velocity", 0.1f, 5000, 3, 250},
        {3, 24, "Doppler Velocity Bend Position", 0, 1, 3, 125},
        {3, 28, "Phase Delay", 0, 1, 3, 0},                 {3, 29, "Phase Wet Mix", 0, 1, 3, 0.5f},
        {4, 0, "Enable", 0, 1, 1, 1},                       {4, 1, "Min Distance", 0, 10, 3, 1},
        {4, 2, "Max Distance", 0, 1000, 3, 15},             {4, 3, "Decay Time", 0, 0.9f, 3, 0},
    };
    for (const Row& r : rows) {
        // The effect gets no init() here: its table and defaults can be read without a context.
        auto e = makeEffect(r.effect);
        SCOPED_TRACE(std::string(e->getName()) + " " + std::to_string(r.index));
        const EffectParamInfo* info = e->getParameterInfo(r.index);
        EXPECT_STREQ(info->name, r.name);
        EXPECT_EQ(info->min, r.min);
        EXPECT_EQ(info->max, r.max);
        EXPECT_EQ(info->type, r.type);
        if (r.type == kParamEnum) {
            EXPECT_STREQ(info->enumNames[0], "Curve Type None");
            EXPECT_STREQ(info->enumNames[1], "Curve Type Linear");
            // A null pointer ends the list of names.
            EXPECT_EQ(info->enumNames[2], nullptr);
        }
        // No row has -1 as its default, so a value left unwritten would show.
        f32 v = -1.0f;
        ASSERT_TRUE(e->getParameter(r.index, &v));
        EXPECT_NEAR(v, r.value, 1e-4f);
    }
    const u32 counts[] = {11, 11, 0, 30, 4};
    const char* names[] = {"2D Panning Rolloff Filter", "3D Directional Filter", "Ambisonic Field Effect",
                           "Motion Simulator", "3D Reverb"};
    for (int i = 0; i < 5; ++i) {
        auto e = makeEffect(i);
        EXPECT_STREQ(e->getName(), names[i]);
        EXPECT_EQ(e->getParameterCount(), counts[i]);
        // An index past the end gives a placeholder entry and not null, while getting and setting
        // refuse it.
        for (u32 k : {counts[i], counts[i] + 1, 1000u}) {
            const EffectParamInfo* info = e->getParameterInfo(k);
            EXPECT_STREQ(info->name, "Invalid");
            EXPECT_EQ(info->type, 0u);
            f32 v = 0;
            EXPECT_FALSE(e->getParameter(k, &v));
            EXPECT_FALSE(e->setParameter(k, 0.5f));
        }
        // An effect without parameters would refuse index 0 anyway, and the check is about the
        // null pointer.
        if (counts[i] != 0) {
            EXPECT_FALSE(e->getParameter(0, nullptr));
        }
    }
}

TEST(EffectParameters, ClampingAnglesBooleansAndCurves) {
    EffectRig rig;
    VoiceGeometry g;
    PanningRolloffFilter2D f;
    ASSERT_TRUE(f.init(&rig.context, &g));
    f32 v = 0;
    EXPECT_TRUE(f.setParameter(6, 45.0f));
    f.getParameter(6, &v);
    EXPECT_NEAR(v, 45.0f, 1e-4f);
    EXPECT_TRUE(f.setParameter(7, 200.0f));
    f.getParameter(7, &v);
    EXPECT_NEAR(v, 180.0f, 1e-4f);
    // A switch is on for 0.3 and off for -1: what counts is whether the value, clamped to 0..1, is
    // above zero.
    EXPECT_TRUE(f.setParameter(0, 0.3f));
    f.getParameter(0, &v);
    EXPECT_EQ(v, 1.0f);
    EXPECT_TRUE(f.setParameter(0, -1.0f));
    f.getParameter(0, &v);
    EXPECT_EQ(v, 0.0f);

    // A curve of 0.9 truncates to none: the gain stays 1 far away.
    g.relativePosition = {0, 0, -100};
    // The filter reads the geometry through the pointer it got in init(), so the new distance
    // counts without another call.
    g.distance = 100;
    f.setParameter(5, 0.9f);
    EXPECT_EQ(f.targetGain(), 1.0f);
    f.setParameter(5, 1.0f);
    EXPECT_EQ(f.targetGain(), 1.0f); // scalar at max distance is 1 by default
    // The distance of 100 is beyond the maximum of 50, so the gain is this scalar itself.
    f.setParameter(3, 0.5f);
    EXPECT_FLOAT_EQ(f.targetGain(), 0.5f);

    DirectionalFilter3D d;
    ASSERT_TRUE(d.init(&rig.context, &g));
    // The 3-D filter lists this parameter but refuses to change it.
    EXPECT_FALSE(d.setParameter(0, 1.0f));
    d.getParameter(0, &v);
    EXPECT_EQ(v, 0.0f);
    d.release();
}

TEST(EffectParameters, NonFiniteValuesAreRefusedEverywhere) {
    EffectRig rig;
    VoiceGeometry g;
    for (int i = 0; i < 5; ++i) {
        auto e = makeEffect(i);
        ASSERT_TRUE(e->init(&rig.context, &g));
        for (u32 k = 0; k < e->getParameterCount(); ++k) {
            f32 before = 0, after = 0;
            // The value read here is the reference for the three attempts below. A NaN that got in
            // would fail the comparison as well, since it is unequal to itself.
            e->getParameter(k, &before);
            for (f32 bad : {kNaN, kInf, -kInf}) {
                EXPECT_FALSE(e->setParameter(k, bad)) << e->getName() << " " << k;
                e->getParameter(k, &after);
                EXPECT_EQ(after, before) << e->getName() << " " << k;
            }
        }
        e->release();
    }
}

TEST(EffectParameters, MotionSimulatorKeepsMinimumAndMaximumApart) {
    MotionSimulator m;
    f32 v = 0;
    // A minimum of 3 leaves the maximum just above it, at 3.01. The other way round the gap is
    // wider: a maximum of 2 brings the minimum down to 1.
    EXPECT_TRUE(m.setParameter(1, 3.0f));
    m.getParameter(2, &v);
    EXPECT_FLOAT_EQ(v, 3.01f);
    EXPECT_TRUE(m.setParameter(2, 2.0f));
    m.getParameter(1, &v);
    EXPECT_FLOAT_EQ(v, 1.0f);
    m.getParameter(18, &v);
    EXPECT_EQ(v, 7.5f); // a default outside its range reads back as stored
}

TEST(EffectParameters, ReverbWithAZeroMaximumStaysFinite) {
    EffectRig rig;
    VoiceGeometry g; // listener at the emitter: distance 0
    Reverb3D r;
    ASSERT_TRUE(r.init(&rig.context, &g));
    // A maximum of 0 drags the minimum down from its default of 1. Distance over maximum would now
    // be 0 / 0, and the decay has to come out at its upper limit of 0.9 instead of NaN.
    ASSERT_TRUE(r.setParameter(2, 0.0f));
    f32 mn = -1;
    r.getParameter(1, &mn);
    EXPECT_EQ(mn, 0.0f);
    EXPECT_DOUBLE_EQ(r.network()->decay, 0.9);
    std::vector<f32> in(128, 0.0f), out(128, 0.0f);
    in[0] = 1.0f;
    // 40 blocks are 5120 samples, more than twice the 2049 samples of the longest delay line in
    // the network test below, so the impulse has time to come round again.
    for (int b = 0; b < 40; ++b) {
        r.process(in.data(), out.data());
        in[0] = 0.0f;
        for (f32 s : out) {
            ASSERT_TRUE(std::isfinite(s));
        }
    }
    r.release();
}

// Voices

TEST(AudioVoiceChains, EachTypeBuildsItsChain) {
    EffectRig rig;
    struct Case {
        u32 type;
        std::vector<std::string> names;
    };
    // The order of the names is also the order of the indices that getEffect() and
    // setEffectParameter() take.
    const Case cases[] = {
        {kVoice2D, {"2D Panning Rolloff Filter"}},
        {kVoice3D, {"Motion Simulator", "3D Reverb", "3D Directional Filter"}},
        {kVoiceAmbisonic, {"Ambisonic Field Effect"}},
    };
    for (const Case& c : cases) {
        AudioVoice v;
        ASSERT_EQ(v.init(c.type, &rig.context), 0u);
        EXPECT_EQ(v.getStatus(), 0u);
        EXPECT_EQ(v.getType(), c.type);
        ASSERT_EQ(v.getEffectCount(), c.names.size());
        for (u32 i = 0; i < c.names.size(); ++i) {
            EXPECT_EQ(c.names[i], v.getEffect(i)->getName());
        }
        // An index one past the end gives null, unlike the placeholder that parameter tables
        // return.
        EXPECT_EQ(v.getEffect(v.getEffectCount()), nullptr);
        v.release();
        EXPECT_EQ(v.getStatus(), 9u);
        EXPECT_EQ(v.getEffectCount(), 0u);
    }
}

// Makes one aligned allocation fail during init() and expects the code that belongs to it. Where
// an effect has a block of its own, that comes first: number 1 gives code 1 for a 3-D voice and 23
// for an ambisonic one. A 2-D voice has no such block, so its number 1 is already a voice buffer
// and gives 3.
TEST(AudioVoiceChains, InitFailuresGiveTheirCodesAndLeaveTheSlotFree) {
    EffectRig rig;
    struct Case {
        u32 type;
        u32 failAt;
        u32 code;
    };
    // Aligned allocations: the 3-D filter's or the field's block first, then the two voice buffers.
    const Case cases[] = {{kVoice3D, 1, 1}, {kVoice3D, 2, 3}, {kVoice3D, 3, 3}, {kVoiceAmbisonic, 1, 23},
                          {kVoiceAmbisonic, 3, 3}, {kVoice2D, 1, 3}, {kVoice2D, 2, 3}};
    for (const Case& c : cases) {
        AudioVoice v;
        AudioContext::failAlignedAllocForTest(c.failAt);
        EXPECT_EQ(v.init(c.type, &rig.context), c.code) << c.type << " " << c.failAt;
        // The hook is static and not tied to a voice, so it is disarmed before init() runs again.
        AudioContext::failAlignedAllocForTest(0);
        EXPECT_EQ(v.getStatus(), 9u);
        EXPECT_EQ(v.getEffectCount(), 0u);
        EXPECT_EQ(v.init(c.type, &rig.context), 0u); // the slot is usable again
    }
}

TEST(AudioVoiceChains, GeometryChangesReachEffectsOnlyWhenTheyDiffer) {
    EffectRig rig;
    AudioVoice v;
    ASSERT_EQ(v.init(kVoice2D, &rig.context), 0u);
    // 512 bytes are one block of 128 frames at 4 bytes. The test hands the spy to the voice and
    // does not delete it.
    auto* spy = new SpyEffect(128 * 4);
    ASSERT_TRUE(v.setEffectForTest(1, spy));
    EXPECT_EQ(v.geometry().listenerOrientation.w, 0.0f); // all zero before a valid one
    v.setEmitterPosition({1, 2, 3});
    v.setEmitterPosition({1, 2, 3});
    // The second call brings the same position, so it causes no update.
    EXPECT_EQ(spy->updates, 1u);
    // A zero, NaN or infinite quaternion is dropped: the stored orientation keeps its zeros and
    // the effects are not told.
    v.setListenerOrientation({0, 0, 0, 0});
    v.setListenerOrientation({kNaN, 0, 0, 1});
    v.setListenerOrientation({0, 0, 0, kInf});
    EXPECT_EQ(spy->updates, 1u);
    EXPECT_EQ(v.geometry().listenerOrientation.w, 0.0f);
    v.setListenerOrientation({0, 0, 0, 1});
    EXPECT_EQ(spy->updates, 2u);
    // Non-finite positions are ignored.
    v.setEmitterPosition({kNaN, 0, 0});
    v.setListenerPosition({0, kInf, 0});
    EXPECT_EQ(spy->updates, 2u);
    VoiceGeometry g = v.geometry();
    EXPECT_EQ(g.emitterPosition.z, 3.0f);
    // The refused listener position left the listener at the origin, so this is sqrt(1 + 4 + 9).
    EXPECT_FLOAT_EQ(g.distance, std::sqrt(14.0f));

    // A voice no channel fed runs nothing: the mixer skips it.
    v.beginBlock(128);
    EXPECT_EQ(v.takeInputs(), 0u);
    EXPECT_EQ(spy->processes, 0u);
    v.addInput();
    // The count decides whether effects run at all. The test keeps to the mixer's rule by hand and
    // calls processEffects() only after an input was counted.
    ASSERT_EQ(v.takeInputs(), 1u);
    v.processEffects(128);
    EXPECT_EQ(spy->processes, 1u);
}

TEST(AudioVoiceChains, EffectParametersReachTheChain) {
    EffectRig rig;
    AudioVoice v;
    ASSERT_EQ(v.init(kVoice3D, &rig.context), 0u);
    // Index -1 addresses the whole chain, and each effect clamps 60 to its own range: 50 in the
    // motion simulator, 10 in the reverb, and no change in the filter.
    EXPECT_EQ(v.setEffectParameter(-1, 1, 60.0f), 0u);
    f32 a = 0, b = 0, c = 0;
    v.getEffect(0)->getParameter(1, &a);
    v.getEffect(1)->getParameter(1, &b);
    v.getEffect(2)->getParameter(1, &c);
    EXPECT_EQ(a, 50.0f);
    EXPECT_EQ(b, 10.0f);
    EXPECT_EQ(c, 60.0f);
    // The chain has the indices 0 to 2, so 3 is refused with code 5.
    EXPECT_EQ(v.setEffectParameter(3, 1, 1.0f), 5u);
    EXPECT_EQ(v.setEffectParameter(1, 3, 0.5f), 0u);
    v.getEffect(1)->getParameter(3, &b);
    EXPECT_EQ(b, 0.5f);
}

TEST(AudioVoiceChains, TwoDimensionalOutputSaturates) {
    EffectRig rig;
    AudioVoice v;
    ASSERT_EQ(v.init(kVoice2D, &rig.context), 0u);
    v.beginBlock(128);
    // A 2-D voice takes interleaved stereo samples in i16.
    i16* in = static_cast<i16*>(v.getInputBuffer());
    for (u32 i = 0; i < 128; ++i) {
        in[2 * i] = 32767;
        in[2 * i + 1] = -32768;
    }
    v.processEffects(128);
    std::vector<i16> bus(256);
    for (u32 i = 0; i < 128; ++i) {
        bus[2 * i] = 20000;
        bus[2 * i + 1] = -20000;
    }
    // The bus already holds 20000, so a pan gain above 12767 / 32767, about 0.39, is enough to
    // pass the limit. The sum must clamp and not wrap, and the lower limit is -32767, not -32768.
    v.mixOutput(bus.data(), 128);
    for (u32 i = 0; i < 128; ++i) {
        EXPECT_EQ(bus[2 * i], 32767);
        EXPECT_EQ(bus[2 * i + 1], -32767);
    }
}

// 2-D filter

TEST(PanningRolloff2D, GeometryGivesPanAndGain) {
    EffectRig rig;
    struct Case {
        Vector3 rel;
        Quaternion listener;
        u32 distanceCurve, angleCurve;
        f32 pan, gain;
    };
    const f32 s = std::sqrt(0.5f);
    const Quaternion id{0, 0, 0, 1};
    const Quaternion zero{0, 0, 0, 0};
    // Forward is -z and right is +x. The last case lies right and behind at 135 degrees: its pan
    // is 0.5 + 0.5 * 0.707, and its gain is halfway from 0.25 to 1, which is 0.625. The distance
    // 25.5 is (25.5 - 1) / (50 - 1) = 0.5 of the way along the distance curve. At distance 0 the
    // curves do not apply, or the first case would give 0.
    const Case cases[] = {
        {{0, 0, 0}, id, 1, 1, 0.5f, 1.0f},          // at the emitter
        {{0, 5, 0}, id, 0, 0, 0.5f, 1.0f},          // straight above
        {{1, 0, 0}, id, 0, 0, 1.0f, 1.0f},          // right
        {{-3, 0, 0}, zero, 0, 0, 0.0f, 1.0f},       // left, before an orientation
        {{0, 0, -30}, id, 0, 0, 0.5f, 1.0f},        // defaults: gain 1 anywhere
        {{0, 0, 80}, id, 0, 0, 0.5f, 1.0f},
        // Linear distance: min 1 -> 0, max 50 -> 1 (scalars at min 0, max 1).
        {{0, 0, -0.5f}, id, 1, 0, 0.5f, 0.0f},
        {{0, 0, -60}, id, 1, 0, 0.5f, 1.0f},
        {{0, 0, -25.5f}, id, 1, 0, 0.5f, 0.5f},
        // Linear angle: 90 deg -> 0.25, 180 deg -> 1, 135 deg in the middle.
        {{0, 0, -2}, id, 0, 1, 0.5f, 0.25f},
        {{0, 0, 2}, id, 0, 1, 0.5f, 1.0f},
        {{s, 0, s}, id, 0, 1, 0.5f + 0.5f * s, 0.625f},
    };
    for (const Case& c : cases) {
        VoiceGeometry g;
        g.listenerOrientation = c.listener;
        g.relativePosition = c.rel;
        // The filter takes the distance from the geometry as given, so it has to agree with the
        // position.
        g.distance = std::sqrt(c.rel.x * c.rel.x + c.rel.y * c.rel.y + c.rel.z * c.rel.z);
        PanningRolloffFilter2D f;
        ASSERT_TRUE(f.init(&rig.context, &g));
        f.setParameter(5, static_cast<f32>(c.distanceCurve));
        f.setParameter(10, static_cast<f32>(c.angleCurve));
        SCOPED_TRACE(std::to_string(c.rel.x) + "," + std::to_string(c.rel.y) + "," + std::to_string(c.rel.z));
        EXPECT_NEAR(f.targetPan(), c.pan, 1e-5f);
        EXPECT_NEAR(f.targetGain(), c.gain, 1e-5f);
    }
}

TEST(PanningRolloff2D, BlockRampsFromThePreviousValues) {
    EffectRig rig(64);
    VoiceGeometry g;
    g.listenerOrientation = {0, 0, 0, 1};
    g.relativePosition = {1, 0, 0};
    g.distance = 1;
    PanningRolloffFilter2D f;
    ASSERT_TRUE(f.init(&rig.context, &g));
    // The minimum goes down before the maximum does, so the two stay in order after both calls.
    f.setParameter(1, 0.2f);
    f.setParameter(2, 0.5f); // max distance below d
    f.setParameter(3, 0.5f); // scalar at max distance: gain 0.5
    f.setParameter(5, 1.0f);
    ASSERT_FLOAT_EQ(f.targetGain(), 0.5f);
    std::vector<i16> in(128, 20000), out(128, 0);
    f.process(in.data(), out.data());
    const f32* t = rig.table.gains;
    for (u32 i = 0; i < 64; ++i) {
        // Frame i uses the old value plus i steps, counted from 0, so the block begins at gain 1
        // and pan 0.5 and ends one step short of its targets. At i = 0 the table index is 0.5 *
        // 1023 = 511.5, cut to 511, and the second channel reads the mirrored entry 512.
        f32 gstep = (0.5f - 1.0f) / 64.0f;
        f32 pstep = (1.0f - 0.5f) / 64.0f;
        f32 gi = 1.0f + static_cast<f32>(i) * gstep;
        f32 p = 0.5f + static_cast<f32>(i) * pstep;
        u32 k = static_cast<u32>(p * 1023.0f);
        // The comparison is exact, which makes the order of the float products and the cut towards
        // zero part of the expected result.
        EXPECT_EQ(out[2 * i], static_cast<i16>(static_cast<i32>(20000.0f * gi * t[k]))) << i;
        EXPECT_EQ(out[2 * i + 1], static_cast<i16>(static_cast<i32>(20000.0f * gi * t[1023 - k]))) << i;
    }
    // The next block holds the targets.
    f.process(in.data(), out.data());
    EXPECT_EQ(out[0], static_cast<i16>(static_cast<i32>(20000.0f * 0.5f * t[1023])));
    EXPECT_EQ(out[1], static_cast<i16>(static_cast<i32>(20000.0f * 0.5f * t[0])));
}

// 3-D filter

TEST(Directional3D, GeometryGivesDirectionAndGain) {
    EffectRig rig;
    struct Case {
        Vector3 rel;
        f32 azimuth, elevation;
    };
    // Azimuth counts from straight ahead with right positive, and elevation counts up from the
    // horizon. Straight up has no azimuth of its own and gives 0.
    const Case cases[] = {
        {{1, 0, 0}, static_cast<f32>(kPi / 2), 0.0f},
        {{0, 3, 0}, 0.0f, static_cast<f32>(kPi / 2)},
        {{-2, 0, 0}, static_cast<f32>(-kPi / 2), 0.0f},
        {{0, 0, 4}, static_cast<f32>(kPi), 0.0f},
        {{0, 1, -1}, 0.0f, static_cast<f32>(kPi / 4)},
    };
    for (const Case& c : cases) {
        VoiceGeometry g;
        g.listenerOrientation = {0, 0, 0, 1};
        g.relativePosition = c.rel;
        g.distance = std::sqrt(c.rel.x * c.rel.x + c.rel.y * c.rel.y + c.rel.z * c.rel.z);
        DirectionalFilter3D f;
        ASSERT_TRUE(f.init(&rig.context, &g));
        // This filter takes up the geometry in update(), while the 2-D filter needed no such call.
        f.update();
        EXPECT_NEAR(std::fabs(f.targetAzimuth()), std::fabs(c.azimuth), 1e-5f);
        // Straight behind may come out as pi or -pi, so the sign is compared for the sideways
        // cases alone.
        if (c.azimuth != 0.0f && std::fabs(c.azimuth) < 3.0f) {
            EXPECT_EQ(f.targetAzimuth() > 0, c.azimuth > 0);
        }
        EXPECT_NEAR(f.targetElevation(), c.elevation, 1e-5f);
        EXPECT_EQ(f.targetGain(), 1.0f);
        // Distance 0 keeps the direction with gain 1.
        g.distance = 0;
        g.relativePosition = {0, 0, 0};
        f.update();
        EXPECT_NEAR(f.targetElevation(), c.elevation, 1e-5f);
        EXPECT_EQ(f.targetGain(), 1.0f);
        f.release();
    }
}

// Checks when gain and direction change and how they ramp. The shelf filters remember earlier
// samples, so the expected block comes from a second B-format stage that is fed the same two
// blocks: first the one that settles ahead, then the move to the right.
TEST(Directional3D, DistanceCurveWaitsForMovementAndFramesRamp) {
    EffectRig rig(32, 1);
    VoiceGeometry g;
    g.listenerOrientation = {0, 0, 0, 1};
    g.relativePosition = {0, 0, -250};
    g.distance = 250;
    g.speakers = rig.busPointers;
    g.speakerCount = 1;
    DirectionalFilter3D f;
    ASSERT_TRUE(f.init(&rig.context, &g));
    f.update();
    f.setParameter(5, 1.0f);
    EXPECT_EQ(f.targetGain(), 1.0f); // nothing until the geometry moves
    f.update();
    EXPECT_FLOAT_EQ(f.targetGain(), 0.5f); // halfway from 0 to 500: 1 -> 0

    // Move from ahead to the right: frame i uses previous + (i + 1) steps.
    std::vector<f32> in(32, 1.0f), out(32);
    f.process(in.data(), out.data()); // settles ahead at gain 0.5
    g.relativePosition = {250, 0, 0};
    f.update();
    f.process(in.data(), out.data());
    // Rebuild the expected B-format input and run it through a fresh stage.
    BFormatStage ref;
    ref.reset(48000);
    std::vector<f32> expect(32 * 4);
    std::vector<f32> in0(32, 1.0f);
    // Computes one block from its start and end values, with the input fixed at 1. keep decides
    // whether the output is stored; the shelf memory moves on either way.
    auto feed = [&](f32 x0, f32 x1, f32 y0, f32 y1, f32 g0, f32 g1, bool keep) {
        for (u32 i = 0; i < 32; ++i) {
            // The direction takes i + 1 steps and reaches its target on the last frame, while the
            // gain on the next line takes i steps and stops one short.
            f32 k = static_cast<f32>(i + 1);
            f32 gi = g0 + static_cast<f32>(i) * (g1 - g0) / 32.0f;
            f32 X = x0 + k * (x1 - x0) / 32.0f;
            f32 Y = y0 + k * (y1 - y0) / 32.0f;
            f32 w = ref.shelf(0, gi * 0.70710677f);
            f32 x = ref.shelf(1, gi * X);
            f32 y = ref.shelf(2, gi * Y);
            f32 z = ref.shelf(3, 0.0f);
            if (keep) {
                expect[4 * i] = w;
                expect[4 * i + 1] = x;
                expect[4 * i + 2] = y;
                expect[4 * i + 3] = z;
            }
        }
    };
    // This block runs for the sake of the filter memory. Without it the second block would start
    // from silence and differ in its first samples.
    feed(1, 1, 0, 0, 1.0f, 0.5f, false);
    f32 cx = static_cast<f32>(std::cos(kPi / 2));
    feed(1, cx, 0, 1, 0.5f, 0.5f, true);
    for (u32 i = 0; i < 32 * 4; ++i) {
        EXPECT_NEAR(f.block()[i], expect[i], 1e-5f) << i;
    }
    f.release();
}

// B-format stage

TEST(BFormatShelf, CoefficientsResponseAndDecode) {
    f32 lp[5], hp[5];
    bformatCoefficients(48000, lp, hp);
    // Read as b0, b1, b2, a1, a2, the two filters share their last two values. At zero frequency
    // the low-pass gives 0.0076868 / 0.0076867, close to 1, and the high-pass gives 0.
    const f32 lpe[5] = {0.0019216978f, 0.0038433955f, 0.0019216978f, -1.8246514f, 0.8323381f};
    const f32 hpe[5] = {0.91424733f, -1.8284947f, 0.91424733f, -1.8246514f, 0.8323381f};
    for (u32 i = 0; i < 5; ++i) {
        EXPECT_NEAR(lp[i], lpe[i], 1e-6f * std::fabs(lpe[i]) + 1e-9f);
        EXPECT_NEAR(hp[i], hpe[i], 1e-6f * std::fabs(hpe[i]));
    }
    struct Tone {
        f64 hz;
        f64 w, xyz, tolerance;
    };
    // Low tones pass at 1, while high ones reach sqrt(2) in W and sqrt(2/3) in the other channels.
    // At 700 Hz both halves count equally: (1 + 1.4142) / 2 = 1.2071 and (1 + 0.8165) / 2 =
    // 0.9082.
    const Tone tones[] = {{50, 1.0, 1.0, 0.01}, {700, 1.2070824, 0.9082483, 0.001}, {20000, 1.4141647, 0.8164966, 0.001}};
    for (const Tone& t : tones) {
        BFormatStage st;
        st.reset(48000);
        const u32 n = 48000 * 2;
        f64 peakW = 0, peakX = 0;
        for (u32 i = 0; i < n; ++i) {
            f32 s = static_cast<f32>(std::sin(2 * kPi * t.hz * i / 48000.0));
            f32 w = st.shelf(0, s);
            f32 x = st.shelf(1, s);
            // The first second is left out of the peak so that the filters have settled.
            if (i > n / 2) {
                peakW = std::max(peakW, std::fabs(static_cast<f64>(w)));
                peakX = std::max(peakX, std::fabs(static_cast<f64>(x)));
            }
        }
        EXPECT_NEAR(peakW, t.w, t.w * t.tolerance) << t.hz;
        EXPECT_NEAR(peakX, t.xyz, t.xyz * t.tolerance) << t.hz;
    }
    EffectRig rig(1);
    for (auto& b : rig.bus) {
        // The bus starts with other values than zero, so a decode that overwrote it instead of
        // adding would fail.
        b[0] = 0.5f;
        b[1] = -0.5f;
    }
    const f32 frame[4] = {0.3f, -0.7f, 0.9f, 0.2f};
    BFormatStage::decode(frame, 1, rig.busPointers, 4);
    for (u32 k = 0; k < 4; ++k) {
        const f32* d = BFormatStage::kDecode[k];
        // W, X and Z go into the first float of a frame, and Y goes by itself into the second.
        EXPECT_FLOAT_EQ(rig.bus[k][0], 0.5f + (0.3f * d[0] + -0.7f * d[1] + 0.2f * d[3]));
        EXPECT_FLOAT_EQ(rig.bus[k][1], -0.5f + 0.9f * d[2]);
    }
}

// Ambisonic field

TEST(AmbisonicField, RotationFollowsTheHead) {
    EffectRig rig;
    VoiceGeometry g;
    AmbisonicFieldEffect a;
    ASSERT_TRUE(a.init(&rig.context, &g));
    Matrix4 m = a.rotation();
    for (u32 i = 0; i < 16; ++i) {
        EXPECT_EQ(m.m[i], mat4Identity().m[i]);
    }
    struct Case {
        Vector3 axis;
        f32 angle;
    };
    const Case cases[] = {{{0, 1, 0}, 0.7f}, {{1, 0, 0}, -0.4f}, {{1, 1, 0}, 1.1f}, {{0.3f, -1, 0.2f}, 2.5f}};
    for (const Case& c : cases) {
        quatFromAxisAngle(&g.listenerOrientation, c.axis, c.angle);
        a.update();
        const Quaternion& q = g.listenerOrientation;
        // This is the quaternion applied to the forward vector (0, 0, -1). A turn of 0.7 about y
        // gives (-sin 0.7, 0, -cos 0.7), so the yaw is -0.7 and the pitch is 0.
        f64 fx = -2.0 * (q.x * q.z + q.y * q.w), fy = 2.0 * (q.x * q.w - q.y * q.z),
            fz = 2.0 * (q.x * q.x + q.y * q.y) - 1.0;
        f64 yaw = std::atan2(fx, -fz), pitch = std::asin(fy / std::sqrt(fx * fx + fy * fy + fz * fz));
        f64 cp = std::cos(pitch), sp = std::sin(pitch), cy = std::cos(yaw), sy = std::sin(yaw);
        const f64 expect[3][3] = {{cp * cy, -cp * sy, sp}, {sy, cy, 0}, {-sp * cy, sp * sy, cp}};
        m = a.rotation();
        for (u32 r = 0; r < 3; ++r) {
            for (u32 k = 0; k < 3; ++k) {
                // The 3 x 3 rotation sits in a matrix with four entries a row, hence the step of
                // 4.
                EXPECT_NEAR(m.m[4 * r + k], expect[r][k], 1e-5);
            }
        }
    }
    // Looking straight up: pitch pi/2.
    quatFromAxisAngle(&g.listenerOrientation, {1, 0, 0}, static_cast<f32>(kPi / 2));
    a.update();
    m = a.rotation();
    // asin is steep near 1: a rounding of 6e-8 in the sine moves the angle by about 3.5e-4, so the
    // tolerance is wider than in the cases above.
    EXPECT_NEAR(m.m[2], 1.0f, 1e-3f); // sin pitch
    EXPECT_NEAR(m.m[10], 0.0f, 1e-3f);
    // A roll about the forward axis changes nothing.
    Quaternion yawOnly, roll, both;
    quatFromAxisAngle(&yawOnly, {0, 1, 0}, 0.6f);
    quatFromAxisAngle(&roll, {0, 0, -1}, 0.9f);
    // With the roll as the second factor, the head turns about its own forward axis, and that axis
    // stays where the yaw put it. In the other order the forward direction would move.
    quatMultiply(&both, yawOnly, roll);
    g.listenerOrientation = yawOnly;
    a.update();
    Matrix4 m1 = a.rotation();
    g.listenerOrientation = both;
    a.update();
    Matrix4 m2 = a.rotation();
    for (u32 i = 0; i < 12; ++i) {
        EXPECT_NEAR(m1.m[i], m2.m[i], 1e-5f);
    }
    // Invalid orientations keep the matrix.
    g.listenerOrientation = {kNaN, 0, 0, 1};
    a.update();
    EXPECT_EQ(a.rotation().m[0], m2.m[0]);
    a.release();
}

TEST(AmbisonicField, FullScaleBecomesOneAndNoSpeakersMeansSilence) {
    EffectRig rig(16);
    VoiceGeometry g;
    g.speakers = rig.busPointers;
    g.speakerCount = 4;
    AmbisonicFieldEffect a;
    ASSERT_TRUE(a.init(&rig.context, &g));
    std::vector<i16> in(16 * 4, 0);
    // One full-scale sample in the first of four interleaved channels. It must become exactly 1,
    // so the scale is 32767 and not 32768.
    in[0] = 32767;
    // No output buffer is passed: the result goes to the speakers named in the geometry.
    a.process(in.data(), nullptr);
    BFormatStage ref;
    ref.reset(48000);
    EXPECT_FLOAT_EQ(a.block()[0], ref.shelf(0, 1.0f));
    EXPECT_NE(rig.bus[0][0], 0.0f);
    a.release();

    EffectRig quiet(16, 0);
    VoiceGeometry none;
    AmbisonicFieldEffect b;
    ASSERT_TRUE(b.init(&quiet.context, &none));
    // The same input without speakers has to leave the bus at zero.
    b.process(in.data(), nullptr);
    for (auto& bus : quiet.bus) {
        for (f32 v : bus) {
            EXPECT_EQ(v, 0.0f);
        }
    }
    b.release();
}

// DSP objects

TEST(DspObjects, CurvesGainsAndDelays) {
    PowerCurve c;
    const f64 line[6] = {0.5, 10, 0, 2, 1, 3};
    powerCurveSet(&c, line);
    EXPECT_DOUBLE_EQ(powerCurveEvaluate(&c, 2.0), 7.0);
    EXPECT_DOUBLE_EQ(powerCurveEvaluate(&c, -1.0), 4.0);
    EXPECT_DOUBLE_EQ(powerCurveEvaluate(&c, 100.0), 10.0);
    EXPECT_DOUBLE_EQ(powerCurveEvaluate(&c, std::nan("")), 0.5);
    const f64 bent[6] = {0, 100, 1, 0.5, 0, 1};
    powerCurveSet(&c, bent);
    // 2.5 squared is 6.25, so the curve gives 5.75 here.
    EXPECT_NEAR(powerCurveEvaluate(&c, 2.0), std::pow(2.5, 2.0) - 1 + 0.5, 1e-12);

    const f64 unit[6] = {0, 1, 0, 0.5, 0, 1};
    GainStage* g = gainStageCreate(1.0, unit);
    ASSERT_NE(g, nullptr);
    EXPECT_DOUBLE_EQ(g->gain, 0.5);
    gainStageFree(g);
    gainStageFree(nullptr);

    const f64 dc[6] = {0, 15, 0, 7.5, 0, 1}, vc[6] = {0, 250, 0, 125, 0, 1};
    DopplerDelay* d = dopplerDelayCreate(15, 343, 48000, dc, vc);
    ASSERT_NE(d, nullptr);
    // Sound needs 15 / 343 * 48000 = 2099.1 samples for 15 m.
    EXPECT_EQ(d->size, 2099u);
    // 40 m is beyond the line's 15 m, so the delay stops at its end: size - 1 is 2098.
    dopplerDelayUpdate(d, 40.0, 0.0);
    EXPECT_EQ(d->previousOffset + 1, 2098);
    // At minus the speed of sound the Doppler ratio would divide by zero. The gain becomes the
    // largest float and not infinity, and the next update brings it back to 1.
    dopplerDelayUpdate(d, 1.0, -343.0);
    EXPECT_EQ(d->gain, static_cast<f64>(3.4028235e38f));
    dopplerDelayUpdate(d, 1.0, 0.0);
    EXPECT_EQ(d->gain, 1.0);
    dopplerDelayFree(d);

    // An impulse at 1 m arrives 48000 / 343 samples later (centroid).
    d = dopplerDelayCreate(15, 343, 48000, dc, vc);
    dopplerDelayUpdate(d, 1.0, 0.0);
    f64 sum = 0, moment = 0;
    // The delay is 139.9 samples and not a whole number, so the impulse may spread over
    // neighbouring samples. The weighted mean of their positions is compared, not a single peak.
    for (int i = 0; i < 400; ++i) {
        f64 y = dopplerDelayProcess(d, i == 0 ? 1.0 : 0.0);
        sum += y;
        moment += y * i;
    }
    EXPECT_NEAR(moment / sum, 48000.0 / 343.0, 0.01);
    dopplerDelayFree(d);

    PhaseDelay* p = phaseDelayCreate(128, 2, 48000);
    ASSERT_NE(p, nullptr);
    // 2 ms at 48 kHz are 96 samples, plus one.
    EXPECT_EQ(p->size, 97);
    phaseDelaySetWet(p, 0.5);
    for (int i = 0; i < 10; ++i) {
        // At zero delay the wet part lies on top of the dry signal: 1 + 0.5 = 1.5.
        EXPECT_DOUBLE_EQ(phaseDelayProcess(p, 0.25 * i), 1.5 * 0.25 * i);
    }
    phaseDelaySetDelay(p, 1.0);
    // The new delay is approached gradually over 12000 samples, a quarter of a second. After 11999
    // it is still short, and the next one lands on 1 ms, which is 48 samples.
    for (int i = 0; i < 11999; ++i) {
        phaseDelayProcess(p, 0);
    }
    EXPECT_LT(p->current, 48.0);
    phaseDelayProcess(p, 0);
    EXPECT_NEAR(p->current, 48.0, 1e-6);
    phaseDelayFree(p);
}

TEST(DspObjects, TrackerAbsorptionAndReverbNetwork) {
    const f64 p0[3] = {1, 0, 0}, v0[3] = {1, 0, 0};
    // 0.021333333 s at 48 kHz are 1024 samples, the length of one glide.
    KinematicTracker* t = kinematicTrackerCreate(p0, v0, 48000, 0.021333333);
    ASSERT_NE(t, nullptr);
    const f64 a[3] = {2, 0, 0}, b[3] = {3, 0, 0}, c[3] = {4, 0, 0}, zero[3] = {0, 0, 0};
    kinematicTrackerSetTarget(t, a, zero);
    kinematicTrackerSetTarget(t, b, zero); // waits
    kinematicTrackerSetTarget(t, c, zero); // replaces b
    for (int i = 0; i < 1024; ++i) {
        kinematicTrackerStep(t);
    }
    EXPECT_NEAR(t->distance, 2.0, 1e-9);
    EXPECT_NEAR(t->radialVelocity, 0.0, 1e-12);
    // The second glide ends at 4, since the waiting target 3 was replaced. It gets one step more
    // than the first.
    for (int i = 0; i < 1025; ++i) {
        kinematicTrackerStep(t);
    }
    EXPECT_NEAR(t->distance, 4.0, 1e-9);
    kinematicTrackerFree(t);

    const f64 unit[6] = {0, 1, 0, 0.5, 0, 1};
    ViscosityFilter* v = viscosityFilterCreate(1.983e-5, 1.225, 343, 48000, unit);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->designs, 0u); // transparent at G = 1
    EXPECT_DOUBLE_EQ(viscosityFilterProcess(v, 0.3), 0.3);
    viscosityFilterUpdate(v, 1.0);
    // One metre damps by exp(-0.000154), so 1000 m give the exp(-0.154) expected below.
    EXPECT_NEAR(std::exp(v->lastCurveValue * v->e), 0.99984597, 1e-8);
    viscosityFilterFree(v);

    // Air absorbs the highs with distance: 1 kHz passes, 23 kHz at exp(-0.154).
    const f64 far[6] = {0, 5000, 0, 0.5, 0, 1};
    for (f64 hz : {1000.0, 23000.0}) {
        // This curve has an upper limit of 5000 and lets 1000 m through, where the earlier one
        // stops at 1. A fresh filter for each tone keeps the memory of the first out of the
        // second.
        ViscosityFilter* f = viscosityFilterCreate(1.983e-5, 1.225, 343, 48000, far);
        viscosityFilterUpdate(f, 1000.0);
        f64 peak = 0;
        for (int i = 0; i < 48000; ++i) {
            f64 y = viscosityFilterProcess(f, std::sin(2 * kPi * hz * i / 48000.0));
            // The first half second is skipped while the filter settles.
            if (i > 24000) {
                peak = std::max(peak, std::fabs(y));
            }
        }
        if (hz == 1000.0) {
            EXPECT_NEAR(peak, 1.0, 0.001);
        } else {
            EXPECT_NEAR(peak, std::exp(-0.154), 0.01 * std::exp(-0.154));
        }
        viscosityFilterFree(f);
    }

    // Creating the network prints its delays and its matrix, and the captured text is compared in
    // full below.
    testing::internal::CaptureStdout();
    FdnReverb* r = fdnReverbCreate(0.7, 48000);
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_NE(r, nullptr);
    // Each gain lets its line lose 60 dB in 0.7 s: 10^(-3 * 2027 / (0.7 * 48000)) = 0.6592. The
    // shorter line of 1453 samples comes round more often and gets 0.7418.
    const f64 gains[4] = {0.659201, 0.656226, 0.741768, 0.725778};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(r->gains[i], gains[i], 1e-6);
    }
    std::string expect = "filter 0 delay time = 2027\nfilter 1 delay time = 2049\nfilter 2 delay time = 1453\n"
                         "filter 3 delay time = 1559\n\n-------------------\n";
    const char* rows[4] = {" 0.000    0.707    0.707    0.000   \n\n", "-0.707    0.000    0.000   -0.707   \n\n",
                           " 0.707    0.000    0.000   -0.707   \n\n", " 0.000    0.707   -0.707    0.000   \n\n"};
    for (const char* row : rows) {
        expect += row;
    }
    expect += "-------------------\n";
    EXPECT_EQ(printed, expect);
    fdnReverbSetDecay(r, 0.0);
    // A NaN is ignored, so the decay set just before stays.
    fdnReverbSetDecay(r, std::nan(""));
    EXPECT_EQ(r->decay, 0.0);
    // At decay 0 nothing is fed back, so the impulse comes out at 1559 and at 2049 and not again;
    // the lines of 1453 and 2027 samples do not show in the output. 5000 ticks are enough to catch
    // a second trip, which even the longest line would finish by 4098.
    for (int i = 0; i < 5000; ++i) {
        f64 y = fdnReverbTick(r, i == 0 ? 1.0 : 0.0);
        if (i == 1559) {
            EXPECT_NEAR(y, -1.41421, 1e-5);
        } else if (i == 2049) {
            EXPECT_NEAR(y, 1.41421, 1e-5);
        } else {
            EXPECT_NEAR(y, 0.0, 1e-12) << i;
        }
    }
    fdnReverbFree(r);
    fdnReverbFree(nullptr);
}

// At one metre the attenuation gives 0.5, and the phase stage without delay and with a wet mix of
// 0.5 gives 1.5, so the peak is 0.5 * 1.5 = 0.75. Over this distance the air takes next to nothing
// from a 1 kHz tone. The second half checks that a disabled reverb passes its input on.
TEST(MotionAndReverb, DefaultsAtOneMetreGiveThreeQuarters) {
    EffectRig rig;
    VoiceGeometry g;
    g.relativePosition = {1, 0, 0};
    g.distance = 1;
    MotionSimulator m;
    ASSERT_TRUE(m.init(&rig.context, &g));
    m.update();
    std::vector<f32> in(128), out(128);
    f64 peak = 0;
    for (u32 b = 0; b < 400; ++b) {
        for (u32 i = 0; i < 128; ++i) {
            // b * 128 + i keeps the sine running across the block borders; a jump there would add
            // other frequencies.
            in[i] = static_cast<f32>(std::sin(2 * kPi * 1000.0 * (b * 128 + i) / 48000.0));
        }
        m.process(in.data(), out.data());
        // The first 0.8 s are skipped, which leaves time for ramps and delays to settle.
        if (b > 300) {
            for (f32 s : out) {
                peak = std::max(peak, std::fabs(static_cast<f64>(s)));
            }
        }
    }
    EXPECT_NEAR(peak, 0.75, 0.0075);
    m.release();

    Reverb3D r;
    // The reverb network prints when it is created, and the capture keeps that text out of the
    // test output.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(r.init(&rig.context, &g));
    testing::internal::GetCapturedStdout();
    // Switched off, the reverb has to copy its input without changing a sample.
    r.setParameter(0, 0.0f);
    r.process(in.data(), out.data());
    EXPECT_EQ(in, out);
    r.release();
}
