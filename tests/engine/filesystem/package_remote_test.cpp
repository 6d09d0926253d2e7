/*
 * Runs PackageFileSystem against a downloader double that serves a built package, and checks which
 * byte ranges are asked for, how waits end and what can be read afterwards. The fixture builds the
 * package, serve() gives its bytes to the double and begins the file system, and openRemote() then
 * fetches the header and the table. An entry is requested by the hash of its path, waited for, and
 * opened by the path itself. The double's mode decides how bytes arrive: inside the start call,
 * from another thread, or when the test steps it. The file system is given a raw pointer to the
 * double, so it is closed before the double is destroyed.
 */
#include "engine/filesystem/package_filesystem.h"

#include "engine/core/hash.h"
#include "support/log_capture.h"
#include "support/package_fixture.h"
#include "support/range_downloader_double.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <thread>

namespace kelvo {
namespace {

using test::BuiltPackage;
using test::FixtureFile;
using Double = test::RangeDownloaderDouble;

// Requests, waits and readiness checks take this hash, while open, pathType and fileSize take the
// path.
u32 hashOf(const std::string& path) {
    return fnv1aHash(path.c_str());
}

class PackageRemoteTest : public test::DefaultFileSystemsTest {
protected:
    void SetUp() override {
        DefaultFileSystemsTest::SetUp();
        package = test::buildPackage(test::standardFiles());
        // An empty package would make the later lookups in files and records meaningless, so setup
        // stops here.
        ASSERT_FALSE(package.bytes.empty());
    }
    void TearDown() override {
        // Close comes first: fs was given a raw pointer to the downloader, which must outlive its
        // use.
        fs.close();
        downloader.reset();
        DefaultFileSystemsTest::TearDown();
    }

    // A double serving bytes (the package by default), installed and begun.
    Double& serve(Double::Mode mode, const std::vector<u8>* bytes = nullptr) {
        // A test may call this several times, so the previous package is closed before the double
        // it was using is replaced.
        fs.close();
        downloader.reset();
        if (bytes != nullptr) {
            downloader = std::make_unique<Double>(*bytes, mode);
        } else {
            // Served from a file, as a server would.
            EXPECT_TRUE(package.writeTo("served.kqp"));
            downloader = std::make_unique<Double>(std::string("served.kqp"), mode);
        }
        // The order matters: openRemote fails unless begin has run and a downloader is set. Tests
        // that need a special double setting for the header request call serve(), change the
        // double, and then open.
        fs.setRangeDownloader(downloader.get());
        fs.begin();
        return *downloader;
    }

    // Returns what openRemote returns, so a test can expect a refusal as well as a success. The
    // package is written out again when bytes is null, so changes a test makes to package
    // beforehand are what gets served.
    bool openServed(Double::Mode mode = Double::Mode::threaded, const std::vector<u8>* bytes = nullptr) {
        serve(mode, bytes);
        return fs.openRemote("http://127.0.0.1/story.kqp");
    }

    // files and records are parallel: one index finds both the unpacked data and the table record
    // of a path. The references point into package and do not survive assigning a new one to it.
    const FixtureFile& file(const std::string& path) { return package.files[package.indexOf(path)]; }
    const tools::PackageRecord& record(const std::string& path) { return package.records[package.indexOf(path)]; }

    void expectReadsExact(const std::string& path) {
        std::vector<u8> out;
        // A failed ASSERT leaves this helper but not the calling test, which carries on with its
        // next line.
        ASSERT_TRUE(test::readWholeEntry(fs, path.c_str(), &out)) << path;
        EXPECT_TRUE(out == file(path).data) << path;
    }

    // Every entry with stored bytes; the twin "f3498b.bin" is the same entry as "f778b8.bin".
    std::vector<std::string> fetchable() {
        std::vector<std::string> paths;
        for (const FixtureFile& f : package.files) {
            // Entries that store nothing are left out because requestEntry answers false for them,
            // which would fail the callers' ASSERT_TRUE.
            if (f.path != "f3498b.bin" && record(f.path).storedSize > 0) {
                paths.push_back(f.path);
            }
        }
        return paths;
    }

