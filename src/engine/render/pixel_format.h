#pragma once
// Pixel-format ids (0 to 76) and their GL triples, the byte size of a picture
// of a format, the compressed-format families a context offers, and the
// packed sampler word.
//
// The table is process-wide and rebuilt by every device initialisation on the
// render thread; other threads only read it afterwards.

#include "engine/core/types.h"

namespace kelvo {

enum PixelFormatId : u32 {
    PF_R8 = 0,
    PF_R8_SNORM,
    PF_R16F,
    PF_R32F,
    PF_R8UI,
    PF_R8I,
    PF_R16UI,
    PF_R16I,
    PF_R32UI,
    PF_R32I,
    PF_RG8,
    PF_RG8_SNORM,
    PF_RG16F,
    PF_RG32F,
    PF_RG8UI,
    PF_RG8I,
    PF_RG16UI,
    PF_RG16I,
    PF_RG32UI,
    PF_RG32I,
    PF_RGB8,
    PF_SRGB8,
    PF_RGB565,
    PF_RGB8_SNORM,
    PF_R11F_G11F_B10F,
    PF_RGB9_E5,
    PF_RGB16F,
    PF_RGB32F,
    PF_RGB8UI,
    PF_RGB8I,
    PF_RGB16UI,
    PF_RGB16I,
    PF_RGB32UI,
    PF_RGB32I,
    PF_RGBA8,
    PF_SRGB8_ALPHA8,
    PF_RGBA8_SNORM,
    PF_RGB5_A1,
    PF_RGBA4,
    PF_RGB10_A2,
    PF_RGBA16F,
    PF_RGBA32F,
    PF_RGBA8UI,
    PF_RGBA8I,
    PF_RGB10_A2UI,
    PF_RGBA16UI,
    PF_RGBA16I,
    PF_RGBA32UI,
    PF_RGBA32I,
    PF_DEPTH16,
    PF_DEPTH24,
    PF_DEPTH32F,
    PF_DEPTH24_STENCIL8,
    PF_DEPTH32F_STENCIL8,
    PF_ETC1,
    PF_ATC_RGB,
    PF_ATC_RGBA_EXPLICIT,
    PF_ATC_RGBA_INTERPOLATED,
    PF_DXT1,
    PF_DXT3,
    PF_DXT5,
    PF_ETC2_RGB8,
    PF_ETC2_RGBA8,
    PF_BLOCK4_RESERVED,
    PF_PVRTC_RGB_4BPP,
    PF_PVRTC_RGBA_4BPP,
    PF_PVRTC_RGB_2BPP,
    PF_PVRTC_RGBA_2BPP,
    PF_PVRTC_SRGB_4BPP,
    PF_PVRTC_SRGB_ALPHA_4BPP,
    PF_PVRTC_SRGB_2BPP,
    PF_PVRTC_SRGB_ALPHA_2BPP,
    PF_YV12,
    PF_YUV420,
    PF_L8,
    PF_A8,
    PF_L8A8,
    PF_COUNT
};
static_assert(PF_COUNT == 77 && PF_RGBA8 == 34, "pixel-format ids are part of the file formats");

struct PixelFormat {
    i32 id; // -1 when the format is unsupported
    u32 internalFormat;
    u32 format;
    u32 type;
};

// Compressed-format families a context offers (bits of one mask).
enum CompressedFamily : u32 {
    CF_ATC = 1u << 0,
    CF_S3TC = 1u << 1,
    CF_PVRTC = 1u << 2,
    CF_PVRTC_SRGB = 1u << 3,
    CF_ETC2 = 1u << 4,
    CF_ETC1 = 1u << 5,
};

// The families named by the driver's compressed-format list or its extension
// string (substring tests). On ES 3 (major 3 or more) ETC2 is always there.
// A null extension string counts as empty.
u32 detectCompressedFamilies(u32 major, const char* extensions, const i32* formats, u32 formatCount);

// Asks the current context for its compressed-format list and runs the
// detection above. Creates no GL objects.
u32 queryCompressedFamilies(u32 major, const char* extensions);

// Fills a whole table for a context: every row unsupported, then the ES 3 rows
// (major 3 or more) or the ES 2 rows for extensions and families.
void buildPixelFormatTable(PixelFormat* table, u32 major, const char* extensions, u32 families);

// The process-wide table.
void setPixelFormats(u32 major, const char* extensions, u32 families);
void clearPixelFormats();
// The row of id, or null when id is unsupported or out of range.
const PixelFormat* getPixelFormat(u32 id);

// Bytes per pixel, or per 4 x 4 block for the block formats; 0 out of range.
u32 pixelFormatBytes(u32 id);
// Channels and kind of a format (0 plain, 1 with alpha, 2 block without
// alpha, 3 block with alpha, 4 depth, 12 depth and stencil); 0 out of range.
u32 pixelFormatChannels(u32 id);
u32 pixelFormatKind(u32 id);
// The bytes of a width x height picture of a format, in 64 bits; 0 for an
// unknown format.
u64 imageByteSize64(u32 width, u32 height, u32 id);
// The same, saturated at 0xFFFFFFFF.
u32 imageByteSize(u32 width, u32 height, u32 id);

// Internal formats that upload through the compressed entry points: the S3TC,
// ATC, ETC1, ETC2, PVRTC and sRGB PVRTC formats.
bool isCompressedInternalFormat(u32 internalFormat);

// The packed sampler word of textures and texture parameters:
//   bit 0 min linear, 1 mag linear, 2 mip linear,
//   3-4 wrap S, 5-6 wrap T, 7-8 wrap R (0 repeat, 1 clamp to edge,
//   2 mirrored repeat, 3 none: 0 is sent), 9-18 anisotropy x 32.
struct SamplerState {
    // Linear min and mag, nearest mip, clamp to edge, anisotropy 1.0.
    static constexpr u32 kDefault = 0x40AB;

    u32 word = kDefault;

    bool minLinear() const { return (word & 1u) != 0; }
    bool magLinear() const { return (word & 2u) != 0; }
    bool mipLinear() const { return (word & 4u) != 0; }
    u32 wrapS() const { return (word >> 3) & 3u; }
    u32 wrapT() const { return (word >> 5) & 3u; }
    u32 wrapR() const { return (word >> 7) & 3u; }
    f32 anisotropy() const { return static_cast<f32>((word >> 9) & 0x3FFu) / 32.0f; }

    bool operator==(const SamplerState& other) const { return word == other.word; }
    bool operator!=(const SamplerState& other) const { return word != other.word; }
};

// The GL wrap mode of a wrap field (3 gives 0).
u32 samplerWrapToGl(u32 wrap);

} // namespace kelvo
