// Depth files: the decoder over byte fixtures built from the file's layout,
// the CPU mesh build (clipping, packed coordinates, plane and corner depths,
// indices), and the GPU mesh on Mesa, loaded directly and through the
// resource manager as a story's depth node asks for it.
#include "engine/filesystem/uri.h"
#include "engine/render/buffers.h"
#include "engine/render/gl_dispatch.h"
#include "engine/render/vertex_stream_set.h"
#include "engine/resource/depth_resource.h"
#include "engine/resource/resource_factory.h"
#include "engine/resource/resource_manager.h"
#include "support/depth_bytes.h"
#include "support/engine_gl_fixture.h"
#include "support/log_capture.h"
#include "support/render_fixture.h"
#include "support/zip_fixture.h"

#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <lz4.h>

#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELVO_TSAN_BUILD 1
#endif
#endif

namespace kelvo {
namespace {

using test::packedDepthFile;
using test::putDepthRecord;
using test::rawDepthFile;

// Returns what the decoder returns: the tests below expect a negative value on failure and, on
// success, the size of the header plus the stored data. The name passed here is the one the log
// checks search for.
i64 decode(const std::vector<u8>& bytes, DepthImage* image) {
    return decodeDepthFile(bytes.data(), bytes.size(), image, "test:d.kld");
}

// One 10-byte record. The depth 1000 is even, so the record is a plane with two slopes and has no
// d3. An odd depth would make it a 12-byte record with four corner depths.
std::vector<u8> onePlane() {
    std::vector<u8> data;
    putDepthRecord(&data, 10, 10, 2, 1000, 0, 0);
    return data;
}

// An LZ4 block of data.
std::vector<u8> lz4Block(const std::vector<u8>& data) {
    // Sized for LZ4's worst case, so the compressor cannot run out of room.
    std::vector<u8> block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(data.size()))));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(data.data()),
                                       reinterpret_cast<char*>(block.data()), static_cast<int>(data.size()),
                                       static_cast<int>(block.size()));
    // The header's stored size S is taken from this vector's length, so the spare room has to go.
    block.resize(static_cast<size_t>(n));
    return block;
}

// Quad count Q and unpacked size U are written as given, while S comes from the real bytes. A case
// can thus misstate Q or U and still have a correct S.
std::vector<u8> withHeader(u32 quads, u32 unpacked, const std::vector<u8>& stored, u32 width = 100,
                           u32 height = 100) {
    std::vector<u8> out = tools::depthHeader(0x10000000u, width, height, 50, quads, unpacked,
                                             static_cast<u32>(stored.size()));
    out.insert(out.end(), stored.begin(), stored.end());
    return out;
}

