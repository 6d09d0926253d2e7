/*
 * Checks the pixel format rules as plain functions of their arguments, without making a GL
 * context. Family detection turns a driver's format list and extension string into a mask of CF_
 * bits, and the table builder combines such a mask with the ES version and the extensions into one
 * row per format id. The table tests pass their masks directly, so an error in detection does not
 * spill into them. The remaining tests cover byte sizes, the packed sampler word and the test for
 * compressed GL formats, and none of them depends on another having run.
 */
#include "engine/render/pixel_format.h"

#include "engine/render/gl_dispatch.h"
#include "engine/render/texture.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvo {
namespace {

// Rows are indexed by format id. A supported row repeats its own index in id and an unsupported
// one holds a negative value, so callers must check the sign before using the GL enums in a row.
struct Table {
    PixelFormat rows[PF_COUNT];
    bool supported(u32 id) const { return rows[id].id >= 0; }
};

Table build(u32 major, const char* extensions, u32 families) {
    Table t;
    buildPixelFormatTable(t.rows, major, extensions, families);
    return t;
}

TEST(PixelFormatTable, Es3HasEveryUncompressedRowAndTheDetectedFamilies) {
    Table t = build(3, "", CF_ETC2 | CF_S3TC);
    for (u32 id = 0; id < PF_COUNT; ++id) {
        // Relies on the compressed formats forming one unbroken run of ids. A format added inside
        // this run is skipped by the loop and needs its own check below.
        bool compressed = id >= PF_ETC1 && id <= PF_PVRTC_SRGB_ALPHA_2BPP;
        if (!compressed) {
            EXPECT_TRUE(t.supported(id)) << id;
            EXPECT_EQ(t.rows[id].id, static_cast<i32>(id));
        }
    }
    EXPECT_EQ(t.rows[PF_R8].internalFormat, static_cast<u32>(GL_R8));
    EXPECT_EQ(t.rows[PF_RGBA8].internalFormat, static_cast<u32>(GL_RGBA8));
    // RGB8 keeps the unsized GL_RGB even on ES 3, while R8 and RGBA8 get sized formats.
    EXPECT_EQ(t.rows[PF_RGB8].internalFormat, static_cast<u32>(GL_RGB));
    EXPECT_TRUE(t.supported(PF_DXT1) && t.supported(PF_DXT3) && t.supported(PF_DXT5));
    EXPECT_TRUE(t.supported(PF_ETC2_RGB8) && t.supported(PF_ETC2_RGBA8));
    // ETC1 has its own family bit and does not follow from ETC2, so code that wants ETC1 data
    // accepted must pass CF_ETC1.
    EXPECT_FALSE(t.supported(PF_ETC1));
    EXPECT_FALSE(t.supported(PF_ATC_RGB));
    EXPECT_FALSE(t.supported(PF_PVRTC_RGB_4BPP));
    EXPECT_FALSE(t.supported(PF_BLOCK4_RESERVED));
}

TEST(PixelFormatTable, Es2RowsFollowTheExtensions) {
    Table bare = build(2, "", 0);
    // Without a red/green texture extension, ES 2 stores one channel as luminance and two as
    // luminance with alpha, so the row stays usable but its GL enums change.
    EXPECT_EQ(bare.rows[PF_R8].internalFormat, static_cast<u32>(GL_LUMINANCE));
    EXPECT_EQ(bare.rows[PF_RG8].format, static_cast<u32>(GL_LUMINANCE_ALPHA));
    for (u32 id : {PF_R8_SNORM, PF_RG8_SNORM, PF_R16F, PF_R32F, PF_R8UI, PF_SRGB8, PF_SRGB8_ALPHA8,
                   PF_R11F_G11F_B10F, PF_RGB10_A2, PF_RGBA32F, PF_DEPTH24_STENCIL8, PF_DEPTH32F_STENCIL8,
                   PF_ETC1, PF_DXT5}) {
        EXPECT_FALSE(bare.supported(id)) << id;
    }
    for (u32 id : {PF_RGB8, PF_RGB565, PF_RGBA8, PF_RGBA4, PF_RGB5_A1, PF_DEPTH16, PF_DEPTH24, PF_YV12, PF_L8,
                   PF_A8, PF_L8A8}) {
        EXPECT_TRUE(bare.supported(id)) << id;
    }
    EXPECT_EQ(bare.rows[PF_RGBA8].internalFormat, static_cast<u32>(GL_RGBA));

    // All the extensions are given at once. The test shows that together they enable the rows
    // below, not which name enables which row.
    Table rich = build(2,
                       "GL_EXT_texture_rg GL_EXT_sRGB GL_EXT_texture_storage GL_EXT_color_buffer_half_float "
                       "GL_OES_packed_depth_stencil GL_APPLE_color_buffer_packed_float "
                       "GL_APPLE_texture_packed_float",
                       CF_ETC1);
    EXPECT_EQ(rich.rows[PF_R8].internalFormat, static_cast<u32>(GL_RED_EXT));
    for (u32 id : {PF_R8_SNORM, PF_R16F, PF_R32F, PF_RG32F, PF_RGB32F, PF_RGBA32F, PF_SRGB8, PF_SRGB8_ALPHA8,
                   PF_R11F_G11F_B10F, PF_RGB9_E5, PF_DEPTH24_STENCIL8, PF_ETC1}) {
        EXPECT_TRUE(rich.supported(id)) << id;
    }
    EXPECT_EQ(rich.rows[PF_DEPTH24_STENCIL8].internalFormat, static_cast<u32>(GL_DEPTH_STENCIL_OES));
    // The integer rows exist on ES 3 only.
    EXPECT_FALSE(rich.supported(PF_RGBA8UI));
}

TEST(PixelFormatTable, CompressedFamiliesComeFromTheListOrTheExtensions) {
    const i32 dxt1Only[] = {GL_COMPRESSED_RGB_S3TC_DXT1_EXT};
    EXPECT_EQ(detectCompressedFamilies(2, "", dxt1Only, 1), 0u) << "DXT1 alone is not S3TC";
    // One format from each family is enough here, with DXT5 standing for S3TC. The sRGB variants
    // of PVRTC have a bit of their own. A null extension string is accepted.
    const i32 list[] = {GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, GL_ETC1_RGB8_OES, GL_COMPRESSED_RGBA8_ETC2_EAC,
                        GL_ATC_RGB_AMD, GL_COMPRESSED_RGB_PVRTC_2BPPV1_IMG, GL_COMPRESSED_SRGB_PVRTC_4BPPV1_EXT};
    EXPECT_EQ(detectCompressedFamilies(2, nullptr, list, 6),
              CF_S3TC | CF_ETC1 | CF_ETC2 | CF_ATC | CF_PVRTC | CF_PVRTC_SRGB);
    EXPECT_EQ(detectCompressedFamilies(2, "GL_OES_compressed_ETC2_RGB8_texture", nullptr, 0), 0u)
        << "ETC2 by extension needs both names";
    // By extension the dxt1 name does set CF_S3TC, unlike the DXT1 format on its own in the
    // driver's list above.
    EXPECT_EQ(detectCompressedFamilies(2,
                                       "GL_OES_compressed_ETC2_RGB8_texture GL_OES_compressed_ETC2_RGBA8_texture "
                                       "GL_AMD_compressed_ATC_texture GL_EXT_texture_compression_dxt1 "
                                       "GL_IMG_texture_compression_pvrtc GL_EXT_pvrtc_sRGB "
                                       "GL_OES_compressed_ETC1_RGB8_texture",
                                       nullptr, 0),
              CF_S3TC | CF_ETC1 | CF_ETC2 | CF_ATC | CF_PVRTC | CF_PVRTC_SRGB);
    EXPECT_EQ(detectCompressedFamilies(3, "", nullptr, 0), static_cast<u32>(CF_ETC2)) << "ES 3 always has ETC2";
}

TEST(ImageByteSize, CoversEveryRule) {
    struct Case {
        u32 width, height, format;
        u64 bytes;
    };
    // Block formats round both sides up to 4: 10 x 6 in ETC1 is 3 * 2 blocks of 8 bytes = 48, and
    // 5 x 5 in DXT5 is 2 * 2 * 16 = 64. YUV chroma is half the width rounded up times height + 1:
    // 3 x 2 gives 2 * 3 = 6, and 1920 x 1080 gives 960 * 1081 = 1037760.
    const Case cases[] = {
        {10, 6, PF_ETC1, 48},
        {1920, 1080, PF_YV12, 3111360},
        {5, 5, PF_DXT1, 32},
        {5, 5, PF_DXT5, 64},
        {8, 8, PF_DXT3, 64},
        {4, 4, PF_ETC2_RGBA8, 16},
        {5, 4, PF_ATC_RGBA_EXPLICIT, 32},
        {1, 1, PF_BLOCK4_RESERVED, 8},
        {3, 5, PF_RGB8, 45},
        {7, 1, PF_RGB565, 14},
        {3, 3, PF_YV12, 9 + 8}, // 2 x 4 chroma rounded down to even
        {3, 2, PF_YUV420, 6 + 6},
        {5, 3, PF_L8, 15},
        {5, 3, PF_A8, 15},
        {5, 3, PF_L8A8, 30},
        {4, 4, PF_PVRTC_RGB_4BPP, 32},       // at least 8 x 8 at 4 bits
        {32, 16, PF_PVRTC_RGBA_4BPP, 256},
        {4, 4, PF_PVRTC_RGB_2BPP, 32},       // at least 16 x 8 at 2 bits
        {32, 16, PF_PVRTC_SRGB_ALPHA_2BPP, 128},
        {2, 2, PF_RGBA32F, 64},
        {1, 1, PF_COUNT, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(imageByteSize64(c.width, c.height, c.format), c.bytes)
            << c.width << " x " << c.height << " format " << c.format;
        EXPECT_EQ(imageByteSize(c.width, c.height, c.format), static_cast<u32>(c.bytes));
    }
    // The ull suffixes matter: 70000 * 70000 is 4.9 billion and does not fit 32 bits. The 32-bit
    // function answers its largest value, so a comparison with a real data size still fails as it
    // should.
    EXPECT_EQ(imageByteSize64(70000, 70000, PF_RGBA32F), 70000ull * 70000ull * 16ull);
    EXPECT_EQ(imageByteSize(70000, 70000, PF_RGBA32F), 0xFFFFFFFFu) << "saturates instead of wrapping";
    // Wrapping would give a small size that short data could satisfy. ETC1 comes closest to the
    // bound: 2^30 * 2^30 blocks of 8 bytes are 2^63. Rounding the width up in 32 bits would
    // instead wrap to zero blocks.
    for (u32 format : {PF_RGBA32F, PF_ETC1, PF_ETC2_RGBA8, PF_DXT5, PF_YV12}) {
        EXPECT_GE(imageByteSize64(0xFFFFFFFFu, 0xFFFFFFFFu, format), 0x7FFFFFFFFFFFFFFFull) << format;
    }
    EXPECT_EQ(glPixelReadSize(0xFFFFFFFFu, 0xFFFFFFFFu, GL_RGBA, GL_FLOAT, 8), ~0ull);
}

// GL does not read padding after the last row, so tightly ended data must be accepted. Three RGB
// pixels are 9 bytes, padded to 12 at alignment 4, so two rows need 12 + 9 = 21 and not 24.
TEST(GlPixelReadSize, PadsAllRowsButTheLast) {
    EXPECT_EQ(glPixelReadSize(3, 2, GL_RGB, GL_UNSIGNED_BYTE, 1), 18u);
    EXPECT_EQ(glPixelReadSize(3, 2, GL_RGB, GL_UNSIGNED_BYTE, 4), 12u + 9u);
    EXPECT_EQ(glPixelReadSize(1, 3, GL_LUMINANCE, GL_UNSIGNED_BYTE, 8), 8u + 8u + 1u);
    EXPECT_EQ(glPixelReadSize(2, 2, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, 4), 4u + 4u);
    EXPECT_EQ(glPixelReadSize(2, 2, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, 1), 16u);
    EXPECT_EQ(glPixelReadSize(0, 5, GL_RGBA, GL_UNSIGNED_BYTE, 4), 0u);
}

TEST(SamplerStateWord, DefaultAndFields) {
    SamplerState s;
    // The whole word is pinned as well as its fields, so moving a field together with its accessor
    // is still noticed.
    EXPECT_EQ(s.word, 0x40ABu);
    EXPECT_TRUE(s.minLinear());
    EXPECT_TRUE(s.magLinear());
    EXPECT_FALSE(s.mipLinear());
    EXPECT_EQ(s.wrapS(), 1u);
    EXPECT_EQ(s.wrapT(), 1u);
    EXPECT_EQ(s.wrapR(), 1u);
    EXPECT_FLOAT_EQ(s.anisotropy(), 1.0f);
    EXPECT_EQ(samplerWrapToGl(0), static_cast<u32>(GL_REPEAT));
    EXPECT_EQ(samplerWrapToGl(1), static_cast<u32>(GL_CLAMP_TO_EDGE));
    EXPECT_EQ(samplerWrapToGl(2), static_cast<u32>(GL_MIRRORED_REPEAT));
    // A value outside the three wrap modes gives 0 rather than a valid GL mode.
    EXPECT_EQ(samplerWrapToGl(3), 0u);
}

// The argument is a GL internal format, not a PF_ id.
TEST(CompressedInternalFormats, OnePredicateForEveryFamily) {
    for (u32 f : {GL_COMPRESSED_RGB_S3TC_DXT1_EXT, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, GL_ATC_RGB_AMD,
                  GL_ATC_RGBA_INTERPOLATED_ALPHA_AMD, GL_ETC1_RGB8_OES, GL_COMPRESSED_RGB8_ETC2,
                  GL_COMPRESSED_RGBA8_ETC2_EAC, GL_COMPRESSED_RGBA_PVRTC_2BPPV1_IMG,
                  GL_COMPRESSED_SRGB_ALPHA_PVRTC_4BPPV1_EXT}) {
        EXPECT_TRUE(isCompressedInternalFormat(f)) << std::hex << f;
    }
    // The list type is written out because the GL constants and 0u have different types, from
    // which a plain braced list cannot be deduced.
    for (u32 f : std::initializer_list<u32>{GL_RGBA8, GL_RGB, GL_LUMINANCE, 0u}) {
        EXPECT_FALSE(isCompressedInternalFormat(f)) << std::hex << f;
    }
}

} // namespace
} // namespace kelvo
