/*
 * Runs real downloads through HttpDownloadManager and its Java side on a JVM, from a local nginx
 * or from file addresses, and checks status, code, bytes and callbacks. A test passes an address,
 * a buffer or file name and an Events record to start(), then polls, since an asynchronous
 * download ends on another thread. The suite shares one server, but tests that stop or stall a
 * server start their own. Buffers belong to the test and may go right after a cancel, while Events
 * records must outlive it.
 */
#include "platform/android/http_downloader.h"

#include "engine/filesystem/stream.h"
#include "platform/android/jni_helpers.h"
#include "player/engine_api.h"
#include "support/jvm.h"
#include "support/jvm_http.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace kelvo {
namespace {

using Clock = std::chrono::steady_clock;

// The id that add gives back when it takes no download at all. A download that was taken and then
// failed has an ordinary id.
constexpr u32 kRefused = 0xFFFFFFFFu;
constexpr size_t kBigSize = 3 * 1024 * 1024;
constexpr size_t kSlowSmallSize = 256 * 1024; // two seconds at 128 KiB/s
// At 128 KiB/s this would take 64 seconds, so it is certain to be still running when a test
// cancels it or stops its server.
constexpr size_t kSlowLongSize = 8 * 1024 * 1024;

// What the client callbacks saw. Kept until the process ends: a Java thread
// may still report a cancelled download after its test is over.
struct Events {
    // Atomic because the callbacks may write on a Java thread while the test reads.
    std::atomic<int> finished{0};
    std::atomic<int> progressCalls{0};
    // Progress in thousandths, so 1000 is complete.
    std::atomic<u32> lastProgressMilli{0};
    std::atomic<bool> progressWentBack{false};
};

Events* newEvents() {
    static std::mutex lock;
    // A deque does not move its elements when it grows at the end, so pointers already given to
    // running downloads stay valid. A vector would break them.
    static std::deque<Events> arena;
    std::lock_guard<std::mutex> guard(lock);
    return &arena.emplace_back();
}

void countFinished(u32, void* user) { static_cast<Events*>(user)->finished.fetch_add(1); }

void countProgress(u32, void* user, f32 progress) {
    Events* e = static_cast<Events*>(user);
    // Rounded to the nearest thousandth: 0.9996 becomes 1000.
    u32 milli = static_cast<u32>(progress * 1000.0f + 0.5f);
    // Repeating the same value is allowed, only a smaller one counts as going back. The load and
    // the store below are separate steps, which relies on the progress calls of one download not
    // overlapping.
    if (milli < e->lastProgressMilli.load()) {
        e->progressWentBack.store(true);
    }
    e->lastProgressMilli.store(milli);
    e->progressCalls.fetch_add(1);
}

std::string randomBytes(size_t size, unsigned seed) {
    // A fixed seed gives the same bytes on every run, and random content shows a lost, repeated or
    // misplaced block that uniform data would hide.
    std::mt19937 random(seed);
    std::string bytes(size, 0);
    for (char& c : bytes) {
        c = static_cast<char>(random() & 0xFF);
    }
    return bytes;
}

std::string readFile(const std::string& path) {
    // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
    // which then fails the size check.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Polls until the status is final (2 and up) or the deadline passes.
u32 waitForEnd(u32 id, double seconds) {
    test::pollUntil([&] { return HttpDownloadManager::instance().getStatus(id) >= kHttpStatusFailed; }, seconds);
    // Read again after the wait, so a time-out comes back as the unfinished status and fails the
    // caller's comparison.
    return HttpDownloadManager::instance().getStatus(id);
}

bool waitFor(const std::atomic<int>& counter, int atLeast, double seconds) {
    return test::pollUntil([&] { return counter.load() >= atLeast; }, seconds);
}

// The server and its files are made once for the suite, as writing several megabytes for each test
// would be slow. Tests only read the shared files.
class DownloadJvmTest : public test::HttpJvmTest {
protected:
    DownloadJvmTest() : HttpJvmTest("download") {}

    static void SetUpTestSuite() {
        ASSERT_TRUE(startNginx()) << s_nginx->error();
        s_big = randomBytes(kBigSize, 1);
        s_slowSmall = randomBytes(kSlowSmallSize, 2);
        ASSERT_TRUE(s_nginx->writeFile("big.bin", s_big));
        ASSERT_TRUE(s_nginx->writeFile("slow/small.bin", s_slowSmall));
        ASSERT_TRUE(s_nginx->writeFile("slow/long.bin", randomBytes(kSlowLongSize, 3)));
        // The file does exist, so the failure expected under drop/ is not that of a missing file.
        ASSERT_TRUE(s_nginx->writeFile("drop/anything.bin", "never served"));
    }

    static void TearDownTestSuite() { stopNginx(); }

    void TearDown() override {
        // Undone here and not at the end of the stall test, so that the short time-out is gone
        // even when an ASSERT leaves that test early.
        test::setJavaProperty("kelvo.http.readTimeoutMs", nullptr);
        HttpJvmTest::TearDown();
    }

    static std::string fileUrl(const std::string& path) { return "file://" + s_nginx->docRoot() + "/" + path; }

    // A download with counting callbacks; the buffer (memory mode) is the caller's.
    u32 start(const std::string& url, Buffer* buffer, const char* file, bool sync, Events* events) {
        HttpDownloadDesc desc;
        desc.url = url.c_str();
        // The file name decides the mode: with one the bytes go to that file and the buffer is
        // null, without one they go to the buffer.
        desc.mode = file != nullptr ? kHttpDownloadToFile : kHttpDownloadToMemory;
        desc.buffer = buffer;
        desc.path = file;
        desc.onFinished = countFinished;
        desc.finishedUser = events;
        desc.onProgress = countProgress;
        desc.progressUser = events;
        return HttpDownloadManager::instance().add(desc, sync);
    }

    static std::string s_big;
    static std::string s_slowSmall;
};

std::string DownloadJvmTest::s_big;
std::string DownloadJvmTest::s_slowSmall;

TEST_F(DownloadJvmTest, HttpAndFileDownloadsEndAsTheirSourceSays) {
    enum Source { kHttp, kFile, kRaw };
    struct Row {
        const char* label;
        Source source;
        const char* path;
        // 3 is done and 2 is failed. Files report 200 and 404 just as a server would, while a
        // connection dropped before any answer leaves the code at 0.
        u32 status;
        u32 code;
        bool body; // the big file arrives byte-exact
    } rows[] = {
        {"3 MiB over http", kHttp, "big.bin", 3, 200, true},
        {"3 MiB from a file", kFile, "big.bin", 3, 200, true},
        {"404 over http", kHttp, "missing.bin", 2, 404, false},
        {"a missing file", kFile, "missing.bin", 2, 404, false},
        {"a dropped connection", kHttp, "drop/anything.bin", 2, 0, false},
    };
    int n = 0;
    for (const Row& row : rows) {
        for (bool toFile : {false, true}) {
            for (bool sync : {false, true}) {
                SCOPED_TRACE(std::string(row.label) + (toFile ? ", file mode" : ", memory mode") +
                             (sync ? ", addSync" : ", add"));
                std::string url = row.source == kHttp ? s_nginx->url(row.path) : fileUrl(row.path);
                // The number goes up with every combination, so a file left by an earlier one
                // cannot pass for the result of this one.
                std::string target = "out_" + std::to_string(n++) + ".bin";
                Buffer buffer;
                Events* events = newEvents();
                u32 id = start(url, toFile ? nullptr : &buffer, toFile ? target.c_str() : nullptr, sync, events);
                ASSERT_NE(id, kRefused);
                u32 status = HttpDownloadManager::instance().getStatus(id);
                if (sync) {
                    EXPECT_GE(status, kHttpStatusFailed) << "final once addSync returns";
                    EXPECT_EQ(events->finished.load(), 1);
                } else {
                    status = waitForEnd(id, 30);
                    // The final status may be visible before the callback has run, so the callback
                    // gets a wait of its own.
                    EXPECT_TRUE(waitFor(events->finished, 1, 5));
                }
                EXPECT_EQ(status, row.status);
                EXPECT_EQ(HttpDownloadManager::instance().getCode(id), row.code);
                EXPECT_FALSE(HttpDownloadManager::instance().isCancelled(id));
                if (row.body) {
                    std::string got = toFile ? readFile(target)
                                             : std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
                    EXPECT_EQ(got.size(), s_big.size());
                    EXPECT_TRUE(got == s_big) << "the bytes differ";
                    EXPECT_EQ(events->lastProgressMilli.load(), 1000u);
                    EXPECT_FALSE(events->progressWentBack.load());
                }
                // Leaves a moment for a second finished callback to show up before the count is
                // read again.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                EXPECT_EQ(events->finished.load(), 1) << "the finished callback runs once";
            }
        }
    }
}

TEST_F(DownloadJvmTest, AddressesTheStandInCannotFetchAreRefused) {
    for (const char* url : {"ftp://x", "", "gopher://127.0.0.1/x", "not a url"}) {
        for (bool sync : {false, true}) {
            SCOPED_TRACE(std::string(url) + (sync ? " addSync" : " add"));
            Buffer buffer;
            u32 id = start(url, &buffer, nullptr, sync, newEvents());
            EXPECT_EQ(id, kRefused);
            // The refused id can still be asked about and reads as failed with code 0, so a client
            // that polls it does not wait for ever.
            EXPECT_EQ(HttpDownloadManager::instance().getStatus(id), kHttpStatusFailed);
            EXPECT_EQ(HttpDownloadManager::instance().getCode(id), 0u);
        }
    }
}

TEST_F(DownloadJvmTest, ASlowDownloadReportsProgressSeveralTimes) {
    Buffer buffer;
    Events* events = newEvents();
    u32 id = start(s_nginx->url("slow/small.bin"), &buffer, nullptr, false, events);
    EXPECT_EQ(waitForEnd(id, 30), kHttpStatusDone);
    // The sizes are compared first, so memcmp never reads past a short buffer.
    EXPECT_TRUE(buffer.size() == s_slowSmall.size() &&
                std::memcmp(buffer.data(), s_slowSmall.data(), s_slowSmall.size()) == 0);
    EXPECT_GE(events->progressCalls.load(), 4);
    EXPECT_FALSE(events->progressWentBack.load());
    EXPECT_EQ(events->lastProgressMilli.load(), 1000u);
}

// A cancel during a slow download; the client frees its buffer at once.
TEST_F(DownloadJvmTest, ACancelDuringASlowDownloadEndsItPromptly) {
    for (bool toFile : {false, true}) {
        SCOPED_TRACE(toFile ? "file mode" : "memory mode");
        auto buffer = std::make_unique<Buffer>();
        Events* events = newEvents();
        u32 id = start(s_nginx->url("slow/long.bin"), toFile ? nullptr : buffer.get(), toFile ? "long.bin" : nullptr,
                       false, events);
        // Waiting for the first progress call makes sure that the cancel meets a running transfer
        // and not one still waiting to start.
        ASSERT_TRUE(waitFor(events->progressCalls, 1, 10)) << "the download started";
        Clock::time_point cancelled = Clock::now();
        HttpDownloadManager::instance().cancel(id);
        // From the moment cancel returns, nothing may write to the client's buffer any more, even
        // if the Java thread is still busy.
        buffer.reset();
        EXPECT_TRUE(HttpDownloadManager::instance().isCancelled(id));
        // A cancelled download ends as failed with code 0, and only isCancelled tells it from a
        // real failure.
        EXPECT_EQ(waitForEnd(id, 10), kHttpStatusFailed);
        // The rest of the file would need about a minute, so an end within 3 seconds can only come
        // from the cancel.
        EXPECT_LT(Clock::now() - cancelled, std::chrono::seconds(3));
        EXPECT_EQ(HttpDownloadManager::instance().getCode(id), 0u);
        EXPECT_TRUE(waitFor(events->finished, 1, 5));
    }
}

TEST_F(DownloadJvmTest, DroppingEveryJavaDownloadCancelsTheUnfinishedOnes) {
    Buffer done;
    // Synchronous, so this one is already done when the reset comes, and its status must survive
    // it.
    u32 finished = start(fileUrl("big.bin"), &done, nullptr, true, newEvents());
    auto buffer = std::make_unique<Buffer>();
    Events* events = newEvents();
    u32 running = start(s_nginx->url("slow/long.bin"), buffer.get(), nullptr, false, events);
    ASSERT_TRUE(waitFor(events->progressCalls, 1, 10));
    EXPECT_TRUE(HttpDownloadManager::instance().resetJavaDownloads());
    // As with cancel, the buffer may be freed as soon as the reset has returned.
    buffer.reset();
    EXPECT_EQ(waitForEnd(running, 10), kHttpStatusFailed);
    EXPECT_TRUE(HttpDownloadManager::instance().isCancelled(running));
    EXPECT_FALSE(HttpDownloadManager::instance().isCancelled(finished));
    EXPECT_EQ(HttpDownloadManager::instance().getStatus(finished), kHttpStatusDone);
}

TEST_F(DownloadJvmTest, AServerThatStopsMidDownloadFailsIt) {
    // A server of its own, since stopping the shared one would fail the tests that follow.
    test::NginxServer own;
    ASSERT_TRUE(own.start()) << own.error();
    ASSERT_TRUE(own.writeFile("slow/long.bin", randomBytes(kSlowLongSize, 4)));
    Buffer buffer;
    Events* events = newEvents();
    u32 id = start(own.url("slow/long.bin"), &buffer, nullptr, false, events);
    ASSERT_TRUE(waitFor(events->progressCalls, 1, 10));
    own.stop();
    EXPECT_EQ(waitForEnd(id, 20), kHttpStatusFailed);
    // Time for a late report from Java, which must not turn the failed status into done.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(HttpDownloadManager::instance().getStatus(id), kHttpStatusFailed) << "never 3";
    EXPECT_TRUE(waitFor(events->finished, 1, 5));
}

TEST_F(DownloadJvmTest, AStallEndsAtTheReadTimeOut) {
    test::NginxServer own;
    ASSERT_TRUE(own.start()) << own.error();
    ASSERT_TRUE(own.writeFile("slow/long.bin", randomBytes(kSlowLongSize, 5)));
    // Set before the download starts, so that its connection is opened with the 500 ms limit.
    test::setJavaProperty("kelvo.http.readTimeoutMs", "500");
    Buffer buffer;
    Events* events = newEvents();
    u32 id = start(own.url("slow/long.bin"), &buffer, nullptr, false, events);
    ASSERT_TRUE(waitFor(events->progressCalls, 1, 10));
    // A suspended server keeps the connection open but sends nothing. There is no error to notice,
    // so only the read time-out can end the download.
    own.suspend();
    Clock::time_point stalled = Clock::now();
    EXPECT_EQ(waitForEnd(id, 10), kHttpStatusFailed);
    EXPECT_LT(Clock::now() - stalled, std::chrono::seconds(4));
    EXPECT_EQ(HttpDownloadManager::instance().getCode(id), 0u);
    // Running again before the server object goes out of scope.
    own.resume();
    EXPECT_TRUE(waitFor(events->finished, 1, 5));
}

// Through the real bridge: nothing handed over, and the wait ends at once.
TEST_F(DownloadJvmTest, WithoutTheBridgeADownloadFailsAtOnce) {
    unbindHttpDownloader();
    EXPECT_FALSE(isHttpDownloaderBound());
    Buffer buffer;
    Events* events = newEvents();
    u32 id = start(fileUrl("big.bin"), &buffer, nullptr, true, events);
    // The download is still registered and gets a normal id; it then fails at once, where a wait
    // for Java would never end.
    EXPECT_NE(id, kRefused);
    EXPECT_EQ(HttpDownloadManager::instance().getStatus(id), kHttpStatusFailed);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_FALSE(HttpDownloadManager::instance().resetJavaDownloads());
    // Binding again (twice) brings it back.
    EXPECT_TRUE(bindHttpDownloader(env()));
    // The second call finds everything bound already and must report success as well.
    EXPECT_TRUE(bindHttpDownloader(env()));
    u32 again = start(fileUrl("big.bin"), &buffer, nullptr, true, events);
    EXPECT_EQ(HttpDownloadManager::instance().getStatus(again), kHttpStatusDone);
}

TEST_F(DownloadJvmTest, WhileTheApiIsUnboundNoClientCallbackRuns) {
    // With -1 as the loaded version the client's callbacks are held back, but the transfer goes
    // on: status, code and buffer are filled as usual.
    setLoadedApiVersion(-1);
    Buffer buffer;
    Events* events = newEvents();
    u32 id = start(fileUrl("big.bin"), &buffer, nullptr, true, events);
    EXPECT_EQ(HttpDownloadManager::instance().getStatus(id), kHttpStatusDone);
    EXPECT_EQ(HttpDownloadManager::instance().getCode(id), 200u);
    EXPECT_EQ(buffer.size(), kBigSize);
    // The download was synchronous and is over by now, so a count of 0 means that the callback was
    // left out and is not merely late.
    EXPECT_EQ(events->finished.load(), 0);
    EXPECT_EQ(events->progressCalls.load(), 0);
    // The version is not part of the fixture, so it is put back here; otherwise later tests would
    // wait for callbacks that never come.
    setLoadedApiVersion(2);
}

} // namespace
} // namespace kelvo
