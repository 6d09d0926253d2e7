// Animation files: the hand-built fixture field by field and byte for byte,
// the derived flags and counts, the vertex section, and hostile files.
#include "engine/resource/anim_resource.h"

#include "anim_writer.h"
#include "engine/core/hash.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/stream.h"
#include "engine/filesystem/uri.h"
#include "engine/resource/resource_factory.h"
#include "engine/resource/resource_manager.h"
#include "support/anim_bytes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace kelvo {
namespace {

using test::AnimBytes;

// The bytes are copied because the caller's are const. The copy dies on return while the tests go
// on to inspect blobs and key values, so the resource has to own what it keeps and not point into
// the stream.
bool readBytes(const std::vector<u8>& bytes, AnimResource* resource) {
    std::vector<u8> copy = bytes;
    MemoryStream stream(copy.data(), static_cast<u32>(copy.size()), static_cast<u32>(copy.size()));
    return resource->read(stream);
}

// The length comes from the stream position, not from the size of its buffer, so spare room cannot
// slip into a byte comparison. The write is checked with EXPECT because ASSERT returns without a
// value and would not compile here.
std::vector<u8> writeBytes(AnimResource& resource) {
    MemoryStream stream;
    EXPECT_TRUE(resource.write(stream));
    const u8* data = stream.buffer().data();
    return std::vector<u8>(data, data + stream.position());
}

// Reads float i of a key's value, four bytes each, so index 2 takes bytes 8 to 11. memcpy is
// needed because value points into raw bytes that need not be aligned for a float.
f32 floatAt(const Keyframe& key, u32 i) {
    f32 v;
    std::memcpy(&v, key.value + i * 4, 4);
    return v;
}

TEST(AnimResourceTest, TypeRecordAndFactoryEntry) {
    EXPECT_STREQ(AnimResource::typeRecord()->name(), "AnimResource");
    EXPECT_EQ(AnimResource::typeRecord()->hash(), 0x42A975E4u);
    EXPECT_EQ(AnimResource::typeRecord()->parent(), Resource::typeRecord());
    ResourceFactoryService factories;
    ResourceFactory* factory = factories.find(0x42A975E4u);
    ASSERT_NE(factory, nullptr);
    Resource* made = factory->create();
    EXPECT_EQ(made->getType(), AnimResource::typeRecord());
    EXPECT_EQ(made->getState(), Resource::stateUnloaded);
    delete made;
}

// The closing write must give back the same 189 bytes, so a field that is read but not written, or
// written in another order, fails even where no field check covers it.
TEST(AnimResourceTest, HandBuiltFileReadsEveryFieldAndWritesTheSameBytes) {
    AnimBytes file = test::handBuiltRootFile();
    ASSERT_EQ(file.bytes.size(), 189u);
    AnimResource anim;
    ASSERT_TRUE(readBytes(file.bytes, &anim));
    EXPECT_EQ(anim.m_numFrames, 30u);
    EXPECT_EQ(anim.m_frameRate, 30u);
    EXPECT_EQ(anim.m_firstFrame, 0u);
    ASSERT_EQ(anim.m_numTracks, 1u);
    EXPECT_FALSE(anim.hasVertexAnimation());
    const AnimTrack& track = anim.tracks[0];
    EXPECT_STREQ(track.name.text(), "root");
    EXPECT_EQ(track.nameHash, fnv1aHash("root"));
    EXPECT_EQ(track.blobSize, 44u);
    ASSERT_EQ(track.m_numChannels, 4u);
    EXPECT_EQ(track.m_numAttributes, 0u);
    EXPECT_EQ(track.m_attributesConstant, 0u);
    EXPECT_EQ(track.m_numEmptyAttributes, 0u);
    // The values lie end to end in the blob, so each offset is the one before plus that value's
    // size: three floats at 0, four at 12, three at 28, and the last four bytes at 40, which end
    // at the blob size of 44.
    const i32 types[4] = {4, 5, 4, 0};
    const u32 offsets[4] = {0, 12, 28, 40};
    for (u32 c = 0; c < 4; ++c) {
        const AnimationChannel& channel = track.channels[c];
        EXPECT_EQ(channel.m_dataType, types[c]);
        ASSERT_EQ(channel.m_numKeyframes, 1u);
        EXPECT_EQ(channel.m_keyframes[0].frame, 0u);
        EXPECT_EQ(channel.m_keyframes[0].flags, 0u);
        // The file stores an offset, but after the read the key holds a pointer into its track's
        // blob. The blob therefore has to stay in place for as long as the keys are used.
        EXPECT_EQ(channel.m_keyframes[0].value, track.blob.data() + offsets[c]);
        EXPECT_EQ(channel.constant, 1u);
    }
    EXPECT_EQ(floatAt(track.channels[0].m_keyframes[0], 2), 3.0f);
    EXPECT_EQ(floatAt(track.channels[1].m_keyframes[0], 3), 1.0f);
    EXPECT_EQ(floatAt(track.channels[2].m_keyframes[0], 0), 1.0f);
    EXPECT_EQ(writeBytes(anim), file.bytes);
}

// The flag is set for one key or for two equal keys. Three equal keys do not get it, and neither
// does a channel without keys, so it is no general test for an unchanging value.
TEST(AnimResourceTest, ConstantFlags) {
    struct Case {
        const char* what;
        std::vector<f32> values; // one float per key, in an f32 attribute
        u8 constant;
    } cases[] = {
        {"one key", {5}, 1},
        {"two equal keys", {5, 5}, 1},
        {"three equal keys", {5, 5, 5}, 0},
        {"two different keys", {5, 6}, 0},
        {"no keys", {}, 0},
    };
    for (const Case& c : cases) {
        tools::ClipDesc clip;
        clip.frames = 10;
        tools::TrackDesc track;
        track.name = "t";
        tools::AttributeDesc attribute;
        attribute.kind = 2;
        attribute.channel.type = ANIMCHANNELDATATYPE_REAL;
        for (u32 k = 0; k < c.values.size(); ++k) {
            tools::KeyDesc key;
            key.frame = k;
            key.v[0] = c.values[k];
            attribute.channel.keys.push_back(key);
        }
        track.attributes.push_back(attribute);
        clip.tracks.push_back(track);
        std::vector<u8> bytes;
        std::string error;
        ASSERT_TRUE(tools::writeClip(clip, &bytes, &error)) << error;
        AnimResource anim;
        ASSERT_TRUE(readBytes(bytes, &anim)) << c.what;
        EXPECT_EQ(anim.tracks[0].attributes[0].constant, c.constant) << c.what;
        // The track has a single attribute, so its count of constant attributes equals that
        // attribute's flag.
        EXPECT_EQ(anim.tracks[0].m_attributesConstant, c.constant) << c.what;
    }
}

TEST(AnimResourceTest, KeylessAttributesCountAsEmpty) {
    AnimBytes b;
    b.header(1).u32v(10).u32v(30).u32v(1);
    // After the name come blob size 0, channel count 0 and attribute count 2. An attribute is then
    // a kind, an id count of 0 and a channel with no keys, so nothing refers to the empty blob.
    b.name("t").u32v(0).u32v(0).u32v(2);
    for (int i = 0; i < 2; ++i) {
        b.u32v(2).u32v(0).channel(2, {});
    }
    b.u32v(0).u8v(0);
    AnimResource anim;
    ASSERT_TRUE(readBytes(b.bytes, &anim));
    EXPECT_EQ(anim.tracks[0].m_numAttributes, 2u);
    EXPECT_EQ(anim.tracks[0].m_numEmptyAttributes, 2u);
    EXPECT_EQ(anim.tracks[0].m_attributesConstant, 0u);
}

TEST(AnimResourceTest, NoVertexSectionInEitherVersionAndVersionTwoLoadsWithout) {
    // The version is the u32 at byte 8. The fixture's last byte is 0, which means no stream index,
    // so version 2 reads to the same end as version 1.
    for (u32 version : {1u, 2u}) {
        AnimBytes b = test::handBuiltRootFile();
        std::memcpy(&b.bytes[8], &version, 4);
        AnimResource anim;
        ASSERT_TRUE(readBytes(b.bytes, &anim));
        EXPECT_EQ(anim.numVertexTracks(), 0u) << version;
    }
    // Version 2 with a stream index: read, found nowhere, no vertex animation.
    AnimBytes b = test::handBuiltRootFile();
    u32 two = 2;
    std::memcpy(&b.bytes[8], &two, 4);
    // A last byte of 1 announces a stream index, so the u32 appended behind it ends up in
    // m_streamIndex. An index that leads to no data does not fail the load.
    b.bytes.back() = 1;
    b.u32v(7);
    AnimResource anim;
    ASSERT_TRUE(readBytes(b.bytes, &anim));
    EXPECT_EQ(anim.m_streamIndex, 7u);
    EXPECT_FALSE(anim.hasVertexAnimation());
    EXPECT_EQ(anim.m_numTracks, 1u);
}

TEST(AnimResourceTest, AHeaderThatDoesNotMatchStillReadsTheBody) {
    // The vertex file is used because it has a section to pass over: under its own version the
    // same bytes give one vertex track, as HandBuiltVertexSectionAndItsWrite shows.
    AnimBytes b = test::handBuiltVertexFile();
    u32 three = 3;
    std::memcpy(&b.bytes[8], &three, 4); // version outside 1 to 2
    AnimResource anim;
    // The body is read; the vertex section is not (its bytes are left over).
    ASSERT_TRUE(readBytes(b.bytes, &anim));
    EXPECT_FALSE(anim.hasVertexAnimation());
}

TEST(AnimResourceTest, HandBuiltVertexSectionAndItsWrite) {
    AnimBytes file = test::handBuiltVertexFile();
    AnimResource anim;
    ASSERT_TRUE(readBytes(file.bytes, &anim));
    ASSERT_EQ(anim.numVertexTracks(), 1u);
    const VertexAnimTrack& track = *anim.vertexTracks[0];
    EXPECT_STREQ(track.name.text(), "Body");
    EXPECT_EQ(track.m_numStreams, 1);
    EXPECT_EQ(track.m_numBlocks, 1u);
    EXPECT_EQ(track.visibility[0], 1u);
    EXPECT_EQ(track.bounds[0].centre.y, 1.0f);
    EXPECT_EQ(track.bounds[0].halfExtent.z, 1.5f);
    const VertexAnimStream& stream = track.streams[0];
    EXPECT_EQ(stream.m_numFrames, 1);
    EXPECT_EQ(stream.m_numVertices, 2);
    EXPECT_EQ(stream.m_numBlocks, 1u);
    EXPECT_EQ(stream.blockHeaders[0].bitCount(), 104u);
    EXPECT_EQ(stream.codes.bitCount(), 6u);
    EXPECT_EQ(writeBytes(anim), file.bytes);
}

// A block spans 16 frames, so 17 frames round up to two blocks: frames 0 to 15 in the first and
// frame 16 in the second.
TEST(AnimResourceTest, SeventeenFramesMakeTwoBlocks) {
    tools::ClipDesc clip;
    clip.frames = 17;
    tools::VertexTrackDesc vertex;
    vertex.name = "Grid";
    vertex.vertexCount = 2;
    for (u32 f = 0; f < 17; ++f) {
        vertex.frames.push_back({0, 0, 0, 1, static_cast<f32>(f), 0});
    }
    clip.vertexTracks.push_back(vertex);
    std::vector<u8> bytes;
    std::string error;
    ASSERT_TRUE(tools::writeClip(clip, &bytes, &error)) << error;
    AnimResource anim;
    ASSERT_TRUE(readBytes(bytes, &anim));
    const VertexAnimTrack& track = *anim.vertexTracks[0];
    EXPECT_EQ(track.m_numBlocks, 2u);
    EXPECT_EQ(track.streams[0].m_numBlocks, 2u);
    EXPECT_EQ(track.visibility[1], 1u); // the second block holds one frame
}

// Each case makes a file that must fail to load, without reading outside it.
TEST(AnimResourceTest, HostileFilesFailTheLoad) {
    using Make = std::function<AnimBytes()>;
    // Writes the head of a track with a blob of zeros. The caller must append exactly the
    // attributes it announced, then the closing u32 and byte; otherwise the file fails for another
    // reason than the one its case is about.
    auto track = [](AnimBytes& b, const char* name, u32 blob, u32 channels, u32 attributes) {
        b.name(name).u32v(blob);
        for (u32 i = 0; i < blob; ++i) {
            b.u8v(0);
        }
        b.u32v(channels).u32v(attributes);
    };
    // Takes the file by value, so cases do not affect one another. In the root file, byte 16 is
    // the frame rate, 20 the track count, 24 the name length, 32 the blob size and 80 the channel
    // count. Channels start at 88 and take 24 bytes each, with the key count 8 and the value
    // offset 16 bytes in.
    auto patch = [](AnimBytes b, size_t at, u32 v) {
        std::memcpy(&b.bytes[at], &v, 4);
        return b;
    };
    // A value offset counts together with the value's size: in the 44-byte blob, 36 + 12 = 48 and
    // 30 + 16 = 46 both overrun. 0xFFFFFFFE + 4 wraps to 2 in 32 bits, and 0x40000000 keys of 12
    // bytes wrap to 0, so sums and products taken in u32 would let both through.
    struct Case {
        const char* what;
        Make make;
    } cases[] = {
        {"frame rate 0", [&] { return patch(test::handBuiltRootFile(), 16, 0); }},
        {"track count past the file", [&] { return patch(test::handBuiltRootFile(), 20, 0x10000000); }},
        {"name length past the file", [&] { return patch(test::handBuiltRootFile(), 24, 0xFFFFFFF0u); }},
        {"blob size past the file", [&] { return patch(test::handBuiltRootFile(), 32, 0x7FFFFFFF); }},
        {"channel count past the file", [&] { return patch(test::handBuiltRootFile(), 80, 0x20000000); }},
        {"key count past the file", [&] { return patch(test::handBuiltRootFile(), 96, 0x40000000); }},
        {"position value past its blob", [&] { return patch(test::handBuiltRootFile(), 104, 36); }},
        {"rotation value past its blob", [&] { return patch(test::handBuiltRootFile(), 128, 30); }},
        {"offset near 2^32", [&] { return patch(test::handBuiltRootFile(), 176, 0xFFFFFFFEu); }},
        {"cut after the tracks", [&] {
             // The channels end at 88 + 4 * 24 = 184, so 186 bytes leave half of the u32 that
             // follows. The track is complete by then, yet the failed load must still report none.
             AnimBytes b = test::handBuiltRootFile();
             b.bytes.resize(186);
             return b;
         }},
        {"kind 0 attribute with three ids", [&] {
             // The kind limits how many ids may follow. The three ids are present and the value
             // fits its blob, so the count is what gets refused.
             AnimBytes b;
             b.header(1).u32v(10).u32v(30).u32v(1);
             track(b, "t", 4, 0, 1);
             b.u32v(0).u32v(3).u32v(1).u32v(2).u32v(3).channel(2, {0, 0, 0});
             b.u32v(0).u8v(0);
             return b;
         }},
        {"kind 1 attribute with two ids", [&] {
             AnimBytes b;
             b.header(1).u32v(10).u32v(30).u32v(1);
             track(b, "t", 4, 0, 1);
             b.u32v(1).u32v(2).u32v(1).u32v(2).channel(2, {0, 0, 0});
             b.u32v(0).u8v(0);
             return b;
         }},
        {"id count past the file", [&] {
             AnimBytes b;
             b.header(1).u32v(10).u32v(30).u32v(1);
             track(b, "t", 4, 0, 1);
             b.u32v(2).u32v(0x30000000).channel(2, {0, 0, 0});
             b.u32v(0).u8v(0);
             return b;
         }},
        {"attribute value past its blob", [&] {
             AnimBytes b;
             b.header(1).u32v(10).u32v(30).u32v(1);
             track(b, "t", 4, 0, 1);
             b.u32v(2).u32v(0).channel(2, {0, 1, 0});
             b.u32v(0).u8v(0);
             return b;
         }},
        {"negative stream count", [&] {
             // The options change one field and leave the rest of the fixture as it is, so the
             // refusal can be laid to that field. The count is signed, and a negative one would
             // turn huge if used as an unsigned size.
             test::VertexFileOptions o;
             o.streams = -1;
             return test::handBuiltVertexFile(o);
         }},
        {"negative frame count", [&] {
             test::VertexFileOptions o;
             o.frames = -3;
             return test::handBuiltVertexFile(o);
         }},
        {"negative stream frames", [&] {
             test::VertexFileOptions o;
             o.streamFrames = -16;
             return test::handBuiltVertexFile(o);
         }},
        {"negative vertex count", [&] {
             test::VertexFileOptions o;
             o.vertices = -2;
             return test::handBuiltVertexFile(o);
         }},
        {"fewer blocks than the first stream has", [&] {
             test::VertexFileOptions o;
             o.streamFrames = 17; // two headers, one block
             return test::handBuiltVertexFile(o);
         }},
        {"block count past the file", [&] {
             test::VertexFileOptions o;
             AnimBytes b = test::handBuiltVertexFile(o);
             return patch(b, 12 + 12 + 5 + 20 + 8 + 4 + 4 + 4 + 8, 0x10000000);
         }},
        {"header bit count near 2^32", [&] {
             // Rounding up to bytes as (bits + 7) / 8 in 32 bits would wrap this count to 0 bytes.
             test::VertexFileOptions o;
             o.headerBits = 0xFFFFFFFFu;
             return test::handBuiltVertexFile(o);
         }},
        {"code bit count past the file", [&] {
             test::VertexFileOptions o;
             o.codeBits = 4000;
             return test::handBuiltVertexFile(o);
         }},
    };
    for (const Case& c : cases) {
        AnimBytes b = c.make();
        AnimResource anim;
        EXPECT_FALSE(readBytes(b.bytes, &anim)) << c.what;
        // Both counts read 0 after a failure, whatever had been read before the bad field, so no
        // half-filled track stays reachable.
        EXPECT_EQ(anim.m_numTracks, 0u) << c.what;
        EXPECT_EQ(anim.numVertexTracks(), 0u) << c.what;
        // Every case cut short fails too.
        b.bytes.resize(b.bytes.size() / 2);
        AnimResource cut;
        EXPECT_FALSE(readBytes(b.bytes, &cut)) << c.what << " (cut)";
    }
}

class AnimResourceLoadTest : public test::TempDirTest {
protected:
    // The base fixture is set up first and torn down last, so the default file systems live within
    // its lifetime.
    void SetUp() override {
        test::TempDirTest::SetUp();
        FileSystemRegistry::createDefaults();
    }
    void TearDown() override {
        FileSystemRegistry::destroyAll();
        test::TempDirTest::TearDown();
    }
};

TEST_F(AnimResourceLoadTest, ABadFileFailsTheLoadWithItsPath) {
    ASSERT_TRUE(writeFile("good.anim", test::handBuiltRootFile().str()));
    AnimBytes bad = test::handBuiltRootFile();
    u32 zero = 0;
    std::memcpy(&bad.bytes[16], &zero, 4);
    ASSERT_TRUE(writeFile("bad.anim", bad.str()));
    AnimResource good;
    EXPECT_TRUE(good.load("good.anim", 0));
    EXPECT_EQ(good.m_numTracks, 1u);
    // The capture starts after the good load, so it counts messages of the failing loads. One
    // object can be loaded again after a failure, as broken is here.
    test::LogCapture log;
    AnimResource broken;
    EXPECT_FALSE(broken.load("bad.anim", 0));
    EXPECT_EQ(log.countContaining("bad.anim"), 1u);
    EXPECT_FALSE(broken.load("missing.anim", 0));
    EXPECT_EQ(log.countContaining("missing.anim"), 1u);
}

} // namespace
} // namespace kelvo
