/*
 * Pins down streams, buffers and mapped file windows at their edges: short transfers, growth,
 * overflowing sizes, refused file systems and windows past the end. The array helpers move whole
 * items through a Stream and report a shortfall to its error hooks; a MemoryStream serves them
 * from a Buffer and a position, a FileStream from a file system handle. Stack blocks stand behind
 * the fixed buffers, a fake file system supplies bad statuses and handles, and a temporary
 * directory holds the real files. Within a test the expectations build on the size and position
 * left by earlier lines, so their order matters.
 */
#include "engine/filesystem/stream.h"

#include "engine/filesystem/local_filesystem.h"
#include "fake_filesystem.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using test::FakeFileSystem;
using test::TempDirTest;

// A memory stream that keeps the reports its hooks receive.
class RecordingStream : public MemoryStream {
public:
    using MemoryStream::MemoryStream;
    // Records first, then passes the report on, because the base hook is what makes hasError true.
    void onReadError(u64 report) override {
        reads.push_back(report);
        MemoryStream::onReadError(report);
    }
    void onWriteError(u64 report) override {
        writes.push_back(report);
        MemoryStream::onWriteError(report);
    }
    std::vector<u64> reads;
    std::vector<u64> writes;
};

TEST(StreamArrays, AShortReadReportsExpectedLowAndTransferredHigh) {
    u8 block[11] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0};
    RecordingStream stream(block, sizeof(block), 8); // 8 bytes left
    u32 values[3] = {};
    EXPECT_EQ(readU32Array(stream, values, 3), 2u);
    ASSERT_EQ(stream.reads.size(), 1u);
    // The low half holds the count asked for and the high half the count moved: 3 and 2 give
    // 0x0000000200000003.
    EXPECT_EQ(stream.reads[0] & 0xFFFFFFFFu, 3u);
    EXPECT_EQ(stream.reads[0] >> 32, 2u);
    EXPECT_EQ(values[0], 1u);
    EXPECT_EQ(values[1], 2u);
    EXPECT_TRUE(stream.hasError());

    // Five bytes hold two 16-bit values and an odd byte, so 2 of 4 arrive.
    RecordingStream shorts(block, sizeof(block), 5);
    u16 halves[4] = {};
    EXPECT_EQ(readU16Array(shorts, halves, 4), 2u);
    ASSERT_EQ(shorts.reads.size(), 1u);
    EXPECT_EQ(shorts.reads[0], streamReport(4, 2));

    RecordingStream whole(block, sizeof(block), 8);
    EXPECT_EQ(readU32Array(whole, values, 2), 2u);
    EXPECT_TRUE(whole.reads.empty());
    EXPECT_FALSE(whole.hasError());
}

TEST(StreamArrays, AShortWriteReportsToTheWriteHook) {
    u8 block[8] = {};
    RecordingStream stream(block, sizeof(block), sizeof(block));
    // Eight bytes take two values. 0x04030201 is stored as 1, 2, 3, 4, lowest byte first, and the
    // third value must leave no trace.
    const u32 values[3] = {0x04030201u, 0x08070605u, 0xFFFFFFFFu};
    EXPECT_EQ(writeU32Array(stream, values, 3), 2u);
    ASSERT_EQ(stream.writes.size(), 1u);
    EXPECT_EQ(stream.writes[0], streamReport(3, 2));
    const u8 expected[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(block, expected, 8), 0) << "little-endian, nothing past the size";

    RecordingStream grows;
    const u16 halves[3] = {1, 2, 3};
    EXPECT_EQ(writeU16Array(grows, halves, 3), 3u);
    EXPECT_TRUE(grows.writes.empty());
    EXPECT_EQ(grows.buffer().size(), 6u);
}

