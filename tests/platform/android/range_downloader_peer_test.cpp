// The range downloader peer without a JVM: a recorder stands in for the Java
// class, the test plays the Java side's deliveries (unconsumed bytes come
// again with the next ones) and the bytes land in a real download cache.

#include "platform/android/range_downloader_peer.h"

#include "engine/filesystem/download_cache.h"
#include "engine/filesystem/filesystem.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// What the peer asked of Java.
class Recorder : public RangeDownloaderLink {
public:
    // Keeps the arguments for the tests to inspect. The address is what a Java side would pass
    // back with its calls, so it has to be that of the peer itself.
    void configure(u64 peer, const char* url) override {
        configured.push_back(url);
        peerAddress = peer;
    }
    void cancel() override { ++cancels; }
    bool get(const i64* pairs, u32 count) override {
        // The array holds an offset and a length for each range, so a count of 3 means 6 numbers.
        // They are copied because the pointer is only known to be good during the call. A refused
        // request is recorded as well.
        gets.emplace_back(pairs, pairs + 2 * count);
        return !refuseGet;
    }
    void executeCallback() override { ++executes; }

    std::vector<std::string> configured;
    u64 peerAddress = 0;
    int cancels = 0;
    int executes = 0;
    bool refuseGet = false;
    std::vector<std::vector<i64>> gets;
};

struct Report {
    u64 key;
    i32 code;
};

// Each test gets a peer already configured with the cache and this fixture as its client. A test
// calls request(), announces a response, delivers body bytes and then looks at reports and at the
// cache. All of it runs on one thread, so callbacks arrive inside the peer's own calls and need no
// lock.
class RangePeerTest : public test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        FileSystemRegistry::createDefaults();
        ASSERT_TRUE(cache.init(nullptr, 1 << 20, 0));
        peer.configure("http://127.0.0.1/story.kqp", &cache, &RangePeerTest::onEvent, this);
        // A file of known bytes: byte i is (i * 7 + i / 251) & 0xFF.
        file.resize(1 << 16);
        // The i / 251 term breaks the period of 256 that i * 7 alone would have. Byte 0 is 0 while
        // byte 256 is (1792 + 1) & 0xFF = 1, so data misplaced by 256 bytes is noticed.
        for (size_t i = 0; i < file.size(); ++i) {
            file[i] = static_cast<u8>((i * 7 + i / 251) & 0xFF);
        }
    }

    void TearDown() override {
        // The peer drops its list before the cache that holds the listed ranges is destroyed.
        peer.cancel();
        cache.destroy();
        FileSystemRegistry::destroyAll();
        TempDirTest::TearDown();
    }

    static void onEvent(void* context, u64 key, i32 code, void* user) {
        RangePeerTest* self = static_cast<RangePeerTest*>(user);
        EXPECT_EQ(context, &self->cache);
        self->reports.push_back({key, code});
        // Runs after the report is recorded and still inside the peer's callback, which lets a
        // test call back into the peer from there.
        if (self->onReport) {
            self->onReport(key, code);
        }
    }

    // Allocates one cache range per {offset, length} and starts them.
    void request(const std::vector<ByteRange>& wanted) {
        // Clears only the test's own bookkeeping. Afterwards index i means the same range in
        // ranges, offsets and key(), in the order the caller gave.
        ranges.clear();
        for (const ByteRange& r : wanted) {
            CacheRange* range = cache.allocRange(r.length, kCacheRam);
            ASSERT_TRUE(DownloadCache::isRange(range));
            ranges.push_back(range);
        }
        Array<ByteRange>* outRanges = nullptr;
        Array<u64>* outKeys = nullptr;
        peer.beginRanges(&outRanges, &outKeys);
        for (size_t i = 0; i < wanted.size(); ++i) {
            outRanges->pushBack(wanted[i]);
            outKeys->pushBack(reinterpret_cast<u64>(ranges[i]));
        }
        peer.endRanges();
        // No cancel is needed before a second request, since start() cancels the running list
        // itself.
        ASSERT_TRUE(peer.start());
        offsets = wanted;
    }

    u64 key(size_t i) const { return reinterpret_cast<u64>(ranges[i]); }

    // Delivers body as the Java side would, at most piece new bytes a call,
    // keeping what the peer did not consume; the bytes left at the end.
    size_t deliver(const std::string& body, size_t piece = 1 << 20) {
        std::string pending;
        size_t pos = 0;
        while (pos < body.size()) {
            size_t n = std::min(piece, body.size() - pos);
            pending.append(body, pos, n);
            pos += n;
            // Bytes the peer leaves over stay at the front of pending and are seen again with the
            // next piece. If it takes 9 of 19 bytes, the other 10 come first next time. A peer
            // that claimed more than it was given would fail the check below.
            u64 used = peer.onRead(reinterpret_cast<const u8*>(pending.data()), pending.size());
            EXPECT_LE(used, pending.size());
            pending.erase(0, static_cast<size_t>(used));
        }
        return pending.size();
    }

    std::string bytesOf(u64 offset, u64 length) const {
        return std::string(reinterpret_cast<const char*>(file.data()) + offset, static_cast<size_t>(length));
    }

    // Builds one part with its delimiter and headers. Both ends are inclusive, as in HTTP, so
    // part(0, 15) carries 16 bytes. The total of 65536 is the size of file, and name lets a test
    // vary the case of the field.
    std::string part(u64 a, u64 b, const char* name = "Content-Range") const {
        return "\r\n--XYZ\r\nContent-Type: application/octet-stream\r\n" + std::string(name) + ": bytes " +
               std::to_string(a) + "-" + std::to_string(b) + "/65536\r\n\r\n" + bytesOf(a, b - a + 1);
    }

    void multipartResponse() {
        const std::string headers = "Content-Type: multipart/byteranges; boundary=XYZ\r\nContent-Length: 1\r\n";
        // The offset 0 and length 1 do not describe the body, and neither does the Content-Length.
        // In a multipart answer the place of the bytes comes from the Content-Range of each part.
        peer.onResponse(headers.data(), headers.size(), 0, 1);
    }

    void singleResponse(i64 offset, i64 length) {
        const std::string headers = "Content-Type: application/octet-stream\r\n";
        // Here the place comes from the two arguments; the headers name no range.
        peer.onResponse(headers.data(), headers.size(), offset, length);
    }

    // The cache's copy of range i equals the file there.
    bool holdsFileBytes(size_t i) {
        std::string got(static_cast<size_t>(offsets[i].length), '\0');
        cache.read(ranges[i], 0, offsets[i].length, got.data());
        return got == bytesOf(static_cast<u64>(offsets[i].offset), static_cast<u64>(offsets[i].length));
    }

    std::vector<Report> reportsFor(size_t i) const {
        std::vector<Report> out;
        for (const Report& r : reports) {
            if (r.key == key(i)) {
                out.push_back(r);
            }
        }
        return out;
    }

    Recorder link;
    // Declared after link, whose address it keeps, so it is built later and destroyed earlier.
    RangeDownloaderPeer peer{&link};
    DownloadCache cache;
    std::vector<u8> file;
    std::vector<CacheRange*> ranges;
    std::vector<ByteRange> offsets;
    std::vector<Report> reports;
    // Empty unless a test sets it.
    std::function<void(u64, i32)> onReport;
};

