#pragma once
// What vertex animation writes into: per stream, a CPU array of vertex count
// x 3 floats of one mesh (a deformer instance of the model's mesh).
#include "engine/core/types.h"

namespace kelvo {

class DeformationTarget {
public:
    virtual ~DeformationTarget() = default;
    // The array of stream s and its vertex count, or null (count 0) when the
    // target has no such stream.
    virtual f32* getStreamData(u32 stream, u32* vertexCount) = 0;
};

} // namespace kelvo
