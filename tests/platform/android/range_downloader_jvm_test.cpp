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

#include "support/wait.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
// Java's native methods, declared by hand so that the unbinding test can call them directly with a
// stale or made-up peer address. The linker matches extern "C" functions by name alone, so these
// parameter lists must be kept equal to the definitions.
void Java_com_nuvrel_android_kelvo_common_RangeDownloader_nativeHttp2OnStatus(JNIEnv*, jclass, jlong, jint);
void Java_com_nuvrel_android_kelvo_common_RangeDownloader_nativeOnExecute(JNIEnv*, jclass, jlong);
jint Java_com_nuvrel_android_kelvo_common_RangeDownloader_nativeHttp2OnRead(JNIEnv*, jclass, jlong, jobject, jint,
                                                                              jint);
}

namespace kelvo {
namespace {

using Clock = std::chrono::steady_clock;

// One story file: its path in the package and its bytes.
struct StoryFile {
    std::string path;
    std::string bytes;
};

// A served package and the files it was packed from.
struct Served {
    std::vector<StoryFile> files;
    std::string bytes;
};

// The same seed gives the same bytes on each run, since the standard fixes the output of mt19937.
// With words set the text repeats itself and compresses well; otherwise it is random bytes that
// hardly compress at all.
std::string randomText(size_t size, unsigned seed, bool words) {
    std::mt19937 random(seed);
    static const char* kWords[] = {"orbit ", "lantern ", "story ", "night ", "the ", "a ", "river\n", "42 "};
    std::string out;
    while (out.size() < size) {
        if (words) {
            out += kWords[random() % 8];
        } else {
            out.push_back(static_cast<char>(random() & 0xFF));
        }
    }
    // The last word may overshoot: at size 7 the text could be "lantern " with 8 characters, and
    // the cut brings it back to 7.
    out.resize(size);
    return out;
}

// A file that cannot be opened gives an empty string, not an error; pack() relies on that and
// takes empty bytes as a failed run.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The package tool next to the test executable's directory (build/<config>/tools/).
std::string packageTool() {
    char self[4096];
    // readlink writes no terminator, so one byte of the buffer is held back for the zero set
    // below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        return "";
    }
    self[n] = 0;
    std::string dir(self);
    // Two cuts take off the executable's name and then its directory: build/debug/tests/jvm_test
    // becomes build/debug/tests, then build/debug, to which the tool's path is added.
    dir = dir.substr(0, dir.rfind('/'));
    return dir.substr(0, dir.rfind('/')) + "/tools/kqp_pack";
}

// Packs files with the package tool: "*.z" deflated, "*.lz4" as LZ4, the rest stored.
bool pack(const std::vector<StoryFile>& files, Served* out) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/kelvo-story-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return false;
    }
    std::string root = dir;
    for (const StoryFile& f : files) {
        // The tool packs the tree from root, so the story directory becomes part of the entry
        // names. That is why openAndCompare() puts "story/" before a path when it hashes or opens
        // it.
        std::string path = root + "/story/" + f.path;
        std::string parent = path.substr(0, path.rfind('/'));
        std::string mk = "mkdir -p '" + parent + "'";
        if (std::system(mk.c_str()) != 0) {
            return false;
        }
        // The temporary stream is closed at the end of this statement, so the bytes are on disk
        // before the tool runs.
        std::ofstream(path, std::ios::binary) << f.bytes;
    }
    std::string kqp = root + ".kqp";
    std::string command = "'" + packageTool() + "' --deflate '*.z' --lz4 '*.lz4' '" + root + "' '" + kqp + "'";
    // The result is kept instead of returned, so that a failed pack still reaches the clean-up
    // below.
    bool ok = std::system(command.c_str()) == 0;
    out->files = files;
    out->bytes = readAll(kqp);
    std::string rm = "rm -rf '" + root + "' '" + kqp + "'";
    // The removal stands to the left of the &&; with ok first, a failed pack would skip it and
    // leave the tree behind.
    ok = std::system(rm.c_str()) == 0 && ok;
    return ok && !out->bytes.empty();
}

// An entry read whole through the package file system.
bool readEntry(FileSystem& fs, const std::string& path, std::string* out) {
    out->clear();
    u64 handle = fs.open(path.c_str(), "rb");
    if (handle == 0) {
        return false;
    }
    std::vector<char> buffer(65536);
    for (;;) {
        // With an element size of 1 the result counts bytes. Zero and negative results both end
        // the loop, so a read that breaks off early shows up as a short string, which the caller's
        // comparison catches.
        i32 got = fs.read(buffer.data(), 1, static_cast<u32>(buffer.size()), handle);
        if (got <= 0) {
            break;
        }
        out->append(buffer.data(), static_cast<size_t>(got));
    }
    fs.close(handle);
    return true;
}

