#pragma once
// The fixed-function state of one draw in one flat 148-byte record. Material
// records embed it byte for byte, so the layout below is a file format:
// little-endian, booleans one byte followed by zero padding, no header.
//
// Enumerated fields hold a RenderStateValue (0 to 37), which
// renderStateValueToGl translates; anything else is out of range.

#include "engine/core/types.h"

#include <cstddef>

namespace kelvo {

// Indices of the translation table, by the GL enum they stand for.
enum RenderStateValue : i32 {
    RSV_ZERO = 0,
    RSV_ONE = 1,
    RSV_SRC_COLOR = 2,
    RSV_SRC_ALPHA = 3,
    RSV_DST_COLOR = 4,
    RSV_DST_ALPHA = 5,
    RSV_ONE_MINUS_SRC_COLOR = 6,
    RSV_ONE_MINUS_SRC_ALPHA = 7,
    RSV_ONE_MINUS_DST_COLOR = 8,
    RSV_ONE_MINUS_DST_ALPHA = 9,
    RSV_SRC_ALPHA_SATURATE = 10,
    RSV_CONSTANT_COLOR = 11,
    RSV_CONSTANT_ALPHA = 12,
    RSV_FUNC_ADD = 13,
    RSV_FUNC_SUBTRACT = 14,
    RSV_FUNC_REVERSE_SUBTRACT = 15,
    RSV_MIN = 16,
    RSV_MAX = 17,
    RSV_NEVER = 18,
    RSV_ALWAYS = 19,
    RSV_LESS = 20,
    RSV_LEQUAL = 21,
    RSV_GREATER = 22,
    RSV_GEQUAL = 23,
    RSV_NOTEQUAL = 24,
    RSV_KEEP = 25,
    RSV_REPLACE = 26,
    RSV_INVERT = 27,
    RSV_INCR = 28,
    RSV_DECR = 29,
    RSV_FRONT = 30,
    RSV_BACK = 31,
    RSV_FRONT_AND_BACK = 32,
    RSV_CW = 33,
    RSV_CCW = 34,
    RSV_POINT = 35,
    RSV_LINE = 36,
    RSV_FILL = 37,
};

constexpr u32 kRenderStateValueCount = 38;

struct RenderState {
    u8 blendEnable;
    u8 padding0[3];
    i32 blendSrcRGB;
    i32 blendSrcAlpha;
    i32 blendDstRGB;
    i32 blendDstAlpha;
    f32 blendColor[4];
    i32 blendEquationRGB;
    i32 blendEquationAlpha;
    u8 depthEnable;
    u8 depthWrite;
    u8 padding1[2];
    i32 depthFunc;
    f32 depthNear;
    f32 depthFar;
    u8 scissorEnable;
    u8 padding2[3];
    i32 scissorX; // GL window coordinates, origin bottom left
    i32 scissorY;
    i32 scissorWidth;
    i32 scissorHeight;
    u8 stencilEnable;
    u8 padding3[3];
    u32 stencilWriteMask;
    i32 stencilFunc;
    i32 stencilRef; // a plain number, not a RenderStateValue
    u32 stencilReadMask;
    i32 stencilOpFail;
    i32 stencilOpZFail;
    i32 stencilOpZPass;
    u8 colorMaskR;
    u8 colorMaskG;
    u8 colorMaskB;
    u8 colorMaskA;
    u8 cullingEnable;
    u8 padding4[3];
    i32 cullingMode;
    i32 polygonMode; // carried along, never sent to GL
    u8 polygonOffsetEnable;
    u8 padding5[3];
    f32 polygonOffsetFactor;
    f32 polygonOffsetUnits;
    u8 ditherEnable;
    u8 padding6[3];
    f32 lineWidth;
};

// The record is a file format: its layout is fixed.
static_assert(sizeof(RenderState) == 148);
static_assert(offsetof(RenderState, blendEnable) == 0 && offsetof(RenderState, blendSrcRGB) == 4);
static_assert(offsetof(RenderState, blendSrcAlpha) == 8 && offsetof(RenderState, blendDstRGB) == 12);
static_assert(offsetof(RenderState, blendDstAlpha) == 16 && offsetof(RenderState, blendColor) == 20);
static_assert(offsetof(RenderState, blendEquationRGB) == 36 && offsetof(RenderState, blendEquationAlpha) == 40);
static_assert(offsetof(RenderState, depthEnable) == 44 && offsetof(RenderState, depthWrite) == 45);
static_assert(offsetof(RenderState, depthFunc) == 48 && offsetof(RenderState, depthNear) == 52);
static_assert(offsetof(RenderState, depthFar) == 56 && offsetof(RenderState, scissorEnable) == 60);
static_assert(offsetof(RenderState, scissorX) == 64 && offsetof(RenderState, scissorY) == 68);
static_assert(offsetof(RenderState, scissorWidth) == 72 && offsetof(RenderState, scissorHeight) == 76);
static_assert(offsetof(RenderState, stencilEnable) == 80 && offsetof(RenderState, stencilWriteMask) == 84);
static_assert(offsetof(RenderState, stencilFunc) == 88 && offsetof(RenderState, stencilRef) == 92);
static_assert(offsetof(RenderState, stencilReadMask) == 96 && offsetof(RenderState, stencilOpFail) == 100);
static_assert(offsetof(RenderState, stencilOpZFail) == 104 && offsetof(RenderState, stencilOpZPass) == 108);
static_assert(offsetof(RenderState, colorMaskR) == 112 && offsetof(RenderState, colorMaskG) == 113);
static_assert(offsetof(RenderState, colorMaskB) == 114 && offsetof(RenderState, colorMaskA) == 115);
static_assert(offsetof(RenderState, cullingEnable) == 116 && offsetof(RenderState, cullingMode) == 120);
static_assert(offsetof(RenderState, polygonMode) == 124 && offsetof(RenderState, polygonOffsetEnable) == 128);
static_assert(offsetof(RenderState, polygonOffsetFactor) == 132 && offsetof(RenderState, polygonOffsetUnits) == 136);
static_assert(offsetof(RenderState, ditherEnable) == 140 && offsetof(RenderState, lineWidth) == 144);

// The default of every field; padding zero.
extern const RenderState defaultRenderState;

// The GL enum of a value, or 0 for a value outside 0..37 (any i32, negative
// ones included, is checked as unsigned).
u32 renderStateValueToGl(i32 value);
// True for 0..37.
inline bool isRenderStateValue(i32 value) {
    return static_cast<u32>(value) < kRenderStateValueCount;
}
// The first value whose GL enum is glEnum; 0 for any enum outside the table
// (GL_EQUAL among them).
i32 glEnumToRenderStateValue(u32 glEnum);

// Makes the current context's state equal to state. With a cache, only the
// groups that differ from it are sent, and the cache takes them over; without
// one every group is sent. A group holding an enumerated value out of range
// is not sent (the cache still takes it).
void commitRenderState(const RenderState& state, RenderState* cache);

// Fills out from the current context. polygonMode and the padding keep what
// out held.
void readRenderState(RenderState* out);

} // namespace kelvo
