#pragma once
// Flipbook images: every distinct picture of a flipbook as an LZ4 block with
// its placement in the texture. The frame stream decodes and uploads the
// pictures on demand; this type only holds them.
//
// File (little-endian): nine u32 header words (1 legacy marker, 2 pixel-format
// code, 3 flags, 4 width, 5 height, 6 record count, 7 table count), the
// table, then per record: u32 decompressed size, four f32 (scale U, scale V,
// offset U, offset V), u32 blob size and the blob. Story content: every count
// and size is checked against the bytes held, and a cut or oversized file
// fails its load.
#include "engine/core/array.h"
#include "engine/core/string.h"
#include "engine/core/types.h"
#include "engine/resource/resource.h"

namespace kelvo {

class Stream;

// The legacy marker of header word 1 (one below the current version word).
constexpr u32 kFlipbookLegacyMarker = 0x3FFFFu;
// Bit 0 of header word 3: every frame keeps its own texture.
constexpr u32 kFlipbookAllResident = 1u;
// Images of fewer records are always fully resident.
constexpr u32 kFlipbookResidentBelow = 6;
// Without a probed maximum texture size.
constexpr u32 kFlipbookDefaultMaxSize = 16384;

struct FlipbookFrameRecord {
    u8* blob = nullptr;
    u32 blobSize = 0;
    u32 blobCapacity = 0;
    u32 decompressedSize = 0;
    f32 scaleU = 0.0f;
    f32 scaleV = 0.0f;
    f32 offsetU = 0.0f;
    f32 offsetV = 0.0f;
};

// The device pixel format of an image code, or 0xFFFFFFFF.
u32 flipbookDeviceFormat(u32 code);
// Bytes of one decompressed picture of the code at w x h.
u64 flipbookPictureSize(u32 width, u32 height, u32 code);
// The largest width or height an image may have: the probed maximum texture
// size, else 16384.
u32 flipbookMaxTextureSize();
// Decompresses record into buffer (size bytes). True only when the result
// is exactly size bytes (an empty blob gives zeros); otherwise the buffer is
// zero-filled and the fault logged.
bool decodeFlipbookPicture(const FlipbookFrameRecord& record, u8* buffer, u32 size);

class FBImageResource : public Resource {
public:
    KELVO_DECLARE_TYPE();

    FBImageResource();
    ~FBImageResource() override;

    // Whole file from the default file system; not forcing residency.
    bool load(const char* path, u32 groupId) override;
    // Frees every record and its blob.
    void unload() override;

    // False (logged, naming path) on a cut or malformed image; the resource
    // is then empty.
    bool read(Stream& stream, bool allResident, const char* path);

    u32 getFormat() const { return m_header[2]; }
    bool isAllFramesResident() const { return (m_header[3] & kFlipbookAllResident) != 0; }
    u32 width() const { return m_header[4]; }
    u32 height() const { return m_header[5]; }
    // Header word 6, as many as the records held once loaded.
    u32 recordCount() const { return m_records.count(); }
    const u32* header() const { return m_header; }
    const Array<u32>& table() const { return m_table; }
    const FlipbookFrameRecord* record(u32 i) const { return i < m_records.count() ? m_records[i] : nullptr; }

private:
    void freeRecords();

    Array<u32> m_table;
    Array<FlipbookFrameRecord*> m_records;
    u32 m_header[9] = {};
    String m_path;
};

} // namespace kelvo
