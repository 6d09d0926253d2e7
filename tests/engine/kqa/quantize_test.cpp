#include "engine/kqa/quantize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace kelvo {
namespace {

TEST(QuantizeTest, FixedPointCodesAndWidths) {
    struct Case {
        f32 x;
        i32 code;
        i8 bits;
    };
    const Case cases[] = {
        {0.0f, 0, 1},
        {-1.5f, -384, 10},
        {0.5f, 128, 9},
        {1.0f / 256.0f, 1, 2},
        {-1.0f / 256.0f, -1, 2},
        {0.9999f, 255, 9},              // truncated toward zero
        {1048575.0f, 268435200, 29},    // just below 2^28 as a code
        {1048576.0f, 268435456, 32},    // 2^28: 32 bits, no sign bit added
        {-8388607.0f, -2147483392, 32}, // the largest magnitude the encoder writes
    };
    for (const Case& c : cases) {
        i8 bits = 0;
        EXPECT_EQ(static_cast<i32>(floatToFixed8(c.x, &bits)), c.code) << c.x;
        EXPECT_EQ(bits, c.bits) << c.x;
    }
    // Outside the 32-bit code it saturates instead of overflowing (UBSan).
    i8 bits = 0;
    EXPECT_EQ(static_cast<i32>(floatToFixed8(1e10f, &bits)), 2147483647);
    EXPECT_EQ(bits, 32);
    EXPECT_EQ(static_cast<i32>(floatToFixed8(-1e10f, &bits)), -2147483647);
    EXPECT_EQ(static_cast<i32>(floatToFixed8(std::numeric_limits<f32>::quiet_NaN(), &bits)), 0);
    EXPECT_EQ(bits, 1);
}

TEST(QuantizeTest, SignMagnitudeValues) {
    // -1.5 is written as 384 with bit R-1 set.
    EXPECT_EQ(fixed8ToFloat(384u | (1u << 9), 10), -1.5f);
    EXPECT_EQ(fixed8ToFloat(384u | (1u << 11), 12), -1.5f);
    EXPECT_EQ(fixed8ToFloat(128, 9), 0.5f);
    EXPECT_EQ(fixed8ToFloat(0, 1), 0.0f);
    EXPECT_EQ(fixed8ToFloat(1, 1), -0.0f); // the sign bit alone
    EXPECT_EQ(fixed8ToFloat(0xFFFFFFFFu, 32), -static_cast<f32>(0x7FFFFFFF) / 256.0f);
    // A 0-bit value is 0, whatever the code; wider than 32 is all magnitude.
    EXPECT_EQ(fixed8ToFloat(0, 0), 0.0f);
    EXPECT_EQ(fixed8ToFloat(0xFFFFFFFFu, 0), 0.0f);
    EXPECT_EQ(fixed8ToFloat(512, 100), 2.0f);
}

TEST(QuantizeTest, BitsFor) {
    const std::pair<u32, u32> cases[] = {{0, 1},   {1, 1},     {2, 2},          {3, 2},          {255, 8},
                                         {256, 9}, {65535, 16}, {0x40000000u, 31}, {0x80000000u, 32}, {0xFFFFFFFFu, 32}};
    for (auto [v, n] : cases) {
        EXPECT_EQ(bitsFor(v), n) << v;
    }
}

TEST(QuantizeTest, CodesAtTheEdgesOfTheRange) {
    struct Case {
        u32 bits;
        f32 x, min, max;
        u32 code;
    };
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const Case cases[] = {
        {8, 0.5f, 0.0f, 1.0f, 128},
        {8, 1.0f, 0.0f, 1.0f, 255},        // the top clamps to 2^bits - 1
        {8, 2.0f, 0.0f, 1.0f, 255},        // above max
        {8, -1.0f, 0.0f, 1.0f, 0},         // below min: no negative conversion
        {8, 1.0f, 1.0f, 1.0f, 0},          // a span of 0: no 0 / 0
        {8, 1.0f, 2.0f, 1.0f, 0},          // a negative span
        {8, nan, 0.0f, 1.0f, 0},           // not a number
        {0, 0.7f, 0.0f, 1.0f, 0},          // no bits, one code
        {32, 1.0f, 0.0f, 1.0f, 0xFFFFFFFFu}, // 2^32 - 1 has no float of its own
        {28, 0.25f, 0.0f, 1.0f, 1u << 26},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quantizeValue(c.bits, c.x, c.min, c.max), c.code) << c.bits << " " << c.x;
    }
}

