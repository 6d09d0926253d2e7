#pragma once
// The file-system interface every file of the engine goes through, the
// process-wide registry of file systems, the story file-system selection and
// the path helpers used with them.
//
// Paths are C strings with '/' between directories. A handle is a u64 chosen
// by the implementation; 0 is never valid, and a handle goes back only to the
// file system that made it. Paths and other outside texts are never formats:
// pass them to printf/vprintf as "%s" arguments.

#include "engine/core/array.h"
#include "engine/core/string.h"
#include "engine/core/typerecord.h"
#include "engine/core/types.h"

#include <cstdarg>

namespace kelvo {

class Buffer;

class FileSystem {
public:
    static const TypeRecord* typeRecord();
    virtual const TypeRecord* getType() const { return typeRecord(); }
    virtual ~FileSystem();

    // 0 when usable; streams refuse every operation on anything else.
    virtual i32 status() = 0;
    // 0 nothing there, 1 a file, 2 a directory.
    virtual u32 pathType(const char* path) = 0;
    // Bytes; 0 (or 0xFFFFFFFF where an implementation says so) when unknown.
    virtual u32 fileSize(const char* path) = 0;
    // mode as for fopen ("r", "rb", "w", "wb", "w+b"); 0 on failure.
    virtual u64 open(const char* path, const char* mode) = 0;
    virtual bool close(u64 handle) = 0;
    // One directory with the given permission bits.
    virtual bool makeDir(const char* path, u32 mode) = 0;
    // Every missing directory of path, permission 0700.
    virtual bool makeDirs(const char* path) = 0;
    // 0 on success, -1 on failure.
    virtual i32 chmod(const char* path, u32 mode) = 0;
    virtual bool flush(u64 handle) = 0;
    // Characters written, -1 on failure.
    virtual i32 printf(u64 handle, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual i32 vprintf(u64 handle, const char* format, va_list args) __attribute__((format(printf, 3, 0))) = 0;
    // Whole items; -1 where the implementation cannot read.
    virtual i32 read(void* dest, u32 size, u32 count, u64 handle) = 0;
    virtual i32 write(const void* src, u32 size, u32 count, u64 handle) = 0;
    // whence 0 from the start, 1 from the current position, 2 from the end.
    virtual bool seek(u64 handle, i32 offset, u32 whence) = 0;
    // Position; 0xFFFFFFFF on failure.
    virtual u32 tell(u64 handle) = 0;
    virtual bool eof(u64 handle) = 0;
    // Last modification in seconds since the epoch.
    virtual bool fileTime(const char* path, u64* mtime) = 0;
    virtual bool changeDir(const char* path) = 0;
    virtual bool currentDir(char* buffer, u32 size) = 0;
    // Appends the matching file paths to out; returns how many were appended.
    // dir null means the current directory; extension (without the dot) null
    // means every file.
    virtual u32 listFiles(Array<String>* out, const char* dir, const char* extension, bool recursive) = 0;
    // Deletes a file.
    virtual bool remove(const char* path) = 0;

    // Whole-file helpers, built only on open, seek, tell, read, write, close
    // and makeDirs of the implementation.
    //
    // The whole file as text in out (cleared first). True only when the
    // whole file, at least one byte, was read.
    virtual bool readText(String* out, const char* path);
    // Creates the file (and its directory) from text. True when the text was
    // written; the empty text creates or truncates the file and gives false.
    virtual bool writeText(const char* path, const char* text);
    // Appends the whole file to out, growing it by Buffer::reserveAppend
    // (exact). True only when the whole file, at least one byte, was read; on
    // failure out is as it was.
    virtual bool readBinary(Buffer* out, const char* path);
    // As writeText with the given bytes.
    virtual bool writeBinary(const char* path, const void* data, u32 size);
};

// The process-wide table of file systems; entry 0 is the default. The table
// owns its entries. No lock: it is filled and emptied by the engine object's
// construction and destruction, and changed by the story preparation before
// any loader thread runs.
class FileSystemRegistry {
public:
    static constexpr u32 kCapacity = 8;

