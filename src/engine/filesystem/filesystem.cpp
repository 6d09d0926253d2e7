/*
 * Builds whole-file reads and writes from a file system's own open, seek, read and write, keeps
 * the table of registered file systems, chooses the ones a story runs from, and splits and
 * resolves paths. The used entries of the table lie at its front without gaps, and entry 0 is the
 * default. configureStoryFileSystems looks up kinds in that table, pairs two of them inside the
 * nested file system and makes that one the default, so registration has to come first. The table
 * is read and changed here without a lock.
 */
#include "engine/filesystem/filesystem.h"

#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/filesystem/internal_filesystem.h"
#include "engine/filesystem/local_filesystem.h"
#include "engine/filesystem/nested_filesystem.h"
#include "engine/filesystem/network_filesystem.h"
#include "engine/filesystem/package_filesystem.h"
#include "engine/filesystem/stream.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kelvo {

KELVO_DEFINE_TYPE(FileSystem, "FileSystem", nullptr)

FileSystem::~FileSystem() = default;

namespace {

constexpr u32 kUnknownSize = 0xFFFFFFFFu;

// Reads the size of an open file by seeking to its end and back to 0.
u32 sizeOfOpenFile(FileSystem* fs, u64 handle) {
    if (!fs->seek(handle, 0, 2)) {
        return kUnknownSize;
    }
    u32 size = fs->tell(handle);
    // The seek back matters as much as the size, because readWhole starts at the current position.
    if (size == kUnknownSize || !fs->seek(handle, 0, 0)) {
        return kUnknownSize;
    }
    return size;
}

// Reads exactly size bytes; an implementation may hand them out in pieces.
bool readWhole(FileSystem* fs, u64 handle, u8* dest, u32 size) {
    u32 done = 0;
    while (done < size) {
        i32 got = fs->read(dest + done, 1, size - done, handle);
        // A count above the request is refused as well; it would carry done past size and make
        // size - done wrap around.
        if (got <= 0 || static_cast<u32>(got) > size - done) {
            return false;
        }
        done += static_cast<u32>(got);
    }
    return true;
}

// Makes the directory, then opens, writes and closes. With size 0 the file is still opened and
// closed, but the result is false.
bool writeWhole(FileSystem* fs, const char* path, const char* mode, const void* data, u32 size) {
    PathParts parts(path);
    fs->makeDirs(parts.directory()); // a missing directory makes the open fail instead
    u64 handle = fs->open(path, mode);
    if (handle == 0) {
        return false;
    }
    // One item of all the bytes: a partial write counts as none.
    bool written = size > 0 && fs->write(data, size, 1, handle) == 1;
    // Closed even after a failed write, so the handle is not leaked. The result counts too, since
    // a file system that buffers may notice a failed write only here.
    bool closed = fs->close(handle);
    return written && closed;
}

} // namespace

bool FileSystem::readText(String* out, const char* path) {
    if (out == nullptr) {
        return false;
    }
    // Cleared before the open, so a failed read cannot leave old text behind. An empty file also
    // gives an empty string and false.
    out->clear();
    u64 handle = open(path, "r");
    if (handle == 0) {
        return false;
    }
    u32 size = sizeOfOpenFile(this, handle);
    bool ok = false;
    if (size == kUnknownSize) {
        logError("readText: the size of \"%s\" is unknown or 2 GiB and more\n", path);
    } else if (size > 0) {
        char* block = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
        if (block != nullptr) {
            ok = readWhole(this, handle, reinterpret_cast<u8*>(block), size);
            if (ok) {
                block[size] = 0;
                // Text is taken up to the first zero byte, so a file with one inside gives a
                // shorter string.
                out->append(block);
            } else {
                logError("readText: \"%s\" gave fewer than its %u bytes\n", path, size);
            }
            std::free(block);
        }
    }
    close(handle);
    return ok;
}