TEST(DepthDecodeTest, BadFilesFailWithAnEmptyQuadList) {
    const std::vector<u8> planes = test::repeatedPlaneData(64);
    const std::vector<u8> block = lz4Block(planes);
    // The packed cases need a stored size that differs from the unpacked one, so the block has to
    // be smaller than its data.
    ASSERT_LT(block.size(), planes.size());
    std::vector<u8> trailing = block;
    trailing.push_back(0); // the block ends one byte before the stored size
    std::vector<u8> cutRecord;
    putDepthRecord(&cutRecord, 10, 10, 2, 1000, 0, 0);
    putDepthRecord(&cutRecord, 20, 10, 2, 1001, 0, 0, 7);
    // The records take 10 + 12 = 22 bytes, cut to 20. Two quads still pass the count check, since
    // 20 / 10 = 2, so the fault shows only when the second record's odd depth asks for a d3.
    cutRecord.resize(cutRecord.size() - 2); // the second record's d3 is missing
    std::vector<u8> magic = rawDepthFile(onePlane(), 1);
    magic[0] = 'X';
    std::vector<u8> version = rawDepthFile(onePlane(), 1);
    // Changes the low byte of the little-endian version word, 0x10000000, which follows the four
    // magic bytes.
    version[4] = 1;
    std::vector<u8> storedPastEnd = rawDepthFile(onePlane(), 1);
    // The header still says 10 stored bytes, but 9 follow it.
    storedPastEnd.pop_back();

    // Cases differ from a good file in one respect where possible, so that one check has to catch
    // them. In the overflow case, 0x40000001 quads times 4 vertices wraps to 4 in 32 bits, which
    // would look like the vertex count of a single quad.
    const struct {
        const char* what;
        std::vector<u8> bytes;
    } cases[] = {
        {"shorter than the header", std::vector<u8>(31, 0)},
        {"wrong magic", magic},
        {"wrong version", version},
        {"block consumes fewer than S bytes", withHeader(64, static_cast<u32>(planes.size()), trailing)},
        // Only the check against U sees this one: the block is well formed.
        {"block yields fewer than U", withHeader(64, static_cast<u32>(planes.size()) + 10, block)},
        {"a record cut short", rawDepthFile(cutRecord, 2)},
        {"S past the bytes after the header", storedPastEnd},
        {"U above 255 x S", withHeader(1, 255 * 4 + 1, {1, 2, 3, 4})},
        {"Q above the raw data / 10", rawDepthFile(onePlane(), 2)},
        {"Q above the packed data / 10", withHeader(65, static_cast<u32>(planes.size()), block)},
        {"Q that overflows 32-bit sizes", rawDepthFile(onePlane(), 0x40000001u)},
        {"width 0", rawDepthFile(onePlane(), 1, 0, 100)},
        {"height 0", rawDepthFile(onePlane(), 1, 100, 0)},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        DepthImage image;
        // The list starts with three quads, so a count of 0 afterwards shows that the failing
        // decoder emptied it.
        image.quads.resize(3);
        EXPECT_LT(decode(c.bytes, &image), 0) << c.what;
        EXPECT_EQ(image.quads.count(), 0u) << c.what;
        // Exactly one message names the file: a failure is neither silent nor reported twice. The
        // capture is made anew for every case, so earlier messages do not count.
        EXPECT_EQ(log.countContaining("test:d.kld"), 1u) << c.what;
    }
}

// The data mixes both record lengths, 12 + 10 + 30 * 10 = 322 bytes, so a decoder that steps by a
// fixed length goes out of step after the first record.
TEST(DepthDecodeTest, RawAndPackedDataGiveTheSameQuads) {
    std::vector<u8> data;
    putDepthRecord(&data, 8, 9, 3, 2001, 100, 200, 300); // 12 bytes: corners
    // The largest x that 14 bits hold and the largest size code, 15, to show that the packed
    // fields do not spill into one another.
    putDepthRecord(&data, 0x3FFF, 0x2ABC, 15, 5000, 10, static_cast<u16>(-10));
    // Thirty equal records give LZ4 something to shrink, which the size assertion below relies on.
    for (int i = 0; i < 30; ++i) {
        putDepthRecord(&data, 10, 10, 2, 1000, 0, 0);
    }
    const std::vector<u8> raw = rawDepthFile(data, 32, 64, 48);
    const std::vector<u8> packed = packedDepthFile(data, 32, 64, 48);
    ASSERT_LT(packed.size(), raw.size());
    for (const std::vector<u8>* bytes : {&raw, &packed}) {
        DepthImage image;
        EXPECT_EQ(decode(*bytes, &image), static_cast<i64>(bytes->size()));
        EXPECT_EQ(image.width, 64u);
        EXPECT_EQ(image.height, 48u);
        EXPECT_EQ(image.resolution, 50u);
        ASSERT_EQ(image.quads.count(), 32u);
        const DepthQuad& a = image.quads[0];
        EXPECT_EQ(a.x, 8);
        EXPECT_EQ(a.y, 9);
        // The record stores a power of two: code 3 gives 1 << 3 = 8, and code 15 below gives
        // 32768, which still fits in 16 bits.
        EXPECT_EQ(a.size, 8);
        // The odd flag bit stays in d[0] after decoding. The mesh build is what removes it.
        EXPECT_EQ(a.d[0], 2001);
        EXPECT_EQ(a.d[3], 300);
        // The 10-byte record starts right after d3.
        const DepthQuad& b = image.quads[1];
        EXPECT_EQ(b.x, 0x3FFF);
        EXPECT_EQ(b.y, 0x2ABC);
        EXPECT_EQ(b.size, 32768);
        EXPECT_EQ(b.d[0], 5000);
        // Slopes travel as unsigned words, so a reader has to cast them back to get the sign.
        EXPECT_EQ(static_cast<i16>(b.d[2]), -10);
        EXPECT_EQ(b.d[3], 0);
        EXPECT_EQ(image.quads[31].x, 10);
    }
    // Bytes after the stored data are not the file's.
    std::vector<u8> longer = raw;
    longer.push_back(9);
    DepthImage image;
    EXPECT_EQ(decode(longer, &image), static_cast<i64>(raw.size()));
}

