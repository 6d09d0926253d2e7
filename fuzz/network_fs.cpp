// The input is a program for the network file system: registrations (with
// split part names, names that hash alike and numbers that do not fit),
// removals, mounts of two fixed archives (and of a file that is no archive)
// under ids from the input, opens, reads, seeks, tells, closes, whole-file
// reads and unmounts. Throughout: handles are never given twice, a read gives
// at most the items asked for, and a whole read gives the stored bytes or
// leaves its buffer empty.

#include "engine/filesystem/network_filesystem.h"
#include "engine/filesystem/stream.h"
#include "platform/linux/android_log.h"

#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace kelvo;

namespace {

// Before the first input, two zips and a plain text file are built in a new temporary directory,
// and g_contents keeps the stored bytes as the reference for later comparisons. Each input then
// drives its own NetworkFileSystem, its bytes decoded one after another into at most 200
// operations. Opened handles go into a list from which later reads, seeks, tells and closes pick.
// A broken rule prints its name and aborts, which ends the run at that input.
void quiet(void*, int, const char*, const char*) {}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "network_fs: %s\n", what);
        std::abort();
    }
}

// Stored names; the archives hold them with these contents.
const char* const kNames[] = {
    "a", "a.1", "a.2", "a.3", "b", "c.1", "c.2", "d.txt", "x.0", "f3498b.bin", "f778b8.bin",
    "big.4294967296", "e.1", "e.01", "story/scripts/app.lua",
};
constexpr u32 kNameCount = sizeof kNames / sizeof kNames[0];

// The step of 13 modulo 26 makes the text alternate between two letters: "a.1" has length 3, so it
// starts at 21 and gives "VIVI...". Names of equal length share the pattern and differ only by
// size.
std::string contentOf(const char* name, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += static_cast<char>('A' + (std::strlen(name) * 7 + i * 13) % 26);
    }
    return s;
}

struct Stored {
    const char* name;
    u32 archive; // 0 or 1
    size_t size;
};
// The position in this table is also the index into g_contents, so both must keep the same order.
const Stored kStored[] = {
    {"a.1", 0, 700}, {"a.2", 1, 300}, {"a.3", 1, 5000}, {"b", 0, 64}, {"c.1", 1, 10}, {"c.2", 0, 0},
    {"d.txt", 0, 3000}, {"f778b8.bin", 1, 20}, {"e.1", 0, 9}, {"story/scripts/app.lua", 1, 2500},
};

std::string g_dir;
std::string g_archives[3]; // two zips and a file that is not one
std::vector<std::string> g_contents;

bool writeArchive(const std::string& path, u32 which) {
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (za == nullptr) {
        return false;
    }
    for (size_t i = 0; i < sizeof kStored / sizeof kStored[0]; ++i) {
        if (kStored[i].archive != which) {
            continue;
        }
        const std::string& bytes = g_contents[i];
        // The last argument 0 leaves the bytes with g_contents; libzip reads them only in
        // zip_close, so the strings must not move or change before then.
        zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
        if (src == nullptr || zip_file_add(za, kStored[i].name, src, 0) < 0) {
            // Adding an entry hands the source to the archive only on success, so after a failure
            // it must be freed here.
            zip_source_free(src);
            zip_discard(za);
            return false;
        }
        if (i % 2 == 0) {
            // The entry just added is the last one in this archive; i cannot serve as its index
            // because it also counts the other archive's entries. Even table rows are stored
            // uncompressed, which gives both archives a mix of methods.
            zip_set_file_compression(za, static_cast<zip_uint64_t>(zip_get_num_entries(za, 0) - 1), ZIP_CM_STORE, 0);
        }
    }
    return zip_close(za) == 0;
}