// The server and the two packages are built once and shared by the suite, and the tests only read
// them. The binding, the peer and the working directory are made anew for each test, so state in
// the peer cannot leak from one test to the next.
class RangeDownloaderJvmTest : public test::JvmTest {
protected:
    static void SetUpTestSuite() {
        s_server = new test::NginxServer();
        ASSERT_TRUE(s_server->start()) << s_server->error();
        // The big package mixes the three storage kinds with an empty entry and a path in another
        // directory. Its files add up to 2904929 bytes, against 47000 in the small one.
        std::vector<StoryFile> big = {
            {"data/stored.bin", randomText(300000, 1, false)},
            {"data/large.z", randomText(2 * 1024 * 1024 + 777, 2, true)},
            {"data/linked.lz4", randomText(500000, 3, true)},
            {"scripts/app.lua", randomText(7000, 4, true)},
            {"empty.bin", ""},
        };
        std::vector<StoryFile> small = {
            {"a.bin", randomText(20000, 5, false)},
            {"b.z", randomText(15000, 6, true)},
            {"c.lz4", randomText(12000, 7, true)},
        };
        ASSERT_TRUE(pack(big, &s_big)) << packageTool();
        ASSERT_TRUE(pack(small, &s_small));
        ASSERT_TRUE(s_server->writeFile("big.kqp", s_big.bytes));
        ASSERT_TRUE(s_server->writeFile("small.kqp", s_small.bytes));
        // The same bytes under a second path, which the tests use when they need an answer that is
        // still flowing as they cancel or unbind.
        ASSERT_TRUE(s_server->writeFile("slow/big.kqp", s_big.bytes));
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

    // Undoes SetUp backwards: the peer goes before the file systems, and the process leaves the
    // scratch directory before it is removed. rmdir refuses a directory that is not empty, which
    // makes it the check for forgotten cache files. The Java property is reset because it would
    // outlive the test in the shared JVM.
    void TearDown() override {
        test::setJavaProperty("kelvo.range.deliverySize", nullptr);
        unbindRangeDownloader();
        FileSystemRegistry::destroyAll();
        EXPECT_EQ(chdir(m_previous.c_str()), 0);
        EXPECT_EQ(rmdir(m_scratch.c_str()), 0) << "a cache file was left behind";
        JvmTest::TearDown();
    }

    // Opens a served package remotely, asks for every entry in one request
    // (or one request each) and compares each with its file.
    void openAndCompare(const Served& package, const std::string& url, bool oneRequest) {
        // A new file system for each call, so a package opened at one delivery size is fetched
        // again at the next. A failing ASSERT below leaves only this helper; the calling test
        // carries on.
        PackageFileSystem fs;
        fs.setRangeDownloader(m_peer);
        fs.begin();
        ASSERT_TRUE(fs.openRemote(url.c_str())) << s_server->logs();
        std::vector<u32> hashes;
        for (const StoryFile& f : package.files) {
            hashes.push_back(fnv1aHash(("story/" + f.path).c_str()));
        }
        if (oneRequest) {
            ASSERT_TRUE(fs.requestEntries(hashes.data(), static_cast<u32>(hashes.size()), nullptr));
        }
        for (size_t i = 0; i < package.files.size(); ++i) {
            const StoryFile& f = package.files[i];
            SCOPED_TRACE(f.path);
            // The empty entry gets no request of its own here, yet the wait and the read below
            // must still succeed for it and give zero bytes.
            if (!oneRequest && !f.bytes.empty()) {
                ASSERT_TRUE(fs.requestEntry(hashes[i]));
            }
            ASSERT_TRUE(fs.waitForEntry(hashes[i]));
            std::string out;
            ASSERT_TRUE(readEntry(fs, "story/" + f.path, &out));
            // Compared as a bool, since EXPECT_EQ would print up to two megabytes of binary data
            // on a mismatch.
            EXPECT_TRUE(out == f.bytes);
        }
        fs.close();
    }

    static test::NginxServer* s_server;
    static Served s_big;
    static Served s_small;
    std::string m_previous;
    std::string m_scratch;
    // Not owned. It is valid only while the downloader is bound, so a test that unbinds has to
    // fetch it again.
    RangeDownloaderPeer* m_peer = nullptr;
};

test::NginxServer* RangeDownloaderJvmTest::s_server = nullptr;
Served RangeDownloaderJvmTest::s_big;
Served RangeDownloaderJvmTest::s_small;

// Java threads whose names start with prefix.
int javaThreads(JNIEnv* env, const char* prefix) {
    jclass cls = env->FindClass("com/nuvrel/kelvo/test/ThreadNames");
    if (cls == nullptr) {
        // A failed lookup leaves a Java exception pending, and most JNI calls are not allowed
        // until it is cleared. The result -1 also never satisfies a poll that waits for 0 threads.
        env->ExceptionClear();
        ADD_FAILURE() << "ThreadNames is missing";
        return -1;
    }
    jmethodID count = env->GetStaticMethodID(cls, "countStartingWith", "(Ljava/lang/String;)I");
    jstring text = env->NewStringUTF(prefix);
    jint n = env->CallStaticIntMethod(cls, count, text);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        n = -1;
    }
    // This runs many times inside pollUntil, and a native thread that does not return to Java
    // keeps its local references, so they are released by hand.
    env->DeleteLocalRef(text);
    env->DeleteLocalRef(cls);
    return n;
}

