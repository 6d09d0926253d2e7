/*
 * Gathers files in memory and turns them into one package: a header, a table of fixed-size
 * records, then the file bytes. Adding a file only queues it in m_files together with its storage
 * kind and compression options; compression happens in build, which walks the queue in order.
 * addDirectory fills the queue from a directory tree, and writeFile runs build and puts the result
 * on disk. The options members must be set before files are added, since build looks only at the
 * options queued with each file.
 */
#include "package/package_writer.h"

#include "engine/core/hash.h"

#include <lz4frame.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

namespace kelvo::tools {

// Each byte is widened to u32 before its shift; a plain int would overflow for a top byte of 0x80
// or more. The bytes 78 56 34 12 (hex) give 0x12345678, whatever the byte order of the host.
u32 readLe32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

void writeLe32(u8* p, u32 value) {
    p[0] = static_cast<u8>(value);
    p[1] = static_cast<u8>(value >> 8);
    p[2] = static_cast<u8>(value >> 16);
    p[3] = static_cast<u8>(value >> 24);
}

// Compresses the input in pieces of fullFlushEvery bytes, or in one piece when that is 0. A full
// flush ends a piece on a byte boundary and resets the history, so decompression can restart there
// at some cost in size. On failure *out may hold part of a stream and must not be used.
bool deflateBytes(const u8* data, size_t size, const DeflateOptions& options, std::vector<u8>* out) {
    out->clear();
    // Zeroing the struct also sets the allocator hooks to null, which makes zlib use its default
    // allocator.
    z_stream strm;
    std::memset(&strm, 0, sizeof(strm));
    // 15 selects a 32 KiB window with a zlib wrapper; adding 16 asks for a gzip wrapper instead.
    int windowBits = options.gzip ? 31 : 15;
    if (deflateInit2(&strm, options.level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
    }
    u8 chunk[65536];
    size_t done = 0;
    bool ok = true;
    do {
        size_t piece = size - done;
        int flush = Z_FINISH;
        // The strict comparison leaves the last piece, even a full-sized one, to Z_FINISH. With
        // 250 bytes and an interval of 100 the pieces are 100 and 100 with a full flush, then 50
        // with finish; 200 bytes give one flush and one finish. Empty input goes straight to
        // finish and still yields a valid stream.
        if (options.fullFlushEvery != 0 && piece > options.fullFlushEvery) {
            piece = options.fullFlushEvery;
            flush = Z_FULL_FLUSH;
        }
        strm.next_in = const_cast<u8*>(data + done);
        strm.avail_in = static_cast<uInt>(piece);
        int ret;
        do {
            strm.next_out = chunk;
            strm.avail_out = sizeof(chunk);
            ret = deflate(&strm, flush);
            if (ret == Z_STREAM_ERROR) {
                ok = false;
                break;
            }
            // A completely filled chunk means more output may be waiting, so deflate is called
            // again with the same flush value. When finishing, only Z_STREAM_END proves that the
            // trailer has been written.
            out->insert(out->end(), chunk, chunk + (sizeof(chunk) - strm.avail_out));
        } while (strm.avail_out == 0 || (flush == Z_FINISH && ret != Z_STREAM_END));
        done += piece;
        if (flush == Z_FINISH) {
            break;
        }
    } while (ok);
    deflateEnd(&strm);
    return ok;
}

bool lz4FrameBytes(const u8* data, size_t size, const Lz4Options& options, std::vector<u8>* out) {
    LZ4F_preferences_t prefs;
    std::memset(&prefs, 0, sizeof(prefs));
    prefs.frameInfo.blockSizeID = static_cast<LZ4F_blockSizeID_t>(options.blockSize);
    prefs.frameInfo.blockMode = options.linked ? LZ4F_blockLinked : LZ4F_blockIndependent;
    prefs.frameInfo.contentChecksumFlag = options.contentChecksum ? LZ4F_contentChecksumEnabled
                                                                  : LZ4F_noContentChecksum;
    prefs.frameInfo.blockChecksumFlag = options.blockChecksum ? LZ4F_blockChecksumEnabled
                                                              : LZ4F_noBlockChecksum;
    // Zero tells the library that the size is unknown, and the frame header then omits it. An
    // empty file therefore has no size field even with contentSize set.
    prefs.frameInfo.contentSize = options.contentSize ? size : 0;
    prefs.compressionLevel = options.level;
    // LZ4F_compressFrame needs room for the worst case, and the bound depends on the same
    // preferences. The buffer is cut to the real length afterwards.
    out->resize(LZ4F_compressFrameBound(size, &prefs));
    size_t written = LZ4F_compressFrame(out->data(), out->size(), data, size, &prefs);
    if (LZ4F_isError(written)) {
        out->clear();
        return false;
    }
    out->resize(written);
    return true;
}

void PackageWriter::addFile(const std::string& path, const std::vector<u8>& data, u32 storage) {
    addFile(path, data, storage, deflateOptions, lz4Options);
}

void PackageWriter::addFile(const std::string& path, const std::string& text, u32 storage) {
    addFile(path, std::vector<u8>(text.begin(), text.end()), storage);
}

void PackageWriter::addFile(const std::string& path, const std::vector<u8>& data, u32 storage,
                            const DeflateOptions& deflate, const Lz4Options& lz4) {
    m_files.push_back(File{path, data, storage, deflate, lz4});
}

namespace {

bool readWholeFile(const std::string& path, std::vector<u8>* out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    out->clear();
    u8 buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), f)) > 0) {
        out->insert(out->end(), buffer, buffer + got);
    }
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart. An
    // empty file is a success with no bytes.
    bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

