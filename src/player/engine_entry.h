#pragma once
// The engine side of the C API: the seven operations the table holds. The
// initialise is counted: only the first builds the sensor device, the Java
// bridges (with a Java VM), the engine object with its file systems and
// "log.txt", the capability registry and its probe; only the last shutdown
// tears it all down, after ending whatever the player still runs.
//
// No lock: every operation runs on the host's GL thread (see engine_api.h).

#include "player/engine_api.h"

#include "engine/core/types.h"

namespace kelvo {

// The table of the engine's own functions, in the order of EngineApi.
EngineApi engineApiFunctions();

u32 engineGetVersion();
const char* engineGetVersionString();
bool engineInitialize(const EngineInitRecord* record);
void engineShutdown();
bool enginePostMessage(u32 messageClass, const void* message);
u32 engineGetPlayerState();
char* engineGetCompatibleManifest(const char* configXml);

// How many initialises are not yet matched by a shutdown.
u32 engineInitializeCount();

} // namespace kelvo
