// Image loading: the DDS reader (with the engine's LZ4-packed payload), the
// transparent border and the coloured debug mips.
//
// DDS bytes come from stories. Every size is computed in 64 bits and checked
// against the bytes given before anything is allocated or read.

#include "engine/resource/image.h"
#include "engine/core/byte_order.h"

#include "engine/core/log.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/stream.h"
#include "engine/render/pixel_format.h"
#include "engine/resource/image_flags.h"

#include <lz4.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace kelvo {

namespace {

constexpr u32 kDdsHeaderEnd = 128;     // "DDS " and the 124-byte header
constexpr u32 kDdsDx10HeaderEnd = 148; // with the 20-byte extension header
// Sizes are 32-bit, so 32 levels are enough to halve the largest one down to 1: 0xFFFFFFFF shifted
// right by 31 is 1.
constexpr u32 kMaxMipLevels = 32;
constexpr u64 kLz4MaxRatio = 256;

constexpr u32 kFlagMipCount = 0x20000;
constexpr u32 kPixelFourCC = 0x4;
constexpr u32 kCaps2Cube = 0x200;
constexpr u32 kCaps2Volume = 0x200000;
// Marks a payload that is one LZ4 block with its packed size in the four bytes before it. readDds
// tests this bit in the first caps word, not in caps2.
constexpr u32 kCapsPacked = 0x80000000u;
// readDds counts how many of these six bits are set and expects that many faces in the data, so a
// cube may hold fewer than six.
constexpr u32 kCubeFaceBits[6] = {0x400, 0x800, 0x1000, 0x2000, 0x4000, 0x8000};

// 64 magenta pixels; never written through an image (it does not own them).
const u8 kMagenta[64] = {
    0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF,
    0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF,
    0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF,
    0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF,
};

// Puts the first letter in the lowest byte, which matches the little-endian order of a DDS header:
// D, X, T, 1 gives 0x31545844. Being constexpr, it can serve in the case labels below.
constexpr u32 fourCC(char a, char b, char c, char d) {
    return static_cast<u32>(static_cast<u8>(a)) | (static_cast<u32>(static_cast<u8>(b)) << 8) |
           (static_cast<u32>(static_cast<u8>(c)) << 16) | (static_cast<u32>(static_cast<u8>(d)) << 24);
}

// a * b, or a value above 32 bits when the product is (never wraps).
u64 mulCapped(u64 a, u64 b) {
    constexpr u64 kCap = 0x100000000ull;
    // A factor beyond the cap is answered without multiplying. Zero is looked for first, so 0
    // times an oversized factor gives 0 and not the cap.
    if (a > kCap || b > kCap) {
        return a == 0 || b == 0 ? 0 : kCap;
    }
    const u64 p = a * b; // both at most 2^32: no wrap
    return p > kCap ? kCap : p;
}

// The bytes of one level of one face, capped as above.
u64 levelBytes(u64 w, u64 h, u64 d, u64 unit, bool blocks) {
    // For block formats the unit is the bytes of one 4x4 block, and a partly filled block takes
    // its whole room: 5 by 3 pixels at 8 bytes need (5 + 3) / 4 = 2 by (3 + 3) / 4 = 1 blocks, so
    // 16 bytes per slice.
    if (blocks) {
        return mulCapped(mulCapped(d, unit), mulCapped((w + 3) / 4, (h + 3) / 4));
    }
    return mulCapped(mulCapped(w, h), mulCapped(unit, d));
}

// The size of one dimension at a mip level, held at 1 or more: 5 gives 2 at level 1 and 1 at level
// 3, where the shift alone gives 0. The test against 32 is needed because shifting a 32-bit value
// by its full width is undefined. A depth of 0 also comes back as 1.
u32 halve(u32 value, u32 level) {
    u32 v = level < 32 ? value >> level : 0;
    return v > 0 ? v : 1;
}

// Compares letter by letter and stops at the first mismatch, so a shorter ending such as ".d" is
// not read past its terminating zero. Only the text after the last dot counts, in either case.
bool hasDdsExtension(const char* path) {
    if (path == nullptr) {
        return false;
    }
    const char* dot = std::strrchr(path, '.');
    if (dot == nullptr) {
        return false;
    }
    const char* ext = dot + 1;
    return (ext[0] == 'd' || ext[0] == 'D') && (ext[1] == 'd' || ext[1] == 'D') &&
           (ext[2] == 's' || ext[2] == 'S') && ext[3] == '\0';
}

// Format and family of a FourCC; false for one the engine does not read.
bool formatOfFourCC(u32 code, const u8* bytes, u32 size, u32* format, u32* family, bool* dx10,
                    const char** reason) {
    *family = 0;
    *dx10 = false;
    // The letter codes that name a compressed format set a family other than 0, which tells
    // readDds to size the levels in 4x4 blocks. The plain numbers and the DX10 header leave it 0,
    // so those levels are sized by the pixel. The format is written only when the result is true.
    switch (code) {
    case fourCC('D', 'X', 'T', '1'): *format = PF_DXT1; *family = 1; return true;
    case fourCC('D', 'X', 'T', '2'):
    case fourCC('D', 'X', 'T', '3'): *format = PF_DXT3; *family = 1; return true;
    case fourCC('D', 'X', 'T', '4'):
    case fourCC('D', 'X', 'T', '5'): *format = PF_DXT5; *family = 1; return true;
    case fourCC('E', 'T', 'C', ' '): *format = PF_ETC1; *family = 2; return true;
    case fourCC('A', 'T', 'C', ' '): *format = PF_ATC_RGB; *family = 2; return true;
    case fourCC('E', 'T', 'C', '2'): *format = PF_ETC2_RGB8; *family = 2; return true;
    case fourCC('A', 'T', 'C', 'A'): *format = PF_ATC_RGBA_EXPLICIT; *family = 3; return true;
    case fourCC('A', 'T', 'C', 'I'): *format = PF_ATC_RGBA_INTERPOLATED; *family = 3; return true;
    case fourCC('E', 'T', 'A', '8'):
    case fourCC('E', 'T', '2', 'A'): *format = PF_ETC2_RGBA8; *family = 3; return true;
    case fourCC('D', 'X', '1', '0'):
    {
        // The caller has only made sure of 128 bytes. The format number sits at the start of the
        // extension header, right behind them, so the longer size is tested before that read.
        if (size < kDdsDx10HeaderEnd) {
            *reason = "the DX10 header is cut short";
            return false;
        }
        *dx10 = true;
        const u32 dxgi = readU32(bytes + kDdsHeaderEnd);
        if (dxgi == 31) {
            *format = PF_RGBA8_SNORM;
        } else if (dxgi == 29) {
            *format = PF_SRGB8_ALPHA8;
        } else if (dxgi == 503) {
            *format = PF_SRGB8;
        } else {
            *reason = "the DX10 format is not one the engine reads";
            return false;
        }
        return true;
    }
    case 20: *format = PF_RGB8; return true;
    case 21:
    case 22: *format = PF_RGBA8; return true;
    case 23: *format = PF_RGB565; return true;
    case 28:
    case 50: *format = PF_R8; return true;
    case 35: *format = PF_RGB10_A2; return true;
    case 51: *format = PF_RG8; return true;
    case 81: *format = PF_R16UI; return true;
    case 111: *format = PF_R16F; return true;
    case 114: *format = PF_R32F; return true;
    default:
        *reason = "the FourCC is not one the engine reads";
        return false;
    }
}

} // namespace

