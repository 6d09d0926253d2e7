/*
 * Tells which GL upload parameters each engine pixel format has on the current context, and how
 * many bytes a picture in it takes. queryCompressedFamilies turns the driver's answers into a bit
 * mask of the kind setPixelFormats expects; that call fills the shared s_table, which
 * getPixelFormat reads. The byte, channel, kind and size functions use constant data instead, so
 * they answer before any table is built and for formats the context lacks. PF ids index all the
 * tables, so a change to their order must be made in each of them.
 */
#include "engine/render/pixel_format.h"

#include "engine/core/array.h"
#include "engine/render/gl_dispatch.h"

#include <cstring>

namespace kelvo {

namespace {

// The three values that glTexImage2D takes to describe a texture: how it is stored, then the
// layout and the component type of the pixels handed over.
struct Triple {
    u32 internalFormat;
    u32 format;
    u32 type;
};

constexpr Triple kNone = {0, 0, 0};

// The rows of an ES 3 context; kNone marks the row that is never supported.
const Triple kEs3Rows[PF_COUNT] = {
    {GL_R8, GL_RED, GL_UNSIGNED_BYTE},
    {GL_R8_SNORM, GL_RED, GL_BYTE},
    {GL_R16F, GL_RED, GL_HALF_FLOAT},
    {GL_R32F, GL_RED, GL_FLOAT},
    {GL_R8UI, GL_RED_INTEGER, GL_UNSIGNED_BYTE},
    {GL_R8I, GL_RED_INTEGER, GL_BYTE},
    {GL_R16UI, GL_RED_INTEGER, GL_UNSIGNED_SHORT},
    {GL_R16I, GL_RED_INTEGER, GL_SHORT},
    {GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT},
    {GL_R32I, GL_RED_INTEGER, GL_INT},
    {GL_RG8, GL_RG, GL_UNSIGNED_BYTE},
    {GL_RG8_SNORM, GL_RG, GL_BYTE},
    {GL_RG16F, GL_RG, GL_HALF_FLOAT},
    {GL_RG32F, GL_RG, GL_FLOAT},
    {GL_RG8UI, GL_RG_INTEGER, GL_UNSIGNED_BYTE},
    {GL_RG8I, GL_RG_INTEGER, GL_BYTE},
    {GL_RG16UI, GL_RG_INTEGER, GL_UNSIGNED_SHORT},
    {GL_RG16I, GL_RG_INTEGER, GL_SHORT},
    {GL_RG32UI, GL_RG_INTEGER, GL_UNSIGNED_INT},
    {GL_RG32I, GL_RG_INTEGER, GL_INT},
    {GL_RGB, GL_RGB, GL_UNSIGNED_BYTE},
    {GL_SRGB8, GL_RGB, GL_UNSIGNED_BYTE},
    {GL_RGB565, GL_RGB, GL_UNSIGNED_SHORT_5_6_5},
    {GL_RGB8_SNORM, GL_RGB, GL_BYTE},
    {GL_R11F_G11F_B10F, GL_RGB, GL_UNSIGNED_INT_10F_11F_11F_REV},
    {GL_RGB9_E5, GL_RGB, GL_UNSIGNED_INT_5_9_9_9_REV},
    {GL_RGB16F, GL_RGB, GL_HALF_FLOAT},
    {GL_RGB32F, GL_RGB, GL_FLOAT},
    {GL_RGB8UI, GL_RGB_INTEGER, GL_UNSIGNED_BYTE},
    {GL_RGB8I, GL_RGB_INTEGER, GL_BYTE},
    {GL_RGB16UI, GL_RGB_INTEGER, GL_UNSIGNED_SHORT},
    {GL_RGB16I, GL_RGB_INTEGER, GL_SHORT},
    {GL_RGB32UI, GL_RGB_INTEGER, GL_UNSIGNED_INT},
    {GL_RGB32I, GL_RGB_INTEGER, GL_INT},
    {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE},
    {GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE},
    {GL_RGBA8_SNORM, GL_RGBA, GL_BYTE},
    {GL_RGB5_A1, GL_RGBA, GL_UNSIGNED_SHORT_5_5_5_1},
    {GL_RGBA4, GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4},
    {GL_RGB10_A2, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV},
    {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT},
    {GL_RGBA32F, GL_RGBA, GL_FLOAT},
    {GL_RGBA8UI, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE},
    {GL_RGBA8I, GL_RGBA_INTEGER, GL_BYTE},
    {GL_RGB10_A2UI, GL_RGBA_INTEGER, GL_UNSIGNED_INT_2_10_10_10_REV},
    {GL_RGBA16UI, GL_RGBA_INTEGER, GL_UNSIGNED_SHORT},
    {GL_RGBA16I, GL_RGBA_INTEGER, GL_SHORT},
    {GL_RGBA32UI, GL_RGBA_INTEGER, GL_UNSIGNED_INT},
    {GL_RGBA32I, GL_RGBA_INTEGER, GL_INT},
    {GL_DEPTH_COMPONENT, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT},
    {GL_DEPTH_COMPONENT, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT},
    {GL_DEPTH_COMPONENT, GL_DEPTH_COMPONENT, GL_FLOAT},
    {GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8},
    {GL_DEPTH32F_STENCIL8, GL_DEPTH_STENCIL, GL_FLOAT_32_UNSIGNED_INT_24_8_REV},
    {GL_ETC1_RGB8_OES, GL_RGB, GL_UNSIGNED_BYTE},
    {GL_ATC_RGB_AMD, GL_RGB, GL_UNSIGNED_BYTE},
    {GL_ATC_RGBA_EXPLICIT_ALPHA_AMD, GL_RGBA, GL_UNSIGNED_BYTE},
    {GL_ATC_RGBA_INTERPOLATED_ALPHA_AMD, GL_RGBA, GL_UNSIGNED_BYTE},
    {GL_COMPRESSED_RGB_S3TC_DXT1_EXT, GL_RGB, GL_UNSIGNED_BYTE},
    {GL_COMPRESSED_RGBA_S3TC_DXT3_EXT, GL_RGBA, GL_UNSIGNED_BYTE},
    {GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, GL_RGBA, GL_UNSIGNED_BYTE},
    {GL_COMPRESSED_RGB8_ETC2, GL_RGB, GL_UNSIGNED_BYTE},
    {GL_COMPRESSED_RGBA8_ETC2_EAC, GL_RGBA, GL_UNSIGNED_BYTE},
    kNone,
    {GL_COMPRESSED_RGB_PVRTC_4BPPV1_IMG, GL_RGB, GL_UNSIGNED_BYTE},
    {GL_COMPRESSED_RGBA_PVRTC_4BPPV1_IMG, GL_RGBA, GL_UNSIGNED_BYTE},
    {GL_COMPRESSED_RGB_PVRTC_2BPPV1_IMG, GL_RGB, GL_UNSIGNED_BYTE},
    {GL_COMPRESSED_RGBA_PVRTC_2BPPV1_IMG, GL_RGBA, GL_UNSIGNED_BYTE},
    {GL_COMPRESSED_SRGB_PVRTC_4BPPV1_EXT, GL_RGB, GL_UNSIGNED_BYTE},
    {GL_COMPRESSED_SRGB_ALPHA_PVRTC_4BPPV1_EXT, GL_RGBA, GL_UNSIGNED_BYTE},
    {GL_COMPRESSED_SRGB_PVRTC_2BPPV1_EXT, GL_RGB, GL_UNSIGNED_BYTE},
    {GL_COMPRESSED_SRGB_ALPHA_PVRTC_2BPPV1_EXT, GL_RGBA, GL_UNSIGNED_BYTE},
    {GL_RGB8, GL_RGBA, GL_UNSIGNED_BYTE},
    {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE},
    {GL_LUMINANCE, GL_LUMINANCE, GL_UNSIGNED_BYTE},
    {GL_ALPHA, GL_ALPHA, GL_UNSIGNED_BYTE},
    {GL_LUMINANCE_ALPHA, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE},
};

// imageByteSize64 reads this only in its default branch. Compressed and YUV ids have cases of
// their own there, so their entries do not affect a picture's size.
const u8 kBytes[PF_COUNT] = {
    1, 1, 2, 4, 1, 1, 2, 2, 4, 4,      // 0-9
    2, 2, 4, 8, 2, 2, 4, 4, 8, 8,      // 10-19
    3, 3, 2, 3, 4, 4, 6, 12, 3, 3,     // 20-29
    6, 6, 12, 12, 4, 4, 4, 2, 2, 4,    // 30-39
    8, 16, 4, 4, 4, 8, 8, 16, 16, 2,   // 40-49
    3, 4, 4, 5, 8, 8, 16, 16, 8, 16,   // 50-59
    16, 8, 16, 4, 8, 8, 4, 4, 8, 8,    // 60-69
    4, 4, 4, 4, 1, 1, 2,               // 70-76
};

// Beside the bytes: channels and kind (0 plain, 1 colour with alpha, 2 block
// without alpha, 3 block with alpha, 4 depth, 12 depth and stencil), as the
// image files list them for ids 0 to 73.
const u8 kChannels[PF_COUNT] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1,      // 0-9
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2,      // 10-19
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3,      // 20-29
    3, 3, 3, 3, 4, 4, 4, 4, 4, 4,      // 30-39
    4, 4, 4, 4, 4, 4, 4, 4, 4, 1,      // 40-49
    1, 1, 2, 2, 3, 3, 4, 4, 3, 4,      // 50-59
    4, 3, 4, 4, 3, 4, 3, 4, 3, 4,      // 60-69
    3, 4, 4, 4, 1, 1, 2,               // 70-76
};
const u8 kKinds[PF_COUNT] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,      // 0-9
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,      // 10-19
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,      // 20-29
    0, 0, 0, 0, 1, 1, 1, 1, 1, 1,      // 30-39
    1, 1, 1, 1, 1, 1, 1, 1, 1, 4,      // 40-49
    4, 4, 12, 12, 2, 2, 3, 3, 3, 3,    // 50-59
    3, 2, 3, 3, 2, 3, 2, 3, 2, 3,      // 60-69
    2, 3, 0, 0, 0, 0, 0,               // 70-76
};

