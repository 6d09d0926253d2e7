// RenderState records come from model files, pipeline states and post-effect
// bundles. Any 148 bytes are committed without and then with a cache over a
// table of counting fakes that trap on any enum outside the translation
// table; afterwards the cache equals the record, and a second commit sends
// nothing unless a float field holds a NaN (which never compares equal).
//
// Input: [148-byte record][optional 148-byte starting cache]

#include "engine/render/gl_dispatch.h"
#include "engine/render/render_state.h"

#include <cmath>
#include <cstdint>
#include <cstring>

using namespace kelvo;

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

// Shared at namespace scope because the fakes capture nothing, as a lambda must to become a plain
// function pointer. It counts the calls of all fakes together, so it is reset before each commit.
unsigned s_calls = 0;

// Translates each index from 0 up to kRenderStateValueCount - 1 until one gives the value. Only
// membership is tested: an enum that the table holds for some other state passes too.
void expectEnum(GLenum value) {
    for (i32 v = 0; v < static_cast<i32>(kRenderStateValueCount); ++v) {
        if (renderStateValueToGl(v) == value) {
            return;
        }
    }
    __builtin_trap();
}

// Each fake adds one to s_calls and reaches no driver. The enum arguments are checked first,
// except the capability given to glEnable and glDisable, which is ignored.
void installFakes() {
    g_gl.glEnable = [](GLenum) { ++s_calls; };
    g_gl.glDisable = [](GLenum) { ++s_calls; };
    g_gl.glBlendFuncSeparate = [](GLenum a, GLenum b, GLenum c, GLenum d) {
        expectEnum(a);
        expectEnum(b);
        expectEnum(c);
        expectEnum(d);
        ++s_calls;
    };
    g_gl.glBlendColor = [](GLfloat, GLfloat, GLfloat, GLfloat) { ++s_calls; };
    g_gl.glBlendEquationSeparate = [](GLenum a, GLenum b) {
        expectEnum(a);
        expectEnum(b);
        ++s_calls;
    };
    g_gl.glDepthMask = [](GLboolean) { ++s_calls; };
    g_gl.glDepthFunc = [](GLenum a) {
        expectEnum(a);
        ++s_calls;
    };
    g_gl.glDepthRangef = [](GLfloat, GLfloat) { ++s_calls; };
    g_gl.glScissor = [](GLint, GLint, GLsizei, GLsizei) { ++s_calls; };
    g_gl.glStencilMask = [](GLuint) { ++s_calls; };
    g_gl.glStencilFunc = [](GLenum a, GLint, GLuint) {
        expectEnum(a);
        ++s_calls;
    };
    g_gl.glStencilOp = [](GLenum a, GLenum b, GLenum c) {
        expectEnum(a);
        expectEnum(b);
        expectEnum(c);
        ++s_calls;
    };
    g_gl.glColorMask = [](GLboolean, GLboolean, GLboolean, GLboolean) { ++s_calls; };
    g_gl.glCullFace = [](GLenum a) {
        expectEnum(a);
        ++s_calls;
    };
    g_gl.glPolygonOffset = [](GLfloat, GLfloat) { ++s_calls; };
    g_gl.glLineWidth = [](GLfloat) { ++s_calls; };
}

// Both tests are needed: == lets a cached -0.0 stand for 0.0, whose bits differ, and memcmp lets a
// NaN match its own bitwise copy.
bool sameFloat(f32 a, f32 b) { return a == b || std::memcmp(&a, &b, sizeof(f32)) == 0; }

// Lists the same nine floats that sameFields passes to sameFloat. Keep the two in step: a NaN in a
// float left out here could make the last check trap.
bool hasNaN(const RenderState& s) {
    const f32 floats[] = {s.blendColor[0], s.blendColor[1], s.blendColor[2], s.blendColor[3], s.depthNear,
                          s.depthFar, s.polygonOffsetFactor, s.polygonOffsetUnits, s.lineWidth};
    for (f32 f : floats) {
        if (std::isnan(f)) {
            return true;
        }
    }
    return false;
}

// Goes field by field because a memcmp of the whole struct would reject a zero of the other sign.
// polygonMode is compared although no fake receives it, so the commit must still store it in the
// cache.
bool sameFields(const RenderState& a, const RenderState& b) {
    return a.blendEnable == b.blendEnable && a.blendSrcRGB == b.blendSrcRGB && a.blendSrcAlpha == b.blendSrcAlpha &&
           a.blendDstRGB == b.blendDstRGB && a.blendDstAlpha == b.blendDstAlpha &&
           sameFloat(a.blendColor[0], b.blendColor[0]) && sameFloat(a.blendColor[1], b.blendColor[1]) &&
           sameFloat(a.blendColor[2], b.blendColor[2]) && sameFloat(a.blendColor[3], b.blendColor[3]) &&
           a.blendEquationRGB == b.blendEquationRGB && a.blendEquationAlpha == b.blendEquationAlpha &&
           a.depthEnable == b.depthEnable && a.depthWrite == b.depthWrite && a.depthFunc == b.depthFunc &&
           sameFloat(a.depthNear, b.depthNear) && sameFloat(a.depthFar, b.depthFar) &&
           a.scissorEnable == b.scissorEnable && a.scissorX == b.scissorX && a.scissorY == b.scissorY &&
           a.scissorWidth == b.scissorWidth && a.scissorHeight == b.scissorHeight &&
           a.stencilEnable == b.stencilEnable && a.stencilWriteMask == b.stencilWriteMask &&
           a.stencilFunc == b.stencilFunc && a.stencilRef == b.stencilRef &&
           a.stencilReadMask == b.stencilReadMask && a.stencilOpFail == b.stencilOpFail &&
           a.stencilOpZFail == b.stencilOpZFail && a.stencilOpZPass == b.stencilOpZPass &&
           a.colorMaskR == b.colorMaskR && a.colorMaskG == b.colorMaskG && a.colorMaskB == b.colorMaskB &&
           a.colorMaskA == b.colorMaskA && a.cullingEnable == b.cullingEnable && a.cullingMode == b.cullingMode &&
           a.polygonMode == b.polygonMode && a.polygonOffsetEnable == b.polygonOffsetEnable &&
           sameFloat(a.polygonOffsetFactor, b.polygonOffsetFactor) &&
           sameFloat(a.polygonOffsetUnits, b.polygonOffsetUnits) && a.ditherEnable == b.ditherEnable &&
           sameFloat(a.lineWidth, b.lineWidth);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < sizeof(RenderState)) {
        return 0;
    }
    installFakes();
    RenderState record;
    std::memcpy(&record, data, sizeof(record));
    RenderState cache = defaultRenderState;
    // A starting cache needs 296 bytes in all. From 148 to 295 the default state is kept and the
    // bytes behind the record are ignored.
    if (size >= 2 * sizeof(RenderState)) {
        std::memcpy(&cache, data + sizeof(RenderState), sizeof(cache));
    }

    s_calls = 0;
    commitRenderState(record, nullptr);
    // Room for one call to each of the 14 state setters plus one glEnable or glDisable for each of
    // the seven enable fields: 14 + 7 = 21.
    check(s_calls <= 21);

    s_calls = 0;
    commitRenderState(record, &cache);
    check(s_calls <= 21);
    check(sameFields(cache, record));

    s_calls = 0;
    commitRenderState(record, &cache);
    // The cache already equals the record here, so no call is due. A NaN lineWidth, for example,
    // differs from its cached copy under == and may be sent again, so any count is accepted then.
    check(hasNaN(record) || s_calls == 0);
    return 0;
}