TEST_F(RangePeerTest, StartSendsThePairsInTheClientsOrderAfterACancel) {
    EXPECT_EQ(link.configured, std::vector<std::string>{"http://127.0.0.1/story.kqp"});
    EXPECT_EQ(link.peerAddress, reinterpret_cast<u64>(&peer));
    // Setting up may already have cancelled, so only the difference is checked.
    int cancels = link.cancels;
    // Deliberately unsorted, and the last range lies past the 65536 bytes of the file: the peer
    // does not know the size and passes it on as it is.
    request({{4096, 100}, {0, 16}, {70000, 5}});
    ASSERT_EQ(link.gets.size(), 1u);
    EXPECT_EQ(link.gets[0], (std::vector<i64>{4096, 100, 0, 16, 70000, 5}));
    EXPECT_EQ(link.cancels, cancels + 1);
    EXPECT_TRUE(peer.isActive());
}

TEST_F(RangePeerTest, StartRefusesListsItCannotAskFor) {
    Array<ByteRange>* outRanges = nullptr;
    Array<u64>* outKeys = nullptr;
    peer.beginRanges(&outRanges, &outKeys);
    peer.endRanges();
    EXPECT_FALSE(peer.start()); // nothing added
    // A negative offset, a zero and a negative length, and a range whose end overflows:
    // 0x7FFFFFFFFFFFFFF0 + 0x20 is 0x8000000000000010, beyond the largest i64. Each must be
    // refused with one log line and without reaching the link.
    struct Case {
        i64 offset;
        i64 length;
    } cases[] = {{-1, 10}, {0, 0}, {0, -5}, {0x7FFFFFFFFFFFFFF0, 0x20}};
    for (const Case& c : cases) {
        test::LogCapture log;
        peer.beginRanges(&outRanges, &outKeys);
        outRanges->pushBack({c.offset, c.length});
        // Not the address of a cache range. That does no harm, because these lists are refused and
        // nothing is ever written for them.
        outKeys->pushBack(1);
        peer.endRanges();
        EXPECT_FALSE(peer.start());
        EXPECT_EQ(log.count(), 1u);
    }
    EXPECT_TRUE(link.gets.empty());
    // A link that cannot send leaves the peer idle.
    link.refuseGet = true;
    peer.beginRanges(&outRanges, &outKeys);
    outRanges->pushBack({0, 10});
    outKeys->pushBack(1);
    peer.endRanges();
    EXPECT_FALSE(peer.start());
    EXPECT_FALSE(peer.isActive());
}

