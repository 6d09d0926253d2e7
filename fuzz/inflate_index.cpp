// The input is a zlib or gzip stream: build an index over it, then extract at
// offsets taken from the input and compare with one plain inflation.

#include "engine/filesystem/inflate_index.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using kelvo::i32;
using kelvo::i64;
using kelvo::u32;
using kelvo::u64;
using kelvo::u8;

class InputReader : public kelvo::CompressedReader {
public:
    InputReader(const u8* data, size_t size) : m_data(data), m_size(size) {}
    bool seek(u64 offset) override {
        if (offset > m_size) {
            return false;
        }
        m_position = offset;
        return true;
    }
    u32 read(void* dest, u32 n) override {
        size_t left = m_size - m_position;
        size_t take = n < left ? n : left;
        if (take > 0) {
            std::memcpy(dest, m_data + m_position, take);
        }
        m_position += take;
        return static_cast<u32>(take);
    }

private:
    const u8* m_data;
    size_t m_size;
    size_t m_position = 0;
};

constexpr size_t kMaxPlain = 64u << 20;

// Inflates the whole stream the way the index reads it; false on any error.
bool plainInflate(const u8* data, size_t size, std::vector<u8>* out) {
    z_stream strm;
    std::memset(&strm, 0, sizeof(strm));
    if (inflateInit2(&strm, 47) != Z_OK) {
        return false;
    }
    strm.next_in = const_cast<u8*>(data);
    strm.avail_in = static_cast<uInt>(size);
    u8 chunk[65536];
    int ret = Z_OK;
    while (ret == Z_OK) {
        strm.next_out = chunk;
        strm.avail_out = sizeof(chunk);
        ret = inflate(&strm, Z_NO_FLUSH);
        out->insert(out->end(), chunk, chunk + (sizeof(chunk) - strm.avail_out));
        if (out->size() > kMaxPlain) {
            break;
        }
    }
    inflateEnd(&strm);
    return ret == Z_STREAM_END;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    InputReader reader(data, size);
    kelvo::InflateIndex* index = nullptr;
    i32 points = kelvo::InflateIndex::build(&reader, &index);

    std::vector<u8> plain;
    bool plainOk = plainInflate(data, size, &plain);
    if (plain.size() > kMaxPlain) {
        kelvo::InflateIndex::free(index);
        return 0;
    }
    if ((points > 0) != plainOk) {
        std::abort(); // the index and plain inflation disagree about the stream
    }
    if (points <= 0) {
        if (index != nullptr) {
            std::abort(); // a failed build keeps nothing
        }
        return 0;
    }

    // Offsets and lengths from the input's bytes, plus the edges.
    std::vector<u8> out;
    u64 total = plain.size();
    for (size_t i = 0; i + 4 <= size && i < 64; i += 4) {
        u32 word;
        std::memcpy(&word, data + i, 4);
        i64 offset = total == 0 ? 0 : static_cast<i64>(word % (total + 2));
        i32 length = static_cast<i32>((word >> 7) % 70000);
        out.assign(static_cast<size_t>(length) + 1, 0xEE);
        i32 got = kelvo::InflateIndex::extract(&reader, index, offset, out.data(), length);
        i64 expect = length == 0 || static_cast<u64>(offset) >= total
                         ? 0
                         : static_cast<i64>(std::min<u64>(static_cast<u64>(length), total - offset));
        if (got != expect || (got > 0 && std::memcmp(out.data(), plain.data() + offset, got) != 0) ||
            out[length] != 0xEE) {
            std::abort();
        }
    }
    kelvo::InflateIndex::free(index);
    return 0;
}
