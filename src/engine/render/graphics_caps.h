#pragma once
// What the current GL context can do: its version, its extensions, the
// GRAPHICS_ capabilities the probe writes into the capability registry, and
// the policy on vertex array objects.

#include "engine/core/types.h"

namespace kelvo {

class DeviceCaps;

// The first space-separated word of text (at most its first 255 characters)
// that reads as "<int>.<int>". False for null text or no such word.
bool parseGlVersion(const char* text, u32* major, u32* minor);

// name (given without "GL_") occurs in extensions followed by a space or the
// end; an occurrence followed by anything else does not count and the search
// goes on after it. False for null arguments.
bool hasGlExtension(const char* extensions, const char* name);

// Vertex array objects are used unless the vendor is exactly "Qualcomm" on
// Android SDK 21 or 22; otherwise exactly when caps says
// "GRAPHICS_VAO_SUPPORT" is true. A null vendor or registry, an absent or
// non-integer SDK slot count as neither.
bool useVertexArrayObjects(const char* vendor, const DeviceCaps* caps);

// Calls glGetError until it reports no error, at most a few times (a lost
// context keeps reporting one). Returns the first error seen, or 0.
u32 clearGlErrors();

// The probe with the version already parsed and the compressed families
// already detected (the device initialisation has both).
void probeGraphicsCaps(DeviceCaps* caps, u32 major, u32 minor, u32 compressedFamilies);

// The stand-alone probe on whatever context is current: parses GL_VERSION
// (false, nothing written, when it is missing or does not parse), loads the
// extension entry points when nothing loaded them yet, detects the
// compressed formats, then probes. Creates no GL objects.
bool probeGraphicsCaps(DeviceCaps* caps);

} // namespace kelvo
