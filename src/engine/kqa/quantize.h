#pragma once
// Quantisation primitives shared by the mesh codec and the vertex-animation
// tracks: uniform codes over a range, the per-component width choice, and
// sign-magnitude 8.8 fixed-point numbers for ranges and bases.
//
// A code of b bits over [min, max] reconstructs to the lower edge of its
// cell: min + (max - min) * code / 2^b.

#include "engine/core/types.h"

namespace kelvo {

// Largest finite float; ranges that reach it are stored raw.
constexpr f32 kQuantizeFloatLimit = 3.4028235e38f;

// The process-wide tolerance (largest reconstruction error allowed) that the
// width choice uses; set it before each choice.
void setQuantizationTolerance(f32 tolerance);
f32 quantizationTolerance();

// min(2^bits - 1, trunc(2^bits * (x - min) / (max - min))). A span of 0 or
// less, or a quotient that is not a number, gives 0; the quotient is clamped
// to [0, 2^bits - 1] before conversion. bits up to 32.
u32 quantizeValue(u32 bits, f32 x, f32 min, f32 max);

// Over count elements of a 2-, 3- or 4-float stride: the largest
// |reconstruction - x| of one component at the given width.
f32 maxQuantizationError2(const f32* data, u32 count, u32 component, u32 bits, f32 min, f32 max);
f32 maxQuantizationError3(const f32* data, u32 count, u32 component, u32 bits, f32 min, f32 max);
f32 maxQuantizationError4(const f32* data, u32 count, u32 component, u32 bits, f32 min, f32 max);

// Per component: the range snapped outward to multiples of 1/256 and the
// smallest width (28 down to 0) whose error stays within the tolerance; 32
// when none does, and for every component when a snapped range reaches the
// float limits. mins, maxs and bits hold 2, 3 or 4 entries.
void chooseQuantizationBits2(const f32* data, u32 count, f32* mins, f32* maxs, u8* bits);
void chooseQuantizationBits3(const f32* data, u32 count, f32* mins, f32* maxs, u8* bits);
void chooseQuantizationBits4(const f32* data, u32 count, f32* mins, f32* maxs, u8* bits);
// The same for any stride of 1 to 4 floats.
void chooseQuantizationBits(const f32* data, u32 count, u32 components, f32* mins, f32* maxs, u8* bits);

// The 8.8 fixed-point code of x (two's complement) and, in *bits, the width
// it needs with its sign bit: 1 + the significant bits of |code| (1 for 0),
// or 32 when |code| is 2^28 or more. |x| of 2^23 or more (or a value that is
// not finite) does not fit; it saturates (NaN gives 0). The writer stores a
// negative code as |code| with the top bit of its field set.
u32 floatToFixed8(f32 x, i8* bits);

// The value of a sign-magnitude 8.8 code of n bits: (code & (2^(n-1) - 1)) /
// 256, negative when bit n-1 is set. 0 bits give 0; above 32 bits the code
// is all magnitude.
f32 fixed8ToFloat(u32 code, u32 n);

// The smallest n in 1..31 with v < 2^n, else 32 (1 for both 0 and 1).
u32 bitsFor(u32 v);

} // namespace kelvo
