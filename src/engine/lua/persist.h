#pragma once
// The story's saved state across plays: "persist.lua", the text the
// scripts' Serialize.savePersist returns, and "persist.chk", the FNV-1a hash
// of exactly those bytes as ten decimal digits. Both live in the shared
// directory (the bare names when it is empty), through the local file system.
// Render thread only.

namespace kelvo {

class LuaEnvironment;

// Gets the text, writes "persist.lua.tmp" and "persist.chk.tmp" in full,
// then removes "persist.chk" and renames the new files over the old ones, so
// the directory always holds the old pair, the new pair, or a "persist.lua"
// without check. A story without a Serialize table or savePersist function
// saves the empty text. False (the old pair untouched unless the renames had
// begun) when nothing was saved: no environment, no local file system, a
// script error (fatal), a result that is not text, or a failed write.
bool savePersist(LuaEnvironment* env, const char* sharedDir);

// Runs "persist.lua" when it matches "persist.chk" or has no check; a
// mismatch, or a check without "persist.lua", is logged ("Persist table was
// corrupted") and both files are deleted. False only when the chunk does not
// compile or raises; the error value stays on the stack.
bool restorePersist(LuaEnvironment* env, const char* sharedDir);

// The check value: FNV-1a 32 of the bytes.
unsigned persistHash(const void* data, unsigned long length);

} // namespace kelvo