TEST(Buffer, GrowableReserveGoesToPowersOfTwoFromThirtyTwo) {
    struct Case {
        u32 request;
        u32 capacity;
    };
    // One buffer runs through all rows and keeps its capacity between them, so the requests have
    // to ascend.
    const Case cases[] = {{0, 32}, {1, 32}, {32, 32}, {33, 64}, {64, 64}, {1000, 1024}};
    Buffer buffer;
    for (const Case& c : cases) {
        EXPECT_TRUE(buffer.reserve(c.request));
        EXPECT_EQ(buffer.capacity(), c.capacity) << c.request;
        // The block is one byte longer than the capacity, and that extra byte is zero; indexing at
        // capacity() is therefore valid.
        EXPECT_EQ(buffer.data()[buffer.capacity()], 0);
    }
    EXPECT_FALSE(buffer.reserve(0x80000001u)) << "no power of two of 32 bits holds it";
    EXPECT_EQ(buffer.capacity(), 1024u);
    // With size 0 and the extra byte the sum is 2^32, which no longer fits 32 bits.
    EXPECT_FALSE(buffer.reserveAppend(0xFFFFFFFFull));

    Buffer exact;
    // The exact form still has the floor of 32, but above it takes the request as it is: 100 stays
    // 100 and is not rounded to 128.
    EXPECT_TRUE(exact.reserveExact(10));
    EXPECT_EQ(exact.capacity(), 32u);
    EXPECT_TRUE(exact.reserveExact(100));
    EXPECT_EQ(exact.capacity(), 100u);
    EXPECT_EQ(exact.data()[100], 0);
    EXPECT_TRUE(exact.reserveAppend(50, true)); // size 0 + 50 + 1 fits
    EXPECT_EQ(exact.capacity(), 100u);
    EXPECT_FALSE(exact.reserveExact(0xFFFFFFFFu));
}

TEST(Buffer, ReserveKeepsTheContentsAndZeroFillsNewBytes) {
    Buffer buffer;
    buffer.setZeroFill(true);
    ASSERT_TRUE(buffer.reserve(32));
    ASSERT_TRUE(buffer.resize(3));
    std::memcpy(buffer.data(), "abc", 3);
    buffer.data()[10] = 'z'; // beyond the size: kept only when copying the capacity
    ASSERT_TRUE(buffer.reserve(33));
    EXPECT_EQ(std::memcmp(buffer.data(), "abc", 3), 0);
    // The loop includes the index capacity(), so it checks the zero behind the block too. The 'z'
    // at 10 must be gone, since only the 3 bytes of the size were copied.
    for (u32 i = 3; i <= buffer.capacity(); ++i) {
        ASSERT_EQ(buffer.data()[i], 0) << i;
    }
    buffer.data()[40] = 'y';
    // With true the whole old capacity is copied, so byte 40 survives although the size is still
    // 3.
    ASSERT_TRUE(buffer.reserve(65, true));
    EXPECT_EQ(buffer.data()[40], 'y');
    // resize never allocates: a size above the capacity is refused and needs a reserve first.
    EXPECT_FALSE(buffer.resize(buffer.capacity() + 1));
}

TEST(Buffer, AFixedBufferNeitherGrowsNorFreesItsBlock) {
    u8 block[16] = {};
    // Capacity 16 with 4 bytes already in use.
    Buffer fixed(block, sizeof(block), 4);
    EXPECT_TRUE(fixed.reserve(16));
    EXPECT_FALSE(fixed.reserve(17));
    EXPECT_FALSE(fixed.reserveExact(17));
    EXPECT_FALSE(fixed.reserveAppend(12)); // 4 + 12 + 1
    // 4 + 11 + 1 is exactly 16, the largest append that still fits.
    EXPECT_TRUE(fixed.reserveAppend(11));
    EXPECT_EQ(fixed.data(), block);
    EXPECT_EQ(fixed.capacity(), 16u);
    EXPECT_EQ(fixed.size(), 4u);
    EXPECT_FALSE(fixed.isGrowable());
    // Destroying it must not free the stack block (ASan would report).
}

