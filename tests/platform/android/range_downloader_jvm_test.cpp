// The range downloader end to end: the real peer, the Java RangeDownloader on
// a real JVM and an nginx of the test's own, with the package file system's
// remote mode on top.

#include "platform/android/range_downloader_peer.h"

#include "engine/core/hash.h"
#include "engine/filesystem/download_cache.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/package_filesystem.h"
#include "support/jvm.h"
#include "support/nginx_server.h"
#include "support/package_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
void Java_com_nuvrel_android_kelvo_common_RangeDownloader_nativeHttp2OnStatus(JNIEnv*, jclass, jlong, jint);
void Java_com_nuvrel_android_kelvo_common_RangeDownloader_nativeOnExecute(JNIEnv*, jclass, jlong);
jint Java_com_nuvrel_android_kelvo_common_RangeDownloader_nativeHttp2OnRead(JNIEnv*, jclass, jlong, jobject, jint,
                                                                              jint);
}

namespace kelvo {
namespace {

using Clock = std::chrono::steady_clock;

class RangeDownloaderJvmTest : public test::JvmTest {
protected:
    static void SetUpTestSuite() {
        s_server = new test::NginxServer();
        ASSERT_TRUE(s_server->start()) << s_server->error();
        s_big = test::buildPackage(test::standardFiles());
        std::vector<test::FixtureFile> small;
        test::FixtureFile stored;
        stored.path = "story/a.bin";
        stored.data = test::randomBytes(20000, 11);
        small.push_back(stored);
        test::FixtureFile deflated;
        deflated.path = "story/b.z";
        deflated.data = test::wordBytes(15000, 12);
        deflated.storage = tools::kStorageDeflate;
        small.push_back(deflated);
        test::FixtureFile lz4;
        lz4.path = "story/c.lz4";
        lz4.data = test::wordBytes(12000, 13);
        lz4.storage = tools::kStorageLz4;
        small.push_back(lz4);
        s_small = test::buildPackage(small);
        ASSERT_TRUE(s_server->writeFile("big.kqp", std::string(s_big.bytes.begin(), s_big.bytes.end())));
        ASSERT_TRUE(s_server->writeFile("small.kqp", std::string(s_small.bytes.begin(), s_small.bytes.end())));
        ASSERT_TRUE(s_server->writeFile("slow/big.kqp", std::string(s_big.bytes.begin(), s_big.bytes.end())));
    }

    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }

    void SetUp() override {
        JvmTest::SetUp();
        // The cache files go to a scratch directory of the test's own.
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        m_previous = cwd;
        m_scratch = "/tmp/kelvo-range-XXXXXX";
        ASSERT_NE(mkdtemp(m_scratch.data()), nullptr);
        ASSERT_EQ(chdir(m_scratch.c_str()), 0);
        FileSystemRegistry::createDefaults();
        ASSERT_TRUE(bindRangeDownloader(env()));
        m_peer = RangeDownloaderPeer::instance();
        ASSERT_NE(m_peer, nullptr);
    }

    void TearDown() override {
        setJavaProperty("kelvo.range.deliverySize", nullptr);
        unbindRangeDownloader();
        FileSystemRegistry::destroyAll();
        EXPECT_EQ(chdir(m_previous.c_str()), 0);
        EXPECT_EQ(rmdir(m_scratch.c_str()), 0) << "a cache file was left behind";
        JvmTest::TearDown();
    }

    // Opens a served package remotely, reads every entry in one request
    // (or one request each), and compares each with its file.
    void openAndCompare(const test::BuiltPackage& package, const std::string& url, bool oneRequest) {
        PackageFileSystem fs;
        fs.setRangeDownloader(m_peer);
        fs.begin();
        ASSERT_TRUE(fs.openRemote(url.c_str())) << s_server->logs();
        std::vector<u32> hashes;
        for (const test::FixtureFile& f : package.files) {
            hashes.push_back(fnv1aHash(f.path.c_str()));
        }
        if (oneRequest) {
            ASSERT_TRUE(fs.requestEntries(hashes.data(), static_cast<u32>(hashes.size()), nullptr));
        }
        for (size_t i = 0; i < package.files.size(); ++i) {
            const test::FixtureFile& f = package.files[i];
            if (package.records[i].storedSize == 0 || f.path == "f3498b.bin") {
                continue;
            }
            SCOPED_TRACE(f.path);
            if (!oneRequest) {
                ASSERT_TRUE(fs.requestEntry(hashes[i]));
            }
            ASSERT_TRUE(fs.waitForEntry(hashes[i]));
            std::vector<u8> out;
            ASSERT_TRUE(test::readWholeEntry(fs, f.path.c_str(), &out));
            EXPECT_TRUE(out == f.data);
        }
        fs.close();
    }

