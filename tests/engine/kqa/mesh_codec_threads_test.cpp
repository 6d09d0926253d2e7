/*
 * Encodes one random mesh on the main thread to get reference bytes, then has four threads encode
 * that same mesh five times each and counts the results that fail or differ from the reference.
 * The test passes only if that count is zero after the join.
 */
#include "engine/kqa/mesh_codec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

TEST(MeshCodecThreadsTest, ConcurrentEncodesWriteWhatOneThreadWrites) {
    // The encoders share one de-duplication table; each encode holds it
    // whole, so tools saving models on several threads get the same bytes.
    std::mt19937 random(3);
    std::uniform_real_distribution<f32> unit(-1.0f, 1.0f);
    VertexAttributeSet mesh;
    const u32 count = 2000;
    ASSERT_TRUE(mesh.attributes[VA_POSITION].resize(count * 3));
    ASSERT_TRUE(mesh.attributes[VA_TEXCOORD].resize(count * 2));
    // Four values give at most 16 distinct coordinate pairs over 2000 vertices, so duplicates are
    // certain.
    const f32 values[4] = {0.1f, 0.35f, 0.6f, 0.85f};
    for (u32 i = 0; i < count * 3; ++i) {
        mesh.attributes[VA_POSITION][i] = unit(random);
    }
    for (u32 i = 0; i < count * 2; ++i) {
        mesh.attributes[VA_TEXCOORD][i] = values[random() % 4];
    }
    BitStream reference;
    ASSERT_TRUE(encodeMeshVertices(reference, mesh, 1.0f));
    std::vector<u8> expected(reference.bytes(), reference.bytes() + reference.byteCount());

    std::atomic<int> different{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 5; ++round) {
                BitStream out;
                // The size comparison comes before memcmp, which would otherwise read past a
                // shorter output.
                if (!encodeMeshVertices(out, mesh, 1.0f) || out.byteCount() != expected.size() ||
                    std::memcmp(out.bytes(), expected.data(), expected.size()) != 0) {
                    ++different;
                }
            }
        });
    }
    // The threads hold references to locals, so they must finish before the count is read and the
    // test returns.
    for (std::thread& th : threads) {
        th.join();
    }
    EXPECT_EQ(different, 0);
}

} // namespace
} // namespace kelvo
