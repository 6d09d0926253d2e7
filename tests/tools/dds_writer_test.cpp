// The DDS writer's picture input and mips: ImageMagick's PAM files of each
// channel count, box-filtered levels and the packed layouts.

#include "dds/dds_writer.h"
#include "support/temp_dir.h"
#include "support/zip_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

// The shell commands and the reader share files by relative name, so the fixture's directory has
// to be the current one.
class DdsWriterInputTest : public test::TempDirTest {};

TEST_F(DdsWriterInputTest, ReadsImageMagicksPamFilesOfEveryChannelCount) {
    // A 3 x 2 picture of six distinct colours with alpha.
    const std::string rgba = std::string("\x10\x20\x30\xff\x40\x50\x60\x80\x70\x80\x90\x00"
                                         "\xa0\xb0\xc0\xff\xd0\xe0\xf0\x40\x01\x02\x03\xff",
                                         24);
    ASSERT_TRUE(writeFile("in.rgba", rgba));
    struct Case {
        const char* options;
        int channels;
    };
    // Alpha and colour space are varied on their own, which gives PAM files of 4, 3, 1 and 2
    // channels from the same source picture.
    for (const Case& c : {Case{"", 4}, Case{"-alpha off", 3}, Case{"-colorspace gray -alpha off", 1},
                          Case{"-colorspace gray", 2}}) {
        SCOPED_TRACE(c.options);
        ASSERT_TRUE(test::runCommand(std::string("convert -size 3x2 -depth 8 rgba:in.rgba ") + c.options +
                                     " pam:in.pam"));
        // The expected pixels come from ImageMagick reading back the same PAM file, not from the
        // source bytes, because the gray and alpha-off cases have already changed those.
        std::string expected;
        ASSERT_TRUE(test::runCommand("convert in.pam -depth 8 rgba:-", &expected));
        tools::RgbaPicture picture;
        std::string error;
        // A size of 0 x 0 works here since a PAM file carries its own width and height in its
        // header.
        ASSERT_TRUE(tools::readPictureFile("in.pam", 0, 0, &picture, &error)) << error;
        EXPECT_EQ(picture.width, 3u);
        EXPECT_EQ(picture.height, 2u);
        ASSERT_EQ(picture.pixels.size(), 24u);
        EXPECT_EQ(std::string(picture.pixels.begin(), picture.pixels.end()), expected);
    }
    // Raw RGBA needs its size.
    tools::RgbaPicture raw;
    std::string error;
    EXPECT_FALSE(tools::readPictureFile("in.rgba", 0, 0, &raw, &error));
    ASSERT_TRUE(tools::readPictureFile("in.rgba", 3, 2, &raw, &error)) << error;
    EXPECT_EQ(std::string(raw.pixels.begin(), raw.pixels.end()), rgba);
    // A 4 x 4 picture of depth 4 needs 64 bytes behind the header; 63 are given, so the length
    // check has to catch a shortfall of one.
    std::vector<u8> cut = {'P', '7', '\n'};
    const std::string header = "WIDTH 4\nHEIGHT 4\nDEPTH 4\nMAXVAL 255\nENDHDR\n";
    cut.insert(cut.end(), header.begin(), header.end());
    cut.resize(cut.size() + 63, 0);
    EXPECT_FALSE(tools::readPam(cut, &raw, &error)) << "one byte short";
}

TEST(DdsWriterMips, BoxFilteredLevelsAndLayouts) {
    tools::RgbaPicture base;
    base.width = 4;
    base.height = 2;
    // Red runs 0 to 30 in the top row and 40 to 70 in the bottom one. Green is red plus one, so a
    // swapped channel shows up, while blue and alpha stay constant.
    for (u8 v : {0, 10, 20, 30, 40, 50, 60, 70}) {
        base.pixels.insert(base.pixels.end(), {v, static_cast<u8>(v + 1), 200, 255});
    }
    // The chain goes 4 x 2, 2 x 1, 1 x 1: three levels, with the height held at 1 once it gets
    // there.
    const std::vector<tools::RgbaPicture> levels = tools::boxFilterMips(base, 0);
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[1].width, 2u);
    EXPECT_EQ(levels[1].height, 1u);
    EXPECT_EQ(levels[1].pixels[0], 25) << "(0 + 10 + 40 + 50) / 4";
    // Index 4 is the red of the second pixel: (20 + 30 + 60 + 70) / 4 = 45.
    EXPECT_EQ(levels[1].pixels[4], 45);
    // With one row left, the last level averages two pixels: (25 + 45) / 2 = 35.
    EXPECT_EQ(levels[2].pixels[0], 35);
    EXPECT_EQ(levels[2].pixels[2], 200);

    // Blue comes first in this layout, and green is (26 + 46) / 2 = 36.
    const std::vector<u8> bgr = tools::encodeLayout(levels[2], tools::DdsLayout::Bgr8);
    EXPECT_EQ(bgr, (std::vector<u8>{200, 36, 35}));
    tools::RgbaPicture white;
    white.width = white.height = 1;
    white.pixels = {0xFF, 0x00, 0xFF, 0xFF};
    // Full red and blue without green pack to 0xF81F, stored low byte first. In L8 a weighted mean
    // would fall below 0xFF, because green is 0.
    EXPECT_EQ(tools::encodeLayout(white, tools::DdsLayout::Rgb565), (std::vector<u8>{0x1F, 0xF8}));
    EXPECT_EQ(tools::encodeLayout(white, tools::DdsLayout::L8), (std::vector<u8>{0xFF}));
    // Halving 256 down to 1 gives 9 levels. The second call shows that depth counts too: 4, 2, 1
    // gives 3.
    EXPECT_EQ(tools::fullMipCount(256, 1, 1), 9u);
    EXPECT_EQ(tools::fullMipCount(1, 1, 4), 3u);
}

} // namespace
} // namespace kelvo
