// The DDS reader, against headers built byte by byte at the format's offsets
// (so the reader and the writer cannot share a mistake), the writer's files
// and ImageMagick's.

#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/local_filesystem.h"
#include "engine/render/pixel_format.h"
#include "engine/resource/image.h"
#include "engine/resource/image_flags.h"
#include "dds/dds_writer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/zip_fixture.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// Header fields at their offsets within the 124-byte header (file offset =
// 4 + offset).
struct Header {
    // The defaults describe an 8 x 8 picture whose format is given by a code. The mip field counts
    // when flags has 0x20000, and the depth field when caps2 has 0x200000.
    u32 flags = 0x1007;
    u32 height = 8;
    u32 width = 8;
    u32 depth = 0;
    u32 mips = 0;
    u32 pixelFlags = 0x4;
    char fourCC[4] = {0, 0, 0, 0};
    u32 numericCode = 0; // used when fourCC[0] is 0
    u32 bitCount = 0;
    u32 blueMask = 0;
    u32 caps = 0x1000;
    u32 caps2 = 0;
};

// Stores the low byte first whatever the host's byte order, so the files come out the same
// everywhere. get() is its inverse.
void put(std::vector<u8>* b, size_t at, u32 v) {
    for (u32 i = 0; i < 4; ++i) {
        (*b)[at + i] = static_cast<u8>(v >> (8 * i));
    }
}

u32 get(const std::vector<u8>& b, size_t at) {
    return static_cast<u32>(b[at]) | (static_cast<u32>(b[at + 1]) << 8) | (static_cast<u32>(b[at + 2]) << 16) |
           (static_cast<u32>(b[at + 3]) << 24);
}

// "DDS ", the header, an optional DX10 header (its format), then payload
// bytes 0, 1, 2, ... of the given size.
std::vector<u8> ddsFile(const Header& h, u32 payload, i64 dx10Format = -1) {
    std::vector<u8> b(128, 0);
    std::memcpy(b.data(), "DDS ", 4);
    put(&b, 4 + 0, 124);
    put(&b, 4 + 4, h.flags);
    put(&b, 4 + 8, h.height);
    put(&b, 4 + 12, h.width);
    put(&b, 4 + 20, h.depth);
    put(&b, 4 + 24, h.mips);
    put(&b, 4 + 72, 32);
    put(&b, 4 + 76, h.pixelFlags);
    // Both codes share the same four bytes of the file. A number such as 21 cannot be given as
    // letters, so numericHeader() leaves fourCC zero to pick the other branch.
    if (h.fourCC[0] != 0) {
        std::memcpy(&b[4 + 80], h.fourCC, 4);
    } else {
        put(&b, 4 + 80, h.numericCode);
    }
    put(&b, 4 + 84, h.bitCount);
    put(&b, 4 + 96, h.blueMask);
    put(&b, 4 + 104, h.caps);
    put(&b, 4 + 108, h.caps2);
    // A negative format means no extra header, even with a DX10 FourCC, which is how the cut-short
    // case is made. With a format the payload starts at 128 + 20 = 148.
    if (dx10Format >= 0) {
        b.resize(148, 0);
        put(&b, 128, static_cast<u32>(dx10Format));
    }
    // The values repeat after 256, but neighbours differ, so a swapped or shifted channel shows
    // up.
    for (u32 i = 0; i < payload; ++i) {
        b.push_back(static_cast<u8>(i));
    }
    return b;
}

Header fourCCHeader(const char* code) {
    Header h;
    std::memcpy(h.fourCC, code, 4);
    return h;
}

Header numericHeader(u32 code) {
    Header h;
    h.numericCode = code;
    return h;
}

Header plainHeader(u32 pixelFlags, u32 bits, u32 blueMask) {
    Header h;
    h.pixelFlags = pixelFlags;
    h.bitCount = bits;
    h.blueMask = blueMask;
    return h;
}

// Recognises the picture a failed load leaves behind: 4 x 4 opaque magenta, 64 bytes. ownsData()
// must be false, since these pixels are not the image's to free.
bool isMagenta(const Image& image) {
    if (image.width() != 4 || image.height() != 4 || image.format() != PF_RGBA8 || image.ownsData() ||
        image.dataSize() != 64 || image.data() == nullptr) {
        return false;
    }
    for (u32 i = 0; i < 64; i += 4) {
        const u8* p = image.data() + i;
        if (p[0] != 0xFF || p[1] != 0 || p[2] != 0xFF || p[3] != 0xFF) {
            return false;
        }
    }
    return true;
}

class DdsTest : public ::testing::Test {
protected:
    // The switch is global, so it is put back after each test, also after one that an ASSERT ended
    // early. Otherwise later tests would get coloured levels in place of their pictures.
    void TearDown() override { setImageColourMips(false); }

    // The bytes come from memory; the path supplies the image's name and the extension that lets
    // the bytes be read at all.
    bool read(Image* image, const std::vector<u8>& bytes, const char* path = "x.dds") {
        return image->loadFromMemory(path, bytes.data(), static_cast<u32>(bytes.size()));
    }
};