    BuiltPackage package;
    PackageFileSystem fs;
    std::unique_ptr<Double> downloader;
};

// A remote LZ4 entry larger than a cache block: its stored bytes are read
// where they lie in the cache and the copy is written there run by run.
TEST_F(PackageRemoteTest, ALargeLz4EntryReadsByteExactAcrossCacheBlocks) {
    // The 5 odd bytes make the size 9437189, so the data does not end on an even block boundary.
    FixtureFile big{"story/data/big.lz4", test::wordBytes(9 * 1024 * 1024 + 5, 21), tools::kStorageLz4, {}, {}};
    package = test::buildPackage({big});
    ASSERT_FALSE(package.bytes.empty());
    // The second round closes and reopens the same fs object, so anything left over from the first
    // round would show up as wrong bytes.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first package" : "again, on the kept cache");
        ASSERT_TRUE(openServed(Double::Mode::synchronous));
        const u32 hash = hashOf(big.path.c_str());
        ASSERT_TRUE(fs.requestEntry(hash));
        ASSERT_TRUE(fs.waitForEntry(hash));
        expectReadsExact(big.path);
    }
}

TEST_F(PackageRemoteTest, HeaderThenTableThenOnlyTheRequestedEntry) {
    ASSERT_TRUE(openServed());
    EXPECT_FALSE(fs.isLocal());
    EXPECT_EQ(fs.state(), PackageFileSystem::kReady);
    EXPECT_EQ(fs.entryCount(), package.files.size());
    std::vector<ByteRange> asked = downloader->requested();
    // Opening costs two ranges: 16 bytes of header, then the table right behind it at 20 bytes a
    // record. A package of 10 files would ask for 200 bytes at offset 16.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].offset, 0);
    EXPECT_EQ(asked[0].length, 16);
    EXPECT_EQ(asked[1].offset, 16);
    EXPECT_EQ(asked[1].length, static_cast<i64>(20 * package.files.size()));

    const std::string path = "story/data/small.gz";
    EXPECT_FALSE(fs.isEntryReady(hashOf(path)));
    // Opening an entry that has not arrived answers 0 at once. It neither waits nor starts a
    // fetch, as the count of 3 ranges further down confirms.
    EXPECT_EQ(fs.open(path.c_str(), "rb"), 0u);
    // Sizes answer from the table before anything is fetched.
    EXPECT_EQ(fs.pathType(path.c_str()), 1u);
    EXPECT_EQ(fs.fileSize(path.c_str()), file(path).data.size());

    ASSERT_TRUE(fs.requestEntry(hashOf(path)));
    ASSERT_TRUE(fs.waitForEntry(hashOf(path)));
    EXPECT_TRUE(fs.isEntryReady(hashOf(path)));
    // requested() was copied into a vector, so it has to be read again to see the new range.
    asked = downloader->requested();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[2].offset, record(path).offset);
    // The range covers the stored size, which for a packed entry differs from the unpacked size
    // that fileSize reports.
    EXPECT_EQ(asked[2].length, record(path).storedSize);
    expectReadsExact(path);
    EXPECT_TRUE(fs.waitIdle());
}

struct DeliveryCase {
    const char* name;
    Double::Order order;
    u32 piece;
};

// GoogleTest finds this by argument lookup and prints the case name in messages instead of the raw
// bytes of the struct.
void PrintTo(const DeliveryCase& c, std::ostream* os) {
    *os << c.name;
}