// One table for the whole process, without a lock. getPixelFormat hands out pointers into it, so
// rebuilding it changes rows that callers may still hold.
PixelFormat s_table[PF_COUNT];
// Needed because a zero-initialised row has id 0, which getPixelFormat would take for a supported
// format. Only clearTable puts in the -1 that marks a missing one.
bool s_tableInitialised = false;

// Null text counts as an empty extension list, so no caller has to test for it.
bool contains(const char* text, const char* part) {
    return text != nullptr && std::strstr(text, part) != nullptr;
}

// Storing the id is what marks the row as supported; rows never set keep the -1 from clearTable.
void setRow(PixelFormat* table, u32 id, u32 internalFormat, u32 format, u32 type) {
    table[id] = {static_cast<i32>(id), internalFormat, format, type};
}

void setRow(PixelFormat* table, u32 id, const Triple& t) {
    setRow(table, id, t.internalFormat, t.format, t.type);
}

void clearTable(PixelFormat* table) {
    for (u32 i = 0; i < PF_COUNT; ++i) {
        table[i] = {-1, 0, 0, 0};
    }
}

// The compressed rows, identical on ES 2 and ES 3, by family.
void setCompressedRows(PixelFormat* table, u32 families) {
    auto set = [&](u32 family, u32 first, u32 last) {
        if ((families & family) != 0) {
            // Both ends are included, so each family must occupy consecutive PF ids. The ranges
            // below step over PF_BLOCK4_RESERVED, whose kNone row therefore never reaches a table.
            for (u32 id = first; id <= last; ++id) {
                setRow(table, id, kEs3Rows[id]);
            }
        }
    };
    set(CF_ETC1, PF_ETC1, PF_ETC1);
    set(CF_ATC, PF_ATC_RGB, PF_ATC_RGBA_INTERPOLATED);
    set(CF_S3TC, PF_DXT1, PF_DXT5);
    set(CF_ETC2, PF_ETC2_RGB8, PF_ETC2_RGBA8);
    set(CF_PVRTC, PF_PVRTC_RGB_4BPP, PF_PVRTC_RGBA_2BPP);
    set(CF_PVRTC_SRGB, PF_PVRTC_SRGB_4BPP, PF_PVRTC_SRGB_ALPHA_2BPP);
}

