/*
 * Serves a story's files out of mounted zip archives, looked up by name hash. Registration fills
 * the file and split-file tables and mounting fills the archive table; open brings them together
 * by going from a record to its archive and then to the entry of that name. Registration and
 * mounting may therefore come in either order, as long as both precede the open. Each open gets an
 * object with its own entry reader, which read, seek, tell and close find by handle. For a split
 * file that object also holds the position in the joined file, and the reader is bound to another
 * part when the position crosses into it.
 */
#include "engine/filesystem/network_filesystem.h"

#include "engine/core/array.h"
#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/filesystem/stream.h"

#include <cstring>

namespace kelvo {

KELVO_DEFINE_TYPE(NetworkFileSystem, "NetworkFileSystem", FileSystem::typeRecord());

namespace {

// A split part's name is "<file>.<N>" with N >= 1: the decimal digits after
// the last '.' (leading digits only) that fit 32 bits. Gives the plain file's
// hash and the part index N - 1.
bool parsePartName(const char* name, u32* fileHash, u32* partIndex) {
    // The last dot counts, so "clip.mp4.2" gives the hash of "clip.mp4" and index 1. "clip.mp4"
    // itself has no digit right after its last dot, leaves n at 0 and is an ordinary name.
    const char* dot = name != nullptr ? std::strrchr(name, '.') : nullptr;
    if (dot == nullptr) {
        return false;
    }
    // The range test after each digit keeps n within 32 bits before the next multiplication, so
    // the 64-bit sum cannot wrap however long the run of digits is.
    u64 n = 0;
    for (const char* p = dot + 1; *p >= '0' && *p <= '9'; ++p) {
        n = n * 10 + static_cast<u64>(*p - '0');
        if (n > 0xFFFFFFFFull) {
            return false;
        }
    }
    if (n < 1) {
        return false;
    }
    // The name is cut in a copy because the caller's string is const. The hash of the cut text
    // must equal the one open computes for the plain name, or the parts would not be found.
    String plain(name);
    plain.buffer()[dot - name] = 0;
    *fileHash = fnv1aHash(plain.text());
    *partIndex = static_cast<u32>(n - 1);
    return true;
}

} // namespace

NetworkFileSystem::NetworkFileSystem() {
    m_mutex.init(false);
    m_local = FileSystemRegistry::findLocalFileSystem();
}

NetworkFileSystem::~NetworkFileSystem() {
    // unmountAll locks m_mutex itself, so the mutex has to outlive this call.
    unmountAll();
    m_mutex.destroy();
}

// Story-manager operations

void NetworkFileSystem::addFile(const char* name, u64 size, u32 archiveId) {
    if (name == nullptr) {
        return;
    }
    MutexLock lock(m_mutex);
    u32 hash = fnv1aHash(name);
    FileRecord* record = m_files.find(hash);
    if (record != nullptr) {
        // A name that hashes alike replaces the record, and with it any part.
        removePartLocked(record->name.text());
    } else {
        record = new FileRecord();
        m_files.insert(hash, record);
    }
    // The new name goes in after removePartLocked has read the old one from the same record; the
    // other order would look for the wrong part.
    record->name.assign(name);
    record->size = size;
    record->archiveId = archiveId;

    u32 fileHash = 0;
    u32 partIndex = 0;
    if (!parsePartName(name, &fileHash, &partIndex)) {
        return;
    }
    // Whichever part is registered first creates the split file, so part 2 may arrive before part
    // 1.
    SplitFile* split = m_splitFiles.find(fileHash);
    if (split == nullptr) {
        split = new SplitFile();
        m_splitFiles.insert(fileHash, split);
    }
    // The part gets a record of its own, apart from the one in m_files, because each table deletes
    // what it holds.
    FileRecord* part = new FileRecord();
    part->name.assign(name);
    part->size = size;
    part->archiveId = archiveId;
    // insert hands back the record it displaced, whose size must leave the sum. Replacing a part
    // of 100 bytes by one of 120 in a total of 150 gives 150 - 100 + 120 = 170.
    if (FileRecord* replaced = split->parts.insert(partIndex, part)) {
        // Another spelling of the same part number ("a.01" after "a.1").
        split->totalSize -= replaced->size;
        delete replaced;
    }
    split->totalSize += size;
}

void NetworkFileSystem::removePartLocked(const char* name) {
    u32 fileHash = 0;
    u32 partIndex = 0;
    if (!parsePartName(name, &fileHash, &partIndex)) {
        return;
    }
    SplitFile* split = m_splitFiles.find(fileHash);
    if (split == nullptr) {
        return;
    }
    FileRecord* part = split->parts.find(partIndex);
    // The part may since have been registered under another spelling. Removing "a.1" must leave
    // the part alone when "a.01" now holds index 0, so the name hashes are compared as well.
    if (part != nullptr && fnv1aHash(part->name.text()) == fnv1aHash(name)) {
        split->parts.remove(partIndex);
        split->totalSize -= part->size;
        delete part;
    }
    // A split file exists just as long as it has a part. isMounted relies on this, since it would
    // answer true for an empty set of parts.
    if (split->parts.isEmpty()) {
        m_splitFiles.remove(fileHash);
        delete split;
    }
}

void NetworkFileSystem::removeFile(const char* name) {
    if (name == nullptr) {
        return;
    }
    MutexLock lock(m_mutex);
    u32 hash = fnv1aHash(name);
    FileRecord* record = m_files.find(hash);
    if (record == nullptr) {
        return;
    }
    // The stored name is used because it is the one that registered the part, and it is read
    // before the record that owns it is deleted. Handles already open stay in m_openFiles; a split
    // one reads 0 bytes once its last part is gone.
    removePartLocked(record->name.text());
    m_files.remove(hash);
    delete record;
}

bool NetworkFileSystem::mount(const char* path, u32 archiveId, bool deleteOnUnmount) {
    if (path == nullptr) {
        return false;
    }
    MutexLock lock(m_mutex);
    // The new archive is opened before the old one is touched, so a bad file leaves the current
    // mount and its handles as they were.
    MountedArchive* mounted = new MountedArchive();
    if (!mounted->archive.open(path)) {
        delete mounted; // the archive reader has logged why
        return false;
    }
    mounted->path.assign(path);
    mounted->archiveId = archiveId;
    mounted->deleteOnUnmount = deleteOnUnmount;
    // A split handle is dropped here if its reader is in this archive at the moment. One that is
    // reading a part elsewhere survives and finds the new archive when it reaches the part stored
    // there.
    MountedArchive* old = m_archives.find(archiveId);
    if (old != nullptr) {
        // Readers of the old archive must go before it closes.
        forgetHandlesLocked(archiveId, false);
        delete old;
    }
    m_archives.insert(archiveId, mounted);
    return true;
}

bool NetworkFileSystem::isMounted(const char* name) {
    if (name == nullptr) {
        return false;
    }
    MutexLock lock(m_mutex);
    u32 hash = fnv1aHash(name);
    // A record under the name itself settles the answer; the parts are looked at when there is
    // none.
    if (const FileRecord* record = m_files.find(hash)) {
        return m_archives.find(record->archiveId) != nullptr;
    }
    const SplitFile* split = m_splitFiles.find(hash);
    if (split == nullptr) {
        return false;
    }
    // The loader waits on this: every part must be readable, not only the first.
    bool all = true;
    split->parts.forEach([&](u32, FileRecord* part) {
        if (m_archives.find(part->archiveId) == nullptr) {
            all = false;
        }
    });
    return all;
}

void NetworkFileSystem::unmountAll() {
    MutexLock lock(m_mutex);
    // Handles go first because their readers work on the archives deleted further down.
    forgetHandlesLocked(0, true);
    m_files.forEach([](u32, FileRecord* record) { delete record; });
    m_files.clear();
    m_splitFiles.forEach([](u32, SplitFile* split) {
        split->parts.forEach([](u32, FileRecord* part) { delete part; });
        delete split;
    });
    m_splitFiles.clear();

    // Paths are copied out because each one dies with its mount, and the files are removed after
    // the archives that had them open are gone.
    Array<String> doomed;
    m_archives.forEach([&](u32, MountedArchive* mounted) {
        if (mounted->deleteOnUnmount) {
            doomed.pushBack(mounted->path);
        }
        delete mounted;
    });
    m_archives.clear();
    if (doomed.isEmpty()) {
        return;
    }
    // The local file system may have been registered after this object was built, so it is looked
    // up again.
    if (m_local == nullptr) {
        m_local = FileSystemRegistry::findLocalFileSystem();
    }
    for (const String& path : doomed) {
        if (m_local == nullptr || !m_local->remove(path.text())) {
            logError("NetworkFileSystem: cannot delete archive \"%s\"", path.text());
        }
    }
}

// Tables

ZipEntry* NetworkFileSystem::findEntryLocked(const FileRecord* record) {
    // Null stands for three cases alike: no record, an archive not mounted, or an archive without
    // that entry. Callers can pass the result of a table lookup straight in.
    MountedArchive* mounted = record != nullptr ? m_archives.find(record->archiveId) : nullptr;
    return mounted != nullptr ? mounted->archive.find(record->name.text()) : nullptr;
}

// The split test comes first, so the plain name of a split file gives null even if a whole file is
// registered under it too. A part's own name, such as "a.1", still gives its entry.
ZipEntry* NetworkFileSystem::wholeEntryLocked(const char* path) {
    u32 hash = fnv1aHash(path);
    if (m_splitFiles.find(hash) != nullptr) {
        return nullptr;
    }
    return findEntryLocked(m_files.find(hash));
}

// Walks the parts from index 0, taking off their sizes. With parts of 100 and 50 bytes, position
// 120 is part 1 at offset 20, and position 100 is part 1 at offset 0. A missing index ends the
// walk with false, even if later parts are registered.
bool NetworkFileSystem::locateLocked(const SplitFile* split, u64 position, u32* part, u64* offset) const {
    u64 rest = position;
    for (u32 k = 0;; ++k) {
        const FileRecord* record = split->parts.find(k);
        if (record == nullptr) {
            return false;
        }
        // A position right at the end of a part belongs to the next one, except after the last
        // part, where it is the end of the file: 150 gives part 1 at offset 50.
        if (rest < record->size || (rest == record->size && split->parts.find(k + 1) == nullptr)) {
            *part = k;
            *offset = rest;
            return true;
        }
        rest -= record->size;
        // Going on would wrap k to 0 and walk the same parts again.
        if (k == 0xFFFFFFFFu) {
            return false;
        }
    }
}

// Points the handle's reader at one part. When the part's archive is not mounted, the earlier
// binding stays untouched; when the reader fails to open, callers notice through isOpen at their
// next use.
bool NetworkFileSystem::bindPartLocked(OpenFile* file, const SplitFile* split, u32 part) {
    const FileRecord* record = split->parts.find(part);
    ZipEntry* entry = findEntryLocked(record);
    if (entry == nullptr) {
        return false;
    }
    file->reader.describeAs(*entry);
    file->archiveId = record->archiveId;
    file->part = part;
    return file->reader.open();
}

NetworkFileSystem::OpenFile* NetworkFileSystem::findOpenLocked(u64 handle) const {
    OpenFile* file = nullptr;
    return m_openFiles.find(handle, &file) ? file : nullptr;
}

void NetworkFileSystem::insertOpenLocked(OpenFile* file) {
    m_openFiles.insert(file->handle, file);
}

void NetworkFileSystem::eraseOpenLocked(OpenFile* file) {
    m_openFiles.remove(file->handle);
}

void NetworkFileSystem::forgetHandlesLocked(u32 archiveId, bool all) {
    // Matches are collected first, because erasing from m_openFiles inside its own forEach would
    // change the map during the walk.
    Array<OpenFile*> doomed;
    m_openFiles.forEach([&](u64, OpenFile* f) {
        if (all || f->archiveId == archiveId) {
            doomed.pushBack(f);
        }
    });
    for (OpenFile* f : doomed) {
        eraseOpenLocked(f);
        f->reader.close();
        delete f;
    }
}

u32 NetworkFileSystem::openCount() {
    MutexLock lock(m_mutex);
    return m_openFiles.count();
}

// FileSystem

u32 NetworkFileSystem::pathType(const char* path) {
    if (path == nullptr) {
        return 0;
    }
    MutexLock lock(m_mutex);
    u32 hash = fnv1aHash(path);
    return m_files.find(hash) != nullptr || m_splitFiles.find(hash) != nullptr ? 1 : 0;
}

u32 NetworkFileSystem::fileSize(const char* path) {
    if (path == nullptr) {
        return 0;
    }
    MutexLock lock(m_mutex);
    u32 hash = fnv1aHash(path);
    u64 size = 0;
    if (const FileRecord* record = m_files.find(hash)) {
        size = record->size;
    } else if (const SplitFile* split = m_splitFiles.find(hash)) {
        size = split->totalSize;
    }
    // Sizes from 4 GiB - 1 up all read as 0xFFFFFFFF.
    return size < 0xFFFFFFFFull ? static_cast<u32>(size) : 0xFFFFFFFFu;
}

u64 NetworkFileSystem::open(const char* path, const char*) {
    if (path == nullptr) {
        return 0;
    }
    MutexLock lock(m_mutex);
    u32 hash = fnv1aHash(path);
    OpenFile* file = new OpenFile();
    file->nameHash = hash;
    const FileRecord* record = m_files.find(hash);
    // A registered file whose archive is not mounted falls through to the split lookup below.
    if (ZipEntry* entry = findEntryLocked(record)) {
        file->reader.describeAs(*entry);
        file->archiveId = record->archiveId;
        if (!file->reader.open()) {
            delete file;
            return 0;
        }
    } else {
        const SplitFile* split = m_splitFiles.find(hash);
        u32 part = 0;
        u64 offset = 0;
        // Binding the part at position 0 now makes the open fail if that part cannot be read.
        // Later parts are tried when the position reaches them.
        if (split == nullptr || !locateLocked(split, 0, &part, &offset) || !bindPartLocked(file, split, part)) {
            delete file;
            return 0;
        }
        file->split = true;
    }
    file->handle = m_nextHandle++;
    // After a wrap the counter skips 0, which callers take as a failed open.
    if (m_nextHandle == 0) {
        m_nextHandle = 1;
    }
    insertOpenLocked(file);
    return file->handle;
}

bool NetworkFileSystem::close(u64 handle) {
    MutexLock lock(m_mutex);
    OpenFile* file = findOpenLocked(handle);
    if (file == nullptr) {
        return false;
    }
    eraseOpenLocked(file);
    file->reader.close();
    delete file;
    return true;
}

u64 NetworkFileSystem::readSplitLocked(OpenFile* file, u8* dest, u64 wanted) {
    // The split file is looked up anew by hash, since removeFile may have deleted it while the
    // handle was open.
    const SplitFile* split = m_splitFiles.find(file->nameHash);
    if (split == nullptr) {
        return 0;
    }
    u64 total = 0;
    // One pass serves one part. With parts of 100 and 50 bytes, 30 bytes wanted at position 90
    // come as 10 from part 0 and then 20 from the start of part 1.
    while (wanted > 0) {
        u32 part = 0;
        u64 offset = 0;
        if (!locateLocked(split, file->position, &part, &offset)) {
            break;
        }
        const FileRecord* record = split->parts.find(part);
        // The archive id is compared too, because the part may have been registered again in
        // another archive since it was bound.
        bool bound = file->reader.isOpen() && file->part == part && file->archiveId == record->archiveId;
        if (!bound && !bindPartLocked(file, split, part)) {
            break;
        }
        if (file->reader.tell() != offset && !file->reader.seek(offset, 0)) {
            break;
        }
        u64 n = record->size - offset;
        if (n > wanted) {
            n = wanted;
        }
        // At the end of the last part locateLocked still succeeds with offset equal to size;
        // without this exit the loop would not end.
        if (n == 0) {
            break;
        }
        u64 got = file->reader.read(dest, n);
        total += got;
        dest += got;
        wanted -= got;
        file->position += got;
        if (got < n) {
            break; // the part is shorter than declared
        }
    }
    return total;
}

i32 NetworkFileSystem::read(void* dest, u32 size, u32 count, u64 handle) {
    if (dest == nullptr || size == 0 || count == 0 || handle == 0) {
        return 0;
    }
    if (count > 0x7FFFFFFFu) {
        count = 0x7FFFFFFFu; // the result must fit an i32
    }
    MutexLock lock(m_mutex);
    OpenFile* file = findOpenLocked(handle);
    if (file == nullptr) {
        return 0;
    }
    u64 wanted = static_cast<u64>(size) * count;
    u64 got = file->split ? readSplitLocked(file, static_cast<u8*>(dest), wanted) : file->reader.read(dest, wanted);
    // Only whole items count: 10 bytes at size 4 give 2, while the position has moved by all 10.
    return static_cast<i32>(got / size);
}

bool NetworkFileSystem::seekSplitLocked(OpenFile* file, i32 offset, u32 whence) {
    const SplitFile* split = m_splitFiles.find(file->nameHash);
    if (split == nullptr) {
        return false;
    }
    u64 position;
    switch (whence) {
    case 0:
        position = static_cast<u64>(offset);
        break;
    case 1:
        position = file->position + static_cast<u64>(offset);
        break;
    case 2:
        position = split->totalSize + static_cast<u64>(offset);
        break;
    default:
        return false;
    }
    // Seeks past the end stop at the end. With a total of 150, moving 80 on from 100 gives 150,
    // and whence 2 lands there for whatever offset seek lets through.
    if (position > split->totalSize) {
        position = split->totalSize;
    }
    // The position is stored before the part is bound, so tell reports it even when the binding
    // fails, and a later read tries the part again.
    file->position = position;
    u32 part = 0;
    u64 inPart = 0;
    if (!locateLocked(split, position, &part, &inPart)) {
        return false;
    }
    const FileRecord* record = split->parts.find(part);
    bool bound = file->reader.isOpen() && file->part == part && file->archiveId == record->archiveId;
    if (!bound && !bindPartLocked(file, split, part)) {
        return false;
    }
    return file->reader.seek(inPart, 0);
}

bool NetworkFileSystem::seek(u64 handle, i32 offset, u32 whence) {
    // With negative offsets refused here, the casts to u64 below keep the value.
    if (offset < 0) {
        return false;
    }
    MutexLock lock(m_mutex);
    OpenFile* file = findOpenLocked(handle);
    if (file == nullptr) {
        return false;
    }
    if (file->split) {
        return seekSplitLocked(file, offset, whence);
    }
    return file->reader.seek(static_cast<u64>(offset), static_cast<i32>(whence));
}

u32 NetworkFileSystem::tell(u64 handle) {
    MutexLock lock(m_mutex);
    const OpenFile* file = findOpenLocked(handle);
    if (file == nullptr) {
        return 0xFFFFFFFFu;
    }
    u64 position = file->split ? file->position : file->reader.tell();
    return position < 0xFFFFFFFFull ? static_cast<u32>(position) : 0xFFFFFFFFu;
}

bool NetworkFileSystem::readText(String* out, const char* path) {
    if (out == nullptr) {
        return false;
    }
    // The text is emptied before the path is checked, so a caller finds no old content after a
    // failure. readBinary leaves its buffer alone when the path is null or names no whole entry.
    out->clear();
    if (path == nullptr) {
        return false;
    }
    MutexLock lock(m_mutex);
    ZipEntry* entry = wholeEntryLocked(path);
    return entry != nullptr && entry->readAll(out);
}

bool NetworkFileSystem::readBinary(Buffer* out, const char* path) {
    if (out == nullptr || path == nullptr) {
        return false;
    }
    MutexLock lock(m_mutex);
    ZipEntry* entry = wholeEntryLocked(path);
    return entry != nullptr && entry->readAll(out);
}

i32 NetworkFileSystem::printf(u64, const char*, ...) {
    return 0;
}

i32 NetworkFileSystem::vprintf(u64, const char*, va_list) {
    return 0;
}

} // namespace kelvo
