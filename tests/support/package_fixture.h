#pragma once
// Packages for tests: files of every storage kind built with the package
// writer, helpers to patch them into broken ones, and whole-entry reads.

#include "engine/filesystem/filesystem.h"
#include "package/package_writer.h"

#include <string>
#include <vector>

namespace kelvo::test {

struct FixtureFile {
    std::string path;
    std::vector<u8> data;
    u32 storage = tools::kStorageStored;
    tools::DeflateOptions deflate;
    tools::Lz4Options lz4;
};

// Incompressible bytes.
std::vector<u8> randomBytes(size_t size, u32 seed);
// Text-like bytes that compress well and end deflate blocks off byte boundaries.
std::vector<u8> wordBytes(size_t size, u32 seed);

// One file of every kind: stored, deflate (zlib and gzip, one spanning
// several access points), LZ4 (linked and independent, with checksums), empty
// files of each kind, storage 7, and the colliding pair "f3498b.bin" /
// "f778b8.bin" (equal FNV-1a).
std::vector<FixtureFile> standardFiles();

struct BuiltPackage {
    std::vector<u8> bytes;
    std::vector<FixtureFile> files;
    std::vector<tools::PackageRecord> records; // in file order

    // Index of a path in files and records; -1 when absent.
    int indexOf(const std::string& path) const;
    // Offset of record i's first byte in bytes.
    static size_t recordOffset(size_t i) { return 16 + 20 * i; }
    // Overwrites a u32 of the header (field 0 magic .. 3 entryCount).
    void patchHeader(u32 field, u32 value);
    // Overwrites field (0 nameHash, 1 storage, 2 offset, 3 size, 4 storedSize) of record i.
    void patchRecord(size_t i, u32 field, u32 value);
    bool writeTo(const std::string& path) const;
};

BuiltPackage buildPackage(const std::vector<FixtureFile>& files);

// Opens path on fs, reads it whole in pieces of piece bytes, closes it.
bool readWholeEntry(FileSystem& fs, const char* path, std::vector<u8>* out, u32 piece = 65536);

} // namespace kelvo::test
