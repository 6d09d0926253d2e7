#pragma once
// The file system over the device's own storage, through the C library and
// POSIX. Paths go to the C library unchanged (relative ones from the current
// directory); it takes any path, so callers confine paths from content first
// (path_confine.h). A handle is the C library's FILE* widened to u64.

#include "engine/filesystem/filesystem.h"

namespace kelvo {

class LocalFileSystem : public FileSystem {
public:
    KELVO_DECLARE_TYPE();

    i32 status() override { return 0; }
    u32 pathType(const char* path) override;
    // 0 for a directory or a missing file; 0xFFFFFFFF from 2 GiB on.
    u32 fileSize(const char* path) override;
    u64 open(const char* path, const char* mode) override;
    bool close(u64 handle) override;
    // True when made, or when the name is already a directory.
    bool makeDir(const char* path, u32 mode) override;
    // Splits at '/' and '\'; an absolute path starts from "/".
    bool makeDirs(const char* path) override;
    i32 chmod(const char* path, u32 mode) override;
    bool flush(u64 handle) override;
    i32 printf(u64 handle, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    i32 vprintf(u64 handle, const char* format, va_list args) override __attribute__((format(printf, 3, 0)));
    i32 read(void* dest, u32 size, u32 count, u64 handle) override;
    i32 write(const void* src, u32 size, u32 count, u64 handle) override;
    bool seek(u64 handle, i32 offset, u32 whence) override;
    // 0xFFFFFFFF from 2 GiB on.
    u32 tell(u64 handle) override;
    bool eof(u64 handle) override;
    bool fileTime(const char* path, u64* mtime) override;
    bool changeDir(const char* path) override;
    bool currentDir(char* buffer, u32 size) override;
    // Entries are "dir/name" (the bare name for a null dir). A file is listed
    // unless the text after its path's last '.' differs from extension.
    // Recursion skips "." and ".." and never enters a symbolic link; an entry
    // whose path would pass 4095 characters is skipped.
    u32 listFiles(Array<String>* out, const char* dir, const char* extension, bool recursive) override;
    bool remove(const char* path) override;

    // The name under which the C library opens path: path itself.
    virtual const char* localPath(const char* path) { return path; }
};

} // namespace kelvo