TEST_F(RangePeerTest, TwoPartsFillTwoRanges) {
    request({{0, 16}, {4096, 4096}});
    multipartResponse();
    // The whole body goes in with a single call. Zero bytes left over means that the closing
    // delimiter was consumed too.
    EXPECT_EQ(deliver(part(0, 15) + part(4096, 8191) + "\r\n--XYZ--\r\n"), 0u);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].key, key(0));
    EXPECT_EQ(reports[0].code, kRangeComplete);
    EXPECT_EQ(reports[1].key, key(1));
    EXPECT_EQ(reports[1].code, kRangeComplete);
    EXPECT_TRUE(holdsFileBytes(0));
    EXPECT_TRUE(holdsFileBytes(1));
}

TEST_F(RangePeerTest, OnePartFillsAdjacentRangesInOrder) {
    // Listed back to front, while the part runs through both. Reports follow the bytes as they
    // arrive, so the second range of the list is reported first, at byte 4096.
    request({{4096, 4096}, {0, 4096}});
    multipartResponse();
    deliver(part(0, 8191));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].key, key(1));
    EXPECT_EQ(reports[1].key, key(0));
    EXPECT_TRUE(holdsFileBytes(0));
    EXPECT_TRUE(holdsFileBytes(1));
}

TEST_F(RangePeerTest, AHeaderLineWaitsForItsCrLf) {
    request({{0, 16}});
    multipartResponse();
    const std::string first = "\r\n--XYZ\r\nContent-Ty";
    // The first CR LF and the delimiter line make 2 + 5 + 2 = 9 bytes. The 10 bytes of
    // "Content-Ty" have no line end yet and must not be consumed.
    EXPECT_EQ(peer.onRead(reinterpret_cast<const u8*>(first.data()), first.size()), 9u);
    // Every split of the same body, down to one byte, gives the same result.
    for (size_t piece : {1u, 2u, 3u, 7u, 64u}) {
        SCOPED_TRACE(piece);
        reports.clear();
        // A new request also drops the parser's state, so the half line from above or the end of
        // the previous body cannot disturb this one.
        request({{0, 16}, {100, 50}});
        multipartResponse();
        EXPECT_EQ(deliver(part(0, 15) + part(100, 149) + "\r\n--XYZ--\r\n", piece), 0u);
        EXPECT_EQ(reports.size(), 2u);
        EXPECT_TRUE(holdsFileBytes(0));
        EXPECT_TRUE(holdsFileBytes(1));
    }
}

TEST_F(RangePeerTest, ASingleRangeIsWrittenFromZeroOnAndReportedOnce) {
    request({{1000, 3000}});
    singleResponse(1000, 3000);
    u64 progressKey = 0;
    u64 written = 0;
    std::string body = bytesOf(1000, 3000);
    // Body bytes are taken at once, with no waiting for a full range, and progress counts from the
    // start of the range and not of the file.
    EXPECT_EQ(peer.onRead(reinterpret_cast<const u8*>(body.data()), 1200), 1200u);
    ASSERT_TRUE(peer.getProgress(&progressKey, &written));
    EXPECT_EQ(progressKey, key(0));
    EXPECT_EQ(written, 1200u);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(peer.onRead(reinterpret_cast<const u8*>(body.data()) + 1200, 1800), 1800u);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, kRangeComplete);
    EXPECT_TRUE(holdsFileBytes(0));
    // A reported range is no longer current, so there is no progress to tell.
    EXPECT_FALSE(peer.getProgress(&progressKey, &written));
    // What follows the response's length is dropped.
    EXPECT_EQ(peer.onRead(reinterpret_cast<const u8*>(body.data()), 10), 10u);
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(RangePeerTest, AShortSingleRangeIsAFailure) {
    request({{1000, 3000}});
    test::LogCapture log;
    singleResponse(1000, 2000); // a server clipping at the file's end
    deliver(bytesOf(1000, 2000));
    // The response's own length ends it: after 2000 bytes the range still lacks 1000, and the
    // failure comes without any status from Java.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].key, key(0));
    EXPECT_EQ(reports[0].code, kRangeFailure);
    EXPECT_EQ(log.countContaining("ended before its range was complete"), 1u);
}