class PackageRemoteDelivery : public PackageRemoteTest, public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(PackageRemoteDelivery, EveryEntryArrivesWhole) {
    // serve() is used instead of openServed() because the order and piece size must be set before
    // the header is requested, so that they apply to the header and table too.
    Double& d = serve(Double::Mode::threaded);
    d.setOrder(GetParam().order, 7);
    d.setPieceSize(GetParam().piece);
    ASSERT_TRUE(fs.openRemote("http://127.0.0.1/story.kqp"));
    std::vector<std::string> paths = fetchable();
    Array<u32> hashes;
    for (const std::string& p : paths) {
        hashes.pushBack(hashOf(p));
    }
    // All entries go out in one call, which gives the double several ranges to deliver out of
    // order.
    ASSERT_TRUE(fs.requestEntries(hashes, nullptr));
    // Waits in list order end as each one completes, whatever the order of arrival.
    for (const std::string& p : paths) {
        ASSERT_TRUE(fs.waitForEntry(hashOf(p))) << p;
        EXPECT_TRUE(fs.isEntryReady(hashOf(p)));
    }
    EXPECT_TRUE(fs.waitIdle());
    EXPECT_FALSE(fs.isBusy());
    // This list also holds the entries with nothing stored, which were not requested and must
    // still read back as empty.
    for (const FixtureFile& f : package.files) {
        if (f.path != "f3498b.bin") {
            expectReadsExact(f.path);
        }
    }
    // Random reads of the deflated entry through its index, from the cache.
    const FixtureFile& large = file("story/data/large.z");
    u64 h = fs.open(large.path.c_str(), "rb");
    ASSERT_NE(h, 0u);
    // The fixed seed gives the same offsets on each run, so a failure can be repeated.
    std::mt19937 rng(3);
    std::vector<u8> out(20000);
    for (int i = 0; i < 10; ++i) {
        // The remainder keeps offset + 20000 below the end of the data, so a full read is expected
        // each time. The fixture entry must be larger than 20000 bytes, or the subtraction would
        // give zero or wrap around.
        u32 offset = rng() % static_cast<u32>(large.data.size() - out.size());
        ASSERT_TRUE(fs.seek(h, static_cast<i32>(offset), 0));
        ASSERT_EQ(fs.read(out.data(), 1, static_cast<u32>(out.size()), h), static_cast<i32>(out.size()));
        ASSERT_EQ(0, std::memcmp(out.data(), large.data.data() + offset, out.size()));
    }
    fs.close(h);
}

// The case names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Orders, PackageRemoteDelivery,
                         ::testing::Values(DeliveryCase{"in_order", Double::Order::inOrder, 65536},
                                           DeliveryCase{"reversed", Double::Order::reversed, 4096},
                                           DeliveryCase{"shuffled", Double::Order::shuffled, 1000}),
                         [](const ::testing::TestParamInfo<DeliveryCase>& info) { return info.param.name; });

TEST_F(PackageRemoteTest, FastCompletionsAreNotLost) {
    // Every byte arrives inside start, before it returns.
    ASSERT_TRUE(openServed(Double::Mode::synchronous));
    std::vector<std::string> paths = fetchable();
    for (const std::string& p : paths) {
        // The entry is already complete when requestEntry returns, yet the answer is still true
        // because a fetch was started. The wait must then notice the finished state, since no
        // later signal will come to wake it.
        ASSERT_TRUE(fs.requestEntry(hashOf(p))) << p;
        ASSERT_TRUE(fs.waitForEntry(hashOf(p))) << p;
        expectReadsExact(p);
    }
}