bool FileSystem::readBinary(Buffer* out, const char* path) {
    if (out == nullptr) {
        return false;
    }
    // Unlike readText, this keeps what out already holds and adds the file behind it.
    u64 handle = open(path, "rb");
    if (handle == 0) {
        return false;
    }
    u32 size = sizeOfOpenFile(this, handle);
    bool ok = false;
    if (size == kUnknownSize) {
        logError("readBinary: the size of \"%s\" is unknown or 2 GiB and more\n", path);
    } else if (size == 0) {
        // nothing to read
    } else if (!out->reserveAppend(size, true)) { // exactly: the final size is known
        logError("readBinary: no room for the %u bytes of \"%s\" behind %u bytes\n", size, path, out->size());
    } else {
        u32 oldSize = out->size();
        // With 100 bytes held and a file of 50, the buffer grows to 150 and the file lands at byte
        // 100. A failed read brings it back to 100.
        out->resize(oldSize + size);
        ok = readWhole(this, handle, out->data() + oldSize, size);
        if (!ok) {
            logError("readBinary: \"%s\" gave fewer than its %u bytes\n", path, size);
            // Part of the file may have arrived before the failure. A zero-filling buffer has
            // those bytes cleared while they still lie within its size, so none stay behind the
            // shortened end.
            if (out->zeroFill()) {
                std::memset(out->data() + oldSize, 0, size);
            }
            out->resize(oldSize);
        }
    }
    close(handle);
    return ok;
}

bool FileSystem::writeText(const char* path, const char* text) {
    const char* body = text != nullptr ? text : "";
    size_t length = std::strlen(body);
    // writeWhole takes a u32 size; a longer text would have its length cut by the cast.
    if (length > UINT32_MAX) {
        return false;
    }
    return writeWhole(this, path, "w", body, static_cast<u32>(length));
}

bool FileSystem::writeBinary(const char* path, const void* data, u32 size) {
    if (data == nullptr && size > 0) {
        return false;
    }
    return writeWhole(this, path, "wb", data, size);
}

// Registry

namespace {

// An accepted file system belongs to the table, and destroyAll deletes it. One that is refused
// stays with the caller.
FileSystem* g_entries[FileSystemRegistry::kCapacity] = {};
u32 g_count = 0;

// True when record's chain holds target itself, not only its hash.
bool chainHolds(const TypeRecord* record, const TypeRecord* target) {
    for (; record != nullptr; record = record->parent()) {
        // Each class has a single static record, so equal addresses mean the same class.
        // configureStoryFileSystems relies on this for its cast.
        if (record == target) {
            return true;
        }
    }
    return false;
}

// A registered file system whose chain holds a record of this name. Kinds
// built in their own files are found by name; a hash alone could collide.
FileSystem* findKind(const char* typeName) {
    u32 hash = fnv1aHash(typeName);
    for (u32 i = 0; i < g_count; ++i) {
        for (const TypeRecord* r = g_entries[i]->getType(); r != nullptr; r = r->parent()) {
            // The hash is a quick filter; names are compared only when it matches.
            if (r->hash() == hash && r->name() != nullptr && std::strcmp(r->name(), typeName) == 0) {
                return g_entries[i];
            }
        }
    }
    return nullptr;
}

i32 indexOf(const FileSystem* fs) {
    for (u32 i = 0; i < g_count; ++i) {
        if (g_entries[i] == fs) {
            return static_cast<i32>(i);
        }
    }
    return -1;
}

} // namespace

FileSystem* FileSystemRegistry::getDefault() {
    return g_count > 0 ? g_entries[0] : nullptr;
}

FileSystem* FileSystemRegistry::findByType(const TypeRecord* type) {
    if (type == nullptr) {
        return nullptr;
    }
    // The first match in table order wins, and it may be of a derived class. setDefault reorders
    // the table and so can change the answer.
    for (u32 i = 0; i < g_count; ++i) {
        if (TypeRecord::isA(g_entries[i]->getType(), type)) {
            return g_entries[i];
        }
    }
    return nullptr;
}

FileSystem* FileSystemRegistry::findLocalFileSystem() {
    for (u32 i = 0; i < g_count; ++i) {
        // Goes by the record's address, unlike findByType, so another kind with the same hash
        // cannot pass for the local one.
        if (chainHolds(g_entries[i]->getType(), LocalFileSystem::typeRecord())) {
            return g_entries[i];
        }
    }
    return nullptr;
}

