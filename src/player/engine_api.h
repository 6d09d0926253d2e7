#pragma once
// The binding state of the engine C API that the JNI layer and the Java
// download callbacks share: the API version a host has bound (-1 while
// nothing is bound) and the loader mutex, which unbinding holds around the
// engine's shutdown and which every client callback of a Java download runs
// under, so no callback runs while the engine is being taken down.

#include "engine/core/thread.h"
#include "engine/core/types.h"

#include <stdint.h>

extern "C" {

// The bound API version, or -1 when nothing is bound. Every JNI entry point
// tests it first.
int32_t getLoadedApiVersion(void);

} // extern "C"

namespace kelvo {

// Set by binding (the version getVersion answered) and by unbinding (-1).
void setLoadedApiVersion(i32 version);

// The plain, non-recursive loader mutex. Ready from its first use on and never
// destroyed, so Java threads may still take it while the process exits.
Mutex& loaderMutex();

} // namespace kelvo
