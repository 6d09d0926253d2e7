#pragma once
// The spawn points of the palette shape: an image resampled to a small grid;
// each cell whose pixel's green is 128 or more becomes a point, its height
// taken from the (interpolated) red. Points are handed out in order while
// the palette is sequential, then at random.

#include "engine/core/array.h"
#include "engine/core/math.h"
#include "engine/core/string.h"
#include "engine/core/types.h"

namespace kelvo {

class Image;

struct PalettePoint {
    u8 row = 0;
    u8 column = 0;
    u8 value = 0;
};

class ParticlePalette {
public:
    static constexpr u32 kMaxResolution = 255;

    ParticlePalette() = default;

    // origin = the componentwise minimum, size = |b - a|.
    void setBounds(const Vector3& a, const Vector3& b);
    // Each at most 255.
    void setResolution(u32 columns, u32 rows);
    void setSequential(bool sequential) { m_sequential = sequential ? 1 : 0; }
    void restart() { m_cursor = 0; }

    // Resolves the path through the UriManager and loads the picture from
    // the default file system; RGBA8 and RGB8 pictures are resampled, any
    // other keeps no points. Answers whether the picture loaded.
    bool load(const char* path);
    // The resampling of one picture (w x h pixels of 3 or 4 bytes); a picture
    // whose bytes fall short of its size keeps no points.
    void resample(const u8* pixels, u32 dataSize, u32 width, u32 height, u32 bytesPerPixel);

    // The next point's position in the box; the box origin without points.
    Vector3 sample();
    // Sequential and the cursor at or past rows x columns.
    bool isExhausted() const;
    bool isSequential() const { return m_sequential != 0; }

    u32 pointCount() const { return m_points.count(); }
    const PalettePoint& point(u32 i) const { return m_points[i]; }
    u32 columns() const { return m_columns; }
    u32 rows() const { return m_rows; }
    i32 pixelFormat() const { return m_pixelFormat; }
    const Vector3& origin() const { return m_origin; }
    const Vector3& size() const { return m_size; }

private:
    i32 m_pixelFormat = -1;
    Array<PalettePoint> m_points;
    u8 m_sequential = 1;
    u32 m_cursor = 0;
    u32 m_columns = 10;
    u32 m_rows = 10;
    Vector3 m_origin;
    Vector3 m_size{4.0f, 4.0f, 4.0f};
    String m_path;
};

} // namespace kelvo
