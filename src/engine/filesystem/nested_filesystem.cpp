/*
 * Joins two file systems by three rules. Questions and whole-file reads and writes stop at the
 * first child that answers; changes such as makeDir, remove and chmod go to both; calls on a
 * handle go to the child that opened it. For the last, open files an Owner under a new number,
 * resolve looks it up for later calls, and close takes it out. The mutex covers the table and
 * counter but not the pair itself, so setPair must not run beside other calls.
 */
#include "engine/filesystem/nested_filesystem.h"

#include "engine/filesystem/stream.h"

#include <cstring>

namespace kelvo {

KELVO_DEFINE_TYPE(NestedFileSystem, "NestedFileSystem", FileSystem::typeRecord());

NestedFileSystem::NestedFileSystem() {
    m_mutex.init(false);
}

NestedFileSystem::~NestedFileSystem() {
    {
        // The inner block releases the lock before destroy runs; otherwise the lock would unlock a
        // mutex that is already gone. Only the records are freed, and the children are not called.
        MutexLock lock(m_mutex);
        m_owners.forEach([](u64, Owner* owner) { delete owner; });
        m_owners.clear();
    }
    m_mutex.destroy();
}

// A replaced child must stay alive until the handles opened through it are closed, because their
// records hold its bare pointer.
void NestedFileSystem::setPair(FileSystem* primary, FileSystem* secondary) {
    m_primary = primary;
    m_secondary = secondary;
}

// Paths

i32 NestedFileSystem::status() {
    i32 s = m_primary != nullptr ? m_primary->status() : 1;
    if (s != 1) {
        return s;
    }
    return m_secondary != nullptr ? m_secondary->status() : 1;
}

u32 NestedFileSystem::pathType(const char* path) {
    u32 type = m_primary != nullptr ? m_primary->pathType(path) : 0;
    if (type != 0) {
        return type;
    }
    return m_secondary != nullptr ? m_secondary->pathType(path) : 0;
}

u32 NestedFileSystem::fileSize(const char* path) {
    u32 size = m_primary != nullptr ? m_primary->fileSize(path) : 0xFFFFFFFFu;
    if (size != 0xFFFFFFFFu) {
        return size;
    }
    return m_secondary != nullptr ? m_secondary->fileSize(path) : 0xFFFFFFFFu;
}

bool NestedFileSystem::fileTime(const char* path, u64* mtime) {
    return (m_primary != nullptr && m_primary->fileTime(path, mtime)) ||
           (m_secondary != nullptr && m_secondary->fileTime(path, mtime));
}

bool NestedFileSystem::currentDir(char* buffer, u32 size) {
    return (m_primary != nullptr && m_primary->currentDir(buffer, size)) ||
           (m_secondary != nullptr && m_secondary->currentDir(buffer, size));
}

bool NestedFileSystem::readText(String* out, const char* path) {
    if (out == nullptr) {
        return false;
    }
    // Copied before the primary runs, since a failed read may already have changed out. When both
    // fail, out holds what the secondary left there.
    String before(*out);
    if (m_primary != nullptr && m_primary->readText(out, path)) {
        return true;
    }
    *out = before;
    return m_secondary != nullptr && m_secondary->readText(out, path);
}

bool NestedFileSystem::writeText(const char* path, const char* text) {
    return (m_primary != nullptr && m_primary->writeText(path, text)) ||
           (m_secondary != nullptr && m_secondary->writeText(path, text));
}

bool NestedFileSystem::readBinary(Buffer* out, const char* path) {
    if (out == nullptr) {
        return false;
    }
    // Noting the size is enough because reads append. If out holds 10 bytes and the primary adds 4
    // before failing, bytes 10 to 13 are dropped and the secondary starts at 10 again.
    u32 before = out->size();
    if (m_primary != nullptr && m_primary->readBinary(out, path)) {
        return true;
    }
    // A primary that failed half-way must not leave bytes for the secondary
    // to append behind.
    if (out->size() > before) {
        // The clearing has to come before resize, while size() still covers the bytes to be
        // dropped.
        if (out->zeroFill()) {
            std::memset(out->data() + before, 0, out->size() - before);
        }
        out->resize(before);
    }
    return m_secondary != nullptr && m_secondary->readBinary(out, path);
}

bool NestedFileSystem::writeBinary(const char* path, const void* data, u32 size) {
    return (m_primary != nullptr && m_primary->writeBinary(path, data, size)) ||
           (m_secondary != nullptr && m_secondary->writeBinary(path, data, size));
}

u32 NestedFileSystem::listFiles(Array<String>* out, const char* dir, const char* extension, bool recursive) {
    u32 n = m_primary != nullptr ? m_primary->listFiles(out, dir, extension, recursive) : 0;
    // The two lists are never merged: one match in the primary hides all of the secondary's, while
    // an empty result sends the question on.
    if (n != 0) {
        return n;
    }
    return m_secondary != nullptr ? m_secondary->listFiles(out, dir, extension, recursive) : 0;
}

bool NestedFileSystem::makeDir(const char* path, u32 mode) {
    // Both results are stored before they are combined; a direct || would skip the secondary once
    // the primary succeeded.
    bool a = m_primary != nullptr && m_primary->makeDir(path, mode);
    bool b = m_secondary != nullptr && m_secondary->makeDir(path, mode);
    return a || b;
}

bool NestedFileSystem::makeDirs(const char* path) {
    bool a = m_primary != nullptr && m_primary->makeDirs(path);
    bool b = m_secondary != nullptr && m_secondary->makeDirs(path);
    return a || b;
}

bool NestedFileSystem::changeDir(const char* path) {
    bool a = m_primary != nullptr && m_primary->changeDir(path);
    bool b = m_secondary != nullptr && m_secondary->changeDir(path);
    return a || b;
}

bool NestedFileSystem::remove(const char* path) {
    // A copy left in the secondary would show through afterwards, since pathType and open fall
    // back to it.
    bool a = m_primary != nullptr && m_primary->remove(path);
    bool b = m_secondary != nullptr && m_secondary->remove(path);
    return a || b;
}

i32 NestedFileSystem::chmod(const char* path, u32 mode) {
    bool a = m_primary != nullptr && m_primary->chmod(path, mode) == 0;
    bool b = m_secondary != nullptr && m_secondary->chmod(path, mode) == 0;
    // chmod reports success as 0, so the results are turned into bools above and back into 0 or -1
    // here.
    return a || b ? 0 : -1;
}

// Handles

u64 NestedFileSystem::open(const char* path, const char* mode) {
    FileSystem* child = m_primary;
    u64 childHandle = child != nullptr ? child->open(path, mode) : 0;
    if (childHandle == 0) {
        child = m_secondary;
        childHandle = child != nullptr ? child->open(path, mode) : 0;
    }
    if (childHandle == 0) {
        return 0;
    }
    // The record is filled in before the lock is taken, as no other thread can see it yet; only
    // numbering and filing need the mutex.
    Owner* owner = new Owner();
    owner->child = child;
    owner->childHandle = childHandle;
    MutexLock lock(m_mutex);
    owner->handle = m_nextHandle++;
    // After the largest u64 the counter wraps to 0, which means failure, so it moves on to 1.
    if (m_nextHandle == 0) {
        m_nextHandle = 1;
    }
    m_owners.insert(owner->handle, owner);
    // The return value is read before the lock is released, so a close on another thread cannot
    // free the record first.
    return owner->handle;
}

bool NestedFileSystem::resolve(u64 handle, FileSystem** child, u64* childHandle) {
    if (handle == 0) {
        return false;
    }
    // The child and its handle are copied out under the lock, which ends before the caller uses
    // them, so a slow read does not hold up other files. A handle must therefore not be closed
    // while another call on it is running.
    MutexLock lock(m_mutex);
    Owner* owner = nullptr;
    if (!m_owners.find(handle, &owner)) {
        return false;
    }
    *child = owner->child;
    *childHandle = owner->childHandle;
    return true;
}

bool NestedFileSystem::close(u64 handle) {
    if (handle == 0) {
        return false;
    }
    Owner* found = nullptr;
    {
        MutexLock lock(m_mutex);
        // Finding and removing under one lock means that of two closes of the same handle only one
        // gets the record; the other returns false.
        if (m_owners.find(handle, &found)) {
            m_owners.remove(handle);
        }
    }
    if (found == nullptr) {
        return false;
    }
    // The child is called without the lock. The record goes even if the child's close fails, so a
    // second try returns false.
    bool ok = found->child->close(found->childHandle);
    delete found;
    return ok;
}

i32 NestedFileSystem::read(void* dest, u32 size, u32 count, u64 handle) {
    FileSystem* child = nullptr;
    u64 h = 0;
    return resolve(handle, &child, &h) ? child->read(dest, size, count, h) : -1;
}

i32 NestedFileSystem::write(const void* src, u32 size, u32 count, u64 handle) {
    FileSystem* child = nullptr;
    u64 h = 0;
    return resolve(handle, &child, &h) ? child->write(src, size, count, h) : -1;
}

i32 NestedFileSystem::vprintf(u64 handle, const char* format, va_list args) {
    FileSystem* child = nullptr;
    u64 h = 0;
    return resolve(handle, &child, &h) ? child->vprintf(h, format, args) : -1;
}

i32 NestedFileSystem::printf(u64 handle, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Variable arguments cannot be passed on as "...", so they go through vprintf, which also does
    // the handle lookup.
    i32 n = vprintf(handle, format, args);
    va_end(args);
    return n;
}

bool NestedFileSystem::seek(u64 handle, i32 offset, u32 whence) {
    FileSystem* child = nullptr;
    u64 h = 0;
    return resolve(handle, &child, &h) && child->seek(h, offset, whence);
}

bool NestedFileSystem::flush(u64 handle) {
    FileSystem* child = nullptr;
    u64 h = 0;
    return resolve(handle, &child, &h) && child->flush(h);
}

u32 NestedFileSystem::tell(u64 handle) {
    FileSystem* child = nullptr;
    u64 h = 0;
    return resolve(handle, &child, &h) ? child->tell(h) : 0xFFFFFFFFu;
}

bool NestedFileSystem::eof(u64 handle) {
    FileSystem* child = nullptr;
    u64 h = 0;
    // True for an unknown handle lets a loop that reads until eof end instead of running forever.
    return resolve(handle, &child, &h) ? child->eof(h) : true;
}

u32 NestedFileSystem::openCount() {
    // The count can be out of date as soon as the lock is released, if other threads open or close
    // files.
    MutexLock lock(m_mutex);
    return m_owners.count();
}

} // namespace kelvo