void buildEs3(PixelFormat* table, u32 families) {
    for (u32 id = 0; id < PF_COUNT; ++id) {
        // The compressed ids are left out here because ES 3 alone does not promise them;
        // setCompressedRows adds the families that were detected.
        if (id >= PF_ETC1 && id <= PF_PVRTC_SRGB_ALPHA_2BPP) {
            continue;
        }
        setRow(table, id, kEs3Rows[id]);
    }
    setCompressedRows(table, families);
}

// Unlike buildEs3, this names each supported row, and anything not named stays unsupported, the
// integer formats for instance. ES 2 wants the internal format to equal the format in a plain
// upload, which is why several rows use unsized names in place of the ES 3 ones.
void buildEs2(PixelFormat* table, const char* ext, u32 families) {
    const bool rg = contains(ext, "GL_EXT_texture_rg");
    const bool halfFloat = contains(ext, "GL_EXT_color_buffer_half_float");
    const bool storage = contains(ext, "GL_EXT_texture_storage");
    const bool srgb = contains(ext, "GL_EXT_sRGB");
    const bool packedFloat = contains(ext, "GL_APPLE_color_buffer_packed_float") &&
                             contains(ext, "GL_APPLE_texture_packed_float");
    const bool depthStencil =
        contains(ext, "GL_OES_packed_depth_stencil") || contains(ext, "GL_EXT_packed_depth_stencil");

    if (rg) {
        setRow(table, PF_R8, GL_RED_EXT, GL_RED_EXT, GL_UNSIGNED_BYTE);
        setRow(table, PF_R8_SNORM, GL_RED_EXT, GL_RED_EXT, GL_BYTE);
        setRow(table, PF_RG8, GL_RG_EXT, GL_RG_EXT, GL_UNSIGNED_BYTE);
        setRow(table, PF_RG8_SNORM, GL_RG_EXT, GL_RG_EXT, GL_BYTE);
    } else {
        // Fallback through the luminance formats. A shader finds the one channel of PF_R8 in red
        // as before, but the second channel of PF_RG8 arrives in alpha instead of green. The
        // signed variants get no fallback.
        setRow(table, PF_R8, GL_LUMINANCE, GL_LUMINANCE, GL_UNSIGNED_BYTE);
        setRow(table, PF_RG8, GL_LUMINANCE_ALPHA, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE);
    }
    if (halfFloat) {
        setRow(table, PF_R16F, kEs3Rows[PF_R16F]);
        setRow(table, PF_RG16F, kEs3Rows[PF_RG16F]);
        setRow(table, PF_RGB16F, kEs3Rows[PF_RGB16F]);
        setRow(table, PF_RGBA16F, kEs3Rows[PF_RGBA16F]);
    }
    // The 32-bit float rows depend on a different extension from the 16-bit ones, so a context can
    // have either set without the other.
    if (storage) {
        setRow(table, PF_R32F, kEs3Rows[PF_R32F]);
        setRow(table, PF_RG32F, kEs3Rows[PF_RG32F]);
        setRow(table, PF_RGB32F, kEs3Rows[PF_RGB32F]);
        setRow(table, PF_RGBA32F, kEs3Rows[PF_RGBA32F]);
    }
    setRow(table, PF_RGB8, GL_RGB, GL_RGB, GL_UNSIGNED_BYTE);
    if (srgb) {
        setRow(table, PF_SRGB8, GL_SRGB_EXT, GL_RGB, GL_UNSIGNED_BYTE);
        setRow(table, PF_SRGB8_ALPHA8, GL_SRGB8_ALPHA8_EXT, GL_RGBA, GL_UNSIGNED_BYTE);
    }
    setRow(table, PF_RGB565, kEs3Rows[PF_RGB565]);
    setRow(table, PF_RGB8_SNORM, GL_RGB, GL_RGB, GL_BYTE);
    if (packedFloat) {
        setRow(table, PF_R11F_G11F_B10F, kEs3Rows[PF_R11F_G11F_B10F]);
        setRow(table, PF_RGB9_E5, kEs3Rows[PF_RGB9_E5]);
    }
    setRow(table, PF_RGBA8, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE);
    setRow(table, PF_RGBA8_SNORM, GL_RGBA, GL_RGBA, GL_BYTE);
    setRow(table, PF_RGB5_A1, kEs3Rows[PF_RGB5_A1]);
    setRow(table, PF_RGBA4, kEs3Rows[PF_RGBA4]);
    setRow(table, PF_DEPTH16, kEs3Rows[PF_DEPTH16]);
    setRow(table, PF_DEPTH24, kEs3Rows[PF_DEPTH24]);
    setRow(table, PF_DEPTH32F, kEs3Rows[PF_DEPTH32F]);
    if (depthStencil) {
        setRow(table, PF_DEPTH24_STENCIL8, GL_DEPTH_STENCIL_OES, GL_DEPTH_STENCIL_OES,
               GL_UNSIGNED_INT_24_8_OES);
    }
    setCompressedRows(table, families);
    setRow(table, PF_YV12, GL_RGB, GL_RGBA, GL_UNSIGNED_BYTE);
    setRow(table, PF_YUV420, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE);
    setRow(table, PF_L8, kEs3Rows[PF_L8]);
    setRow(table, PF_A8, kEs3Rows[PF_A8]);
    setRow(table, PF_L8A8, kEs3Rows[PF_L8A8]);
}

