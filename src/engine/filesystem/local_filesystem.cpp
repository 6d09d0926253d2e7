/*
 * Turns each file system call into a few C library or POSIX calls and folds their failures into
 * plain results: 0, false, -1 or 0xFFFFFFFF. The class keeps no state of its own; what lasts
 * between calls is the FILE* inside the handle, from open to close. The path calls rest on
 * pathType, which makeDir uses to check an existing name and listFiles uses to sort entries into
 * files and directories.
 */
#include "engine/filesystem/local_filesystem.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kelvo {

KELVO_DEFINE_TYPE(LocalFileSystem, "LocalFileSystem", FileSystem::typeRecord())

namespace {

constexpr u32 kUnknownSize = 0xFFFFFFFFu;
// Entry paths of listFiles, terminator included.
constexpr size_t kMaxEntryPath = 4096;

// Undoes the widening in open. The value cannot be checked here, so a handle that is closed or
// came from another file system must not be passed in.
FILE* fileOf(u64 handle) {
    return reinterpret_cast<FILE*>(static_cast<uintptr_t>(handle));
}

// Positions and sizes from 2 GiB on do not fit the interface's 32 bits.
u32 narrowPosition(off_t value) {
    // 2147483647 passes through, 2147483648 becomes kUnknownSize, and so does the -1 of a failing
    // ftello.
    return value < 0 || value > 0x7FFFFFFF ? kUnknownSize : static_cast<u32>(value);
}

// fread/fwrite results are i32; never ask for more items than that holds.
size_t itemLimit(u32 count) {
    return count > 0x7FFFFFFFu ? 0x7FFFFFFFu : count;
}

} // namespace

u32 LocalFileSystem::pathType(const char* path) {
    struct stat info;
    // stat follows symbolic links, so a link to a directory counts as 2 and a dangling link as 0.
    // Whatever exists and is no directory, a device or pipe included, counts as 1.
    if (path == nullptr || stat(path, &info) != 0) {
        return 0;
    }
    return S_ISDIR(info.st_mode) ? 2 : 1;
}

u32 LocalFileSystem::fileSize(const char* path) {
    struct stat info;
    if (path == nullptr || stat(path, &info) != 0 || S_ISDIR(info.st_mode)) {
        return 0;
    }
    return narrowPosition(info.st_size);
}

u64 LocalFileSystem::open(const char* path, const char* mode) {
    if (path == nullptr || mode == nullptr) {
        return 0;
    }
    return static_cast<u64>(reinterpret_cast<uintptr_t>(std::fopen(path, mode)));
}

bool LocalFileSystem::close(u64 handle) {
    // fclose writes out buffered data first, so false can mean that earlier writes were lost. The
    // handle is dead either way and must not be closed again.
    return handle != 0 && std::fclose(fileOf(handle)) == 0;
}

bool LocalFileSystem::makeDir(const char* path, u32 mode) {
    if (path == nullptr) {
        return false;
    }
    if (mkdir(path, static_cast<mode_t>(mode)) == 0) {
        return true;
    }
    // EEXIST is also set when a plain file has the name, hence the second test. errno is read
    // first because the stat inside pathType may overwrite it.
    return errno == EEXIST && pathType(path) == 2;
}

bool LocalFileSystem::makeDirs(const char* path) {
    if (path == nullptr) {
        return false;
    }
    String whole(path);
    String* components = nullptr;
    u32 count = whole.split("/\\", &components);
    String accumulated(path[0] == '/' || path[0] == '\\' ? "/" : "");
    bool ok = true;
    // For "a/b" this makes "a", then "a/b"; parts that already exist pass through makeDir. The
    // first failure ends the loop but leaves the directories made so far, and the array from split
    // is still freed below.
    for (u32 i = 0; i < count && ok; ++i) {
        accumulated.append(components[i]);
        ok = makeDir(accumulated.text(), 0700);
        accumulated.append("/");
    }
    delete[] components;
    return ok;
}

i32 LocalFileSystem::chmod(const char* path, u32 mode) {
    if (path == nullptr) {
        return -1;
    }
    // The leading :: picks the POSIX function; without it the name would find this method.
    return ::chmod(path, static_cast<mode_t>(mode)) == 0 ? 0 : -1;
}

bool LocalFileSystem::flush(u64 handle) {
    return handle != 0 && std::fflush(fileOf(handle)) == 0;
}

