/*
 * Tests an index of restart points in a deflate stream, from which byte ranges are extracted
 * without inflating everything before them. Generated data is compressed into memory, read back
 * through MemoryReader and indexed by InflateIndex::build, and the extracted bytes are compared
 * with the uncompressed source. One reader serves both build and extract, so extract must seek for
 * itself and can't rely on the position build left. The failure tests check the returned zlib code
 * and that the caller's index pointer stays as it was.
 */
#include "engine/filesystem/inflate_index.h"

#include "package/package_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

namespace kelvo {
namespace {

using tools::DeflateOptions;

// Keeps a reference to the vector, not a copy, so the vector must outlive the reader.
class MemoryReader : public CompressedReader {
public:
    explicit MemoryReader(const std::vector<u8>& bytes) : m_bytes(bytes) {}

    bool seek(u64 offset) override {
        ++seeks;
        // An offset equal to the size is accepted and makes the next read give 0. A refused seek
        // leaves the position where it was.
        if (failSeek || offset > m_bytes.size()) {
            return false;
        }
        m_position = offset;
        return true;
    }

    u32 read(void* dest, u32 n) override {
        u64 left = m_bytes.size() - m_position;
        // The comparison is done in 64 bits. The cast only happens when left is at most n, so it
        // can't lose bits.
        u32 take = n < left ? n : static_cast<u32>(left);
        if (take == 0) {
            return 0;
        }
        std::memcpy(dest, m_bytes.data() + m_position, take);
        m_position += take;
        return take;
    }

