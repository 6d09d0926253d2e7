/*
 * Keeps a block of pixels with its dimensions, format and mip records for each face, and writes it
 * out as TGA. The constructor and setup share init, which borrows the data it is given; allocate
 * makes a zeroed block of the image's own. m_ownsData records the difference and decides whether
 * freeData releases the block. setup and allocate call freeData first, and allocate leaves the mip
 * records as they were.
 */
#include "engine/resource/image.h"

#include "engine/core/log.h"
#include "engine/filesystem/filesystem.h"
#include "engine/render/pixel_format.h"

#include <cstdlib>
#include <cstring>

namespace kelvo {

namespace {

u32 halve(u32 value, u32 level) {
    // Shifting a u32 by 32 or more is undefined, so such levels count as 0 and end up as 1. A
    // width of 100 gives 12 at level 3 and 1 at level 7; a flat picture's depth of 0 gives 1 too.
    u32 v = level < 32 ? value >> level : 0;
    return v > 0 ? v : 1;
}

// Faces by type: 1 for 2-D, renderbuffer (and native, for setup), 6 for a
// cube, one per depth slice for a layered picture.
u32 faceCountOf(u32 type, u32 depth, bool forSetup) {
    switch (type) {
    case Image::Type2D:
    case Image::TypeRenderbuffer:
        return 1;
    case Image::TypeNative:
        return forSetup ? 1 : 0;
    case Image::TypeCube:
        return 6;
    case Image::TypeLayered:
        return depth;
    default:
        return 0;
    }
}

void putU16(u8* out, u32 value) {
    // Low byte first, as TGA wants it: 640 is written as hex 80 02. Higher bits are dropped, so
    // save refuses sides above 0xFFFF beforehand.
    out[0] = static_cast<u8>(value & 0xFF);
    out[1] = static_cast<u8>((value >> 8) & 0xFF);
}

} // namespace

u32 imageCompressionFamily(u32 format) {
    switch (format) {
    case PF_DXT1:
    case PF_DXT3:
    case PF_DXT5:
        return 1;
    case PF_ETC1:
    case PF_ATC_RGB:
    case PF_ETC2_RGB8:
        return 2;
    case PF_ATC_RGBA_EXPLICIT:
    case PF_ATC_RGBA_INTERPOLATED:
    case PF_ETC2_RGBA8:
        return 3;
    default:
        return 0;
    }
}

Image::Image() = default;

Image::Image(u32 width, u32 height, u32 depth, u32 format, u32 type, u32 mipCount, u32 layerCount,
             const void* data, u32 dataSize) {
    init(width, height, depth, format, type, mipCount, layerCount, data, dataSize, false);
}

Image::~Image() { freeData(); }

void Image::setup(u32 width, u32 height, u32 depth, u32 format, u32 type, u32 mipCount,
                  u32 layerCount, const void* data, u32 dataSize) {
    // data must not point into the image's own block, which is gone before init stores the
    // pointer.
    freeData();
    init(width, height, depth, format, type, mipCount, layerCount, data, dataSize, true);
}

void Image::init(u32 width, u32 height, u32 depth, u32 format, u32 type, u32 mipCount,
                 u32 layerCount, const void* data, u32 dataSize, bool forSetup) {
    m_width = width;
    m_height = height;
    m_depth = depth;
    m_format = format;
    m_type = type;
    m_mipCount = mipCount;
    m_layerCount = layerCount;
    m_data = static_cast<u8*>(const_cast<void*>(data));
    m_dataSize = dataSize;
    // Null data counts as owned, which works because free ignores null. The cast above drops const
    // only for storage: ownedData hands out no borrowed block.
    m_ownsData = data == nullptr ? 1 : 0;
    m_border = -1;
    m_compression = imageCompressionFamily(format);
    // Without this a second setup would add its faces behind the old ones.
    m_faces.release();
    const u32 faces = faceCountOf(type, depth, forSetup);
    for (u32 face = 0; face < faces; ++face) {
        Array<MipRecord> levels;
        for (u32 level = 0; level < mipCount; ++level) {
            MipRecord record;
            record.width = halve(width, level);
            record.height = halve(height, level);
            record.depth = halve(depth, level);
            record.level = level;
            record.size = forSetup ? dataSize : 0;
            record.offset = 0;
            levels.pushBack(record);
        }
        m_faces.pushBack(levels);
    }
}

bool Image::allocate(u32 width, u32 height, u32 format) {
    freeData();
    m_width = width;
    m_height = height;
    const u64 size = imageByteSize64(width, height, format);
    if (size > 0xFFFFFFFFull) {
        logError("Image: %u x %u pixels of format %u do not fit in one block\n", width, height, format);
        return false;
    }
    // calloc may return null for zero bytes, which would look like a failure; one byte is asked
    // for instead, while m_dataSize stays 0.
    u8* block = static_cast<u8*>(std::calloc(size > 0 ? size : 1, 1));
    if (block == nullptr) {
        logError("Image: cannot allocate %llu bytes\n", static_cast<unsigned long long>(size));
        return false;
    }
    m_data = block;
    m_dataSize = static_cast<u32>(size);
    m_ownsData = 1;
    return true;
}

void Image::freeData() {
    if (m_ownsData != 0) {
        std::free(m_data);
    }
    m_data = nullptr;
    m_dataSize = 0;
    m_width = 0;
    m_height = 0;
    m_depth = 0;
    // With no block the flag goes back to owned, so a repeated call just frees null; format, type
    // and mip records are left alone.
    m_ownsData = 1;
}

const MipRecord* Image::getMip(u32 face, u32 level) const {
    if (face >= m_faces.count() || level >= m_faces[face].count()) {
        return nullptr;
    }
    return &m_faces[face][level];
}

MipRecord* Image::getMip(u32 face, u32 level) {
    if (face >= m_faces.count() || level >= m_faces[face].count()) {
        return nullptr;
    }
    return &m_faces[face][level];
}

u32 Image::mipRecordCount(u32 face) const {
    return face < m_faces.count() ? m_faces[face].count() : 0;
}

bool Image::save(FileSystem* fs, const char* path) const {
    const char* where = path != nullptr ? path : "";
    // The checks on the picture come before open, since "wb" would already have emptied an
    // existing file.
    if (m_data == nullptr || m_dataSize == 0) {
        logError("Image: nothing to save to \"%s\"\n", where);
        return false;
    }
    u32 channels = 0;
    if (m_format == PF_RGB8) {
        channels = 3;
    } else if (m_format == PF_RGBA8) {
        channels = 4;
    } else {
        logError("Image: pixel format %u cannot be saved as TGA (\"%s\")\n", m_format, where);
        return false;
    }
    if (m_width == 0 || m_height == 0 || m_width > 0xFFFF || m_height > 0xFFFF) {
        logError("Image: a %u x %u picture cannot be saved as TGA (\"%s\")\n", m_width, m_height, where);
        return false;
    }
    const u64 rowBytes = static_cast<u64>(m_width) * channels;
    // At 3 channels a 100 x 50 picture needs 300 * 50 = 15000 bytes; a longer block passes and its
    // rest is not written.
    if (rowBytes * m_height > m_dataSize) {
        logError("Image: %u bytes are too few for a %u x %u picture (\"%s\")\n", m_dataSize, m_width,
                 m_height, where);
        return false;
    }
    if (fs == nullptr) {
        logError("Image: no file system to save \"%s\"\n", where);
        return false;
    }
    u64 handle = fs->open(where, "wb");
    if (handle == 0) {
        logError("Image: cannot open \"%s\" for writing\n", where);
        return false;
    }

    u8 header[18] = {};
    header[2] = 2; // uncompressed true colour
    putU16(header + 12, m_width);
    putU16(header + 14, m_height);
    header[16] = static_cast<u8>(channels * 8);
    header[17] = channels == 4 ? 8 : 0; // alpha bits; origin bottom left
    bool ok = fs->write(header, 1, sizeof(header), handle) == static_cast<i32>(sizeof(header));

    // TGA stores blue, green, red (, alpha); GL rows go out bottom first,
    // as they are.
    u8* row = static_cast<u8*>(std::malloc(rowBytes));
    // A failed header or allocation skips the rows but not the flush and close below.
    ok = ok && row != nullptr;
    for (u32 y = 0; ok && y < m_height; ++y) {
        const u8* src = m_data + rowBytes * y;
        for (u32 x = 0; x < m_width; ++x) {
            const u8* p = src + static_cast<u64>(x) * channels;
            u8* q = row + static_cast<u64>(x) * channels;
            // A pixel 10 20 30 40 goes out as 30 20 10 40. The swap is done in the row buffer
            // because the pixels may be borrowed.
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
            if (channels == 4) {
                q[3] = p[3];
            }
        }
        ok = fs->write(row, 1, static_cast<u32>(rowBytes), handle) == static_cast<i32>(rowBytes);
    }
    std::free(row);
    // The call stands left of && so that it runs after a failure too; close below does the same,
    // so the handle is not left open.
    ok = fs->flush(handle) && ok;
    ok = fs->close(handle) && ok;
    if (!ok) {
        logError("Image: writing \"%s\" failed\n", where);
    }
    return ok;
}

} // namespace kelvo