    // Entry 0, or null when the table is empty.
    static FileSystem* getDefault();
    // The first entry whose type record, or one of whose parents, has the
    // hash of type; null for a null type or no match.
    static FileSystem* findByType(const TypeRecord* type);
    // The first entry that really is a LocalFileSystem (its record chain holds
    // LocalFileSystem's own record, not only an equal hash); null when none.
    static FileSystem* findLocalFileSystem();
    // Appends fs and takes ownership. Refuses (false) a null fs, one whose
    // type is already registered, and a full table (an error line); a
    // refused fs stays the caller's unless it was itself already registered.
    static bool registerFileSystem(FileSystem* fs);
    // Makes fs entry 0: a registered fs swaps places with the old default; an
    // unregistered one is taken over and the old default moves to the end.
    // False (nothing changed, the caller keeps fs) for null or a full table
    // (an error line).
    static bool setDefault(FileSystem* fs);
    // Creates and registers the engine's default file systems.
    static void createDefaults();
    // Deletes every entry from the last to the first.
    static void destroyAll();

    static u32 count();
    // Entry i, or null past the end.
    static FileSystem* get(u32 i);
};

// The kind of file system that holds a story's own files.
enum class StoryPrimaryKind : u32 {
    Local,   // no addresses: files on the device
    Network, // chunk archives fetched from a manifest or story configuration
    Package, // one ".kqp" story package
};

// Chooses the primary from the manifest and story configuration addresses
// (null reads as empty): a manifest ending in ".kqp" or ".kqp.autogz"
// (case-sensitive) is a package, any other manifest or a configuration alone
// is network, neither is local.
StoryPrimaryKind chooseStoryPrimaryKind(const char* manifest, const char* storyConfig);

// Stacks the registered nested file system over the primary that suits the
// two addresses and over the host package's assets, and makes it the
// default. Without a registered nested file system: an error line and false.
bool configureStoryFileSystems(const char* manifest, const char* storyConfig);

// A path split into its directory, base name and extension. A path without
// '/' is read as "./path", so its directory is ".". The path is split at its
// last '/', the name after it at its last '.': "a.b/c" has the directory
// "a.b", the base name "c" and no extension.
class PathParts {
public:
    PathParts() = default;
    explicit PathParts(const char* path) { set(path); }
    ~PathParts();

    // Splits path (null reads as ""), dropping an earlier split.
    void set(const char* path);

    // Null before the first set.
    const char* directory() const { return m_directory; }
    // Null when the path holds no '/' (never after the "./" rule).
    const char* baseName() const { return m_baseName; }
    // Null without an extension dot.
    const char* extension() const { return m_extension; }
    // The unsplit working text.
    const char* fullPath() const { return m_fullPath; }

    PathParts(const PathParts&) = delete;
    PathParts& operator=(const PathParts&) = delete;

private:
    char* m_block = nullptr;
    const char* m_directory = nullptr;
    const char* m_baseName = nullptr;
    const char* m_extension = nullptr;
    const char* m_fullPath = nullptr;
};

// Trims white space; a blank path comes back unchanged; otherwise the C
// library's canonical absolute path (links, "." and ".." resolved), or the
// empty String when it cannot be resolved.
String normalizePath(const String& path);

// The text before the last '/'; the whole path without one; "" when the only
// '/' is the first character.
String pathDirectory(const String& path);

// True when text ends with suffix, compared byte for byte (case-sensitive);
// false when either is null or text is shorter.
bool stringEndsWith(const char* text, const char* suffix);

// The 64-to-32-bit mix that keys open handles and cache ranges.
constexpr u32 fastHashU64(u64 x) {
    u64 h = (x ^ (x >> 23)) * 0x2127599BF4325C37ull;
    h ^= h >> 47;
    return static_cast<u32>(h - (h >> 32));
}

} // namespace kelvo