    static test::NginxServer* s_server;
    static test::BuiltPackage s_big;
    static test::BuiltPackage s_small;
    std::string m_previous;
    std::string m_scratch;
    RangeDownloaderPeer* m_peer = nullptr;
};

test::NginxServer* RangeDownloaderJvmTest::s_server = nullptr;
test::BuiltPackage RangeDownloaderJvmTest::s_big;
test::BuiltPackage RangeDownloaderJvmTest::s_small;

TEST_F(RangeDownloaderJvmTest, APackageServedOverHttpReadsBackByteForByte) {
    for (const char* size : {"7", "4096", "65536"}) {
        SCOPED_TRACE(size);
        setJavaProperty("kelvo.range.deliverySize", size);
        // One entry per request: single-range answers.
        openAndCompare(s_big, s_server->url("big.kqp"), false);
    }
}

TEST_F(RangeDownloaderJvmTest, SeveralEntriesInOneRequestComeAsMultipart) {
    for (const char* size : {"7", "65536"}) {
        SCOPED_TRACE(size);
        setJavaProperty("kelvo.range.deliverySize", size);
        openAndCompare(s_big, s_server->url("big.kqp"), true);
    }
}

TEST_F(RangeDownloaderJvmTest, OneByteDeliveries) {
    setJavaProperty("kelvo.range.deliverySize", "1");
    openAndCompare(s_small, s_server->url("small.kqp"), false);
    openAndCompare(s_small, s_server->url("small.kqp"), true);
}

TEST_F(RangeDownloaderJvmTest, AFileAddressIsServedToo) {
    std::string path = s_server->docRoot() + "/small.kqp";
    openAndCompare(s_small, "file://" + path, true);
}

TEST_F(RangeDownloaderJvmTest, AMissingPackageFailsTheOpen) {
    PackageFileSystem fs;
    fs.setRangeDownloader(m_peer);
    fs.begin();
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(fs.openRemote(s_server->url("missing.kqp").c_str()));
    EXPECT_FALSE(fs.openRemote(("file://" + s_server->docRoot() + "/missing.kqp").c_str()));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    fs.close();
}

// The peer on its own over the cache, for answers the package never asks for.
struct Events {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<u64, i32>> reports;

    static void on(void*, u64 key, i32 code, void* user) {
        Events* e = static_cast<Events*>(user);
        std::lock_guard<std::mutex> guard(e->lock);
        e->reports.emplace_back(key, code);
        e->changed.notify_all();
    }

    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), [&] { return reports.size() >= count; });
    }
};

TEST_F(RangeDownloaderJvmTest, AWholeFileAnswerIsCutIntoTheRequestedRanges) {
    // Ranges that add up to more than the file: nginx answers 200 with all of it.
    const std::vector<u8>& file = s_small.bytes;
    DownloadCache cache;
    ASSERT_TRUE(cache.init(nullptr, 1 << 20, 0));
    Events events;
    m_peer->configure(s_server->url("small.kqp").c_str(), &cache, &Events::on, &events);
    i64 size = static_cast<i64>(file.size());
    std::vector<ByteRange> wanted = {{10, size - 10}, {0, size - 100}, {size - 50, 50}};
    std::vector<CacheRange*> ranges;
    Array<ByteRange>* outRanges = nullptr;
    Array<u64>* outKeys = nullptr;
    m_peer->beginRanges(&outRanges, &outKeys);
    for (const ByteRange& r : wanted) {
        ranges.push_back(cache.allocRange(r.length, kCacheRam));
        outRanges->pushBack(r);
        outKeys->pushBack(reinterpret_cast<u64>(ranges.back()));
    }
    m_peer->endRanges();
    ASSERT_TRUE(m_peer->start());
    // The first two overlap: the 200 gives two, a second request the third.
    ASSERT_TRUE(events.waitFor(3));
    m_peer->cancel();
    int complete = 0;
    for (size_t i = 0; i < wanted.size(); ++i) {
        for (const auto& report : events.reports) {
            if (report.first != reinterpret_cast<u64>(ranges[i]) || report.second != kRangeComplete) {
                continue;
            }
            ++complete;
            std::vector<u8> got(static_cast<size_t>(wanted[i].length));
            cache.read(ranges[i], 0, wanted[i].length, got.data());
            EXPECT_TRUE(std::equal(got.begin(), got.end(), file.begin() + wanted[i].offset)) << i;
        }
    }
    EXPECT_EQ(complete, 3);
    cache.destroy();
}