// Makes an image without going through the decoder, so the mesh tests can choose quads and a
// resolution freely.
DepthImage imageOf(u32 width, u32 height, u32 resolution, std::vector<DepthQuad> quads) {
    DepthImage image;
    image.width = width;
    image.height = height;
    image.resolution = resolution;
    image.quads.resize(static_cast<u32>(quads.size()));
    for (u32 i = 0; i < image.quads.count(); ++i) {
        image.quads[i] = quads[i];
    }
    return image;
}

// The depth has to be even, because an odd d[0] tells the mesh build to read four corner depths
// instead of slopes.
DepthQuad plane(u16 x, u16 y, u16 size, u16 depth, i16 slopeX, i16 slopeY) {
    DepthQuad q;
    q.x = x;
    q.y = y;
    q.size = size;
    q.d[0] = depth;
    q.d[1] = static_cast<u16>(slopeX);
    q.d[2] = static_cast<u16>(slopeY);
    return q;
}

// Size is the distance from the centre to an edge: centre 10 and size 4 cover [6, 14). A vertex is
// three words, x, y and depth, and x and y are scaled so that the image's full extent is 65535.
TEST(DepthMeshTest, AQuadIsClippedToTheWindowAndPacked) {
    const DepthImage image = imageOf(100, 100, 50, {plane(10, 10, 4, 1000, 0, 0)});
    Array<u16> v;
    Array<u32> ix;
    ASSERT_TRUE(buildDepthMeshArrays(image, 8, 0, 100, 100, &v, &ix));
    ASSERT_EQ(v.count(), 12u);
    // x from [6, 14) to [8, 14); y keeps [6, 14).
    const u16 x8 = 5242; // trunc(8 * 65535 / 100)
    const u16 x14 = 9174;
    const u16 y6 = 3932;
    // Corners go left to right, then down. The clipped edge is 5242 and not 0, so coordinates
    // count from the image's origin, not the window's. The value x14 also serves as y, because the
    // image is square.
    const std::vector<u16> expected = {x8, y6, 1000, x14, y6, 1000, x8, x14, 1000, x14, x14, 1000};
    EXPECT_EQ(std::vector<u16>(v.begin(), v.end()), expected);
    // The two triangles share the edge 1-2 and wind the same way.
    EXPECT_EQ(std::vector<u32>(ix.begin(), ix.end()), (std::vector<u32>{0, 1, 2, 1, 3, 2}));

    // A window past twice the resolution builds nothing.
    EXPECT_FALSE(buildDepthMeshArrays(image, 0, 0, 101, 100, &v, &ix));
    // The arrays were full from the call before, so a refused window also has to clear them.
    EXPECT_EQ(v.count(), 0u);
    EXPECT_EQ(ix.count(), 0u);
    // A quad wholly left of the window is not in the mesh.
    ASSERT_TRUE(buildDepthMeshArrays(image, 14, 0, 100, 100, &v, &ix));
    EXPECT_EQ(v.count(), 0u);
}