// Four by four pixels at four bytes each take exactly the 64 bytes of kMagenta. Both load methods
// fall back on this picture.
void Image::setMagenta() {
    setup(4, 4, 0, PF_RGBA8, Type2D, 1, 1, kMagenta, sizeof(kMagenta));
}

// Returns true in every case: an unreadable file, or one that readDds refuses, ends as the magenta
// picture. A caller that must know whether the bytes were good has to use loadFromMemory, whose
// result is dropped here. A null file system selects the default one.
bool Image::load(FileSystem* fs, const char* path) {
    const char* where = path != nullptr ? path : "";
    if (fs == nullptr) {
        fs = FileSystemRegistry::getDefault();
    }
    m_name.assign(where);
    m_width = 0;
    m_height = 0;
    Buffer bytes;
    if (fs == nullptr || path == nullptr || !fs->readBinary(&bytes, path)) {
        logWarning("Image: \"%s\" cannot be read; using the magenta picture\n", where);
        setMagenta();
        return true;
    }
    loadFromMemory(path, bytes.data(), bytes.size());
    return true;
}

// Returns false when the magenta picture was put in, although the image can be used then. The old
// data goes first, so refused bytes do not leave the previous picture in place. The path matters
// even though the bytes are given, because its extension must be .dds.
bool Image::loadFromMemory(const char* path, const u8* bytes, u32 size) {
    const char* where = path != nullptr ? path : "";
    m_name.assign(where);
    freeData();
    const char* reason = "it is not a DDS file";
    if (hasDdsExtension(path) && bytes != nullptr && readDds(bytes, size, &reason)) {
        return true;
    }
    logWarning("Image: \"%s\": %s; using the magenta picture\n", where, reason);
    setMagenta();
    return false;
}

