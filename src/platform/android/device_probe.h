#pragma once
// The device probe that fills the capability registry (audio output, sensors,
// processors, memory, build identifiers, the host's version), the temporary
// EGL context that lets the graphics probe run for a host that does not play,
// and the manifest choice of the OVNative interface.

#include "engine/core/types.h"

struct ANativeWindow;

namespace kelvo {

class DeviceCaps;

// The engine version the probe registers.
constexpr i32 kEngineVersionMajor = 2;
constexpr i32 kEngineVersionMinor = 0;
constexpr i32 kEngineVersionBuild = 8;
constexpr i32 kEngineVersionPatch = 0;
constexpr i32 kEngineApiLevel = 2;
constexpr const char* kEngineVersionName = "v2.0b8p0";

// Slots 30, 31 and 34 (the host context's audio service and package manager)
// and 41 to 44 (android.os.Build) when the calling thread has a JNIEnv; 35 and
// 36 from the SensorManager (created when missing); 37 to 39 from the system;
// 52 and 53 when the engine object exists. Nothing for a null registry.
void probeDeviceCaps(DeviceCaps* caps);

// A decimal number at the start of text (blanks first); 0 for null text,
// text without digits, or a number beyond i32.
i32 parseDecimalProperty(const char* text);

// The temporary display, surface and context on window, current on the
// calling thread; false when a step fails (what was made stays for
// destroyProbeContext).
bool createProbeContext(ANativeWindow* window);
// Releases and destroys what createProbeContext made; the display is
// terminated only when the probe initialised it.
void destroyProbeContext();

// The URL of the first manifest of the story configuration compatible with
// the registry, as a new text (delete[]), or null.
char* chooseManifest(const char* configXml);

} // namespace kelvo
