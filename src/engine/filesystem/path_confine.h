#pragma once
// The one gate for paths that come from content or scripts (archive and
// package entry names, manifest paths, addresses, script-chosen output files):
// such a path names something inside its root and nothing else.

#include "engine/core/string.h"

namespace kelvo {

// True when path is relative and stays inside its root: not null, not empty,
// not starting with '/' or '\', and no component (split at '/' and '\') is "..".
bool isConfinedPath(const char* path);

// out = root + "/" + path (only one separator between them; path alone when
// root is null or empty) when isConfinedPath(path). Otherwise out is cleared
// and the result is false; the caller reports the refusal.
bool confinePath(String* out, const char* root, const char* path);

} // namespace kelvo