// Checks the header, the level sizes and the payload's range before it allocates, and touches the
// members only when the pixels are ready or the coloured mips are asked for. On false, the reason
// holds the text that loadFromMemory logs.
bool Image::readDds(const u8* bytes, u32 size, const char** reason) {
    if (size < kDdsHeaderEnd) {
        *reason = "the file is shorter than a DDS header";
        return false;
    }
    if (std::memcmp(bytes, "DDS ", 4) != 0) {
        *reason = "the file does not start with \"DDS \"";
        return false;
    }
    // The offsets below count from behind the four magic bytes, so the height at h + 8 is byte 12
    // of the file. The last field read ends at byte 116, inside the 128 bytes already checked.
    const u8* h = bytes + 4;
    const u32 flags = readU32(h + 4);
    const u32 height = readU32(h + 8);
    const u32 width = readU32(h + 12);
    const u32 headerDepth = readU32(h + 20);
    const u32 headerMips = readU32(h + 24);
    const u32 pixelFlags = readU32(h + 76);
    const u32 code = readU32(h + 80);
    const u32 bitCount = readU32(h + 84);
    const u32 blueMask = readU32(h + 96);
    const u32 caps = readU32(h + 104);
    const u32 caps2 = readU32(h + 108);

    if (width == 0 || height == 0) {
        *reason = "the width or height is 0";
        return false;
    }
    // The header's depth counts only with the volume bit. Otherwise m_depth stays 0 while halve
    // turns it into 1 for the sizes, so a flat picture has one slice.
    const u32 depth = (caps2 & kCaps2Volume) != 0 ? headerDepth : 0;
    // A missing flag and a stored count of 0 both come out as one level.
    u32 mips = (flags & kFlagMipCount) != 0 ? headerMips : 1;
    if (mips == 0) {
        mips = 1;
    }
    if (mips > kMaxMipLevels) {
        *reason = "more than 32 mip levels";
        return false;
    }
    u32 type = Type2D;
    u32 faces = 1;
    if ((caps2 & kCaps2Cube) != 0) {
        faces = 0;
        for (u32 bit : kCubeFaceBits) {
            faces += (caps2 & bit) != 0 ? 1 : 0;
        }
        if (faces == 0) {
            *reason = "a cube without faces";
            return false;
        }
        type = TypeCube;
    }

    u32 format = 0;
    u32 family = 0;
    bool dx10 = false;
    bool swap = false;
    // With the FourCC bit the code names the format. Without it the flags and the bit count must
    // match a branch exactly: flags 0x41 with 24 bits match none, and the file is refused.
    if ((pixelFlags & kPixelFourCC) != 0) {
        if (!formatOfFourCC(code, bytes, size, &format, &family, &dx10, reason)) {
            return false;
        }
    } else if (pixelFlags == 0x41 && bitCount == 32) {
        format = PF_RGBA8;
        // A blue mask of 0xFF means that blue lies in the lowest byte, so the pixel bytes run
        // blue, green, red. The swap is only noted here and done once the pixels are unpacked.
        swap = blueMask == 0xFF;
    } else if (pixelFlags == 0x40 && bitCount == 32) {
        format = PF_RGBA8;
    } else if (pixelFlags == 0x40 && bitCount == 24) {
        format = PF_RGB8;
        swap = blueMask == 0xFF;
    } else if (pixelFlags == 0x40 && bitCount == 16) {
        format = PF_RGB565;
    } else if (bitCount == 8) {
        format = PF_R8;
    } else {
        *reason = "the uncompressed layout is not one the engine reads";
        return false;
    }

    // The mip tables, summed in 64 bits.
    const u64 unit = pixelFormatBytes(format);
    // Each addend is at most 2^32 and the check follows each addition, so the 64-bit sum itself
    // cannot wrap. A 4x4 picture of four-byte pixels with three levels adds 64 + 16 + 4 = 84 bytes
    // per face.
    u64 total = 0;
    for (u32 level = 0; level < mips; ++level) {
        const u64 w = halve(width, level);
        const u64 hh = halve(height, level);
        const u64 d = halve(depth, level);
        total += mulCapped(levelBytes(w, hh, d, unit, family != 0), faces);
        if (total > 0xFFFFFFFFull) {
            *reason = "the picture's data size does not fit in 32 bits";
            return false;
        }
    }
    const u32 dataSize = static_cast<u32>(total);

    // The payload must lie within the bytes before anything is allocated.
    const u64 payloadStart = dx10 ? kDdsDx10HeaderEnd : kDdsHeaderEnd;
    const bool packed = (caps & kCapsPacked) != 0;
    u32 packedSize = 0;
    if (packed) {
        // The four size bytes must be present before they are read. Both range tests add in 64
        // bits, so a packed size near 2^32 cannot wrap round and pass.
        if (payloadStart + 4 > size) {
            *reason = "the packed size is cut short";
            return false;
        }
        packedSize = readU32(bytes + payloadStart);
        if (payloadStart + 4 + packedSize > size) {
            *reason = "the packed payload runs past the end of the file";
            return false;
        }
        // LZ4_decompress_safe takes both sizes as int, so a larger value would not survive the
        // casts in that call.
        if (packedSize > static_cast<u32>(INT_MAX) || dataSize > static_cast<u32>(INT_MAX)) {
            *reason = "the packed payload is too large for one LZ4 block";
            return false;
        }
        // An LZ4 block grows at most about 255-fold; a header that claims
        // more would only make us allocate for nothing.
        if (dataSize > static_cast<u64>(packedSize) * kLz4MaxRatio + 64) {
            *reason = "the packed payload is too small for the picture's data size";
            return false;
        }
    } else if (payloadStart + dataSize > size) {
        *reason = "the pixel data runs past the end of the file";
        return false;
    }

    // The coloured mips step in only after the header and payload have passed the same checks as a
    // normal load, so a broken file still ends as magenta. makeColourMips takes its size from
    // m_width and m_height, which must therefore be set first. The payload is not unpacked.
    if (imageColourMips()) {
        m_width = width;
        m_height = height;
        if (!makeColourMips()) {
            *reason = "the coloured mips do not fit in memory";
            return false;
        }
        return true;
    }

    // Until it is stored in m_data the block belongs to this function, so an exit before that
    // point has to free it.
    u8* block = static_cast<u8*>(std::malloc(dataSize));
    if (block == nullptr) {
        *reason = "no memory for the pixel data";
        return false;
    }
    if (packed) {
        const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(bytes + payloadStart + 4),
                                            reinterpret_cast<char*>(block), static_cast<int>(packedSize),
                                            static_cast<int>(dataSize));
        // LZ4 returns a negative number for malformed input, and a smaller count would leave the
        // tail of the block unwritten. The test for equality refuses both.
        if (got != static_cast<int>(dataSize)) {
            std::free(block);
            *reason = "the packed payload does not unpack to the picture's data size";
            return false;
        }
    } else {
        std::memcpy(block, bytes + payloadStart, dataSize);
    }

    // Exchanges the first and third byte of each pixel and leaves a fourth byte alone. The bound
    // on i + step keeps block[i + 2] inside the data even if a partial pixel were left at the end.
    if (swap) {
        const u32 step = format == PF_RGB8 ? 3 : 4;
        for (u64 i = 0; i + step <= dataSize; i += step) {
            const u8 t = block[i];
            block[i] = block[i + 2];
            block[i + 2] = t;
        }
    }

    // Adopt the block and the tables.
    m_width = width;
    m_height = height;
    m_depth = depth;
    m_mipCount = mips;
    m_layerCount = 1;
    m_format = format;
    m_type = type;
    m_compression = family;
    m_data = block;
    m_dataSize = dataSize;
    m_ownsData = 1;
    m_faces.release();
    // All levels of face 0 come before those of face 1, which is the order of a DDS file. With
    // levels of 64, 16 and 4 bytes, face 1 starts at offset 84.
    u32 offset = 0;
    for (u32 face = 0; face < faces; ++face) {
        Array<MipRecord> levels;
        for (u32 level = 0; level < mips; ++level) {
            MipRecord record;
            record.width = halve(width, level);
            record.height = halve(height, level);
            record.depth = halve(depth, level);
            record.level = level;
            // Checked above: every level fits.
            record.size = static_cast<u32>(
                levelBytes(record.width, record.height, record.depth, unit, family != 0));
            record.offset = offset;
            offset += record.size;
            levels.pushBack(record);
        }
        m_faces.pushBack(levels);
    }

    // A border that cannot be made does not fail the load: the result is dropped and the picture
    // stays as it was read.
    if (m_border >= 1 && m_format == PF_RGBA8) {
        addBorder(m_border);
    }
    return true;
}

