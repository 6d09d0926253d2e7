/*
 * Drives an HttpDownloadManager from both ends on one thread: the test acts as the client that
 * adds, polls and cancels, and also as Java, which delivers bytes and reports the end. A
 * descriptor goes through add to the fake hand-off, which records the request number; the test
 * feeds that number back through the delivery, progress and finish calls. Results are then read by
 * identifier, and the bytes from the buffer or file. Client callbacks also depend on the loaded
 * API version, which the fixture sets around each test.
 */
#include "platform/android/http_downloader.h"

#include "engine/filesystem/stream.h"
#include "player/engine_api.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// Stands in for Java: records what add hands over and answers as told.
class FakeHandOff : public HttpDownloadHandOff {
public:
    // The during hook runs before the identifier is written, which lets a test finish a download
    // while the manager does not yet know Java's number for it. When the bridge is absent the call
    // is still recorded, but the identifier stays unwritten.
    bool add(const char* url, const char* target, u64 request, bool synchronous, i32* identifier) override {
        urls.push_back(url);
        targets.push_back(target);
        requests.push_back(request);
        sync.push_back(synchronous);
        if (!present) {
            return false;
        }
        if (during) {
            during(request);
        }
        *identifier = answer != 0 ? answer : nextId++;
        return true;
    }
    void cancel(u32 identifier) override { cancelled.push_back(identifier); }
    bool reset() override {
        ++resets;
        return present;
    }

    bool present = true;
    i32 answer = 0; // 0: a fresh identifier each time
    i32 nextId = 100;
    std::function<void(u64)> during; // runs inside add, as addSync does
    std::vector<std::string> urls;
    std::vector<std::string> targets;
    std::vector<u64> requests;
    std::vector<bool> sync;
    std::vector<u32> cancelled;
    int resets = 0;
};

struct Calls {
    std::vector<u32> finished;
    std::vector<f32> progress;
};

void onFinished(u32 identifier, void* user) { static_cast<Calls*>(user)->finished.push_back(identifier); }
void onProgress(u32, void* user, f32 progress) { static_cast<Calls*>(user)->progress.push_back(progress); }

class HttpDownloaderTest : public test::TempDirTest {
protected:
    // With version 2 the manager runs client callbacks; with -1 it holds them back. The setting
    // lives outside the fixture, so TearDown sets -1 to keep the 2 from carrying over into a later
    // test.
    void SetUp() override {
        TempDirTest::SetUp();
        setLoadedApiVersion(2);
    }
    void TearDown() override {
        setLoadedApiVersion(-1);
        TempDirTest::TearDown();
    }

    // The descriptor carries only the buffer's address, so the buffer has to outlive the
    // deliveries or the request must be cancelled first.
    HttpDownloadDesc memoryDesc(Buffer* buffer) {
        HttpDownloadDesc desc;
        desc.url = "http://127.0.0.1/x";
        desc.mode = kHttpDownloadToMemory;
        desc.buffer = buffer;
        desc.onFinished = onFinished;
        desc.finishedUser = &calls;
        desc.onProgress = onProgress;
        desc.progressUser = &calls;
        return desc;
    }

    HttpDownloadDesc fileDesc(const char* path) {
        HttpDownloadDesc desc = memoryDesc(nullptr);
        desc.mode = kHttpDownloadToFile;
        desc.path = path;
        return desc;
    }

    // Declared before the manager, which takes its address: members are built in this order and
    // destroyed in reverse, so the hand-off outlives the manager.
    FakeHandOff java;
    HttpDownloadManager manager{&java};
    Calls calls;
};

TEST_F(HttpDownloaderTest, AppendsIntoAGrowableBufferByThePowerOfTwoRule) {
    Buffer buffer;
    u32 id = manager.add(memoryDesc(&buffer), false);
    EXPECT_EQ(id, 100u);
    EXPECT_EQ(manager.getStatus(id), kHttpStatusStarted);
    u64 request = java.requests.at(0);
    std::string body(100, 0);
    // Multiplying by an odd number gives 100 different bytes, so a lost, repeated or swapped piece
    // shows in the comparison. Byte 73 is 73 * 7 + 1 = 512, which is stored as 0, so the copy must
    // go by length and not stop at a zero.
    for (size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>(i * 7 + 1);
    }
    // Capacity becomes the next power of two that holds the bytes and a terminator: 60 + 1 gives
    // 64, then 60 + 40 + 1 gives 128.
    ASSERT_TRUE(manager.onDataReceived(request, body.data(), 60, 0.6f));
    EXPECT_EQ(buffer.capacity(), 64u); // 61 needed
    ASSERT_TRUE(manager.onDataReceived(request, body.data() + 60, 40, 1.0f));
    EXPECT_EQ(buffer.capacity(), 128u); // 101 needed
    ASSERT_EQ(buffer.size(), 100u);
    EXPECT_EQ(std::memcmp(buffer.data(), body.data(), 100), 0);
    EXPECT_EQ(buffer.data()[100], 0) << "a terminator follows the bytes";
    EXPECT_EQ(calls.progress, (std::vector<f32>{0.6f, 1.0f}));

    // The second argument is the final status, 3 for done and 2 for failed; the third is the code
    // that getCode returns.
    manager.onDownloadFinished(request, 3, 200);
    EXPECT_EQ(manager.getStatus(id), kHttpStatusDone);
    EXPECT_EQ(manager.getCode(id), 200u);
    EXPECT_EQ(calls.finished, std::vector<u32>{id});
}

