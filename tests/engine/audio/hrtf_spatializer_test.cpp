// The HRTF spatializer on its own: the nearest-record search, the delay
// lines and the section cascades, against brute force and double-precision
// chains computed here, with records from the head-model writer.

#include "engine/audio/hrtf_spatializer.h"
#include "hrtf_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace kelvo;

namespace {

// Feeds hand-made records to one spatializer at a time and compares it with references worked out
// here. Each test follows the same order: setRecords() builds the search tree, select() picks the
// nearest record and loads its delay, gains and sections, and a process call runs samples through
// them. A record's fields are two keys (0 and 1), a delay in milliseconds (2), then gain and 30
// section coefficients for chain A (3 and 4 to 33) and for chain B (34 and 35 to 64). Chain A
// fills the even output samples and chain B the odd ones.
constexpr f32 kNaN = std::numeric_limits<f32>::quiet_NaN();
constexpr f32 kInf = std::numeric_limits<f32>::infinity();

// Only the keys and the two gains differ from the identity record, so such records serve the
// search tests, where the filters play no part.
hrtf::Record keyed(f32 a, f32 b, f32 gain = 1.0f) {
    hrtf::Record r = hrtf::identityRecord(0, 0);
    r.v[0] = a;
    r.v[1] = b;
    r.v[3] = gain;
    r.v[34] = gain;
    return r;
}

// The squared distance on the plain key values, without wrapping angles. The search tests pass
// both sides of a comparison through this one function, which is why they can ask for exact
// equality.
f32 distance(const hrtf::Record& r, f32 a, f32 b) {
    f32 da = a - r.v[0];
    f32 db = b - r.v[1];
    return da * da + db * db;
}

// The record index the spatializer reports, set from records.
i32 selectFrom(const std::vector<hrtf::Record>& records, f32 a, f32 b) {
    HrtfSpatializer h(48000.0f);
    EXPECT_TRUE(h.setRecords(records.data(), static_cast<u32>(records.size()), 1));
    h.select(1, a, b);
    return h.selectedRecord();
}

// One input sample feeds both chains, so the output holds two values per input sample.
std::vector<f32> renderMono(HrtfSpatializer& h, const std::vector<f32>& in) {
    std::vector<f32> out(in.size() * 2);
    h.processMono(in.data(), out.data(), static_cast<u32>(in.size()));
    return out;
}

std::vector<f32> impulse(u32 n, u32 at = 0) {
    std::vector<f32> v(n, 0.0f);
    v[at] = 1.0f;
    return v;
}

// The same cascade in double: sections of record fields [first, first + 30).
std::vector<f64> doubleChain(const hrtf::Record& r, u32 first, f64 gain, const std::vector<f32>& in) {
    std::vector<f64> x(in.begin(), in.end());
    for (u32 k = 0; k < 6; ++k) {
        // Each section holds b0, b1, b2, a1, a2 with a0 taken as 1, and its output is the next
        // section's input. For first = 4 the sections start at fields 4, 9, 14, 19, 24 and 29,
        // ending at 33, just before B's gain at 34.
        const f32* c = &r.v[first + 5 * k];
        std::vector<f64> y(x.size());
        f64 x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            y[i] = c[0] * x[i] + c[1] * x1 + c[2] * x2 - c[3] * y1 - c[4] * y2;
            x2 = x1;
            x1 = x[i];
            y2 = y1;
            y1 = y[i];
        }
        x = y;
    }
    for (f64& v : x) {
        v *= gain;
    }
    return x;
}

} // namespace

