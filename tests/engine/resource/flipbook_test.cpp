// Flipbook images and flipbooks read from bytes laid out by hand, and the
// pixel-format table and picture sizes the frame ring sizes its buffers by.

#include "engine/filesystem/stream.h"
#include "engine/filesystem/uri.h"
#include "engine/resource/flipbook_image.h"
#include "engine/resource/flipbook_resource.h"
#include "flipbook/flipbook_writer.h"
#include "support/flipbook_bytes.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using test::FlipbookBytes;

// The stream takes a writable pointer, hence the copy. The copy dies on return, so tests that look
// at a record's blob afterwards also depend on the image not pointing into the stream's memory.
bool readImage(const std::vector<u8>& bytes, FBImageResource* image, bool resident = false) {
    std::vector<u8> copy = bytes;
    MemoryStream stream(copy.data(), static_cast<u32>(copy.size()), static_cast<u32>(copy.size()));
    return image->read(stream, resident, "t/fx.kfi");
}

bool readBook(const std::vector<u8>& bytes, FlipbookResource* book) {
    std::vector<u8> copy = bytes;
    MemoryStream stream(copy.data(), static_cast<u32>(copy.size()), static_cast<u32>(copy.size()));
    return book->read(stream, "t/fx.kfb");
}

// Pictures of 2 by 2 pixels at 4 bytes each, 16 bytes unpacked, with no blobs. Just the record
// count and the flags vary, which is what residency is decided from.
std::vector<u8> imageWithRecords(u32 records, u32 flags) {
    FlipbookBytes b;
    b.imageHeader(0x40000, 28, flags, 2, 2, records, 0);
    for (u32 i = 0; i < records; ++i) {
        b.record(16, {});
    }
    return b.bytes;
}

TEST(FlipbookImage, HeaderWordsAreKeptAndTheLegacyCodesRemapped) {
    struct Case {
        u32 marker;
        u32 code;
        u32 expected;
    };
    // A marker below 0x40000 has its code translated: 3 becomes 77. Code 6 has no translation and
    // passes through, and from 0x40000 on code 3 stays 3.
    const Case cases[] = {
        {0x3FFFF, 3, 77}, {0x3FFFF, 0, 401}, {0x3FFFF, 1, 402}, {0x3FFFF, 2, 71}, {0x3FFFF, 4, 500},
        {0x3FFFF, 5, 28}, {0x3FFFF, 6, 6},   {0x40000, 3, 3},   {0x40000, 28, 28},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.marker << " " << c.code);
        FlipbookBytes b;
        // Two table words, 7 and 9, stand between the header and the record. A reader that skipped
        // them wrongly would misread the scales and offsets, which have four different values for
        // that reason.
        b.imageHeader(c.marker, c.code, 0, 8, 4, 1, 2).u32v(7).u32v(9).record(0, {}, 0.5f, 0.25f, 0.125f, 0.75f);
        FBImageResource image;
        ASSERT_TRUE(readImage(b.bytes, &image));
        EXPECT_EQ(image.getFormat(), c.expected);
        // The header keeps the marker as it was read, even where getFormat() gives a translated
        // code.
        EXPECT_EQ(image.header()[1], c.marker);
        EXPECT_EQ(image.width(), 8u);
        EXPECT_EQ(image.height(), 4u);
        EXPECT_EQ(image.recordCount(), 1u);
        ASSERT_EQ(image.table().count(), 2u);
        EXPECT_EQ(image.table()[1], 9u);
        const FlipbookFrameRecord* r = image.record(0);
        ASSERT_NE(r, nullptr);
        EXPECT_FLOAT_EQ(r->scaleV, 0.25f);
        EXPECT_FLOAT_EQ(r->offsetU, 0.125f);
        EXPECT_FLOAT_EQ(r->offsetV, 0.75f);
    }
}