TEST_F(RangeDownloaderJvmTest, CancelIsABarrierAndReturnsAtOnce) {
    // A slow answer: cancel while it flows; nothing reaches the client afterwards.
    DownloadCache cache;
    ASSERT_TRUE(cache.init(nullptr, 8 << 20, 0));
    Events events;
    m_peer->configure(s_server->url("slow/big.kqp").c_str(), &cache, &Events::on, &events);
    CacheRange* range = cache.allocRange(4 << 20, kCacheRam);
    Array<ByteRange>* outRanges = nullptr;
    Array<u64>* outKeys = nullptr;
    m_peer->beginRanges(&outRanges, &outKeys);
    outRanges->pushBack({0, 4 << 20});
    outKeys->pushBack(reinterpret_cast<u64>(range));
    m_peer->endRanges();
    ASSERT_TRUE(m_peer->start());
    Clock::time_point until = Clock::now() + std::chrono::seconds(10);
    u64 key = 0;
    u64 written = 0;
    while (Clock::now() < until && !(m_peer->getProgress(&key, &written) && written > 0)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(written, 0u);
    Clock::time_point before = Clock::now();
    m_peer->cancel();
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(1));
    EXPECT_FALSE(m_peer->getProgress(&key, &written));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard<std::mutex> guard(events.lock);
    EXPECT_TRUE(events.reports.empty());
    cache.destroy();
}

TEST_F(RangeDownloaderJvmTest, ExecuteRequestsComeBackWithCodeTwo) {
    Events events;
    m_peer->configure(s_server->url("small.kqp").c_str(), nullptr, &Events::on, &events);
    m_peer->requestExecute();
    ASSERT_TRUE(events.waitFor(1));
    EXPECT_EQ(events.reports[0].second, kRangeExecute);
}

TEST_F(RangeDownloaderJvmTest, UnbindingWaitsForCallbacksAndIgnoresStaleAddresses) {
    // While a slow answer flows, the peer goes away; the Java worker finds
    // no live peer at that address afterwards, and nothing crashes.
    DownloadCache cache;
    ASSERT_TRUE(cache.init(nullptr, 8 << 20, 0));
    Events events;
    m_peer->configure(s_server->url("slow/big.kqp").c_str(), &cache, &Events::on, &events);
    CacheRange* range = cache.allocRange(2 << 20, kCacheRam);
    Array<ByteRange>* outRanges = nullptr;
    Array<u64>* outKeys = nullptr;
    m_peer->beginRanges(&outRanges, &outKeys);
    outRanges->pushBack({0, 2 << 20});
    outKeys->pushBack(reinterpret_cast<u64>(range));
    m_peer->endRanges();
    ASSERT_TRUE(m_peer->start());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    jlong address = static_cast<jlong>(reinterpret_cast<u64>(m_peer));
    unbindRangeDownloader();
    EXPECT_FALSE(isRangeDownloaderBound());
    EXPECT_EQ(RangeDownloaderPeer::instance(), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A call with the old address, or any other, does nothing.
    Java_com_nuvrel_android_kelvo_common_RangeDownloader_nativeHttp2OnStatus(env(), nullptr, address, 2);
    Java_com_nuvrel_android_kelvo_common_RangeDownloader_nativeOnExecute(env(), nullptr, address);
    EXPECT_EQ(Java_com_nuvrel_android_kelvo_common_RangeDownloader_nativeHttp2OnRead(env(), nullptr, 12345, nullptr, 0, 5),
              0);
    {
        std::lock_guard<std::mutex> guard(events.lock);
        EXPECT_TRUE(events.reports.empty());
    }
    // Bound again for the fixture's tear-down; a new peer.
    ASSERT_TRUE(bindRangeDownloader(env()));
    m_peer = RangeDownloaderPeer::instance();
    ASSERT_NE(m_peer, nullptr);
    cache.destroy();
}

} // namespace
} // namespace kelvo
