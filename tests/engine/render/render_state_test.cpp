/*
 * Checks how a RenderState record, which holds small value indices in place of GL enums, travels
 * to GL and back. applyRenderState compares a record with the device's cached copy, sends one call
 * for each group of fields that differs and updates the cache. commitRenderState without a cache
 * sends the groups unconditionally, and readRenderState fills a record from GL. Records are
 * compared as raw bytes, so padding counts too. GlCallRecorder counts calls from its construction
 * on, so any setup that should not count comes before it.
 */
#include "engine/render/render_state.h"

#include "engine/render/render_device.h"
#include "support/gl_recorder.h"
#include "support/render_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace kelvo {
namespace {

using test::GlCallRecorder;

// The record is 148 bytes, 37 words of 4. A field that moves, changes size or gets another default
// shows up as a wrong word at its offset.
TEST(RenderStateRecord, DefaultBytesAreGolden) {
    // Little-endian words of the default record, padding zero.
    const u32 golden[37] = {
        0,          1,          1,          0,          0,          0, 0, 0, 0, 13, 13,
        0x00000100, 20,         0,          0x3F800000, 0,          0, 0, 1296,    806, 0,
        255,        22,         0,          255,        25,         25, 25,
        0x01010101, 0,          31,         37,         0,          0, 0, 0, 0x3F800000,
    };
    u8 bytes[148];
    std::memcpy(bytes, &defaultRenderState, sizeof(bytes));
    for (u32 i = 0; i < 37; ++i) {
        // The lowest byte comes first: bytes 00 01 00 00 give 1 << 8 = 0x00000100, the word
        // expected at byte 44.
        u32 word = static_cast<u32>(bytes[4 * i]) | static_cast<u32>(bytes[4 * i + 1]) << 8 |
                   static_cast<u32>(bytes[4 * i + 2]) << 16 | static_cast<u32>(bytes[4 * i + 3]) << 24;
        EXPECT_EQ(word, golden[i]) << "word at byte " << 4 * i;
    }
}

TEST(RenderStateValues, BothMaps) {
    // A value in a record is an index into this table, 0 to 37. The last three entries share
    // 0x500, so the way back from GL is checked for the first 35 alone, where each enum has one
    // index.
    const u32 expected[kRenderStateValueCount] = {
        GL_ZERO, GL_ONE, GL_SRC_COLOR, GL_SRC_ALPHA, GL_DST_COLOR, GL_DST_ALPHA, GL_ONE_MINUS_SRC_COLOR,
        GL_ONE_MINUS_SRC_ALPHA, GL_ONE_MINUS_DST_COLOR, GL_ONE_MINUS_DST_ALPHA, GL_SRC_ALPHA_SATURATE,
        GL_CONSTANT_COLOR, GL_CONSTANT_ALPHA, GL_FUNC_ADD, GL_FUNC_SUBTRACT, GL_FUNC_REVERSE_SUBTRACT, GL_MIN,
        GL_MAX, GL_NEVER, GL_ALWAYS, GL_LESS, GL_LEQUAL, GL_GREATER, GL_GEQUAL, GL_NOTEQUAL, GL_KEEP,
        GL_REPLACE, GL_INVERT, GL_INCR, GL_DECR, GL_FRONT, GL_BACK, GL_FRONT_AND_BACK, GL_CW, GL_CCW,
        0x500, 0x500, 0x500};
    for (i32 v = 0; v < static_cast<i32>(kRenderStateValueCount); ++v) {
        EXPECT_EQ(renderStateValueToGl(v), expected[v]) << v;
        if (v < 35) {
            EXPECT_EQ(glEnumToRenderStateValue(expected[v]), v) << v;
        }
    }
    // 38 is one past the table. Both maps answer 0 for what they do not know, which is also the
    // valid pair of GL_ZERO and index 0, so the result alone does not tell a caller that the value
    // was unknown.
    EXPECT_EQ(renderStateValueToGl(38), 0u);
    EXPECT_EQ(renderStateValueToGl(-1), 0u);
    EXPECT_EQ(glEnumToRenderStateValue(GL_EQUAL), 0);
    EXPECT_EQ(glEnumToRenderStateValue(GL_INCR_WRAP), 0);
    EXPECT_EQ(glEnumToRenderStateValue(GL_ONE_MINUS_CONSTANT_ALPHA), 0);
}

using RenderStateDeviceTest = test::RenderDeviceTest;

// Compares every field that GL holds. The stencil reference reads back
// clamped to the stencil bits of the surface (none here), so it is left out.
void expectGlHolds(const RenderState& wanted) {
    // Starting from the wanted record fills in what the read leaves alone, such as polygonMode and
    // padding, so memcmp can cover the whole record.
    RenderState back = wanted;
    readRenderState(&back);
    back.stencilRef = wanted.stencilRef;
    EXPECT_EQ(std::memcmp(&back, &wanted, sizeof(RenderState)), 0);
}

TEST_F(RenderStateDeviceTest, InitialisationLeavesTheDefaultInGlAndTheCache) {
    EXPECT_EQ(std::memcmp(m_device->getRenderState(), &defaultRenderState, sizeof(RenderState)), 0);
    expectGlHolds(defaultRenderState);
}

TEST_F(RenderStateDeviceTest, ARecordAppliedTwiceMakesNoCallTheSecondTime) {
    RenderState s = defaultRenderState;
    s.blendEnable = 1;
    s.blendSrcRGB = RSV_SRC_ALPHA;
    s.blendDstRGB = RSV_ONE_MINUS_SRC_ALPHA;
    s.depthEnable = 1;
    s.depthFunc = RSV_LEQUAL;
    s.stencilEnable = 1;
    s.cullingEnable = 1;
    s.lineWidth = 1.0f;
    GlCallRecorder gl;
    m_device->applyRenderState(&s);
    EXPECT_GT(gl.total(), 0u);
    gl.clear();
    m_device->applyRenderState(&s);
    EXPECT_EQ(gl.count("glEnable") + gl.count("glDisable") + gl.count("glBlendFuncSeparate") +
                  gl.count("glDepthFunc") + gl.count("glCullFace") + gl.count("glLineWidth"),
              0u);
    // Nothing but the check of which context is current.
    EXPECT_EQ(gl.total(), gl.count("eglGetCurrentContext"));
}

struct GroupCase {
    const char* what;
    std::function<void(RenderState&)> change;
    const char* entry;
};

// Entry points such as glBlendFuncSeparate take a whole group, so a change to blendDstAlpha must
// send the other three factors from the record again. Reading the state back catches a neighbour
// sent wrongly.
TEST_F(RenderStateDeviceTest, EachGroupMakesOneCallWithTheWholeGroup) {
    const GroupCase cases[] = {
        {"blendEnable", [](RenderState& s) { s.blendEnable = 1; }, "glEnable"},
        {"blendDstAlpha", [](RenderState& s) { s.blendDstAlpha = RSV_ONE; }, "glBlendFuncSeparate"},
        {"blendColor", [](RenderState& s) { s.blendColor[2] = 0.5f; }, "glBlendColor"},
        {"blendEquationAlpha", [](RenderState& s) { s.blendEquationAlpha = RSV_FUNC_SUBTRACT; },
         "glBlendEquationSeparate"},
        {"depthEnable", [](RenderState& s) { s.depthEnable = 1; }, "glEnable"},
        {"depthWrite", [](RenderState& s) { s.depthWrite = 0; }, "glDepthMask"},
        {"depthFunc", [](RenderState& s) { s.depthFunc = RSV_GEQUAL; }, "glDepthFunc"},
        {"depthFar", [](RenderState& s) { s.depthFar = 0.5f; }, "glDepthRangef"},
        {"scissorEnable", [](RenderState& s) { s.scissorEnable = 1; }, "glEnable"},
        {"scissorY", [](RenderState& s) { s.scissorY = 5; }, "glScissor"},
        {"stencilEnable", [](RenderState& s) { s.stencilEnable = 1; }, "glEnable"},
        {"stencilWriteMask", [](RenderState& s) { s.stencilWriteMask = 0x0F; }, "glStencilMask"},
        {"stencilRef", [](RenderState& s) { s.stencilRef = 3; }, "glStencilFunc"},
        {"stencilOpZPass", [](RenderState& s) { s.stencilOpZPass = RSV_REPLACE; }, "glStencilOp"},
        {"colorMaskG", [](RenderState& s) { s.colorMaskG = 0; }, "glColorMask"},
        {"cullingEnable", [](RenderState& s) { s.cullingEnable = 1; }, "glEnable"},
        {"cullingMode", [](RenderState& s) { s.cullingMode = RSV_FRONT; }, "glCullFace"},
        {"polygonOffsetEnable", [](RenderState& s) { s.polygonOffsetEnable = 1; }, "glEnable"},
        {"polygonOffsetUnits", [](RenderState& s) { s.polygonOffsetUnits = 2.0f; }, "glPolygonOffset"},
        {"ditherEnable", [](RenderState& s) { s.ditherEnable = 1; }, "glEnable"},
        {"lineWidth", [](RenderState& s) { s.lineWidth = 2.0f; }, "glLineWidth"},
    };
    for (const GroupCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Back to the default before recording starts, so that the case's field is the one
        // difference and the reset is not counted.
        m_device->applyRenderState(&defaultRenderState);
        RenderState s = defaultRenderState;
        c.change(s);
        {
            GlCallRecorder gl;
            m_device->applyRenderState(&s);
            EXPECT_EQ(gl.count(c.entry), 1u);
            EXPECT_EQ(gl.total(), gl.count(c.entry) + gl.count("eglGetCurrentContext"));
        }
        expectGlHolds(s);
        EXPECT_EQ(std::memcmp(m_device->getRenderState(), &s, sizeof(RenderState)), 0);
    }
}

// An unknown value is kept out of GL, where it would raise an error, but is still stored, so the
// cache equals the last record applied. 38 and -1 lie just outside the indices 0 to 37.
TEST_F(RenderStateDeviceTest, OutOfRangeValuesReachTheCacheButNotGl) {
    struct Case {
        const char* what;
        std::function<void(RenderState&)> change;
        const char* entry;
    };
    const Case cases[] = {
        {"stencilOpZPass 40", [](RenderState& s) { s.stencilOpZPass = 40; }, "glStencilOp"},
        {"stencilOpFail -1", [](RenderState& s) { s.stencilOpFail = -1; }, "glStencilOp"},
        {"blendSrcRGB 38", [](RenderState& s) { s.blendSrcRGB = 38; }, "glBlendFuncSeparate"},
        {"blendEquationRGB -5", [](RenderState& s) { s.blendEquationRGB = -5; }, "glBlendEquationSeparate"},
        {"depthFunc 0x7FFFFFFF", [](RenderState& s) { s.depthFunc = 0x7FFFFFFF; }, "glDepthFunc"},
        {"stencilFunc -38", [](RenderState& s) { s.stencilFunc = -38; }, "glStencilFunc"},
        {"cullingMode 100", [](RenderState& s) { s.cullingMode = 100; }, "glCullFace"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_device->applyRenderState(&defaultRenderState);
        RenderState s = defaultRenderState;
        c.change(s);
        GlCallRecorder gl;
        m_device->applyRenderState(&s);
        EXPECT_EQ(gl.count(c.entry), 0u);
        EXPECT_EQ(std::memcmp(m_device->getRenderState(), &s, sizeof(RenderState)), 0);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
}

// OpenGL ES has no glPolygonMode, so a record that differs in polygonMode alone leads to no state
// call. A commit without a cache must not raise an error over it either.
TEST_F(RenderStateDeviceTest, PolygonModeIsNeverSent) {
    RenderState s = defaultRenderState;
    s.polygonMode = RSV_POINT;
    GlCallRecorder gl;
    m_device->applyRenderState(&s);
    EXPECT_EQ(gl.total(), gl.count("eglGetCurrentContext"));
    m_device->commitRenderState(&s, nullptr);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(RenderStateDeviceTest, CommitWithoutACacheSendsEveryGroup) {
    GlCallRecorder gl;
    m_device->commitRenderState(&defaultRenderState, nullptr);
    // The seven switches are blend, depth, scissor, stencil, culling, polygon offset and dither.
    // Some may be on and others off by default, so enables and disables are added up. With the 14
    // entry points below that makes 21 groups, one for each case in
    // EachGroupMakesOneCallWithTheWholeGroup.
    EXPECT_EQ(gl.count("glEnable") + gl.count("glDisable"), 7u);
    for (const char* entry : {"glBlendFuncSeparate", "glBlendColor", "glBlendEquationSeparate", "glDepthMask",
                              "glDepthFunc", "glDepthRangef", "glScissor", "glStencilMask", "glStencilFunc",
                              "glStencilOp", "glColorMask", "glCullFace", "glPolygonOffset", "glLineWidth"}) {
        EXPECT_EQ(gl.count(entry), 1u) << entry;
    }
}

TEST_F(RenderStateDeviceTest, TheStencilReferenceReachesGlAsItIs) {
    static GLint s_ref = -1;
    static GLuint s_mask = 0;
    GlCallRecorder gl;
    // A lambda stored in a function pointer cannot capture, hence the static variables. Catching
    // the arguments at the call avoids the clamping of a read back. The stub passes nothing on to
    // GL.
    g_gl.glStencilFunc = [](GLenum, GLint ref, GLuint mask) {
        s_ref = ref;
        s_mask = mask;
    };
    RenderState s = defaultRenderState;
    s.stencilRef = 3;
    s.stencilReadMask = 0x0F;
    m_device->applyRenderState(&s);
    EXPECT_EQ(s_ref, 3);
    EXPECT_EQ(s_mask, 0x0Fu);
}

TEST_F(RenderStateDeviceTest, ReadBackMapsAndMasks) {
    // Set through GL directly, because a record has no value for GL_EQUAL. The masks are cut to
    // eight bits on the way back: 0x1FF and 0x3FF both become 0xFF = 255.
    glDepthFunc(GL_EQUAL);
    glStencilMask(0x1FF);
    glStencilFunc(GL_ALWAYS, 3, 0x3FF);
    glEnable(GL_BLEND);
    RenderState back = defaultRenderState;
    back.polygonMode = RSV_LINE;
    back.padding0[1] = 0xAB;
    m_device->readRenderState(&back);
    EXPECT_EQ(back.depthFunc, 0) << "GL_EQUAL has no value of its own";
    EXPECT_EQ(back.stencilWriteMask, 255u);
    EXPECT_EQ(back.stencilReadMask, 255u);
    EXPECT_EQ(back.stencilFunc, RSV_ALWAYS);
    EXPECT_EQ(back.blendEnable, 1);
    EXPECT_EQ(back.polygonMode, RSV_LINE) << "kept from the caller's record";
    EXPECT_EQ(back.padding0[1], 0xAB);
}

} // namespace
} // namespace kelvo
