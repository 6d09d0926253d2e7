/*
 * Stress-tests one PackageFileSystem shared by several threads, once over a package on disk and
 * once over a threaded downloader double. Loader threads open random entries, read at random
 * offsets and compare what arrives with the fixture's source, counting faults in atomics that each
 * test checks after joining. The close falls while loaders still run, so the order is fixed: raise
 * closing, close the file system, raise stop, join. With closing raised first, a loader can tell a
 * read cut off by the close from a real short read.
 */
#include "engine/filesystem/package_filesystem.h"

#include "engine/core/hash.h"
#include "support/package_fixture.h"
#include "support/range_downloader_double.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

using test::FixtureFile;
using Double = test::RangeDownloaderDouble;

std::vector<FixtureFile> stressFiles() {
    using namespace tools;
    std::vector<FixtureFile> files;
    // The returned reference points into the vector, so it holds only until the next add, which
    // may reallocate. The gzip flag and the LZ4 options are therefore set before another entry is
    // added.
    auto add = [&files](const char* path, std::vector<u8> data, u32 storage) -> FixtureFile& {
        FixtureFile f;
        f.path = path;
        f.data = std::move(data);
        f.storage = storage;
        files.push_back(f);
        return files.back();
    };
    add("story/scripts/app.lua", test::wordBytes(3000, 1), kStorageStored);
    add("story/data/stored.bin", test::randomBytes(64 * 1024, 2), kStorageStored);
    add("story/data/points.z", test::wordBytes(2300 * 1024, 3), kStorageDeflate); // three access points
    add("story/data/small.gz", test::wordBytes(90000, 4), kStorageDeflate).deflate.gzip = true;
    add("story/data/linked.lz4", test::wordBytes(200000, 5), kStorageLz4);
    FixtureFile& independent = add("story/data/independent.lz4", test::wordBytes(120000, 6), kStorageLz4);
    independent.lz4.linked = false;
    independent.lz4.contentChecksum = true;
    add("story/empty.txt", {}, kStorageStored);
    return files;
}

class PackageThreads : public test::DefaultFileSystemsTest {
protected:
    void SetUp() override {
        DefaultFileSystemsTest::SetUp();
        package = test::buildPackage(stressFiles());
        ASSERT_FALSE(package.bytes.empty());
    }
    // The file system was given a raw pointer to the downloader, so it is closed before the
    // downloader is destroyed.
    void TearDown() override {
        fs.close();
        downloader.reset();
        DefaultFileSystemsTest::TearDown();
    }

    // Opens, reads at random positions and closes entries until stop. Every
    // byte delivered must equal the source; while the package is open, every
    // read of a ready entry must deliver all it asked for.
    void loader(u32 seed, const std::atomic<bool>& stop, const std::atomic<bool>& closing) {
        std::mt19937 rng(seed);
        std::vector<u8> buffer(70000);
        while (!stop.load()) {
            const FixtureFile& f = package.files[rng() % package.files.size()];
            u64 h = fs.open(f.path.c_str(), "rb");
            // A zero handle is no fault here: an entry may not be loaded yet, or the close may
            // have come first. The loader tries another entry and looks at stop again.
            if (h == 0) {
                std::this_thread::yield();
                continue;
            }
            opens.fetch_add(1);
            for (int r = 0; r < 3; ++r) {
                u32 size = static_cast<u32>(f.data.size());
                // The empty entry must skip the modulo, which would divide by zero.
                u32 offset = size == 0 ? 0 : rng() % size;
                u32 want = 1 + rng() % static_cast<u32>(buffer.size());
                if (!fs.seek(h, static_cast<i32>(offset), 0)) {
                    break;
                }
                i32 got = fs.read(buffer.data(), 1, want, h);
                // want can reach past the end. For the 3000-byte entry, offset 2900 and want 500
                // give an expect of 100.
                u32 expect = std::min(want, size - offset);
                // A negative result counts as a mismatch even during the close, and testing it
                // first makes the casts below sound. The got > 0 test keeps memcmp away from the
                // empty entry's data pointer, which may be null.
                if (got < 0 || static_cast<u32>(got) > expect ||
                    (got > 0 && std::memcmp(buffer.data(), f.data.data() + offset, got) != 0)) {
                    mismatches.fetch_add(1);
                } else if (static_cast<u32>(got) != expect && !closing.load()) {
                    // closing is loaded after the read has returned, so a read that the close cut
                    // short finds the flag already up.
                    shortReads.fetch_add(1);
                }
            }
            fs.close(h);
        }
    }

    // Built before any loader starts and only read afterwards, so the threads share it without a
    // lock.
    test::BuiltPackage package;
    PackageFileSystem fs;
    std::unique_ptr<Double> downloader;
    // Successful opens of all loaders together; the tests wait on it so that the close meets real
    // work.
    std::atomic<int> opens{0};
    std::atomic<int> mismatches{0};
    std::atomic<int> shortReads{0};
};

