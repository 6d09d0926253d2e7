#pragma once
// Random access into a zlib or gzip stream: an index of access points at
// deflate block boundaries about every mebibyte of output, each holding the
// 32 KiB of output before it, so a read at any offset inflates from the
// nearest point instead of from the start.

#include "engine/core/types.h"

namespace kelvo {

// Source of the compressed bytes, one per reader (open handle). Offsets are
// relative to the first byte of the compressed stream.
class CompressedReader {
public:
    virtual ~CompressedReader() = default;
    // Positions the stream; false when that is not possible.
    virtual bool seek(u64 offset) = 0;
    // Bytes delivered into dest, at most n; 0 at the end or on error.
    virtual u32 read(void* dest, u32 n) = 0;
};

struct AccessPoint {
    static constexpr u32 kWindowSize = 32768;

    u64 out;                  // uncompressed offset of the point
    u64 in;                   // compressed offset of the first byte with unread bits
    u32 bits;                 // 0..7 bits of byte in - 1 that belong to the next block
    u8 window[kWindowSize];   // the 32 KiB of output that end at out
};

struct InflateIndex {
    static constexpr u32 kInputChunk = 16384;
    static constexpr u64 kSpan = 1048576;

    u32 count;            // points in use
    u32 capacity;         // points allocated
    AccessPoint* points;  // increasing out; the first has out 0

    // Reads the whole stream once. Returns the number of points and stores a
    // new index in *out (owned by the caller, released with free), or zlib's
    // negative code: -1 reader failure, -3 corrupt or truncated data (also a
    // stream asking for a preset dictionary), -4 memory. On failure *out is
    // left untouched and nothing is kept.
    static i32 build(CompressedReader* reader, InflateIndex** out);

    // Inflates up to length bytes starting at uncompressed offset into dest.
    // Returns the bytes produced (fewer at the end of the stream), 0 when
    // offset lies at or past the end, or a negative zlib code.
    static i32 extract(CompressedReader* reader, const InflateIndex* index, i64 offset, void* dest,
                       i32 length);

    // Frees the points and the index; null is accepted.
    static void free(InflateIndex* index);
};

} // namespace kelvo
