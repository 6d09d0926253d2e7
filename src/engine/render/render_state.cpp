/*
 * Turns flat render-state records into GL calls and back, through one table that maps record
 * values to GL enums. commitRenderState walks a record group by group and, given a cache, sends a
 * group when it differs from what the cache says the context holds. readRenderState goes the other
 * way, querying the context and looking each enum up in the same table. Both act on whichever
 * context is current, through g_gl. The cache belongs to the caller and must match that context:
 * state changed elsewhere leaves it stale, and a needed call is then skipped.
 */
#include "engine/render/render_state.h"

#include "engine/render/gl_dispatch.h"

#include <cstring>

namespace kelvo {

namespace {

// The last three table entries share this number, so a reverse lookup of 0x500 stops at the first
// of them and gives 35.
constexpr u32 kNoGlState = 0x500; // the polygon modes have no GL state of their own

// Indexed directly by RenderStateValue, so the order here must follow that enum exactly. A missing
// entry would compile, leaving a zero at the end and shifting the values after the gap. Check
// isRenderStateValue before indexing.
const u32 kValueToGl[kRenderStateValueCount] = {
    GL_ZERO,
    GL_ONE,
    GL_SRC_COLOR,
    GL_SRC_ALPHA,
    GL_DST_COLOR,
    GL_DST_ALPHA,
    GL_ONE_MINUS_SRC_COLOR,
    GL_ONE_MINUS_SRC_ALPHA,
    GL_ONE_MINUS_DST_COLOR,
    GL_ONE_MINUS_DST_ALPHA,
    GL_SRC_ALPHA_SATURATE,
    GL_CONSTANT_COLOR,
    GL_CONSTANT_ALPHA,
    GL_FUNC_ADD,
    GL_FUNC_SUBTRACT,
    GL_FUNC_REVERSE_SUBTRACT,
    GL_MIN,
    GL_MAX,
    GL_NEVER,
    GL_ALWAYS,
    GL_LESS,
    GL_LEQUAL,
    GL_GREATER,
    GL_GEQUAL,
    GL_NOTEQUAL,
    GL_KEEP,
    GL_REPLACE,
    GL_INVERT,
    GL_INCR,
    GL_DECR,
    GL_FRONT,
    GL_BACK,
    GL_FRONT_AND_BACK,
    GL_CW,
    GL_CCW,
    kNoGlState,
    kNoGlState,
    kNoGlState,
};

// Braces zero the whole record first, so fields not assigned below, such as scissorEnable,
// stencilEnable, cullingEnable and blendColor, start at 0. Being constexpr lets defaultRenderState
// be built without running code at start-up.
constexpr RenderState makeDefault() {
    RenderState s{};
    s.blendEnable = 0;
    s.blendSrcRGB = RSV_ONE;
    s.blendSrcAlpha = RSV_ONE;
    s.blendDstRGB = RSV_ZERO;
    s.blendDstAlpha = RSV_ZERO;
    s.blendEquationRGB = RSV_FUNC_ADD;
    s.blendEquationAlpha = RSV_FUNC_ADD;
    s.depthEnable = 0;
    s.depthWrite = 1;
    s.depthFunc = RSV_LESS;
    s.depthNear = 0.0f;
    s.depthFar = 1.0f;
    s.scissorWidth = 1296;
    s.scissorHeight = 806;
    s.stencilWriteMask = 255;
    s.stencilFunc = RSV_GREATER;
    s.stencilRef = 0;
    s.stencilReadMask = 255;
    s.stencilOpFail = RSV_KEEP;
    s.stencilOpZFail = RSV_KEEP;
    s.stencilOpZPass = RSV_KEEP;
    s.colorMaskR = 1;
    s.colorMaskG = 1;
    s.colorMaskB = 1;
    s.colorMaskA = 1;
    // Has no effect on drawing until cullingEnable, left at 0 here, is set.
    s.cullingMode = RSV_BACK;
    s.polygonMode = RSV_FILL;
    s.lineWidth = 1.0f;
    return s;
}

// Any non-zero byte enables, so 1 and 2 mean the same to GL although the cache comparison sees
// them as different.
void setCapability(GLenum capability, u8 on) {
    if (on != 0) {
        g_gl.glEnable(capability);
    } else {
        g_gl.glDisable(capability);
    }
}

GLboolean glBool(u8 value) { return value != 0 ? GL_TRUE : GL_FALSE; }

// Reads the four mask bytes as one word, which relies on them being adjacent from colorMaskR on,
// as the header's offsets 112 to 115 assert. The word serves for equality tests, so byte order
// does not matter. memcpy avoids reading bytes through a u32 pointer.
u32 colorMaskWord(const RenderState& s) {
    u32 word = 0;
    std::memcpy(&word, &s.colorMaskR, 4);
    return word;
}

// Floats differ when != says so; a NaN therefore always differs and is
// resent, which is harmless.
bool floatsDiffer(const f32* a, const f32* b, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        // 0.0 and -0.0 compare equal here though their bytes differ. The cache then keeps its own
        // zero, so the whole-record comparison in commitRenderState can go on failing while this
        // group sends nothing.
        if (a[i] != b[i]) {
            return true;
        }
    }
    return false;
}

} // namespace

