// The input is a ".kqp" package served by the test range downloader: the
// header and the table arrive first, then the entries in an order and in
// delivery pieces taken from the input; entries are requested, released and
// cancelled in between, then opened and read.

#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/package_filesystem.h"

#include "../tests/support/range_downloader_double.h"

#include <cstdlib>
#include <vector>

// The double has no test framework inside; the fuzz target builds it too.
#include "../tests/support/range_downloader_double.cpp"

namespace {

using kelvo::u32;
using kelvo::u64;
using kelvo::u8;

class Choices {
public:
    Choices(const u8* data, size_t size) : m_data(data), m_size(size) {}
    u32 next(u32 bound) {
        if (m_size == 0 || bound == 0) {
            return 0;
        }
        u32 value = 0;
        for (int i = 0; i < 3; ++i) {
            value = value << 8 | m_data[(m_size - 1 - (m_at++ % m_size))];
        }
        return value % bound;
    }

private:
    const u8* m_data;
    size_t m_size;
    size_t m_at = 0;
};

u32 le32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        kelvo::FileSystemRegistry::createDefaults();
        ready = true;
    }
    Choices choices(data, size);
    kelvo::test::RangeDownloaderDouble downloader(std::vector<u8>(data, data + size),
                                                  kelvo::test::RangeDownloaderDouble::Mode::synchronous);
    downloader.setPieceSize(4096);
    downloader.setPicker([&choices](u32 n) { return choices.next(n); },
                         [&choices](u32 max) { return choices.next(max); });

    kelvo::PackageFileSystem fs;
    fs.setRangeDownloader(&downloader);
    fs.begin();
    if (fs.openRemote("http://127.0.0.1/fuzz.kqp")) {
        // Records claiming far more bytes than an input this small could
        // hold are left out: they only make the cache allocate gigabytes (a
        // path the unit tests cover) and slow every run down.
        std::vector<u32> hashes;
        for (size_t at = 16; at + 20 <= size && hashes.size() < 64; at += 20) {
            u64 claimed = le32(data + at + 12);
            u64 stored = le32(data + at + 16);
            if (stored <= size && claimed <= 256 * static_cast<u64>(size) + 65536) {
                hashes.push_back(le32(data + at));
            }
        }
        std::vector<u8> buffer(70000);
        for (int round = 0; round < 4; ++round) {
            kelvo::Array<u32> list;
            kelvo::PackageFileSystem::KeepSet keep;
            for (u32 h : hashes) {
                if (choices.next(2) == 0) {
                    list.pushBack(h);
                }
                if (choices.next(3) == 0) {
                    keep.insert(h, 1);
                }
            }
            switch (choices.next(4)) {
            case 0:
                fs.releaseEntries(&keep);
                break;
            case 1:
                fs.cancelRequests(&keep);
                break;
            default:
                break;
            }
            fs.requestEntries(list, &keep);
            for (u32 h : hashes) {
                bool ready = fs.isEntryReady(h);
                u64 handle = fs.openEntry(h);
                if (handle != 0 && !ready) {
                    std::abort(); // only complete entries open
                }
                if (handle == 0) {
                    continue;
                }
                for (int i = 0; i < 4; ++i) {
                    u32 item = 1 + choices.next(8);
                    u32 count = choices.next(static_cast<u32>(buffer.size()) / item + 1);
                    kelvo::i32 got = fs.read(buffer.data(), item, count, handle);
                    if (got < 0 || static_cast<u64>(got) * item > buffer.size()) {
                        std::abort();
                    }
                    fs.seek(handle, static_cast<kelvo::i32>(choices.next(1u << 21)), choices.next(3));
                }
                fs.close(handle);
            }
        }
    }
    fs.close();
    return 0;
}
