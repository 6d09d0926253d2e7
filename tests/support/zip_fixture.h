#pragma once
// Zip fixtures made at test time: the chunk writer of tools/, Info-ZIP's zip
// through the shell, and byte patches that turn good archives into lying ones.

#include "engine/core/types.h"

#include <string>
#include <vector>

namespace kelvo::test {

// Runs a shell command in the current directory; true when it exits with 0.
// Standard output goes to *output when given.
bool runCommand(const std::string& command, std::string* output = nullptr);

// Single-quotes text for the shell.
std::string shellQuote(const std::string& text);

// Writes bytes to path, making its directories.
bool writeFileMakingDirs(const std::string& path, const std::string& bytes);

// Reproducible bytes: random-looking (compress badly) or text (compress well).
std::string randomBytes(size_t n, u32 seed);
std::string textBytes(size_t n, u32 seed);

// One registration line of the chunk writer.
struct ChunkLine {
    std::string name;
    u64 size = 0;
    u32 archiveId = 0;
};

// Runs the chunk writer over storyDir into outDir (archive_000.zip, ...).
bool runChunkWriter(const std::string& storyDir, const std::string& outDir, u64 limit, bool store,
                    std::vector<ChunkLine>* lines);

// Sets the uncompressed size of every entry of a zip64 archive (made with
// zip -fz) in its zip64 extra fields, local and central alike. Returns the
// number of fields patched.
int patchZip64UncompressedSizes(const std::string& path, u64 size);

// Sets the 32-bit uncompressed size of every entry, local and central alike.
int patchUncompressedSizes(const std::string& path, u32 size);

// The offset of the first byte of the named entry's data (behind its local
// header), or -1.
long entryDataOffset(const std::string& path, const std::string& name);

} // namespace kelvo::test
