/*
 * Presents a single borrowed byte block as a whole file system. setFile() names the block, open()
 * hands out the one handle, 1, and read, seek and tell then share a single position, so only one
 * open can be active at a time. Paths must equal the given name exactly; no normalising takes
 * place. Operations that would change or list files report failure or nothing, while flush reports
 * success.
 */
#pragma once
// A read-only file system over one in-memory file, for fuzz targets that go
// through a resource's load: the input is the file, nothing touches the disk
// and the working directory stays as it is.

#include "engine/filesystem/filesystem.h"

#include <cstring>
#include <string>

namespace kelvo::fuzz {

class MemoryFileSystem : public FileSystem {
public:
    static const TypeRecord* memoryType() {
        static const TypeRecord record("FuzzMemoryFileSystem", FileSystem::typeRecord());
        return &record;
    }
    const TypeRecord* getType() const override { return memoryType(); }

    // The file's name and bytes (not copied; they must outlive the opens).
    void setFile(const char* path, const u8* data, u32 size) {
        // The path is copied and must not be null. Setting a file also ends an open one, so a
        // handle from before has to be opened again.
        m_path = path;
        m_data = data;
        m_size = size;
        m_position = 0;
        m_open = false;
    }

    i32 status() override { return 0; }
    u32 pathType(const char* path) override { return isFile(path) ? 1 : 0; }
    u32 fileSize(const char* path) override { return isFile(path) ? m_size : 0; }
    u64 open(const char* path, const char* mode) override {
        // Only the first letter of the mode counts: "rb" opens, "wb" does not. A second open
        // before the close returns 0, the failure value.
        if (!isFile(path) || mode == nullptr || mode[0] != 'r' || m_open) {
            return 0;
        }
        m_open = true;
        m_position = 0;
        return 1;
    }
    bool close(u64 handle) override {
        const bool was = handle == 1 && m_open;
        m_open = false;
        return was;
    }
    bool makeDir(const char*, u32) override { return false; }
    bool makeDirs(const char*) override { return false; }
    i32 chmod(const char*, u32) override { return -1; }
    bool flush(u64) override { return true; }
    i32 printf(u64, const char*, ...) override { return -1; }
    i32 vprintf(u64, const char*, va_list) override { return -1; }
    i32 read(void* dest, u32 size, u32 count, u64 handle) override {
        if (handle != 1 || !m_open || size == 0) {
            return 0;
        }
        // Only whole items are delivered. With 10 bytes, position 4, size 4 and count 3, 6 / 4
        // gives one item; the position moves to 8 and the last 2 bytes stay unread. Dividing
        // instead of multiplying size by count avoids overflow, and the position never exceeds
        // m_size, so the subtraction cannot wrap.
        const u32 items = (m_size - m_position) / size < count ? (m_size - m_position) / size : count;
        if (items != 0) {
            std::memcpy(dest, m_data + m_position, static_cast<size_t>(items) * size);
        }
        m_position += items * size;
        return static_cast<i32>(items);
    }
    i32 write(const void*, u32, u32, u64) override { return -1; }
    bool seek(u64 handle, i32 offset, u32 whence) override {
        if (handle != 1 || !m_open) {
            return false;
        }
        // Any whence other than 0 and 1 counts from the end. The 64-bit sum keeps negative offsets
        // from wrapping: in 10 bytes, -4 from the end gives 6. Landing exactly on the end is
        // allowed; 1 past it is refused and the position stays.
        const i64 base = whence == 0 ? 0 : whence == 1 ? m_position : m_size;
        const i64 to = base + offset;
        if (to < 0 || to > m_size) {
            return false;
        }
        m_position = static_cast<u32>(to);
        return true;
    }
    u32 tell(u64 handle) override { return handle == 1 && m_open ? m_position : 0xFFFFFFFFu; }
    // True as soon as the position reaches the end, without a failed read first as C's feof needs;
    // an empty file is at its end right after opening.
    bool eof(u64 handle) override { return handle != 1 || m_position >= m_size; }
    bool fileTime(const char*, u64*) override { return false; }
    bool changeDir(const char*) override { return false; }
    bool currentDir(char*, u32) override { return false; }
    u32 listFiles(Array<String>*, const char*, const char*, bool) override { return 0; }
    bool remove(const char*) override { return false; }

private:
    bool isFile(const char* path) const { return path != nullptr && m_path == path; }

    std::string m_path;
    const u8* m_data = nullptr;
    u32 m_size = 0;
    u32 m_position = 0;
    bool m_open = false;
};

} // namespace kelvo::fuzz
