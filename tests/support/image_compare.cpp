/*
 * Compares two RGBA8 images pixel by pixel and keeps evidence when they differ. compareImages
 * first checks the buffer sizes, then counts differing pixels while painting a difference image,
 * and returns early when there are none. Otherwise it writes three images to a fresh folder and
 * reports through the message or standard error. onAnEdge and saveRgba serve those two stages.
 */
#include "support/image_compare.h"

#include "engine/filesystem/local_filesystem.h"
#include "engine/render/pixel_format.h"
#include "engine/resource/image.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelvo::test {
namespace {

bool sameColour(const unsigned char* a, const unsigned char* b) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}

// True when a neighbour of (x, y) inside the image has another colour.
bool onAnEdge(const std::vector<unsigned char>& image, int width, int height, int x, int y) {
    // Four bytes a pixel, row after row: in an image 4 wide, pixel (1, 2) starts at byte (2 * 4 +
    // 1) * 4 = 36.
    const unsigned char* centre = &image[(static_cast<size_t>(y) * width + x) * 4];
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            int nx = x + dx;
            int ny = y + dy;
            // Neighbours outside the image are skipped, so a corner pixel is compared with three
            // others and the border alone does not make an edge.
            if (nx < 0 || ny < 0 || nx >= width || ny >= height) {
                continue;
            }
            if (!sameColour(centre, &image[(static_cast<size_t>(ny) * width + nx) * 4])) {
                return true;
            }
        }
    }
    return false;
}

bool saveRgba(LocalFileSystem& fs, const std::string& path, const std::vector<unsigned char>& pixels,
              int width, int height) {
    Image image(static_cast<u32>(width), static_cast<u32>(height), 0, PF_RGBA8, Image::Type2D, 1, 1,
                pixels.data(), static_cast<u32>(pixels.size()));
    return image.save(&fs, path.c_str());
}

} // namespace

u32 compareImages(const std::vector<unsigned char>& expected, const std::vector<unsigned char>& actual,
                  int width, int height, const ImageCompareOptions& options, std::string* message) {
    if (message != nullptr) {
        // Cleared first, so a message left from an earlier comparison does not survive a match.
        message->clear();
    }
    // A zero or negative side gives no pixels; testing the signs first keeps a negative value from
    // turning into a huge size_t.
    const size_t pixelCount = width > 0 && height > 0 ? static_cast<size_t>(width) * height : 0;
    if (expected.size() != pixelCount * 4 || actual.size() != pixelCount * 4) {
        std::string text = "images of " + std::to_string(expected.size()) + " and " +
                           std::to_string(actual.size()) + " bytes are not both " + std::to_string(width) +
                           " x " + std::to_string(height) + " RGBA8";
        if (message != nullptr) {
            *message = text;
        } else {
            std::fprintf(stderr, "compareImages: %s\n", text.c_str());
        }
        // A size mismatch must not look like a match, so with no pixels to count the answer is 1.
        // Two empty buffers for a 0 x 0 image pass the check above and give 0.
        return pixelCount > 0 ? static_cast<u32>(pixelCount) : 1u;
    }

    std::vector<unsigned char> difference(pixelCount * 4, 0);
    u32 differing = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const size_t at = (static_cast<size_t>(y) * width + x) * 4;
            unsigned char* mark = &difference[at];
            // Opaque from the start, so pixels that match show as black and not as transparent.
            mark[3] = 255;
            // Only the expected image decides what an edge is, and a pixel left out here is not
            // counted however far the actual one is off.
            if (options.skipEdges && onAnEdge(expected, width, height, x, y)) {
                mark[0] = mark[1] = mark[2] = 64;
                continue;
            }
            bool differs = false;
            for (int c = 0; c < 4; ++c) {
                int delta = static_cast<int>(expected[at + c]) - static_cast<int>(actual[at + c]);
                // Both signs are tested: with a tolerance of 1, expected 100 against actual 102
                // gives -2, whose negation 2 exceeds it, while 101 would pass.
                if (delta > options.tolerance || -delta > options.tolerance) {
                    differs = true;
                }
            }
            if (differs) {
                ++differing;
                mark[0] = 255;
                mark[2] = 255;
            }
        }
    }
    if (differing == 0) {
        return 0;
    }

    std::string text = std::to_string(differing) + " of " + std::to_string(width) + " x " +
                       std::to_string(height) + " pixels differ by more than " +
                       std::to_string(options.tolerance);
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so afterwards
    // folder holds the real name used for the paths below.
    std::string folder = std::string(tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp") + "/kelvo-compare-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) {
        text += "; no folder for the images could be made";
    } else {
        LocalFileSystem fs;
        // The chain stops at the first image that cannot be saved, so those before it may still be
        // in the folder.
        bool saved = saveRgba(fs, folder + "/expected.tga", expected, width, height) &&
                     saveRgba(fs, folder + "/actual.tga", actual, width, height) &&
                     saveRgba(fs, folder + "/difference.tga", difference, width, height);
        text += saved ? "; expected.tga, actual.tga and difference.tga are in " + folder
                      : "; the images could not all be saved in " + folder;
    }
    if (message != nullptr) {
        *message = text;
    } else {
        std::fprintf(stderr, "compareImages: %s\n", text.c_str());
    }
    // Failing to save the images changes only the text, not the count.
    return differing;
}

} // namespace kelvo::test