TEST(HrtfSpatializer, LinesHoldTenMillisecondsAndTheTreeIsAPowerOfTwo) {
    HrtfSpatializer h(48000.0f);
    // Ten milliseconds are 480 samples at 48000 Hz and 441 at 44100 Hz; one more slot lets the
    // full delay be read.
    EXPECT_EQ(h.lineLength(), 481u);
    EXPECT_EQ(HrtfSpatializer(44100.0f).lineLength(), 442u);
    std::vector<hrtf::Record> five(5, keyed(0, 0));
    ASSERT_TRUE(h.setRecords(five.data(), 5, 7));
    EXPECT_EQ(h.treeSize(), 8u);
    EXPECT_EQ(h.flag(), 7u);
    // An empty set is accepted and replaces the earlier five records, so nothing of the old tree
    // may stay.
    ASSERT_TRUE(h.setRecords(nullptr, 0, 1));
    EXPECT_EQ(h.treeSize(), 0u);
}

TEST(HrtfSpatializer, TreeSearchFindsTheBruteForceNearest) {
    std::mt19937 rng(1234);
    std::uniform_real_distribution<f32> az(-180.0f, 180.0f);
    std::uniform_real_distribution<f32> el(-90.0f, 90.0f);
    for (u32 set = 0; set < 40; ++set) {
        std::vector<hrtf::Record> records;
        // The set sizes run from 1 (set 0) up to 93 (set 27, as 189 % 97 is 92), so both a lone
        // record and trees that are not full are searched.
        u32 n = 1 + set * 7 % 97;
        for (u32 i = 0; i < n; ++i) {
            // Some keys on a coarse grid, so that ties and equal keys occur.
            f32 a = i % 3 == 0 ? std::round(az(rng) / 30.0f) * 30.0f : az(rng);
            records.push_back(keyed(a, el(rng)));
        }
        HrtfSpatializer h(48000.0f);
        ASSERT_TRUE(h.setRecords(records.data(), n, 1));
        for (u32 q = 0; q < 50; ++q) {
            f32 a = az(rng);
            f32 b = el(rng);
            f32 best = std::numeric_limits<f32>::max();
            for (const hrtf::Record& r : records) {
                best = std::min(best, distance(r, a, b));
            }
            h.select(1, a, b);
            ASSERT_GE(h.selectedRecord(), 0);
            // Distances are compared, not indexes: with equal keys or ties several records are
            // right answers, and the search may report any of them.
            EXPECT_EQ(distance(records[h.selectedRecord()], a, b), best) << "set " << set << " query " << q;
        }
    }
}

TEST(HrtfSpatializer, SpeakerDirectionsAndTies) {
    // Speaker k's direction finds record k, whatever the file order.
    std::vector<hrtf::Record> four = {keyed(45, -45, 1), keyed(45, 45, 2), keyed(135, -45, 3), keyed(135, 45, 4)};
    const f32 dirs[4][2] = {{45, -45}, {45, 45}, {135, -45}, {135, 45}};
    for (u32 k = 0; k < 4; ++k) {
        EXPECT_EQ(selectFrom(four, dirs[k][0], dirs[k][1]), static_cast<i32>(k));
    }
    std::vector<hrtf::Record> reversed(four.rbegin(), four.rend());
    for (u32 k = 0; k < 4; ++k) {
        // Reversing the file moves record k to place 3 - k; the reported index is the place in the
        // file, not in the tree.
        EXPECT_EQ(selectFrom(reversed, dirs[k][0], dirs[k][1]), static_cast<i32>(3 - k));
    }
    // Two records at the same distance: (44, -45) is found first either way.
    std::vector<hrtf::Record> tie = {keyed(44, -45), keyed(46, -45)};
    EXPECT_EQ(selectFrom(tie, 45, -45), 0);
    std::vector<hrtf::Record> tie2 = {keyed(46, -45), keyed(44, -45)};
    EXPECT_EQ(selectFrom(tie2, 45, -45), 1);
    // No wrap-around: 179 is far from -179.
    std::vector<hrtf::Record> wrap = {keyed(-179, 0), keyed(100, 0)};
    // 179 - (-179) is 358 while 179 - 100 is 79, so record 1 wins although -179 is only two
    // degrees away on a circle.
    EXPECT_EQ(selectFrom(wrap, 179, 0), 1);
}

