#pragma once
// Writes ".kqp" story packages: a 16-byte header ("KQP.", version 1,
// tableEnd, entryCount), one 20-byte record per file keyed by the FNV-1a of
// its path, then the files' bytes, each stored, deflated (zlib or gzip
// wrapper) or as an LZ4 frame. Used by the command-line tool, the tests and
// the benchmarks; tests patch its output into broken packages.

#include "engine/core/types.h"

#include <string>
#include <vector>

namespace kelvo::tools {

enum PackageStorage : u32 {
    kStorageStored = 0,
    kStorageDeflate = 1,
    kStorageLz4 = 2,
};

struct DeflateOptions {
    bool gzip = false;       // gzip wrapper in place of the zlib one
    int level = 6;           // 0 (stored blocks) to 9
    u32 fullFlushEvery = 0;  // a full flush after every N input bytes; 0 never
};

struct Lz4Options {
    int blockSize = 4;           // 4 (64 KiB), 5 (256 KiB), 6 (1 MiB) or 7 (4 MiB)
    bool linked = true;          // blocks may refer to earlier blocks
    bool contentSize = true;     // the frame header carries the content size
    bool blockChecksum = false;
    bool contentChecksum = false;
    int level = 0;               // 0 fast; above 2 the high-compression mode
};

bool deflateBytes(const u8* data, size_t size, const DeflateOptions& options, std::vector<u8>* out);
bool lz4FrameBytes(const u8* data, size_t size, const Lz4Options& options, std::vector<u8>* out);

// Where one file ended up; offsets are absolute in the package.
struct PackageRecord {
    u32 nameHash;
    u32 storage;
    u32 offset;
    u32 size;
    u32 storedSize;
};

// How to store the files whose path (relative to the story root) matches a
// shell pattern; '*' also matches '/'.
struct StorageRule {
    std::string pattern;
    u32 storage = kStorageStored;
};

class PackageWriter {
public:
    static constexpr u32 kHeaderSize = 16;
    static constexpr u32 kRecordSize = 20;

    DeflateOptions deflateOptions;
    Lz4Options lz4Options;

    // Adds one file under the path the engine asks for ("story/scripts/app.lua").
    void addFile(const std::string& path, const std::vector<u8>& data, u32 storage);
    void addFile(const std::string& path, const std::string& text, u32 storage);
    // Adds a file with its own compression settings.
    void addFile(const std::string& path, const std::vector<u8>& data, u32 storage,
                 const DeflateOptions& deflate, const Lz4Options& lz4);

    // Adds every regular file under root, sorted by path; each path is its
    // path relative to root, behind prefix/ when prefix is not empty. The
    // first matching rule picks the storage, otherwise defaultStorage.
    bool addDirectory(const std::string& root, const std::string& prefix,
                      const std::vector<StorageRule>& rules, u32 defaultStorage, std::string* error);

    // Lays the package out in the order the files were added.
    bool build(std::vector<u8>* out, std::vector<PackageRecord>* records, std::string* error) const;
    bool writeFile(const std::string& path, std::string* error) const;

    size_t fileCount() const { return m_files.size(); }

private:
    struct File {
        std::string path;
        std::vector<u8> data;
        u32 storage;
        DeflateOptions deflate;
        Lz4Options lz4;
    };
    std::vector<File> m_files;
};

// Little-endian field access for tests that patch packages.
u32 readLe32(const u8* p);
void writeLe32(u8* p, u32 value);

} // namespace kelvo::tools