bool inList(const i32* formats, u32 count, u32 first, u32 last) {
    for (u32 i = 0; i < count; ++i) {
        // The driver reports formats as signed integers; the cast lets them be compared with the
        // unsigned GL names, both ends of the range included.
        u32 f = static_cast<u32>(formats[i]);
        if (f >= first && f <= last) {
            return true;
        }
    }
    return false;
}

bool inList(const i32* formats, u32 count, u32 value) { return inList(formats, count, value, value); }

// Sizes of pictures that cannot exist stay huge instead of wrapping small.
u64 mulSaturated(u64 a, u64 b) {
    // Dividing first detects the overflow without causing it. For a = 2^40 the limit is 2^24 - 1,
    // so b = 2^30 saturates. The test for zero guards the division.
    if (a != 0 && b > ~u64(0) / a) {
        return ~u64(0);
    }
    return a * b;
}

} // namespace

// Sets a family's bit when either the driver's format list or the extension string vouches for it,
// since a driver may report only one of them. One bit later enables all rows of the family, even
// if just one of its formats was listed.
u32 detectCompressedFamilies(u32 major, const char* ext, const i32* formats, u32 count) {
    // A null list is treated as empty, which leaves the version and the extension string to
    // decide.
    if (formats == nullptr) {
        count = 0;
    }
    u32 families = 0;
    if (inList(formats, count, GL_ATC_RGB_AMD) || inList(formats, count, GL_ATC_RGBA_EXPLICIT_ALPHA_AMD) ||
        inList(formats, count, GL_ATC_RGBA_INTERPOLATED_ALPHA_AMD) ||
        contains(ext, "GL_AMD_compressed_ATC_texture") ||
        contains(ext, "GL_ATI_texture_compression_atitc")) {
        families |= CF_ATC;
    }
    // DXT1 alone does not count.
    if (inList(formats, count, GL_COMPRESSED_RGBA_S3TC_DXT3_EXT) ||
        inList(formats, count, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT) ||
        contains(ext, "GL_OES_texture_compression_S3TC") ||
        contains(ext, "GL_EXT_texture_compression_s3tc") ||
        contains(ext, "GL_EXT_texture_compression_dxt1") ||
        contains(ext, "GL_EXT_texture_compression_dxt3") ||
        contains(ext, "GL_EXT_texture_compression_dxt5")) {
        families |= CF_S3TC;
    }
    // The four PVRTC names have consecutive GL values, so one range test covers them all.
    if (inList(formats, count, GL_COMPRESSED_RGB_PVRTC_4BPPV1_IMG, GL_COMPRESSED_RGBA_PVRTC_2BPPV1_IMG) ||
        contains(ext, "GL_IMG_texture_compression_pvrtc")) {
        families |= CF_PVRTC;
    }
    // GL numbers the sRGB names with 2BPP first, the opposite of the PF order, so the range has to
    // start at the 2BPP name.
    if (inList(formats, count, GL_COMPRESSED_SRGB_PVRTC_2BPPV1_EXT,
               GL_COMPRESSED_SRGB_ALPHA_PVRTC_4BPPV1_EXT) ||
        contains(ext, "GL_EXT_pvrtc_sRGB")) {
        families |= CF_PVRTC_SRGB;
    }
    // ETC2 is a core part of ES 3, so the version is enough. On ES 2 both extensions are required,
    // because the bit enables the RGB and the RGBA row together.
    if (major >= 3 || inList(formats, count, GL_COMPRESSED_R11_EAC, GL_COMPRESSED_SRGB8_ALPHA8_ETC2_EAC) ||
        (contains(ext, "GL_OES_compressed_ETC2_RGB8_texture") &&
         contains(ext, "GL_OES_compressed_ETC2_RGBA8_texture"))) {
        families |= CF_ETC2;
    }
    // ES 3 does not imply this one; ETC1 still needs the driver's list or its extension.
    if (inList(formats, count, GL_ETC1_RGB8_OES) || contains(ext, "GL_OES_compressed_ETC1_RGB8_texture")) {
        families |= CF_ETC1;
    }
    return families;
}

