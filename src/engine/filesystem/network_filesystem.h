#pragma once
// The read-only file system of a story delivered as zip chunk archives.
//
// The story manager registers every file of the manifest (name, size, the id
// of the archive that holds it) before the archives exist, mounts each
// archive under its id as it arrives, and unmounts everything at the end.
// Files are found by the FNV-1a hash of their path (names that hash alike are
// one file), and a path names the same entry inside its archive. A file too
// large for one archive is stored as parts "name.1", "name.2", ... (possibly
// in different archives) and reads as one file of the plain name.
//
// Every open gets a handle of its own (a counter, never 0) with its own entry
// stream and position, so two readers of one file never disturb each other.
// Names are only hashed; the only paths that reach the disk are those given
// to mount. One mutex serialises every table and every libzip call.

#include "engine/core/thread.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/live_key_map.h"
#include "engine/filesystem/pointer_map.h"
#include "engine/filesystem/zip_archive.h"

namespace kelvo {

class NetworkFileSystem : public FileSystem {
public:
    KELVO_DECLARE_TYPE();

    // Takes the registered LocalFileSystem (when there is one) for deleting
    // archives at unmount.
    NetworkFileSystem();
    ~NetworkFileSystem() override;

    // Story-manager operations.

    // Registers or replaces the file name. A name ending in '.' and a part
    // number N >= 1 (decimal digits that fit 32 bits) is also part N of the
    // file named by the text before that '.'.
    void addFile(const char* name, u64 size, u32 archiveId);
    // Forgets the file name (and its place in a split file).
    void removeFile(const char* name);
    // Opens the zip file at path and mounts it as archiveId, replacing an
    // archive mounted under that id (handles reading the old one are
    // forgotten first). False, with nothing changed, when path is no zip.
    bool mount(const char* path, u32 archiveId, bool deleteOnUnmount);
    // True when the archive of name's record is mounted; for a split file,
    // when the archives of all its registered parts are.
    bool isMounted(const char* name);
    // Forgets every file and handle, closes every archive and deletes the
    // files of those mounted with deleteOnUnmount (by the path given to mount).
    void unmountAll();

    // FileSystem.

    i32 status() override { return 0; }
    // 1 for a registered file or split file (mounted or not), else 0.
    u32 pathType(const char* path) override;
    // The declared size; 0 when unknown; 0xFFFFFFFF when it does not fit.
    u32 fileSize(const char* path) override;
    // The mode is ignored: read only.
    u64 open(const char* path, const char* mode) override;
    bool close(u64 handle) override;
    i32 read(void* dest, u32 size, u32 count, u64 handle) override;
    // A negative offset fails.
    bool seek(u64 handle, i32 offset, u32 whence) override;
    u32 tell(u64 handle) override;
    // Always false: the end shows as a short read.
    bool eof(u64) override { return false; }
    // False for a split file's name; otherwise the entry read whole.
    bool readText(String* out, const char* path) override;
    bool readBinary(Buffer* out, const char* path) override;

    // Nothing to do on a read-only file system.
    bool makeDir(const char*, u32) override { return false; }
    bool makeDirs(const char*) override { return false; }
    i32 chmod(const char*, u32) override { return -1; }
    bool flush(u64) override { return false; }
    i32 printf(u64 handle, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    i32 vprintf(u64 handle, const char* format, va_list args) override __attribute__((format(printf, 3, 0)));
    i32 write(const void*, u32, u32, u64) override { return 0; }
    bool fileTime(const char*, u64*) override { return false; }
    bool changeDir(const char*) override { return false; }
    bool currentDir(char*, u32) override { return false; }
    u32 listFiles(Array<String>*, const char*, const char*, bool) override { return 0; }
    bool remove(const char*) override { return false; }
    bool writeText(const char*, const char*) override { return false; }
    bool writeBinary(const char*, const void*, u32) override { return false; }

    // Open handles (for tests and diagnostics).
    u32 openCount();

    NetworkFileSystem(const NetworkFileSystem&) = delete;
    NetworkFileSystem& operator=(const NetworkFileSystem&) = delete;

private:
    struct FileRecord {
        String name;
        u64 size = 0;      // from the manifest
        u32 archiveId = 0;
    };
    struct MountedArchive {
        String path;
        ZipArchive archive;
        u32 archiveId = 0;
        bool deleteOnUnmount = false;
    };
    struct SplitFile {
        u64 totalSize = 0;             // sum of the registered parts' sizes
        PointerMap<FileRecord> parts{1}; // part index k -> the record of part k + 1
    };
    // One open: its own reader and, for a split file, its own position.
    struct OpenFile {
        u64 handle = 0;
        u32 nameHash = 0;      // the path opened
        bool split = false;
        u32 archiveId = 0;     // the archive the reader reads
        u32 part = 0;          // split: the part the reader reads
        u64 position = 0;      // split: byte position in the joined file
        ZipEntry reader;
    };

    // All of these expect m_mutex held.
    void removePartLocked(const char* name);
    ZipEntry* findEntryLocked(const FileRecord* record);
    // The entry of a file that is not split in parts, or null.
    ZipEntry* wholeEntryLocked(const char* path);
    bool locateLocked(const SplitFile* split, u64 position, u32* part, u64* offset) const;
    bool bindPartLocked(OpenFile* file, const SplitFile* split, u32 part);
    OpenFile* findOpenLocked(u64 handle) const;
    void insertOpenLocked(OpenFile* file);
    void eraseOpenLocked(OpenFile* file);
    void forgetHandlesLocked(u32 archiveId, bool all);
    u64 readSplitLocked(OpenFile* file, u8* dest, u64 wanted);
    bool seekSplitLocked(OpenFile* file, i32 offset, u32 whence);
    void deleteFilesLocked();

    FileSystem* m_local = nullptr;
    Mutex m_mutex;
    PointerMap<MountedArchive> m_archives;  // archive id -> mount
    PointerMap<FileRecord> m_files;         // FNV-1a of the name -> record
    PointerMap<SplitFile> m_splitFiles;     // FNV-1a of the plain name -> parts
    LiveKeyMap<OpenFile*> m_openFiles;      // handle -> open
    u64 m_nextHandle = 1;
};

} // namespace kelvo
