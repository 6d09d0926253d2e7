/*
 * Reads flipbook images into memory and expands single frames on request. load fills a memory
 * stream and passes it to read, which empties the resource, then takes header, table and records
 * in file order, holding each count against the bytes left before it allocates. The blobs stay
 * compressed in the records until decodeFlipbookPicture unpacks one into a caller's buffer, for
 * which flipbookPictureSize gives the byte count. Pointers to records stay good only until the
 * next read, unload or destruction.
 */
#include "engine/resource/flipbook_image.h"

#include "engine/core/log.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/stream.h"
#include "platform/android/device_caps.h"

#include <lz4.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace kelvo {

KELVO_DEFINE_TYPE(FBImageResource, "FBImageResource", Resource::typeRecord())

namespace {

// The fixed part of a frame record: size, four floats, blob size.
constexpr u32 kRecordFixedBytes = 24;

bool inRange(u32 code, u32 low, u32 high) { return code >= low && code <= high; }

u32 bytesPerBlock(u32 code) {
    if (inRange(code, 70, 72) || inRange(code, 79, 81) || code == 400 || code == 401 || code == 403 ||
        inRange(code, 406, 408) || code == 411 || code == 412) {
        return 8;
    }
    if (inRange(code, 73, 78) || inRange(code, 82, 84) || inRange(code, 94, 99) || code == 402 || code == 404 ||
        code == 405) {
        return 16;
    }
    if (code == 409 || code == 410 || code == 413 || code == 414) {
        return 4;
    }
    return 0;
}

// Counted in bits because codes 66 and 103 take 1 and 12 bits, no whole number of bytes. An
// unlisted code gives 0, which makes flipbookPictureSize return 0 as well.
u32 bitsPerPixel(u32 code) {
    if (code == 0) {
        return 0;
    }
    if (inRange(code, 1, 4)) {
        return 128;
    }
    if (inRange(code, 5, 8)) {
        return 96;
    }
    if (inRange(code, 9, 22)) {
        return 64;
    }
    if (inRange(code, 23, 47) || inRange(code, 67, 69) || inRange(code, 87, 93)) {
        return 32;
    }
    if (inRange(code, 48, 59) || code == 85 || code == 86 || code == 501) {
        return 16;
    }
    if (inRange(code, 60, 65)) {
        return 8;
    }
    if (code == 66) {
        return 1;
    }
    if (code == 103) {
        return 12;
    }
    if (code == 500 || code == 503) {
        return 24;
    }
    return 0;
}

bool readWords(Stream& stream, u32* out, u32 count) {
    return stream.read(out, 4, count) == count;
}

} // namespace

// Code 61 maps to format 0, so a caller has to test for 0xFFFFFFFF, not for zero, to spot an
// unlisted code.
u32 flipbookDeviceFormat(u32 code) {
    switch (code) {
    case 28: return 34;
    case 49: return 10;
    case 61: return 0;
    case 65: return 75;
    case 71: return 58;
    case 74: return 59;
    case 77: return 60;
    case 401: return 61;
    case 402: return 62;
    case 500: return 20;
    case 702: return 74;
    case 703: return 76;
    default: return 0xFFFFFFFFu;
    }
}

u64 flipbookPictureSize(u32 width, u32 height, u32 code) {
    const u64 w = width;
    const u64 h = height;
    // These ranges cover just the codes bytesPerBlock lists, so the factor is never 0 here.
    // Partial blocks count whole and a zero side counts as one block: 10 x 4 with code 71 is 3 * 1
    // * 8 = 24 bytes.
    if (inRange(code, 70, 84) || inRange(code, 94, 99) || inRange(code, 400, 414)) {
        const u64 bw = (w + 3) / 4 > 0 ? (w + 3) / 4 : 1;
        const u64 bh = (h + 3) / 4 > 0 ? (h + 3) / 4 : 1;
        return bw * bh * bytesPerBlock(code);
    }
    // Each row is rounded up to whole bytes before the height multiplies it: code 66 at 10 x 4
    // gives (10 + 7) / 8 = 2 bytes a row, 8 in all.
    return h * ((bitsPerPixel(code) * w + 7) / 8);
}

u32 flipbookMaxTextureSize() {
    DeviceCaps* caps = DeviceCaps::instance();
    const i32 probed = caps != nullptr ? caps->getInt(CAP_GRAPHICS_MAX_TEXTURE_SIZE, 0) : 0;
    return probed > 0 ? static_cast<u32>(probed) : kFlipbookDefaultMaxSize;
}