TEST_F(RangePeerTest, ASingleResponseAtNoRequestedOffsetEndsWithCodeThree) {
    request({{1000, 30}, {2000, 30}});
    // Bytes 1010 to 1029 lie inside the first range, but a single response has to begin exactly
    // where a requested range begins.
    singleResponse(1010, 20);
    EXPECT_EQ(deliver(bytesOf(1010, 20)), 0u); // consumed and dropped
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, kRangeFailure);
    // The next response is taken again.
    singleResponse(2000, 30);
    deliver(bytesOf(2000, 30));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].key, key(1));
    EXPECT_EQ(reports[1].code, kRangeComplete);
}

TEST_F(RangePeerTest, DataAfterCancelIsDroppedWithoutACallback) {
    request({{0, 100}});
    singleResponse(0, 100);
    deliver(bytesOf(0, 40));
    peer.cancel();
    EXPECT_FALSE(peer.isActive());
    // Consumed in full although dropped; otherwise the Java side would keep them and offer them
    // again.
    EXPECT_EQ(deliver(bytesOf(40, 60)), 0u);
    singleResponse(0, 100);
    peer.onStatus(RangeDownloaderPeer::kStatusFailed);
    peer.onStatus(RangeDownloaderPeer::kStatusAnswerEnded);
    EXPECT_TRUE(reports.empty());
    // The 40 bytes before the cancel were written, so the check starts there: bytes 40 to 99 must
    // still be the zeros of an untouched range.
    std::string got(60, '\0');
    cache.read(ranges[0], 40, 60, got.data());
    EXPECT_EQ(got, std::string(60, '\0'));
}

TEST_F(RangePeerTest, BytesArePlacedByTheirOffsetAcrossGaps) {
    request({{0, 16}, {32, 16}});
    multipartResponse();
    // The part covers bytes 0 to 47. Bytes 16 to 31 belong to no range and are dropped, and byte
    // 32 lands at position 0 of the second range.
    deliver(part(0, 47));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(holdsFileBytes(0));
    EXPECT_TRUE(holdsFileBytes(1));
}

TEST_F(RangePeerTest, ARangeSplitIntoPartsIsReportedOnceWhole) {
    request({{0, 100}});
    multipartResponse();
    deliver(part(0, 49));
    EXPECT_TRUE(reports.empty());
    // Each call to deliver() starts with an empty buffer, so what is known of the first half lives
    // in the peer.
    deliver(part(50, 99));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, kRangeComplete);
    EXPECT_TRUE(holdsFileBytes(0));
}

TEST_F(RangePeerTest, OverlappingAndRepeatedPartsCountEachByteOnce) {
    request({{0, 100}, {200, 100}});
    multipartResponse();
    // For the first range 60 + 40 + 60 = 160 bytes arrive, more than its 100, yet they cover only
    // 0 to 79. Counting bytes without regard to repeats would report it complete here.
    deliver(part(0, 59) + part(40, 79) + part(0, 59) + part(200, 299) + part(200, 299));
    EXPECT_TRUE(reportsFor(0).empty()); // 80..99 never came
    ASSERT_EQ(reportsFor(1).size(), 1u);
    // Bytes 60 to 79 come again and 80 to 99 are new, which closes the last gap.
    deliver(part(60, 99));
    ASSERT_EQ(reportsFor(0).size(), 1u);
    EXPECT_EQ(reportsFor(0)[0].code, kRangeComplete);
    EXPECT_TRUE(holdsFileBytes(0));
    EXPECT_TRUE(holdsFileBytes(1));
}