TEST(DepthMeshTest, DepthsFollowThePlaneOrTheCornersAndClamp) {
    DepthQuad corners;
    corners.x = 40;
    corners.y = 40;
    corners.size = 2;
    // Odd, so the four values are corner depths. The flag costs the first corner its lowest bit.
    corners.d[0] = 2001;
    corners.d[1] = 2100;
    corners.d[2] = 2200;
    corners.d[3] = 2300;
    const DepthImage image = imageOf(100, 100, 50,
                                     {plane(10, 10, 4, 1000, 10, -20), corners,
                                      // Steep: 4 * 2.00003 * 30000 either side of 60000.
                                      plane(60, 60, 4, 60000, 30000, 0)});
    Array<u16> v;
    Array<u32> ix;
    ASSERT_TRUE(buildDepthMeshArrays(image, 0, 0, 100, 100, &v, &ix));
    ASSERT_EQ(v.count(), 36u);
    // depth(cx, cy) = trunc(1000 + (cx - 10) * 2.00003 * 10 + (cy - 10) * 2.00003 * -20)
    EXPECT_EQ(v[2], 1080);  // (6, 6): 1000 - 80.0012 + 160.0024
    EXPECT_EQ(v[5], 1240);  // (14, 6)
    // The exact value is 759.9964, and truncation gives 759. A factor of plain 2 would give 760,
    // so this line pins both the factor and the rounding.
    EXPECT_EQ(v[8], 759);   // (6, 14): 1000 - 80.0012 - 160.0024
    EXPECT_EQ(v[11], 919);  // (14, 14)
    EXPECT_EQ(v[14], 2000); // d0 without its flag bit
    EXPECT_EQ(v[17], 2100);
    EXPECT_EQ(v[20], 2200);
    EXPECT_EQ(v[23], 2300);
    // 60000 - 240003.6 is far below zero, and the right edge reaches 300003.6. A bare cast to 16
    // bits would turn either into a plausible but wrong depth.
    EXPECT_EQ(v[26], 0);     // below 0: clamped, not wrapped
    EXPECT_EQ(v[29], 65535); // above 65535: clamped
    // The third quad's indices start at 2 * 4 = 8, its first vertex.
    EXPECT_EQ(std::vector<u32>(ix.begin() + 12, ix.end()), (std::vector<u32>{8, 9, 10, 9, 11, 10}));
}

// The quad spans -16385 to 49151, and the left edge is clipped to 0. The right edge needs 49151 *
// 65535 = 3221110785, which a signed 32-bit product cannot hold; divided by 60000 it gives 53685.
// The resolution is 30000 because a window may be at most twice that.
TEST(DepthMeshTest, CoordinatesOfLargeImagesAreComputedInSixtyFourBits) {
    // 49151 * 65535 passes 2^31.
    const DepthImage image = imageOf(60000, 60000, 30000, {plane(16383, 16383, 32768, 100, 0, 0)});
    Array<u16> v;
    Array<u32> ix;
    ASSERT_TRUE(buildDepthMeshArrays(image, 0, 0, 60000, 60000, &v, &ix));
    ASSERT_EQ(v.count(), 12u);
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[3], static_cast<u16>(49151ull * 65535 / 60000));
}

class DepthGpuTest : public test::RenderDeviceTest {};

GLuint s_fakeName = 0;
// Has the signature of glGenBuffers, so it can stand in the dispatch table. It hands out name 0,
// which GL reserves for no buffer.
void genNoBuffers(GLsizei n, GLuint* names) {
    for (GLsizei i = 0; i < n; ++i) {
        names[i] = s_fakeName;
    }
}

