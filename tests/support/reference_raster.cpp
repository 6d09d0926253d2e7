/*
 * Fills triangles by testing each pixel centre against the three edges, for comparison with
 * rendered pixels. Every pixel of the image is visited, so parts of a triangle outside it are
 * simply not drawn.
 */
#include "support/reference_raster.h"

#include <cstddef>

namespace kelvo::test {

namespace {

// Positive when (x, y) lies left of the line from a to b: for (0,0) to (4,0), the point (1,1)
// gives 4.
double edge(RasterPoint a, RasterPoint b, double x, double y) {
    return (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x);
}

// A top or left edge of a counter-clockwise triangle (y up): centres on it
// are inside.
bool topLeft(RasterPoint a, RasterPoint b) {
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    return (dy == 0.0 && dx < 0.0) || dy < 0.0;
}

} // namespace

std::vector<unsigned char> solidImage(int width, int height, const unsigned char rgba[4]) {
    std::vector<unsigned char> image(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = rgba[i % 4];
    }
    return image;
}

void rasteriseTriangle(std::vector<unsigned char>* image, int width, int height, RasterPoint a, RasterPoint b,
                       RasterPoint c, const unsigned char rgba[4]) {
    // Swapping two corners makes a clockwise triangle counter-clockwise, which both the sign test
    // and topLeft rely on.
    if (edge(a, b, c.x, c.y) < 0.0) {
        const RasterPoint t = b;
        b = c;
        c = t;
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double px = x + 0.5;
            const double py = y + 0.5;
            const double e[3] = {edge(b, c, px, py), edge(c, a, px, py), edge(a, b, px, py)};
            // Neighbouring triangles run along a shared edge in opposite directions, so a centre
            // exactly on it belongs to just one of them.
            const bool rule[3] = {topLeft(b, c), topLeft(c, a), topLeft(a, b)};
            bool inside = true;
            for (int i = 0; i < 3; ++i) {
                inside = inside && (e[i] > 0.0 || (e[i] == 0.0 && rule[i]));
            }
            if (inside) {
                unsigned char* p = image->data() + (static_cast<std::size_t>(y) * width + x) * 4;
                for (int k = 0; k < 4; ++k) {
                    p[k] = rgba[k];
                }
            }
        }
    }
}

} // namespace kelvo::test