TEST(QuantizeTest, ErrorsUseTheLowerEdgeOfEachCell) {
    // Over [0, 1] at 1 bit: 0.4 -> code 0 -> 0; 0.9 -> code 1 -> 0.5.
    const f32 data[] = {0.4f, 7.0f, 0.9f, 7.0f};
    EXPECT_FLOAT_EQ(maxQuantizationError2(data, 2, 0, 1, 0.0f, 1.0f), 0.4f);
    const f32 three[] = {0.0f, 0.0f, 0.75f};
    EXPECT_FLOAT_EQ(maxQuantizationError3(three, 1, 2, 2, 0.0f, 1.0f), 0.0f);
    const f32 four[] = {0.0f, 0.0f, 0.0f, 0.3f};
    EXPECT_FLOAT_EQ(maxQuantizationError4(four, 1, 3, 1, 0.0f, 1.0f), 0.3f);
}

TEST(QuantizeTest, WidthChoice) {
    setQuantizationTolerance(0.001f);
    {
        // The same multiple of 1/256 everywhere: width 0, the range that value.
        std::vector<f32> data;
        for (int i = 0; i < 10; ++i) {
            data.insert(data.end(), {0.5f, static_cast<f32>(i), -3.0f / 256.0f});
        }
        f32 mins[3], maxs[3];
        u8 bits[3];
        chooseQuantizationBits3(data.data(), 10, mins, maxs, bits);
        EXPECT_EQ(bits[0], 0);
        EXPECT_EQ(mins[0], 0.5f);
        EXPECT_EQ(maxs[0], 0.5f);
        EXPECT_EQ(bits[2], 0);
        EXPECT_EQ(mins[2], -3.0f / 256.0f);
        // 0..9 in steps of 1 over [0, 9] within 0.001.
        EXPECT_GT(bits[1], 0);
        EXPECT_LE(maxQuantizationError3(data.data(), 10, 1, bits[1], mins[1], maxs[1]), 0.001f);
        EXPECT_GT(maxQuantizationError3(data.data(), 10, 1, bits[1] - 1, mins[1], maxs[1]), 0.001f);
    }
    {
        // Ranges are snapped outward to 1/256.
        const f32 data[] = {0.1f, 0.2f, 0.3f, 0.4f};
        f32 mins[2], maxs[2];
        u8 bits[2];
        chooseQuantizationBits2(data, 2, mins, maxs, bits);
        EXPECT_EQ(mins[0], std::floor(0.1f * 256.0f) / 256.0f);
        EXPECT_EQ(maxs[0], std::ceil(0.3f * 256.0f) / 256.0f);
        EXPECT_LE(mins[1], 0.2f);
        EXPECT_GE(maxs[1], 0.4f);
    }
    {
        // A range reaching the float limit: every width 32.
        const f32 data[] = {0.0f, 0.0f, 0.0f, 0.0f, 3.4028235e38f, 0.0f, 0.0f, 1.0f};
        f32 mins[4], maxs[4];
        u8 bits[4];
        chooseQuantizationBits4(data, 2, mins, maxs, bits);
        for (u32 k = 0; k < 4; ++k) {
            EXPECT_EQ(bits[k], 32) << k;
        }
    }
    {
        // A span no width up to 28 can hold within the tolerance keeps 32.
        // (Its two ends alone would fit: min and the top code reconstruct
        // exactly once 2^bits - 1 rounds to 2^bits in float.)
        std::vector<f32> data;
        for (int i = 0; i <= 100; ++i) {
            data.insert(data.end(), {static_cast<f32>(i) * 9999.37f, 0.0f});
        }
        f32 mins[2], maxs[2];
        u8 bits[2];
        chooseQuantizationBits2(data.data(), 101, mins, maxs, bits);
        EXPECT_EQ(bits[0], 32);
        EXPECT_EQ(bits[1], 0);
    }
}

} // namespace
} // namespace kelvo
