/*
 * Checks the image comparison helper on small images built in memory: how many pixels it reports
 * as different, what its message says and what a failing comparison leaves on disk. Images are
 * flat RGBA byte buffers in row order, built by filled and then edited in place through at. The
 * fixture points the process-wide TMPDIR variable at the test's own directory and puts the earlier
 * value back afterwards, so setup and teardown must stay paired.
 */
#include "support/image_compare.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using Pixels = std::vector<unsigned char>;

Pixels filled(int width, int height, unsigned char r, unsigned char g, unsigned char b) {
    Pixels pixels;
    for (int i = 0; i < width * height; ++i) {
        pixels.insert(pixels.end(), {r, g, b, 255});
    }
    return pixels;
}

// The pointer leads into the vector and is good only until the vector reallocates. With a width of
// 4, pixel (2, 1) starts at byte (1 * 4 + 2) * 4 = 24.
unsigned char* at(Pixels& pixels, int width, int x, int y) {
    return &pixels[(static_cast<size_t>(y) * width + x) * 4];
}

// Failing comparisons write their folders under the test's own directory.
class CompareImagesTest : public test::TempDirTest {
protected:
    void SetUp() override {
        test::TempDirTest::SetUp();
        const char* previous = std::getenv("TMPDIR");
        m_hadTmpDir = previous != nullptr;
        // Copied into a string because setenv may invalidate the pointer that getenv returned.
        m_previousTmpDir = previous != nullptr ? previous : "";
        setenv("TMPDIR", tempDir().c_str(), 1);
    }
    void TearDown() override {
        if (m_hadTmpDir) {
            setenv("TMPDIR", m_previousTmpDir.c_str(), 1);
        } else {
            // A variable that was absent has to be removed again; setting it to an empty string
            // would leave it defined.
            unsetenv("TMPDIR");
        }
        test::TempDirTest::TearDown();
    }

    bool m_hadTmpDir = false;
    std::string m_previousTmpDir;
};

TEST_F(CompareImagesTest, CountsPixelsBeyondTheTolerance) {
    struct Case {
        const char* what;
        int channel;
        int delta;
        int tolerance;
        u32 differing;
    };
    // The tolerance is inclusive: a channel counts only when it is off by more than it. Alpha
    // counts like the colours, and its delta is negative because 255 + 2 would wrap round to 1.
    const Case cases[] = {
        {"equal", 0, 0, 1, 0},         {"one off in red", 0, 1, 1, 0},
        {"two off in green", 1, 2, 1, 1}, {"two off in alpha", 3, -2, 1, 1},
        {"two off, tolerance 2", 2, 2, 2, 0}, {"one off, exact", 2, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pixels expected = filled(4, 3, 100, 100, 100);
        Pixels actual = expected;
        at(actual, 4, 2, 1)[c.channel] = static_cast<unsigned char>(at(actual, 4, 2, 1)[c.channel] + c.delta);
        // Starts non-empty, so the check below also proves that a match clears the message.
        std::string message = "untouched";
        test::ImageCompareOptions options;
        options.tolerance = c.tolerance;
        EXPECT_EQ(test::compareImages(expected, actual, 4, 3, options, &message), c.differing);
        EXPECT_EQ(message.empty(), c.differing == 0) << message;
    }
    EXPECT_EQ(test::ImageCompareOptions().tolerance, 1);
    EXPECT_FALSE(test::ImageCompareOptions().skipEdges);

    std::string message;
    // Four pixels are expected but the second buffer holds two; the result is the full 2 x 2
    // count, not the two that are missing.
    EXPECT_EQ(test::compareImages(filled(2, 2, 0, 0, 0), filled(2, 1, 0, 0, 0), 2, 2, {}, &message), 4u)
        << "a buffer of the wrong size differs everywhere";
    EXPECT_NE(message.find("not both 2 x 2"), std::string::npos) << message;
}

TEST_F(CompareImagesTest, EdgePixelsAreLeftOutOnlyWhenAsked) {
    // A white 3 x 3 square on black in 8 x 8; (2, 2) is the square's corner,
    // (6, 6) lies in flat black beyond it.
    Pixels expected = filled(8, 8, 0, 0, 0);
    for (int y = 2; y < 5; ++y) {
        for (int x = 2; x < 5; ++x) {
            unsigned char* p = at(expected, 8, x, y);
            p[0] = p[1] = p[2] = 255;
        }
    }
    Pixels besideTheEdge = expected;
    at(besideTheEdge, 8, 1, 3)[0] = 128; // black, beside the square's left side
    Pixels inTheFlat = expected;
    at(inTheFlat, 8, 6, 6)[0] = 128;
    Pixels inTheSquare = expected;
    at(inTheSquare, 8, 3, 3)[1] = 0; // the square's centre sees only white

    test::ImageCompareOptions edges;
    edges.skipEdges = true;
    std::string message;
    // Pixel (1, 3) is unchanged in its own colour class, but its neighbour (2, 3) is white in the
    // expected image, which makes it an edge pixel.
    EXPECT_EQ(test::compareImages(expected, besideTheEdge, 8, 8, edges, &message), 0u) << message;
    EXPECT_EQ(test::compareImages(expected, besideTheEdge, 8, 8, {}, &message), 1u);
    EXPECT_EQ(test::compareImages(expected, inTheFlat, 8, 8, edges, &message), 1u);
    EXPECT_EQ(test::compareImages(expected, inTheSquare, 8, 8, edges, &message), 1u);
}

TEST_F(CompareImagesTest, AFailingComparisonKeepsItsThreeImages) {
    Pixels expected = filled(5, 3, 10, 20, 30);
    Pixels actual = expected;
    // The first and the last pixel change, by 190 in red and 30 in blue, so a loop that missed
    // either end would not count 2.
    at(actual, 5, 0, 0)[0] = 200;
    at(actual, 5, 4, 2)[2] = 0;
    std::string message;
    ASSERT_EQ(test::compareImages(expected, actual, 5, 3, {}, &message), 2u);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(message.rfind("2 of 5 x 3 pixels differ by more than 1", 0), 0u) << message;
    const std::string marker = " are in ";
    size_t in = message.rfind(marker);
    ASSERT_NE(in, std::string::npos) << message;
    const std::string folder = message.substr(in + marker.size());
    EXPECT_EQ(folder.rfind(tempDir() + "/kelvo-compare-", 0), 0u) << folder;
    for (const char* name : {"expected.tga", "actual.tga", "difference.tga"}) {
        struct stat info {};
        ASSERT_EQ(stat((folder + "/" + name).c_str(), &info), 0) << name;
        // 18 header bytes and 15 pixels of 4 bytes make 78.
        EXPECT_EQ(info.st_size, 18 + 5 * 3 * 4) << name << ": a 32-bit TGA of every pixel";
    }
    // The actual image holds the actual pixels: its first pixel's red (stored BGRA).
    std::string actualFile = readFile((folder + "/actual.tga").c_str());
    // 18 header bytes plus one pixel, so the index 20 read next exists.
    ASSERT_GE(actualFile.size(), 22u);
    EXPECT_EQ(static_cast<unsigned char>(actualFile[18 + 2]), 200);

    // A second failure gets a folder of its own.
    std::string second;
    ASSERT_EQ(test::compareImages(expected, actual, 5, 3, {}, &second), 2u);
    // Both runs have the same counts and sizes, so the messages can differ only in the folder.
    EXPECT_NE(second, message);
}

} // namespace
} // namespace kelvo