TEST(MemoryStream, GrowsFromThirtyTwoAndKeepsAZeroBehindTheCapacity) {
    MemoryStream stream(0);
    EXPECT_EQ(stream.buffer().capacity(), 0u);
    const char one = 'a';
    EXPECT_EQ(stream.write(&one, 1, 1), 1u);
    EXPECT_EQ(stream.buffer().capacity(), 32u);
    // 1 + 33 = 34 bytes exceed the first block of 32, so the buffer moves to 64 and must carry the
    // 'a' along.
    std::string more(33, 'b');
    EXPECT_EQ(stream.write(more.data(), 1, 33), 33u);
    EXPECT_EQ(stream.buffer().size(), 34u);
    EXPECT_EQ(stream.buffer().capacity(), 64u);
    EXPECT_EQ(stream.buffer().data()[64], 0);
    EXPECT_EQ(stream.position(), 34u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.buffer().data()), 34), "a" + more);

    // The argument reserves room without adding contents: 100 is rounded up to 128 and the size
    // stays 0.
    MemoryStream reserved(100);
    EXPECT_EQ(reserved.buffer().capacity(), 128u);
    EXPECT_EQ(reserved.buffer().size(), 0u);
}

TEST(MemoryStream, ReadsWholeItemsOnlyAndKeepsThePositionOnNone) {
    u8 block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    MemoryStream stream(block, sizeof(block), 8);
    u8 out[8] = {};
    EXPECT_EQ(stream.read(out, 1, 5), 5u);
    EXPECT_EQ(stream.read(out, 4, 1), 0u) << "3 bytes left";
    EXPECT_EQ(stream.position(), 5u);
    // Three bytes are left for three items of two, so one item is delivered and the odd byte stays
    // unread at position 7.
    EXPECT_EQ(stream.read(out, 2, 3), 1u);
    EXPECT_EQ(stream.position(), 7u);
    EXPECT_EQ(out[0], 6);
    // Counts that overflow 32 bits when multiplied.
    EXPECT_EQ(stream.read(out, 0x10000u, 0x10001u), 0u);
    // An item size of 0 must give 0 rather than reach a division by the size.
    EXPECT_EQ(stream.read(out, 0, 5), 0u);
    EXPECT_EQ(stream.position(), 7u);
}

TEST(MemoryStream, AFixedBufferWriteIsClippedToItsSize) {
    u8 block[16];
    std::memset(block, '.', sizeof(block));
    // The size is 8 although the block has 16 bytes. For a fixed buffer the size limits the
    // writes, and the dots behind it must survive.
    MemoryStream stream(block, sizeof(block), 8);
    const char text[] = "0123456789AB";
    EXPECT_EQ(stream.write(text, 1, 12), 8u);
    EXPECT_EQ(stream.buffer().size(), 8u);
    EXPECT_EQ(stream.buffer().capacity(), 16u);
    EXPECT_EQ(stream.position(), 8u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 16), "01234567........");
    EXPECT_EQ(stream.write(text, 1, 1), 0u);

    MemoryStream items(block, sizeof(block), 10);
    EXPECT_EQ(items.write(text, 4, 3), 2u) << "10 bytes hold two whole items";
    EXPECT_LE(items.position(), items.buffer().size());
}

TEST(MemoryStream, AProductBeyondThirtyTwoBitsNeverCopiesPastTheBuffer) {
    MemoryStream stream(0);
    const char byte = 'x';
    // Leaves one byte in the buffer, so that the refused write can be seen to change neither size
    // nor contents length.
    stream.write(&byte, 1, 1);
    // 2^16 x 2^16 wraps to 0 in 32 bits; the buffer cannot grow that far.
    std::vector<char> source(64, 'y');
    EXPECT_EQ(stream.write(source.data(), 0x10000u, 0x10000u), 0u);
    EXPECT_EQ(stream.buffer().size(), 1u);
    EXPECT_LE(stream.position(), stream.buffer().size());
}

