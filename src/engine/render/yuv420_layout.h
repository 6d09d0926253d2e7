#pragma once
// The one layout of a planar YUV 4:2:0 frame in a texture-stream buffer,
// shared by the native texture's writes and the platform's latch: a luma
// plane of rows S bytes apart (S the buffer's stride in pixels), then two
// chroma planes whose rows are C bytes apart, C = S / 2 rounded up to a
// multiple of 16, each of ceil(H / 2) rows of ceil(W / 2) samples. In a YV12
// buffer the first chroma plane is V, the second U.
//
// Source frames handed to the writes are packed: luma w x h, then two chroma
// planes of ceil(w / 2) x ceil(h / 2) each, in the same plane order.

#include "engine/core/types.h"

namespace kelvo {

struct Yuv420Layout {
    u32 lumaStride = 0;   // bytes between luma rows
    u32 chromaStride = 0; // bytes between chroma rows
    u32 chromaWidth = 0;  // samples of a chroma row: ceil(width / 2)
    u32 chromaRows = 0;   // ceil(height / 2)
    u64 firstPlane = 0;   // byte offsets from the buffer start
    u64 secondPlane = 0;
    u64 byteSize = 0;     // the end of the second plane's last row stride
};

inline u32 yuv420ChromaStride(u32 stride) { return (stride / 2 + 15) / 16 * 16; }

// The buffer layout of a width x height frame at stride (pixels, as the
// stream's lock gives it).
inline Yuv420Layout yuv420Layout(u32 width, u32 height, u32 stride) {
    Yuv420Layout l;
    l.lumaStride = stride;
    l.chromaStride = yuv420ChromaStride(stride);
    l.chromaWidth = width / 2 + (width & 1u);
    l.chromaRows = height / 2 + (height & 1u);
    l.firstPlane = static_cast<u64>(stride) * height;
    l.secondPlane = l.firstPlane + static_cast<u64>(l.chromaStride) * l.chromaRows;
    l.byteSize = l.secondPlane + static_cast<u64>(l.chromaStride) * l.chromaRows;
    return l;
}

// The packed source layout of a w x h frame: the offsets of its two chroma
// planes and its size.
struct Yuv420Source {
    u32 chromaWidth = 0;
    u32 chromaRows = 0;
    u64 firstPlane = 0;
    u64 secondPlane = 0;
    u64 byteSize = 0;
};

inline Yuv420Source yuv420Source(u32 width, u32 height) {
    Yuv420Source s;
    s.chromaWidth = width / 2 + (width & 1u);
    s.chromaRows = height / 2 + (height & 1u);
    s.firstPlane = static_cast<u64>(width) * height;
    s.secondPlane = s.firstPlane + static_cast<u64>(s.chromaWidth) * s.chromaRows;
    s.byteSize = s.secondPlane + static_cast<u64>(s.chromaWidth) * s.chromaRows;
    return s;
}

} // namespace kelvo