// Works in two passes. The first computes the padded levels and can still refuse; the second
// copies pixels and rewrites the records, and has no failing exit. A refusal therefore leaves the
// image as it was. Only RGBA8 is taken, because the row arithmetic uses four bytes per pixel.
bool Image::addBorder(i32 border) {
    if (border < 1 || m_format != PF_RGBA8 || m_data == nullptr) {
        return false;
    }
    const u64 b = static_cast<u64>(border);
    // Padded tables first, in face-then-level order, summed in 64 bits.
    struct Padded {
        u64 bx, by, width, height, depth, size, offset;
    };
    Array<Array<Padded>> padded;
    u64 total = 0;
    for (u32 face = 0; face < m_faces.count(); ++face) {
        Array<Padded> levels;
        for (u32 level = 0; level < m_faces[face].count(); ++level) {
            const MipRecord& mip = m_faces[face][level];
            const u64 source = static_cast<u64>(mip.width) * mip.height * 4 * mip.depth;
            // A level's pixels must lie inside the image data and inside the size its own record
            // gives, since the copy below reads them by offset.
            if (static_cast<u64>(mip.offset) + source > m_dataSize || source > mip.size) {
                logError("Image: the levels of \"%s\" do not fit its data; no border\n", m_name.text());
                return false;
            }
            Padded p;
            p.by = (mip.height + b) % 4 == 0 ? b : b + (mip.height + b) % 4;
            p.bx = (mip.width + b) % 4 == 0 ? b : b + (mip.width + b) % 4;
            p.width = mip.width + 2 * p.bx;
            p.height = mip.height + 2 * p.by;
            p.depth = mip.depth;
            p.size = p.width * p.height * 4 * p.depth;
            p.offset = total;
            total += p.size;
            if (total > 0xFFFFFFFFull || p.width > 0xFFFFFFFFull || p.height > 0xFFFFFFFFull) {
                logError("Image: \"%s\" with a border does not fit in 32 bits\n", m_name.text());
                return false;
            }
            levels.pushBack(p);
        }
        padded.pushBack(levels);
    }
    // malloc may return null for 0 bytes, which would look like a lack of memory, so at least one
    // byte is asked for.
    u8* block = static_cast<u8*>(std::malloc(total > 0 ? total : 1));
    if (block == nullptr) {
        logError("Image: no memory for the border of \"%s\"\n", m_name.text());
        return false;
    }
    const u8 clear[4] = {0xFF, 0xFF, 0xFF, 0x00};
    for (u32 face = 0; face < m_faces.count(); ++face) {
        for (u32 level = 0; level < m_faces[face].count(); ++level) {
            MipRecord& mip = m_faces[face][level];
            const Padded& p = padded[face][level];
            const u64 srcRow = static_cast<u64>(mip.width) * 4;
            const u64 dstRow = p.width * 4;
            for (u64 slice = 0; slice < p.depth; ++slice) {
                const u8* src = m_data + mip.offset + slice * srcRow * mip.height;
                u8* dst = block + p.offset + slice * dstRow * p.height;
                for (u64 y = 0; y < p.height; ++y) {
                    u8* row = dst + y * dstRow;
                    const bool inner = y >= p.by && y < p.by + mip.height;
                    for (u64 x = 0; x < p.width; ++x) {
                        // Only border pixels are filled here. The inner span of a row comes from
                        // one memcpy below, so between them the whole row of the new block is
                        // written.
                        if (!inner || x < p.bx || x >= p.bx + mip.width) {
                            std::memcpy(row + x * 4, clear, 4);
                        }
                    }
                    if (inner) {
                        std::memcpy(row + p.bx * 4, src + (y - p.by) * srcRow, srcRow);
                    }
                }
            }
            // The record changes only after all slices of its level are copied, because the copy
            // reads the old offset, width and height from this same record.
            mip.width = static_cast<u32>(p.width);
            mip.height = static_cast<u32>(p.height);
            mip.size = static_cast<u32>(p.size);
            mip.offset = static_cast<u32>(p.offset);
        }
    }
    // The old data is released after the last copy from it, and only if the image owns it; the
    // bytes of kMagenta must not be freed.
    if (m_ownsData != 0) {
        std::free(m_data);
    }
    m_data = block;
    m_dataSize = static_cast<u32>(total);
    m_ownsData = 1;
    // The picture takes the size of face 0, level 0, so m_width and m_height include the border
    // from here on.
    if (m_faces.count() > 0 && m_faces[0].count() > 0) {
        m_width = m_faces[0][0].width;
        m_height = m_faces[0][0].height;
    }
    return true;
}