// Concurrent first opens race to make the LZ4 copy and the inflate index.
TEST_F(PackageThreads, LocalLoadersShareCopiesAndIndexes) {
    ASSERT_TRUE(package.writeTo("story.kqp"));
    fs.begin();
    ASSERT_TRUE(fs.openLocal("story.kqp"));
    std::atomic<bool> stop{false};
    std::atomic<bool> closing{false};
    std::vector<std::thread> threads;
    for (u32 i = 0; i < 4; ++i) {
        threads.emplace_back([this, i, &stop, &closing] { loader(100 + i, stop, closing); });
    }
    while (opens.load() < 200) {
        std::this_thread::yield();
    }
    closing.store(true);
    fs.close(); // while the loaders still run
    stop.store(true);
    // The loaders hold references to stop and closing on this stack frame, so they must end before
    // the test returns.
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(shortReads.load(), 0);
    EXPECT_EQ(fs.openHandleCount(), 0u);
}

// Makes random request and keep lists for the story thread and the progress callback. hashes is
// filled before either runs and stays unchanged, so turn alone has to be atomic.
struct Requester {
    PackageFileSystem* fs;
    std::vector<u32> hashes;
    std::atomic<u32> turn{0};

    // Some entries, chosen from a counter so that any thread may call it.
    void pick(Array<u32>* list, PackageFileSystem::KeepSet* keep) {
        // Each call takes its own number and seeds a local generator with it, so concurrent
        // callers share no generator state.
        u32 t = turn.fetch_add(1);
        std::mt19937 rng(t);
        for (u32 h : hashes) {
            if (rng() % 2 == 0) {
                list->pushBack(h);
            }
            if (keep != nullptr && rng() % 3 == 0) {
                keep->insert(h, 1);
            }
        }
    }

    // Re-enters the file system from its own callback; a non-recursive lock held across the call
    // would hang here.
    static void onProgress(void* user) {
        Requester* self = static_cast<Requester*>(user);
        Array<u32> list;
        PackageFileSystem::KeepSet keep;
        self->pick(&list, &keep);
        self->fs->releaseEntries(&keep);
        self->fs->requestEntries(list, &keep);
    }
};

TEST_F(PackageThreads, RemoteLoadsWhileEntriesAreRequestedReleasedAndCancelled) {
    downloader = std::make_unique<Double>(package.bytes, Double::Mode::threaded);
    downloader->setOrder(Double::Order::shuffled, 5);
    downloader->setPieceSize(3000);
    fs.setRangeDownloader(downloader.get());
    fs.begin();
    ASSERT_TRUE(fs.openRemote("http://127.0.0.1/story.kqp"));

    Requester requester;
    requester.fs = &fs;
    for (const FixtureFile& f : package.files) {
        requester.hashes.push_back(fnv1aHash(f.path.c_str()));
    }
    // Installed only once hashes is complete, since the callback reads it without a lock.
    fs.setProgressCallback(&Requester::onProgress, &requester);

    std::atomic<bool> stop{false};
    std::atomic<bool> closing{false};
    std::vector<std::thread> threads;
    for (u32 i = 0; i < 2; ++i) {
        threads.emplace_back([this, i, &stop, &closing] { loader(200 + i, stop, closing); });
    }
    std::thread story([&] {
        std::mt19937 rng(9);
        for (int round = 0; round < 600; ++round) {
            Array<u32> list;
            PackageFileSystem::KeepSet keep;
            requester.pick(&list, &keep);
            switch (rng() % 6) {
            case 0:
            case 1:
                fs.requestEntries(list, &keep);
                break;
            case 2:
                fs.releaseEntries(&keep);
                break;
            case 3:
                fs.cancelRequests(rng() % 2 == 0 ? &keep : nullptr);
                break;
            case 4:
                fs.requestProgressCallback();
                break;
            default:
                // Each of the seven hashes is listed with a chance of one half, so about one list
                // in 128 is empty and has no list[0].
                if (!list.isEmpty()) {
                    fs.requestEntry(list[0]);
                    fs.waitForEntry(list[0]);
                }
                fs.waitIdle();
                break;
            }
        }
        // Everything at last, so that every kind is read whole at least once.
        Array<u32> all;
        for (u32 h : requester.hashes) {
            all.pushBack(h);
        }
        fs.requestEntries(all, nullptr);
        fs.waitIdle();
    });
    story.join();
    // Without a fair number of successful opens, zero mismatches would prove little.
    while (opens.load() < 100) {
        std::this_thread::yield();
    }
    closing.store(true);
    fs.close();
    stop.store(true);
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(shortReads.load(), 0);
    EXPECT_GT(opens.load(), 0);
}

} // namespace
} // namespace kelvo