// Needs a current GL context. When the driver reports no formats the array stays empty, and
// detection goes by version and extensions.
u32 queryCompressedFamilies(u32 major, const char* extensions) {
    GLint count = 0;
    g_gl.glGetIntegerv(GL_NUM_COMPRESSED_TEXTURE_FORMATS, &count);
    Array<i32> formats;
    if (count > 0) {
        // Room for exactly the count the driver gave.
        for (GLint i = 0; i < count; ++i) {
            formats.pushBack(0);
        }
        // GL writes as many integers as it has formats and is told no limit, so the elements must
        // exist before the call. They also have to be real elements, not just reserved room,
        // because count() is passed on below.
        g_gl.glGetIntegerv(GL_COMPRESSED_TEXTURE_FORMATS, formats.data());
    }
    return detectCompressedFamilies(major, extensions, formats.data(), formats.count());
}

// table must have room for PF_COUNT rows. Clearing comes first because the builders write only
// supported rows, and a rebuild would otherwise keep formats of the previous context.
void buildPixelFormatTable(PixelFormat* table, u32 major, const char* extensions, u32 families) {
    clearTable(table);
    if (major >= 3) {
        buildEs3(table, families);
    } else {
        buildEs2(table, extensions, families);
    }
}

void setPixelFormats(u32 major, const char* extensions, u32 families) {
    buildPixelFormatTable(s_table, major, extensions, families);
    s_tableInitialised = true;
}