TEST(HrtfSpatializer, NonNumberKeysSortLastAndTheNearestFiniteRecordWins) {
    std::vector<hrtf::Record> records = {keyed(kNaN, 0),     keyed(40, -40),   keyed(kInf, kNaN),  keyed(kNaN, kNaN),
                                         keyed(130, 50),     keyed(-kInf, 45), keyed(50, 40),      keyed(140, -50),
                                         keyed(0, kInf),     keyed(kNaN, 45),  keyed(-0.0f, 0.0f), keyed(0.0f, -0.0f)};
    const f32 dirs[5][2] = {{45, -45}, {45, 45}, {135, -45}, {135, 45}, {0, 0}};
    for (const auto& d : dirs) {
        i32 best = -1;
        f32 bestDistance = std::numeric_limits<f32>::max();
        for (size_t i = 0; i < records.size(); ++i) {
            f32 dd = distance(records[i], d[0], d[1]);
            // A NaN key makes the distance NaN and an infinite one makes it infinite or NaN, so
            // such records never become the reference. For the query (45, -45) the winner is (40,
            // -40) at 25 + 25 = 50.
            if (std::isfinite(dd) && dd < bestDistance) {
                bestDistance = dd;
                best = static_cast<i32>(i);
            }
        }
        i32 got = selectFrom(records, d[0], d[1]);
        ASSERT_GE(got, 0);
        // The records at -0 and 0 tie for the query (0, 0), so again only the distance is fixed.
        EXPECT_EQ(distance(records[got], d[0], d[1]), bestDistance) << d[0] << ", " << d[1] << " best " << best;
    }
}

TEST(HrtfSpatializer, EmptyTableIsSilent) {
    HrtfSpatializer h(48000.0f);
    ASSERT_TRUE(h.setRecords(nullptr, 0, 1));
    h.select(1, 45, -45);
    // -1 stands for no record; the render below then gives zeros although its input is 0.5
    // throughout.
    EXPECT_EQ(h.selectedRecord(), -1);
    EXPECT_EQ(h.wholeDelay(), 0u);
    for (f32 v : renderMono(h, std::vector<f32>(256, 0.5f))) {
        ASSERT_EQ(v, 0.0f);
    }
}

TEST(HrtfSpatializer, DelaysAreWholeSamplesWhenCloseAndStayInsideTheLines) {
    struct Case {
        f32 ms;
        u32 whole;
        f32 fraction;
    };
    // Milliseconds times 48 give samples: 0.51 ms is 24.48, split into 24 and 0.48, and 9.99 ms is
    // 479.52. Values above 10 ms, infinity included, are held at 480, the last slot of the
    // 481-sample line. Negative values and NaN become 0.
    const Case cases[] = {
        {0.0f, 0, 0.0f},          {0.5f, 24, 0.0f},   {0.51f, 24, 0.48f}, {1.0f / 48.0f, 1, 0.0f},
        {-1.0f, 0, 0.0f},         {9.99f, 479, 0.52f}, {10.0f, 480, 0.0f}, {1e9f, 480, 0.0f},
        {kNaN, 0, 0.0f},          {-kInf, 0, 0.0f},   {kInf, 480, 0.0f},
    };
    for (const Case& c : cases) {
        hrtf::Record r = hrtf::identityRecord(45, -45);
        r.v[2] = c.ms;
        HrtfSpatializer h(48000.0f);
        ASSERT_TRUE(h.setRecords(&r, 1, 1));
        h.select(1, 45, -45);
        EXPECT_EQ(h.wholeDelay(), c.whole) << c.ms;
        EXPECT_NEAR(h.delayFraction(), c.fraction, 1e-3) << c.ms;
        // 1200 frames pass the end of the 481-sample lines twice, so wrapping is covered even at
        // the longest delay.
        std::vector<f32> out = renderMono(h, impulse(1200));
        for (f32 v : out) {
            ASSERT_TRUE(std::isfinite(v)) << c.ms;
        }
        // Fractional delays spread the impulse over many frames; here they are only checked for
        // finite output.
        if (c.fraction == 0.0f) {
            // A whole delay moves the impulse exactly, with no all-pass step.
            for (u32 i = 0; i < 1200; ++i) {
                f32 expected = i == c.whole ? 1.0f : 0.0f;
                ASSERT_EQ(out[2 * i], expected) << c.ms << " at " << i;
                ASSERT_EQ(out[2 * i + 1], expected) << c.ms << " at " << i;
            }
        }
    }
}