// Six records is the first count that may be non-resident. From there on, either the file's flag
// or the caller's request makes all frames resident, and the two are tested apart.
TEST(FlipbookImage, FewerThanSixRecordsAreAlwaysResident) {
    FBImageResource five;
    ASSERT_TRUE(readImage(imageWithRecords(5, 0), &five));
    EXPECT_TRUE(five.isAllFramesResident());
    FBImageResource six;
    ASSERT_TRUE(readImage(imageWithRecords(6, 0), &six));
    EXPECT_FALSE(six.isAllFramesResident());
    FBImageResource flagged;
    ASSERT_TRUE(readImage(imageWithRecords(6, 1), &flagged));
    EXPECT_TRUE(flagged.isAllFramesResident());
    FBImageResource asked;
    ASSERT_TRUE(readImage(imageWithRecords(6, 0), &asked, true));
    EXPECT_TRUE(asked.isAllFramesResident());
    asked.unload();
    EXPECT_EQ(asked.recordCount(), 0u);
}

// The good file has 36 header bytes, one 4-byte table entry and two records of 24 bytes, the first
// followed by a 3-byte blob. It must load, or the failures below would prove nothing about the
// bytes changed.
TEST(FlipbookImage, CountsAndSizesBeyondTheBytesFailTheLoad) {
    const std::vector<u8> good = FlipbookBytes()
                                     .imageHeader(0x40000, 28, 0, 2, 2, 2, 1)
                                     .u32v(0)
                                     .record(16, {1, 2, 3})
                                     .record(16, {})
                                     .bytes;
    FBImageResource image;
    ASSERT_TRUE(readImage(good, &image));
    EXPECT_EQ(image.record(0)->blobSize, 3u);

    struct Case {
        const char* what;
        std::vector<u8> bytes;
    };
    std::vector<u8> manyRecords = good;
    // 200 records need at least 200 * 24 = 4800 bytes, far more than the file has.
    manyRecords[24] = 200; // word 6
    std::vector<u8> manyTable = good;
    manyTable[28] = 0xFF; // word 7
    // Together with the byte above, this makes the table count 0x7F0000FF.
    manyTable[31] = 0x7F;
    std::vector<u8> bigBlob = good;
    // Skips the header and the table, then 20 bytes into the first record to reach its blob size.
    bigBlob[36 + 4 + 20] = 4; // the first blob claims 4 bytes, then runs into the next record
    bigBlob.resize(36 + 4 + 24 + 4);
    // One pixel over the 16384 limit. There are no records or table entries, so nothing but the
    // width can fail.
    std::vector<u8> wide = FlipbookBytes().imageHeader(0x40000, 28, 0, 16385, 2, 0, 0).bytes;
    const Case cases[] = {
        {"header cut", std::vector<u8>(good.begin(), good.begin() + 20)},
        {"records beyond the bytes", manyRecords},
        {"table beyond the bytes", manyTable},
        {"blob past the end", bigBlob},
        {"record cut", std::vector<u8>(good.begin(), good.end() - 30)},
        {"wider than a texture", wide},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log;
        FBImageResource bad;
        EXPECT_FALSE(readImage(c.bytes, &bad));
        // A failed read leaves no records behind, even when the fault comes after the header was
        // read.
        EXPECT_EQ(bad.recordCount(), 0u);
        EXPECT_GE(log.countContaining("t/fx.kfi"), 1u) << "the error names the file";
    }
}

TEST(FlipbookImage, CodesMapToDeviceFormatsAndPictureSizes) {
    struct Format {
        u32 code;
        u32 device;
    };
    // An unknown code gives 0xFFFFFFFF. Zero could not serve for that, since code 61 maps to
    // device format 0.
    const Format formats[] = {{28, 34}, {49, 10}, {61, 0},   {65, 75},  {71, 58},  {74, 59},  {77, 60},
                              {401, 61}, {402, 62}, {500, 20}, {702, 74}, {703, 76}, {999, 0xFFFFFFFFu}, {0, 0xFFFFFFFFu}};
    for (const Format& f : formats) {
        EXPECT_EQ(flipbookDeviceFormat(f.code), f.device) << f.code;
    }
    struct Size {
        u32 code;
        u32 w;
        u32 h;
        u64 bytes;
    };
    // Block formats round up to whole 4 by 4 blocks: 5 by 5 in code 71 is 2 * 2 blocks of 8 bytes,
    // 32 in all, and even 0 by 0 takes one block. Code 66 packs eight pixels to a byte and rounds
    // each row up, so 9 by 2 takes 2 * 2 bytes. An unknown code has size 0. The last size is 2^32,
    // which needs a 64-bit result.
    const Size sizes[] = {
        {28, 64, 32, 8192}, {71, 64, 32, 1024}, {77, 64, 32, 2048}, {401, 64, 32, 1024}, {402, 64, 32, 2048},
        {71, 5, 5, 32},     {500, 3, 2, 18},    {61, 5, 3, 15},     {66, 9, 2, 4},       {71, 0, 0, 8},
        {999, 64, 32, 0},   {28, 16384, 16384, 1073741824ull},      {2, 16384, 16384, 4294967296ull},
    };
    for (const Size& s : sizes) {
        EXPECT_EQ(flipbookPictureSize(s.w, s.h, s.code), s.bytes) << s.code << " at " << s.w << " x " << s.h;
    }
}

