#pragma once
// A reference rasteriser for pixel tests: triangles in window coordinates
// (pixels, y up, as GL's window space) filled at pixel centres with the
// top-left rule, into an RGBA8 image with readPixels' row order.

#include <vector>

namespace kelvo::test {

struct RasterPoint {
    float x;
    float y;
};

// Fills the pixels whose centres the triangle covers with rgba.
void rasteriseTriangle(std::vector<unsigned char>* image, int width, int height, RasterPoint a, RasterPoint b,
                       RasterPoint c, const unsigned char rgba[4]);

// A width x height image of one colour.
std::vector<unsigned char> solidImage(int width, int height, const unsigned char rgba[4]);

} // namespace kelvo::test
