/*
 * Supplies the type record of the component base, a root with no parent.
 */
#include "engine/scene/sg_component.h"

namespace kelvo {

KELVO_DEFINE_TYPE(SGComponent, "SGComponent", nullptr)

} // namespace kelvo
