/*
 * Exercises the render device's vertex and index buffers, attribute setup, vertex array objects
 * and draws on a live GL ES context. The device keeps a record of what it has bound and skips
 * repeated GL calls, so many tests count the calls that reach GL. Such a record goes stale when a
 * buffer is deleted or a vertex array object is bound, and those moments are tested closely.
 * Attribute sets are described by bindings plus a bit mask with one bit per attribute index. The
 * last test draws for real and reads the pixels back.
 */
#include "engine/render/buffers.h"

#include "engine/core/stats.h"
#include "engine/render/render_device.h"
#include "support/gl_recorder.h"
#include "support/render_fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvo {
namespace {

using test::activeGlOriginal;
using test::GlCallRecorder;

TEST(VertexElementKinds, TheTableOf24) {
    struct Row {
        i32 components;
        u32 type;
        u8 normalised;
        u32 bytes;
    };
    // A row's position is its kind number, so the order must not change. The byte size is
    // components times the size of the type: three shorts make 6. Up to kind 15, plain and
    // normalised forms alternate; kinds 16 to 19 break that pattern, with both plain forms first
    // and then both normalised ones. Kinds 20 to 23 are one to four floats.
    const Row rows[24] = {
        {4, GL_BYTE, 0, 4},           {4, GL_BYTE, 1, 4},           {4, GL_UNSIGNED_BYTE, 0, 4},
        {4, GL_UNSIGNED_BYTE, 1, 4},  {1, GL_SHORT, 0, 2},          {1, GL_SHORT, 1, 2},
        {1, GL_UNSIGNED_SHORT, 0, 2}, {1, GL_UNSIGNED_SHORT, 1, 2}, {2, GL_SHORT, 0, 4},
        {2, GL_SHORT, 1, 4},          {2, GL_UNSIGNED_SHORT, 0, 4}, {2, GL_UNSIGNED_SHORT, 1, 4},
        {3, GL_SHORT, 0, 6},          {3, GL_SHORT, 1, 6},          {3, GL_UNSIGNED_SHORT, 0, 6},
        {3, GL_UNSIGNED_SHORT, 1, 6}, {4, GL_SHORT, 0, 8},          {4, GL_UNSIGNED_SHORT, 0, 8},
        {4, GL_SHORT, 1, 8},          {4, GL_UNSIGNED_SHORT, 1, 8}, {1, GL_FLOAT, 0, 4},
        {2, GL_FLOAT, 0, 8},          {3, GL_FLOAT, 0, 12},         {4, GL_FLOAT, 0, 16},
    };
    // Only its address matters: makeVertexAttribute must pass the pointer through unchanged.
    const int marker = 0;
    for (u32 kind = 0; kind < 24; ++kind) {
        VertexAttributeBinding b;
        ASSERT_TRUE(makeVertexAttribute(&b, VertexElement{0, kind}, 5, 32, &marker)) << kind;
        EXPECT_EQ(b.attribute, 5u);
        EXPECT_EQ(b.components, rows[kind].components) << kind;
        EXPECT_EQ(b.glType, rows[kind].type) << kind;
        EXPECT_EQ(b.normalised, rows[kind].normalised) << kind;
        EXPECT_EQ(b.elementSize, rows[kind].bytes) << kind;
        EXPECT_EQ(b.stride, 32);
        EXPECT_EQ(b.pointer, &marker);
    }
    VertexAttributeBinding b;
    // 24 is the first number past the table, and 0xFFFFFFFF would catch a range check done on a
    // signed value.
    EXPECT_FALSE(makeVertexAttribute(&b, VertexElement{0, 24}, 0, 12, nullptr));
    EXPECT_FALSE(makeVertexAttribute(&b, VertexElement{0, 0xFFFFFFFF}, 0, 12, nullptr));
    // Kind 22 is three floats, 21 is two and 23 is four.
    EXPECT_EQ(defaultVertexElementKind(VA_POSITION), 22u);
    EXPECT_EQ(defaultVertexElementKind(VA_TEXCOORD3), 21u);
    EXPECT_EQ(defaultVertexElementKind(VA_BLEND_INDICES), 23u);
}

class DeviceDrawTest : public test::RenderDeviceTest {
protected:
    // The tests look at differences, so a counter that does not exist shows as a change of 0
    // rather than as DEAD. The draw cases would notice, because each expects the call counter to
    // rise by 1.
    u32 stat(const char* name) {
        Stat* s = StatRegistry::instance()->findStat(name);
        return s != nullptr ? static_cast<u32>(s->value().intAt(0)) : 0xDEADu;
    }
    bool attributeEnabled(u32 index) {
        GLint on = 0;
        glGetVertexAttribiv(index, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &on);
        return on != 0;
    }
    // Describes tightly packed floats, for example a stride of 12 for three components. The
    // pointer is a client address when no buffer is bound and a byte offset when one is.
    static VertexAttributeBinding floats(u32 attribute, i32 components, const void* pointer) {
        VertexAttributeBinding b;
        b.attribute = attribute;
        b.components = components;
        b.glType = GL_FLOAT;
        b.stride = components * 4;
        b.elementSize = components * 4;
        b.pointer = pointer;
        return b;
    }
};

TEST_F(DeviceDrawTest, AttributesWithoutABindingAreReturnedAndStayDisabled) {
    static const f32 data[64] = {};
    const VertexAttributeBinding bindings[] = {floats(0, 3, data), floats(3, 2, data)};
    // 0x89 asks for attributes 0, 3 and 7. Only 0 and 3 have bindings, so bit 7 comes back as 0x80
    // and its array stays off.
    EXPECT_EQ(m_device->setVertexAttributes(0, bindings, 2, 0x89), 0x80u);
    EXPECT_TRUE(attributeEnabled(0));
    EXPECT_TRUE(attributeEnabled(3));
    EXPECT_FALSE(attributeEnabled(7));
    // Arrays that leave the set are disabled.
    EXPECT_EQ(m_device->setVertexAttributes(0, bindings, 1, 0x01), 0u);
    EXPECT_TRUE(attributeEnabled(0));
    EXPECT_FALSE(attributeEnabled(3));
}

TEST_F(DeviceDrawTest, DrawsCountCallsAndTriangles) {
    std::vector<u16> indices(300);
    for (u16 i = 0; i < 300; ++i) {
        indices[i] = static_cast<u16>(i % 3);
    }
    static const f32 positions[9] = {};
    const VertexAttributeBinding binding = floats(0, 3, positions);
    m_device->setVertexAttributes(0, &binding, 1, 1);
    IndexBuffer* buffer = m_device->createIndexBuffer(indices.data(), 2, 300, false);
    ASSERT_NE(buffer, nullptr);

    struct Case {
        const char* what;
        u32 kind;
        bool indexed;
        u32 first, count;
        u32 calls, triangles;
        const char* entry;
        unsigned glCalls;
    };
    // A count of 0 with an index buffer draws all of it, so 300 indices make 100 triangles. A
    // strip of n vertices has n - 2 triangles, but 0 and not a wrapped negative for n = 1. Ranges
    // are clipped to the buffer: from index 297, 3 of the 30 asked for remain, one triangle, and
    // from 300 none remain. The call counter rises even when nothing is sent to GL.
    const Case cases[] = {
        {"300 indices", PRIM_TRIANGLES, true, 0, 0, 1, 100, "glDrawElements", 1},
        {"4-vertex strip", PRIM_TRIANGLE_STRIP, false, 0, 4, 1, 2, "glDrawArrays", 1},
        {"nothing to draw", PRIM_TRIANGLES, false, 0, 0, 1, 0, "glDrawArrays", 0},
        {"strip of 1", PRIM_TRIANGLE_STRIP, false, 0, 1, 1, 0, "glDrawArrays", 1},
        {"strip of 0 indices past the end", PRIM_TRIANGLE_STRIP, true, 300, 5, 1, 0, "glDrawElements", 0},
        {"lines", PRIM_LINES, false, 0, 6, 1, 0, "glDrawArrays", 1},
        {"indices clipped at the end", PRIM_TRIANGLES, true, 297, 30, 1, 1, "glDrawElements", 1},
        {"an unknown primitive", 9, false, 0, 3, 1, 0, "glDrawArrays", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The counters run on from earlier draws, so each case takes its own starting point, while
        // a new recorder starts its counts at zero.
        const u32 calls = stat("graphics::numDrawCalls");
        const u32 triangles = stat("graphics::numTriangles");
        GlCallRecorder gl;
        m_device->draw(c.kind, c.indexed ? buffer : nullptr, c.first, c.count);
        EXPECT_EQ(gl.count(c.entry), c.glCalls);
        EXPECT_EQ(stat("graphics::numDrawCalls") - calls, c.calls);
        EXPECT_EQ(stat("graphics::numTriangles") - triangles, c.triangles);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    m_device->destroyIndexBuffer(buffer);
}

TEST_F(DeviceDrawTest, IndexedDrawsNeverReachPastTheBuffer) {
    // These are static because a lambda stored in a C function pointer cannot capture locals.
    static GLsizei s_count = 0;
    static const void* s_offset = nullptr;
    u16 indices[12] = {};
    IndexBuffer* buffer = m_device->createIndexBuffer(indices, 2, 12, false);
    GlCallRecorder gl;
    g_gl.glDrawElements = [](GLenum, GLsizei count, GLenum, const void* offset) {
        s_count = count;
        s_offset = offset;
    };
    // Starting at 6 of 12 indices leaves 6. The offset is in bytes, so 6 two-byte indices give 12.
    m_device->draw(PRIM_TRIANGLES, buffer, 6, 100);
    EXPECT_EQ(s_count, 6);
    EXPECT_EQ(s_offset, reinterpret_cast<const void*>(12));
    m_device->destroyIndexBuffer(buffer);
    EXPECT_EQ(m_device->createIndexBuffer(indices, 3, 4, false), nullptr) << "indices are 2 or 4 bytes";
}

TEST_F(DeviceDrawTest, BufferBindsAreCachedAndForgottenOnDestroy) {
    GlCallRecorder gl;
    VertexBuffer* a = m_device->createVertexBuffer(nullptr, 12, 4, true);
    ASSERT_NE(a, nullptr);
    // This one bind is made by createVertexBuffer; the explicit bind of the same name that follows
    // must add none.
    EXPECT_EQ(gl.count("glBindBuffer"), 1u);
    m_device->bindArrayBuffer(a->m_name);
    EXPECT_EQ(gl.count("glBindBuffer"), 1u);
    // Copied out because the buffer object cannot be read once it is destroyed.
    const u32 name = a->m_name;
    m_device->destroyVertexBuffer(a);
    gl.clear();
    m_device->bindArrayBuffer(name);
    EXPECT_EQ(gl.count("glBindBuffer"), 1u) << "the record forgot the deleted name";
    m_device->bindArrayBuffer(0);
}

TEST_F(DeviceDrawTest, AReusedNameAfterDestroyIsBound) {
    VertexBuffer* first = m_device->createVertexBuffer(nullptr, 4, 4, false);
    static GLuint s_name = 0;
    s_name = first->m_name;
    m_device->destroyVertexBuffer(first);
    GlCallRecorder gl;
    // The driver hands back the name just deleted.
    g_gl.glGenBuffers = [](GLsizei, GLuint* out) { *out = s_name; };
    VertexBuffer* second = m_device->createVertexBuffer(nullptr, 4, 4, false);
    EXPECT_EQ(second->m_name, s_name);
    // GL resets the binding to 0 when a bound buffer is deleted. If the device still believed this
    // name was bound, it would skip the bind and the new buffer's setup would go to no buffer at
    // all.
    EXPECT_EQ(gl.count("glBindBuffer"), 1u);
    GLint bound = 0;
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &bound);
    EXPECT_EQ(static_cast<GLuint>(bound), s_name);
    m_device->destroyVertexBuffer(second);
}

TEST_F(DeviceDrawTest, VertexArraysCoverTheirMaskOrAreNotMade) {
    ASSERT_TRUE(m_device->usesVertexArrays());
    VertexBuffer* vertices = m_device->createVertexBuffer(nullptr, 20, 3, false);
    const VertexAttributeBinding bindings[] = {floats(0, 3, nullptr), floats(3, 2, reinterpret_cast<void*>(12))};
    GlCallRecorder gl;
    // Attribute 7 is in the mask without a binding. The object has already been generated when
    // that is found, so it is deleted again and 0 returned, as the two counts show.
    EXPECT_EQ(m_device->createVertexArray(vertices->m_name, 0, bindings, 2, 0x89), 0u);
    EXPECT_EQ(gl.count("glGenVertexArrays"), 1u);
    EXPECT_EQ(gl.count("glDeleteVertexArrays"), 1u);
    // 0x09 is attributes 0 and 3, just what the bindings provide.
    const u32 vao = m_device->createVertexArray(vertices->m_name, 0, bindings, 2, 0x09);
    EXPECT_NE(vao, 0u);
    EXPECT_EQ(glIsVertexArray(vao), GL_TRUE);
    m_device->deleteVertexArray(vao);
    EXPECT_EQ(glIsVertexArray(vao), GL_FALSE);
    m_device->destroyVertexBuffer(vertices);
}

// The element buffer binding belongs to the vertex array object, so binding another object changes
// it without a glBindBuffer call.
TEST_F(DeviceDrawTest, BindingAVertexArraySendsTheNextBufferBinds) {
    u16 indices[3] = {0, 1, 2};
    IndexBuffer* buffer = m_device->createIndexBuffer(indices, 2, 3, false);
    VertexBuffer* vertices = m_device->createVertexBuffer(nullptr, 12, 3, false);
    const VertexAttributeBinding binding = floats(0, 3, nullptr);
    const u32 vao = m_device->createVertexArray(vertices->m_name, buffer->m_name, &binding, 1, 1);
    ASSERT_NE(vao, 0u);
    m_device->bindElementBuffer(buffer->m_name);
    GlCallRecorder gl;
    // A repeat of the bind made just before the recorder started, so it must not reach GL.
    m_device->bindElementBuffer(buffer->m_name);
    EXPECT_EQ(gl.count("glBindBuffer"), 0u);
    m_device->bindVertexArray(vao);
    m_device->bindVertexArray(vao);
    EXPECT_EQ(gl.count("glBindVertexArray"), 1u);
    m_device->bindElementBuffer(buffer->m_name);
    EXPECT_EQ(gl.count("glBindBuffer"), 1u) << "the record was unknown after the vertex-array bind";
    m_device->bindVertexArray(0);
    m_device->deleteVertexArray(vao);
    m_device->destroyIndexBuffer(buffer);
    m_device->destroyVertexBuffer(vertices);
}

TEST_F(DeviceDrawTest, ArraysOfObjectZeroAreDisabledAfterAVertexArrayWasUsed) {
    // Client arrays on object 0 for attributes 0, 3 and 7 ...
    static const f32 data[64] = {};
    const VertexAttributeBinding client[] = {floats(0, 3, data), floats(3, 2, data), floats(7, 4, data)};
    // Leaves attribute 7 enabled on object 0, the state that has to be cleaned up later.
    m_device->setVertexAttributes(0, client, 3, 0x89);
    ASSERT_TRUE(attributeEnabled(7));
    // ... then a vertex array object for attributes 0 and 3 only ...
    VertexBuffer* vertices = m_device->createVertexBuffer(nullptr, 20, 3, false);
    const VertexAttributeBinding bound[] = {floats(0, 3, nullptr), floats(3, 2, reinterpret_cast<void*>(12))};
    const u32 vao = m_device->createVertexArray(vertices->m_name, 0, bound, 2, 0x09);
    ASSERT_NE(vao, 0u);
    m_device->bindVertexArray(vao);
    // Enabled arrays are stored per object, so returning to object 0 brings back its array 7 as it
    // was left. The device therefore needs to remember object 0's set apart from the one used
    // inside the object.
    m_device->bindVertexArray(0);
    // ... and object 0 again with attributes 0 and 3: its stale colour array
    // (a client pointer) must go.
    m_device->setVertexAttributes(0, client, 2, 0x09);
    EXPECT_TRUE(attributeEnabled(0));
    EXPECT_TRUE(attributeEnabled(3));
    EXPECT_FALSE(attributeEnabled(7));
    // Inside the object nothing of object 0 leaked in.
    m_device->bindVertexArray(vao);
    EXPECT_FALSE(attributeEnabled(7));
    EXPECT_TRUE(attributeEnabled(3));
    m_device->bindVertexArray(0);
    m_device->deleteVertexArray(vao);
    m_device->destroyVertexBuffer(vertices);
}

// A failed compile is reported but the shader is still returned, since ASSERT cannot be used in a
// function with a result. The caller has to delete it.
GLuint compile(GLenum kind, const char* source) {
    GLuint shader = glCreateShader(kind);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    EXPECT_EQ(ok, GL_TRUE);
    return shader;
}

// A program with a_position at 0 and a_color at 7, as the engine binds them.
GLuint colourProgram() {
    GLuint program = glCreateProgram();
    GLuint vs = compile(GL_VERTEX_SHADER,
                        "attribute vec3 a_position; attribute vec4 a_color; varying vec4 v_color;\n"
                        "void main() { v_color = a_color; gl_Position = vec4(a_position, 1.0); }\n");
    GLuint fs = compile(GL_FRAGMENT_SHADER,
                        "precision mediump float; varying vec4 v_color;\n"
                        "void main() { gl_FragColor = v_color; }\n");
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    // Attribute locations take effect at link time, so both must be set before glLinkProgram.
    glBindAttribLocation(program, 0, "a_position");
    glBindAttribLocation(program, 7, "a_color");
    glLinkProgram(program);
    GLint ok = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    EXPECT_EQ(ok, GL_TRUE);
    // The shaders are only marked for deletion while they are attached; GL frees them together
    // with the program.
    glDeleteShader(vs);
    glDeleteShader(fs);
    return program;
}

TEST_F(DeviceDrawTest, ATriangleFromBuffersReadsBackItsColour) {
    // Covers the whole 64 x 64 surface.
    const f32 vertices[] = {
        -1.0f, -1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f, //
        3.0f,  -1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f, //
        -1.0f, 3.0f,  0.0f, 0.0f, 1.0f, 0.0f, 1.0f,
    };
    // One triangle is enough: its long edge from (3, -1) to (-1, 3) runs through the corner (1,
    // 1), so the whole clip square lies inside it.
    const u16 indices[] = {0, 1, 2};
    // A vertex is 7 floats, 28 bytes: three for the position and then four for the colour, which
    // therefore starts at byte 12.
    VertexBuffer* vb = m_device->createVertexBuffer(vertices, 28, 3, false);
    IndexBuffer* ib = m_device->createIndexBuffer(indices, 2, 3, false);
    VertexAttributeBinding bindings[2];
    ASSERT_TRUE(makeVertexAttribute(&bindings[0], VertexElement{0, 22}, VA_POSITION, 28, nullptr));
    ASSERT_TRUE(makeVertexAttribute(&bindings[1], VertexElement{0, 23}, VA_COLOR, 28, reinterpret_cast<void*>(12)));
    GLuint program = colourProgram();
    glUseProgram(program);
    m_device->setViewport(RenderRect{0, 0, 64, 64}, true);
    // Red, so that a pixel the green triangle missed fails the check below.
    m_device->setClearColor(1.0f, 0.0f, 0.0f, 1.0f);
    m_device->clear(3);
    m_device->setVertexAttributes(vb->m_name, bindings, 2, (1u << VA_POSITION) | (1u << VA_COLOR));
    m_device->draw(PRIM_TRIANGLES, ib, 0, 0);
    std::vector<unsigned char> pixels = test::readPixels(0, 0, 64, 64);
    // Four bytes per pixel; only red, green and blue are compared, not alpha.
    for (size_t i = 0; i < pixels.size(); i += 4) {
        ASSERT_EQ(pixels[i], 0) << i;
        ASSERT_EQ(pixels[i + 1], 255) << i;
        ASSERT_EQ(pixels[i + 2], 0) << i;
    }
    // An immediate rectangle over a quarter, in white.
    glVertexAttrib4f(VA_COLOR, 1.0f, 1.0f, 1.0f, 1.0f);
    m_device->setVertexAttributes(0, nullptr, 0, 0); // colour array off, the constant is used
    // In clip coordinates this is the lower left quarter, pixels 0 to 31 in both directions.
    m_device->drawRect(-1.0f, -1.0f, 0.0f, 0.0f);
    pixels = test::readPixels(0, 0, 64, 64);
    // The red byte tells the two apart: the first pixel, inside the rectangle, is white with 255,
    // while pixel (40, 40) outside it is still green with 0.
    EXPECT_EQ(pixels[0], 255);
    EXPECT_EQ(pixels[(40 * 64 + 40) * 4], 0);
    glUseProgram(0);
    glDeleteProgram(program);
    m_device->destroyIndexBuffer(ib);
    m_device->destroyVertexBuffer(vb);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

} // namespace
} // namespace kelvo