TEST(MemoryStream, BytesLeftFollowsReadsAndSkips) {
    u8 block[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    MemoryStream stream(block, sizeof(block), sizeof(block));
    EXPECT_EQ(stream.bytesLeft(), 10u);
    u8 out[3];
    ASSERT_EQ(stream.read(out, 1, 3), 3u);
    EXPECT_EQ(stream.bytesLeft(), 7u);
    // Three bytes were read, so skipping 4 brings the position to 7, and the next byte read has
    // the value 7.
    EXPECT_EQ(stream.skip(4), 4u);
    EXPECT_EQ(stream.bytesLeft(), 3u);
    ASSERT_EQ(stream.read(out, 1, 1), 1u);
    EXPECT_EQ(out[0], 7u) << "the skip moved the position";
    EXPECT_EQ(stream.skip(100), 2u) << "a skip past the end stops at the size";
    EXPECT_EQ(stream.position(), 10u);
    EXPECT_EQ(stream.bytesLeft(), 0u);
    EXPECT_EQ(stream.skip(1), 0u);
    // Added in 32 bits, 10 + 0xFFFFFFFF would wrap to 9 and move the position backwards; the skip
    // has to be clipped to what is left.
    EXPECT_EQ(stream.skip(0xFFFFFFFFu), 0u);
    EXPECT_FALSE(stream.hasError()) << "skipping reports nothing";

    MemoryStream growable;
    ASSERT_EQ(growable.write("abcdef", 1, 6), 6u);
    EXPECT_EQ(growable.bytesLeft(), 0u) << "writes leave the position behind them";
}

TEST(Stream, AStreamThatCannotTellAnswersAllOnes) {
    // Leaves bytesLeft alone, so the answer comes from the base class.
    class Opaque : public Stream {
    public:
        u32 read(void*, u32, u32) override { return 0; }
        u32 write(const void*, u32, u32) override { return 0; }
        void onReadError(u64) override {}
        void onWriteError(u64) override {}
    };
    Opaque opaque;
    EXPECT_EQ(opaque.bytesLeft(), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(kStreamBytesUnknown, 0xFFFFFFFFFFFFFFFFull);

    FakeFileSystem refusing;
    refusing.files["f"] = "content";
    u64 handle = refusing.open("f", "rb");
    // A non-zero status makes the stream answer "unknown". A 0 here would be taken for the end of
    // the data.
    refusing.statusValue = 1;
    FileStream unusable(&refusing, handle);
    EXPECT_EQ(unusable.bytesLeft(), kStreamBytesUnknown);
    FileStream closed;
    EXPECT_EQ(closed.bytesLeft(), kStreamBytesUnknown);
}

class StreamFileTest : public TempDirTest {
protected:
    LocalFileSystem m_fs;
};

TEST_F(StreamFileTest, SizeKeepsThePosition) {
    ASSERT_TRUE(writeFile("data.bin", std::string(100, 'd')));
    FileStream stream(&m_fs, "data.bin", "rb");
    ASSERT_TRUE(stream.isOpen());
    ASSERT_TRUE(stream.seek(10, 0));
    // Asked in mid-file on purpose. The read below shows that the file's real position was kept,
    // for at the end of the file it would deliver nothing.
    EXPECT_EQ(stream.size(), 100u);
    EXPECT_EQ(stream.tell(), 10u);
    char c;
    EXPECT_EQ(stream.read(&c, 1, 1), 1u);
    EXPECT_EQ(stream.tell(), 11u);
}

TEST_F(StreamFileTest, BytesLeftIsTheSizeLessThePosition) {
    ASSERT_TRUE(writeFile("data.bin", std::string(100, 'd')));
    FileStream stream(&m_fs, "data.bin", "rb");
    ASSERT_TRUE(stream.isOpen());
    EXPECT_EQ(stream.bytesLeft(), 100u);
    char part[30];
    ASSERT_EQ(stream.read(part, 1, 30), 30u);
    EXPECT_EQ(stream.bytesLeft(), 70u);
    EXPECT_EQ(stream.tell(), 30u) << "asking keeps the position";
    // Origin 2 counts from the end, as in fseek.
    ASSERT_TRUE(stream.seek(0, 2));
    EXPECT_EQ(stream.bytesLeft(), 0u);
}

TEST_F(StreamFileTest, KeepsItsOwnCopyOfTheName) {
    // A writable array, so the name can be changed behind the stream's back; a stream that kept
    // only the pointer would now say "Xamed.txt".
    char path[] = "named.txt";
    FileStream stream(&m_fs, path, "w");
    path[0] = 'X';
    EXPECT_STREQ(stream.name(), "named.txt");
    // The percent sign arrives as an argument and is copied as text; the result counts the 4
    // characters written.
    EXPECT_EQ(stream.printf("%s", "100%"), 4);
    stream.close();
    EXPECT_FALSE(stream.isOpen());
    EXPECT_EQ(readFile("named.txt"), "100%");
}

TEST_F(StreamFileTest, ClosingAnAdoptedHandleLeavesItOpen) {
    ASSERT_TRUE(writeFile("adopted.txt", "abc"));
    u64 handle = m_fs.open("adopted.txt", "rb");
    ASSERT_NE(handle, 0u);
    {
        // A stream built from a handle only borrows it. Closing or destroying the stream ends its
        // own use, and the caller still has to close the handle.
        FileStream stream(&m_fs, handle);
        EXPECT_STREQ(stream.name(), "<unknown>");
        char c;
        EXPECT_EQ(stream.read(&c, 1, 1), 1u);
        stream.close();
        EXPECT_FALSE(stream.isOpen());
    }
    char rest[2];
    // The position belongs to the handle: the stream took "a", so "bc" remains.
    EXPECT_EQ(m_fs.read(rest, 1, 2, handle), 2) << "the handle still reads";
    EXPECT_TRUE(m_fs.close(handle));
}

TEST(FileStream, AFileSystemWhoseStatusIsNotZeroIsRefusedEverywhere) {
    FakeFileSystem fs;
    fs.files["f"] = "content";
    fs.statusValue = 1;
    FileStream stream;
    EXPECT_FALSE(stream.open(&fs, "f", "rb"));
    EXPECT_FALSE(stream.isOpen());

    u64 handle = fs.open("f", "rb");
    // Opening counts as a call, so the counter restarts before the stream is tried.
    fs.calls = 0;
    FileStream adopted(&fs, handle);
    char out[4];
    EXPECT_EQ(adopted.read(out, 1, 4), 0u);
    EXPECT_EQ(adopted.write("x", 1, 1), 0u);
    EXPECT_FALSE(adopted.seek(0, 0));
    // A failed tell is all ones, because 0 is a valid position; a failed size is 0.
    EXPECT_EQ(adopted.tell(), 0xFFFFFFFFu);
    EXPECT_EQ(adopted.size(), 0u);
    EXPECT_FALSE(adopted.flush());
    EXPECT_EQ(adopted.printf("%d", 1), 0);
    adopted.close();
    EXPECT_EQ(fs.calls, 0) << "nothing but status reached the file system";

    FileStream empty; // no file system at all
    EXPECT_EQ(empty.read(out, 1, 4), 0u);
    EXPECT_EQ(empty.tell(), 0xFFFFFFFFu);
}

TEST(FileStream, ANegativeReadResultReadsAsZero) {
    FakeFileSystem fs;
    FileStream stream(&fs, 12345); // a handle the fake never gave: its read says -1
    char out[4];
    // The file system returns a signed count and the stream an unsigned one. Passed through, -1
    // would look like 4294967295 items.
    EXPECT_EQ(stream.read(out, 1, 4), 0u);
    EXPECT_EQ(stream.write("abcd", 1, 4), 0u);
}

TEST_F(StreamFileTest, MemoryStreamLoadAppendsAndSaveWritesTheWhole) {
    ASSERT_TRUE(writeFile("in.bin", "xyz"));
    MemoryStream stream(0);
    ASSERT_TRUE(stream.load(&m_fs, "in.bin"));
    // The second load goes behind the first: 3 + 3 bytes. The position stays at 0, so both copies
    // can be read from the start.
    ASSERT_TRUE(stream.load(&m_fs, "in.bin"));
    EXPECT_EQ(stream.buffer().size(), 6u);
    EXPECT_EQ(stream.position(), 0u);
    char out[6];
    EXPECT_EQ(stream.read(out, 1, 6), 6u);
    EXPECT_EQ(std::string(out, 6), "xyzxyz");
    // A failed load keeps the contents but has already replaced the path.
    EXPECT_FALSE(stream.load(&m_fs, "missing.bin"));
    EXPECT_STREQ(stream.path(), "missing.bin");
    EXPECT_EQ(stream.buffer().size(), 6u);

    // All 6 bytes are written although the position is at the end. The test makes no "out"
    // directory, so saving has to bring it about.
    ASSERT_TRUE(stream.save(&m_fs, "out/copy.bin"));
    EXPECT_EQ(readFile("out/copy.bin"), "xyzxyz");
    EXPECT_FALSE(stream.load(nullptr, "in.bin"));
}

class MappedFileTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        for (int i = 0; i < 10000; ++i) {
            // 7 is odd, so the values repeat only after 256 bytes, and a window displaced by fewer
            // bytes fails the comparison.
            m_bytes.push_back(static_cast<char>(i * 7));
        }
        ASSERT_TRUE(writeFile("big.bin", m_bytes));
    }
    std::string m_bytes;
};