// Constant-initialised, so it is ready for any static initialiser.
constexpr RenderState defaultRenderState = makeDefault();

// A result of 0 is also GL_ZERO, the proper answer for value 0, so it does not by itself show that
// the value was out of range.
u32 renderStateValueToGl(i32 value) {
    return isRenderStateValue(value) ? kValueToGl[value] : 0;
}

// Searches the table from the front. Since 0 is both the match for GL_ZERO and the answer for an
// unknown enum, a caller cannot tell the two apart.
i32 glEnumToRenderStateValue(u32 glEnum) {
    for (u32 i = 0; i < kRenderStateValueCount; ++i) {
        if (kValueToGl[i] == glEnum) {
            return static_cast<i32>(i);
        }
    }
    return 0;
}

// A null cache suits a context whose state is unknown: every group is then sent, apart from those
// with out-of-range values, and no cache is updated. To use a cache afterwards, fill it from the
// same record or with readRenderState.
void commitRenderState(const RenderState& s, RenderState* cache) {
    // Each group: compare with the cache (no cache: always differs), let the
    // cache take the new values, and send them unless a value is out of range.
    RenderState* c = cache;
    // Materials apply their state before every draw, mostly unchanged: a
    // record equal byte for byte to the cache needs no look at its groups.
    if (c != nullptr && std::memcmp(c, &s, sizeof(RenderState)) == 0) {
        // Bytes are compared, padding included. Padding is never copied into the cache, so a
        // record whose padding differs from the cache's takes the long way each time, yet still
        // sends just the groups that differ. A NaN with identical bits counts as equal here.
        return;
    }

    if (c == nullptr || c->blendEnable != s.blendEnable) {
        if (c != nullptr) {
            c->blendEnable = s.blendEnable;
        }
        setCapability(GL_BLEND, s.blendEnable);
    }
    if (c == nullptr || c->blendSrcRGB != s.blendSrcRGB || c->blendSrcAlpha != s.blendSrcAlpha ||
        c->blendDstRGB != s.blendDstRGB || c->blendDstAlpha != s.blendDstAlpha) {
        // The cache is updated before the range check. With 1 cached and 40 arriving, the cache
        // becomes 40 and GL keeps its old factors; another 40 then matches and is passed over,
        // while a return to 1 differs and is sent.
        if (c != nullptr) {
            c->blendSrcRGB = s.blendSrcRGB;
            c->blendSrcAlpha = s.blendSrcAlpha;
            c->blendDstRGB = s.blendDstRGB;
            c->blendDstAlpha = s.blendDstAlpha;
        }
        // Protects the table lookups below. One call carries all four factors, so a single bad
        // value holds back the other three.
        if (isRenderStateValue(s.blendSrcRGB) && isRenderStateValue(s.blendDstRGB) &&
            isRenderStateValue(s.blendSrcAlpha) && isRenderStateValue(s.blendDstAlpha)) {
            // GL wants source and destination RGB first, then source and destination alpha, unlike
            // the record, which stores both sources before both destinations.
            g_gl.glBlendFuncSeparate(kValueToGl[s.blendSrcRGB], kValueToGl[s.blendDstRGB],
                                     kValueToGl[s.blendSrcAlpha], kValueToGl[s.blendDstAlpha]);
        }
    }
    if (c == nullptr || floatsDiffer(c->blendColor, s.blendColor, 4)) {
        if (c != nullptr) {
            std::memcpy(c->blendColor, s.blendColor, sizeof(s.blendColor));
        }
        g_gl.glBlendColor(s.blendColor[0], s.blendColor[1], s.blendColor[2], s.blendColor[3]);
    }
    if (c == nullptr || c->blendEquationRGB != s.blendEquationRGB ||
        c->blendEquationAlpha != s.blendEquationAlpha) {
        if (c != nullptr) {
            c->blendEquationRGB = s.blendEquationRGB;
            c->blendEquationAlpha = s.blendEquationAlpha;
        }
        // This checks the table index, not whether the value suits the call: 25 would pass and
        // hand GL_KEEP to the blend equation, which GL rejects with an error.
        if (isRenderStateValue(s.blendEquationRGB) && isRenderStateValue(s.blendEquationAlpha)) {
            g_gl.glBlendEquationSeparate(kValueToGl[s.blendEquationRGB],
                                         kValueToGl[s.blendEquationAlpha]);
        }
    }
    if (c == nullptr || c->depthEnable != s.depthEnable) {
        if (c != nullptr) {
            c->depthEnable = s.depthEnable;
        }
        setCapability(GL_DEPTH_TEST, s.depthEnable);
    }
    if (c == nullptr || c->depthWrite != s.depthWrite) {
        if (c != nullptr) {
            c->depthWrite = s.depthWrite;
        }
        // The mask also governs depth clears, so a record with depthWrite 0 makes a later glClear
        // leave the depth buffer untouched until a commit turns it back on.
        g_gl.glDepthMask(glBool(s.depthWrite));
    }
    if (c == nullptr || c->depthFunc != s.depthFunc) {
        if (c != nullptr) {
            c->depthFunc = s.depthFunc;
        }
        if (isRenderStateValue(s.depthFunc)) {
            g_gl.glDepthFunc(kValueToGl[s.depthFunc]);
        }
    }
    if (c == nullptr || c->depthNear != s.depthNear || c->depthFar != s.depthFar) {
        if (c != nullptr) {
            c->depthNear = s.depthNear;
            c->depthFar = s.depthFar;
        }
        // GL clamps both values to 0..1, while the cache keeps them as given, so reading the state
        // back may return different numbers.
        g_gl.glDepthRangef(s.depthNear, s.depthFar);
    }
    if (c == nullptr || c->scissorEnable != s.scissorEnable) {
        if (c != nullptr) {
            c->scissorEnable = s.scissorEnable;
        }
        setCapability(GL_SCISSOR_TEST, s.scissorEnable);
    }
    if (c == nullptr || c->scissorX != s.scissorX || c->scissorY != s.scissorY ||
        c->scissorWidth != s.scissorWidth || c->scissorHeight != s.scissorHeight) {
        if (c != nullptr) {
            c->scissorX = s.scissorX;
            c->scissorY = s.scissorY;
            c->scissorWidth = s.scissorWidth;
            c->scissorHeight = s.scissorHeight;
        }
        // The box is sent even while the scissor test is off, so enabling the test later needs no
        // second look at it.
        g_gl.glScissor(s.scissorX, s.scissorY, s.scissorWidth, s.scissorHeight);
    }
    if (c == nullptr || c->stencilEnable != s.stencilEnable) {
        if (c != nullptr) {
            c->stencilEnable = s.stencilEnable;
        }
        setCapability(GL_STENCIL_TEST, s.stencilEnable);
    }
    if (c == nullptr || c->stencilWriteMask != s.stencilWriteMask) {
        if (c != nullptr) {
            c->stencilWriteMask = s.stencilWriteMask;
        }
        // The non-separate stencil calls here and below set front and back faces together; the
        // record has no per-face stencil state.
        g_gl.glStencilMask(s.stencilWriteMask);
    }
    if (c == nullptr || c->stencilFunc != s.stencilFunc || c->stencilRef != s.stencilRef ||
        c->stencilReadMask != s.stencilReadMask) {
        if (c != nullptr) {
            c->stencilFunc = s.stencilFunc;
            c->stencilRef = s.stencilRef;
            c->stencilReadMask = s.stencilReadMask;
        }
        // Reference and read mask travel in the same call as the function, so an out-of-range
        // function holds them back too.
        if (isRenderStateValue(s.stencilFunc)) {
            g_gl.glStencilFunc(kValueToGl[s.stencilFunc], s.stencilRef, s.stencilReadMask);
        }
    }
    if (c == nullptr || c->stencilOpFail != s.stencilOpFail || c->stencilOpZFail != s.stencilOpZFail ||
        c->stencilOpZPass != s.stencilOpZPass) {
        if (c != nullptr) {
            c->stencilOpFail = s.stencilOpFail;
            c->stencilOpZFail = s.stencilOpZFail;
            c->stencilOpZPass = s.stencilOpZPass;
        }
        if (isRenderStateValue(s.stencilOpFail) && isRenderStateValue(s.stencilOpZFail) &&
            isRenderStateValue(s.stencilOpZPass)) {
            g_gl.glStencilOp(kValueToGl[s.stencilOpFail], kValueToGl[s.stencilOpZFail],
                             kValueToGl[s.stencilOpZPass]);
        }
    }
    // Raw bytes are compared, so a mask byte going from 1 to 2 causes a resend of the same
    // GL_TRUE.
    if (c == nullptr || colorMaskWord(*c) != colorMaskWord(s)) {
        if (c != nullptr) {
            c->colorMaskR = s.colorMaskR;
            c->colorMaskG = s.colorMaskG;
            c->colorMaskB = s.colorMaskB;
            c->colorMaskA = s.colorMaskA;
        }
        g_gl.glColorMask(glBool(s.colorMaskR), glBool(s.colorMaskG), glBool(s.colorMaskB),
                         glBool(s.colorMaskA));
    }
    if (c == nullptr || c->cullingEnable != s.cullingEnable) {
        if (c != nullptr) {
            c->cullingEnable = s.cullingEnable;
        }
        setCapability(GL_CULL_FACE, s.cullingEnable);
    }
    if (c == nullptr || c->cullingMode != s.cullingMode) {
        if (c != nullptr) {
            c->cullingMode = s.cullingMode;
        }
        if (isRenderStateValue(s.cullingMode)) {
            g_gl.glCullFace(kValueToGl[s.cullingMode]);
        }
    }
    if (c == nullptr || c->polygonOffsetEnable != s.polygonOffsetEnable) {
        if (c != nullptr) {
            c->polygonOffsetEnable = s.polygonOffsetEnable;
        }
        // Offsets filled polygons; the factor and units below are tracked as a separate group and
        // stay set while this is off.
        setCapability(GL_POLYGON_OFFSET_FILL, s.polygonOffsetEnable);
    }
    if (c == nullptr || c->polygonOffsetFactor != s.polygonOffsetFactor ||
        c->polygonOffsetUnits != s.polygonOffsetUnits) {
        if (c != nullptr) {
            c->polygonOffsetFactor = s.polygonOffsetFactor;
            c->polygonOffsetUnits = s.polygonOffsetUnits;
        }
        g_gl.glPolygonOffset(s.polygonOffsetFactor, s.polygonOffsetUnits);
    }
    if (c == nullptr || c->ditherEnable != s.ditherEnable) {
        if (c != nullptr) {
            c->ditherEnable = s.ditherEnable;
        }
        setCapability(GL_DITHER, s.ditherEnable);
    }
    if (c == nullptr || c->lineWidth != s.lineWidth) {
        if (c != nullptr) {
            c->lineWidth = s.lineWidth;
        }
        g_gl.glLineWidth(s.lineWidth);
    }
    // Never sent, but the cache mirrors the last record applied.
    if (c != nullptr) {
        // Without this copy, a record with another polygonMode could never match the cache byte
        // for byte, and the early return would be lost for it.
        c->polygonMode = s.polygonMode;
    }
}