TEST_F(RangeDownloaderJvmTest, APackageServedOverHttpReadsBackByteForByte) {
    for (const char* size : {"7", "4096", "65536"}) {
        SCOPED_TRACE(size);
        test::setJavaProperty("kelvo.range.deliverySize", size);
        // One entry per request: single-range answers.
        openAndCompare(s_big, s_server->url("big.kqp"), false);
    }
}

TEST_F(RangeDownloaderJvmTest, SeveralEntriesInOneRequestComeAsMultipart) {
    for (const char* size : {"7", "65536"}) {
        SCOPED_TRACE(size);
        // At 7 bytes a delivery, the delimiter and Content-Range lines between the parts are cut
        // across several calls; at 65536 many parts can arrive in one.
        test::setJavaProperty("kelvo.range.deliverySize", size);
        openAndCompare(s_big, s_server->url("big.kqp"), true);
    }
}

TEST_F(RangeDownloaderJvmTest, OneByteDeliveries) {
    // One call per byte is slow, so this uses the small package.
    test::setJavaProperty("kelvo.range.deliverySize", "1");
    openAndCompare(s_small, s_server->url("small.kqp"), false);
    openAndCompare(s_small, s_server->url("small.kqp"), true);
}

TEST_F(RangeDownloaderJvmTest, AFileAddressIsServedToo) {
    std::string path = s_server->docRoot() + "/small.kqp";
    openAndCompare(s_small, "file://" + path, true);
}

TEST_F(RangeDownloaderJvmTest, AMissingPackageFailsTheOpen) {
    Clock::time_point start = Clock::now();
    for (const std::string& url : {s_server->url("missing.kqp"), "file://" + s_server->docRoot() + "/missing.kqp"}) {
        SCOPED_TRACE(url);
        PackageFileSystem fs;
        fs.setRangeDownloader(m_peer);
        fs.begin();
        EXPECT_FALSE(fs.openRemote(url.c_str()));
        fs.close();
    }
    // One limit for both addresses together: the open has to learn of the failure, not sit out a
    // long timeout.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

// The peer on its own over the cache, for answers the package never asks for.
struct Events {
    // Guards reports, which the callback fills on another thread while the test waits. An Events
    // object must outlive the callbacks that were configured with it.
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
        // The predicate is also tested before sleeping, so reports that came before the call
        // count. More than count are accepted; false means 30 seconds went by.
        return changed.wait_for(guard, std::chrono::seconds(30), [&] { return reports.size() >= count; });
    }
};