TEST(FlipbookImage, PicturesDecodeOnlyToTheirExactSize) {
    std::vector<u8> pixels(64);
    for (u32 i = 0; i < pixels.size(); ++i) {
        // Values run from 1 to 190 without wrapping, so no pixel is zero and real pixels cannot be
        // mistaken for a cleared buffer.
        pixels[i] = static_cast<u8>(i * 3 + 1);
    }
    std::vector<u8> packed(LZ4_compressBound(64));
    packed.resize(static_cast<size_t>(LZ4_compress_default(reinterpret_cast<const char*>(pixels.data()),
                                                           reinterpret_cast<char*>(packed.data()), 64,
                                                           static_cast<int>(packed.size()))));
    FlipbookFrameRecord record;
    record.blob = packed.data();
    record.blobSize = static_cast<u32>(packed.size());
    record.decompressedSize = 1u << 30; // what the file says is never the bound
    // Filled with 0xEE so that bytes the decoder leaves alone would show.
    std::vector<u8> buffer(64, 0xEE);
    EXPECT_TRUE(decodeFlipbookPicture(record, buffer.data(), 64));
    EXPECT_EQ(buffer, pixels);

    // A smaller picture than the blob holds, and a larger one: zeros.
    test::LogCapture log;
    std::vector<u8> small(32, 0xEE);
    // The blob unpacks to 64 bytes: too many for 32 and too few for 128. Both calls return false
    // and clear the whole buffer, so no part of a picture is left in it.
    EXPECT_FALSE(decodeFlipbookPicture(record, small.data(), 32));
    EXPECT_EQ(small, std::vector<u8>(32, 0));
    std::vector<u8> large(128, 0xEE);
    EXPECT_FALSE(decodeFlipbookPicture(record, large.data(), 128));
    EXPECT_EQ(large, std::vector<u8>(128, 0));
    EXPECT_GE(log.count(), 2u);

    // A record without a blob stands for an all-zero picture. That is a success, but the buffer
    // still has to be cleared.
    FlipbookFrameRecord empty;
    std::vector<u8> zeros(64, 0xEE);
    EXPECT_TRUE(decodeFlipbookPicture(empty, zeros.data(), 64));
    EXPECT_EQ(zeros, std::vector<u8>(64, 0));
}

// Layout: four magic bytes, the version, five zero words, the entry count at byte 28, the frame
// rate at 32, the image's URI from 36, then two tables of equal length. Their values start at 10
// and 100, so a mix-up of the tables shows.
std::vector<u8> handBuiltFlipbook(u32 entries) {
    const Uri kind("t:fx/a.kfi");
    FlipbookBytes b;
    b.text("FLIP").u32v(0x40000);
    for (int i = 0; i < 5; ++i) {
        b.u32v(0);
    }
    b.u32v(entries).f32v(12.5f);
    b.uri("t:fx/a.kfi", test::flipbookTextHash("t:fx/a.kfi"), kind.schemeKind());
    for (u32 i = 0; i < entries; ++i) {
        b.u32v(10 + i);
    }
    for (u32 i = 0; i < entries; ++i) {
        b.u32v(100 + i);
    }
    return b.bytes;
}