TEST(HrtfSpatializer, FractionalDelayIsTheFirstOrderAllPass) {
    hrtf::Record r = hrtf::identityRecord(45, -45);
    r.v[2] = 0.51f;
    HrtfSpatializer h(48000.0f);
    ASSERT_TRUE(h.setRecords(&r, 1, 1));
    h.select(1, 45, -45);
    const f64 f = 0.48;
    // 0.52 / 1.48 is about 0.351. A fraction near 0 would bring this close to 1, and a fraction
    // near 1 close to 0.
    const f64 c = (1.0 - f) / (1.0 + f);
    EXPECT_NEAR(h.allpassCoefficient(), c, 1e-4);
    std::vector<f32> in = impulse(200);
    std::vector<f32> out = renderMono(h, in);
    f64 x1 = 0, y1 = 0;
    for (u32 i = 0; i < 200; ++i) {
        f64 s = i >= 24 ? in[i - 24] : 0.0;
        // The whole 24 samples are taken off first, then the all-pass adds the 0.48. The impulse
        // gives about 0.351 at frame 24 and 1 - 0.351 * 0.351, about 0.877, at frame 25.
        f64 y = c * (s - y1) + x1;
        x1 = s;
        y1 = y;
        ASSERT_NEAR(out[2 * i], y, 1e-4) << i;
    }
}

TEST(HrtfSpatializer, CascadeMatchesADoublePrecisionChain) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<f32> u(-1.0f, 1.0f);
    std::vector<f32> in(2 * 800);
    for (f32& v : in) {
        v = u(rng) * 0.25f;
    }
    std::vector<f32> a(800), b(800);
    // The spatializer takes the two inputs interleaved; the reference chains need them apart.
    for (u32 i = 0; i < 800; ++i) {
        a[i] = in[2 * i];
        b[i] = in[2 * i + 1];
    }
    // Model records (k from 0 to 12) and one with feedback sections.
    std::vector<hrtf::Record> records = {hrtf::modelRecord(45, -45, 48000), hrtf::modelRecord(-60, 10, 48000),
                                         hrtf::modelRecord(5, 0, 48000), hrtf::modelRecord(0, 0, 48000)};
    hrtf::Record fb = hrtf::modelRecord(30, 0, 48000);
    // The feedback values keep all poles inside the unit circle, of size 0.5 for A and about 0.32
    // for B, so errors die out and the tolerance holds over all 800 frames.
    for (u32 k = 0; k < 6; ++k) {
        fb.v[4 + 5 * k + 3] = -0.5f; // a1
        fb.v[4 + 5 * k + 4] = 0.25f; // a2
        fb.v[35 + 5 * k + 3] = 0.3f;
        fb.v[35 + 5 * k + 4] = 0.1f;
    }
    // Gains that differ in size and sign would expose a swap of the two chains.
    fb.v[3] = 0.75f;
    fb.v[34] = -1.5f;
    records.push_back(fb);
    for (const hrtf::Record& r : records) {
        HrtfSpatializer h(48000.0f);
        ASSERT_TRUE(h.setRecords(&r, 1, 1));
        h.select(1, r.v[0], r.v[1]);
        std::vector<f32> out(2 * 800);
        // In two calls: the histories carry over.
        h.processPair(in.data(), out.data(), 300);
        // 600 floats are the 300 frames of the first call. Histories cleared between the calls
        // would show as a jump from frame 300 on.
        h.processPair(in.data() + 600, out.data() + 600, 500);
        std::vector<f64> ea = doubleChain(r, 4, r.v[3], a);
        std::vector<f64> eb = doubleChain(r, 35, r.v[34], b);
        for (u32 i = 0; i < 800; ++i) {
            ASSERT_NEAR(out[2 * i], ea[i], 1e-5) << r.v[0] << " A " << i;
            ASSERT_NEAR(out[2 * i + 1], eb[i], 1e-5) << r.v[0] << " B " << i;
        }
    }
}