TEST_F(DdsTest, FormatsOfEveryFourCCNumericCodeAndUncompressedLayout) {
    struct Case {
        const char* name;
        Header header;
        i64 dx10;
        bool ok;
        u32 format;
        u32 family;
        u32 dataSize; // of an 8 x 8 picture
    };
    // An 8 x 8 picture is four 4 x 4 blocks, so 8-byte blocks give 32 bytes and 16-byte blocks 64.
    // Uncompressed, it is 64 pixels of one to four bytes. Rows with ok false use the size just as
    // a payload length, ample enough that the format is what gets refused.
    const Case cases[] = {
        {"DXT1", fourCCHeader("DXT1"), -1, true, PF_DXT1, 1, 32},
        {"DXT2", fourCCHeader("DXT2"), -1, true, PF_DXT3, 1, 64},
        {"DXT3", fourCCHeader("DXT3"), -1, true, PF_DXT3, 1, 64},
        {"DXT4", fourCCHeader("DXT4"), -1, true, PF_DXT5, 1, 64},
        {"DXT5", fourCCHeader("DXT5"), -1, true, PF_DXT5, 1, 64},
        {"ETC", fourCCHeader("ETC "), -1, true, PF_ETC1, 2, 32},
        {"ATC", fourCCHeader("ATC "), -1, true, PF_ATC_RGB, 2, 32},
        {"ETC2", fourCCHeader("ETC2"), -1, true, PF_ETC2_RGB8, 2, 32},
        {"ATCA", fourCCHeader("ATCA"), -1, true, PF_ATC_RGBA_EXPLICIT, 3, 64},
        {"ATCI", fourCCHeader("ATCI"), -1, true, PF_ATC_RGBA_INTERPOLATED, 3, 64},
        {"ETA8", fourCCHeader("ETA8"), -1, true, PF_ETC2_RGBA8, 3, 64},
        {"ET2A", fourCCHeader("ET2A"), -1, true, PF_ETC2_RGBA8, 3, 64},
        {"DX10 31", fourCCHeader("DX10"), 31, true, 36, 0, 256},
        {"DX10 29", fourCCHeader("DX10"), 29, true, 35, 0, 256},
        {"DX10 503", fourCCHeader("DX10"), 503, true, 21, 0, 192},
        {"DX10 30", fourCCHeader("DX10"), 30, false, 0, 0, 256},
        {"numeric 20", numericHeader(20), -1, true, 20, 0, 192},
        {"numeric 21", numericHeader(21), -1, true, 34, 0, 256},
        {"numeric 22", numericHeader(22), -1, true, 34, 0, 256},
        {"numeric 23", numericHeader(23), -1, true, 22, 0, 128},
        {"numeric 28", numericHeader(28), -1, true, 0, 0, 64},
        {"numeric 50", numericHeader(50), -1, true, 0, 0, 64},
        {"numeric 35", numericHeader(35), -1, true, 39, 0, 256},
        {"numeric 51", numericHeader(51), -1, true, 10, 0, 128},
        {"numeric 81", numericHeader(81), -1, true, 6, 0, 128},
        {"numeric 111", numericHeader(111), -1, true, 2, 0, 128},
        {"numeric 114", numericHeader(114), -1, true, 3, 0, 256},
        {"numeric 24", numericHeader(24), -1, false, 0, 0, 256},
        {"unknown FourCC", fourCCHeader("BC7 "), -1, false, 0, 0, 256},
        {"0x41 32", plainHeader(0x41, 32, 0xFF), -1, true, 34, 0, 256},
        {"0x40 32", plainHeader(0x40, 32, 0xFF), -1, true, 34, 0, 256},
        {"0x40 24", plainHeader(0x40, 24, 0xFF), -1, true, 20, 0, 192},
        {"0x40 16", plainHeader(0x40, 16, 0), -1, true, 22, 0, 128},
        {"8 bits", plainHeader(0x20000, 8, 0), -1, true, 0, 0, 64},
        {"0x41 24", plainHeader(0x41, 24, 0xFF), -1, false, 0, 0, 256},
        {"0x40 12", plainHeader(0x40, 12, 0), -1, false, 0, 0, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        Image image;
        const bool ok = read(&image, ddsFile(c.header, c.dataSize, c.dx10));
        EXPECT_EQ(ok, c.ok);
        if (!c.ok) {
            EXPECT_TRUE(isMagenta(image));
            EXPECT_EQ(log.countContaining("x.dds"), 1u) << "one warning naming the path";
            continue;
        }
        EXPECT_EQ(image.format(), c.format);
        EXPECT_EQ(image.compression(), c.family);
        EXPECT_EQ(image.dataSize(), c.dataSize);
        EXPECT_EQ(image.width(), 8u);
        EXPECT_EQ(image.height(), 8u);
        EXPECT_EQ(image.type(), static_cast<u32>(Image::Type2D));
        EXPECT_EQ(image.mipCount(), 1u) << "no mip flag gives one level";
        EXPECT_TRUE(image.ownsData());
        EXPECT_EQ(log.count(), 0u);
    }
}

TEST_F(DdsTest, SwapsBlueAndRedOnlyWhereTheLayoutSaysSo) {
    struct Case {
        const char* name;
        Header header;
        u32 step;
        bool swapped;
    };
    // A blue mask of 0xFF means that blue is stored in the first byte. With 0x41 at 32 bits and
    // 0x40 at 24 bits the reader then turns the pixel red first; 0x40 at 32 bits and the numeric
    // codes keep the stored order.
    const Case cases[] = {
        {"0x41 32 blue 0xFF swaps", plainHeader(0x41, 32, 0xFF), 4, true},
        {"0x41 32 other blue", plainHeader(0x41, 32, 0xFF0000), 4, false},
        {"0x40 32 never swaps", plainHeader(0x40, 32, 0xFF), 4, false},
        {"0x40 24 blue 0xFF swaps", plainHeader(0x40, 24, 0xFF), 3, true},
        {"0x40 24 other blue", plainHeader(0x40, 24, 0xFF0000), 3, false},
        {"numeric 21 kept as stored", numericHeader(21), 4, false},
        {"numeric 22 kept as stored", numericHeader(22), 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        const std::vector<u8> file = ddsFile(c.header, 64 * c.step);
        ASSERT_TRUE(read(&image, file));
        for (u32 i = 0; i < 64 * c.step; i += c.step) {
            const u8* p = image.data() + i;
            const u8* src = file.data() + 128 + i;
            // The first pixel is stored as 0, 1, 2 and comes out as 2, 1, 0 when swapped; green
            // stays in the middle.
            ASSERT_EQ(p[0], c.swapped ? src[2] : src[0]) << i;
            ASSERT_EQ(p[1], src[1]);
            ASSERT_EQ(p[2], c.swapped ? src[0] : src[2]) << i;
        }
    }
}

TEST_F(DdsTest, MipTablesOfLevelsFacesAndVolumes) {
    // 256 x 256 DXT1, nine levels, at running offsets.
    Header h = fourCCHeader("DXT1");
    h.width = h.height = 256;
    h.flags |= 0x20000;
    h.mips = 9;
    // Level 0 is 64 x 64 blocks of 8 bytes, 32768. Levels 7 and 8 are smaller than a block but
    // still take a whole one, so the last three sizes are equal. The sum is 43704, exactly the
    // payload.
    const u32 sizes[9] = {32768, 8192, 2048, 512, 128, 32, 8, 8, 8};
    Image image;
    ASSERT_TRUE(read(&image, ddsFile(h, 43704)));
    ASSERT_EQ(image.mipCount(), 9u);
    u32 offset = 0;
    for (u32 level = 0; level < 9; ++level) {
        const MipRecord* mip = image.getMip(0, level);
        ASSERT_NE(mip, nullptr);
        EXPECT_EQ(mip->size, sizes[level]) << level;
        EXPECT_EQ(mip->offset, offset) << level;
        EXPECT_EQ(mip->width, 256u >> level);
        offset += sizes[level];
    }
    EXPECT_EQ(image.dataSize(), offset);
    EXPECT_EQ(image.getMip(0, 9), nullptr);

    // Without the mip flag the count is 1 whatever the field says; a count of
    // 0 with the flag is 1 too.
    h.flags &= ~0x20000u;
    // Level 0 alone is now enough, although mips still says 9. The same Image is loaded again, and
    // the new load replaces the old table.
    ASSERT_TRUE(read(&image, ddsFile(h, 32768)));
    EXPECT_EQ(image.mipCount(), 1u);
    h.flags |= 0x20000;
    h.mips = 0;
    ASSERT_TRUE(read(&image, ddsFile(h, 32768)));
    EXPECT_EQ(image.mipCount(), 1u);

    // A cube with four face bits has four faces, one after the other.
    Header cube = plainHeader(0x40, 32, 0);
    cube.width = cube.height = 4;
    cube.flags |= 0x20000;
    cube.mips = 3;
    // 0x200 marks a cube and the other four bits name one face each. Faces are indexed by their
    // place among those present, so index 3 starts after 3 * (64 + 16 + 4) = 252 bytes and index 4
    // does not exist.
    cube.caps2 = 0x200 | 0x400 | 0x800 | 0x2000 | 0x8000;
    ASSERT_TRUE(read(&image, ddsFile(cube, 4 * (64 + 16 + 4))));
    EXPECT_EQ(image.type(), static_cast<u32>(Image::TypeCube));
    ASSERT_EQ(image.faceCount(), 4u);
    EXPECT_EQ(image.getMip(3, 0)->offset, 3u * 84);
    EXPECT_EQ(image.getMip(3, 2)->size, 4u);
    EXPECT_EQ(image.getMip(4, 0), nullptr);

    // A volume of depth 4: each level's size times that level's depth.
    Header volume = plainHeader(0x40, 32, 0);
    volume.width = volume.height = 4;
    volume.depth = 4;
    volume.flags |= 0x20000;
    volume.mips = 3;
    volume.caps2 = 0x200000;
    // Depth halves from level to level as width and height do: 4, 2 and 1 slices of 64, 16 and 4
    // bytes give 256, 32 and 4.
    ASSERT_TRUE(read(&image, ddsFile(volume, 64 * 4 + 16 * 2 + 4)));
    EXPECT_EQ(image.depth(), 4u);
    EXPECT_EQ(image.getMip(0, 0)->size, 256u);
    EXPECT_EQ(image.getMip(0, 1)->size, 32u);
    EXPECT_EQ(image.getMip(0, 2)->size, 4u);
    EXPECT_EQ(image.getMip(0, 1)->depth, 2u);
    // The same depth without the volume bit is a flat picture.
    volume.caps2 = 0;
    // The depth field is now ignored, so one slice per level is enough and depth() is 0, not 1.
    ASSERT_TRUE(read(&image, ddsFile(volume, 64 + 16 + 4)));
    EXPECT_EQ(image.depth(), 0u);
}

TEST_F(DdsTest, TheExtensionDecidesWhetherBytesAreRead) {
    // The bytes are valid in each call, so a refusal comes from the name alone. What counts is the
    // part behind the last dot, in either case: x.dds.png is refused, and a dot in the directory
    // does no harm.
    const std::vector<u8> file = ddsFile(plainHeader(0x40, 32, 0), 256);
    Image image;
    EXPECT_TRUE(read(&image, file, "dir/x.DDS"));
    EXPECT_EQ(image.width(), 8u);
    EXPECT_STREQ(image.name().text(), "dir/x.DDS");
    EXPECT_TRUE(read(&image, file, "a.b/x.Dds"));
    for (const char* path : {"x.png", "x", "x.dds.png", "dds", "x.ddss"}) {
        test::LogCapture log;
        EXPECT_FALSE(read(&image, file, path)) << path;
        EXPECT_TRUE(isMagenta(image)) << path;
        EXPECT_EQ(log.countContaining(path), 1u);
    }
}

TEST_F(DdsTest, HostileHeadersGiveTheMagentaPicture) {
    struct Case {
        const char* name;
        std::vector<u8> bytes;
    };
    std::vector<Case> cases;
    auto with = [](Header h, u32 payload) { return ddsFile(h, payload); };
    // An 8 x 8 picture of 32-bit pixels, which needs 256 bytes. Most cases start from it and spoil
    // one thing.
    Header base = plainHeader(0x40, 32, 0);
    {
        Header h = base;
        h.width = 0;
        cases.push_back({"width 0", with(h, 256)});
    }
    {
        Header h = base;
        h.height = 0;
        cases.push_back({"height 0", with(h, 256)});
    }
    {
        Header h = base;
        h.flags |= 0x20000;
        // The last of 33 levels would shift the size by 32, which C++ leaves undefined for a u32.
        h.mips = 33;
        cases.push_back({"33 levels", with(h, 1024)});
    }
    {
        Header h = base;
        // Without a face bit the face count is 0, and a data size of 0 would fit any payload.
        h.caps2 = 0x200;
        cases.push_back({"a cube without faces", with(h, 256)});
    }
    {
        Header h = base;
        // 0xFFFFFFFF squared is 1 in 32 bits, so the picture would seem to need four bytes, which
        // the payload has.
        h.width = h.height = 0xFFFFFFFFu;
        cases.push_back({"u32 products overflow", with(h, 256)});
    }
    {
        Header h = base;
        // 0x10000 * 0x4000 * 4 is 2^32, which is 0 in 32 bits.
        h.width = 0x10000;
        h.height = 0x4000;
        cases.push_back({"exactly 4 GiB", with(h, 256)});
    }
    {
        Header h = base;
        // One slice is already 2^32 bytes. Times 0xFFFFFFFF slices and six faces it passes 2^64,
        // so a plain 64-bit product would wrap too.
        h.width = h.height = 0x8000;
        h.depth = 0xFFFFFFFFu;
        h.caps2 = 0x200000 | 0x200 | 0xFC00;
        cases.push_back({"a huge volume cube", with(h, 256)});
    }
    {
        Header h = fourCCHeader("DXT5");
        h.width = h.height = 4096;
        h.flags |= 0x20000;
        h.mips = 13;
        cases.push_back({"data past the end", with(h, 1024)});
    }
    cases.push_back({"one byte short", with(base, 255)});
    cases.push_back({"DX10 header cut short", ddsFile(fourCCHeader("DX10"), 0, -1)});
    cases.push_back({"DX10 payload from 148 only", [&] {
                         // The payload is one byte short when counted from 148. Counted from 128
                         // there would seem to be 275 bytes, so a reader that forgot the 20 extra
                         // ones would accept the file.
                         std::vector<u8> b = ddsFile(fourCCHeader("DX10"), 255, 31);
                         return b;
                     }()});
    {
        std::vector<u8> b = with(base, 256);
        b[0] = 'X';
        cases.push_back({"wrong magic", b});
    }
    {
        std::vector<u8> b = with(base, 0);
        b.resize(127);
        cases.push_back({"shorter than a header", b});
    }
    cases.push_back({"empty", {}});
    {
        Header h = base;
        // This caps bit marks a packed payload: a u32 packed size at 128, then the block from 132.
        // Three bytes cannot hold the size.
        h.caps |= 0x80000000u;
        cases.push_back({"packed size cut short", with(h, 3)});
    }
    {
        Header h = base;
        h.caps |= 0x80000000u;
        std::vector<u8> b = ddsFile(h, 0);
        b.resize(132 + 10, 0);
        // 132 + 0xFFFFFFF0 wraps to 116 in 32 bits, which would look as if it lay inside the
        // 142-byte file.
        put(&b, 128, 0xFFFFFFF0u);
        cases.push_back({"packed size past the end", b});
    }
    {
        Header h = base;
        h.caps |= 0x80000000u;
        std::vector<u8> b = ddsFile(h, 0);
        b.resize(132 + 10, 0);
        // The size agrees with the bytes present, so this case gets as far as unpacking; ten zero
        // bytes do not inflate to 256.
        put(&b, 128, 10);
        cases.push_back({"packed garbage", b});
    }
    {
        // 1 GiB from a ten-byte block: refused before anything is allocated.
        Header h = base;
        // 16384 * 16384 * 4 is 2^30 bytes. An LZ4 block grows at most about 255-fold, so ten bytes
        // yield some 2550 at best. The refusal holds with colour mips as well, where nothing is
        // unpacked.
        h.width = h.height = 16384;
        h.caps |= 0x80000000u;
        std::vector<u8> b = ddsFile(h, 0);
        b.resize(132 + 10, 0);
        put(&b, 128, 10);
        cases.push_back({"a block too small for its picture", b});
    }
    // The second pass shows that the header and size checks come before colour mips take over, so
    // that mode cannot hide a bad file.
    for (bool colourMips : {false, true}) {
        setImageColourMips(colourMips);
        for (const Case& c : cases) {
            if (colourMips && std::strcmp(c.name, "packed garbage") == 0) {
                continue; // the payload is never unpacked for colour mips
            }
            SCOPED_TRACE(std::string(c.name) + (colourMips ? " (colour mips)" : ""));
            test::LogCapture log;
            Image image;
            // A border is asked for so that isMagenta(), which wants 4 x 4, also proves that the
            // replacement picture is not padded.
            image.setBorder(4);
            EXPECT_FALSE(image.loadFromMemory("bad.dds", c.bytes.data(), static_cast<u32>(c.bytes.size())));
            EXPECT_TRUE(isMagenta(image));
            EXPECT_EQ(log.countContaining("bad.dds"), 1u);
        }
    }
}

TEST_F(DdsTest, PackedPayloadsUnpackToExactlyTheDataSize) {
    tools::RgbaPicture picture;
    picture.width = 16;
    picture.height = 8;
    for (u32 i = 0; i < 16 * 8; ++i) {
        picture.pixels.insert(picture.pixels.end(),
                              {static_cast<u8>(i), static_cast<u8>(i * 3), static_cast<u8>(255 - i), 200});
    }
    tools::DdsHeaderSpec spec;
    std::vector<u8> payload;
    std::string error;
    // Bgra8 stores blue first and the reader swaps it back, which is why level 0 can be compared
    // with the RGBA input below. The levels of 16 x 8, 8 x 4 and 4 x 2 take 512 + 128 + 32 = 672
    // bytes.
    ASSERT_TRUE(tools::buildUncompressed({picture}, tools::DdsLayout::Bgra8, 3, false, 0, &spec, &payload, &error))
        << error;
    std::vector<u8> plainFile, packedFile;
    ASSERT_TRUE(tools::writeDds(spec, payload, &plainFile, &error)) << error;
    spec.packed = true;
    ASSERT_TRUE(tools::writeDds(spec, payload, &packedFile, &error)) << error;
    EXPECT_EQ(get(packedFile, 108) & 0x80000000u, 0x80000000u);

    Image plain, packed;
    ASSERT_TRUE(read(&plain, plainFile));
    ASSERT_TRUE(read(&packed, packedFile));
    ASSERT_EQ(packed.dataSize(), plain.dataSize());
    EXPECT_EQ(std::memcmp(packed.data(), plain.data(), plain.dataSize()), 0);
    EXPECT_EQ(packed.mipCount(), 3u);
    EXPECT_EQ(std::memcmp(plain.data(), picture.pixels.data(), 16 * 8 * 4), 0) << "level 0 as given";

    // A packed size one byte short of the block.
    {
        std::vector<u8> b = packedFile;
        // The size field and the file shrink together, so the bounds still agree and the refusal
        // has to come from unpacking the truncated block.
        put(&b, 128, get(b, 128) - 1);
        b.pop_back();
        Image image;
        EXPECT_FALSE(read(&image, b));
        EXPECT_TRUE(isMagenta(image));
    }
    // Blocks that inflate to one byte less and one byte more.
    for (int delta : {-1, 1}) {
        // The block is well-formed LZ4 but inflates to 671 or 673 bytes where the header calls for
        // 672. Too much is refused just like too little.
        std::vector<u8> data = payload;
        data.resize(payload.size() + delta, 7);
        std::vector<u8> block(LZ4_compressBound(static_cast<int>(data.size())));
        const int n = LZ4_compress_default(reinterpret_cast<const char*>(data.data()),
                                           reinterpret_cast<char*>(block.data()), static_cast<int>(data.size()),
                                           static_cast<int>(block.size()));
        ASSERT_GT(n, 0);
        // The header of the packed file is reused because it already carries the packed flag and
        // the expected size; the new block and its length follow it.
        std::vector<u8> b(packedFile.begin(), packedFile.begin() + 128);
        b.resize(132);
        put(&b, 128, static_cast<u32>(n));
        b.insert(b.end(), block.begin(), block.begin() + n);
        test::LogCapture log;
        Image image;
        EXPECT_FALSE(read(&image, b)) << delta;
        EXPECT_TRUE(isMagenta(image));
        EXPECT_EQ(log.countContaining("unpack"), 1u);
    }
}

TEST_F(DdsTest, BordersPadRgbaPicturesWithTransparentWhite) {
    struct Case {
        u32 width, height, paddedWidth, paddedHeight, sideX, sideY;
    };
    // The requested border is a least width, not an exact one: 32 grows to 4 + 32 + 4 = 40, while
    // 30 rows grow to 6 + 30 + 6 = 42.
    for (const Case& c : {Case{32, 30, 40, 42, 4, 6}, Case{32, 32, 40, 40, 4, 4}}) {
        SCOPED_TRACE(c.height);
        Header h = plainHeader(0x40, 32, 0);
        h.width = c.width;
        h.height = c.height;
        const std::vector<u8> file = ddsFile(h, c.width * c.height * 4);
        Image image;
        // The border has to be set before the load, which is when the padding is made.
        image.setBorder(4);
        ASSERT_TRUE(read(&image, file));
        ASSERT_EQ(image.width(), c.paddedWidth);
        ASSERT_EQ(image.height(), c.paddedHeight);
        ASSERT_EQ(image.dataSize(), c.paddedWidth * c.paddedHeight * 4);
        EXPECT_EQ(image.getMip(0, 0)->width, c.paddedWidth);
        const u8 clear[4] = {0xFF, 0xFF, 0xFF, 0x00};
        for (u32 y = 0; y < c.paddedHeight; ++y) {
            const u8* row = image.data() + y * c.paddedWidth * 4;
            const bool inner = y >= c.sideY && y < c.sideY + c.height;
            for (u32 x = 0; x < c.paddedWidth; ++x) {
                if (!inner || x < c.sideX || x >= c.sideX + c.width) {
                    ASSERT_EQ(std::memcmp(row + x * 4, clear, 4), 0) << x << "," << y;
                }
            }
            if (inner) {
                // Inner rows must equal the payload, moved by the side widths. No channel swap
                // gets in the way, since 0x40 at 32 bits keeps the stored order.
                ASSERT_EQ(std::memcmp(row + c.sideX * 4, file.data() + 128 + (y - c.sideY) * c.width * 4, c.width * 4),
                          0)
                    << y;
            }
        }
    }
    // Compressed pictures get none.
    Header dxt = fourCCHeader("DXT1");
    dxt.width = dxt.height = 32;
    Image image;
    image.setBorder(4);
    ASSERT_TRUE(read(&image, ddsFile(dxt, 512)));
    EXPECT_EQ(image.width(), 32u);
    EXPECT_EQ(image.dataSize(), 512u);
}

TEST_F(DdsTest, ColourMipsReplaceThePictureOnceTheHeaderHolds) {
    setImageColourMips(true);
    Header h = fourCCHeader("DXT1");
    // The file is checked as one level of DXT1, 32768 bytes, but the result is RGB8 with a full
    // chain: 256 halves eight times to reach 1, so there are nine levels.
    h.width = h.height = 256;
    Image image;
    ASSERT_TRUE(read(&image, ddsFile(h, 32768)));
    EXPECT_EQ(image.format(), static_cast<u32>(PF_RGB8));
    EXPECT_EQ(image.type(), static_cast<u32>(Image::Type2D));
    EXPECT_EQ(image.compression(), 0u);
    EXPECT_EQ(image.border(), 0);
    ASSERT_EQ(image.mipCount(), 9u);
    ASSERT_EQ(image.faceCount(), 1u);
    struct Level {
        u32 level;
        u8 r, g, b;
    };
    // The colour runs from green at level 0 to red at level 8. The inner loop steps through the
    // level's own bytes from its offset, so a wrong offset shows up as a neighbour's colour.
    for (const Level& l : {Level{0, 0, 255, 0}, Level{2, 223, 255, 0}, Level{4, 255, 127, 0}, Level{8, 255, 0, 0}}) {
        const MipRecord* mip = image.getMip(0, l.level);
        ASSERT_NE(mip, nullptr);
        EXPECT_EQ(mip->width, 256u >> l.level);
        for (u32 i = 0; i < mip->size; i += 3) {
            const u8* p = image.data() + mip->offset + i;
            ASSERT_EQ(p[0], l.r) << l.level;
            ASSERT_EQ(p[1], l.g) << l.level;
            ASSERT_EQ(p[2], l.b) << l.level;
        }
    }
    // The payload is not read: a packed block that would not unpack still
    // gives coloured mips, once its size lies within the bytes.
    Header packed = plainHeader(0x40, 32, 0);
    packed.caps |= 0x80000000u;
    std::vector<u8> garbage = ddsFile(packed, 0);
    // Ten bytes could in principle inflate to the 256 that 8 x 8 needs, so the size check lets the
    // block pass.
    garbage.resize(132 + 10, 0x55);
    put(&garbage, 128, 10);
    ASSERT_TRUE(read(&image, garbage));
    EXPECT_EQ(image.mipCount(), 4u) << "8 x 8";
    // 132 + 11 = 143 is one more than the file's 142 bytes.
    put(&garbage, 128, 11);
    EXPECT_FALSE(read(&image, garbage)) << "a packed size past the end is still refused";

    // A cube gives one flat face.
    Header cube = plainHeader(0x40, 32, 0);
    cube.width = cube.height = 1;
    cube.caps2 = 0x200 | 0xFC00;
    // The header check still wants six faces of one 4-byte pixel, 24 bytes, although the result
    // has a single face.
    ASSERT_TRUE(read(&image, ddsFile(cube, 24)));
    EXPECT_EQ(image.mipCount(), 1u);
    EXPECT_EQ(image.faceCount(), 1u);
    EXPECT_EQ(image.type(), static_cast<u32>(Image::Type2D));
    const u8 green[3] = {0, 255, 0};
    EXPECT_EQ(std::memcmp(image.data(), green, 3), 0);
}

class DdsFileTest : public test::DefaultFileSystemsTest {};

TEST_F(DdsFileTest, LoadReadsThroughTheDefaultFileSystemAndAlwaysGivesAPicture) {
    // 384 is the 128-byte header plus 256 bytes of pixels. The temporary vector lives until the
    // end of the whole expression, so the string can copy from it.
    ASSERT_TRUE(writeFile("ok.dds", std::string(reinterpret_cast<const char*>(ddsFile(plainHeader(0x40, 32, 0), 256).data()), 384)));
    Image image;
    EXPECT_TRUE(image.load(nullptr, "ok.dds"));
    EXPECT_EQ(image.width(), 8u);
    EXPECT_TRUE(image.ownsData());
    test::LogCapture log;
    // Unlike loadFromMemory(), load() returns true even when the file is missing. A caller cannot
    // tell failure from the result and has to look at the log or the image.
    EXPECT_TRUE(image.load(nullptr, "missing.dds"));
    EXPECT_TRUE(isMagenta(image));
    EXPECT_STREQ(image.name().text(), "missing.dds");
    EXPECT_EQ(log.countContaining("missing.dds"), 1u);
}

// ImageMagick's files, decoded by ImageMagick itself for the expected pixels.
class ImageMagickDdsTest : public test::TempDirTest {
protected:
    // A 64 x 48 gradient; with alpha, a checker of alpha over it.
    static std::string picture(bool alpha) {
        // The largest values, 63 * 4 = 252 and 47 * 5 = 235, fit a byte, so the gradient does not
        // wrap. Alpha alternates between 255 and 60 in squares of 8 pixels.
        std::string rgba;
        for (u32 y = 0; y < 48; ++y) {
            for (u32 x = 0; x < 64; ++x) {
                rgba.push_back(static_cast<char>(x * 4));
                rgba.push_back(static_cast<char>(y * 5));
                rgba.push_back(static_cast<char>(255 - x * 2));
                rgba.push_back(static_cast<char>(alpha ? (((x / 8 + y / 8) % 2) != 0 ? 255 : 60) : 255));
            }
        }
        return rgba;
    }

    std::vector<u8> convert(const std::string& defines, bool alpha, std::string* decoded) {
        // The commands use bare file names, so they depend on running in the temporary directory.
        EXPECT_TRUE(writeFile("in.rgba", picture(alpha)));
        const std::string command = "convert -size 64x48 -depth 8 rgba:in.rgba " + std::string(alpha ? "" : "-alpha off ") +
                                    defines + " out.dds";
        EXPECT_TRUE(test::runCommand(command)) << command;
        // The quotes keep the shell from treating the brackets as a pattern; [0] picks the first
        // picture. The output is RGBA even for a file without alpha, so decoded has four bytes per
        // pixel in both cases.
        EXPECT_TRUE(test::runCommand("convert 'out.dds[0]' -depth 8 rgba:-", decoded));
        const std::string bytes = readFile("out.dds");
        return std::vector<u8>(bytes.begin(), bytes.end());
    }
};

TEST_F(ImageMagickDdsTest, UncompressedPicturesGiveImageMagicksOwnPixels) {
    for (bool alpha : {true, false}) {
        SCOPED_TRACE(alpha ? "with alpha" : "without");
        std::string decoded;
        const std::vector<u8> file = convert("-define dds:compression=none -define dds:mipmaps=0", alpha, &decoded);
        ASSERT_GE(file.size(), 128u);
        EXPECT_EQ(get(file, 84), 0u) << "no FourCC";
        EXPECT_EQ(get(file, 88), alpha ? 32u : 24u);
        ASSERT_EQ(decoded.size(), 64u * 48 * 4);
        Image image;
        ASSERT_TRUE(image.loadFromMemory("out.dds", file.data(), static_cast<u32>(file.size())));
        EXPECT_EQ(image.mipCount(), 1u);
        ASSERT_EQ(image.format(), alpha ? static_cast<u32>(PF_RGBA8) : static_cast<u32>(PF_RGB8));
        const u32 step = alpha ? 4 : 3;
        for (u32 i = 0; i < 64 * 48; ++i) {
            for (u32 c = 0; c < step; ++c) {
                // The two sides have different strides: the image steps by 3 without alpha,
                // decoded by 4. An exact match can be asked for because the file is uncompressed.
                ASSERT_EQ(image.data()[i * step + c], static_cast<u8>(decoded[i * 4 + c])) << i << " " << c;
            }
        }
    }
}

TEST_F(ImageMagickDdsTest, TgaFilesSavedAreReadTheSameByImageMagick) {
    // Two rows of three 4-byte pixels, so the second row starts at byte 12.
    const u8 pixels[24] = {1, 2, 3, 4, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170, 180, 190, 200};
    Image image(3, 2, 0, PF_RGBA8, Image::Type2D, 1, 1, pixels, sizeof(pixels));
    LocalFileSystem fs;
    ASSERT_TRUE(image.save(&fs, (tempDir() + "/saved.tga").c_str()));
    std::string out;
    ASSERT_TRUE(test::runCommand("convert saved.tga -auto-orient -depth 8 rgba:-", &out));
    ASSERT_EQ(out.size(), 24u);
    // The last stored row comes first: the file's origin is bottom left.
    EXPECT_EQ(std::memcmp(out.data(), pixels + 12, 12), 0);
    EXPECT_EQ(std::memcmp(out.data() + 12, pixels, 12), 0);
}

TEST(DdsWriter, WritesWhatTheHandBuiltHeadersSay) {
    // The writer's own headers land at the offsets the reader uses.
    tools::DdsHeaderSpec spec;
    spec.width = 8;
    spec.height = 4;
    spec.fourCC = tools::ddsFourCC("ATCA");
    spec.mipCount = 2;
    spec.cubeFaces = 0x3F;
    std::vector<u8> payload(tools::ddsDataSize(spec), 9);
    // 8 x 4 is two blocks of 16 bytes, and 4 x 2 still takes a whole one: 48 bytes per face, 288
    // in all.
    EXPECT_EQ(payload.size(), 6u * (32 + 16));
    std::vector<u8> file;
    std::string error;
    ASSERT_TRUE(tools::writeDds(spec, payload, &file, &error)) << error;
    EXPECT_EQ(std::memcmp(file.data() + 84, "ATCA", 4), 0);
    EXPECT_EQ(get(file, 12), 4u);
    EXPECT_EQ(get(file, 16), 8u);
    // The cube bit 0x200 and the six face bits 0xFC00 together make 0xFE00.
    EXPECT_EQ(get(file, 112) & 0xFE00u, 0xFE00u);
    Image image;
    ASSERT_TRUE(image.loadFromMemory("c.dds", file.data(), static_cast<u32>(file.size())));
    EXPECT_EQ(image.faceCount(), 6u);
    EXPECT_EQ(image.format(), static_cast<u32>(PF_ATC_RGBA_EXPLICIT));
    payload.pop_back();
    EXPECT_FALSE(tools::writeDds(spec, payload, &file, &error)) << "a payload of the wrong size";
}

} // namespace
} // namespace kelvo