TEST(FlipbookFile, AHandBuiltFileNamesItsImageAndMapsFrames) {
    FlipbookResource book;
    // Checked before any read: a new flipbook already has a valid magic and version in its header.
    EXPECT_EQ(std::memcmp(book.header(), "FLIP", 4), 0);
    u32 version = 0;
    std::memcpy(&version, book.header() + 4, 4);
    EXPECT_EQ(version, 0x40000u);

    const std::vector<u8> bytes = handBuiltFlipbook(4);
    ASSERT_TRUE(readBook(bytes, &book));
    EXPECT_STREQ(book.imageUri().text(), "t:fx/a.kfi");
    EXPECT_EQ(book.getNumFrames(), 4u);
    EXPECT_FLOAT_EQ(book.getFrameRate(), 12.5f);
    ASSERT_EQ(book.secondTable().count(), 4u);
    EXPECT_EQ(book.secondTable()[3], 103u);
    struct Case {
        i32 frame;
        bool loop;
        u32 entry;
    };
    // With four entries, frame 7 gives entry 3 either way, by 7 % 4 when looping and by clamping
    // to the last entry otherwise. Frame 9 looping gives 1. Negative frames give entry 0 even when
    // looping, so -5 does not wrap to 3.
    const Case cases[] = {{7, true, 3}, {7, false, 3}, {9, true, 1}, {2, false, 2}, {-1, false, 0}, {-5, true, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(book.getImageFrame(c.frame, c.loop), 10 + c.entry) << c.frame << " " << c.loop;
    }

    // The writer gives the same bytes.
    tools::FlipbookSpec spec;
    spec.imageUri = "t:fx/a.kfi";
    spec.frames = {10, 11, 12, 13};
    spec.second = {100, 101, 102, 103};
    spec.framesPerSecond = 12.5f;
    const std::string written = tools::writeFlipbook(spec);
    // Comparing whole files ties the writer to the layout built by hand, so the two cannot drift
    // apart unnoticed.
    EXPECT_EQ(std::vector<u8>(written.begin(), written.end()), bytes);

    FlipbookResource empty;
    ASSERT_TRUE(readBook(handBuiltFlipbook(0), &empty));
    // With no entries there is nothing to look up or divide by, so the frame number itself comes
    // back, and a negative one becomes 0.
    EXPECT_EQ(empty.getImageFrame(6, false), 6u);
    EXPECT_EQ(empty.getImageFrame(-2, true), 0u);
}

TEST(FlipbookFile, CutFilesFail) {
    const std::vector<u8> bytes = handBuiltFlipbook(4);
    // The cuts fall inside the header, just after the start of the URI, and before the last entry
    // of the second table, so each stage of reading meets the end of the data.
    for (size_t cut : {size_t(10), size_t(40), bytes.size() - 4}) {
        SCOPED_TRACE(cut);
        test::LogCapture log;
        FlipbookResource book;
        EXPECT_FALSE(readBook(std::vector<u8>(bytes.begin(), bytes.begin() + static_cast<long>(cut)), &book));
        EXPECT_EQ(book.getNumFrames(), 0u);
        EXPECT_GE(log.countContaining("t/fx.kfb"), 1u);
    }
    std::vector<u8> many = bytes;
    many[28] = 0xFF;
    // The entry count becomes 0x3F0000FF, over a billion, in a file with four entries per table.
    many[31] = 0x3F;
    FlipbookResource book;
    EXPECT_FALSE(readBook(many, &book));
}

// A round trip through the old code numbers: the writer stores format 500 as legacy code 4, and
// the reader has to turn it back.
TEST(FlipbookFile, WriterImagesReadBack) {
    tools::FlipbookImageSpec spec;
    spec.code = 500;
    spec.width = 3;
    spec.height = 2;
    spec.legacy = true;
    spec.allResident = true;
    spec.frames.resize(2);
    spec.frames[0].pixels = tools::flipbookTestPattern(3, 2, 500, 0);
    // 3 * 2 pixels of 3 bytes make 18 bytes, all zero, which the writer stores without a blob.
    spec.frames[1].pixels.assign(18, 0);
    const std::string bytes = tools::writeFlipbookImage(spec);
    ASSERT_FALSE(bytes.empty());
    FBImageResource image;
    ASSERT_TRUE(readImage(std::vector<u8>(bytes.begin(), bytes.end()), &image));
    EXPECT_EQ(image.getFormat(), 500u) << "legacy code 4";
    EXPECT_TRUE(image.isAllFramesResident());
    EXPECT_EQ(image.record(1)->blobSize, 0u) << "an all-zero picture has no blob";
    std::vector<u8> picture(18);
    EXPECT_TRUE(decodeFlipbookPicture(*image.record(0), picture.data(), 18));
    EXPECT_EQ(picture, spec.frames[0].pixels);
}

} // namespace
} // namespace kelvo
