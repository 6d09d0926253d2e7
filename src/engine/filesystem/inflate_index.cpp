#include "engine/filesystem/inflate_index.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

namespace kelvo {

namespace {

constexpr u32 kWindow = AccessPoint::kWindowSize;
constexpr u32 kChunk = InflateIndex::kInputChunk;
constexpr u32 kInitialCapacity = 8;

// Automatic zlib or gzip header detection with the largest window.
constexpr int kWrappedWindowBits = 47;
constexpr int kRawWindowBits = -15;

// Appends a point whose window is the circular buffer's contents in order:
// the part after the write position is the older output.
bool addPoint(InflateIndex* index, u32 bits, u64 in, u64 out, u32 writePos, const u8* window) {
    if (index->count == index->capacity) {
        u32 capacity = index->capacity == 0 ? kInitialCapacity : index->capacity * 2;
        void* grown = std::realloc(index->points, sizeof(AccessPoint) * static_cast<size_t>(capacity));
        if (grown == nullptr) {
            return false;
        }
        index->points = static_cast<AccessPoint*>(grown);
        index->capacity = capacity;
    }
    AccessPoint* point = &index->points[index->count++];
    point->out = out;
    point->in = in;
    point->bits = bits;
    u32 older = kWindow - writePos;
    std::memcpy(point->window, window + writePos, older);
    std::memcpy(point->window + older, window, writePos);
    return true;
}

// zlib's codes that end an operation; a dictionary request is corrupt data
// here, and "no progress possible" with input and output at hand would loop.
int normaliseError(int ret) {
    if (ret == Z_NEED_DICT || ret == Z_BUF_ERROR) {
        return Z_DATA_ERROR;
    }
    return ret;
}

// Fills strm's output or stops at the end of the stream. Returns Z_OK when
// the output is full, Z_STREAM_END at the end, or a negative code.
int inflateOutput(z_stream* strm, CompressedReader* reader, u8* input) {
    while (strm->avail_out != 0) {
        if (strm->avail_in == 0) {
            u32 got = reader->read(input, kChunk);
            if (got == 0) {
                return Z_DATA_ERROR;
            }
            strm->next_in = input;
            strm->avail_in = got < kChunk ? got : kChunk;
        }
        int ret = inflate(strm, Z_NO_FLUSH);
        if (ret == Z_STREAM_END) {
            return Z_STREAM_END;
        }
        if (ret != Z_OK) {
            return normaliseError(ret);
        }
    }
    return Z_OK;
}

} // namespace

i32 InflateIndex::build(CompressedReader* reader, InflateIndex** out) {
    if (reader == nullptr || out == nullptr) {
        return Z_STREAM_ERROR;
    }
    z_stream strm;
    std::memset(&strm, 0, sizeof(strm));
    int ret = inflateInit2(&strm, kWrappedWindowBits);
    if (ret != Z_OK) {
        return ret;
    }
    if (!reader->seek(0)) {
        inflateEnd(&strm);
        return Z_ERRNO;
    }

    InflateIndex* index = static_cast<InflateIndex*>(std::calloc(1, sizeof(InflateIndex)));
    if (index == nullptr) {
        inflateEnd(&strm);
        return Z_MEM_ERROR;
    }

    u8 input[kChunk];
    u8 window[kWindow];
    // Output before the first 32 KiB is never referenced by valid data; keep it defined.
    std::memset(window, 0, sizeof(window));

    u64 totalIn = 0;
    u64 totalOut = 0;
    u64 last = 0;
    strm.avail_out = 0;
    ret = Z_OK;
    while (ret != Z_STREAM_END) {
        u32 got = reader->read(input, kChunk);
        if (got == 0) {
            ret = Z_DATA_ERROR; // the stream ended without its end marker
            break;
        }
        strm.next_in = input;
        strm.avail_in = got < kChunk ? got : kChunk;
        do {
            if (strm.avail_out == 0) {
                strm.next_out = window;
                strm.avail_out = kWindow;
            }
            totalIn += strm.avail_in;
            totalOut += strm.avail_out;
            ret = inflate(&strm, Z_BLOCK);
            totalIn -= strm.avail_in;
            totalOut -= strm.avail_out;
            if (ret == Z_STREAM_END) {
                break;
            }
            if (ret != Z_OK) {
                ret = normaliseError(ret);
                break;
            }
            // At a block boundary that is not the end of the last block.
            bool boundary = (strm.data_type & 128) != 0 && (strm.data_type & 64) == 0;
            if (boundary && (totalOut == 0 || totalOut - last > kSpan)) {
                if (!addPoint(index, static_cast<u32>(strm.data_type & 7), totalIn, totalOut,
                              kWindow - strm.avail_out, window)) {
                    ret = Z_MEM_ERROR;
                    break;
                }
                last = totalOut;
            }
        } while (strm.avail_in != 0);
        if (ret != Z_OK && ret != Z_STREAM_END) {
            break;
        }
    }
    inflateEnd(&strm);

    if (ret != Z_STREAM_END || index->count == 0) {
        free(index);
        return ret == Z_STREAM_END ? Z_DATA_ERROR : ret;
    }
    *out = index;
    return static_cast<i32>(index->count);
}

i32 InflateIndex::extract(CompressedReader* reader, const InflateIndex* index, i64 offset, void* dest,
                          i32 length) {
    if (length <= 0 || offset < 0) {
        return 0;
    }
    if (reader == nullptr || index == nullptr || index->count == 0 || dest == nullptr) {
        return Z_STREAM_ERROR;
    }

    // The last point whose out is not greater than offset.
    u64 target = static_cast<u64>(offset);
    u32 lo = 0;
    u32 hi = index->count;
    while (hi - lo > 1) {
        u32 mid = lo + (hi - lo) / 2;
        if (index->points[mid].out <= target) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    const AccessPoint* point = &index->points[lo];

    z_stream strm;
    std::memset(&strm, 0, sizeof(strm));
    int ret = inflateInit2(&strm, kRawWindowBits);
    if (ret != Z_OK) {
        return ret;
    }
    if (point->bits != 0 && point->in == 0) {
        inflateEnd(&strm);
        return Z_DATA_ERROR;
    }
    if (!reader->seek(point->bits != 0 ? point->in - 1 : point->in)) {
        inflateEnd(&strm);
        return Z_ERRNO;
    }
    if (point->bits != 0) {
        u8 byte = 0;
        if (reader->read(&byte, 1) != 1) {
            inflateEnd(&strm);
            return Z_ERRNO;
        }
        inflatePrime(&strm, static_cast<int>(point->bits), byte >> (8 - point->bits));
    }
    inflateSetDictionary(&strm, point->window, kWindow);

    u8 input[kChunk];
    u8 discard[kWindow];
    strm.avail_in = 0;

    u64 skip = target - point->out;
    while (skip > 0) {
        u32 n = skip < kWindow ? static_cast<u32>(skip) : kWindow;
        strm.next_out = discard;
        strm.avail_out = n;
        ret = inflateOutput(&strm, reader, input);
        if (ret == Z_STREAM_END) {
            inflateEnd(&strm);
            return 0; // the stream ended before offset
        }
        if (ret != Z_OK) {
            inflateEnd(&strm);
            return ret;
        }
        skip -= n;
    }

    strm.next_out = static_cast<u8*>(dest);
    strm.avail_out = static_cast<uInt>(length);
    ret = inflateOutput(&strm, reader, input);
    inflateEnd(&strm);
    if (ret != Z_OK && ret != Z_STREAM_END) {
        return ret;
    }
    return length - static_cast<i32>(strm.avail_out);
}

void InflateIndex::free(InflateIndex* index) {
    if (index == nullptr) {
        return;
    }
    std::free(index->points);
    std::free(index);
}

} // namespace kelvo
