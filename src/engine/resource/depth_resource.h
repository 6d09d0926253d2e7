#pragma once
// Depth files: a depth image as a list of square quads, each carrying a
// depth plane (a depth and two slopes) or four corner depths. The resource
// turns one into a mesh of clipped quads whose positions and depths are three
// normalised 16-bit values per vertex, for the depth node to hand the device.
//
// File (little-endian): "KLD\0"; seven u32: version 0x10000000, width,
// height, resolution R, quad count Q, unpacked size U, stored size S; then S
// bytes of quad data, an LZ4 block of U bytes when S < U, else the data as it
// stands. A record: u32 p (x = bits 0-13, y = bits 14-27, size = 1 << bits
// 28-31), u16 d0, d1, d2, and a u16 d3 when d0 is odd (corner depths).

#include "engine/core/array.h"
#include "engine/core/types.h"
#include "engine/resource/resource.h"

namespace kelvo {

class RenderDevice;
class VertexStreamSet;

constexpr u32 kDepthFileVersion = 0x10000000u;
constexpr u32 kDepthHeaderSize = 32;
// Vertex format of the mesh: three unsigned 16-bit normalised values.
constexpr u32 kDepthVertexFormat = 15;

// A quad in memory: it covers [x - size, x + size) by [y - size, y + size).
struct DepthQuad {
    u16 x = 0;
    u16 y = 0;
    u16 size = 0;
    u16 d[4] = {0, 0, 0, 0}; // d[0] odd: four corner depths, else depth, slope x, slope y
};

struct DepthImage {
    u32 width = 0;
    u32 height = 0;
    u32 resolution = 0;
    Array<DepthQuad> quads;
};

// Fills image from the bytes of a file; the bytes consumed (header and
// stored data), or -1 with a logged error naming path and an empty quad list.
i64 decodeDepthFile(const u8* data, u64 size, DepthImage* image, const char* path);

// The CPU half of the mesh build over the window (x0, y0, x1, y1) in quad
// coordinates: four vertices of three u16 (u, v, depth) and six indices per
// quad that meets the window. False (both arrays emptied) when the window
// reaches past twice the resolution or the mesh would be too large.
bool buildDepthMeshArrays(const DepthImage& image, u32 x0, u32 y0, u32 x1, u32 y1, Array<u16>* vertices,
                          Array<u32>* indices);

class DepthResource : public Resource {
public:
    KELVO_DECLARE_TYPE();

    DepthResource() = default;
    ~DepthResource() override;

    // The whole file through the default file system, decoded; on success the
    // previous mesh gives way to one over the whole image. True when a mesh
    // exists.
    bool load(const char* path, u32 groupId) override;
    // The mesh and its GPU buffers go.
    void unload() override;

    // Decodes bytes and builds the mesh on device; the same result as load.
    bool loadFromMemory(RenderDevice* device, const u8* data, u64 size, const char* path);

    VertexStreamSet* getMesh() const { return m_mesh; }
    static DepthResource* fromHandle(const ResourceHandle& handle, bool loadNow = true);

    // The GPU mesh of the arrays: one stream (attribute 0, format 15), a
    // 32-bit index buffer, both uploaded; null (nothing left) when any
    // creation fails.
    static VertexStreamSet* createMesh(RenderDevice* device, const Array<u16>& vertices, const Array<u32>& indices);

private:
    void destroyMesh();

    VertexStreamSet* m_mesh = nullptr;
    RenderDevice* m_device = nullptr; // the one that made the mesh
};

} // namespace kelvo
