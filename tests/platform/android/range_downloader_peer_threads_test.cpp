// The range downloader peer's cancel as a barrier: a thread delivers answers
// without pause while another starts and cancels lists; once cancel returns no
// callback of the list before it comes.

#include "platform/android/range_downloader_peer.h"

#include "engine/filesystem/download_cache.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/package_filesystem.h"
#include "support/temp_dir.h"
#include "support/threads.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

class QuietLink : public RangeDownloaderLink {
public:
    void configure(u64, const char*) override {}
    void cancel() override {}
    bool get(const i64*, u32) override { return true; }
    void executeCallback() override {}
};

struct Watch {
    std::atomic<bool> cancelled{false};
    std::atomic<int> late{0};
    std::atomic<int> reports{0};
};

void onEvent(void*, u64, i32, void* user) {
    Watch* w = static_cast<Watch*>(user);
    w->reports.fetch_add(1);
    if (w->cancelled.load()) {
        w->late.fetch_add(1);
    }
}

class RangePeerThreads : public test::TempDirTest {};

TEST_F(RangePeerThreads, NoCallbackOfACancelledListFollowsCancel) {
    FileSystemRegistry::createDefaults();
    DownloadCache cache;
    ASSERT_TRUE(cache.init(nullptr, 1 << 20, 0));
    CacheRange* range = cache.allocRange(1000, kCacheRam);
    QuietLink link;
    RangeDownloaderPeer peer(&link);
    Watch watch;
    peer.configure("http://127.0.0.1/x", &cache, &onEvent, &watch);

    std::atomic<bool> done{false};
    std::thread java([&] {
        std::string body(1000, 'k');
        while (!done.load()) {
            peer.onResponse("", 0, 0, 1000);
            for (size_t at = 0; at < body.size(); at += 100) {
                peer.onRead(reinterpret_cast<const u8*>(body.data()) + at, 100);
            }
            peer.onStatus(RangeDownloaderPeer::kStatusAnswerEnded);
            u64 key = 0;
            u64 written = 0;
            peer.getProgress(&key, &written);
        }
    });
    for (int round = 0; round < 2000; ++round) {
        Array<ByteRange>* ranges = nullptr;
        Array<u64>* keys = nullptr;
        peer.beginRanges(&ranges, &keys);
        ranges->pushBack({0, 1000});
        keys->pushBack(reinterpret_cast<u64>(range));
        peer.endRanges();
        watch.cancelled.store(false);
        int before = watch.reports.load();
        ASSERT_TRUE(peer.start());
        std::this_thread::yield();
        // Now and then the list runs until something is reported.
        for (int spin = 0; round % 10 == 0 && spin < 100000 && watch.reports.load() == before; ++spin) {
            std::this_thread::yield();
        }
        peer.cancel();
        watch.cancelled.store(true);
        std::this_thread::yield();
    }
    done.store(true);
    java.join();
    EXPECT_EQ(watch.late.load(), 0);
    EXPECT_GT(watch.reports.load(), 0);
    cache.destroy();
    FileSystemRegistry::destroyAll();
}

// A remote package whose open waits for a header that never comes: opened on
// its own thread, until the peer has been started.
std::future<bool> openWaiting(PackageFileSystem* fs, RangeDownloaderPeer* peer) {
    fs->setRangeDownloader(peer);
    fs->begin();
    std::future<bool> opened = std::async(std::launch::async, [fs] { return fs->openRemote("http://127.0.0.1/x.kqp"); });
    while (!peer->isActive()) {
        std::this_thread::yield();
    }
    return opened;
}

// Once a package is closed and destroyed, the peer (which lives on) does not
// call into it: neither an execute request nor late answers reach it.
TEST_F(RangePeerThreads, AClosedAndDestroyedPackageIsNoLongerThePeersClient) {
    FileSystemRegistry::createDefaults();
    QuietLink link;
    RangeDownloaderPeer peer(&link);
    auto fs = std::make_unique<PackageFileSystem>();
    std::future<bool> opened = openWaiting(fs.get(), &peer);
    fs->close();
    EXPECT_FALSE(opened.get());
    fs.reset();
    peer.onExecute();
    peer.onResponse("", 0, 0, 16);
    u8 bytes[16] = {};
    peer.onRead(bytes, sizeof(bytes));
    peer.onStatus(RangeDownloaderPeer::kStatusFailed);
    EXPECT_FALSE(peer.isActive());
    FileSystemRegistry::destroyAll();
}

// An execute callback already under way when the package closes: close waits
// for it (the package is destroyed right after), and the callback can still
// call the package's operations meanwhile without a deadlock.
TEST_F(RangePeerThreads, CloseWaitsForAnExecuteCallbackUnderWay) {
    FileSystemRegistry::createDefaults();
    QuietLink link;
    RangeDownloaderPeer peer(&link);
    auto fs = std::make_unique<PackageFileSystem>();
    struct Progress {
        PackageFileSystem* fs;
        std::atomic<bool> entered{false};
        std::atomic<bool> release{false};
        std::atomic<bool> finished{false};
    } progress;
    progress.fs = fs.get();
    fs->setProgressCallback(
        [](void* user) {
            Progress* p = static_cast<Progress*>(user);
            p->entered = true;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!p->release && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            p->fs->cancelRequests(nullptr);
            p->fs->requestProgressCallback();
            p->fs->isBusy();
            p->finished = true;
        },
        &progress);
    std::future<bool> opened = openWaiting(fs.get(), &peer);
    std::thread java([&] { peer.onExecute(); });
    while (!progress.entered) {
        std::this_thread::yield();
    }
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        test::nameCurrentThread("kl_test_closer");
        progress.fs->close();
        closed = true;
    });
    EXPECT_FALSE(opened.get()); // close woke the open at once
    // The close either waits for the callback (asleep) or, wrongly, returned.
    ASSERT_TRUE(test::pollUntil([&] { return closed.load() || test::threadAsleep("kl_test_closer"); }));
    EXPECT_FALSE(closed.load()) << "close returned while the callback still ran";
    progress.release = true;
    closer.join();
    java.join();
    EXPECT_TRUE(progress.finished.load());
    fs.reset();
    peer.onExecute();
    FileSystemRegistry::destroyAll();
}

} // namespace
} // namespace kelvo
