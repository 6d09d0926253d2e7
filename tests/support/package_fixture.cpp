/*
 * Builds package images in memory from generated files, alters them on request and reads entries
 * back through a FileSystem. The seeded generators give the same bytes on each run; standardFiles
 * pairs them with storage options, and buildPackage hands them to the writer. The result keeps
 * files and records under the same indices, and the patch methods rely on that when they edit the
 * finished image.
 */
#include "support/package_fixture.h"

#include <cstdio>
#include <cstring>
#include <random>

namespace kelvo::test {

std::vector<u8> randomBytes(size_t size, u32 seed) {
    std::mt19937 rng(seed);
    std::vector<u8> out(size);
    for (u8& b : out) {
        b = static_cast<u8>(rng());
    }
    return out;
}

std::vector<u8> wordBytes(size_t size, u32 seed) {
    static const char* words[] = {"kelvo ", "story ", "scene ", "light ",  "camera ", "audio ",
                                  "voice ", "\n",     "frame ", "node ", "particle ", "42 "};
    std::mt19937 rng(seed);
    std::vector<u8> out;
    // The last word may overshoot: from size - 1 bytes, "particle " (9) and one random byte reach
    // size + 9, which fits the spare 16. The resize after the loop cuts the excess.
    out.reserve(size + 16);
    while (out.size() < size) {
        const char* w = words[rng() % 12];
        out.insert(out.end(), w, w + std::strlen(w));
        if (rng() % 5 == 0) {
            out.push_back(static_cast<u8>(rng()));
        }
    }
    out.resize(size);
    return out;
}

std::vector<FixtureFile> standardFiles() {
    using namespace tools;
    std::vector<FixtureFile> files;
    // The returned reference points into files and lasts only until the next add, whose push_back
    // may move the elements. Options must therefore be set on it before another file is added.
    auto add = [&files](const std::string& path, std::vector<u8> data, u32 storage) -> FixtureFile& {
        FixtureFile f;
        f.path = path;
        f.data = std::move(data);
        f.storage = storage;
        files.push_back(f);
        return files.back();
    };
    std::string script = "-- the story's entry point\nfunction onInitialize() end\n";
    add("story/scripts/app.lua", std::vector<u8>(script.begin(), script.end()), kStorageStored);
    add("story/data/stored.bin", randomBytes(100000, 1), kStorageStored);
    add("story/data/large.z", wordBytes(3 * 1024 * 1024 + 777, 2), kStorageDeflate);
    add("story/data/small.gz", wordBytes(70000, 3), kStorageDeflate).deflate.gzip = true;
    FixtureFile& flushed = add("story/data/flushed.z", wordBytes(400000, 4), kStorageDeflate);
    flushed.deflate.fullFlushEvery = 50000;
    flushed.deflate.level = 1;
    add("story/data/linked.lz4", wordBytes(300000, 5), kStorageLz4);
    FixtureFile& independent = add("story/data/independent.lz4", wordBytes(200000, 6), kStorageLz4);
    independent.lz4.linked = false;
    independent.lz4.blockSize = 5;
    independent.lz4.blockChecksum = true;
    independent.lz4.contentChecksum = true;
    FixtureFile& bare = add("story/data/bare.lz4", randomBytes(5000, 7), kStorageLz4);
    bare.lz4.contentSize = false;
    add("story/empty.txt", {}, kStorageStored);
    add("story/empty.z", {}, kStorageDeflate);
    add("story/empty.lz4", {}, kStorageLz4);
    add("story/odd.bin", randomBytes(3000, 8), 7); // unknown storage reads as stored
    add("f3498b.bin", randomBytes(1000, 9), kStorageStored);
    add("f778b8.bin", randomBytes(1200, 10), kStorageStored);
    return files;
}

int BuiltPackage::indexOf(const std::string& path) const {
    for (size_t i = 0; i < files.size(); ++i) {
        if (files[i].path == path) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Changes the image only. Fields are 4 bytes wide, so field 3 lands at byte 12, the last word
// before the records begin at 16.
void BuiltPackage::patchHeader(u32 field, u32 value) {
    tools::writeLe32(bytes.data() + 4 * field, value);
}

// Updates the image and the matching entry of records together, so the two keep agreeing. Field 3
// of record 2 is at 16 + 20 * 2 + 4 * 3 = byte 68. i must be an existing index and field must be 0
// to 4.
void BuiltPackage::patchRecord(size_t i, u32 field, u32 value) {
    tools::writeLe32(bytes.data() + recordOffset(i) + 4 * field, value);
    tools::PackageRecord& r = records[i];
    u32* fields[] = {&r.nameHash, &r.storage, &r.offset, &r.size, &r.storedSize};
    *fields[field] = value;
}

bool BuiltPackage::writeTo(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the condition so that the file is closed even after a short write. Its
    // result counts because buffered bytes may reach the disk only then.
    return std::fclose(f) == 0 && ok;
}

// When the writer fails, the reason goes to stderr and the package comes back with files set but
// without the storage patches below.
BuiltPackage buildPackage(const std::vector<FixtureFile>& files) {
    tools::PackageWriter writer;
    for (const FixtureFile& f : files) {
        // Storage values the writer does not know are stored bytes under that value.
        u32 storage = f.storage <= tools::kStorageLz4 ? f.storage : tools::kStorageStored;
        writer.addFile(f.path, f.data, storage, f.deflate, f.lz4);
    }
    BuiltPackage built;
    built.files = files;
    std::string error;
    if (!writer.build(&built.bytes, &built.records, &error)) {
        std::fprintf(stderr, "package fixture: %s\n", error.c_str());
        return built;
    }
    // Restores the storage values that were replaced for the writer: "story/odd.bin" went in as
    // stored, and field 1 of its record now becomes 7.
    for (size_t i = 0; i < files.size(); ++i) {
        if (files[i].storage > tools::kStorageLz4) {
            built.patchRecord(i, 1, files[i].storage);
        }
    }
    return built;
}

// False means that the open failed. A read that returns zero or less ends the loop either way, so
// a failure halfway yields true with the bytes read so far; compare out with the expected data to
// notice it.
bool readWholeEntry(FileSystem& fs, const char* path, std::vector<u8>* out, u32 piece) {
    out->clear();
    u64 handle = fs.open(path, "rb");
    if (handle == 0) {
        return false;
    }
    std::vector<u8> buffer(piece);
    for (;;) {
        i32 got = fs.read(buffer.data(), 1, piece, handle);
        if (got <= 0) {
            break;
        }
        out->insert(out->end(), buffer.begin(), buffer.begin() + got);
    }
    fs.close(handle);
    return true;
}

} // namespace kelvo::test