TEST(HrtfSpatializer, IdentityRecordsGiveGainTimesTheDelayedInput) {
    hrtf::Record r = hrtf::identityRecord(135, 45);
    r.v[2] = 0.5f;
    r.v[3] = 0.5f;
    r.v[34] = -2.0f;
    HrtfSpatializer h(48000.0f);
    ASSERT_TRUE(h.setRecords(&r, 1, 1));
    h.select(1, 135, 45);
    std::vector<f32> in(2 * 300);
    for (u32 i = 0; i < 300; ++i) {
        // The two inputs repeat after 17 and 5 frames with opposite signs, so a crossed channel or
        // a wrong delay cannot match by chance for long.
        in[2 * i] = static_cast<f32>(i % 17) * 0.01f;
        in[2 * i + 1] = -static_cast<f32>(i % 5) * 0.1f;
    }
    std::vector<f32> out(2 * 300);
    h.processPair(in.data(), out.data(), 300);
    for (u32 i = 0; i < 300; ++i) {
        // 0.5 ms at 48000 Hz is 24 samples, and the lines start out empty, so the first 24 frames
        // are zero.
        f32 ea = i >= 24 ? 0.5f * in[2 * (i - 24)] : 0.0f;
        f32 eb = i >= 24 ? -2.0f * in[2 * (i - 24) + 1] : 0.0f;
        ASSERT_FLOAT_EQ(out[2 * i], ea) << i;
        ASSERT_FLOAT_EQ(out[2 * i + 1], eb) << i;
    }
}

TEST(HrtfModel, SectionsAreTheExactProductOfTheModelPolynomials) {
    // 1 + g z^-k for A and +-(1 - g z^-k) for B, expanded from the sections.
    for (f64 az : {45.0, -45.0, 135.0, 10.0, -90.0, 0.0}) {
        hrtf::Ears e = hrtf::ears(az, az == 45.0 ? -45.0 : 0.0, 48000.0);
        hrtf::Record r = hrtf::modelRecord(az, az == 45.0 ? -45.0 : 0.0, 48000.0);
        std::vector<f32> out;
        HrtfSpatializer h(48000.0f);
        ASSERT_TRUE(h.setRecords(&r, 1, 1));
        h.select(1, r.v[0], r.v[1]);
        out = renderMono(h, impulse(40));
        // B carries the difference between the ears, so its sign turns when the source is nearer
        // the right ear, while A keeps the same form for both sides.
        f64 sign = e.leftNear ? 1.0 : -1.0;
        for (u32 i = 0; i < 40; ++i) {
            // The two terms are added, so with a delay of 0 both fall on frame 0: 1 + gain for A
            // and 1 - gain for B.
            f64 ea = (i == 0 ? 1.0 : 0.0) + (i == static_cast<u32>(e.delay) ? e.gain : 0.0);
            f64 eb = sign * ((i == 0 ? 1.0 : 0.0) - (i == static_cast<u32>(e.delay) ? e.gain : 0.0));
            ASSERT_NEAR(out[2 * i], ea, 1e-5) << az << " A " << i;
            ASSERT_NEAR(out[2 * i + 1], eb, 1e-5) << az << " B " << i;
        }
    }
    hrtf::Ears speaker = hrtf::ears(45, -45, 48000);
    EXPECT_NEAR(speaker.s, 0.5, 1e-12);
    // Six second-order sections can hold a polynomial of degree 12 at most, so this direction uses
    // the whole cascade.
    EXPECT_EQ(speaker.delay, 12);
    EXPECT_NEAR(speaker.gain, 0.5623, 1e-4);
}
