/*
 * Turns a packed depth image into a GPU mesh in three stages: decodeDepthFile checks and unpacks
 * the bytes into quads, buildDepthMeshArrays clips them to a window and computes vertices and
 * indices, and createMesh uploads those. The resource's load only fetches the file and passes it
 * to loadFromMemory, which runs the stages over the whole image. The first two stages need no
 * device. The resource owns the mesh and remembers the device that made it, because destroying the
 * mesh needs that device.
 */
#include "engine/resource/depth_resource.h"
#include "engine/core/byte_order.h"

#include "engine/core/engine_core.h"
#include "engine/core/log.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/stream.h"
#include "engine/render/render_device.h"
#include "engine/render/vertex_stream_set.h"

#include <lz4.h>

#include <climits>
#include <cmath>
#include <cstring>

namespace kelvo {

KELVO_DEFINE_TYPE(DepthResource, "DepthResource", Resource::typeRecord())

namespace {

// Returns the -1 of decodeDepthFile so that each check there can log, empty the quads and leave in
// one statement. Width, height and resolution keep their former values.
i64 failDecode(DepthImage* image, const char* path, const char* why) {
    image->quads.release();
    logError("DepthResource: \"%s\": %s\n", path != nullptr ? path : "", why);
    return -1;
}

// The records of the quad data; false when they do not fit its length.
bool readQuads(const u8* data, u64 length, u32 count, Array<DepthQuad>* quads) {
    if (!quads->resize(count)) {
        return false;
    }
    u64 at = 0;
    for (u32 q = 0; q < count; ++q) {
        // Records take 10 or 12 bytes, so the room is checked for each one. at never passes
        // length, which keeps the unsigned subtraction from wrapping.
        if (length - at < 10) {
            return false;
        }
        const u32 p = readU32(data + at);
        DepthQuad& quad = (*quads)[q];
        // For p = 0x40010002 the low 14 bits give x = 2, the next 14 give y = 4, and the top four
        // bits hold 4, so size is 1 << 4 = 16. The largest size, 1 << 15, still fits a u16.
        quad.x = static_cast<u16>(p & 0x3FFFu);
        quad.y = static_cast<u16>((p >> 14) & 0x3FFFu);
        quad.size = static_cast<u16>(1u << (p >> 28));
        quad.d[0] = readU16(data + at + 4);
        quad.d[1] = readU16(data + at + 6);
        quad.d[2] = readU16(data + at + 8);
        at += 10;
        // The lowest bit of d0 marks the long form, whose fourth depth follows directly.
        if ((quad.d[0] & 1u) != 0) {
            if (length - at < 2) {
                return false;
            }
            quad.d[3] = readU16(data + at);
            at += 2;
        }
    }
    return true;
}

u16 clampDepth(f64 depth) {
    // A plane extrapolated to a corner may leave the u16 range: far must not
    // wrap to near.
    if (!(depth > 0.0)) {
        // The negated comparison sends a NaN here too, before the cast, which would be undefined
        // for it.
        return 0;
    }
    if (depth >= 65535.0) {
        return 65535;
    }
    return static_cast<u16>(depth);
}

// Scales 0..extent to 0..65535, rounding down: 512 of 1024 gives 32767, and 1024 gives 65535. The
// cap matters because a window may reach past the image's width or height. The extent must not be
// 0, which buildDepthMeshArrays checks first.
u16 coordinate(u64 c, u32 extent) {
    const u64 value = c * 65535u / extent;
    return static_cast<u16>(value > 65535u ? 65535u : value);
}

} // namespace

i64 decodeDepthFile(const u8* data, u64 size, DepthImage* image, const char* path) {
    if (image == nullptr) {
        return -1;
    }
    // Emptied before any check, so quads of an earlier decode never survive a failed one.
    image->quads.release();
    if (data == nullptr || size < kDepthHeaderSize) {
        return failDecode(image, path, "shorter than the header");
    }
    if (std::memcmp(data, "KLD\0", 4) != 0) {
        return failDecode(image, path, "not a depth file");
    }
    const u32 version = readU32(data + 4);
    if (version != kDepthFileVersion) {
        logError("DepthResource: \"%s\": version 0x%08X, not 0x%08X\n", path != nullptr ? path : "", version,
                 kDepthFileVersion);
        image->quads.release();
        return -1;
    }
    const u32 width = readU32(data + 8);
    const u32 height = readU32(data + 12);
    const u32 resolution = readU32(data + 16);
    const u32 count = readU32(data + 20);
    const u32 unpacked = readU32(data + 24);
    const u32 stored = readU32(data + 28);
    if (width == 0 || height == 0) {
        return failDecode(image, path, "a width or height of 0");
    }
    // The header size was checked above, so this subtraction cannot wrap.
    if (stored > size - kDepthHeaderSize) {
        return failDecode(image, path, "the stored size runs past the end of the file");
    }
    const u8* quadData = data + kDepthHeaderSize;
    u64 length = stored;
    Array<u8> inflated;
    // Only a stored size below the unpacked one means LZ4. Otherwise the bytes are read as they
    // stand, and length remains the stored size.
    if (stored < unpacked) {
        // No LZ4 block yields more than 255 bytes per byte: refuse before
        // allocating what a crafted header asks for.
        if (static_cast<u64>(unpacked) > 255u * static_cast<u64>(stored) || unpacked > static_cast<u32>(INT_MAX)) {
            return failDecode(image, path, "an unpacked size no packed block of that size yields");
        }
        if (!inflated.resize(unpacked)) {
            return failDecode(image, path, "no memory for the quad data");
        }
        // The result is negative for a damaged block and may be short for a valid one, so only an
        // exact match is accepted. Both sizes fit an int here: unpacked was checked against
        // INT_MAX and stored is smaller.
        const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(quadData),
                                            reinterpret_cast<char*>(inflated.data()), static_cast<int>(stored),
                                            static_cast<int>(unpacked));
        if (got != static_cast<int>(unpacked)) {
            return failDecode(image, path, "the packed quad data does not unpack to its size");
        }
        quadData = inflated.data();
        length = unpacked;
    }
    // Ten bytes is the shortest record, so this bounds the quad array by the real data before
    // readQuads allocates it.
    if (static_cast<u64>(count) > length / 10) {
        return failDecode(image, path, "more quads than the quad data holds");
    }
    if (!readQuads(quadData, length, count, &image->quads)) {
        return failDecode(image, path, "a quad record is cut short");
    }
    // Set only once everything has decoded. The result counts just the header and stored data, so
    // bytes after them are tolerated.
    image->width = width;
    image->height = height;
    image->resolution = resolution;
    return static_cast<i64>(kDepthHeaderSize) + stored;
}