namespace kelvo {
namespace {

TEST(PixelFormatRows, BytesChannelsAndKindOfTheImageTable) {
    struct Row {
        u32 id, bytes, channels, kind;
    };
    // Bytes do not follow from channels: id 22 has three channels in two bytes and id 53 two
    // channels in five. Each property therefore has to be looked up by id.
    const Row rows[] = {
        {0, 1, 1, 0},  {13, 8, 2, 0},  {22, 2, 3, 0},  {27, 12, 3, 0}, {34, 4, 4, 1},  {41, 16, 4, 1},
        {49, 2, 1, 4}, {52, 4, 2, 12}, {53, 5, 2, 12}, {54, 8, 3, 2},  {57, 16, 4, 3}, {58, 8, 3, 3},
        {63, 4, 4, 3}, {65, 8, 4, 3},  {66, 4, 3, 2},  {73, 4, 4, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(pixelFormatBytes(r.id), r.bytes) << r.id;
        EXPECT_EQ(pixelFormatChannels(r.id), r.channels) << r.id;
        EXPECT_EQ(pixelFormatKind(r.id), r.kind) << r.id;
    }
    // An id just past the last format gives 0 channels.
    EXPECT_EQ(pixelFormatChannels(PF_COUNT), 0u);
}

} // namespace
} // namespace kelvo
