/*
 * Turns a picture into spawn positions inside a box. load finds and decodes the file and passes
 * its bytes to resample, which fills m_points with small grid coordinates. sample later scales one
 * of these by m_size and offsets it by m_origin. Resolution is used twice, to choose cells and
 * again to space them in the box, so it has to be set before load and left alone until the next
 * one. Bounds enter only in sample and can change at any time.
 */
#include "engine/scene/particle_palette.h"

#include "engine/core/log.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/uri.h"
#include "engine/render/pixel_format.h"
#include "engine/resource/image.h"
#include "engine/scene/particle_emission.h"

#include <cmath>

namespace kelvo {

namespace {

// Fractions this small count as a whole-pixel hit, so rounding noise does not cause blending with
// a neighbour.
constexpr f32 kFractionZero = 0.00001f;

// Grid index i of n cells onto pixel coordinates 0 to pixels - 1; a single
// cell or pixel sits at 0.
f32 gridToPixel(u32 i, u32 n, u32 pixels) {
    // Besides pinning a single cell to 0, this keeps n - 1 from being a zero divisor and stops
    // either unsigned subtraction from wrapping at 0.
    if (n <= 1 || pixels <= 1) {
        return 0.0f;
    }
    // The last cell lands on the last pixel: with 10 cells over 64 pixels, i = 9 gives 63 and i =
    // 3 gives about 21.
    return static_cast<f32>(i) / static_cast<f32>(n - 1) * static_cast<f32>(pixels - 1);
}

// The spacing of a grid of n cells over extent; 0 for a single cell.
f32 gridStep(f32 extent, u32 n) { return n > 1 ? extent / static_cast<f32>(n - 1) : 0.0f; }

} // namespace

// The corners may come in any order, because sample only adds non-negative offsets to the origin.
void ParticlePalette::setBounds(const Vector3& a, const Vector3& b) {
    m_origin = Vector3{std::fmin(a.x, b.x), std::fmin(a.y, b.y), std::fmin(a.z, b.z)};
    m_size = Vector3{std::fabs(b.x - a.x), std::fabs(b.y - a.y), std::fabs(b.z - a.z)};
}

// The limit keeps the largest index, 254, within the u8 row and column of PalettePoint. Points
// already built are not resampled.
void ParticlePalette::setResolution(u32 columns, u32 rows) {
    m_columns = columns < kMaxResolution ? columns : kMaxResolution;
    m_rows = rows < kMaxResolution ? rows : kMaxResolution;
}

bool ParticlePalette::load(const char* path) {
    // Points are dropped before the path is resolved, so a failed load leaves the palette empty
    // and sample answers the origin.
    m_points.release();
    m_cursor = 0;
    Uri uri(path != nullptr ? path : "");
    UriRecord* record = getUriManager()->registerOrFind(uri);
    const char* file = record != nullptr ? record->path.text() : "";
    if (file[0] == '\0') {
        KELVO_LOG_WRN("ParticlePalette: no file for the palette address %s\n", path != nullptr ? path : "");
        return false;
    }
    Image* image = new Image();
    const bool loaded = image->load(FileSystemRegistry::getDefault(), file);
    m_pixelFormat = static_cast<i32>(image->format());
    if (loaded && (image->format() == PF_RGBA8 || image->format() == PF_RGB8)) {
        resample(image->data(), image->dataSize(), image->width(), image->height(),
                 image->format() == PF_RGBA8 ? 4u : 3u);
    }
    delete image;
    return loaded;
}

void ParticlePalette::resample(const u8* pixels, u32 dataSize, u32 w, u32 h, u32 bpp) {
    m_points.release();
    // The product is taken in 64 bits: 65536 x 65536 x 4 would wrap to 0 in 32 bits and pass the
    // check.
    if (pixels == nullptr || w == 0 || h == 0 || static_cast<u64>(w) * h * bpp > dataSize) {
        return;
    }
    if (!m_points.reserve(m_rows * m_columns)) {
        return;
    }
    auto at = [&](u32 x, u32 y, u32 channel) -> f32 {
        // Clamping lets the blends below ask for x0 + 1 or y0 + 1 on the last column or row; they
        // then get the edge pixel again.
        x = x < w ? x : w - 1;
        y = y < h ? y : h - 1;
        return static_cast<f32>(pixels[(static_cast<u64>(y) * w + x) * bpp + channel]);
    };
    for (u32 i = 0; i < m_rows; ++i) {
        for (u32 j = 0; j < m_columns; ++j) {
            const f32 x = gridToPixel(j, m_columns, w);
            const f32 y = gridToPixel(i, m_rows, h);
            const u32 x0 = static_cast<u32>(x);
            const u32 y0 = static_cast<u32>(y);
            f32 fx = x - static_cast<f32>(x0);
            f32 fy = y - static_cast<f32>(y0);
            if (std::fabs(fx) <= kFractionZero) {
                fx = 0.0f;
            }
            if (std::fabs(fy) <= kFractionZero) {
                fy = 0.0f;
            }
            // The green test reads the pixel at the truncated position and is not interpolated,
            // unlike the red value below.
            if (at(x0, y0, 1) < 128.0f) {
                continue;
            }
            f32 value = 0.0f;
            if (fx != 0.0f && fy != 0.0f) {
                // Red is blended along x on two rows, then along y. Reds of 100 and 200 with fx =
                // 0.25 give 125.
                const f32 top = at(x0, y0, 0) + (at(x0 + 1, y0, 0) - at(x0, y0, 0)) * fx;
                const f32 bottom = at(x0, y0 + 1, 0) + (at(x0 + 1, y0 + 1, 0) - at(x0, y0 + 1, 0)) * fx;
                value = top + (bottom - top) * fy;
            } else if (fx != 0.0f) {
                value = at(x0, y0, 0) + (at(x0 + 1, y0, 0) - at(x0, y0, 0)) * fx;
            } else if (fy != 0.0f) {
                value = at(x0, y0, 0) + (at(x0, y0 + 1, 0) - at(x0, y0, 0)) * fy;
            } else {
                value = at(x0, y0, 0);
            }
            PalettePoint point;
            point.row = static_cast<u8>(i);
            point.column = static_cast<u8>(j);
            point.value = static_cast<u8>(value); // in [0, 255] from bytes
            m_points.pushBack(point);
        }
    }
}

Vector3 ParticlePalette::sample() {
    if (m_points.isEmpty()) {
        return m_origin;
    }
    u32 index = 0;
    // Once the cursor reaches the point count it stays there, so later calls pick at random until
    // restart or load resets it.
    if (m_sequential != 0 && m_cursor < m_points.count()) {
        index = m_cursor++;
    } else {
        index = static_cast<u32>(particleRand()) % m_points.count();
    }
    const PalettePoint& p = m_points[index];
    // Column 9 of 10 over a width of 4 lies at the far side, 9 x 4/9 = 4; a value of 255 likewise
    // reaches the full depth.
    return Vector3{m_origin.x + static_cast<f32>(p.column) * gridStep(m_size.x, m_columns),
                   m_origin.y + static_cast<f32>(p.row) * gridStep(m_size.y, m_rows),
                   m_origin.z + static_cast<f32>(p.value) * m_size.z / 255.0f};
}

bool ParticlePalette::isExhausted() const {
    return m_sequential != 0 && static_cast<u64>(m_cursor) >= static_cast<u64>(m_rows) * m_columns;
}

} // namespace kelvo
