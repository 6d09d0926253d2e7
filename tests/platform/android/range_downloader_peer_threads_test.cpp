// The range downloader peer's cancel as a barrier: a thread delivers answers
// without pause while another starts and cancels lists; once cancel returns no
// callback of the list before it comes.

#include "platform/android/range_downloader_peer.h"

#include "engine/filesystem/download_cache.h"
#include "engine/filesystem/filesystem.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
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

} // namespace
} // namespace kelvo