// The 8 by 4 grid gives 32 quads, so 128 vertices and 192 indices.
TEST_F(DepthGpuTest, TheMeshHoldsFourVerticesAndSixIndicesPerQuad) {
    tools::DepthFileDesc desc;
    std::string error;
    ASSERT_TRUE(tools::parseDepthDescription("size 64 32\ngrid 8 4 2\nplane 20000 5 5\npacked\n", &desc, &error))
        << error;
    const std::vector<u8> bytes = tools::writeDepthFile(desc);
    DepthResource depth;
    ASSERT_TRUE(depth.loadFromMemory(m_device, bytes.data(), bytes.size(), "test:grid.kld"));
    VertexStreamSet* mesh = depth.getMesh();
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->vertexCount(), 4u * 32);
    EXPECT_EQ(mesh->indexCount(), 6u * 32);
    EXPECT_EQ(mesh->indexSize(), 4u);
    EXPECT_EQ(mesh->attributeMask(), 1u << VA_POSITION);
    ASSERT_NE(mesh->elementOf(VA_POSITION), nullptr);
    // Three 16-bit words per vertex, as the CPU build packs them, with position as the one
    // attribute.
    EXPECT_EQ(mesh->vertexStride(), 6u);
    EXPECT_NE(mesh->indexBuffer(), nullptr);

    // A bad file fails; the loaded mesh is not lost.
    test::LogCapture log;
    std::vector<u8> bad = bytes;
    // Bytes 8 to 11 hold the width, and the decoder refuses a width of 0.
    bad[8] = bad[9] = bad[10] = bad[11] = 0;
    EXPECT_FALSE(depth.loadFromMemory(m_device, bad.data(), bad.size(), "test:bad.kld"));
    // The same pointer as before: a failed load leaves the earlier mesh in place.
    EXPECT_EQ(depth.getMesh(), mesh);
    EXPECT_EQ(log.countContaining("test:bad.kld"), 1u);
    depth.unload();
    EXPECT_EQ(depth.getMesh(), nullptr);

    // Buffers the device cannot make leave no mesh.
    const GlDispatch saved = g_gl;
    g_gl.glGenBuffers = genNoBuffers;
    // EXPECT rather than ASSERT, because a failure here must not return before the real GL
    // functions are put back for later code.
    EXPECT_FALSE(depth.loadFromMemory(m_device, bytes.data(), bytes.size(), "test:grid.kld"));
    g_gl = saved;
    EXPECT_EQ(depth.getMesh(), nullptr);
}

class DepthLoadTest : public test::EngineGlTest {};

TEST_F(DepthLoadTest, AStoryDepthFileLoadsThroughTheManagerAndABadOneFails) {
    // The manager is asked for a type by its hash, so the type has to be registered with the
    // factory first.
    ASSERT_NE(getResourceFactoryService()->find(DepthResource::typeRecord()->hash()), nullptr);
    tools::DepthFileDesc desc;
    std::string error;
    ASSERT_TRUE(tools::parseDepthDescription("grid 3 2 1\ncorners 100 200 300 400\n", &desc, &error)) << error;
    const std::vector<u8> good = tools::writeDepthFile(desc);
    ASSERT_TRUE(test::writeFileMakingDirs("file/good.kld", std::string(good.begin(), good.end())));
    std::vector<u8> bad = good;
    // The header is untouched, so its stored size now runs three bytes past the end of the file.
    bad.resize(bad.size() - 3);
    ASSERT_TRUE(test::writeFileMakingDirs("file/cut.kld", std::string(bad.begin(), bad.end())));

    ResourceHandle h = m_manager->getResource(Uri("file:good.kld"), DepthResource::typeRecord()->hash());
    DepthResource* depth = DepthResource::fromHandle(h, true);
    ASSERT_NE(depth, nullptr);
    ASSERT_NE(depth->getMesh(), nullptr);
    // 3 by 2 quads with four vertices each.
    EXPECT_EQ(depth->getMesh()->vertexCount(), 24u);

    test::LogCapture log;
    ResourceHandle cut = m_manager->getResource(Uri("file:cut.kld"), DepthResource::typeRecord()->hash());
    EXPECT_EQ(DepthResource::fromHandle(cut, true), nullptr);
    EXPECT_EQ(cut.getState(), static_cast<u32>(Resource::stateFailed));
    EXPECT_GE(log.countContaining("cut.kld"), 1u);
    // A file that is not there ends in the same failed state as a damaged one, and in both cases
    // the handle can still be asked for its state.
    ResourceHandle missing = m_manager->getResource(Uri("file:none.kld"), DepthResource::typeRecord()->hash());
    EXPECT_EQ(DepthResource::fromHandle(missing, true), nullptr);
    EXPECT_EQ(missing.getState(), static_cast<u32>(Resource::stateFailed));
}

} // namespace
} // namespace kelvo
