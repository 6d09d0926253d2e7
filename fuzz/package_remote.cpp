// The input is a ".kqp" package served by the test range downloader: the
// header and the table arrive first, then the entries in an order and in
// delivery pieces taken from the input; entries are requested, released and
// cancelled in between, then opened and read.

#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/package_filesystem.h"
#include "support/package_input.h"

#include "../tests/support/range_downloader_double.h"

#include <cstdlib>
#include <vector>

// The double has no test framework inside; the fuzz target builds it too.
#include "../tests/support/range_downloader_double.cpp"

namespace {

using kelvo::u32;
using kelvo::u64;
using kelvo::u8;

using kelvo::fuzz::Choices;

// One package file system for the process, as the story manager keeps one
// for package after package; each input runs between begin and close, over a
// downloader of its own that serves the input.
kelvo::PackageFileSystem& packageFs() {
    static kelvo::PackageFileSystem* fs = [] {
        kelvo::FileSystemRegistry::createDefaults();
        return new kelvo::PackageFileSystem();
    }();
    return *fs;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    // A header counting far more records than the input could hold only
    // makes the cache allocate gigabytes for the table before any of it
    // arrives (the unit tests cover that path): such inputs are skipped.
    if (size >= 16 && static_cast<u64>(kelvo::fuzz::le32(data + 12)) * 20 > 256 * static_cast<u64>(size) + 65536) {
        return 0;
    }
    kelvo::PackageFileSystem& fs = packageFs();
    Choices choices(data, size);
    kelvo::test::RangeDownloaderDouble downloader(std::vector<u8>(data, data + size),
                                                  kelvo::test::RangeDownloaderDouble::Mode::synchronous);
    downloader.setPieceSize(4096);
    downloader.setPicker([&choices](u32 n) { return choices.next(n); },
                         [&choices](u32 max) { return choices.next(max); });

    fs.setRangeDownloader(&downloader);
    fs.begin();
    if (fs.openRemote("http://127.0.0.1/fuzz.kqp")) {
        std::vector<u32> hashes = kelvo::fuzz::tableHashes(data, size, true);
        static std::vector<u8> buffer(70000);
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
    // The downloader goes with this input: the package forgets it first.
    fs.setRangeDownloader(nullptr);
    return 0;
}
