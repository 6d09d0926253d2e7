/*
 * Defines the model draw limit and the drawn count, both starting at zero.
 */
#include "engine/resource/model_render_limit.h"

namespace kelvo {

u32 g_maxRenderModels = 0;
u32 g_numRenderedModels = 0;

} // namespace kelvo