// Leaves the table marked as initialised but with -1 in every row, so each lookup returns null
// until setPixelFormats runs again.
void clearPixelFormats() {
    clearTable(s_table);
    s_tableInitialised = true;
}

// Null for an id out of range, before the first build, and for a format the context lacks. The
// last is an ordinary answer, so callers have to test for it.
const PixelFormat* getPixelFormat(u32 id) {
    if (id >= PF_COUNT || !s_tableInitialised || s_table[id].id < 0) {
        return nullptr;
    }
    return &s_table[id];
}

u32 pixelFormatBytes(u32 id) { return id < PF_COUNT ? kBytes[id] : 0; }

u32 pixelFormatChannels(u32 id) { return id < PF_COUNT ? kChannels[id] : 0; }

u32 pixelFormatKind(u32 id) { return id < PF_COUNT ? kKinds[id] : 0; }

// Sizes are for one level of tightly packed pixels, with no padding between rows: 5 x 3 in PF_RGB8
// is 45 bytes. Compressed formats count whole blocks or a minimum size instead.
u64 imageByteSize64(u32 width, u32 height, u32 id) {
    const u64 w = width;
    const u64 h = height;
    // Rounds up to whole 4 x 4 blocks, so 5 becomes 8. A 5 x 5 ETC1 picture then takes 8 * 8 / 2 =
    // 32 bytes, four blocks of 8.
    const u64 w4 = (w + 3) / 4 * 4;
    const u64 h4 = (h + 3) / 4 * 4;
    switch (id) {
    case PF_ETC1:
    case PF_ATC_RGB:
    case PF_ETC2_RGB8:
    case PF_BLOCK4_RESERVED:
        // Halving comes after the saturation, so an overflowing product still yields about 2^63,
        // far above the limit at which imageByteSize clamps.
        return mulSaturated(w4, h4) / 2;
    case PF_ATC_RGBA_EXPLICIT:
    case PF_ATC_RGBA_INTERPOLATED:
    case PF_ETC2_RGBA8:
        return mulSaturated(w4, h4);
    case PF_DXT1:
        // Cannot overflow: each side has at most 2^30 blocks, so the result is at most 2^63. The
        // 16-byte blocks below can reach 2^64, which is why they use mulSaturated.
        return (w4 / 4) * (h4 / 4) * 8;
    case PF_DXT3:
    case PF_DXT5:
        return mulSaturated((w4 / 4) * (h4 / 4), 16);
    case PF_PVRTC_RGB_4BPP:
    case PF_PVRTC_RGBA_4BPP:
    case PF_PVRTC_SRGB_4BPP:
    case PF_PVRTC_SRGB_ALPHA_4BPP:
        // A picture is counted as at least 8 x 8, so even the 1 x 1 level of a mip chain takes 32
        // bytes. The 2BPP case has the same smallest size, from 16 x 8 pixels at a quarter byte
        // each.
        return (w > 8 ? w : 8) * (h > 8 ? h : 8) / 2;
    case PF_PVRTC_RGB_2BPP:
    case PF_PVRTC_RGBA_2BPP:
    case PF_PVRTC_SRGB_2BPP:
    case PF_PVRTC_SRGB_ALPHA_2BPP:
        return (w > 16 ? w : 16) * (h > 8 ? h : 8) / 4;
    case PF_YV12:
    case PF_YUV420:
    {
        const u64 luma = w * h;
        const u64 chroma = mulSaturated((w + 1) / 2, h + 1) & ~u64(1);
        // The product of two 32-bit sides fits in 64 bits, but adding the chroma may not, so the
        // room left is compared before the sum is made.
        return luma > ~u64(0) - chroma ? ~u64(0) : luma + chroma;
    }
    default:
        // An id outside the table has 0 bytes per pixel, so its size is 0 and not an error.
        return mulSaturated(w * h, pixelFormatBytes(id));
    }
}

// 0xFFFFFFFF means that many bytes or more, not an exact size: a 32768 x 32768 RGBA8 picture needs
// 2^32 bytes and is clamped to it.
u32 imageByteSize(u32 width, u32 height, u32 id) {
    u64 size = imageByteSize64(width, height, id);
    return size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(size);
}

// Searches the constant ES 3 rows and not s_table, so the answer does not depend on what the
// context supports. The reserved row is skipped because its internal format is 0, which would
// otherwise count as compressed.
bool isCompressedInternalFormat(u32 internalFormat) {
    for (u32 id = PF_ETC1; id <= PF_PVRTC_SRGB_ALPHA_2BPP; ++id) {
        if (id != PF_BLOCK4_RESERVED && kEs3Rows[id].internalFormat == internalFormat) {
            return true;
        }
    }
    return false;
}

// Gives 0 for a code above 2. None of the three GL modes is 0, so a caller can tell an unknown
// code apart before passing it to GL.
u32 samplerWrapToGl(u32 wrap) {
    switch (wrap) {
    case 0:
        return GL_REPEAT;
    case 1:
        return GL_CLAMP_TO_EDGE;
    case 2:
        return GL_MIRRORED_REPEAT;
    default:
        return 0;
    }
}

} // namespace kelvo