TEST_F(RangeDownloaderJvmTest, AWholeFileAnswerIsCutIntoTheRequestedRanges) {
    // Ranges that add up to more than the file: nginx answers 200 with all of it.
    const std::string& file = s_small.bytes;
    DownloadCache cache;
    ASSERT_TRUE(cache.init(nullptr, 1 << 20, 0));
    Events events;
    m_peer->configure(s_server->url("small.kqp").c_str(), &cache, &Events::on, &events);
    i64 size = static_cast<i64>(file.size());
    // For a file of 30000 bytes these are 29990 + 29900 + 50 = 59940 bytes. The cache above must
    // hold that sum, not just the file's size.
    std::vector<ByteRange> wanted = {{10, size - 10}, {0, size - 100}, {size - 50, 50}};
    std::vector<CacheRange*> ranges;
    Array<ByteRange>* outRanges = nullptr;
    Array<u64>* outKeys = nullptr;
    m_peer->beginRanges(&outRanges, &outKeys);
    for (const ByteRange& r : wanted) {
        ranges.push_back(cache.allocRange(r.length, kCacheRam));
        outRanges->pushBack(r);
        // The range's address serves as its key, and the callback hands it back, which is how a
        // report is matched to its range below.
        outKeys->pushBack(reinterpret_cast<u64>(ranges.back()));
    }
    m_peer->endRanges();
    ASSERT_TRUE(m_peer->start());
    // The first two overlap: the 200 gives two, a second request the third.
    ASSERT_TRUE(events.waitFor(3));
    // No callback runs after this returns, so the reports can be read without the lock and the
    // cache destroyed at the end.
    m_peer->cancel();
    // Matching goes by key because the order of the reports is not fixed here. A range reported
    // complete twice would raise the count above 3 and fail the test.
    int complete = 0;
    for (size_t i = 0; i < wanted.size(); ++i) {
        for (const auto& report : events.reports) {
            if (report.first != reinterpret_cast<u64>(ranges[i]) || report.second != kRangeComplete) {
                continue;
            }
            ++complete;
            std::string got(static_cast<size_t>(wanted[i].length), '\0');
            cache.read(ranges[i], 0, wanted[i].length, got.data());
            EXPECT_TRUE(got == file.substr(static_cast<size_t>(wanted[i].offset), got.size())) << i;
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
    u64 key = 0;
    u64 written = 0;
    // Written bytes prove that the answer is under way, so the cancel below hits it in the middle
    // and not before it began.
    test::pollUntil([&] { return m_peer->getProgress(&key, &written) && written > 0; }, 10.0);
    ASSERT_GT(written, 0u);
    Clock::time_point before = Clock::now();
    m_peer->cancel();
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(1));
    EXPECT_FALSE(m_peer->getProgress(&key, &written));
    // Once the Java workers have ended no callback can come any more.
    EXPECT_TRUE(test::pollUntil([&] { return javaThreads(env(), "KelvoRange") == 0; }, 10.0));
    std::lock_guard<std::mutex> guard(events.lock);
    // Empty altogether: the cancelled range is not reported as a failure either.
    EXPECT_TRUE(events.reports.empty());
    cache.destroy();
}

TEST_F(RangeDownloaderJvmTest, ExecuteRequestsComeBackWithCodeTwo) {
    Events events;
    // No cache is needed, as an execute request carries no range and writes nothing.
    m_peer->configure(s_server->url("small.kqp").c_str(), nullptr, &Events::on, &events);
    m_peer->requestExecute();
    ASSERT_TRUE(events.waitFor(1));
    EXPECT_EQ(events.reports[0].second, kRangeExecute);
}

TEST_F(RangeDownloaderJvmTest, TheJavaWorkersEndWhenIdle) {
    openAndCompare(s_small, s_server->url("small.kqp"), true);
    Events events;
    m_peer->configure(s_server->url("small.kqp").c_str(), nullptr, &Events::on, &events);
    // A round trip through Java after the package is closed, so the count below is taken after
    // work has just been done and not merely before any began.
    m_peer->requestExecute();
    ASSERT_TRUE(events.waitFor(1));
    EXPECT_TRUE(test::pollUntil([&] { return javaThreads(env(), "KelvoRange") == 0; }, 10.0));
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
    u64 key = 0;
    u64 written = 0;
    ASSERT_TRUE(test::pollUntil([&] { return m_peer->getProgress(&key, &written) && written > 0; }, 10.0));
    // Taken as a plain number while the peer is alive; after the unbinding m_peer must not be
    // followed any more.
    jlong address = static_cast<jlong>(reinterpret_cast<u64>(m_peer));
    unbindRangeDownloader();
    EXPECT_FALSE(isRangeDownloaderBound());
    EXPECT_EQ(RangeDownloaderPeer::instance(), nullptr);
    // Not a wait for a point: the slow answer goes on flowing into the stale
    // address for a while, and nothing may crash meanwhile.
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
    // The old pointer is dead, and later code in the fixture must see the new peer. The cache can
    // go now, because the peer that was configured with it is gone.
    m_peer = RangeDownloaderPeer::instance();
    ASSERT_NE(m_peer, nullptr);
    cache.destroy();
}

} // namespace
} // namespace kelvo
