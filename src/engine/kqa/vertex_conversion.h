#pragma once
// Packs decoded float attributes into the vertex element kinds the mesh
// codec chose, for one mesh's upload at a time. The packed copies live in a
// process-wide pool of ten slots, guarded by one mutex that is held from
// beginVertexConversion to endVertexConversion: a second thread's begin waits
// for the first's end.

#include "engine/core/types.h"
#include "engine/render/buffers.h"

namespace kelvo {

// Locks the pool and empties its slots.
void beginVertexConversion();

// The data to upload for vertexCount vertices of entry's attribute. Only a
// float entry (kind 22 or 23) with a packed target other than its own kind
// is converted, for the pairs 22 to 13, 23 to 19, 23 to 3 and 23 to 2
// (truncated toward zero, then clamped): the copy takes the next pool slot,
// entry.kind becomes the target and the copy is returned; it stays valid
// until endVertexConversion. Anything else returns data unchanged and leaves
// entry alone (a pair the codec never chooses, or no slot left, is also
// logged). Call between begin and end, on the thread that began.
const void* convertVertexFormat(u32 vertexCount, VertexElement& entry, u32 target, const f32* data);

// Frees every filled slot and unlocks the pool.
void endVertexConversion();

// True for the packed kinds the codec chooses: 2, 3, 13 and 19.
bool isPackedVertexFormat(u32 format);

} // namespace kelvo