TEST_F(RangePeerTest, TheFirstArrivalOfAByteStays) {
    request({{0, 100}});
    multipartResponse();
    deliver(part(0, 59));
    // A server that repeats bytes 40..59 with other values: they are not taken.
    deliver("\r\n--XYZ\r\nContent-Range: bytes 40-99/65536\r\n\r\n" + std::string(20, 'z') + bytesOf(60, 40));
    // Of that part's 60 bytes the 20 repeated ones are passed over and the other 40 complete the
    // range. Had a 'z' been written, the comparison below would fail.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(holdsFileBytes(0));
}

TEST_F(RangePeerTest, ASingleResponseOverlappingAnotherRangeFailsOnlyItsOwn) {
    // As a whole-file answer cut per range gives them: [0, 100) then [10, 110).
    request({{0, 100}, {10, 100}});
    singleResponse(0, 100);
    deliver(bytesOf(0, 100));
    // The first response begins at offset 0 and so belongs to the first range; the second still
    // lacks at least bytes 100 to 109.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].key, key(0));
    singleResponse(10, 100);
    deliver(bytesOf(10, 100));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].key, key(1));
    EXPECT_EQ(reports[1].code, kRangeComplete);
    // Bytes 10 to 99 are wanted by both ranges, and each has to hold its own copy.
    EXPECT_TRUE(holdsFileBytes(0));
    EXPECT_TRUE(holdsFileBytes(1));
}

TEST_F(RangePeerTest, FieldNamesAndMediaTypesAreReadWithoutCase) {
    request({{0, 10}, {20, 10}});
    // Field name, media type and parameter name vary in case; the boundary itself is written
    // exactly as in the parts.
    const std::string headers = "content-type: Multipart/ByteRanges; BOUNDARY=XYZ\r\n";
    peer.onResponse(headers.data(), headers.size(), 0, 0);
    deliver(part(0, 9, "content-range") + part(20, 29, "CONTENT-RANGE"));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].code, kRangeComplete);
    EXPECT_EQ(reports[1].code, kRangeComplete);
}

TEST_F(RangePeerTest, APartCoveringNoRangeIsSkippedByItsLength) {
    request({{5000, 10}});
    multipartResponse();
    // Its body holds CR LF pairs that must not be read as header lines.
    std::string stray = "\r\n--XYZ\r\nContent-Range: bytes 100-119/65536\r\n\r\n" + std::string(10, '\r') +
                        std::string(10, '\n');
    // After the 20 skipped bytes the parser must stand right at the next delimiter, or the wanted
    // part would be missed.
    deliver(stray + part(5000, 5009));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, kRangeComplete);
    EXPECT_TRUE(holdsFileBytes(0));
}

TEST_F(RangePeerTest, MalformedContentRangesEndTheResponseWithCodeThree) {
    const char* lines[] = {
        "Content-Range: bytes 60-40/65536",                       // B < A
        "Content-Range: bytes -40/65536",                         // no A
        "Content-Range: bytes 50-/65536",                         // no B
        "Content-Range: bytes 50-60",                             // no total
        "Content-Range: bytes 99999999999999999999-5/65536",      // beyond 64 bits
        "Content-Range: bytes 50-18446744073709551616/65536",
        "Content-Range: bytes 50-9223372036854775807/65536",      // end past 2^63 - 1
        "Content-Range: items 50-60/65536",
        "Content-Range:bytes50-60/65536",
        "Content-Range: bytes 50-60/65536 x",
    };
    // Each line gets a fresh request whose first half arrives properly, so the failure strikes a
    // range that is already partly filled.
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        reports.clear();
        request({{0, 100}});
        multipartResponse();
        deliver(part(0, 49));
        test::LogCapture log;
        std::string bad = std::string("\r\n--XYZ\r\n") + line + "\r\n\r\n" + bytesOf(50, 50);
        // The bad part is followed by a good one for the same bytes. If the peer picked up again
        // at the next delimiter, the range would complete; instead the rest is consumed and
        // dropped.
        EXPECT_EQ(deliver(bad + part(50, 99)), 0u);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].key, key(0));
        EXPECT_EQ(reports[0].code, kRangeFailure);
        EXPECT_EQ(log.countContaining("malformed Content-Range"), 1u);
        // Nothing more of the response was written.
        std::string got(50, '\0');
        cache.read(ranges[0], 50, 50, got.data());
        EXPECT_EQ(got, std::string(50, '\0'));
    }
}

