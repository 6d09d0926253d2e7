#pragma once
// Two file systems stacked into one: a primary with the story's own files and
// a secondary with the host package's assets. Path questions go to the
// primary first and to the secondary when the primary has no answer (a
// missing file system is skipped, as if it had none).
//
// Handles are the nested file system's own (a counter, never 0), each mapped
// to the child that opened the file and the child's handle, so children whose
// handle values meet never reach each other's files. Give a nested handle
// back only to the nested file system. The handle table has its own mutex;
// the children guard their own state.

#include "engine/core/thread.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/live_key_map.h"

namespace kelvo {

class NestedFileSystem : public FileSystem {
public:
    KELVO_DECLARE_TYPE();

    NestedFileSystem();
    ~NestedFileSystem() override;

    // Either may be null. Not owned. Open handles keep their child.
    void setPair(FileSystem* primary, FileSystem* secondary);
    FileSystem* primary() const { return m_primary; }
    FileSystem* secondary() const { return m_secondary; }

    // The primary's status unless it is 1 (or there is no primary); then the
    // secondary's, or 1 without one.
    i32 status() override;
    u32 pathType(const char* path) override;
    // The primary's answer unless it is 0xFFFFFFFF.
    u32 fileSize(const char* path) override;
    u64 open(const char* path, const char* mode) override;
    bool close(u64 handle) override;
    // Both are asked; true when either succeeded.
    bool makeDir(const char* path, u32 mode) override;
    bool makeDirs(const char* path) override;
    // Both are asked; -1 only when every present file system failed.
    i32 chmod(const char* path, u32 mode) override;
    bool flush(u64 handle) override;
    i32 printf(u64 handle, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    i32 vprintf(u64 handle, const char* format, va_list args) override __attribute__((format(printf, 3, 0)));
    // -1 for a handle this file system did not give out.
    i32 read(void* dest, u32 size, u32 count, u64 handle) override;
    i32 write(const void* src, u32 size, u32 count, u64 handle) override;
    bool seek(u64 handle, i32 offset, u32 whence) override;
    u32 tell(u64 handle) override;
    // True for an unknown handle.
    bool eof(u64 handle) override;
    bool fileTime(const char* path, u64* mtime) override;
    bool changeDir(const char* path) override;
    bool currentDir(char* buffer, u32 size) override;
    u32 listFiles(Array<String>* out, const char* dir, const char* extension, bool recursive) override;
    bool remove(const char* path) override;
    // Out is restored before the secondary is asked.
    bool readText(String* out, const char* path) override;
    bool writeText(const char* path, const char* text) override;
    bool readBinary(Buffer* out, const char* path) override;
    bool writeBinary(const char* path, const void* data, u32 size) override;

    // Handles open through this file system.
    u32 openCount();

    NestedFileSystem(const NestedFileSystem&) = delete;
    NestedFileSystem& operator=(const NestedFileSystem&) = delete;

private:
    struct Owner {
        u64 handle = 0;         // ours
        FileSystem* child = nullptr;
        u64 childHandle = 0;
    };

    // The child and its handle for one of ours; false when unknown.
    bool resolve(u64 handle, FileSystem** child, u64* childHandle);

    FileSystem* m_primary = nullptr;
    FileSystem* m_secondary = nullptr;
    Mutex m_mutex;                 // guards the table and the counter
    LiveKeyMap<Owner*> m_owners;   // our handle -> owner
    u64 m_nextHandle = 1;
};

} // namespace kelvo
