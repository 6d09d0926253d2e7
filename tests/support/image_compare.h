#pragma once
// Whole-image comparison for rendering tests: two RGBA8 images of one size,
// rows as readPixels gives them (bottom row first).

#include "engine/core/types.h"

#include <string>
#include <vector>

namespace kelvo::test {

struct ImageCompareOptions {
    // The largest difference in any channel that still counts as equal.
    int tolerance = 1;
    // Leaves out pixels whose 3 x 3 neighbourhood in the expected image is
    // not all one colour: rasterisers may differ on a shape's edges.
    bool skipEdges = false;
};

// The number of pixels that differ by more than the tolerance in any channel
// (every pixel when a buffer does not hold width x height pixels). When it is
// not 0, the expected, the actual and a difference image (counted pixels
// magenta, left-out edge pixels grey, the rest black) are saved as
// "expected.tga", "actual.tga" and "difference.tga" in a new folder under
// $TMPDIR that is kept; the message names the folder (and goes to standard
// error too when message is null).
u32 compareImages(const std::vector<unsigned char>& expected, const std::vector<unsigned char>& actual,
                  int width, int height, const ImageCompareOptions& options = {},
                  std::string* message = nullptr);

} // namespace kelvo::test