TEST_F(RangePeerTest, AHeaderLineBeyondEightKibEndsTheResponse) {
    request({{0, 100}});
    multipartResponse();
    test::LogCapture log;
    // The line has 8 + 9000 = 9008 bytes and no end. Fed in pieces of 4096, the peer holds 4087
    // bytes of it after the first call, 8183 after the second and 9008 after the third, where it
    // passes the limit. It must give up then and not wait for a CR LF.
    std::string line = "\r\n--XYZ\r\nX-Long: " + std::string(9000, 'a');
    EXPECT_EQ(deliver(line, 4096), 0u);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, kRangeFailure);
    EXPECT_EQ(log.countContaining("longer than 8192"), 1u);
    // A line of exactly 8 KiB is still a line.
    reports.clear();
    request({{0, 10}});
    multipartResponse();
    // The name with its colon and space takes 8 bytes, so 8184 letters bring the line to 8192, not
    // counting its CR LF.
    deliver("\r\n--XYZ\r\nX-Long: " + std::string(8192 - 8, 'a') + "\r\n" + part(0, 9));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, kRangeComplete);
}

TEST_F(RangePeerTest, JavaStatusesReachTheClient) {
    request({{0, 100}, {200, 10}});
    singleResponse(0, 100);
    deliver(bytesOf(0, 30));
    // Two ranges are unfinished, but only the current one, in which 30 bytes have arrived, is
    // reported as failed.
    peer.onStatus(RangeDownloaderPeer::kStatusFailed);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].key, key(0));
    EXPECT_EQ(reports[0].code, kRangeFailure);
    EXPECT_TRUE(peer.isActive()); // until cancelled

    // The answer ended while a range is missing: code 3 for it, once.
    reports.clear();
    request({{0, 100}, {200, 10}});
    singleResponse(0, 100);
    deliver(bytesOf(0, 100));
    peer.onStatus(RangeDownloaderPeer::kStatusAnswerEnded);
    // The second call finds the missing range already reported and adds nothing.
    peer.onStatus(RangeDownloaderPeer::kStatusAnswerEnded);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].code, kRangeComplete);
    EXPECT_EQ(reports[1].key, key(1));
    EXPECT_EQ(reports[1].code, kRangeFailure);
    // With every range reported a failure has nothing left to fail.
    peer.onStatus(RangeDownloaderPeer::kStatusFailed);
    EXPECT_EQ(reports.size(), 2u);
}

TEST_F(RangePeerTest, BadBuffersAreDroppedWithCodeThree) {
    request({{0, 100}});
    singleResponse(0, 100);
    deliver(bytesOf(0, 10));
    peer.onBadRead();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, kRangeFailure);
    // The rest of the response is still consumed, but it neither fills the range nor reports it a
    // second time.
    EXPECT_EQ(deliver(bytesOf(10, 90)), 0u);
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(RangePeerTest, ExecuteReportsCodeTwoWithTheCurrentRange) {
    request({{0, 100}});
    peer.requestExecute();
    // The request only goes out through the link; the client hears of it when Java calls back,
    // which onExecute() plays here.
    EXPECT_EQ(link.executes, 1);
    peer.onExecute();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, kRangeExecute);
    // No response has begun, so there is no current range to name. Once 10 bytes of the range have
    // come, the report carries its key instead.
    EXPECT_EQ(reports[0].key, RangeDownloaderPeer::kNoKey);
    singleResponse(0, 100);
    deliver(bytesOf(0, 10));
    peer.onExecute();
    EXPECT_EQ(reports[1].key, key(0));
}

TEST_F(RangePeerTest, DetachForgetsOnlyItsOwnClient) {
    request({{0, 100}});
    int cancels = link.cancels;
    int other = 0;
    // A client is recognised by the user pointer given to configure(), which is the fixture here.
    peer.detach(&other); // not the client: nothing changes
    EXPECT_TRUE(peer.isActive());
    EXPECT_EQ(link.cancels, cancels);
    peer.onExecute();
    EXPECT_EQ(reports.size(), 1u);
    // From inside its own execute callback it returns at once.
    onReport = [this](u64, i32) { peer.detach(this); };
    // The report is recorded before detach() runs, hence the second one. Had detach() waited for
    // running callbacks to end, it would wait for the very one that called it and never return.
    peer.onExecute();
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_FALSE(peer.isActive());
    EXPECT_EQ(link.cancels, cancels + 1);
    // Nothing reaches the client any more.
    peer.onExecute();
    singleResponse(0, 100);
    deliver(bytesOf(0, 100));
    EXPECT_EQ(reports.size(), 2u);
}