// Two passes over the quads: the first counts those meeting the window so the arrays can be sized
// exactly, the second writes through raw pointers. Both must apply the same overlap test, or the
// second would write past the end or leave elements unfilled.
bool buildDepthMeshArrays(const DepthImage& image, u32 x0, u32 y0, u32 x1, u32 y1, Array<u16>* vertices,
                          Array<u32>* indices) {
    if (vertices == nullptr || indices == nullptr) {
        return false;
    }
    vertices->release();
    indices->release();
    const u64 limit = 2u * static_cast<u64>(image.resolution);
    if (x1 > limit || y1 > limit || image.width == 0 || image.height == 0) {
        return false;
    }
    u64 used = 0;
    for (const DepthQuad& quad : image.quads) {
        // Signed 64-bit values, because x - s can be negative: a quad at x = 2 with size 16 starts
        // at -14.
        const i64 x = quad.x;
        const i64 y = quad.y;
        const i64 s = quad.size;
        if (!(x0 >= x + s) && !(y0 >= y + s) && !(x1 < x - s) && !(y1 < y - s)) {
            ++used;
        }
    }
    // 4 vertices of 3 values and 6 indices per quad, each array's count a u32.
    if (used * 12 > 0xFFFFFFFFull || !vertices->resize(static_cast<u32>(used * 12)) ||
        !indices->resize(static_cast<u32>(used * 6))) {
        vertices->release();
        indices->release();
        logError("DepthResource: a mesh of %llu quads is too large\n", static_cast<unsigned long long>(used));
        return false;
    }
    u16* v = vertices->data();
    u32* ix = indices->data();
    u32 q = 0;
    for (const DepthQuad& quad : image.quads) {
        const i64 x = quad.x;
        const i64 y = quad.y;
        const i64 s = quad.size;
        if (x0 >= x + s || y0 >= y + s || x1 < x - s || y1 < y - s) {
            continue;
        }
        // Clips the quad to the window. With a window from 0 to 1024, the quad at x = 2 with size
        // 16 runs from 0 to 18 instead of from -14.
        const i64 cx[2] = {x - s > x0 ? x - s : x0, x + s < x1 ? x + s : x1};
        const i64 cy[2] = {y - s > y0 ? y - s : y0, y + s < y1 ? y + s : y1};
        // Bit 0 of the corner picks the low or high x, bit 1 the low or high y. Corner depths and
        // the indices below rely on this order.
        for (u32 corner = 0; corner < 4; ++corner) {
            const i64 px = cx[corner & 1u];
            const i64 py = cy[corner >> 1];
            u16 depth = 0;
            if ((quad.d[0] & 1u) != 0) {
                // The lowest bit of d[0] is the form marker, so it is cleared before the value
                // serves as a depth.
                depth = corner == 0 ? static_cast<u16>(quad.d[0] & ~1u) : quad.d[corner];
            } else {
                // Slopes are stored as u16 but signed: 0xFFFF is -1. The plane is measured from
                // the quad's centre and evaluated at the clipped corner, so clipping does not tilt
                // it. With d[0] = 1000, a slope x of 3, a slope y of 0 and a corner 2 left of the
                // centre, the plane gives about 987.9998, truncated to 987.
                const f64 slopeX = static_cast<i16>(quad.d[1]);
                const f64 slopeY = static_cast<i16>(quad.d[2]);
                const f64 plane = quad.d[0] + static_cast<f64>(px - x) * 2.000030517578125 * slopeX +
                                  static_cast<f64>(py - y) * 2.000030517578125 * slopeY;
                depth = clampDepth(std::trunc(plane));
            }
            *v++ = coordinate(static_cast<u64>(px), image.width);
            *v++ = coordinate(static_cast<u64>(py), image.height);
            *v++ = depth;
        }
        const u32 base = 4 * q;
        // Two triangles sharing the diagonal from corner 1 to corner 2, wound the same way. q
        // counts only the quads kept, so base matches the vertices written.
        const u32 six[6] = {base, base + 1, base + 2, base + 1, base + 3, base + 2};
        std::memcpy(ix, six, sizeof(six));
        ix += 6;
        ++q;
    }
    return true;
}

