#pragma once
// Reports the engine to the host's analytics once, at the first initialise:
// the Java AnalyticsManager singleton's setEngineStats with five numbers and
// the branch text. Without a Java VM, the class or the method nothing happens.

#include "engine/core/string.h"
#include "engine/core/types.h"

namespace kelvo {

void reportEngineStats(i32 a, i32 b, i32 c, i32 d, i32 e, const String& branch);

} // namespace kelvo
