/*
 * Keeps file contents in one map and open handles in another, each handle with its own position
 * and its own count of delivered bytes. open adds a handle record, read, write and seek advance or
 * move it, and close erases it. The inherited whole-file helpers run on these overrides, so a test
 * sets the public fields first, calls a helper, then looks at the counters and openCount. The
 * faults act only in read, tell and seeks from the end; fileSize and eof keep answering from the
 * real contents.
 */
#pragma once
// An in-memory file system for tests: files are strings, every call but
// status is counted, and it can be told to report a status, to give fewer
// bytes than its tell promised, or to answer tell with 0xFFFFFFFF.

#include "engine/filesystem/filesystem.h"

#include <cstdio>
#include <map>
#include <string>

namespace kelvo::test {

class FakeFileSystem : public FileSystem {
public:
    // One record for the whole process. Since the registry refuses a second file system of a
    // registered type, tests that register several fakes pass a record of their own for each.
    static const TypeRecord* fakeType() {
        static const TypeRecord record("FakeFileSystem", FileSystem::typeRecord());
        return &record;
    }

    // The record is borrowed and must outlive this object.
    explicit FakeFileSystem(const TypeRecord* type = nullptr) : m_type(type != nullptr ? type : fakeType()) {}
    const TypeRecord* getType() const override { return m_type; }

    std::map<std::string, std::string> files;
    i32 statusValue = 0;
    // Bytes a handle may read in all before its reads come back empty.
    u64 readBudget = ~0ull;
    // Answer every tell with this instead of the position.
    bool tellUnknown = false;
    // A size for tell to claim at the end of a file, when not 0.
    u32 claimedSize = 0;
    int calls = 0;
    // Refused and empty reads count too, so 0 means that no read was attempted.
    int readCalls = 0;

    i32 status() override { return statusValue; }
    u32 pathType(const char* path) override {
        ++calls;
        // 1 is a file and 0 is nothing; directories are not modelled, and makeDir and makeDirs
        // just report success.
        return files.count(path) != 0 ? 1 : 0;
    }
    u32 fileSize(const char* path) override {
        ++calls;
        auto it = files.find(path);
        return it == files.end() ? 0 : static_cast<u32>(it->second.size());
    }
    u64 open(const char* path, const char* mode) override {
        ++calls;
        // Only a leading w creates or empties the file. With other modes the file has to exist
        // already, and 0 reports the failure.
        bool writing = mode[0] == 'w';
        if (!writing && files.count(path) == 0) {
            return 0;
        }
        if (writing) {
            files[path].clear();
        }
        m_opens[m_next] = {path, 0, 0};
        return m_next++;
    }
    bool close(u64 handle) override {
        ++calls;
        // False for a handle that is unknown or already closed.
        return m_opens.erase(handle) == 1;
    }
    bool makeDir(const char*, u32) override {
        ++calls;
        return true;
    }
    bool makeDirs(const char*) override {
        ++calls;
        return true;
    }
    i32 chmod(const char*, u32) override {
        ++calls;
        return 0;
    }
    bool flush(u64) override {
        ++calls;
        return true;
    }
    // Not counted here: vprintf counts one call and its write another, so a successful print adds
    // two.
    i32 printf(u64 handle, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        i32 n = vprintf(handle, format, args);
        va_end(args);
        return n;
    }
    i32 vprintf(u64 handle, const char* format, va_list args) override {
        ++calls;
        char text[1024];
        int n = std::vsnprintf(text, sizeof(text), format, args);
        return n < 0 ? -1 : write(text, 1, static_cast<u32>(n), handle);
    }
    i32 read(void* dest, u32 size, u32 count, u64 handle) override {
        ++calls;
        ++readCalls;
        auto it = m_opens.find(handle);
        // A size of 0 is refused here because the code below divides by it.
        if (it == m_opens.end() || size == 0) {
            return -1;
        }
        Open& o = it->second;
        const std::string& data = files[o.path];
        u64 left = o.position < data.size() ? data.size() - o.position : 0;
        // The budget belongs to the handle, so opening the file again starts a new one.
        u64 budget = readBudget > o.delivered ? readBudget - o.delivered : 0;
        u64 n = static_cast<u64>(size) * count;
        n = n < left ? n : left;
        n = n < budget ? n : budget;
        // Only whole items are delivered. With 10 bytes left, a budget of 6 and a request for 3
        // items of 4 bytes, n goes from 12 to 10 to 6 to 4, and the result is 1.
        n -= n % size;
        if (n == 0) {
            return 0; // also at a position past the end, where copy would throw
        }
        data.copy(static_cast<char*>(dest), n, o.position);
        o.position += n;
        o.delivered += n;
        return static_cast<i32>(n / size);
    }
    i32 write(const void* src, u32 size, u32 count, u64 handle) override {
        ++calls;
        auto it = m_opens.find(handle);
        if (it == m_opens.end()) {
            return -1;
        }
        std::string& data = files[it->second.path];
        // Overwrites in place and extends past the end: 4 bytes written at position 8 of a 10-byte
        // file replace 2 and leave 12.
        data.replace(it->second.position, static_cast<size_t>(size) * count, static_cast<const char*>(src),
                     static_cast<size_t>(size) * count);
        it->second.position += static_cast<u64>(size) * count;
        return static_cast<i32>(count);
    }
    bool seek(u64 handle, i32 offset, u32 whence) override {
        ++calls;
        auto it = m_opens.find(handle);
        if (it == m_opens.end()) {
            return false;
        }
        // whence is 0 for the start, 1 for the current position and 2 for the end. The end comes
        // from endOf, so a seek there followed by tell reports claimedSize.
        i64 base = whence == 1 ? static_cast<i64>(it->second.position)
                   : whence == 2 ? static_cast<i64>(endOf(it->second))
                                 : 0;
        // A target before the start is refused and the position stays as it was. Positions past
        // the end are allowed.
        if (base + offset < 0) {
            return false;
        }
        it->second.position = static_cast<u64>(base + offset);
        return true;
    }
    u32 tell(u64 handle) override {
        ++calls;
        auto it = m_opens.find(handle);
        if (it == m_opens.end() || tellUnknown) {
            return 0xFFFFFFFFu;
        }
        return static_cast<u32>(it->second.position);
    }
    bool eof(u64 handle) override {
        ++calls;
        auto it = m_opens.find(handle);
        return it == m_opens.end() || it->second.position >= files[it->second.path].size();
    }
    bool fileTime(const char*, u64*) override {
        ++calls;
        return false;
    }
    bool changeDir(const char*) override {
        ++calls;
        return false;
    }
    bool currentDir(char*, u32) override {
        ++calls;
        return false;
    }
    u32 listFiles(Array<String>*, const char*, const char*, bool) override {
        ++calls;
        return 0;
    }
    bool remove(const char* path) override {
        ++calls;
        return files.erase(path) == 1;
    }

    // 0 after a helper returns shows that it closed its handle, also on a failure path.
    size_t openCount() const { return m_opens.size(); }

private:
    struct Open {
        std::string path;
        u64 position;
        u64 delivered;
    };

    u64 endOf(const Open& o) {
        return claimedSize != 0 ? claimedSize : files[o.path].size();
    }

    const TypeRecord* m_type;
    std::map<u64, Open> m_opens;
    // Starts at 1 because 0 means a failed open. Numbers are not reused, so a closed handle stays
    // invalid.
    u64 m_next = 1;
};

} // namespace kelvo::test