// Needs a current context. Since polygonMode and the padding are not written, zero or default-fill
// the record first if it is to serve as a cache. Booleans come back as exactly 0 or 1, and enums
// missing from the table come back as 0.
void readRenderState(RenderState* out) {
    if (out == nullptr) {
        return;
    }
    GLint value = 0;
    GLint values[4] = {};
    GLboolean flags[4] = {};
    auto isOn = [](GLenum capability) -> u8 {
        return g_gl.glIsEnabled(capability) == GL_TRUE ? 1 : 0;
    };
    auto readEnum = [&](GLenum name) -> i32 {
        // The variable is shared by several queries, so it is cleared first: a query that fails
        // writes nothing, and would otherwise report the previous answer.
        value = 0;
        g_gl.glGetIntegerv(name, &value);
        return glEnumToRenderStateValue(static_cast<u32>(value));
    };

    out->blendEnable = isOn(GL_BLEND);
    out->blendSrcRGB = readEnum(GL_BLEND_SRC_RGB);
    out->blendSrcAlpha = readEnum(GL_BLEND_SRC_ALPHA);
    out->blendDstRGB = readEnum(GL_BLEND_DST_RGB);
    out->blendDstAlpha = readEnum(GL_BLEND_DST_ALPHA);
    g_gl.glGetFloatv(GL_BLEND_COLOR, out->blendColor);
    out->blendEquationRGB = readEnum(GL_BLEND_EQUATION_RGB);
    out->blendEquationAlpha = readEnum(GL_BLEND_EQUATION_ALPHA);
    out->depthEnable = isOn(GL_DEPTH_TEST);
    flags[0] = GL_FALSE;
    g_gl.glGetBooleanv(GL_DEPTH_WRITEMASK, flags);
    out->depthWrite = flags[0] == GL_TRUE ? 1 : 0;
    out->depthFunc = readEnum(GL_DEPTH_FUNC);
    // Starts at GL's initial depth range, which is what the record gets if the query writes
    // nothing.
    f32 range[2] = {0.0f, 1.0f};
    g_gl.glGetFloatv(GL_DEPTH_RANGE, range);
    out->depthNear = range[0];
    out->depthFar = range[1];
    out->scissorEnable = isOn(GL_SCISSOR_TEST);
    g_gl.glGetIntegerv(GL_SCISSOR_BOX, values);
    out->scissorX = values[0];
    out->scissorY = values[1];
    out->scissorWidth = values[2];
    out->scissorHeight = values[3];
    out->stencilEnable = isOn(GL_STENCIL_TEST);
    value = 0;
    g_gl.glGetIntegerv(GL_STENCIL_WRITEMASK, &value);
    // Keeps the low eight bits. An all-ones mask may arrive as -1, which becomes 0xFFFFFFFF and
    // then 255, equal to the default record; a wider mask that was committed therefore does not
    // read back unchanged.
    out->stencilWriteMask = static_cast<u32>(value) & 0xFFu;
    value = 0;
    g_gl.glGetIntegerv(GL_STENCIL_VALUE_MASK, &value);
    out->stencilReadMask = static_cast<u32>(value) & 0xFFu;
    out->stencilOpFail = readEnum(GL_STENCIL_FAIL);
    out->stencilOpZPass = readEnum(GL_STENCIL_PASS_DEPTH_PASS);
    out->stencilOpZFail = readEnum(GL_STENCIL_PASS_DEPTH_FAIL);
    value = 0;
    g_gl.glGetIntegerv(GL_STENCIL_REF, &value);
    out->stencilRef = value;
    // The stencil queries report the front-face state, which stands for both faces as long as the
    // state was set through commitRenderState.
    out->stencilFunc = readEnum(GL_STENCIL_FUNC);
    g_gl.glGetBooleanv(GL_COLOR_WRITEMASK, flags);
    out->colorMaskR = flags[0] == GL_TRUE ? 1 : 0;
    out->colorMaskG = flags[1] == GL_TRUE ? 1 : 0;
    out->colorMaskB = flags[2] == GL_TRUE ? 1 : 0;
    out->colorMaskA = flags[3] == GL_TRUE ? 1 : 0;
    out->cullingEnable = isOn(GL_CULL_FACE);
    out->cullingMode = readEnum(GL_CULL_FACE_MODE);
    out->polygonOffsetEnable = isOn(GL_POLYGON_OFFSET_FILL);
    // Written straight into the record, so a failed query leaves the value that was there before.
    g_gl.glGetFloatv(GL_POLYGON_OFFSET_FACTOR, &out->polygonOffsetFactor);
    g_gl.glGetFloatv(GL_POLYGON_OFFSET_UNITS, &out->polygonOffsetUnits);
    out->ditherEnable = isOn(GL_DITHER);
    g_gl.glGetFloatv(GL_LINE_WIDTH, &out->lineWidth);
}

} // namespace kelvo
