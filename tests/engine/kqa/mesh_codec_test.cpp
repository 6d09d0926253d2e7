/*
 * Checks the bit-packed mesh format from both sides. Encoder output is compared with hand-built
 * bytes or decoded again and compared within tolerances, while blocks that no encoder writes are
 * put together field by field and must be refused by the decoder. A vertex block starts with a
 * 24-bit count and, unless it is empty, a 16-bit attribute mask, followed by one stream for each
 * attribute present; float streams open with a 4-bit mode that sets their layout. An index block
 * has a 32-bit count and a 2-bit kind. Blocks can share one bit stream: the decoder reports the
 * end bit, which is the start of the next block.
 */
#include "engine/kqa/mesh_codec.h"

#include "engine/kqa/quantize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace kelvo {
namespace {

// Takes whole bytes, so the last one includes the padding bits: 91 bits give 12 bytes.
std::vector<u8> bytesOf(const BitStream& s) { return std::vector<u8>(s.bytes(), s.bytes() + s.byteCount()); }

// An ASSERT leaves just this function, not the test that called it; it also requires the void
// return type.
void fill(Array<f32>& a, const std::vector<f32>& values) {
    ASSERT_TRUE(a.resize(static_cast<u32>(values.size())));
    std::memcpy(a.data(), values.data(), values.size() * sizeof(f32));
}

// Comparing bit patterns lets a NaN equal itself and keeps -0 apart from 0, neither of which a
// float comparison does.
u32 bitsOf(f32 v) {
    u32 b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Decodes the bytes as a block of their own (attached with their length).
u32 decodeBlock(const std::vector<u8>& bytes, VertexAttributeSet& mesh, u32 copies = 1, u32 limit = 1u << 20) {
    BitStream in;
    in.attachRead(bytes.data(), bytes.size());
    return decodeVertexStreams(in, mesh, copies, limit);
}

TEST(MeshCodecTest, AConstantPositionBlockIsExactlyTheHandBuiltBytes) {
    // count 4 (24 bits), mask 0x1 (16), mode 4 (4), widths 0, 0, 0 (3 x 5),
    // R - 1 = 8 (5), three 9-bit minima 128: 91 bits.
    const std::vector<u8> expected = {0x04, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 0x40, 0x80, 0x00, 0x01, 0x02};
    // Fields are packed from the lowest bit up. R - 1 = 8 starts at bit 59 and so appears as 0x40
    // in byte 7. Each minimum is 0.5 * 256 = 128, and their set bits fall on bits 71, 80 and 89,
    // which gives 0x80, 0x01 and 0x02.
    VertexAttributeSet mesh;
    fill(mesh.attributes[VA_POSITION], std::vector<f32>(12, 0.5f));
    BitStream out;
    ASSERT_TRUE(encodeMeshVertices(out, mesh, 1.0f));
    EXPECT_EQ(out.bitCount(), 91u);
    EXPECT_EQ(bytesOf(out), expected);

    VertexAttributeSet decoded;
    // No vertex data follows the ranges: in constant mode the minimum is the value of all four
    // vertices.
    ASSERT_EQ(decodeBlock(expected, decoded), 4u);
    EXPECT_EQ(decoded.mask, 0x1u);
    ASSERT_EQ(decoded.attributes[VA_POSITION].count(), 12u);
    for (f32 v : decoded.attributes[VA_POSITION]) {
        EXPECT_EQ(v, 0.5f);
    }
    EXPECT_EQ(decoded.formats[VA_POSITION], 22u);
    for (u32 a = 1; a < VA_COUNT; ++a) {
        EXPECT_TRUE(decoded.attributes[a].isEmpty()) << a;
    }
}

TEST(MeshCodecTest, AnEmptyMeshIsTwentyFourZeroBits) {
    VertexAttributeSet mesh;
    BitStream out;
    ASSERT_TRUE(encodeMeshVertices(out, mesh, 1.0f));
    EXPECT_EQ(out.bitCount(), 24u);
    EXPECT_EQ(bytesOf(out), (std::vector<u8>{0, 0, 0}));
    // The old normals show that decoding an empty block clears the target instead of leaving it
    // alone.
    VertexAttributeSet decoded;
    fill(decoded.attributes[VA_NORMAL], {1, 2, 3}); // replaced by the empty mesh
    u64 end = 0;
    BitStream in;
    const u8 block[] = {0, 0, 0};
    in.attachRead(block, 3);
    EXPECT_EQ(decodeVertexStreams(in, decoded, 1, 100, 0, &end), 0u);
    EXPECT_EQ(end, 24u);
    EXPECT_EQ(decoded.mask, 0u);
    EXPECT_TRUE(decoded.attributes[VA_NORMAL].isEmpty());
}

TEST(MeshCodecTest, TheIndexListZeroToNineIsTheHandBuiltBytes) {
    // count 10 (32), kind 0 (2), W - 1 = 3 (4), base 0 (4), ten 4-bit deltas: 82 bits.
    const std::vector<u8> expected = {0x0A, 0x00, 0x00, 0x00, 0x0C, 0x40, 0xC8, 0x50, 0xD9, 0x61, 0x02};
    // The largest delta is 9, so W is 4, and the base takes W bits as well: 32 + 2 + 4 + 4 + 10 *
    // 4 = 82.
    const u16 indices[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    BitStream out;
    ASSERT_TRUE(encodeIndexStream(out, indices, 10));
    EXPECT_EQ(out.bitCount(), 82u);
    EXPECT_EQ(bytesOf(out), expected);

    BitStream in;
    in.attachRead(expected.data(), expected.size());
    u32 count = 0;
    u64 end = 0;
    std::unique_ptr<u16[]> decoded(decodeIndexStream(in, &count, 1, 1000, 0, &end));
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(end, 82u);
    for (u16 i = 0; i < 10; ++i) {
        EXPECT_EQ(decoded[i], i);
    }
}

TEST(MeshCodecTest, IndexListsChooseTheirKind) {
    // Kind 0 stores a base and narrow deltas from it, kind 1 stores raw 16-bit indices. Kind 0 is
    // possible only if the base fits in the delta width: 3 to 12 has deltas up to 9, so 4 bits,
    // and the base 3 fits; 1000 to 1009 has the same deltas but a base that needs 10 bits.
    struct Case {
        const char* what;
        std::vector<u16> indices;
        u32 kind;
        u32 copies;
    };
    std::vector<u16> wide;
    // The values climb to 29 * 2259 = 65511, and 65535 follows, so from base 0 the deltas need all
    // 16 bits and save nothing over raw indices.
    for (u32 i = 0; i < 30; ++i) {
        wide.push_back(static_cast<u16>(i * 2259 % 65536));
    }
    wide.push_back(65535);
    const Case cases[] = {
        {"deltas of 16 bits", {0, 65535, 7, 40000}, 1, 1},
        {"many deltas of 16 bits", wide, 1, 1},
        // A base that does not fit in the delta width is written raw.
        {"a base above the delta width", {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009}, 1, 1},
        {"a base that fits", {3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0, 3},
        {"one index", {5}, 1, 2},
        {"a triangle list", {0, 1, 2, 2, 1, 3, 3, 1, 4, 4, 1, 5}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BitStream out;
        ASSERT_TRUE(encodeIndexStream(out, c.indices.data(), static_cast<u32>(c.indices.size())));
        // The kind sits right behind the 32-bit count.
        EXPECT_EQ(out.readBits(32, 2), c.kind);
        u32 count = 0;
        std::unique_ptr<u16[]> decoded(decodeIndexStream(out, &count, c.copies, 1u << 20));
        ASSERT_NE(decoded, nullptr);
        ASSERT_EQ(count, c.indices.size());
        for (size_t i = 0; i < c.indices.size(); ++i) {
            EXPECT_EQ(decoded[i], c.indices[i]) << i;
        }
        // The copies after the first are the caller's to fill.
        for (size_t i = c.indices.size(); i < c.indices.size() * c.copies; ++i) {
            EXPECT_EQ(decoded[i], 0) << i;
        }
    }
    // No indices: 32 zero bits, null with the count 0.
    BitStream out;
    ASSERT_TRUE(encodeIndexStream(out, nullptr, 0));
    EXPECT_EQ(bytesOf(out), (std::vector<u8>{0, 0, 0, 0}));
    u32 count = 7;
    // Null has two meanings that the count tells apart: 0 for a valid empty list, kBadIndexBlock
    // for a refused block. The 7 set before shows that the count is written.
    EXPECT_EQ(decodeIndexStream(out, &count, 1, 10), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(encodeIndexStream(out, nullptr, 3));
}

TEST(MeshCodecTest, BadIndexBlocks) {
    // The payload is all ones and the result is rounded up to whole bytes, so a block can offer a
    // few bits more than asked for.
    auto block = [](u32 count, u32 kind, u32 extraBits) {
        BitStream s;
        s.writeBits(count, 32);
        s.writeBits(kind, 2);
        for (u32 i = 0; i < extraBits; ++i) {
            s.writeBits(1, 1);
        }
        return bytesOf(s);
    };
    struct Case {
        const char* what;
        std::vector<u8> bytes;
        u32 copies;
        u32 limit;
    };
    // Five raw indices need 80 bits, but 64 payload bits plus padding leave 70. 4 * 26 = 104
    // exceeds the limit of 100. 4 * 0x40000001 is 2^32 + 4 and would wrap to 4 in 32 bits, so the
    // product has to be formed in a wider type or checked by division.
    const Case cases[] = {
        {"kind 2", block(4, 2, 64), 1, 100},
        {"kind 3", block(4, 3, 64), 1, 100},
        {"more raw indices than bits", block(5, 1, 16 * 4), 1, 100},
        {"more delta indices than bits", block(0xFFFFFFFF, 0, 64), 1, 0xFFFFFFFF},
        {"count x copies above the limit", block(4, 1, 64), 26, 100},
        {"count x copies past 32 bits", block(4, 1, 64), 0x40000001, 0xFFFFFFFF},
        {"no copies", block(4, 1, 64), 0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BitStream in;
        in.attachRead(c.bytes.data(), c.bytes.size());
        u32 count = 0;
        EXPECT_EQ(decodeIndexStream(in, &count, c.copies, c.limit), nullptr);
        EXPECT_EQ(count, kBadIndexBlock);
    }
    // Exactly enough bits is a good block.
    std::vector<u8> exact = block(4, 1, 64 - 2 + 2);
    BitStream in;
    in.attachRead(exact.data(), exact.size());
    u32 count = 0;
    // 4 * 25 = 100 equals the limit, which is still accepted.
    std::unique_ptr<u16[]> decoded(decodeIndexStream(in, &count, 25, 100));
    EXPECT_NE(decoded, nullptr);
    EXPECT_EQ(count, 4u);
}

// The mode a component stream was written in.
u32 modeOf(const std::vector<f32>& data, u32 components, f32 tolerance) {
    BitStream out;
    Array<f32> uniques;
    Array<u32> indices;
    EXPECT_TRUE(encodeComponentStream(out, static_cast<u32>(data.size() / components), data.data(), components,
                                      uniques, indices, tolerance));
    return out.readBits(0, 4);
}

// Encodes and decodes one stream; returns the decoded values.
std::vector<f32> roundTrip(const std::vector<f32>& data, u32 components, f32 tolerance, u32* widths = nullptr) {
    BitStream out;
    Array<f32> uniques;
    Array<u32> indices;
    u32 count = static_cast<u32>(data.size() / components);
    EXPECT_TRUE(encodeComponentStream(out, count, data.data(), components, uniques, indices, tolerance));
    std::vector<f32> values(data.size());
    u32 w[4] = {};
    u64 end = decodeComponentStream(out, 0, components, count, values.data(), widths != nullptr ? widths : w);
    // The decoder must stop at the last bit written; if encoder and decoder disagreed on the
    // layout, whatever follows the stream would be read from the wrong place.
    EXPECT_EQ(end, out.bitCount());
    return values;
}

TEST(MeshCodecTest, ModeChoice) {
    // The fixed seed makes each run see the same data. The five arrays draw from one generator in
    // turn, so adding or moving a draw changes all the random arrays.
    std::mt19937 random(5);
    std::uniform_real_distribution<f32> unit(-1.0f, 1.0f);
    std::vector<f32> equal, repeated, columns, noise, spread;
    const f32 vectors[4][3] = {{0.11f, -0.52f, 0.93f}, {0.47f, 0.28f, -0.66f}, {-0.75f, 0.31f, 0.05f}, {0.2f, 0.9f, 0.4f}};
    const f32 values[4] = {-0.83f, -0.17f, 0.29f, 0.71f};
    for (int i = 0; i < 2000; ++i) {
        equal.insert(equal.end(), {0.3f, -0.7f, 12.1f});
        const f32* v = vectors[random() % 4];
        repeated.insert(repeated.end(), v, v + 3);
        // Four values per component give up to 64 different vectors. One index per vector would
        // take 6 bits and so do three 2-bit indices, but the tables differ: 12 single values
        // against as many as 64 whole vectors.
        columns.insert(columns.end(), {values[random() % 4] * 5.0f, values[random() % 4], values[random() % 4] * 3.0f});
        noise.insert(noise.end(), {unit(random), unit(random), unit(random)});
        // The first component spans about 2 * 10^6. At a tolerance of 0.001 that takes some 10^9
        // steps, more than the 2.7 * 10^8 codes of 28 bits, so the stream falls back to raw
        // floats.
        spread.insert(spread.end(), {unit(random) * 1e6f, unit(random), unit(random)});
    }
    struct Case {
        const char* what;
        const std::vector<f32>* data;
        u32 mode;
    };
    const Case cases[] = {
        {"all elements equal", &equal, STREAM_CONSTANT},
        {"a few whole vectors repeated", &repeated, STREAM_SHARED_INDEX},
        {"components from four values each", &columns, STREAM_COMPONENT_INDEX},
        {"noise", &noise, STREAM_PLAIN},
        {"positions spread over 10^6", &spread, STREAM_RAW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(modeOf(*c.data, 3, 0.001f), c.mode);
        std::vector<f32> decoded = roundTrip(*c.data, 3, 0.001f);
        for (size_t i = 0; i < decoded.size(); ++i) {
            f32 x = (*c.data)[i];
            // What is guaranteed depends on the mode. Raw gives the same bits back. Constant gives
            // the minimum rounded down to 1/256, so 0.3 becomes 76 / 256 = 0.296875, which is
            // further off than the tolerance. The other modes keep within the tolerance.
            if (c.mode == STREAM_RAW) {
                ASSERT_EQ(bitsOf(decoded[i]), bitsOf(x)) << i;
            } else if (c.mode == STREAM_CONSTANT) {
                ASSERT_EQ(decoded[i], std::floor(x * 256.0f) / 256.0f) << i;
            } else {
                ASSERT_LE(std::fabs(decoded[i] - x), 0.001f) << i;
            }
        }
    }
}

TEST(MeshCodecTest, FarFromTheOriginOrNotFiniteIsWrittenRaw) {
    // Positions near 10^7 with a small span: narrow widths, but the range
    // values have no 32-bit 8.8 code.
    std::vector<f32> far;
    // An 8.8 code is the value times 256. For 10^7 that is 2.56 * 10^9, beyond the 2^31 - 1 of a
    // signed 32-bit integer, however small the span is.
    for (int i = 0; i < 50; ++i) {
        far.insert(far.end(), {1e7f + static_cast<f32>(i), -1.2e7f, 3.0f + static_cast<f32>(i % 5)});
    }
    EXPECT_EQ(modeOf(far, 3, 0.001f), STREAM_RAW);
    std::vector<f32> decoded = roundTrip(far, 3, 0.001f);
    for (size_t i = 0; i < far.size(); ++i) {
        ASSERT_EQ(bitsOf(decoded[i]), bitsOf(far[i])) << i;
    }
    // A colour holding a NaN (and one holding infinity) comes back bit for bit.
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    // One value that is not finite leaves no usable range, so the whole stream goes raw, including
    // the ordinary values beside it.
    for (f32 odd : {nan, std::numeric_limits<f32>::infinity()}) {
        std::vector<f32> colour = {0.5f, 0.25f, odd, 1.0f, 0.1f, 0.2f, 0.3f, 0.4f};
        EXPECT_EQ(modeOf(colour, 4, 0.003921569f), STREAM_RAW);
        decoded = roundTrip(colour, 4, 0.003921569f);
        for (size_t i = 0; i < colour.size(); ++i) {
            ASSERT_EQ(bitsOf(decoded[i]), bitsOf(colour[i])) << i;
        }
    }
    // A range reaching the largest float: widths 32, so raw.
    std::vector<f32> limit = {0.0f, 1.0f, 3.4028235e38f, 0.5f};
    EXPECT_EQ(modeOf(limit, 2, 0.001f), STREAM_RAW);
    // Just inside the limit it is quantised as usual.
    std::vector<f32> near = {8388600.0f, 0.0f, 0.0f, 8388601.0f, 1.0f, 0.0f};
    // 8388601 * 256 = 2147481856 stays just below 2^31 = 2147483648, so the range values still
    // have a code.
    EXPECT_NE(modeOf(near, 3, 0.001f), STREAM_RAW);
    decoded = roundTrip(near, 3, 0.001f);
    for (size_t i = 0; i < near.size(); ++i) {
        EXPECT_LE(std::fabs(decoded[i] - near[i]), 0.001f) << i;
    }
}

TEST(MeshCodecTest, DedupKeepsFirstAppearanceOrder) {
    const f32 data[] = {1, 2, 3, 4, 1, 2, 5, 6, 3, 4, -0.0f, 0.0f, 0.0f, 0.0f};
    const f32 mins[] = {-1, 0};
    const f32 maxs[] = {5, 6};
    Array<f32> uniques;
    Array<u32> indices;
    // The result counts vectors, not floats. The third pair repeats the first and gets index 0
    // again; (5, 6) is new and gets 2. Five vectors of two components make the 10 floats checked
    // below.
    ASSERT_EQ(dedupVectors(7, data, mins, maxs, 2, uniques, indices), 5u);
    const u32 expected[] = {0, 1, 0, 2, 1, 3, 4}; // -0 and 0 differ bitwise
    for (u32 i = 0; i < 7; ++i) {
        EXPECT_EQ(indices[i], expected[i]) << i;
    }
    EXPECT_EQ(uniques.count(), 10u);
    EXPECT_EQ(uniques[4], 5.0f);
    EXPECT_EQ(uniques[5], 6.0f);
}

// A stream written field by field, for blocks no encoder writes.
struct StreamWriter {
    BitStream s;
    void field(u32 v, u32 n) { s.writeBits(v, n); }
    std::vector<u8> bytes() const { return bytesOf(s); }
};

TEST(MeshCodecTest, IndexModesRefuseIndicesPastTheirUniqueValues) {
    // Mode 1 over 4 elements of 2 components: U = 2, and an index of 3.
    auto shared = [](u32 uniqueMinusOne, u32 badIndex) {
        // The fields must follow the order of the format: mode, a width per component, the range
        // width R, all minima, all maxima, then the index width B, the table size, the indices and
        // the codes of the table.
        StreamWriter w;
        w.field(STREAM_SHARED_INDEX, 4);
        w.field(4, 5); // widths 4, 4
        w.field(4, 5);
        w.field(9, 5); // R = 10: 1.0 is 256 and a sign bit
        for (int i = 0; i < 4; ++i) {
            w.field(i < 2 ? 0 : 256, 10); // minima 0, maxima 1
        }
        w.field(2, 5);                  // B = 2
        w.field(uniqueMinusOne, 2);     // U - 1
        const u32 index[] = {0, 1, badIndex, 0};
        for (u32 i : index) {
            w.field(i, 2);
        }
        for (int i = 0; i < 8; ++i) {
            // A code counts steps of the span divided by 2^width, so 8 of 16 over [0, 1] is 0.5.
            // Two unique vectors use four of these codes.
            w.field(8, 4); // codes: 0.5
        }
        return w.bytes();
    };
    f32 values[8];
    u32 widths[2];
    {
        // The good block differs from the bad one in a single index, which ties the refusal below
        // to that index.
        std::vector<u8> good = shared(1, 1);
        BitStream in;
        in.attachRead(good.data(), good.size());
        EXPECT_NE(decodeComponentStream(in, 0, 2, 4, values, widths), kBadComponentStream);
        EXPECT_EQ(values[0], 0.5f);
        EXPECT_EQ(widths[1], 4u);
    }
    {
        // The index 3 fits in its 2-bit field but only vectors 0 and 1 exist; without the check it
        // would read past the table.
        std::vector<u8> bad = shared(1, 3);
        BitStream in;
        in.attachRead(bad.data(), bad.size());
        EXPECT_EQ(decodeComponentStream(in, 0, 2, 4, values, widths), kBadComponentStream);
    }
    // U above the count: 5 unique vectors among 4 elements.
    {
        StreamWriter w;
        w.field(STREAM_SHARED_INDEX, 4);
        w.field(0, 5); // widths 0, 0
        w.field(0, 5);
        w.field(0, 5); // R = 1
        w.field(0, 1);
        w.field(0, 1);
        w.field(0, 1);
        w.field(0, 1);
        w.field(3, 5); // B = 3
        // A 3-bit field can hold table sizes up to 8, so the size has to be compared with the
        // element count and not just read.
        w.field(4, 3); // U - 1 = 4
        std::vector<u8> bad = w.bytes();
        BitStream in;
        in.attachRead(bad.data(), bad.size());
        EXPECT_EQ(decodeComponentStream(in, 0, 2, 4, values, widths), kBadComponentStream);
    }
    // Mode 2: component 1 has U_1 = 2 and an index of 2.
    {
        StreamWriter w;
        w.field(STREAM_COMPONENT_INDEX, 4);
        w.field(0, 5); // width 0: no index section
        w.field(3, 5);
        w.field(0, 5); // R = 1
        for (int i = 0; i < 4; ++i) {
            w.field(0, 1);
        }
        w.field(1, 5); // B_0
        w.field(2, 5); // B_1
        w.field(1, 2); // U_1 - 1
        // Component 1 has two values, so 0 and 1 are valid and 2 is the first index out of range.
        // Component 0 has width 0 and its value is the minimum, so no indices are written for it.
        const u32 index[] = {0, 1, 2, 1};
        for (u32 i : index) {
            w.field(i, 2);
        }
        w.field(1, 3);
        w.field(2, 3);
        std::vector<u8> bad = w.bytes();
        BitStream in;
        in.attachRead(bad.data(), bad.size());
        EXPECT_EQ(decodeComponentStream(in, 0, 2, 4, values, widths), kBadComponentStream);
    }
}

TEST(MeshCodecTest, BadVertexBlocksLeaveTheMeshEmpty) {
    auto header = [](StreamWriter& w, u32 count, u32 mask) {
        w.field(count, 24);
        w.field(mask, 16);
    };
    struct Case {
        const char* what;
        std::vector<u8> bytes;
        u32 copies;
        u32 limit;
    };
    std::vector<Case> cases;
    for (u32 mode : {3u, 5u, 15u}) {
        StreamWriter w;
        header(w, 2, 0x1);
        w.field(mode, 4);
        cases.push_back({"an unknown mode", w.bytes(), 1, 100});
    }
    {
        // Constant positions, then blend indices base 250 + field 6.
        StreamWriter w;
        // In the mask, bit 0 stands for positions and bit 9 for blend indices.
        header(w, 1, 0x201);
        w.field(STREAM_CONSTANT, 4);
        w.field(0, 15);
        w.field(0, 5);
        w.field(0, 3);
        w.field(250, 8);
        w.field(3, 4);
        // Four 3-bit deltas follow the base: 250 + 5 = 255 is still a valid index, 250 + 6 = 256
        // is the first that is not.
        w.field(5, 3);
        w.field(6, 3);
        w.field(0, 3);
        w.field(0, 3);
        cases.push_back({"a blend index above 255", w.bytes(), 1, 100});
    }
    {
        // A few bits that claim 2^24 - 1 constant vertices.
        StreamWriter w;
        header(w, 0xFFFFFF, 0x1);
        w.field(STREAM_CONSTANT, 4);
        w.field(0, 15);
        w.field(0, 5);
        w.field(0, 3);
        // Constant vertices cost no bits of their own, so the length of the block says nothing
        // about a plausible count. The caller's limit is what keeps a few bytes from asking for a
        // huge array.
        cases.push_back({"a count above the limit", w.bytes(), 1, 65536});
        // This limit is one below count x copies, the smallest overrun there is.
        cases.push_back({"count x copies above the limit", w.bytes(), 4, 0xFFFFFF * 4 - 1});
        cases.push_back({"no copies", w.bytes(), 0, 0xFFFFFFFF});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VertexAttributeSet mesh;
        // Old content goes in first, so the checks below show that a refused block clears the mesh
        // and does not merely leave it untouched.
        fill(mesh.attributes[VA_COLOR], {1, 1, 1, 1});
        mesh.mask = 0x80;
        EXPECT_EQ(decodeBlock(c.bytes, mesh, c.copies, c.limit), kBadVertexBlock);
        EXPECT_EQ(mesh.mask, 0u);
        for (u32 a = 0; a < VA_COUNT; ++a) {
            EXPECT_TRUE(mesh.attributes[a].isEmpty()) << a;
        }
    }
    // A short block reads zeros past its end: 3 constant vertices whose
    // ranges were cut off decode to 0, within their array.
    StreamWriter w;
    header(w, 3, 0x1);
    w.field(STREAM_CONSTANT, 4);
    VertexAttributeSet mesh;
    // Unlike an index block, which is refused when bits are lacking, this one succeeds. The array
    // holds 3 vertices x 2 copies x 3 components = 18 floats.
    EXPECT_EQ(decodeBlock(w.bytes(), mesh, 2, 100), 3u);
    EXPECT_EQ(mesh.attributes[VA_POSITION].count(), 18u);
}

TEST(MeshCodecTest, EncodersRefuseWhatTheyCannotWrite) {
    BitStream out;
    out.writeBits(0x5, 3); // what came before is kept
    {
        VertexAttributeSet mesh;
        fill(mesh.attributes[VA_POSITION], std::vector<f32>(12, 1.0f));
        for (f32 index : {256.0f, -1.0f, 1000.0f, std::numeric_limits<f32>::quiet_NaN()}) {
            std::vector<f32> blend(16, 3.0f);
            // Element 9 is the second index of the third vertex, so the check has to go through
            // all vertices and not just the first.
            blend[9] = index;
            fill(mesh.attributes[VA_BLEND_INDICES], blend);
            EXPECT_FALSE(encodeMeshVertices(out, mesh, 1.0f)) << index;
            // A refusal leaves the stream at its earlier length, so the caller can go on writing
            // to it.
            EXPECT_EQ(out.bitCount(), 3u);
        }
        // An array shorter than the vertex count.
        mesh.attributes[VA_BLEND_INDICES].release();
        // Three normals stand against four positions. The blend indices had to be released before
        // this, as the NaN left in them would cause a refusal by itself.
        fill(mesh.attributes[VA_NORMAL], std::vector<f32>(9, 0.0f));
        EXPECT_FALSE(encodeMeshVertices(out, mesh, 1.0f));
        EXPECT_EQ(out.bitCount(), 3u);
    }
    {
        // One vertex more than the 24-bit count holds.
        VertexAttributeSet mesh;
        // The array takes about 200 MB, since the limit can only be passed with that many
        // positions.
        ASSERT_TRUE(mesh.attributes[VA_POSITION].resize((kMaxEncodedVertices + 1) * 3));
        EXPECT_FALSE(encodeMeshVertices(out, mesh, 1.0f));
        EXPECT_EQ(out.bitCount(), 3u);
    }
    EXPECT_EQ(out.readBits(0, 3), 0x5u);
}

// A mode-0 stream of one element with the given widths over [0, 1].
void plainStream(StreamWriter& w, u32 components, const std::vector<u32>& widths) {
    // The attribute order and the component count are up to the caller; widths must hold at least
    // that many entries. All minima come before all maxima, which the two separate loops keep.
    w.field(STREAM_PLAIN, 4);
    for (u32 k = 0; k < components; ++k) {
        w.field(widths[k], 5);
    }
    w.field(10 - 1, 5); // R = 10: 1.0 is 256 and a sign bit
    for (u32 k = 0; k < components; ++k) {
        w.field(0, 10);
    }
    for (u32 k = 0; k < components; ++k) {
        w.field(256, 10);
    }
    for (u32 k = 0; k < components; ++k) {
        // Half of the code range gives 0.5: with width 3 it is 4 of 8. Width 0 is handled apart
        // because a shift by 0 - 1 is not defined; such a component decodes to its minimum 0.
        w.field(widths[k] == 0 ? 0 : 1u << (widths[k] - 1), widths[k]); // 0.5
    }
}

TEST(MeshCodecTest, TheReaderPicksPackedFormatsFromTheWidths) {
    struct Case {
        u32 attribute;
        std::vector<u32> widths;
        u32 format;
    };
    // The widest component decides. Normals and tangents keep the packed format up to 16 bits and
    // change at 17. Colours change above 8 bits. Blend weights have two steps, one above 8 and one
    // above 16. Texture coordinates and positions have one format here.
    const Case cases[] = {
        {VA_NORMAL, {16, 3, 0}, 13},
        {VA_NORMAL, {16, 17, 0}, 22},
        {VA_TANGENT, {8, 8, 8}, 13},
        {VA_TANGENT, {1, 28, 2}, 22},
        {VA_COLOR, {8, 8, 8, 8}, 3},
        {VA_COLOR, {8, 9, 0, 0}, 23},
        {VA_BLEND_WEIGHTS, {8, 0, 8, 4}, 3},
        {VA_BLEND_WEIGHTS, {16, 9, 8, 4}, 19},
        {VA_BLEND_WEIGHTS, {17, 9, 8, 4}, 23},
        {VA_TEXCOORD2, {3, 3}, 21},
        {VA_POSITION, {3, 3, 3}, 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attribute);
        StreamWriter w;
        w.field(1, 24);
        // Positions and blend indices are present in each case, so the mask is the tested
        // attribute together with bits 0 and 9.
        w.field((1u << c.attribute) | 0x201, 16);
        // Streams carry no attribute number: the decoder knows them by their order alone, so they
        // have to be written in this one. Blend weights come after the texture coordinates and
        // blend indices come last.
        const u32 order[] = {VA_POSITION, VA_NORMAL,    VA_TANGENT,   VA_COLOR,        VA_TEXCOORD,
                             VA_TEXCOORD1, VA_TEXCOORD2, VA_TEXCOORD3, VA_BLEND_WEIGHTS};
        for (u32 a : order) {
            if (a == c.attribute) {
                plainStream(w, vertexAttributeComponents(a), c.widths);
            } else if (a == VA_POSITION) {
                plainStream(w, 3, {2, 2, 2});
            }
        }
        w.field(7, 8); // blend indices: base 7, W 1
        w.field(1, 4);
        // Read from the lowest bit up, the deltas are 0, 1, 0, 1, which with base 7 gives 7, 8, 7,
        // 8.
        w.field(0b1010, 4);
        VertexAttributeSet mesh;
        ASSERT_EQ(decodeBlock(w.bytes(), mesh), 1u);
        EXPECT_EQ(mesh.formats[c.attribute], c.format);
        EXPECT_EQ(mesh.formats[VA_BLEND_INDICES], 2u);
        EXPECT_EQ(mesh.attributes[c.attribute].count(), vertexAttributeComponents(c.attribute));
        // Weights are divided by their sum when read, so they do not stay at 0.5: widths 8, 0, 8,
        // 4 give 0.5, 0, 0.5, 0.5 and a first weight of one third.
        if (c.attribute != VA_BLEND_WEIGHTS) {
            EXPECT_EQ(mesh.attributes[c.attribute][0], 0.5f);
        }
        const f32 blend[] = {7, 8, 7, 8};
        for (u32 i = 0; i < 4; ++i) {
            EXPECT_EQ(mesh.attributes[VA_BLEND_INDICES][i], blend[i]);
        }
    }
}

TEST(MeshCodecTest, RawStreamsKeepTheFloatFormats) {
    // Spans no width up to 28 holds within the tolerances.
    VertexAttributeSet mesh;
    fill(mesh.attributes[VA_POSITION], {0, 0, 0, 1, 1, 1, 2, 2, 2});
    fill(mesh.attributes[VA_NORMAL], {-3e6f, 0.5f, 0.25f, 3e6f, 0.125f, 0.3f, 1234.567f, 0.1f, 0.2f});
    fill(mesh.attributes[VA_TANGENT], {1e7f, 0, 0, 1e7f + 1, 0, 0, 1e7f + 3, 0.5f, 0});
    fill(mesh.attributes[VA_COLOR], {0, 0, 0, 0, 3e38f, 1, 1, 1, 0.3f, 0.2f, 0.1f, 0});
    fill(mesh.attributes[VA_BLEND_WEIGHTS], {1e9f, 1e9f, 1e9f, 1e9f, 0, 0, 1, 0, 0.5f, 0.5f, 0, 0});
    BitStream out;
    ASSERT_TRUE(encodeMeshVertices(out, mesh, 1.0f));
    VertexAttributeSet decoded;
    ASSERT_EQ(decodeBlock(bytesOf(out), decoded), 3u);
    // Blend weights are left out of the bitwise comparison because the division by their sum
    // applies to raw streams too.
    for (u32 a : {VA_NORMAL, VA_TANGENT, VA_COLOR}) {
        ASSERT_EQ(decoded.attributes[a].count(), mesh.attributes[a].count());
        for (u32 i = 0; i < mesh.attributes[a].count(); ++i) {
            EXPECT_EQ(bitsOf(decoded.attributes[a][i]), bitsOf(mesh.attributes[a][i])) << a << " " << i;
        }
    }
    EXPECT_EQ(decoded.formats[VA_NORMAL], 22u);
    EXPECT_EQ(decoded.formats[VA_TANGENT], 22u);
    EXPECT_EQ(decoded.formats[VA_COLOR], 23u);
    EXPECT_EQ(decoded.formats[VA_BLEND_WEIGHTS], 23u);
    // 10^9 / (4 * 10^9) = 0.25 for the first vertex. The second already sums to 1, so its third
    // weight stays 1.
    EXPECT_EQ(decoded.attributes[VA_BLEND_WEIGHTS][0], 0.25f);
    EXPECT_EQ(decoded.attributes[VA_BLEND_WEIGHTS][6], 1.0f);
}

TEST(MeshCodecTest, EqualWeightsDecodeToExactlyAQuarter) {
    VertexAttributeSet mesh;
    std::vector<f32> positions, weights;
    for (int v = 0; v < 20; ++v) {
        positions.insert(positions.end(), {static_cast<f32>(v), 0, 0});
        weights.insert(weights.end(), {0.2f, 0.2f, 0.2f, 0.2f});
    }
    fill(mesh.attributes[VA_POSITION], positions);
    fill(mesh.attributes[VA_BLEND_WEIGHTS], weights);
    BitStream out;
    ASSERT_TRUE(encodeMeshVertices(out, mesh, 1.0f));
    VertexAttributeSet decoded;
    ASSERT_EQ(decodeBlock(bytesOf(out), decoded), 20u);
    // Bit 0 for positions and bit 8 for blend weights.
    EXPECT_EQ(decoded.mask, 0x101u);
    for (f32 w : decoded.attributes[VA_BLEND_WEIGHTS]) {
        // All weights are equal, so the stream is constant and 0.2 is stored as 51 / 256. The sum
        // is 204 / 256, and the division gives exactly 0.25, which also hides the rounding.
        ASSERT_EQ(w, 0.25f);
    }
}

struct RandomMesh {
    VertexAttributeSet mesh;
    std::vector<u16> indices;
};

// Fills all attributes with values typical for their kind, since the tolerances checked later
// depend on it. The same seed gives the same mesh.
RandomMesh randomMesh(u32 count, u32 seed, f32 positionScale) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<f32> unit(0.0f, 1.0f);
    RandomMesh m;
    for (u32 a = 0; a < VA_COUNT; ++a) {
        u32 c = vertexAttributeComponents(a);
        std::vector<f32> v(static_cast<size_t>(count) * c);
        for (u32 e = 0; e < count; ++e) {
            f32* x = v.data() + static_cast<size_t>(e) * c;
            switch (a) {
            case VA_POSITION:
                for (u32 k = 0; k < c; ++k) {
                    x[k] = (unit(random) * 2.0f - 1.0f) * positionScale;
                }
                break;
            case VA_NORMAL:
            case VA_TANGENT: {
                f32 n[3] = {unit(random) * 2 - 1, unit(random) * 2 - 1, unit(random) * 2 - 1};
                // The small addend keeps the division defined for a vector of length 0 and leaves
                // the result slightly shorter than 1.
                f32 length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) + 1e-3f;
                for (u32 k = 0; k < 3; ++k) {
                    x[k] = n[k] / length;
                }
                break;
            }
            case VA_BLEND_WEIGHTS: {
                f32 sum = 0.0f;
                for (u32 k = 0; k < 4; ++k) {
                    // With at least 0.05 in each weight the sum cannot be 0, and after the
                    // division the weights add up to about 1.
                    x[k] = unit(random) + 0.05f;
                    sum += x[k];
                }
                for (u32 k = 0; k < 4; ++k) {
                    x[k] /= sum;
                }
                break;
            }
            case VA_BLEND_INDICES:
                for (u32 k = 0; k < 4; ++k) {
                    // Gives whole numbers from 20 to 219, inside the 0 to 255 that the encoder
                    // accepts.
                    x[k] = static_cast<f32>(20 + random() % 200);
                }
                break;
            default:
                for (u32 k = 0; k < c; ++k) {
                    x[k] = unit(random);
                }
                break;
            }
        }
        fill(m.mesh.attributes[a], v);
    }
    for (u32 i = 0; i < count * 3; ++i) {
        // Indices stay below the vertex count and within 16 bits. With one vertex they are all 0.
        m.indices.push_back(static_cast<u16>(random() % (count < 65536 ? count : 65536)));
    }
    return m;
}

f32 toleranceOf(u32 attribute, bool largeBox) {
    switch (attribute) {
    case VA_POSITION: return 0.001f;
    case VA_NORMAL:
    case VA_TANGENT: return 0.01f;
    case VA_COLOR: return 0.003921569f;
    // Dividing by the sum carries the errors of the other weights into each one, so the bound is
    // three times that of a single stored value.
    case VA_BLEND_WEIGHTS: return 3 * 0.003921569f;
    case VA_BLEND_INDICES: return 0.0f;
    // Texture coordinates get a bound four times finer when the positions span a large box.
    default: return largeBox ? 0.0001220703125f : 0.00048828125f;
    }
}

TEST(MeshCodecTest, RandomMeshesRoundTripWithinTheirTolerances) {
    struct Case {
        u32 count;
        u32 copies;
        f32 positionScale;
    };
    // 65536 is the largest vertex count that 16-bit indices can fully address. The scale 40000
    // gives a box of up to 80000, which passes the 65536 that switches the texture coordinate
    // tolerance.
    const Case cases[] = {{1, 1, 10.0f}, {2, 3, 10.0f}, {65536, 1, 10.0f}, {300, 3, 10.0f}, {500, 1, 40000.0f}};
    u32 seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " vertices x " << c.copies << ", scale " << c.positionScale);
        RandomMesh m = randomMesh(c.count, seed++, c.positionScale);
        BitStream out;
        ASSERT_TRUE(encodeMeshVertices(out, m.mesh, 1.0f));
        // The index block goes into the same stream right behind the vertices, so this length is
        // where vertex decoding has to end.
        u64 vertexBits = out.bitCount();
        ASSERT_TRUE(encodeIndexStream(out, m.indices.data(), static_cast<u32>(m.indices.size())));

        VertexAttributeSet decoded;
        u64 end = 0;
        ASSERT_EQ(decodeVertexStreams(out, decoded, c.copies, 1u << 20, 0, &end), c.count);
        EXPECT_EQ(end, vertexBits);
        EXPECT_EQ(decoded.mask, 0x3FFu);
        bool largeBox = c.positionScale * 2 > 65536.0f;
        for (u32 a = 0; a < VA_COUNT; ++a) {
            SCOPED_TRACE(a);
            u32 comps = vertexAttributeComponents(a);
            const Array<f32>& want = m.mesh.attributes[a];
            const Array<f32>& got = decoded.attributes[a];
            ASSERT_EQ(got.count(), c.count * c.copies * comps);
            // A single vertex makes each float stream constant, so the expected values can be
            // computed exactly instead of bounded.
            if (c.count == 1) {
                // Constant mode: the snapped minimum (weights then divided
                // by their sum); the blend indices exactly.
                f32 snapped[4];
                f32 sum = 0.0f;
                for (u32 k = 0; k < comps; ++k) {
                    snapped[k] = a == VA_BLEND_INDICES ? want[k] : std::floor(want[k] * 256.0f) / 256.0f;
                    sum += snapped[k];
                }
                for (u32 k = 0; k < comps; ++k) {
                    f32 expected = a == VA_BLEND_WEIGHTS ? snapped[k] / sum : snapped[k];
                    EXPECT_EQ(got[k], expected) << k;
                }
            } else {
                f32 tolerance = toleranceOf(a, largeBox);
                for (u32 i = 0; i < c.count * comps; ++i) {
                    ASSERT_LE(std::fabs(got[i] - want[i]), tolerance) << i;
                }
            }
            // The decoder fills the first copy and leaves zeros in the others.
            for (u32 i = c.count * comps; i < got.count(); ++i) {
                ASSERT_EQ(got[i], 0.0f) << i;
            }
        }
        u32 count = 0;
        // Starts at the end reported for the vertex block, which would give garbage if that were
        // off by a single bit.
        std::unique_ptr<u16[]> indices(decodeIndexStream(out, &count, c.copies, 1u << 24, end));
        ASSERT_EQ(count, m.indices.size());
        for (u32 i = 0; i < count; ++i) {
            ASSERT_EQ(indices[i], m.indices[i]) << i;
        }
    }
}

TEST(MeshCodecTest, LowerQualityWritesFewerBits) {
    RandomMesh m = randomMesh(400, 9, 10.0f);
    BitStream fine, coarse;
    // The last argument is the quality: 1 keeps the finest tolerances, 0 the coarsest. Positions
    // go from 0.001 to 0.01, so their codes can be narrower.
    ASSERT_TRUE(encodeMeshVertices(fine, m.mesh, 1.0f));
    ASSERT_TRUE(encodeMeshVertices(coarse, m.mesh, 0.0f));
    EXPECT_LT(coarse.bitCount(), fine.bitCount());
    VertexAttributeSet decoded;
    ASSERT_EQ(decodeVertexStreams(coarse, decoded, 1, 1000), 400u);
    for (u32 i = 0; i < 400 * 3; ++i) {
        ASSERT_LE(std::fabs(decoded.attributes[VA_POSITION][i] - m.mesh.attributes[VA_POSITION][i]),
                  positionTolerance(0.0f));
    }
    EXPECT_FLOAT_EQ(positionTolerance(0.0f), 0.01f);
    EXPECT_FLOAT_EQ(directionTolerance(0.5f), 0.015f);
    EXPECT_FLOAT_EQ(unitTolerance(0.0f), 0.005882353f);
    EXPECT_FLOAT_EQ(texcoordTolerance(0.0f, 10.0f), 0.000732421875f);
    // A box of 65537 gets the fixed fine tolerance even at quality 0, while exactly 65536 still
    // counts as small, so the comparison is a strict one.
    EXPECT_EQ(texcoordTolerance(0.0f, 65537.0f), 0.0001220703125f);
    EXPECT_EQ(texcoordTolerance(1.0f, 65536.0f), 0.00048828125f);
}

} // namespace
} // namespace kelvo
