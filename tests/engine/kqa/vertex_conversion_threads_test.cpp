/*
 * Checks the conversion of float vertex data into packed integers and the pool of slots that holds
 * the converted copies. Between beginVertexConversion and endVertexConversion, convertVertexFormat
 * either returns a packed copy and rewrites the entry's kind, or returns the source pointer and
 * leaves the entry alone. The threads share one pool, so begin also waits until another thread's
 * build has ended, and a copy has to be read before end. The last two tests run builds on several
 * threads to show that they do not disturb each other's copies.
 */
#include "engine/kqa/vertex_conversion.h"

#include "support/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

TEST(VertexConversionTest, PacksTruncatedThenClamped) {
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    beginVertexConversion();
    {
        // Two vertices of kind 22 give six values. Each is scaled by 32767, cut toward zero and
        // then clamped: 0.5 gives 16383.5 and so 16383, -0.99999 gives -32766.67 and so -32766,
        // while -1.5 gives about -49150 and stops at -32768. NaN has no integer value and must
        // come out as 0.
        const f32 normals[] = {0.5f, 1.5f, -1.5f, -0.99999f, 0.0f, nan};
        VertexElement entry{VA_NORMAL, 22};
        const i16* out = static_cast<const i16*>(convertVertexFormat(2, entry, 13, normals));
        ASSERT_NE(static_cast<const void*>(out), static_cast<const void*>(normals));
        EXPECT_EQ(entry.kind, 13u);
        const i16 expected[] = {16383, 32767, -32768, -32766, 0, 0};
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(out[i], expected[i]) << i;
        }
    }
    {
        // The scale is 65535 and the range starts at 0: 0.5 gives 32767.5 and is cut to 32767, and
        // -0.1 stops at 0.
        const f32 weights[] = {0.5f, 1.5f, -0.1f, 1.0f};
        VertexElement entry{VA_BLEND_WEIGHTS, 23};
        const u16* out = static_cast<const u16*>(convertVertexFormat(1, entry, 19, weights));
        EXPECT_EQ(entry.kind, 19u);
        const u16 expected[] = {32767, 65535, 0, 65535};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(out[i], expected[i]) << i;
        }
    }
    {
        const f32 colour[] = {0.5f, 1.0f, 2.0f, -3.0f};
        VertexElement entry{VA_COLOR, 23};
        const u8* out = static_cast<const u8*>(convertVertexFormat(1, entry, 3, colour));
        EXPECT_EQ(entry.kind, 3u);
        const u8 expected[] = {127, 255, 255, 0};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(out[i], expected[i]) << i;
        }
    }
    {
        // Target 2 applies no scale: 7.9 is cut to 7 and 300 stops at 255, whereas target 3 above
        // multiplies by 255 first.
        const f32 blend[] = {7.9f, 300.0f, 0.0f, 255.0f};
        VertexElement entry{VA_BLEND_INDICES, 23};
        const u8* out = static_cast<const u8*>(convertVertexFormat(1, entry, 2, blend));
        EXPECT_EQ(entry.kind, 2u);
        const u8 expected[] = {7, 255, 0, 255};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(out[i], expected[i]) << i;
        }
    }
    {
        // Float targets, the same kind, packed sources and pairs the reader
        // never chooses: the data unchanged, the entry alone.
        const f32 data[] = {1, 2, 3, 4};
        struct Case {
            u32 kind;
            u32 target;
        };
        const Case cases[] = {{22, 22}, {23, 23}, {22, 23}, {21, 22}, {13, 13}, {3, 2}, {22, 19}, {22, 3}, {23, 13}};
        for (const Case& c : cases) {
            VertexElement entry{VA_POSITION, c.kind};
            EXPECT_EQ(convertVertexFormat(1, entry, c.target, data), data) << c.kind << " to " << c.target;
            EXPECT_EQ(entry.kind, c.kind);
        }
    }
    endVertexConversion();
    for (u32 f = 0; f < kVertexElementKindCount; ++f) {
        EXPECT_EQ(isPackedVertexFormat(f), f == 2 || f == 3 || f == 13 || f == 19) << f;
    }
}

TEST(VertexConversionTest, TheTenSlotsOfOneMesh) {
    std::vector<f32> data(40, 0.5f);
    beginVertexConversion();
    for (int i = 0; i < 10; ++i) {
        // The entry is rebuilt each round because a successful conversion changes its kind to 3,
        // and a packed source is not converted again.
        VertexElement entry{VA_COLOR, 23};
        EXPECT_NE(convertVertexFormat(10, entry, 3, data.data()), data.data()) << i;
    }
    // An eleventh conversion finds no slot: the float data stays.
    VertexElement entry{VA_COLOR, 23};
    EXPECT_EQ(convertVertexFormat(10, entry, 3, data.data()), data.data());
    EXPECT_EQ(entry.kind, 23u);
    endVertexConversion();
    // The next mesh starts with every slot free.
    beginVertexConversion();
    EXPECT_NE(convertVertexFormat(10, entry, 3, data.data()), data.data());
    endVertexConversion();
}

TEST(VertexConversionTest, ASecondBuildWaitsForTheFirstsEnd) {
    std::atomic<bool> trying{false};
    std::atomic<bool> entered{false};
    const f32 colour[] = {0.5f, 0.5f, 0.5f, 0.5f};
    beginVertexConversion();
    VertexElement first{VA_COLOR, 23};
    const u8* mine = static_cast<const u8*>(convertVertexFormat(1, first, 3, colour));
    std::thread second([&] {
        test::nameCurrentThread("conv_second");
        trying = true;
        beginVertexConversion();
        entered = true;
        VertexElement entry{VA_COLOR, 23};
        const u8* theirs = static_cast<const u8*>(convertVertexFormat(1, entry, 3, colour));
        EXPECT_EQ(theirs[0], 127);
        endVertexConversion();
    });
    // The deadline keeps the loop from spinning forever if the second thread never gets to run.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!trying && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(trying);
    // While the first build holds the pool the second blocks on it (asleep
    // in the lock), and the first build's copy stays whole.
    ASSERT_TRUE(test::waitUntilAsleep("conv_second"));
    EXPECT_FALSE(entered);
    EXPECT_EQ(mine[3], 127);
    endVertexConversion();
    second.join();
    EXPECT_TRUE(entered);
}

TEST(VertexConversionTest, BuildsOnSeveralThreadsTakeTurns) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&wrong, t] {
            // Each thread fills in its own value, so a copy overwritten by another thread is
            // noticed: t = 1 expects 0.25 * 65535 = 16383.75 cut to 16383, and t = 3 expects
            // 49151.
            std::vector<f32> data(64 * 4, static_cast<f32>(t) / 4.0f);
            for (int round = 0; round < 50; ++round) {
                beginVertexConversion();
                VertexElement entry{VA_BLEND_WEIGHTS, 23};
                const u16* out = static_cast<const u16*>(convertVertexFormat(64, entry, 19, data.data()));
                // The copy belongs to this thread only until endVertexConversion, so the
                // comparison has to stay inside the pair.
                for (int i = 0; i < 64 * 4; ++i) {
                    if (out[i] != static_cast<u16>(std::trunc(static_cast<f32>(t) / 4.0f * 65535.0f))) {
                        ++wrong;
                    }
                }
                endVertexConversion();
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    EXPECT_EQ(wrong, 0);
}

} // namespace
} // namespace kelvo