bool decodeFlipbookPicture(const FlipbookFrameRecord& record, u8* buffer, u32 size) {
    if (buffer == nullptr || size == 0) {
        return record.blobSize == 0;
    }
    if (record.blobSize == 0) {
        std::memset(buffer, 0, size);
        return true;
    }
    // LZ4 takes both sizes as int; a larger u32 would turn negative in the casts below.
    if (size > static_cast<u32>(INT_MAX) || record.blobSize > static_cast<u32>(INT_MAX)) {
        std::memset(buffer, 0, size);
        logError("Flipbook: a picture of %u bytes is too large to decode\n", size);
        return false;
    }
    const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(record.blob), reinterpret_cast<char*>(buffer),
                                        static_cast<int>(record.blobSize), static_cast<int>(size));
    // LZ4 returns a negative number for a malformed block and the count of bytes written
    // otherwise. A short result fails too: 60 bytes in a 64-byte buffer are wiped, so no partial
    // picture remains.
    if (got != static_cast<int>(size)) {
        std::memset(buffer, 0, size);
        logError("Flipbook: a frame decodes to %d bytes, not its picture's %u\n", got, size);
        return false;
    }
    return true;
}

FBImageResource::FBImageResource() = default;

FBImageResource::~FBImageResource() { freeRecords(); }

bool FBImageResource::load(const char* path, u32 /*groupId*/) {
    MemoryStream stream;
    if (!stream.load(FileSystemRegistry::getDefault(), path)) {
        logError("FBImageResource: cannot read %s\n", path);
        return false;
    }
    return read(stream, false, path);
}

void FBImageResource::unload() {
    freeRecords();
    m_table.release();
}

void FBImageResource::freeRecords() {
    for (FlipbookFrameRecord* record : m_records) {
        std::free(record->blob);
        delete record;
    }
    m_records.release();
}

bool FBImageResource::read(Stream& stream, bool allResident, const char* path) {
    unload();
    m_path.assign(path != nullptr ? path : "");
    const char* name = m_path.text();
    if (!readWords(stream, m_header, 9)) {
        logError("FBImageResource: %s is shorter than its header\n", name);
        std::memset(m_header, 0, sizeof(m_header));
        return false;
    }
    // With the legacy marker, a format word below 6 is an index into this list: 2 becomes 71. The
    // bound guards the lookup, and larger values stay as they are.
    if (m_header[1] == kFlipbookLegacyMarker && m_header[2] < 6) {
        static const u32 kLegacyCodes[6] = {401, 402, 71, 77, 500, 28};
        m_header[2] = kLegacyCodes[m_header[2]];
    }
    const u32 maxSize = flipbookMaxTextureSize();
    if (m_header[4] > maxSize || m_header[5] > maxSize) {
        logError("FBImageResource: %s is %u x %u, above the largest texture (%u)\n", name, m_header[4],
                 m_header[5], maxSize);
        return false;
    }
    const u32 tableCount = m_header[7];
    // Multiplied in 64 bits: in 32 a count of 0x40000001 would wrap to 4 bytes and pass.
    if (static_cast<u64>(tableCount) * 4 > stream.bytesLeft()) {
        logError("FBImageResource: %s names %u table entries it does not hold\n", name, tableCount);
        return false;
    }
    if (tableCount > 0) {
        if (!m_table.resize(tableCount) || !readWords(stream, m_table.data(), tableCount)) {
            logError("FBImageResource: %s: cannot read its table\n", name);
            unload();
            return false;
        }
    }
    const u32 recordCount = m_header[6];
    // A record takes at least 24 bytes, so 100 bytes left allow 4 at most. This also bounds the
    // reserve below by what the stream really holds.
    if (static_cast<u64>(recordCount) * kRecordFixedBytes > stream.bytesLeft()) {
        logError("FBImageResource: %s names %u frames it does not hold\n", name, recordCount);
        unload();
        return false;
    }
    m_records.reserve(recordCount);
    for (u32 i = 0; i < recordCount; ++i) {
        u32 size = 0;
        f32 place[4] = {};
        u32 blobSize = 0;
        if (!readWords(stream, &size, 1) || stream.read(place, 4, 4) != 4 || !readWords(stream, &blobSize, 1)) {
            logError("FBImageResource: %s is cut in frame %u\n", name, i);
            unload();
            return false;
        }
        if (blobSize > stream.bytesLeft()) {
            logError("FBImageResource: frame %u of %s has a %u-byte blob past the end\n", i, name, blobSize);
            unload();
            return false;
        }
        FlipbookFrameRecord* record = new FlipbookFrameRecord();
        record->decompressedSize = size;
        record->scaleU = place[0];
        record->scaleV = place[1];
        record->offsetU = place[2];
        record->offsetV = place[3];
        if (blobSize > 0) {
            record->blob = static_cast<u8*>(std::malloc(blobSize));
            // The record is not in m_records yet, so unload would miss it; blob and record are
            // freed by hand, and free accepts null.
            if (record->blob == nullptr || stream.read(record->blob, 1, blobSize) != blobSize) {
                std::free(record->blob);
                delete record;
                logError("FBImageResource: cannot read frame %u of %s\n", i, name);
                unload();
                return false;
            }
            record->blobSize = blobSize;
            record->blobCapacity = blobSize;
        }
        m_records.pushBack(record);
    }
    // Five records set the bit, six leave the file's own flag as it was; the bit is never cleared
    // here.
    if (allResident || recordCount < kFlipbookResidentBelow) {
        m_header[3] |= kFlipbookAllResident;
    }
    return true;
}

} // namespace kelvo