// Appends paths relative to root, joined with '/', in whatever order readdir gives. stat follows
// symbolic links, so a link to a file is listed like a file, while an entry that cannot be
// examined is passed over without an error.
bool listTree(const std::string& root, const std::string& relative, std::vector<std::string>* out,
              std::string* error) {
    std::string dirPath = relative.empty() ? root : root + "/" + relative;
    DIR* dir = opendir(dirPath.c_str());
    if (dir == nullptr) {
        *error = "cannot open directory " + dirPath;
        return false;
    }
    bool ok = true;
    while (dirent* item = readdir(dir)) {
        std::string name = item->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string rel = relative.empty() ? name : relative + "/" + name;
        struct stat st;
        if (stat((root + "/" + rel).c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // The recursive call stands before && ok so that it still runs after an earlier
            // failure. One unreadable subdirectory makes the whole result false, and error keeps
            // the last failure.
            ok = listTree(root, rel, out, error) && ok;
        } else if (S_ISREG(st.st_mode)) {
            out->push_back(rel);
        }
    }
    closedir(dir);
    return ok;
}

} // namespace

bool PackageWriter::addDirectory(const std::string& root, const std::string& prefix,
                                 const std::vector<StorageRule>& rules, u32 defaultStorage,
                                 std::string* error) {
    std::vector<std::string> paths;
    if (!listTree(root, "", &paths, error)) {
        return false;
    }
    // Directory order varies between file systems; sorting gives the same record order for the
    // same tree.
    std::sort(paths.begin(), paths.end());
    for (const std::string& rel : paths) {
        std::string path = prefix.empty() ? rel : prefix + "/" + rel;
        u32 storage = defaultStorage;
        for (const StorageRule& rule : rules) {
            if (fnmatch(rule.pattern.c_str(), path.c_str(), 0) == 0) {
                storage = rule.storage;
                break;
            }
        }
        std::vector<u8> data;
        if (!readWholeFile(root + "/" + rel, &data)) {
            *error = "cannot read " + root + "/" + rel;
            return false;
        }
        addFile(path, data, storage);
    }
    return true;
}

// Null is accepted for records and error. *out and *records are assigned only at the end, so a
// failed build leaves both unchanged.
bool PackageWriter::build(std::vector<u8>* out, std::vector<PackageRecord>* records, std::string* error) const {
    std::string ignored;
    std::string* err = error != nullptr ? error : &ignored;
    u64 tableEnd = kHeaderSize + static_cast<u64>(kRecordSize) * m_files.size();
    if (tableEnd > 0xFFFFFFFFu) {
        *err = "too many files";
        return false;
    }
    // Header and table space is reserved first, so package.size() is at every step the absolute
    // offset of the next file's bytes.
    std::vector<u8> package(tableEnd, 0);
    std::vector<PackageRecord> table;
    for (const File& file : m_files) {
        std::vector<u8> stored;
        const std::vector<u8>* bytes = &file.data;
        if (file.storage == kStorageDeflate) {
            if (!deflateBytes(file.data.data(), file.data.size(), file.deflate, &stored)) {
                *err = "deflate failed for " + file.path;
                return false;
            }
            bytes = &stored;
        } else if (file.storage == kStorageLz4) {
            if (!lz4FrameBytes(file.data.data(), file.data.size(), file.lz4, &stored)) {
                *err = "LZ4 compression failed for " + file.path;
                return false;
            }
            bytes = &stored;
        }
        // Must precede the casts below, as offsets and sizes have 32 bits in the table.
        if (package.size() + bytes->size() > 0xFFFFFFFFu || file.data.size() > 0xFFFFFFFFu) {
            *err = "package larger than 4 GiB";
            return false;
        }
        PackageRecord record;
        // Only the hash of the path goes into the package, so a reader must hash the identical
        // string, prefix included. size is the length before compression and storedSize the length
        // in the package; they are equal for stored files.
        record.nameHash = fnv1aHash(file.path.c_str());
        record.storage = file.storage;
        record.offset = static_cast<u32>(package.size());
        record.size = static_cast<u32>(file.data.size());
        record.storedSize = static_cast<u32>(bytes->size());
        package.insert(package.end(), bytes->begin(), bytes->end());
        table.push_back(record);
    }
    std::memcpy(package.data(), "KQP.", 4);
    writeLe32(package.data() + 4, 1);
    writeLe32(package.data() + 8, static_cast<u32>(tableEnd));
    writeLe32(package.data() + 12, static_cast<u32>(table.size()));
    for (size_t i = 0; i < table.size(); ++i) {
        u8* p = package.data() + kHeaderSize + kRecordSize * i;
        writeLe32(p, table[i].nameHash);
        writeLe32(p + 4, table[i].storage);
        writeLe32(p + 8, table[i].offset);
        writeLe32(p + 12, table[i].size);
        writeLe32(p + 16, table[i].storedSize);
    }
    *out = std::move(package);
    if (records != nullptr) {
        *records = std::move(table);
    }
    return true;
}

// error must not be null here, unlike in build. Building comes before fopen, which truncates, so a
// failed build leaves an existing file intact.
bool PackageWriter::writeFile(const std::string& path, std::string* error) const {
    std::vector<u8> package;
    if (!build(&package, nullptr, error)) {
        return false;
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        *error = "cannot create " + path;
        return false;
    }
    bool ok = std::fwrite(package.data(), 1, package.size(), f) == package.size();
    // Buffered bytes may reach the disk only in fclose, so its result counts too. It stands on the
    // left of && so that the file is closed even after a short write.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        *error = "cannot write " + path;
    }
    return ok;
}

} // namespace kelvo::tools
