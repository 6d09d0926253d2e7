#pragma once
// The files shipped in the host application's own package, under its folder
// "/assets/kqp/": read-only, through JNI, from a java/util/zip/ZipFile opened
// on the package (the host context's getApplicationInfo().sourceDir) when the
// file system is made. It is the secondary of the stacked story file system:
// the engine's own content ("common/...") comes from here.
//
// Every operation that calls Java runs in a local reference frame of 8 on the
// calling thread's environment; any pending Java exception is logged, cleared
// and read as "nothing there". Without a JVM, a host context or a readable
// package the file system is empty. Asset paths are relative and never hold a
// ".." component. Handles are 1, 2, 3 ... in the order of opening; one mutex
// guards the handle records, which the load queue, the render thread and the
// prepare thread all reach.

#include "engine/core/thread.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/live_key_map.h"

#include <jni.h>

namespace kelvo {

class InternalFileSystem : public FileSystem {
public:
    KELVO_DECLARE_TYPE();

    // Opens the host package; an empty file system when it cannot.
    InternalFileSystem();
    // Drops the package and every open stream.
    ~InternalFileSystem() override;

    // True when the package was opened.
    bool hasPackage() const;

    i32 status() override { return 0; }
    // 0 nothing there, 1 a file, 2 a directory entry.
    u32 pathType(const char* path) override;
    // The entry's uncompressed size; 0xFFFFFFFF when there is none.
    u32 fileSize(const char* path) override;
    // An input stream over the entry (the mode is ignored: assets are read
    // only); 0 when there is no such entry.
    u64 open(const char* path, const char* mode) override;
    bool close(u64 handle) override;
    // Forward by skipping; backward by reopening the entry and skipping from
    // its start. A target before the start fails.
    bool seek(u64 handle, i32 offset, u32 whence) override;
    u32 tell(u64 handle) override;
    bool eof(u64 handle) override;
    // Whole items read from the entry's stream; -1 for an unknown handle.
    i32 read(void* dest, u32 size, u32 count, u64 handle) override;

    i32 write(const void*, u32, u32, u64) override { return -1; }
    i32 printf(u64, const char*, ...) override __attribute__((format(printf, 3, 4))) { return -1; }
    i32 vprintf(u64, const char*, va_list) override __attribute__((format(printf, 3, 0))) { return -1; }
    i32 chmod(const char*, u32) override { return -1; }
    bool makeDir(const char*, u32) override { return false; }
    bool makeDirs(const char*) override { return false; }
    bool flush(u64) override { return false; }
    bool fileTime(const char*, u64*) override { return false; }
    bool changeDir(const char*) override { return false; }
    bool currentDir(char*, u32) override { return false; }
    u32 listFiles(Array<String>*, const char*, const char*, bool) override { return 0; }
    bool remove(const char*) override { return false; }

    // Open handles, for tests.
    u32 openCount();

    InternalFileSystem(const InternalFileSystem&) = delete;
    InternalFileSystem& operator=(const InternalFileSystem&) = delete;

private:
    // One open asset: all of a handle's records in one entry.
    struct OpenAsset {
        jobject stream = nullptr; // global reference to the entry's InputStream
        String path;              // for reopening on a backward seek
        u32 position = 0;         // bytes consumed from the stream
        u32 size = 0;             // the entry's uncompressed size
    };
    struct State {
        Mutex mutex;
        jobject zipFile = nullptr; // global reference
        u32 nextHandle = 1;
        LiveKeyMap<OpenAsset*> open; // whole handle -> its records
    };

    // The entry of path (a local reference), or null. Under the mutex.
    jobject findEntry(JNIEnv* env, const char* path);
    // A global reference to a new input stream over entry, or null.
    jobject openStream(JNIEnv* env, jobject entry);
    // Skips up to n bytes of asset's stream; the bytes skipped.
    u32 skip(JNIEnv* env, OpenAsset* asset, u64 n);
    // Drops a record and its stream. Under the mutex.
    void release(JNIEnv* env, u64 handle, OpenAsset* asset);

    State* m_state;
};

} // namespace kelvo
