/*
 * Feeds small PPM texts to the flipbook picture reader: plain and binary forms must give equal
 * bytes, and malformed ones must fail with a message.
 */
#include "flipbook/flipbook_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

// The plain PPM form the demo's flipbook frames are written in.
TEST(FlipbookPicture, PlainPpmReadsLikeItsBinaryForm) {
    const std::string plain = "P3\n# two pixels\n2 1\n255\n255 0 10   0 128 255\n";
    const std::string binary = std::string("P6\n2 1\n255\n") + std::string("\xff\x00\x0a\x00\x80\xff", 6);
    for (u32 code : {28u, 500u}) {
        u32 w = 0, h = 0;
        std::vector<u8> a, b;
        std::string error;
        ASSERT_TRUE(tools::readFlipbookPicture(plain, code, &w, &h, &a, &error)) << error;
        EXPECT_EQ(w, 2u);
        EXPECT_EQ(h, 1u);
        ASSERT_TRUE(tools::readFlipbookPicture(binary, code, &w, &h, &b, &error)) << error;
        EXPECT_EQ(a, b) << "code " << code;
    }
    // Another maxval is scaled to 8 bits.
    u32 w = 0, h = 0;
    std::vector<u8> px;
    std::string error;
    ASSERT_TRUE(tools::readFlipbookPicture("P3 1 1 15 15 0 8", 28, &w, &h, &px, &error)) << error;
    // Samples scale by 255 / 15, so 15 becomes 255 and 8 becomes 136; the fourth byte is full
    // alpha.
    EXPECT_EQ(px, (std::vector<u8>{255, 0, 136, 255}));

    // In order: a sample too few, a maxval of 0, a sample above maxval, a zero width, a size far
    // beyond its data, a maxval above 65535, and no number.
    const char* bad[] = {"P3 1 1 255 1 2", "P3 1 1 0 1 2 3", "P3 1 1 255 1 2 256", "P3 0 1 255",
                         "P3 100000 100000 255 1 2 3", "P3 1 1 70000 1 2 3", "P3 x"};
    for (const char* text : bad) {
        EXPECT_FALSE(tools::readFlipbookPicture(text, 28, &w, &h, &px, &error)) << text;
        EXPECT_FALSE(error.empty());
    }
}

} // namespace
} // namespace kelvo