DepthResource::~DepthResource() { destroyMesh(); }

DepthResource* DepthResource::fromHandle(const ResourceHandle& handle, bool loadNow) {
    return handle.acquireAs<DepthResource>(loadNow);
}

// The mesh is made on the global render device; the group is ignored.
bool DepthResource::load(const char* path, u32 /*groupId*/) {
    FileSystem* fs = FileSystemRegistry::getDefault();
    const char* shown = path != nullptr ? path : "";
    if (fs == nullptr || fs->status() != 0) {
        logError("DepthResource: no file system for \"%s\"\n", shown);
        return false;
    }
    if (path == nullptr || fs->pathType(path) != 1 || fs->fileSize(path) < 1) {
        logError("DepthResource: \"%s\" is missing or empty\n", shown);
        return false;
    }
    MemoryStream stream;
    if (!stream.load(fs, path)) {
        logError("DepthResource: cannot read \"%s\"\n", shown);
        return false;
    }
    return loadFromMemory(g_renderDevice, stream.buffer().data(), stream.buffer().size(), path);
}

bool DepthResource::loadFromMemory(RenderDevice* device, const u8* data, u64 size, const char* path) {
    DepthImage image;
    if (decodeDepthFile(data, size, &image, path) < 0) {
        // A bad file fails the load; a mesh from an earlier load stays until unload.
        return false;
    }
    // From here on the old mesh is gone, so a failure below leaves the resource without one.
    destroyMesh();
    Array<u16> vertices;
    Array<u32> indices;
    if (!buildDepthMeshArrays(image, 0, 0, image.width, image.height, &vertices, &indices)) {
        logError("DepthResource: \"%s\": no mesh over %ux%u at resolution %u\n", path != nullptr ? path : "",
                 image.width, image.height, image.resolution);
        return false;
    }
    m_mesh = createMesh(device, vertices, indices);
    // Kept only together with a mesh, as the device destroyMesh must hand back to it.
    m_device = m_mesh != nullptr ? device : nullptr;
    if (m_mesh == nullptr) {
        logError("DepthResource: \"%s\": the mesh could not be made\n", path != nullptr ? path : "");
    }
    return m_mesh != nullptr;
}

VertexStreamSet* DepthResource::createMesh(RenderDevice* device, const Array<u16>& vertices,
                                           const Array<u32>& indices) {
    if (device == nullptr) {
        return nullptr;
    }
    const u32 vertexCount = vertices.count() / 3;
    VertexStreamSet* set = new VertexStreamSet();
    const VertexStreamSet::Stream stream{VA_POSITION, kDepthVertexFormat};
    bool ok = set->create(device, &stream, 1, vertexCount, false);
    if (ok) {
        set->uploadVertices(device, VA_POSITION, vertices.data(), vertexCount, 0);
        // An image without quads gives no indices, so a missing index buffer counts as a failure
        // only when there are indices to hold.
        ok = set->createIndexBuffer(device, 4, indices.count(), false) &&
             (indices.count() == 0 || set->indexBuffer() != nullptr);
    }
    if (ok) {
        set->uploadIndices(device, indices.data(), indices.count(), 0);
    } else {
        // Creation may have failed halfway, so the set releases what it made on the device before
        // it is deleted.
        set->destroy(device);
        delete set;
        set = nullptr;
    }
    return set;
}

void DepthResource::unload() { destroyMesh(); }

// Clearing both pointers makes a repeated call harmless, as when unload is followed by the
// destructor. The device must still exist while a mesh is held.
void DepthResource::destroyMesh() {
    if (m_mesh != nullptr) {
        m_mesh->destroy(m_device);
        delete m_mesh;
        m_mesh = nullptr;
        m_device = nullptr;
    }
}

} // namespace kelvo
