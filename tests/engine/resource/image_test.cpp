/*
 * Checks how Image describes a picture, who owns its pixels and how it is saved. The constructor
 * and setup take the caller's pixels without copying them and lay out one list of mip records per
 * face, while allocate replaces them with a zeroed block of the image's own. The save tests
 * compare the TGA output byte for byte, then go through the refusals, where no file may be left
 * behind.
 */
#include "engine/resource/image.h"

#include "engine/filesystem/local_filesystem.h"
#include "engine/render/pixel_format.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo {
namespace {

TEST(Image, DefaultImage) {
    Image image;
    EXPECT_EQ(image.width(), 0u);
    EXPECT_EQ(image.format(), static_cast<u32>(PF_RGBA8));
    EXPECT_EQ(image.type(), 0u);
    EXPECT_EQ(image.mipCount(), 1u);
    EXPECT_EQ(image.layerCount(), 1u);
    EXPECT_EQ(image.border(), -1);
    EXPECT_EQ(image.data(), nullptr);
    EXPECT_TRUE(image.ownsData());
    EXPECT_EQ(image.faceCount(), 0u);
}

// Each level halves the one before, rounding down but never below 1: 10, 5, 2, 1, 1 across and 3,
// 1, 1, 1, 1 down. The depth of 0 given here is recorded as 1.
TEST(Image, MipRecordsHalveToOneAndFacesFollowTheType) {
    const u8 pixels[16] = {};
    Image image(10, 3, 0, PF_DXT1, Image::Type2D, 5, 1, pixels, sizeof(pixels));
    EXPECT_FALSE(image.ownsData()) << "given pixels stay the caller's";
    EXPECT_EQ(image.data(), pixels);
    EXPECT_EQ(image.compression(), 1u);
    ASSERT_EQ(image.faceCount(), 1u);
    ASSERT_EQ(image.mipRecordCount(0), 5u);
    const u32 widths[5] = {10, 5, 2, 1, 1};
    const u32 heights[5] = {3, 1, 1, 1, 1};
    for (u32 level = 0; level < 5; ++level) {
        const MipRecord* mip = image.getMip(0, level);
        ASSERT_NE(mip, nullptr);
        EXPECT_EQ(mip->width, widths[level]);
        EXPECT_EQ(mip->height, heights[level]);
        EXPECT_EQ(mip->depth, 1u);
        EXPECT_EQ(mip->level, level);
        // The constructor leaves sizes and offsets at 0 even though it was given 16 bytes; setup
        // is the call that fills in sizes.
        EXPECT_EQ(mip->size, 0u);
        EXPECT_EQ(mip->offset, 0u);
    }
    EXPECT_EQ(image.getMip(0, 5), nullptr);
    EXPECT_EQ(image.getMip(1, 0), nullptr);

    struct Case {
        u32 type, depth, faces;
    };
    // Layered images take their face count from the depth, cube images have 6 whatever the depth,
    // and native or unknown types get none from the constructor.
    for (const Case& c : {Case{Image::TypeCube, 0, 6}, Case{Image::TypeRenderbuffer, 0, 1},
                          Case{Image::TypeLayered, 4, 4}, Case{Image::TypeNative, 0, 0}, Case{0, 0, 0}}) {
        Image typed(4, 4, c.depth, PF_RGBA8, c.type, 1, 1, nullptr, 0);
        EXPECT_EQ(typed.faceCount(), c.faces) << c.type;
    }
    EXPECT_EQ(Image(4, 4, 0, PF_ETC1, 1, 1, 1, nullptr, 0).compression(), 2u);
    EXPECT_EQ(Image(4, 4, 0, PF_ETC2_RGBA8, 1, 1, 1, nullptr, 0).compression(), 3u);
}

TEST(Image, SetupGivesNativeImagesAFaceAndEveryRecordTheDataSize) {
    Image image;
    const u8 pixels[64] = {};
    image.setup(4, 4, 0, PF_RGBA8, Image::TypeNative, 2, 1, pixels, sizeof(pixels));
    ASSERT_EQ(image.faceCount(), 1u);
    // Both levels report the whole 64 bytes, although level 1 is 2 x 2; the record size is the
    // size of the data handed in, not of the level.
    EXPECT_EQ(image.getMip(0, 0)->size, 64u);
    EXPECT_EQ(image.getMip(0, 1)->size, 64u);
    EXPECT_EQ(image.getMip(0, 1)->width, 2u);
}

TEST(Image, AllocateOwnsAZeroedBlockOfThePicturesSize) {
    Image image(1, 1, 0, PF_RGB8, Image::Type2D, 1, 1, nullptr, 0);
    ASSERT_TRUE(image.allocate(5, 3, PF_RGB8));
    EXPECT_EQ(image.width(), 5u);
    EXPECT_EQ(image.height(), 3u);
    // 5 x 3 pixels at 3 bytes each is 45, with no padding at the row ends.
    EXPECT_EQ(image.dataSize(), 45u);
    EXPECT_TRUE(image.ownsData());
    for (u32 i = 0; i < image.dataSize(); ++i) {
        ASSERT_EQ(image.data()[i], 0);
    }
    EXPECT_EQ(image.format(), static_cast<u32>(PF_RGB8));
    // The picture needs 70000 x 70000 x 16 = 78400000000 bytes. A product kept in 32 bits would
    // wrap to 1090588672 and look possible. The refusal also drops the block from the first call.
    EXPECT_FALSE(image.allocate(70000, 70000, PF_RGBA32F)) << "more than one 32-bit block";
    EXPECT_EQ(image.data(), nullptr);
    image.freeData();
    EXPECT_EQ(image.dataSize(), 0u);
}

class ImageSaveTest : public test::TempDirTest {
protected:
    LocalFileSystem m_fs;
};

TEST_F(ImageSaveTest, RgbAndRgbaBecomeTrueColourTgaFiles) {
    // Two rows, bottom first, as GL gives them.
    const u8 rgb[2 * 2 * 3] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    Image a(2, 2, 0, PF_RGB8, Image::Type2D, 1, 1, rgb, sizeof(rgb));
    ASSERT_TRUE(a.save(&m_fs, "rgb.tga"));
    // The header is 18 bytes with zeros among them, so its length is given explicitly. Pixels are
    // stored blue first: 1, 2, 3 becomes 3, 2, 1. The row order stays as it was.
    const std::string expectedRgb =
        std::string("\0\0\x02\0\0\0\0\0\0\0\0\0\x02\0\x02\0\x18\0", 18) + "\x03\x02\x01\x06\x05\x04\x09\x08\x07\x0c\x0b\x0a";
    EXPECT_EQ(readFile("rgb.tga"), expectedRgb);

    const u8 rgba[1 * 2 * 4] = {10, 20, 30, 40, 50, 60, 70, 80};
    Image b(1, 2, 0, PF_RGBA8, Image::Type2D, 1, 1, rgba, sizeof(rgba));
    ASSERT_TRUE(b.save(&m_fs, "rgba.tga"));
    // Depth is 0x20 = 32 bits, and the 8 in the last header byte counts the alpha bits. Alpha
    // keeps its place: 10, 20, 30, 40 becomes 30, 20, 10, 40.
    const std::string expectedRgba =
        std::string("\0\0\x02\0\0\0\0\0\0\0\0\0\x01\0\x02\0\x20\x08", 18) + "\x1e\x14\x0a\x28\x46\x3c\x32\x50";
    EXPECT_EQ(readFile("rgba.tga"), expectedRgba);
}

TEST_F(ImageSaveTest, RefusalsWriteNoFile) {
    test::LogCapture log;
    const u8 pixels[64] = {};
    Image half(4, 4, 0, PF_RGBA16F, Image::Type2D, 1, 1, pixels, sizeof(pixels));
    EXPECT_FALSE(half.save(&m_fs, "half.tga"));
    EXPECT_FALSE(fileExists("half.tga")) << "the format is checked before the file is opened";
    Image empty(4, 4, 0, PF_RGBA8, Image::Type2D, 1, 1, nullptr, 0);
    EXPECT_FALSE(empty.save(&m_fs, "empty.tga"));
    EXPECT_FALSE(fileExists("empty.tga"));
    // 4 x 4 x 4 needs 64 bytes, so 63 is one short and saving would read past the end.
    Image shortData(4, 4, 0, PF_RGBA8, Image::Type2D, 1, 1, pixels, 63);
    EXPECT_FALSE(shortData.save(&m_fs, "short.tga"));
    EXPECT_FALSE(fileExists("short.tga"));
    Image fine(4, 4, 0, PF_RGBA8, Image::Type2D, 1, 1, pixels, sizeof(pixels));
    EXPECT_FALSE(fine.save(&m_fs, "no/such/dir/x.tga"));
    EXPECT_FALSE(fine.save(nullptr, "x.tga"));
    // Five saves were refused, the null file system included, and each leaves one line.
    EXPECT_EQ(log.countContaining("Image:"), 5u);
}

} // namespace
} // namespace kelvo