i32 LocalFileSystem::printf(u64 handle, const char* format, ...) {
    va_list args;
    va_start(args, format);
    i32 written = vprintf(handle, format, args);
    va_end(args);
    return written;
}

i32 LocalFileSystem::vprintf(u64 handle, const char* format, va_list args) {
    if (handle == 0 || format == nullptr) {
        return -1;
    }
    int written = std::vfprintf(fileOf(handle), format, args);
    return written < 0 ? -1 : written;
}

i32 LocalFileSystem::read(void* dest, u32 size, u32 count, u64 handle) {
    if (size == 0 || count == 0 || handle == 0) {
        return 0;
    }
    // Only whole items count: 10 bytes left, read in items of 4, give 2. A short count means the
    // end of the file or an error, and eof tells which.
    return static_cast<i32>(std::fread(dest, size, itemLimit(count), fileOf(handle)));
}

i32 LocalFileSystem::write(const void* src, u32 size, u32 count, u64 handle) {
    if (size == 0 || count == 0 || handle == 0) {
        return 0;
    }
    return static_cast<i32>(std::fwrite(src, size, itemLimit(count), fileOf(handle)));
}

bool LocalFileSystem::seek(u64 handle, i32 offset, u32 whence) {
    if (handle == 0) {
        return false;
    }
    // Any whence other than 1 or 2 counts from the start of the file.
    int origin = whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET;
    return fseeko(fileOf(handle), offset, origin) == 0;
}

u32 LocalFileSystem::tell(u64 handle) {
    if (handle == 0) {
        return kUnknownSize;
    }
    return narrowPosition(ftello(fileOf(handle)));
}

bool LocalFileSystem::eof(u64 handle) {
    // Turns true only after a read has tried to pass the end. Reading exactly the last byte leaves
    // it false.
    return handle != 0 && std::feof(fileOf(handle)) != 0;
}

bool LocalFileSystem::fileTime(const char* path, u64* mtime) {
    struct stat info;
    if (path == nullptr || stat(path, &info) != 0) {
        return false;
    }
    if (mtime != nullptr) {
        *mtime = static_cast<u64>(info.st_mtime);
    }
    return true;
}

bool LocalFileSystem::changeDir(const char* path) {
    // The current directory belongs to the whole process, so this changes what relative paths mean
    // on every thread.
    return path != nullptr && chdir(path) == 0;
}

bool LocalFileSystem::currentDir(char* buffer, u32 size) {
    return buffer != nullptr && size > 0 && getcwd(buffer, size) != nullptr;
}

u32 LocalFileSystem::listFiles(Array<String>* out, const char* dir, const char* extension, bool recursive) {
    if (out == nullptr) {
        return 0;
    }
    DIR* handle = opendir(dir != nullptr ? dir : ".");
    if (handle == nullptr) {
        return 0;
    }
    u32 listed = 0;
    char entryPath[kMaxEntryPath];
    while (const dirent* entry = readdir(handle)) {
        // With a null dir the first level gives bare names, but recursion passes entryPath as dir,
        // so deeper files come out as "sub/name".
        int length = dir != nullptr ? std::snprintf(entryPath, sizeof(entryPath), "%s/%s", dir, entry->d_name)
                                    : std::snprintf(entryPath, sizeof(entryPath), "%s", entry->d_name);
        if (length < 0 || static_cast<size_t>(length) >= sizeof(entryPath)) {
            continue; // a cut path would name another file
        }
        u32 type = pathType(entryPath);
        if (type == 2) {
            if (!recursive || std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
                continue;
            }
            struct stat link;
            // lstat is needed because pathType has already followed the link and reports its
            // target. Links to files have type 1 and are listed as usual.
            if (lstat(entryPath, &link) != 0 || S_ISLNK(link.st_mode)) {
                continue; // a link may lead back up the tree
            }
            listed += listFiles(out, entryPath, extension, true);
        } else if (type == 1) {
            const char* dot = std::strrchr(entryPath, '.');
            // The extension is given without its dot and case matters: "a.tar.gz" is compared as
            // "gz". A null extension lists every file.
            if (extension != nullptr && dot != nullptr && std::strcmp(dot + 1, extension) != 0) {
                continue;
            }
            out->pushBack(String(entryPath));
            ++listed;
        }
    }
    // Each level of recursion keeps its directory open until here, so the depth of the tree sets
    // how many are open at once.
    closedir(handle);
    return listed;
}

bool LocalFileSystem::remove(const char* path) {
    return path != nullptr && std::remove(path) == 0;
}

} // namespace kelvo
