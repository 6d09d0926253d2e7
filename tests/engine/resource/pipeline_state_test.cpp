/*
 * Writes small pipeline state files to a temporary folder and loads them with
 * PipelineStateResource, checking both what reads back and what is refused. Bytes come from the
 * tools' writer, go to disk through put(), and are then loaded by path. The failure tests damage
 * those bytes first, by cutting them or by overwriting one header count with setU32(). A refused
 * load must return false and leave block() null, so no half-read data can be reached.
 */
#include "engine/resource/pipeline_state_resource.h"

#include "engine/render/render_state.h"
#include "pipeline_state/pipeline_state_writer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kelvo {
namespace {

class PipelineStateTest : public test::DefaultFileSystemsTest {
protected:
    // The iterator range keeps zero bytes in the data, which a C string would end at. The result
    // is returned so that callers can assert on it.
    bool put(const char* path, const std::vector<u8>& bytes) {
        return writeFile(path, std::string(bytes.begin(), bytes.end()));
    }
};

// Copies in the machine's own byte order and works at unaligned offsets. The caller must keep at +
// 4 within the vector, since nothing here checks it.
void setU32(std::vector<u8>& bytes, size_t at, u32 value) { std::memcpy(bytes.data() + at, &value, 4); }

// Byte offsets of the six counts after the 12-byte header.
constexpr size_t kD = 12, kS = 16, kA = 20, kB = 24, kC = 28, kE = 32;

// With a data size of 0 the block is still allocated, at the fixed 16384 bytes that are added to
// the data size. String 0 is already out of range and reads as null.
TEST_F(PipelineStateTest, AllCountsZeroGiveAnEmptyBlockOf16384Bytes) {
    tools::PipelineStateSpec spec;
    ASSERT_TRUE(put("empty.pls", tools::writePipelineState(spec)));
    PipelineStateResource resource;
    ASSERT_TRUE(resource.load("empty.pls", 0));
    EXPECT_EQ(resource.dataSize(), 0u);
    EXPECT_EQ(resource.blockSize(), 16384u);
    ASSERT_NE(resource.block(), nullptr);
    EXPECT_EQ(resource.stringCount(), 0u);
    EXPECT_EQ(resource.string(0), nullptr);
    resource.unload();
    EXPECT_EQ(resource.block(), nullptr);
    EXPECT_EQ(resource.dataSize(), 0u);
}

TEST_F(PipelineStateTest, StringsAndRecordsReadBackInTheirPlaces) {
    tools::PipelineStateSpec spec;
    // The empty last string must still be counted and take its own terminator. "u_colour" is 8
    // letters plus a terminator, which puts "overlay" 9 bytes further on.
    spec.strings = {"u_colour", "overlay", ""};
    RenderState state = defaultRenderState;
    state.scissorX = 77;
    spec.states = {defaultRenderState, state};
    spec.recordsB.assign(44, 0xB0);
    // Sixteen bytes make two 8-byte records, so byte 8 opens the second one. Marking it 0xC1 shows
    // that recordC(1) steps by the record size.
    spec.recordsC.assign(16, 0xC0);
    spec.recordsC[8] = 0xC1;
    spec.recordsE.assign(80, 0xE0);
    ASSERT_TRUE(put("full.pls", tools::writePipelineState(spec)));
    PipelineStateResource resource;
    ASSERT_TRUE(resource.load("full.pls", 0));
    EXPECT_EQ(resource.dataSize(), tools::pipelineStateBlockNeed(spec));
    ASSERT_EQ(resource.stringCount(), 3u);
    EXPECT_STREQ(resource.string(0), "u_colour");
    EXPECT_STREQ(resource.string(1), "overlay");
    EXPECT_STREQ(resource.string(2), "");
    EXPECT_EQ(resource.stringLength(1), 7u);
    // Terminated in the block, right before the next string.
    EXPECT_EQ(resource.string(0)[8], '\0');
    EXPECT_EQ(resource.string(1), resource.string(0) + 9);
    RenderState read;
    ASSERT_TRUE(resource.renderState(1, &read));
    EXPECT_EQ(read.scissorX, 77);
    EXPECT_FALSE(resource.renderState(2, &read));
    ASSERT_EQ(resource.recordCCount(), 2u);
    EXPECT_EQ(resource.recordC(1)[0], 0xC1);
    EXPECT_EQ(resource.recordB(0)[43], 0xB0);
    EXPECT_EQ(resource.recordE(0)[79], 0xE0);
    EXPECT_EQ(resource.recordE(1), nullptr);
    // Reloading replaces the block.
    ASSERT_TRUE(resource.load("full.pls", 0));
    EXPECT_STREQ(resource.string(1), "overlay");
}

TEST_F(PipelineStateTest, AFileCutShortFailsNamingThePath) {
    tools::PipelineStateSpec spec;
    spec.strings = {"abc", "defgh"};
    spec.states = {defaultRenderState};
    spec.recordsE.assign(80, 1);
    const std::vector<u8> bytes = tools::writePipelineState(spec);
    // Starting at 12 leaves the header without counts. Steps of 7 then end inside fields: 19, 26
    // and 33 bytes each split one of the counts.
    for (size_t n = 12; n < bytes.size(); n += 7) {
        ASSERT_TRUE(put("cut.pls", std::vector<u8>(bytes.begin(), bytes.begin() + static_cast<long>(n))));
        // Made anew for each cut, so the count of exactly one message belongs to this load alone.
        test::LogCapture log;
        PipelineStateResource resource;
        EXPECT_FALSE(resource.load("cut.pls", 0)) << n << " bytes";
        EXPECT_EQ(resource.block(), nullptr);
        EXPECT_EQ(log.countContaining("cut.pls"), 1u) << n << " bytes";
    }
    PipelineStateResource resource;
    EXPECT_FALSE(resource.load("missing.pls", 0));
}

TEST_F(PipelineStateTest, CountsThatWrapIn32BitsOrOutgrowTheFileAreRefused) {
    tools::PipelineStateSpec spec;
    spec.strings = {"abc"};
    spec.states = {defaultRenderState};
    const std::vector<u8> good = tools::writePipelineState(spec);
    struct Case {
        const char* name;
        size_t at;
        u32 value;
    };
    // Each case changes one count of a good file. For the 8-byte records, 0x20000000 * 8 is
    // exactly 2^32, or 0 in 32 bits; for the 80-byte ones, 0x3333334 * 80 leaves 64. Sizes must
    // therefore be worked out in 64 bits before they are compared.
    const Case cases[] = {
        // 0x1BAC8AA * 148 wraps to 8 in 32 bits: a 32-bit carve check would
        // pass and the group read would overrun the block.
        {"render states wrapping", kA, 0x1BAC8AAu + 0u},
        {"44-byte records", kB, 0x5D1745Du},
        {"8-byte records", kC, 0x20000000u},
        {"80-byte records", kE, 0x3333334u},
        {"strings", kS, 0x80000000u},
        // A 12-byte header cannot ask for a block of 4 GiB.
        {"data size", kD, 0xFFFFFFFFu},
        // The parts do not fit D + 16384.
        {"render states past the block", kA, 200},
    };
    for (const Case& k : cases) {
        std::vector<u8> bytes = good;
        setU32(bytes, k.at, k.value);
        // The file is grown to hold the 199 extra states of 148 bytes, so it is not too short. The
        // refusal has to come from the block: 200 * 148 is 29600 bytes, more than the 16384 added
        // to the small data size.
        if (k.at == kA && k.value == 200) {
            bytes.resize(bytes.size() + 199 * 148, 0);
        }
        ASSERT_TRUE(put("bad.pls", bytes));
        PipelineStateResource resource;
        EXPECT_FALSE(resource.load("bad.pls", 0)) << k.name;
        EXPECT_EQ(resource.block(), nullptr) << k.name;
    }
    // D may exceed the file by the pointer table and the terminators only.
    std::vector<u8> bytes = good;
    // With one string the allowance is an 8-byte pointer and a 1-byte terminator, so 9 bytes over
    // the file size loads and 10 does not.
    setU32(bytes, kD, static_cast<u32>(bytes.size() + 9));
    ASSERT_TRUE(put("edge.pls", bytes));
    PipelineStateResource resource;
    EXPECT_TRUE(resource.load("edge.pls", 0));
    setU32(bytes, kD, static_cast<u32>(bytes.size() + 10));
    ASSERT_TRUE(put("edge.pls", bytes));
    EXPECT_FALSE(resource.load("edge.pls", 0));
}

} // namespace
} // namespace kelvo
