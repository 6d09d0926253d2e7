#pragma once
// The debug limit on model instances drawn per scene render: a process-wide
// maximum (0 = no limit; set by the scripts) and the count of models drawn in
// the current render, which every scene render resets. Render thread only.

#include "engine/core/types.h"

namespace kelvo {

extern u32 g_maxRenderModels;
extern u32 g_numRenderedModels;

} // namespace kelvo
