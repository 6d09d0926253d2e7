/*
 * Checks how a vertex stream set lays out its buffer, sizes its cache of vertex arrays and is
 * bound by shader programs. A set is created on a device, optionally given an index buffer, bound,
 * and finally destroyed on the same device. Layout is judged by offsets and masks, and GL traffic
 * by recorded calls or replaced entries of g_gl. The device's own text stream sets are covered at
 * the end.
 */
#include "engine/render/vertex_stream_set.h"

#include "engine/render/gl_dispatch.h"
#include "engine/render/render_device.h"
#include "engine/render/shader.h"
#include "shader_packer.h"
#include "support/gl_recorder.h"
#include "support/render_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kelvo {
namespace {

class VertexStreamSetTest : public test::RenderDeviceTest {
protected:
    // Builds a program from source text the way the shader tools do, scanning first and compiling
    // after. Failures are reported but do not stop the test, so a program is returned even then;
    // the caller owns it.
    std::unique_ptr<ShaderGL_ES2> program(const std::string& vertex, const std::string& fragment) {
        std::unique_ptr<ShaderGL_ES2> p(new ShaderGL_ES2());
        std::string error;
        EXPECT_TRUE(tools::scanShader(vertex, fragment, "test:streams.shd", 0, p.get(), &error)) << error;
        EXPECT_TRUE(p->compile()) << p->getErrorText().text();
        return p;
    }
};

TEST_F(VertexStreamSetTest, BlocksFollowEachOtherInPairOrder) {
    VertexStreamSet set;
    const VertexStreamSet::Stream streams[] = {{VA_POSITION, 22}, {VA_TEXCOORD, 21}, {VA_COLOR, 23}};
    // For 100 vertices the positions take 12 bytes each and fill 0 to 1199, texture coordinates
    // take 8 and start at 1200, and colours take 16 and start at 2000. Each attribute is one solid
    // block, not interleaved.
    ASSERT_TRUE(set.create(m_device, streams, 3, 100, false));
    EXPECT_EQ(set.vertexStride(), 36u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(set.elementOf(VA_POSITION)->pointer), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(set.elementOf(VA_TEXCOORD)->pointer), 1200u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(set.elementOf(VA_COLOR)->pointer), 2000u);
    // The three texture-coordinate aliases read attribute 3's data.
    EXPECT_EQ(set.elementCount(), 6u);
    // Bit 0 is the position, bit 3 the texture coordinate, bits 4 to 6 its aliases and bit 7 the
    // colour.
    EXPECT_EQ(set.attributeMask(), 0xF9u);
    EXPECT_EQ(set.elementOf(VA_TEXCOORD2)->pointer, set.elementOf(VA_TEXCOORD)->pointer);
    // Five non-position elements: 32 entries.
    EXPECT_EQ(set.vaoCacheSize(), 32u);
    EXPECT_TRUE(set.createIndexBuffer(m_device, 2, 0, false));
    EXPECT_EQ(set.indexBuffer(), nullptr);
    const u16 indices[3] = {0, 1, 2};
    test::GlCallRecorder gl;
    // A count of 0 indices succeeded without making a buffer, so a later upload has nowhere to go
    // and must send nothing to GL.
    set.uploadIndices(m_device, indices, 3, 0);
    EXPECT_EQ(gl.total(), 0u);
    set.destroy(m_device);
}

TEST_F(VertexStreamSetTest, TheCacheCountsOnlyElementsBesidePositions) {
    // The cache has one slot for each combination of the elements beside the position, so n of
    // them give 2 to the power n: three give 8, none gives 1, and five with a position among them
    // give 16.
    struct Case {
        u32 mask;
        u32 cacheSize;
    };
    // No position (three normals-and-more elements), nothing at all, five
    // elements with a position.
    const Case cases[] = {{0x86u, 8}, {0u, 1}, {0x87u | (1u << VA_TEXCOORD3), 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        VertexStreamSet set;
        ASSERT_TRUE(set.createWithDefaultFormats(m_device, c.mask, 4, false));
        EXPECT_EQ(set.vaoCacheSize(), c.cacheSize);
        // Asks for each attribute alone. The answer is either the marker for no slot or an index
        // inside the cache, never one past its end.
        for (u32 i = 0; i < set.elementCount(); ++i) {
            const u32 index = set.cacheIndex(1u << set.element(i)->attribute);
            EXPECT_TRUE(index == VertexStreamSet::kNoCacheIndex || index < set.vaoCacheSize());
        }
        EXPECT_TRUE(set.bind(m_device, c.mask));
        set.destroy(m_device);
    }
}

TEST_F(VertexStreamSetTest, ABufferGlDidNotNameFailsTheSet) {
    // GL reports a failed buffer by leaving the name 0, which this imitates.
    g_gl.glGenBuffers = [](GLsizei n, GLuint* names) {
        for (GLsizei i = 0; i < n; ++i) {
            names[i] = 0;
        }
    };
    VertexStreamSet set;
    // A failed creation leaves the set empty, so the same object can be created again once buffers
    // are available.
    EXPECT_FALSE(set.createWithDefaultFormats(m_device, 9, 16, false));
    EXPECT_EQ(set.vertexBuffer(), nullptr);
    EXPECT_EQ(set.elementCount(), 0u);
    g_gl.glGenBuffers = GlDispatch{}.glGenBuffers;
    ASSERT_TRUE(set.createWithDefaultFormats(m_device, 9, 16, false));
    // Now only the index buffer fails. The vertex data made before it stays, and destroy still has
    // to release that.
    g_gl.glGenBuffers = [](GLsizei, GLuint* names) { names[0] = 0; };
    EXPECT_FALSE(set.createIndexBuffer(m_device, 2, 6, false));
    EXPECT_EQ(set.indexBuffer(), nullptr);
    g_gl.glGenBuffers = GlDispatch{}.glGenBuffers;
    set.destroy(m_device);
}

TEST_F(VertexStreamSetTest, ProgramsGetVertexArraysPerCombination) {
    ASSERT_TRUE(m_device->usesVertexArrays());
    VertexStreamSet set;
    ASSERT_TRUE(set.createWithDefaultFormats(m_device, 0x8Bu, 3, false)); // position, normal, texcoord, colour
    EXPECT_EQ(set.vaoCacheSize(), 64u) << "three elements and three aliases beside the position";
    // Reads the second texture coordinate too, which the set supplies through an alias, so a
    // vertex array can serve this program.
    std::unique_ptr<ShaderGL_ES2> uv = program(
        "attribute vec3 a_position;\nattribute vec2 a_texcoord;\nattribute vec2 a_texcoord1;\nvarying vec2 v;\n"
        "void main() { v = a_texcoord + a_texcoord1; gl_Position = vec4(a_position, 1.0); }\n",
        "precision mediump float;\nvarying vec2 v;\nvoid main() { gl_FragColor = vec4(v, 0.0, 1.0); }\n");
    std::unique_ptr<ShaderGL_ES2> lit = program(
        "attribute vec3 a_position;\nattribute vec3 a_normal;\nvarying vec3 v;\n"
        "void main() { v = a_normal; gl_Position = vec4(a_position, 1.0); }\n",
        "precision mediump float;\nvarying vec3 v;\nvoid main() { gl_FragColor = vec4(v, 1.0); }\n");
    std::unique_ptr<ShaderGL_ES2> tangent = program(
        "attribute vec3 a_position;\nattribute vec3 a_tangent;\nvarying vec3 v;\n"
        "void main() { v = a_tangent; gl_Position = vec4(a_position, 1.0); }\n",
        "precision mediump float;\nvarying vec3 v;\nvoid main() { gl_FragColor = vec4(v, 1.0); }\n");
    {
        test::GlCallRecorder gl;
        uv->bindVertexStreams(&set);
        uv->bindVertexStreams(&set);
        EXPECT_EQ(gl.count("glGenVertexArrays"), 1u);
        EXPECT_EQ(gl.count("glBindVertexArray"), 3u) << "made once (bound, unbound), then bound";
    }
    // Another combination of attributes needs a slot of its own, which brings the number of filled
    // slots to two.
    lit->bindVertexStreams(&set);
    u32 made = 0;
    for (u32 i = 0; i < set.vaoCacheSize(); ++i) {
        made += set.cachedVertexArray(i) != 0 ? 1 : 0;
    }
    EXPECT_EQ(made, 2u);
    // A program reading what the set lacks binds the pointers directly.
    {
        test::GlCallRecorder gl;
        tangent->bindVertexStreams(&set);
        EXPECT_EQ(gl.count("glGenVertexArrays"), 0u);
        EXPECT_GE(gl.count("glVertexAttribPointer"), 1u);
    }
    set.destroy(m_device);
}

TEST_F(VertexStreamSetTest, NamedAttributesLeaveNoGapForMissingOnes) {
    std::unique_ptr<ShaderGL_ES2> p = program(
        "attribute vec2 a_position;\nattribute vec2 a_texcoord;\nvarying vec2 v;\n"
        "void main() { v = a_texcoord; gl_Position = vec4(a_position, 0.0, 1.0); }\n",
        "precision mediump float;\nvarying vec2 v;\nvoid main() { gl_FragColor = vec4(v, 0.0, 1.0); }\n");
    // The attribute call below is not given a program, so the one whose names it looks up must be
    // bound first.
    p->bind();
    static std::vector<uintptr_t> s_offsets;
    s_offsets.clear();
    // Records offsets without passing them to GL, as nothing is drawn here.
    g_gl.glVertexAttribPointer = [](GLuint, GLint, GLenum, GLboolean, GLsizei, const void* pointer) {
        s_offsets.push_back(reinterpret_cast<uintptr_t>(pointer));
    };
    const NamedAttribute attributes[] = {{0, 0, "a_position", 2, 4, 0},
                                         {0, 0, "a_missing", 3, 4, 0},
                                         {0, 0, "a_texcoord", 2, 4, 0}};
    // The base is 100 and the position takes 2 x 4 bytes, so the texture coordinate lands at 108.
    // If the missing attribute took up its 12 bytes, it would be 120.
    bindAttributesByName(m_device, attributes, 3, 16, 0, 100);
    ASSERT_EQ(s_offsets.size(), 2u);
    EXPECT_EQ(s_offsets[0], 100u);
    EXPECT_EQ(s_offsets[1], 108u);
    g_gl.glVertexAttribPointer = GlDispatch{}.glVertexAttribPointer;
}

TEST_F(VertexStreamSetTest, TheDeviceKeepsEightTextStreamSets) {
    for (u32 i = 0; i < RenderDevice::kTextStreamSetCount; ++i) {
        VertexStreamSet* set = m_device->textStreamSet(i);
        ASSERT_NE(set, nullptr) << i;
        EXPECT_EQ(set->vertexCount(), 1024u);
        // 137 is bits 0, 3 and 7: position, texture coordinate and colour. Masking allows for the
        // aliases, which set further bits.
        EXPECT_EQ(set->attributeMask() & 137u, 137u);
        ASSERT_NE(set->indexBuffer(), nullptr);
        EXPECT_EQ(set->indexCount(), m_device->quadIndices().count());
        EXPECT_EQ(set->indexSize(), 2u);
    }
    // Valid indices run from 0 to 7, so 8 is the first that gives null.
    EXPECT_EQ(m_device->textStreamSet(8), nullptr);
    // The name is taken before stop, because the set cannot be reached afterwards and GL has to be
    // asked whether the buffer is gone.
    const u32 buffer = m_device->textStreamSet(0)->vertexBuffer()->m_name;
    m_device->stop();
    EXPECT_EQ(m_device->textStreamSet(0), nullptr);
    EXPECT_FALSE(glIsBuffer(buffer));
}

} // namespace
} // namespace kelvo