// Replaces the picture by an RGB8 chain with one plain colour per level. The size check and the
// allocation come before the first member changes, so a false result leaves the image as it was. A
// side of 0 counts as 1.
bool Image::makeColourMips() {
    const u32 width = m_width > 0 ? m_width : 1;
    const u32 height = m_height > 0 ? m_height : 1;
    u32 levels = 0;
    // Runs until both sides have reached 0, so the longer one decides: 4 by 1 goes through 4, 2
    // and 1 and gives three levels. The level count of the file plays no part.
    for (u32 w = width, h = height; w > 0 || h > 0; w >>= 1, h >>= 1) {
        ++levels;
    }
    u64 total = 0;
    for (u32 level = 0; level < levels; ++level) {
        total += mulCapped(mulCapped(halve(width, level), halve(height, level)), 3);
    }
    if (total > 0xFFFFFFFFull) {
        return false;
    }
    u8* block = static_cast<u8*>(std::malloc(total));
    if (block == nullptr) {
        return false;
    }
    if (m_ownsData != 0) {
        std::free(m_data);
    }
    m_data = block;
    m_dataSize = static_cast<u32>(total);
    m_ownsData = 1;
    m_border = 0;
    m_format = PF_RGB8;
    m_compression = 0;
    m_type = Type2D;
    m_width = width;
    m_height = height;
    m_depth = 0;
    m_mipCount = levels;
    m_layerCount = 1;
    m_faces.release();
    Array<MipRecord> records;
    u32 offset = 0;
    for (u32 level = 0; level < levels; ++level) {
        MipRecord mip;
        mip.width = halve(width, level);
        mip.height = halve(height, level);
        mip.depth = 1;
        mip.level = level;
        // The 32-bit product is enough, because the sum of all levels was checked against 32 bits
        // above.
        mip.size = mip.width * mip.height * 3;
        mip.offset = offset;
        offset += mip.size;

        // Green at level 0 to red at the last, through the hue.
        const f64 t = levels > 1 ? 1.0 - static_cast<f64>(level) / static_cast<f64>(levels - 1) : 1.0;
        // With three levels the middle one has t = 0.5 and hue 0.25 * 120 = 30, so the sector is
        // 0.5, x is 0.5 and the bytes are 255, 127, 0. The first level has hue 120 and the last
        // has hue 0. A single level is green.
        const f64 hue = levels > 1 ? t * t * 120.0 : 120.0;
        const f64 value = 1.0;
        const f64 chroma = value * 1.0;
        const f64 sector = hue / 60.0;
        f64 mod2 = sector - 2.0 * static_cast<f64>(static_cast<i32>(sector / 2.0));
        f64 dist = mod2 - 1.0;
        const f64 x = chroma * (1.0 - (dist < 0 ? -dist : dist));
        const f64 m = value - chroma;
        f64 r = 0, g = 0, bl = 0;
        switch (static_cast<i32>(sector)) {
        case 0: r = chroma; g = x; break;
        case 1: r = x; g = chroma; break;
        case 2: g = chroma; bl = x; break;
        case 3: g = x; bl = chroma; break;
        case 4: r = x; bl = chroma; break;
        default: r = chroma; bl = x; break;
        }
        auto channel = [&](f64 c) {
            f64 v = (c + m) * 255.0;
            return static_cast<u8>(v > 255.0 ? 255.0 : v);
        };
        const u8 rgb[3] = {channel(r), channel(g), channel(bl)};
        for (u32 i = 0; i < mip.size; i += 3) {
            std::memcpy(block + mip.offset + i, rgb, 3);
        }
        records.pushBack(mip);
    }
    m_faces.pushBack(records);
    return true;
}

} // namespace kelvo