    bool failSeek = false;
    int seeks = 0;

private:
    const std::vector<u8>& m_bytes;
    u64 m_position = 0;
};

// Text-like data: blocks end wherever the compressor decides, rarely on a byte boundary.
std::vector<u8> wordData(size_t size, u32 seed) {
    static const char* words[] = {"kelvo ", "story ", "scene ", "light ", "camera ", "audio ",
                                  "voice ", "\n", "frame ", "node ", "particle ", "42 "};
    // The output sequence of mt19937 is fixed by the standard, so a seed gives the same bytes on
    // each run.
    std::mt19937 rng(seed);
    std::vector<u8> out;
    out.reserve(size);
    while (out.size() < size) {
        const char* w = words[rng() % 12];
        out.insert(out.end(), w, w + std::strlen(w));
        // About one word in seven is followed by a random byte, so the data isn't pure text.
        if (rng() % 7 == 0) {
            out.push_back(static_cast<u8>(rng()));
        }
    }
    // The last word may run past size: with size 1000 and 998 bytes so far, a 6-byte word gives
    // 1004, cut back to 1000 here.
    out.resize(size);
    return out;
}

std::vector<u8> patternData(size_t size) {
    std::vector<u8> out(size);
    for (size_t i = 0; i < size; ++i) {
        out[i] = static_cast<u8>("abcdefgh"[i % 8]);
    }
    return out;
}

std::vector<u8> compress(const std::vector<u8>& data, DeflateOptions options) {
    std::vector<u8> out;
    // EXPECT and not ASSERT, as ASSERT can't be used in a function that returns a value. After a
    // failure the test goes on with whatever is in out.
    EXPECT_TRUE(tools::deflateBytes(data.data(), data.size(), options, &out));
    return out;
}

// Frees the index when the scope ends, also when a failed ASSERT leaves the test early.
struct IndexHolder {
    InflateIndex* index = nullptr;
    ~IndexHolder() { InflateIndex::free(index); }
};

TEST(InflateIndex, OneStoredBlockGivesOnePointAtZero) {
    std::vector<u8> data = wordData(1000, 1);
    // Level 0 stores without compressing, and 1000 bytes fit in one stored block, so there is no
    // second block start to index.
    std::vector<u8> z = compress(data, DeflateOptions{false, 0, 0});
    MemoryReader reader(z);
    IndexHolder h;
    ASSERT_EQ(InflateIndex::build(&reader, &h.index), 1);
    EXPECT_EQ(h.index->points[0].out, 0u);
    EXPECT_EQ(h.index->points[0].in, 2u); // right after the zlib header
    EXPECT_EQ(h.index->points[0].bits, 0u);
}

TEST(InflateIndex, PointsComeMoreThanASpanApartAtFlushes) {
    std::vector<u8> data = patternData(3 * 1024 * 1024);
    std::vector<u8> z = compress(data, DeflateOptions{false, 6, 65536});
    MemoryReader reader(z);
    IndexHolder h;
    // The repeating pattern shrinks to so few matches that blocks end only at the flushes, every
    // 65536 bytes. The points lie 17 flushes apart: 17 * 65536 = 1114112 and 34 * 65536 = 2228224.
    // The next would be at 3342336, past the 3145728 bytes of data.
    ASSERT_EQ(InflateIndex::build(&reader, &h.index), 3);
    EXPECT_EQ(h.index->points[0].out, 0u);
    EXPECT_EQ(h.index->points[1].out, 1114112u);
    EXPECT_EQ(h.index->points[2].out, 2228224u);
    // The window ends at out.
    EXPECT_EQ(0, std::memcmp(h.index->points[1].window, data.data() + 1114112 - 32768, 32768));
}

TEST(InflateIndex, RandomExtractsEqualTheSource) {
    struct Case {
        const char* name;
        DeflateOptions options;
    };
    const Case cases[] = {
        {"zlib", {false, 6, 0}},
        {"gzip", {true, 6, 0}},
        {"zlib level 1 flushed", {false, 1, 200000}},
        {"gzip level 9", {true, 9, 0}},
    };
    std::vector<u8> data = wordData(5 * 1024 * 1024 + 123, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> z = compress(data, c.options);
        MemoryReader reader(z);
        IndexHolder h;
        i32 points = InflateIndex::build(&reader, &h.index);
        // Only a lower bound, as the compressor decides where blocks end and so how many points
        // there are.
        ASSERT_GE(points, 4);
        bool unaligned = false;
        for (u32 i = 1; i < h.index->count; ++i) {
            EXPECT_GT(h.index->points[i].out - h.index->points[i - 1].out, InflateIndex::kSpan);
            unaligned = unaligned || h.index->points[i].bits != 0;
        }
        // A full flush ends on a byte boundary, so the flushed case isn't required to have a point
        // in the middle of a byte.
        if (c.options.fullFlushEvery == 0) {
            EXPECT_TRUE(unaligned) << "no point needed bit priming";
        }

        std::mt19937 rng(99);
        std::vector<u8> out;
        for (int i = 0; i < 40; ++i) {
            i64 offset = static_cast<i64>(rng() % data.size());
            i32 length = static_cast<i32>(rng() % 200000) + 1;
            // Zeroed each time, so bytes left by the previous extract can't pass for new ones.
            out.assign(length, 0);
            i32 got = InflateIndex::extract(&reader, h.index, offset, out.data(), length);
            // Near the end fewer bytes are left than asked for: offset 5243000 in 5243003 bytes
            // gives 3, whatever the length.
            i32 expect = static_cast<i32>(std::min<i64>(length, static_cast<i64>(data.size()) - offset));
            ASSERT_EQ(got, expect) << "offset " << offset;
            ASSERT_EQ(0, std::memcmp(out.data(), data.data() + offset, got)) << "offset " << offset;
        }
        // Reads that start exactly at a point and just before one.
        for (u32 i = 1; i < h.index->count; ++i) {
            for (i64 delta : {0, -1, 1}) {
                i64 offset = static_cast<i64>(h.index->points[i].out) + delta;
                out.assign(4096, 0);
                ASSERT_EQ(InflateIndex::extract(&reader, h.index, offset, out.data(), 4096), 4096);
                ASSERT_EQ(0, std::memcmp(out.data(), data.data() + offset, 4096));
            }
        }
    }
}

TEST(InflateIndex, ExtractEdgesGiveZero) {
    std::vector<u8> data = wordData(300000, 3);
    std::vector<u8> z = compress(data, DeflateOptions{});
    MemoryReader reader(z);
    IndexHolder h;
    ASSERT_GT(InflateIndex::build(&reader, &h.index), 0);
    u8 out[64];
    // Zero length, an offset at or past the end, and negative arguments all give 0, not a negative
    // error code.
    EXPECT_EQ(InflateIndex::extract(&reader, h.index, 0, out, 0), 0);
    EXPECT_EQ(InflateIndex::extract(&reader, h.index, static_cast<i64>(data.size()), out, 64), 0);
    EXPECT_EQ(InflateIndex::extract(&reader, h.index, static_cast<i64>(data.size()) + 5000, out, 64), 0);
    EXPECT_EQ(InflateIndex::extract(&reader, h.index, -1, out, 64), 0);
    EXPECT_EQ(InflateIndex::extract(&reader, h.index, 10, out, -5), 0);
    // A read over the end gives what is left.
    EXPECT_EQ(InflateIndex::extract(&reader, h.index, static_cast<i64>(data.size()) - 10, out, 64), 10);
    EXPECT_EQ(0, std::memcmp(out, data.data() + data.size() - 10, 10));
}

TEST(InflateIndex, EmptyStreamHasOnePointAndNoBytes) {
    std::vector<u8> none;
    // Compressing nothing still writes a header, a final block and a checksum, so the build
    // succeeds. An input of no bytes at all is a data error, as the "empty" case below shows.
    std::vector<u8> z = compress(none, DeflateOptions{});
    MemoryReader reader(z);
    IndexHolder h;
    ASSERT_EQ(InflateIndex::build(&reader, &h.index), 1);
    u8 out[8];
    EXPECT_EQ(InflateIndex::extract(&reader, h.index, 0, out, 8), 0);
}

TEST(InflateIndex, BadStreamsFailTheBuildAndStoreNothing) {
    std::vector<u8> data = wordData(400000, 5);
    std::vector<u8> good = compress(data, DeflateOptions{});

    std::vector<u8> truncated(good.begin(), good.begin() + good.size() / 2);
    std::vector<u8> noTrailer(good.begin(), good.end() - 4); // adler32 missing
    std::vector<u8> corrupt = good;
    // XOR with a nonzero mask changes each of the 40 bytes. If the damaged part still decodes, the
    // checksum at the end doesn't match.
    for (size_t i = 100; i < 140; ++i) {
        corrupt[i] ^= 0x5A;
    }
    std::vector<u8> garbage = wordData(5000, 8);
    std::vector<u8> empty;

    // A stream that asks for a preset dictionary.
    std::vector<u8> withDictionary(1024);
    {
        z_stream strm;
        std::memset(&strm, 0, sizeof(strm));
        ASSERT_EQ(deflateInit(&strm, 6), Z_OK);
        const char dict[] = "story scene camera";
        // Must come after deflateInit and before deflate. It sets the dictionary flag in the zlib
        // header, so inflate stops and asks for a dictionary.
        ASSERT_EQ(deflateSetDictionary(&strm, reinterpret_cast<const Bytef*>(dict), sizeof(dict)), Z_OK);
        strm.next_in = data.data();
        strm.avail_in = 500;
        strm.next_out = withDictionary.data();
        strm.avail_out = static_cast<uInt>(withDictionary.size());
        ASSERT_EQ(deflate(&strm, Z_FINISH), Z_STREAM_END);
        withDictionary.resize(withDictionary.size() - strm.avail_out);
        deflateEnd(&strm);
    }

    struct Case {
        const char* name;
        const std::vector<u8>* bytes;
    };
    const Case cases[] = {{"truncated", &truncated}, {"no trailer", &noTrailer}, {"corrupt", &corrupt},
                          {"garbage", &garbage},     {"empty", &empty},         {"dictionary", &withDictionary}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryReader reader(*c.bytes);
        // A marker that is only compared, never dereferenced. Being non-null, it also shows a
        // failed build that writes null.
        InflateIndex* sentinel = reinterpret_cast<InflateIndex*>(0x1234);
        InflateIndex* index = sentinel;
        EXPECT_EQ(InflateIndex::build(&reader, &index), Z_DATA_ERROR);
        EXPECT_EQ(index, sentinel);
    }
}

TEST(InflateIndex, ReaderFailureGivesMinusOne) {
    std::vector<u8> data = wordData(100000, 2);
    std::vector<u8> z = compress(data, DeflateOptions{});
    MemoryReader reader(z);
    InflateIndex* index = nullptr;
    reader.failSeek = true;
    EXPECT_EQ(InflateIndex::build(&reader, &index), Z_ERRNO);
    EXPECT_EQ(index, nullptr);

    reader.failSeek = false;
    IndexHolder h;
    ASSERT_GT(InflateIndex::build(&reader, &h.index), 0);
    // The index was built while seeks worked, so the error below can only come from the seek
    // inside extract.
    reader.failSeek = true;
    u8 out[16];
    EXPECT_EQ(InflateIndex::extract(&reader, h.index, 5, out, 16), Z_ERRNO);
    InflateIndex::free(nullptr);
}

} // namespace
} // namespace kelvo