TEST_F(MappedFileTest, MapsFromThePageBelowTheOffset) {
    MappedFile file;
    EXPECT_EQ(file.map(0, 10), nullptr) << "not open";
    ASSERT_TRUE(file.open("big.bin"));
    EXPECT_EQ(file.size(), 10000u);
    // A mapping can start only at a page boundary, so map begins at the page below and returns a
    // pointer moved forward to the offset asked for.
    const u8* window = file.map(5000, 100);
    ASSERT_NE(window, nullptr);
    u64 page = static_cast<u64>(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(window) % page, 5000 % page) << "with 4096-byte pages: mapping + 904";
    EXPECT_EQ(std::memcmp(window, m_bytes.data() + 5000, 100), 0);
    EXPECT_EQ(file.mapCount(), 1u);
    file.close();
    EXPECT_EQ(window[99], static_cast<u8>(m_bytes[5099])) << "windows outlive the descriptor";
    // Takes the pointer and length of the map call; the start of the page has to be found again
    // from them.
    EXPECT_TRUE(file.unmap(window, 100));
    EXPECT_EQ(file.mapCount(), 0u);
}

TEST_F(MappedFileTest, AWindowMustLieInsideTheFile) {
    MappedFile file;
    ASSERT_TRUE(file.open("big.bin"));
    test::LogCapture log;
    struct Case {
        u64 offset;
        u32 length;
        bool mapped;
    };
    // The first two rows end exactly at byte 10000 and are allowed. One byte more, a start at the
    // end, and a length of 0 are refused.
    const Case cases[] = {
        {0, 10000, true},
        {9990, 10, true},
        {9990, 11, false},
        {10000, 1, false},
        {0, 0, false},
        {UINT64_MAX - 5, 10, false}, // the sum wraps in 64 bits
        {UINT64_MAX, 0xFFFFFFFFu, false},
    };
    for (const Case& c : cases) {
        const u8* window = file.map(c.offset, c.length);
        EXPECT_EQ(window != nullptr, c.mapped) << c.offset << " + " << c.length;
        if (window != nullptr) {
            // Touches the last byte of the window, where a mapping that is too short would fail.
            EXPECT_EQ(window[c.length - 1], static_cast<u8>(m_bytes[c.offset + c.length - 1]));
            EXPECT_TRUE(file.unmap(window, c.length));
        }
    }
    EXPECT_EQ(file.mapCount(), 0u);
    // One message for each of the five refused rows.
    EXPECT_EQ(log.countContaining("lies outside the file"), 5u);
    // The object was open until now; a failed open must not leave it on the earlier file.
    EXPECT_FALSE(file.open("missing.bin"));
    EXPECT_FALSE(file.isOpen());
}

} // namespace
} // namespace kelvo