TEST_F(RangePeerTest, ACallbackMayStartTheNextListAndTheRestIsDropped) {
    // As the package does: the header's completion starts the table's request.
    request({{0, 16}, {100, 16}});
    bool started = false;
    onReport = [&](u64 k, i32 code) {
        // The flag keeps the completion of the new range from starting yet another list, as this
        // function stays installed to the end.
        if (!started && k == key(0) && code == kRangeComplete) {
            started = true;
            CacheRange* next = cache.allocRange(20, kCacheRam);
            Array<ByteRange>* outRanges = nullptr;
            Array<u64>* outKeys = nullptr;
            peer.beginRanges(&outRanges, &outKeys);
            outRanges->pushBack({16, 20});
            outKeys->pushBack(reinterpret_cast<u64>(next));
            peer.endRanges();
            // Runs while onRead() is still working through the old body, so the peer has to notice
            // on return that its list was replaced.
            EXPECT_TRUE(peer.start());
            // request() has already filled indexes 0 and 1, so the new range becomes index 2 in
            // both vectors.
            ranges.push_back(next);
            offsets.push_back({16, 20});
        }
    };
    multipartResponse();
    EXPECT_EQ(deliver(part(0, 15) + part(100, 115)), 0u);
    ASSERT_EQ(reports.size(), 1u); // the second part belonged to the old list
    singleResponse(16, 20);
    deliver(bytesOf(16, 20));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].key, key(2));
    EXPECT_EQ(reports[1].code, kRangeComplete);
    EXPECT_TRUE(holdsFileBytes(2));
}

TEST_F(RangePeerTest, NothingIsWrittenIntoARangeOnceReported) {
    request({{0, 10}});
    multipartResponse();
    deliver(part(0, 9));
    ASSERT_EQ(reports.size(), 1u);
    // The part repeats the range's own bytes with other values; a write that went through would
    // show up as 'z' in the comparison.
    std::string other = "\r\n--XYZ\r\nContent-Range: bytes 0-9/65536\r\n\r\n" + std::string(10, 'z');
    deliver(other);
    EXPECT_TRUE(holdsFileBytes(0));
    EXPECT_EQ(reports.size(), 1u);
}

TEST(RangePeerSort, TheRadixSortMatchesAStableSort) {
    std::mt19937_64 random(7);
    struct Case {
        const char* name;
        u32 n;
        std::function<u64(u32)> offset;
    };
    // "equal" and "few values" are full of ties and so test stability. "above 2^56" gives top
    // bytes of 1, 3 or 5 and a lowest byte of 0 to 6, so the first and the last digit both matter.
    // "one" is the smallest list tried. The fixed seed makes a failure repeatable.
    const Case cases[] = {
        {"random", 5000, [&](u32) { return random() >> 1; }},
        {"equal", 300, [](u32) { return 4096ull; }},
        {"few values", 2000, [&](u32) { return (random() % 5) * 1000; }},
        {"above 2^56", 2000, [&](u32) { return (1ull << 56) + (random() % 3) * (1ull << 57) + random() % 7; }},
        {"descending", 1000, [](u32 i) { return 1000000ull - i; }},
        {"one", 1, [](u32) { return 5ull; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u64> offsets(c.n);
        for (u32 i = 0; i < c.n; ++i) {
            offsets[i] = c.offset(i);
        }
        std::vector<u32> perm(c.n);
        std::vector<u32> scratch(c.n);
        RangeDownloaderPeer::SortHistograms histograms;
        // The result is a list of indexes, and the offsets have to stay where they are, since the
        // reference sort below reads them again. Both perm and scratch need room for n entries.
        RangeDownloaderPeer::radixSort(offsets.data(), c.n, perm.data(), scratch.data(), &histograms);
        std::vector<u32> expected(c.n);
        for (u32 i = 0; i < c.n; ++i) {
            expected[i] = i;
        }
        std::stable_sort(expected.begin(), expected.end(),
                         [&](u32 a, u32 b) { return offsets[a] < offsets[b]; });
        // Comparing the indexes and not the sorted values is what checks stability: for 300 equal
        // offsets only 0, 1, 2 and so on up to 299 is right.
        EXPECT_EQ(perm, expected);
    }
}

} // namespace
} // namespace kelvo