TEST_F(HttpDownloaderTest, AFailedDownloadReportsItsStatusAndCode) {
    Buffer buffer;
    u32 id = manager.add(memoryDesc(&buffer), false);
    manager.onDownloadFinished(java.requests.at(0), 2, 404);
    EXPECT_EQ(manager.getStatus(id), kHttpStatusFailed);
    EXPECT_EQ(manager.getCode(id), 404u);
    EXPECT_FALSE(manager.isCancelled(id));
}

TEST_F(HttpDownloaderTest, AnUnknownIdentifierIsStatusFourCodeZeroAndCannotBeCancelled) {
    EXPECT_EQ(manager.getStatus(12345), kHttpStatusUnknown);
    EXPECT_EQ(manager.getCode(12345), 0u);
    manager.cancel(12345);
    EXPECT_TRUE(java.cancelled.empty());
    EXPECT_FALSE(manager.isCancelled(12345));
}

// Without a receiver nothing is downloaded, and a wait must end.
TEST_F(HttpDownloaderTest, WithoutABridgeTheProvisionalIdentifierFailsAtOnce) {
    java.present = false;
    Buffer buffer;
    u32 id = manager.add(memoryDesc(&buffer), false);
    EXPECT_NE(id, 0xFFFFFFFFu);
    EXPECT_EQ(manager.getStatus(id), kHttpStatusFailed);
    EXPECT_EQ(manager.getCode(id), 0u);

    // The same over the real Java bridge when there is no JVM.
    HttpDownloadManager plain;
    u32 other = plain.add(memoryDesc(&buffer), false);
    EXPECT_NE(other, 0xFFFFFFFFu);
    EXPECT_NE(other, id);
    EXPECT_EQ(plain.getStatus(other), kHttpStatusFailed);
    EXPECT_FALSE(plain.resetJavaDownloads());
}

// A refusal must not leave the request "handed over" for ever.
TEST_F(HttpDownloaderTest, ARefusalIsFinalAndFiledUnderMinusOne) {
    // Being nonzero, -1 is passed on as it stands while add still returns true, so the refusal
    // arrives as an identifier. Converted to u32 it is 0xFFFFFFFF, and the request can be looked
    // up under that value.
    java.answer = -1;
    Buffer buffer;
    u32 id = manager.add(memoryDesc(&buffer), false);
    EXPECT_EQ(id, 0xFFFFFFFFu);
    EXPECT_EQ(manager.getStatus(id), kHttpStatusFailed);
    EXPECT_EQ(manager.getCode(id), 0u);
}

// A download that ends inside add (addSync, or a fast add) keeps its
// final status, and its finished callback carries the provisional identifier.
TEST_F(HttpDownloaderTest, ADownloadThatEndsBeforeAddReturnsKeepsItsStatus) {
    Buffer buffer;
    java.answer = 77;
    // This runs inside the manager's own add, so add must not hold a lock across the hand-over
    // that the delivery and finish calls need, or the test would hang here.
    java.during = [&](u64 request) {
        // The request number is the address of the HttpDownloadRequest. The status is read through
        // it because no identifier has come back yet to look it up by.
        EXPECT_EQ(static_cast<HttpDownloadRequest*>(reinterpret_cast<void*>(request))->status(), kHttpStatusStarted);
        EXPECT_TRUE(manager.onDataReceived(request, "abc", 3, 1.0f));
        manager.onDownloadFinished(request, 3, 200);
    };
    u32 id = manager.add(memoryDesc(&buffer), true);
    EXPECT_EQ(id, 77u);
    EXPECT_TRUE(java.sync.at(0));
    EXPECT_EQ(manager.getStatus(77), kHttpStatusDone);
    EXPECT_EQ(manager.getCode(77), 200u);
    ASSERT_EQ(calls.finished.size(), 1u);
    EXPECT_NE(calls.finished[0], 77u) << "the callback came before Java's identifier was known";
    EXPECT_EQ(manager.getStatus(calls.finished[0]), kHttpStatusUnknown) << "only Java's identifier is filed";
}