bool FileSystemRegistry::registerFileSystem(FileSystem* fs) {
    // Refused when an entry is of the same class or derived from it. A derived class can still be
    // added after its base, but not the base after the derived class.
    if (fs == nullptr || indexOf(fs) >= 0 || findByType(fs->getType()) != nullptr) {
        return false;
    }
    if (g_count == kCapacity) {
        logError("FileSystemRegistry: the table holds %u file systems; \"%s\" is refused\n", kCapacity,
                 fs->getType()->name());
        return false;
    }
    g_entries[g_count++] = fs;
    return true;
}

bool FileSystemRegistry::setDefault(FileSystem* fs) {
    if (fs == nullptr) {
        return false;
    }
    i32 at = indexOf(fs);
    if (at == 0) {
        return true;
    }
    // Only two entries change places: making C the default in [A, B, C] gives [C, B, A].
    if (at > 0) {
        g_entries[at] = g_entries[0];
        g_entries[0] = fs;
        return true;
    }
    if (g_count == kCapacity) {
        logError("FileSystemRegistry: the table holds %u file systems; \"%s\" cannot become the default\n",
                 kCapacity, fs->getType()->name());
        return false;
    }
    // The old default moves to the free slot at the end, so adding X to [A, B] gives [X, B, A].
    // The capacity check above keeps that slot inside the table.
    if (g_count > 0) {
        g_entries[g_count] = g_entries[0];
    }
    g_entries[0] = fs;
    ++g_count;
    return true;
}

void FileSystemRegistry::createDefaults() {
    // In their order: local, nested, internal, package, network. Each is made
    // once the ones before it are registered: the network file system looks up
    // the local one when it is made.
    auto add = [](FileSystem* fs) {
        // A kind that is already there is refused, and since nothing else holds the new object, it
        // is deleted here.
        if (!registerFileSystem(fs)) {
            delete fs;
        }
    };
    add(new LocalFileSystem());
    add(new NestedFileSystem());
    add(new InternalFileSystem());
    add(new PackageFileSystem());
    add(new NetworkFileSystem());
}

void FileSystemRegistry::destroyAll() {
    // Runs from the back, the reverse of registration unless setDefault has moved entries. Each
    // one leaves the table before its delete, so a lookup made from a destructor cannot find the
    // object being destroyed.
    while (g_count > 0) {
        --g_count;
        FileSystem* fs = g_entries[g_count];
        g_entries[g_count] = nullptr;
        delete fs;
    }
}

u32 FileSystemRegistry::count() {
    return g_count;
}

FileSystem* FileSystemRegistry::get(u32 i) {
    return i < g_count ? g_entries[i] : nullptr;
}

// Story file systems

StoryPrimaryKind chooseStoryPrimaryKind(const char* manifest, const char* storyConfig) {
    bool hasManifest = manifest != nullptr && manifest[0] != 0;
    bool hasConfig = storyConfig != nullptr && storyConfig[0] != 0;
    // A manifest outranks the config. "a.kqp" gives Package and "a.json" gives Network. Without a
    // manifest, a config gives Network, and neither gives Local. The endings are compared
    // case-sensitively and must close the name.
    if (hasManifest) {
        if (stringEndsWith(manifest, ".kqp") || stringEndsWith(manifest, ".kqp.autogz")) {
            return StoryPrimaryKind::Package;
        }
        return StoryPrimaryKind::Network;
    }
    return hasConfig ? StoryPrimaryKind::Network : StoryPrimaryKind::Local;
}

