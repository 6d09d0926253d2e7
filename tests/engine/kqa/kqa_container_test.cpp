// KQA chunk containers: the walk over tagged chunks, what handlers get, and
// containers that end early or lie about their lengths.
#include "engine/kqa/kqa_container.h"

#include "anim_writer.h"
#include "engine/filesystem/filesystem.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvo {
namespace {

struct Seen {
    std::vector<u64> offsets;
    std::vector<u32> firstBytes;
};

void record(const BitStream& stream, u64 payloadBit, void* context) {
    Seen* seen = static_cast<Seen*>(context);
    seen->offsets.push_back(payloadBit);
    seen->firstBytes.push_back(stream.readBits(payloadBit, 8));
}

BitStream* streamOf(const std::vector<u8>& bytes, u64 bits = 0) {
    BitStream* stream = new BitStream();
    stream->resize(static_cast<u32>(bytes.size()), bits != 0 ? bits : bytes.size() * 8);
    std::copy(bytes.begin(), bytes.end(), stream->bytes());
    return stream;
}

tools::KqaChunkDesc chunk(const char* tag, std::vector<u8> payload, u32 bits = 0) {
    tools::KqaChunkDesc c;
    std::copy(tag, tag + 4, c.tag);
    c.payload = payload;
    c.payloadBits = bits;
    return c;
}

class KqaParserTest : public ::testing::Test {
protected:
    void SetUp() override {
        parser.setContext(&seen);
        parser.registerHandler("DATA", record);
    }
    bool parse(const std::vector<u8>& bytes, u64 bits = 0) {
        std::unique_ptr<BitStream> stream(streamOf(bytes, bits));
        return parser.parse(*stream, "KQA ");
    }
    KqaChunkParser parser;
    Seen seen;
};

TEST_F(KqaParserTest, TheMagicAloneParsesWithNoHandlerCalled) {
    EXPECT_TRUE(parse(tools::writeKqaContainer({})));
    EXPECT_TRUE(seen.offsets.empty());
    EXPECT_FALSE(parse({'K', 'Q', 'A', 'X'}));
    EXPECT_FALSE(parse({'K', 'Q', 'A'}));
}

TEST_F(KqaParserTest, HandlersGetPayloadOffsetsAndUnknownTagsAreSkipped) {
    // L = 0, then an unknown tag of 12 bits, then 24 bits.
    std::vector<u8> bytes = tools::writeKqaContainer(
        {chunk("DATA", {}), chunk("SKIP", {0xFF, 0x0F}, 12), chunk("DATA", {0xAB, 0xCD, 0xEF})});
    EXPECT_TRUE(parse(bytes));
    ASSERT_EQ(seen.offsets.size(), 2u);
    EXPECT_EQ(seen.offsets[0], 96u);
    // Next chunk 64 + 0 bits later, then 64 + 12 more, then its header.
    EXPECT_EQ(seen.offsets[1], 96u + 64 + 64 + 12);
    EXPECT_EQ(seen.firstBytes[1], 0xABu);
}

TEST_F(KqaParserTest, CutHeadersAndPayloadsPastTheEnd) {
    std::vector<u8> whole = tools::writeKqaContainer({chunk("DATA", {1, 2, 3, 4})});
    // Byte padding after the last chunk ends the walk well.
    std::vector<u8> padded = tools::writeKqaContainer({chunk("DATA", {1}, 3)});
    EXPECT_TRUE(parse(padded));
    seen.offsets.clear();
    // A cut header: 8 to 63 bits after the magic.
    std::vector<u8> cut(whole.begin(), whole.begin() + 4 + 5);
    EXPECT_FALSE(parse(cut));
    // A payload that runs past the end is not handed on.
    std::vector<u8> shortPayload(whole.begin(), whole.end() - 1);
    EXPECT_FALSE(parse(shortPayload));
    EXPECT_TRUE(seen.offsets.empty());
    // A length of 2^32 - 1 bits.
    std::vector<u8> lying = whole;
    lying[8] = lying[9] = lying[10] = lying[11] = 0xFF;
    EXPECT_FALSE(parse(lying));
    EXPECT_TRUE(seen.offsets.empty());
}

class KqaStreamTest : public test::TempDirTest {
protected:
    void SetUp() override {
        test::TempDirTest::SetUp();
        FileSystemRegistry::createDefaults();
    }
    void TearDown() override {
        removeKqaParser();
        FileSystemRegistry::destroyAll();
        test::TempDirTest::TearDown();
    }
};

TEST_F(KqaStreamTest, LoadsThroughTheInstalledParserOnly) {
    std::vector<u8> bytes = tools::writeKqaContainer({chunk("DATA", {7})});
    ASSERT_TRUE(writeFile("stream.kqa", std::string(bytes.begin(), bytes.end())));
    KqaStream stream;
    EXPECT_FALSE(stream.load("stream.kqa")); // no parser installed
    KqaChunkParser parser;
    Seen seen;
    parser.registerHandler("DATA", [](const BitStream& bits, u64 at, void* context) {
        KqaStream* owner = static_cast<KqaStream*>(context);
        owner->state().first.pushBack(bits.readBits(at, 8));
    });
    installKqaParser(&parser);
    EXPECT_TRUE(stream.load("stream.kqa"));
    ASSERT_EQ(stream.state().first.count(), 1u);
    EXPECT_EQ(stream.state().first[0], 7u);
    EXPECT_STREQ(stream.path(), "stream.kqa");
    EXPECT_FALSE(stream.load("missing.kqa"));
    // The string table is empty: every index finds nothing.
    EXPECT_FALSE(stream.loadByIndex(0));
    EXPECT_FALSE(stream.loadByIndex(12345));
}

} // namespace
} // namespace kelvo