class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_at >= m_size; }
    // Past the end this yields 0, so an operation cut off by the end of the input still decodes
    // completely.
    u8 byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    u32 bytes(int n) {
        u32 v = 0;
        for (int i = 0; i < n; ++i) {
            v |= static_cast<u32>(byte()) << (8 * i);
        }
        return v;
    }
    u32 number() {
        // The low two bits choose the width, and values are little-endian: bytes 01 00 01 give
        // 256.
        switch (byte() & 3) {
        case 0: return byte();
        case 1: return bytes(2);
        case 2: return bytes(4);
        default: return byte() & 15;
        }
    }
    // A stored name, or a few raw bytes of the input as a name.
    std::string name() {
        u8 b = byte();
        // The 240 values below 0xF0 spread evenly over the 15 names, 16 each.
        if (b < 0xF0) {
            return kNames[b % kNameCount];
        }
        std::string s;
        for (u32 n = byte() % 12; n > 0 && !empty(); --n) {
            char c = static_cast<char>(byte());
            // A zero byte would end the name early in c_str(), and the file system would then see
            // another name than storedContent compares.
            s += c != 0 ? c : '.';
        }
        return s;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

const std::string* storedContent(const std::string& name) {
    for (size_t i = 0; i < sizeof kStored / sizeof kStored[0]; ++i) {
        if (name == kStored[i].name) {
            return &g_contents[i];
        }
    }
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setAndroidLogHook(quiet, nullptr);
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/kelvo-fuzz-nfs-XXXXXX";
    // mkdtemp replaces the trailing X's in place, so pattern holds the real directory name
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    g_dir = pattern;
    // All contents must be in place before writeArchive runs, since growing the vector could move
    // strings that a zip source points to.
    for (const Stored& s : kStored) {
        g_contents.push_back(contentOf(s.name, s.size));
    }
    g_archives[0] = g_dir + "/one.zip";
    g_archives[1] = g_dir + "/two.zip";
    g_archives[2] = g_dir + "/text.zip";
    check(writeArchive(g_archives[0], 0) && writeArchive(g_archives[1], 1), "fixture archives");
    FILE* f = std::fopen(g_archives[2].c_str(), "wb");
    check(f != nullptr, "fixture text");
    std::fputs("no archive here\n", f);
    std::fclose(f);
    // The files go first because rmdir removes only an empty directory.
    std::atexit([] {
        for (const std::string& p : g_archives) {
            unlink(p.c_str());
        }
        rmdir(g_dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    NetworkFileSystem fs;
    struct Open {
        u64 handle;
        std::string name;
    };
    std::vector<Open> opens;
    std::vector<u8> block(1 << 16);
    int steps = 0;
    while (!in.empty() && steps++ < 200) {
        u8 op = in.byte() % 12;
        switch (op) {
        case 0:
        case 1: {
            std::string name = in.name();
            u64 declared = in.number();
            bool trueSize = (in.byte() & 1) != 0;
            // An odd byte replaces the declared size by the real one, so that both matching and
            // mismatched registrations occur; names without stored content keep the number from
            // the input.
            if (const std::string* content = storedContent(name); content != nullptr && trueSize) {
                declared = content->size();
            }
            fs.addFile(name.c_str(), declared, in.byte() % 4);
            break;
        }
        case 2:
            fs.removeFile(in.name().c_str());
            break;
        case 3:
            fs.mount(g_archives[in.byte() % 3].c_str(), in.byte() % 4, false);
            break;
        case 4: {
            std::string name = in.name();
            u64 h = fs.open(name.c_str(), "rb");
            if (h != 0) {
                // Only handles still open are compared, as closing one takes it off the list.
                for (const Open& o : opens) {
                    check(o.handle != h, "a handle given twice");
                }
                opens.push_back({h, name});
            }
            break;
        }
        case 5:
        case 6: {
            if (opens.empty()) {
                break;
            }
            Open& o = opens[in.byte() % opens.size()];
            u32 itemSize = 1 + in.byte() % 8;
            u32 count = in.number();
            // The product is taken in 64 bits so that it cannot wrap. With 8-byte items and a
            // count of 4294967295, the count drops to 65536 / 8 = 8192, which just fills the
            // block.
            if (static_cast<u64>(itemSize) * count > block.size()) {
                count = static_cast<u32>(block.size() / itemSize);
            }
            i32 got = fs.read(block.data(), itemSize, count, o.handle);
            check(got >= 0 && static_cast<u32>(got) <= count, "read more than asked");
            break;
        }
        case 7: {
            if (opens.empty()) {
                break;
            }
            Open& o = opens[in.byte() % opens.size()];
            // The origin runs from 0 to 3, and 3 is none of the three stdio origins.
            fs.seek(o.handle, static_cast<i32>(in.bytes(4)), in.byte() % 4);
            break;
        }
        case 8: {
            if (opens.empty()) {
                break;
            }
            size_t i = in.byte() % opens.size();
            fs.tell(opens[i].handle);
            if ((in.byte() & 1) != 0) {
                fs.close(opens[i].handle);
                // A closed handle must leave the list, or later steps and the final loop would use
                // it again.
                opens.erase(opens.begin() + static_cast<long>(i));
            }
            break;
        }
        case 9: {
            std::string name = in.name();
            fs.pathType(name.c_str());
            fs.fileSize(name.c_str());
            fs.isMounted(name.c_str());
            break;
        }
        case 10: {
            std::string name = in.name();
            Buffer buffer;
            if (fs.readBinary(&buffer, name.c_str())) {
                const std::string* content = storedContent(name);
                // A name with no stored entry of its own, such as "a", has no reference bytes
                // here, so a successful read of it is accepted as it is.
                check(content == nullptr || (buffer.size() == content->size() &&
                                             std::memcmp(buffer.data(), content->data(), content->size()) == 0),
                      "whole read differs");
            } else {
                check(buffer.size() == 0, "failed whole read left bytes");
            }
            String text;
            fs.readText(&text, name.c_str());
            break;
        }
        default:
            if ((in.byte() & 7) == 0) {
                // The list of handles is kept, so later steps may read, seek or close files opened
                // before the unmount.
                fs.unmountAll();
            }
            break;
        }
    }
    // Handles the program left open are closed while fs still exists, including those whose
    // archive was unmounted or whose name was removed.
    for (const Open& o : opens) {
        fs.close(o.handle);
    }
    return 0;
}