TEST_F(HttpDownloaderTest, ClientCallbacksRunOnlyWhileTheApiIsBound) {
    Buffer buffer;
    // Only the callbacks are held back. The bytes are still taken, and the status and code are
    // still kept.
    setLoadedApiVersion(-1);
    u32 id = manager.add(memoryDesc(&buffer), false);
    u64 request = java.requests.at(0);
    EXPECT_TRUE(manager.onDataReceived(request, "ab", 2, 0.5f));
    EXPECT_TRUE(manager.onProgress(request, 0.7f));
    manager.onDownloadFinished(request, 3, 206);
    EXPECT_EQ(manager.getStatus(id), kHttpStatusDone);
    EXPECT_EQ(manager.getCode(id), 206u);
    EXPECT_TRUE(calls.finished.empty());
    EXPECT_TRUE(calls.progress.empty());

    setLoadedApiVersion(2);
    u32 second = manager.add(memoryDesc(&buffer), false);
    EXPECT_TRUE(manager.onProgress(java.requests.at(1), 0.25f));
    manager.onDownloadFinished(java.requests.at(1), 3, 200);
    EXPECT_EQ(calls.progress, std::vector<f32>{0.25f});
    EXPECT_EQ(calls.finished, std::vector<u32>{second});
}

// Java's side is outside data: every callback is checked before it stores.
TEST_F(HttpDownloaderTest, RefusedDeliveriesStoreNothing) {
    Buffer growable;
    u32 id = manager.add(memoryDesc(&growable), false);
    u64 request = java.requests.at(0);
    u8 small[8] = {};
    // Eight bytes of capacity, none used: 8 bytes plus the terminator need 9 and are refused,
    // while 7 plus the terminator fill it exactly.
    Buffer fixed(small, sizeof(small), 0);
    manager.add(memoryDesc(&fixed), false);
    u64 fixedRequest = java.requests.at(1);
    // A fixed buffer that claims a huge capacity: only the 2^31 rule stands
    // between a delivery and memory it does not have.
    u8 tiny[16] = {};
    // The size starts at 0x7FFFFFF0, so the 16 byte delivery below would reach exactly 0x80000000,
    // which is 2^31, and that is already too much.
    Buffer huge(tiny, 0xFFFFFFFFu, 0x7FFFFFF0u);
    manager.add(memoryDesc(&huge), false);
    u64 hugeRequest = java.requests.at(2);
    manager.add(memoryDesc(nullptr), false);
    u64 noBuffer = java.requests.at(3);

    char bytes[32] = "0123456789abcdefghijklmnopqrstu";
    struct Case {
        const char* label;
        u64 request;
        const void* data;
        u32 length;
    } cases[] = {
        {"address 0", 0, bytes, 4},
        {"an address never handed out", request + 8, bytes, 4},
        {"no bytes for a length", request, nullptr, 4},
        {"more than a fixed buffer holds", fixedRequest, bytes, 8}, // 9 with the terminator
        {"past 2^31 bytes", hugeRequest, bytes, 16},
        {"a memory download without a buffer", noBuffer, bytes, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(manager.onDataReceived(c.request, c.data, c.length, 0.5f));
    }
    EXPECT_EQ(growable.size(), 0u);
    EXPECT_EQ(fixed.size(), 0u);
    EXPECT_EQ(huge.size(), 0x7FFFFFF0u);
    EXPECT_FALSE(manager.onProgress(0, 0.5f));
    // Finishing must check the address before using it: request + 8 names no known request, and
    // the real one has to stay started.
    manager.onDownloadFinished(request + 8, 3, 200); // ignored
    EXPECT_EQ(manager.getStatus(id), kHttpStatusStarted);
    EXPECT_TRUE(calls.progress.empty());

    // What fits a fixed buffer is taken.
    EXPECT_TRUE(manager.onDataReceived(fixedRequest, bytes, 7, 0.5f));
    EXPECT_EQ(fixed.size(), 7u);
}

// Once cancel returns, nothing more is stored, so the client may
// free its buffer.
TEST_F(HttpDownloaderTest, CancelStopsDeliveriesAndTellsJava) {
    Buffer buffer;
    u32 id = manager.add(memoryDesc(&buffer), false);
    u64 request = java.requests.at(0);
    EXPECT_TRUE(manager.onDataReceived(request, "abcd", 4, 0.1f));
    manager.cancel(id);
    EXPECT_EQ(java.cancelled, std::vector<u32>{id});
    EXPECT_TRUE(manager.isCancelled(id));
    EXPECT_FALSE(manager.onDataReceived(request, "efgh", 4, 0.2f));
    // True says only that the request is known. The value 0.3 is not handed to the client, as the
    // progress list still holds just 0.1.
    EXPECT_TRUE(manager.onProgress(request, 0.3f)) << "the request exists";
    EXPECT_EQ(buffer.size(), 4u);
    EXPECT_EQ(calls.progress, std::vector<f32>{0.1f});
    // Java still reports the end.
    manager.onDownloadFinished(request, 2, 0);
    EXPECT_EQ(manager.getStatus(id), kHttpStatusFailed);
    // The finished callback runs once even for a cancelled request, so its user pointer must stay
    // valid after cancel, unlike the buffer.
    EXPECT_EQ(calls.finished.size(), 1u);
}

TEST_F(HttpDownloaderTest, ResetCancelsTheUnfinishedRequestsOnly) {
    Buffer a;
    Buffer b;
    u32 done = manager.add(memoryDesc(&a), false);
    u32 running = manager.add(memoryDesc(&b), false);
    // Finished before the reset, so this request must come through it without being marked as
    // cancelled.
    manager.onDownloadFinished(java.requests.at(0), 3, 200);
    manager.reset();
    EXPECT_EQ(java.resets, 1);
    EXPECT_FALSE(manager.isCancelled(done));
    EXPECT_TRUE(manager.isCancelled(running));
    EXPECT_FALSE(manager.onDataReceived(java.requests.at(1), "x", 1, 0.5f));
    EXPECT_TRUE(manager.resetJavaDownloads());
    java.present = false;
    EXPECT_FALSE(manager.resetJavaDownloads());
}

TEST_F(HttpDownloaderTest, FileDownloadsWriteTheTargetThatJavaIsGiven) {
    // The old content is longer than the 9 new bytes, so a file that was not emptied first would
    // show its tail in the final comparison.
    ASSERT_TRUE(writeFile("chunk.zip", "old content of a previous story"));
    u32 id = manager.add(fileDesc("chunk.zip"), false);
    EXPECT_EQ(java.targets.at(0), tempDir() + "/chunk.zip");
    u64 request = java.requests.at(0);
    EXPECT_TRUE(manager.onDataReceived(request, "new ", 4, 0.5f));
    EXPECT_TRUE(manager.onDataReceived(request, "bytes", 5, 1.0f));
    manager.onDownloadFinished(request, 3, 200);
    EXPECT_EQ(manager.getStatus(id), kHttpStatusDone);
    EXPECT_EQ(readFile("chunk.zip"), "new bytes");

    // An absolute target is used as it stands; an empty body still makes the file.
    std::string absolute = tempDir() + "/empty.bin";
    u32 empty = manager.add(fileDesc(absolute.c_str()), true);
    EXPECT_EQ(java.targets.at(1), absolute);
    manager.onDownloadFinished(java.requests.at(1), 3, 200);
    EXPECT_EQ(manager.getStatus(empty), kHttpStatusDone);
    EXPECT_TRUE(fileExists("empty.bin"));
    EXPECT_EQ(readFile("empty.bin"), "");

    // Memory downloads hand Java an empty target.
    Buffer buffer;
    manager.add(memoryDesc(&buffer), false);
    EXPECT_EQ(java.targets.at(2), "");
}

// The parent directory does not exist and is not created. The refused delivery decides the
// outcome, so the 3 reported afterwards cannot turn the request into a done one.
TEST_F(HttpDownloaderTest, AFileThatCannotBeWrittenFailsTheDownload) {
    u32 id = manager.add(fileDesc("missing/dir/chunk.zip"), false);
    u64 request = java.requests.at(0);
    EXPECT_FALSE(manager.onDataReceived(request, "abc", 3, 0.5f));
    manager.onDownloadFinished(request, 3, 200); // Java claims success anyway
    EXPECT_EQ(manager.getStatus(id), kHttpStatusFailed);
    EXPECT_FALSE(fileExists("missing/dir/chunk.zip"));
}

TEST_F(HttpDownloaderTest, ACancelledFileDownloadWritesNothingMore) {
    u32 id = manager.add(fileDesc("part.bin"), false);
    u64 request = java.requests.at(0);
    EXPECT_TRUE(manager.onDataReceived(request, "keep", 4, 0.5f));
    manager.cancel(id);
    EXPECT_FALSE(manager.onDataReceived(request, "drop", 4, 0.9f));
    // Java reports success here, yet the file keeps the four bytes written before the cancel: it
    // is neither extended nor removed.
    manager.onDownloadFinished(request, 3, 200);
    EXPECT_EQ(readFile("part.bin"), "keep");
}

} // namespace
} // namespace kelvo