TEST_F(PackageRemoteTest, RefusedHeadersAndTablesEndInState4) {
    struct Case {
        const char* name;
        std::function<void(BuiltPackage&)> patch;
    };
    // Two of the sizes, worked out: a tableEnd of 40 leaves 24 bytes after the header, room for
    // one 20-byte record and no more. The last case keeps 16 + 60 + 5 = 81 bytes, so the file
    // stops 5 bytes into the fourth record.
    const Case cases[] = {
        {"version 2", [](BuiltPackage& p) { p.patchHeader(1, 2); }},
        {"bad magic", [](BuiltPackage& p) { p.bytes[0] = 'X'; }},
        {"tableEnd below 16", [](BuiltPackage& p) { p.patchHeader(2, 8); }},
        {"table does not fit before tableEnd", [](BuiltPackage& p) { p.patchHeader(2, 40); }},
        {"storage 3", [](BuiltPackage& p) { p.patchRecord(2, 1, 3); }},
        {"file ends inside the table", [](BuiltPackage& p) { p.bytes.resize(16 + 20 * 3 + 5); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case patches its own copy, so the faults do not add up from one case to the next.
        BuiltPackage broken = package;
        c.patch(broken);
        // Created inside the loop and before the open, so the count of one line below belongs to
        // this case alone.
        test::LogCapture log;
        EXPECT_FALSE(openServed(Double::Mode::threaded, &broken.bytes));
        EXPECT_EQ(fs.state(), PackageFileSystem::kClosed);
        EXPECT_EQ(log.countContaining("story.kqp"), 1u);
        EXPECT_EQ(fs.pathType("story/scripts/app.lua"), 0u);
        // False here means the package is closed. On an open package with nothing pending the same
        // call answers true.
        EXPECT_FALSE(fs.waitIdle());
        if (std::string(c.name) == "tableEnd below 16" || std::string(c.name) == "version 2") {
            EXPECT_EQ(downloader->requested().size(), 1u); // nothing but the header was asked for
        }
    }
}

TEST_F(PackageRemoteTest, CompleteEntriesAreNotFetchedAgain) {
    ASSERT_TRUE(openServed());
    u32 a = hashOf("story/data/linked.lz4");
    ASSERT_TRUE(fs.requestEntry(a));
    ASSERT_TRUE(fs.waitForEntry(a));
    u32 starts = downloader->startCount();
    // False means that no fetch was started, which is not an error: the entry is ready and the
    // wait right after answers true. Callers have to tell this apart from an unknown hash by other
    // means, such as isEntryReady.
    EXPECT_FALSE(fs.requestEntry(a));
    EXPECT_TRUE(fs.waitForEntry(a));
    EXPECT_EQ(downloader->startCount(), starts);
    EXPECT_FALSE(fs.requestEntry(0x12345678u)); // unknown
}

TEST_F(PackageRemoteTest, WaitsAnswerFalseForEntriesNotUnderWay) {
    ASSERT_TRUE(openServed());
    // Waiting does not start a fetch. If it blocked here, nothing would ever arrive to end it.
    EXPECT_FALSE(fs.waitForEntry(hashOf("story/data/stored.bin"))); // never requested
    EXPECT_FALSE(fs.waitForEntry(0x12345678u));                    // unknown
    EXPECT_TRUE(fs.waitIdle());

    // Cancelled: requested from a silent downloader, then cancelled.
    downloader->setSilent(true);
    u32 a = hashOf("story/data/stored.bin");
    ASSERT_TRUE(fs.requestEntry(a));
    EXPECT_EQ(fs.pendingCount(), 1u);
    EXPECT_TRUE(fs.isBusy());
    // Null means there is no keep set. The cancel drops the pending request but leaves the package
    // open, as the state check at the end shows.
    fs.cancelRequests(nullptr);
    EXPECT_EQ(fs.pendingCount(), 0u);
    EXPECT_FALSE(fs.isBusy());
    EXPECT_FALSE(fs.waitForEntry(a));
    EXPECT_FALSE(fs.isEntryReady(a));
    EXPECT_EQ(fs.state(), PackageFileSystem::kReady);
}

TEST_F(PackageRemoteTest, ReleaseKeepsTheKeepSetAndOpenEntries) {
    ASSERT_TRUE(openServed());
    u32 a = hashOf("story/data/stored.bin");
    u32 b = hashOf("story/data/independent.lz4");
    u32 c = hashOf("story/scripts/app.lua");
    Array<u32> both;
    both.pushBack(a);
    both.pushBack(b);
    both.pushBack(c);
    ASSERT_TRUE(fs.requestEntries(both, nullptr));
    ASSERT_TRUE(fs.waitIdle());
    // This handle is what protects app.lua below, as its hash is left out of the keep set.
    u64 open = fs.open("story/scripts/app.lua", "rb");
    ASSERT_NE(open, 0u);

    // Measured with all three entries loaded, so a higher count afterwards can come only from
    // released pages.
    u32 freeBefore = fs.cache().freePageCount(kCacheRam);
    PackageFileSystem::KeepSet keep;
    keep.insert(a, 1);
    fs.releaseEntries(&keep);
    EXPECT_TRUE(fs.isEntryReady(a));
    EXPECT_FALSE(fs.isEntryReady(b));
    EXPECT_TRUE(fs.isEntryReady(c)); // open: kept
    EXPECT_GT(fs.cache().freePageCount(kCacheRam), freeBefore);
    EXPECT_EQ(fs.open("story/data/independent.lz4", "rb"), 0u);
    expectReadsExact("story/data/stored.bin");
    u8 buf[8];
    // The handle opened before the release must still find its bytes in the cache.
    EXPECT_EQ(fs.read(buf, 1, 8, open), 8);
    fs.close(open);

    // The released entry is fetched again, whole.
    ASSERT_TRUE(fs.requestEntry(b));
    std::vector<ByteRange> asked = downloader->requested();
    EXPECT_EQ(asked.back().offset, record("story/data/independent.lz4").offset);
    EXPECT_EQ(asked.back().length, record("story/data/independent.lz4").storedSize);
    ASSERT_TRUE(fs.waitForEntry(b));
    expectReadsExact("story/data/independent.lz4");
}

TEST_F(PackageRemoteTest, CloseOrCancelWakesAWaitingOpen) {
    for (int useClose = 0; useClose < 2; ++useClose) {
        SCOPED_TRACE(useClose ? "close" : "cancelRequests");
        Double& d = serve(Double::Mode::threaded);
        d.setSilent(true);
        // openRemote blocks until the table is in, so it runs on another thread while this one
        // ends the wait.
        std::future<bool> opened =
            std::async(std::launch::async, [this] { return fs.openRemote("http://127.0.0.1/story.kqp"); });
        // Waits until the header request has been started. Without this, the cancel could come
        // before the open, which is a separate case tested below.
        while (d.startCount() == 0) {
            std::this_thread::yield();
        }
        if (useClose) {
            fs.close();
        } else {
            fs.cancelRequests(nullptr);
        }
        // get() also joins the other thread's work, so the next round does not call close while
        // openRemote is still running.
        EXPECT_FALSE(opened.get());
        EXPECT_EQ(fs.state(), PackageFileSystem::kClosed);
    }
}

// A cancel that comes before the wait it should end: after begin but before
// the open (the package is not remote yet), or between a request and its
// wait. The package stays cancelled until the next begin; requests still
// start.
TEST_F(PackageRemoteTest, ACancelBeforeTheWaitIsNotLost) {
    const char* labels[] = {"openRemote", "waitForEntry", "waitIdle"};
    u32 a = hashOf("story/data/stored.bin");
    for (int wait = 0; wait < 3; ++wait) {
        SCOPED_TRACE(labels[wait]);
        if (wait == 0) {
            // Round 0 cancels between begin and open. Rounds 1 and 2 open normally and cancel just
            // before the request whose wait is tested.
            serve(Double::Mode::threaded).setSilent(true);
            fs.cancelRequests(nullptr);
        } else {
            ASSERT_TRUE(openServed());
            downloader->setSilent(true);
            fs.cancelRequests(nullptr);
            // The earlier cancel does not block new requests, so one is truly pending. The wait
            // has to end because of the cancel and not because there is nothing to wait for.
            EXPECT_TRUE(fs.requestEntry(a));
            EXPECT_EQ(fs.pendingCount(), 1u);
        }
        std::future<bool> waited = std::async(std::launch::async, [this, wait, a] {
            return wait == 0 ? fs.openRemote("http://127.0.0.1/story.kqp") : wait == 1 ? fs.waitForEntry(a) : fs.waitIdle();
        });
        // The time limit turns a missed cancel into a failed check instead of a test that hangs.
        bool ended = waited.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(ended) << "the wait missed the cancel";
        if (!ended) {
            // Without this, get() below would block forever on a wait that nothing ends.
            fs.close(); // wakes it
        }
        EXPECT_FALSE(waited.get());
    }
    // The next begin lowers it.
    ASSERT_TRUE(openServed());
    ASSERT_TRUE(fs.requestEntry(a));
    EXPECT_TRUE(fs.waitForEntry(a));
    EXPECT_TRUE(fs.waitIdle());
}

TEST_F(PackageRemoteTest, ExecuteEventsRunTheProgressCallback) {
    ASSERT_TRUE(openServed());
    std::promise<std::thread::id> called;
    fs.setProgressCallback([](void* user) { static_cast<std::promise<std::thread::id>*>(user)->set_value(std::this_thread::get_id()); },
                           &called);
    fs.requestProgressCallback();
    // Blocks until the callback has run. The promise can be set once, so a second call of the
    // callback would throw.
    std::thread::id on = called.get_future().get();
    EXPECT_NE(on, std::this_thread::get_id()); // on the downloader's thread
}

TEST_F(PackageRemoteTest, ProgressCallbackMayRequestEntries) {
    ASSERT_TRUE(openServed());
    struct Context {
        PackageFileSystem* fs;
        std::promise<bool> done;
    } context{&fs, {}};
    // The callback calls back into the file system. If a lock that requestEntry needs were held
    // during the callback, the promise would not be set and the test would hang.
    fs.setProgressCallback(
        [](void* user) {
            Context* c = static_cast<Context*>(user);
            c->done.set_value(c->fs->requestEntry(fnv1aHash("story/data/flushed.z")));
        },
        &context);
    fs.requestProgressCallback();
    EXPECT_TRUE(context.done.get_future().get());
    EXPECT_TRUE(fs.waitForEntry(hashOf("story/data/flushed.z")));
    expectReadsExact("story/data/flushed.z");
}

TEST_F(PackageRemoteTest, AShortAnswerFailsThePackageAndShowsNothingUnwritten) {
    const std::string path = "story/data/linked.lz4";
    // The bytes stop halfway through the entry: with 1000 stored bytes, 500 would be served. The
    // header and table lie before the cut, so the open succeeds and the failure comes with the
    // entry.
    std::vector<u8> cut(package.bytes.begin(), package.bytes.begin() + record(path).offset + record(path).storedSize / 2);
    ASSERT_TRUE(openServed(Double::Mode::threaded, &cut));
    test::LogCapture log;
    ASSERT_TRUE(fs.requestEntry(hashOf(path)));
    EXPECT_FALSE(fs.waitForEntry(hashOf(path)));
    EXPECT_EQ(fs.state(), PackageFileSystem::kClosed);
    EXPECT_EQ(log.countContaining("story.kqp"), 1u);
    EXPECT_FALSE(fs.isEntryReady(hashOf(path)));
    EXPECT_EQ(fs.open(path.c_str(), "rb"), 0u);
    EXPECT_FALSE(fs.waitIdle());
    // A different entry is refused as well, because the failure closed the whole package.
    EXPECT_FALSE(fs.waitForEntry(hashOf("story/data/stored.bin")));
}

// The cached bytes of an entry do not change until they are fetched again:
// an entry whose stream fails its check is not inflated again at each open.
TEST_F(PackageRemoteTest, AnEntryThatDoesNotInflateIsNotInflatedAgainUntilFetchedAgain) {
    for (const char* path : {"story/data/small.gz", "story/data/flushed.z"}) {
        SCOPED_TRACE(path);
        std::vector<u8> bad = package.bytes;
        // The stream's last byte is part of its check (the gzip size or the
        // zlib sum): the whole stream inflates, then fails.
        bad[record(path).offset + record(path).storedSize - 1] ^= 0xFF;
        ASSERT_TRUE(openServed(Double::Mode::synchronous, &bad));
        const u32 hash = hashOf(path);
        ASSERT_TRUE(fs.requestEntry(hash));
        // True means that the stored bytes have all arrived. Whether they inflate is found out at
        // open.
        ASSERT_TRUE(fs.waitForEntry(hash));
        test::LogCapture log;
        EXPECT_EQ(fs.open(path, "rb"), 0u);
        EXPECT_EQ(log.countContaining("cannot be inflated"), 1u);
        EXPECT_EQ(fs.open(path, "rb"), 0u);
        EXPECT_EQ(fs.open(path, "rb"), 0u);
        EXPECT_EQ(log.countContaining("cannot be inflated"), 1u) << "inflated once";
        // Three opens give one line for the attempt to inflate and two of this kind, matching the
        // two opens that were refused without another attempt.
        EXPECT_EQ(log.countContaining("does not inflate"), 2u);
        // Released and fetched again: its new bytes are tried.
        fs.releaseEntries(nullptr);
        ASSERT_TRUE(fs.requestEntry(hash));
        ASSERT_TRUE(fs.waitForEntry(hash));
        EXPECT_EQ(fs.open(path, "rb"), 0u);
        EXPECT_EQ(log.countContaining("cannot be inflated"), 2u);
        // A sound entry beside it still opens and reads.
        ASSERT_TRUE(fs.requestEntry(hashOf("story/data/large.z")));
        ASSERT_TRUE(fs.waitForEntry(hashOf("story/data/large.z")));
        expectReadsExact("story/data/large.z");
        expectReadsExact("story/data/large.z"); // reopened: its index was kept
    }
}

TEST_F(PackageRemoteTest, FailuresAtEachStage) {
    // The stage is the number of the range that fails: 0 is the header, 1 the table and 2 the
    // first entry asked for.
    for (i32 stage = 0; stage < 3; ++stage) {
        SCOPED_TRACE(stage);
        Double& d = serve(Double::Mode::threaded);
        d.failRange(stage);
        bool opened = fs.openRemote("http://127.0.0.1/story.kqp");
        if (stage < 2) {
            EXPECT_FALSE(opened);
            EXPECT_EQ(fs.state(), PackageFileSystem::kClosed);
            // The open failed, so there is no package left to request an entry from.
            continue;
        }
        ASSERT_TRUE(opened);
        u32 a = hashOf("story/data/stored.bin");
        ASSERT_TRUE(fs.requestEntry(a));
        EXPECT_FALSE(fs.waitForEntry(a));
        EXPECT_FALSE(fs.isEntryReady(a));
        EXPECT_EQ(fs.state(), PackageFileSystem::kClosed);
    }
}

TEST_F(PackageRemoteTest, ARefusedStartLeavesNothingPending) {
    Double& d = serve(Double::Mode::threaded);
    d.setRefuseStart(true);
    EXPECT_FALSE(fs.openRemote("http://127.0.0.1/story.kqp"));
    // A start refused at the header leaves kIdle, unlike a fetch that starts and then fails, which
    // ends in kClosed.
    EXPECT_EQ(fs.state(), PackageFileSystem::kIdle);
    EXPECT_FALSE(fs.cache().isReady());

    d.setRefuseStart(false);
    // Opening again after the refusal goes through close and begin first.
    fs.close();
    fs.begin();
    ASSERT_TRUE(fs.openRemote("http://127.0.0.1/story.kqp"));
    d.setRefuseStart(true);
    u32 a = hashOf("story/data/stored.bin");
    u32 freeBefore = fs.cache().freePageCount(kCacheRam);
    EXPECT_FALSE(fs.requestEntry(a));
    EXPECT_EQ(fs.pendingCount(), 0u);
    EXPECT_FALSE(fs.isBusy());
    EXPECT_FALSE(fs.waitForEntry(a));
    EXPECT_TRUE(fs.waitIdle());
    // Any pages taken for the refused request must have been given back, or repeated refusals
    // would use up the cache.
    EXPECT_EQ(fs.cache().freePageCount(kCacheRam), freeBefore);
    d.setRefuseStart(false);
    ASSERT_TRUE(fs.requestEntry(a));
    ASSERT_TRUE(fs.waitForEntry(a));
    expectReadsExact("story/data/stored.bin");
}

TEST_F(PackageRemoteTest, EntriesWithNothingStoredAreReadyFromTheStart) {
    // An LZ4 entry of size 0 that stores nothing at all needs no copy either.
    package.patchRecord(package.indexOf("story/empty.lz4"), 4, 0);
    // The record is patched before this call because openServed writes the package to the file
    // that is served.
    ASSERT_TRUE(openServed());
    for (const char* path : {"story/empty.txt", "story/empty.lz4"}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(record(path).storedSize, 0u);
        EXPECT_TRUE(fs.isEntryReady(hashOf(path)));
        EXPECT_TRUE(fs.waitForEntry(hashOf(path)));
        u32 starts = downloader->startCount();
        // As with a fetched entry, false means there is nothing to fetch. The start count confirms
        // that the downloader was not called.
        EXPECT_FALSE(fs.requestEntry(hashOf(path)));
        EXPECT_EQ(downloader->startCount(), starts);
        u64 h = fs.open(path, "rb");
        ASSERT_NE(h, 0u);
        u8 buf[4];
        EXPECT_EQ(fs.read(buf, 1, 4, h), 0);
        fs.close(h);
    }
    // Listed with another entry, only the other one is asked for.
    Array<u32> list;
    list.pushBack(hashOf("story/empty.txt"));
    list.pushBack(hashOf("story/scripts/app.lua"));
    size_t asked = downloader->requested().size();
    ASSERT_TRUE(fs.requestEntries(list, nullptr));
    // Two entries are listed but one range is added, the one for app.lua.
    EXPECT_EQ(downloader->requested().size(), asked + 1);
    ASSERT_TRUE(fs.waitIdle());
    // A deflated empty file stores a few bytes: fetched like any other.
    ASSERT_TRUE(fs.requestEntry(hashOf("story/empty.z")));
    ASSERT_TRUE(fs.waitForEntry(hashOf("story/empty.z")));
    expectReadsExact("story/empty.z");
}

TEST_F(PackageRemoteTest, AHalfDeliveredEntryOpensOnlyOnceComplete) {
    // In manual mode nothing arrives until step() or drain() is called, so this thread delivers
    // the header and table while another waits in openRemote.
    Double& d = serve(Double::Mode::manual);
    std::future<bool> opened =
        std::async(std::launch::async, [this] { return fs.openRemote("http://127.0.0.1/story.kqp"); });
    // kClosed ends the loop too, so a failed open reaches the assertion below instead of spinning
    // forever.
    while (fs.state() != PackageFileSystem::kReady && fs.state() != PackageFileSystem::kClosed) {
        if (!d.step()) {
            std::this_thread::yield();
        }
    }
    ASSERT_TRUE(opened.get());

    const std::string pathA = "story/data/stored.bin";
    const std::string pathB = "story/scripts/app.lua";
    u32 a = hashOf(pathA);
    u32 b = hashOf(pathB);
    // With 1001 stored bytes the pieces would be 500, 500 and 1, so a single step leaves the entry
    // incomplete for odd sizes too.
    d.setPieceSize(record(pathA).storedSize / 2);
    ASSERT_TRUE(fs.requestEntry(a));
    ASSERT_TRUE(d.step()); // half of A
    EXPECT_FALSE(fs.isEntryReady(a));

    PackageFileSystem::KeepSet keep;
    keep.insert(a, 1);
    Array<u32> list;
    list.pushBack(b);
    // The new list takes the place of the fetch under way. Being in the keep set does not let A's
    // fetch go on, so A is left half filled with no request behind it.
    ASSERT_TRUE(fs.requestEntries(list, &keep));
    EXPECT_EQ(fs.open(pathA.c_str(), "rb"), 0u);
    EXPECT_FALSE(fs.isEntryReady(a));
    EXPECT_FALSE(fs.waitForEntry(a)); // kept, not under way
    d.drain();
    EXPECT_TRUE(fs.isEntryReady(b));
    // Draining completed B alone. A must stay closed to readers, since half of its bytes were not
    // delivered.
    EXPECT_EQ(fs.open(pathA.c_str(), "rb"), 0u);

    ASSERT_TRUE(fs.requestEntry(a));
    std::vector<ByteRange> asked = d.requested();
    EXPECT_EQ(asked.back().offset, record(pathA).offset);
    // The fetch starts over with the full stored size. The half that had arrived is not used to
    // shorten the range.
    EXPECT_EQ(asked.back().length, record(pathA).storedSize);
    d.drain();
    ASSERT_TRUE(fs.waitForEntry(a));
    expectReadsExact(pathA);
}

TEST_F(PackageRemoteTest, OpenNeedsBeginAndADownloader) {
    test::LogCapture log;
    // serve() is left out here because it would both set a downloader and call begin. Each missing
    // step is tried in turn, and each refusal logs one line naming the package.
    EXPECT_FALSE(fs.openRemote("http://127.0.0.1/story.kqp")); // not begun
    fs.begin();
    EXPECT_FALSE(fs.openRemote("http://127.0.0.1/story.kqp")); // no downloader
    EXPECT_EQ(log.countContaining("story.kqp"), 2u);
}

} // namespace
} // namespace kelvo