bool configureStoryFileSystems(const char* manifest, const char* storyConfig) {
    FileSystem* found = findKind("NestedFileSystem");
    // findKind goes by name, so the record itself is checked before the static_cast below.
    if (found == nullptr || !chainHolds(found->getType(), NestedFileSystem::typeRecord())) {
        logError("configureStoryFileSystems: no NestedFileSystem is registered\n");
        return false;
    }
    NestedFileSystem* nested = static_cast<NestedFileSystem*>(found);
    FileSystem* secondary = findKind("InternalFileSystem");
    FileSystem* primary = nullptr;
    switch (chooseStoryPrimaryKind(manifest, storyConfig)) {
    case StoryPrimaryKind::Package:
        primary = findKind("PackageFileSystem");
        break;
    case StoryPrimaryKind::Network:
        primary = findKind("NetworkFileSystem");
        break;
    case StoryPrimaryKind::Local:
        primary = FileSystemRegistry::findLocalFileSystem();
        break;
    }
    nested->setPair(primary, secondary);
    // nested came out of the table, so this at most swaps two entries and cannot fail for lack of
    // room.
    return FileSystemRegistry::setDefault(nested);
}

// Path helpers

PathParts::~PathParts() {
    std::free(m_block);
}

void PathParts::set(const char* path) {
    std::free(m_block);
    m_block = nullptr;
    m_directory = m_baseName = m_extension = m_fullPath = nullptr;

    const char* text = path != nullptr ? path : "";
    // The leading "./" guarantees a slash to cut at: "data.txt" becomes "./data.txt", with
    // directory ".", base name "data" and extension "txt".
    bool addDot = std::strchr(text, '/') == nullptr;
    size_t length = std::strlen(text) + (addDot ? 2 : 0);
    // Two copies of the working text: one to cut into parts, one whole.
    char* block = static_cast<char*>(std::malloc(2 * (length + 1)));
    // The parts were set to null above and stay so when memory runs out.
    if (block == nullptr) {
        return;
    }
    char* parts = block;
    char* whole = block + length + 1;
    if (addDot) {
        std::memcpy(whole, "./", 2);
        std::memcpy(whole + 2, text, length - 2 + 1);
    } else {
        std::memcpy(whole, text, length + 1);
    }
    std::memcpy(parts, whole, length + 1);

    char* slash = std::strrchr(parts, '/');
    *slash = 0;
    char* name = slash + 1;
    // Searched from the name on, so a dot in a directory does not count: "a.b/c" has no extension
    // and leaves it null. "x.tar.gz" splits into "x.tar" and "gz".
    char* dot = std::strrchr(name, '.');
    if (dot != nullptr) {
        *dot = 0;
        m_extension = dot + 1;
    }
    m_block = block;
    m_directory = parts;
    m_baseName = name;
    m_fullPath = whole;
}

String normalizePath(const String& path) {
    const char* text = path.text();
    const char* start = text;
    while (*start != 0 && std::isspace(static_cast<unsigned char>(*start))) {
        ++start;
    }
    const char* end = start + std::strlen(start);
    while (end > start && std::isspace(static_cast<unsigned char>(end[-1]))) {
        --end;
    }
    // An empty or all-blank path comes back unchanged, without asking the system.
    if (end == start) {
        return path;
    }
    String trimmed(start);
    trimmed.buffer()[end - start] = 0;
    // realpath resolves links and ".." and needs the path to exist; when it fails, the result is
    // an empty string. It allocates its answer with malloc, hence the free below.
    char* resolved = realpath(trimmed.text(), nullptr);
    if (resolved == nullptr) {
        return String("");
    }
    String result(resolved);
    std::free(resolved);
    return result;
}

String pathDirectory(const String& path) {
    String result(path.text());
    const char* slash = std::strrchr(result.text(), '/');
    // Without a slash the whole path comes back, where PathParts would give "."; "/a" gives an
    // empty string.
    if (slash != nullptr) {
        result.buffer()[slash - result.text()] = 0;
    }
    return result;
}

bool stringEndsWith(const char* text, const char* suffix) {
    if (text == nullptr || suffix == nullptr) {
        return false;
    }
    size_t textLength = std::strlen(text);
    size_t suffixLength = std::strlen(suffix);
    // The length test comes first, so the comparison never starts before text. An empty suffix
    // matches any text.
    return textLength >= suffixLength && std::memcmp(text + textLength - suffixLength, suffix, suffixLength) == 0;
}

} // namespace kelvo
