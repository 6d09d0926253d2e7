// Vertex animation: the hand-built block, binding to meshes, incremental
// decoding, interpolation and visibility, the writer's encoder, and streams
// or headers that do not fit their targets.
#include "anim_set_fixture.h"

#include "engine/animation/skeletal/vertex_animation.h"
#include "engine/kqa/quantize.h"
#include "engine/render/deformation_target.h"
#include "engine/resource/anim_resource.h"
#include "support/anim_bytes.h"
#include "support/log_capture.h"

#include <cmath>
#include <random>

namespace kelvo {
namespace {

// Plays clips that carry vertex streams and checks the positions that arrive in plain float
// buffers. A test saves a hand-built or encoded file, start() adds the clip, binds its tracks to
// targets and plays it, and at() sets the clock and evaluates the set. Evaluation seeks a decoder
// kept in the pose, which reads the header of a 16-frame block and then steps through deltas to
// the wanted frame. Targets start at -7 unless a test gives another fill, so an untouched buffer
// can be told from a written one.
class TestTarget : public DeformationTarget {
public:
    // In the initialiser of data, vertices is the parameter; the member of that name is declared
    // later and is not set yet.
    explicit TestTarget(u32 vertices, f32 fill = -7.0f) : data(vertices * 3, fill), vertices(vertices) {}
    // Only stream 0 exists. Any other stream reports zero vertices and a null pointer.
    f32* getStreamData(u32 stream, u32* vertexCount) override {
        *vertexCount = stream == 0 ? vertices : 0;
        return stream == 0 ? data.data() : nullptr;
    }
    std::vector<f32> data;
    u32 vertices;
};

class VertexAnimationTest : public test::AnimSetTest {
protected:
    void SetUp() override {
        test::AnimSetTest::SetUp();
        m_skeleton.reset(new Skeleton(4, nullptr, nullptr));
        m_set.reset(new AnimationSet());
        // The pose holds one visibility flag for each bone, so the skeleton is set before
        // createPose().
        m_set->setSkeleton(m_skeleton.get());
        m_set->createPose(nullptr);
    }
    void TearDown() override {
        // The set was given a raw pointer to the skeleton, so the set goes first.
        m_set.reset();
        m_skeleton.reset();
        test::AnimSetTest::TearDown();
    }
    // The file is written below the directory a/ but loaded through the a: address that this
    // returns.
    std::string saveBytes(const char* name, const test::AnimBytes& bytes) {
        std::string path = std::string("a/") + name + ".anim";
        EXPECT_TRUE(writeFile(path.c_str(), bytes.str()));
        return std::string("a:") + name + ".anim";
    }
    // Adds the clip, binds its tracks to meshes named names and plays it.
    AnimationInstance* start(const std::string& address, std::vector<String> names, std::vector<DeformationTarget*> targets,
                             bool loop = true, const char* clipName = "v") {
        AnimationInstance* instance = add(*m_set, clipName, address, 0, -1, loop);
        EXPECT_NE(instance, nullptr);
        if (instance == nullptr) {
            return nullptr;
        }
        // Names and targets run in parallel and only the number of names is passed, so targets
        // must be at least as long. Binding comes before play, so the first evaluation already has
        // its targets.
        EXPECT_TRUE(bindVertexTracks(instance, names.data(), static_cast<u32>(names.size()), targets.data()));
        EXPECT_TRUE(m_set->play(clipName, false));
        return instance;
    }
    // Evaluates at frame (the clock set directly, no time passing).
    void at(AnimationInstance* instance, f32 frame) {
        // At the 8 frames a second that vertexClip() sets, frame 2.5 is 0.3125 s, which a float
        // holds exactly.
        instance->m_time = frame / static_cast<f32>(instance->m_framesPerSecond);
        m_set->evaluate();
    }
    // The reference points into the pose's track state. That state is there after an evaluation
    // and goes when the animation is removed.
    const VertexStreamDecoder& decoder(u32 track = 0) { return m_set->getPose()->vertex.tracks[track].streams[0].decoder; }

    std::unique_ptr<Skeleton> m_skeleton;
    std::unique_ptr<AnimationSet> m_set;
};

// A grid of vertices moving in a wave, frames x vertices x 3 floats.
std::vector<std::vector<f32>> movingGrid(u32 frames, u32 side) {
    std::vector<std::vector<f32>> out;
    for (u32 f = 0; f < frames; ++f) {
        std::vector<f32> frame;
        for (u32 y = 0; y < side; ++y) {
            for (u32 x = 0; x < side; ++x) {
                // Over time x stands still, y follows the wave and z falls by 0.02 a frame, so the
                // axes need deltas of different sizes.
                frame.push_back(static_cast<f32>(x) * 0.5f);
                frame.push_back(std::sin(0.3f * f + 0.7f * x) * 0.8f + 0.1f * y);
                frame.push_back(static_cast<f32>(y) * 0.5f - 0.02f * f);
            }
        }
        out.push_back(frame);
    }
    return out;
}

// vertices must be a third of the floats in a frame: movingGrid(f, 2) gives 12 floats and goes
// with 4. hidden holds one flag per frame and may stay empty when no frame is hidden.
tools::ClipDesc vertexClip(std::vector<std::vector<f32>> frames, u32 vertices, u32 flags = 0,
                           std::vector<u8> hidden = {}, const char* name = "Body") {
    tools::ClipDesc clip;
    clip.frames = static_cast<u32>(frames.size());
    clip.rate = 8;
    tools::VertexTrackDesc track;
    track.name = name;
    track.flags = flags;
    track.vertexCount = vertices;
    track.tolerance = 0.001f;
    track.frames = frames;
    track.hidden = hidden;
    clip.vertexTracks.push_back(track);
    return clip;
}

TEST_F(VertexAnimationTest, HandBuiltBlockDecodes) {
    test::VertexFileOptions options;
    BitStream bits;
    // The stream gets its size, 13 bytes or 104 bits, before the header is copied into it.
    bits.resize(13, 104);
    std::copy(options.header.begin(), options.header.end(), bits.bytes());
    VertexBlockHeader header;
    ASSERT_TRUE(decodeBlockHeader(&header, bits, 1));
    EXPECT_EQ(header.widths[0], 1u);
    EXPECT_EQ(header.widths[2], 1u);
    EXPECT_EQ(header.maximum[0], 2.0f);
    EXPECT_EQ(header.maximum[1], 4.0f);
    EXPECT_EQ(header.maximum[2], 6.0f);
    EXPECT_EQ(header.minimum[1], 0.0f);
    EXPECT_EQ(header.offsets[0], 0u);

    TestTarget target(2);
    AnimationInstance* clip = start(saveBytes("hand", test::handBuiltVertexFile()), {String("Body")}, {&target});
    ASSERT_NE(clip, nullptr);
    at(clip, 0);
    // With widths of 1 and a minimum of 0, the second vertex lies at half of the maximum (2, 4,
    // 6).
    std::vector<f32> expected = {0, 0, 0, 1, 2, 3};
    EXPECT_EQ(target.data, expected);
    EXPECT_EQ(m_set->getPose()->visible[0], 1u);
    EXPECT_EQ(m_set->getPose()->bounds.centre.z, 1.5f);
}

TEST_F(VertexAnimationTest, BindingByNameWithoutNamespacesOrInOrder) {
    TestTarget target(2);
    test::VertexFileOptions named;
    named.name = "ns:Body";
    AnimationInstance* clip = add(*m_set, "ns", saveBytes("ns", test::handBuiltVertexFile(named)));
    String meshes[2] = {String("Head"), String("Body")};
    DeformationTarget* targets[2] = {&target, &target};
    ASSERT_TRUE(bindVertexTracks(clip, meshes, 2, targets));
    ASSERT_EQ(clip->vertexBindings.count(), 1u);
    // The track ns:Body equals neither mesh name, so its namespace comes off and it finds mesh 1.
    EXPECT_EQ(clip->vertexBindings[0].meshIndex, 1);
    EXPECT_FALSE(bindVertexTracks(clip, meshes, 2, targets)); // bound already

    tools::ClipDesc three = vertexClip(movingGrid(2, 1), 1, 0, {}, "a");
    three.vertexTracks.push_back(three.vertexTracks[0]);
    three.vertexTracks.push_back(three.vertexTracks[0]);
    three.vertexTracks[1].name = "b";
    three.vertexTracks[2].name = "c";
    std::string address = save("three", three);
    String unnamed[3];
    DeformationTarget* three_targets[3] = {&target, &target, &target};
    AnimationInstance* inOrder = add(*m_set, "order", address);
    // Unnamed meshes match nothing by name. The counts agree, so track i goes to mesh i.
    ASSERT_TRUE(bindVertexTracks(inOrder, unnamed, 3, three_targets));
    ASSERT_EQ(inOrder->vertexBindings.count(), 3u);
    for (i32 i = 0; i < 3; ++i) {
        EXPECT_EQ(inOrder->vertexBindings[i].meshIndex, i);
        EXPECT_EQ(inOrder->vertexBindings[i].trackIndex, i);
    }
    AnimationInstance* two = add(*m_set, "two", address);
    // Three tracks do not fit two meshes in order, so the call fails and leaves no partial
    // bindings.
    EXPECT_FALSE(bindVertexTracks(two, unnamed, 2, three_targets));
    EXPECT_TRUE(two->vertexBindings.isEmpty());
}

TEST_F(VertexAnimationTest, DecodingIsIncremental) {
    TestTarget target(4);
    // Interpolation is off because a blend would also need the following frame, and the counts
    // below rest on one frame per evaluation.
    AnimationInstance* clip =
        start(save("steps", vertexClip(movingGrid(40, 2), 4, kVertexTrackNoInterpolation)), {String("Body")}, {&target});
    ASSERT_NE(clip, nullptr);
    for (u32 f = 0; f < 3; ++f) {
        at(clip, static_cast<f32>(f));
    }
    EXPECT_EQ(decoder().headerDecodes, 1u);
    EXPECT_EQ(decoder().frameDecodes, 3u);
    // Frame 20 lies in the block of frames 16 to 31: one new header, then frames 16 to 20, five
    // decodes.
    at(clip, 20);
    EXPECT_EQ(decoder().headerDecodes, 2u);
    EXPECT_EQ(decoder().frameDecodes, 3u + 5u);
    // Going back restarts at the first frame of the block: frames 0 to 5, six decodes.
    at(clip, 5);
    EXPECT_EQ(decoder().headerDecodes, 3u);
    EXPECT_EQ(decoder().frameDecodes, 8u + 6u);
    at(clip, 7); // forward inside the block: only the missing deltas
    EXPECT_EQ(decoder().headerDecodes, 3u);
    EXPECT_EQ(decoder().frameDecodes, 14u + 2u);
}

TEST_F(VertexAnimationTest, ZeroWidthCodesGiveMinimumPlusBase) {
    BitStream header;
    // This 4 is the size in bits of the width fields that follow.
    header.writeBits(4, 3); // W
    header.writeBits(0, 5); // O
    // Minimum and base take 12 bits a value and the group between them takes none, so six values
    // follow below and not nine.
    for (u32 w : {12u, 0u, 12u}) {
        header.writeBits(w, 4);
    }
    for (int i = 0; i < 9 + 3; ++i) {
        header.writeBits(0, 4); // delta widths, then code widths 0
    }
    // The values count in steps of 1/256. For x the minimum 512 is 2 and the base 256 is 1, which
    // gives 3; y gives 4 + 1 and z gives 6 + 1.
    for (u32 v : {512u, 1024u, 1536u, 256u, 256u, 256u}) {
        header.writeBits(v, 12);
    }
    VertexAnimStream stream;
    stream.m_numFrames = 1;
    stream.m_numVertices = 3;
    stream.m_numBlocks = 1;
    stream.blockHeaders.reset(new BitStream[1]);
    stream.blockHeaders[0].resize(header.byteCount(), header.bitCount());
    std::copy(header.bytes(), header.bytes() + header.byteCount(), stream.blockHeaders[0].bytes());
    VertexStreamDecoder decoder;
    // Codes of width 0 take up no bits, so the stream needs no data besides its header.
    decoder.init(stream, true);
    ASSERT_TRUE(decoder.isActive());
    decoder.seek(0);
    for (u32 v = 0; v < 3; ++v) {
        EXPECT_EQ(decoder.positions()[v * 3], 3.0f);
        EXPECT_EQ(decoder.positions()[v * 3 + 1], 5.0f);
        EXPECT_EQ(decoder.positions()[v * 3 + 2], 7.0f);
    }
    VertexStreamDecoder idle;
    idle.init(stream, false);
    EXPECT_FALSE(idle.isActive());
}

TEST_F(VertexAnimationTest, InterpolationLoopsToFrameZeroAndHiddenFramesHide) {
    std::vector<std::vector<f32>> frames = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
    TestTarget target(1);
    AnimationInstance* clip = start(save("loop", vertexClip(frames, 1, 0, {0, 0, 0, 1})), {String("Body")}, {&target});
    ASSERT_NE(clip, nullptr);
    at(clip, 0.5f);
    // The encoder may be off by the 0.001 that vertexClip() allows, and the check grants twice
    // that.
    EXPECT_NEAR(target.data[0], 0.5f, 0.002f);
    at(clip, 2.5f); // frame 3 is hidden: nothing blends into it
    EXPECT_NEAR(target.data[0], 2.0f, 0.002f);
    EXPECT_EQ(m_set->getPose()->visible[0], 1u);
    // The marker goes back in, so that a write during the hidden frame would show.
    target.data[0] = -7.0f;
    at(clip, 3.0f);
    EXPECT_EQ(target.data[0], -7.0f);
    EXPECT_EQ(m_set->getPose()->visible[0], 0u);

    // The last frame of a looping clip pairs with frame 0 of the file.
    i64 f0 = 0;
    i64 f1 = 0;
    f32 t = 0;
    // The clock still stands at frame 3 from the last at() call.
    vertexFramePair(*clip, &f0, &f1, &t);
    EXPECT_EQ(f0, 3);
    EXPECT_EQ(f1, 0);
    clip->m_looping = 0;
    vertexFramePair(*clip, &f0, &f1, &t);
    // Without looping no frame follows the last one, so it pairs with itself at weight 0.
    EXPECT_EQ(f1, 3);
    EXPECT_FLOAT_EQ(t, 0.0f);
}

TEST_F(VertexAnimationTest, TheWritersEncoderRoundTripsWithinItsTolerance) {
    const f32 tolerance = 0.002f;
    std::vector<std::vector<f32>> frames = movingGrid(60, 5);
    VertexAnimStream stream;
    std::string error;
    ASSERT_TRUE(tools::encodeVertexStream(frames, 25, tolerance, &stream, &error)) << error;
    // 60 frames in blocks of 16 make 16 + 16 + 16 + 12.
    EXPECT_EQ(stream.m_numBlocks, 4u);
    VertexStreamDecoder decoder;
    decoder.init(stream, true);
    auto check = [&](u32 f) {
        decoder.seek(f);
        f32 worst = 0;
        for (u32 i = 0; i < 75; ++i) {
            worst = std::max(worst, std::fabs(decoder.positions()[i] - frames[f][i]));
        }
        // One percent and 1e-6 on top of the tolerance leave room for float rounding.
        EXPECT_LE(worst, tolerance * 1.01f + 1e-6f) << "frame " << f;
    };
    // The decoder keeps its place between seeks. This run goes forward delta by delta, while the
    // random run below, with a fixed seed, also jumps back and across blocks.
    for (u32 f = 0; f < 60; ++f) {
        check(f);
    }
    std::mt19937 random(7);
    for (int i = 0; i < 40; ++i) {
        check(random() % 60);
    }
}

TEST_F(VertexAnimationTest, StreamsOnlyFillTargetsOfTheirSizeAndFlagsStayInRange) {
    // The stream has two vertices and this target one, so nothing is written and no decode buffer
    // is made.
    TestTarget small(1);
    AnimationInstance* clip = start(saveBytes("hand", test::handBuiltVertexFile()), {String("Body")}, {&small});
    ASSERT_NE(clip, nullptr);
    at(clip, 0);
    EXPECT_EQ(small.data[0], -7.0f);
    EXPECT_TRUE(m_set->getPose()->vertex.tracks[0].streams[0].bufferA.isEmpty());

    // Three meshes bound in order over a one-bone skeleton: flags 1 and 2 do not exist.
    Skeleton one(1, nullptr, nullptr);
    // Declared after the skeleton, so it is destroyed before it.
    AnimationSet set;
    set.setSkeleton(&one);
    set.createPose(nullptr);
    tools::ClipDesc three = vertexClip(movingGrid(2, 1), 1);
    three.vertexTracks.push_back(three.vertexTracks[0]);
    three.vertexTracks.push_back(three.vertexTracks[0]);
    AnimationInstance* triple = add(set, "t", save("three", three));
    TestTarget a(1), b(1), c(1);
    String unnamed[3];
    DeformationTarget* targets[3] = {&a, &b, &c};
    ASSERT_TRUE(bindVertexTracks(triple, unnamed, 3, targets));
    ASSERT_TRUE(set.play("t", false));
    set.evaluate();
    EXPECT_EQ(set.getPose()->visible.count(), 1u);
    EXPECT_EQ(set.getPose()->visible[0], 1u);
    // A mesh without a visibility flag still gets its positions.
    EXPECT_NE(c.data[0], -7.0f);
}

TEST_F(VertexAnimationTest, WidthsAbove32AreRefusedOnce) {
    test::VertexFileOptions wide;
    // W = 7 and a first minimum width of 100 bits.
    wide.header = {0x07, 0x64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    BitStream bits;
    bits.resize(13, 104);
    std::copy(wide.header.begin(), wide.header.end(), bits.bytes());
    VertexBlockHeader header;
    // The low three bits of 0x07 make the width fields 7 bits long. The next field then reads
    // 0x64, which is 100 and above the limit of 32.
    EXPECT_FALSE(decodeBlockHeader(&header, bits, 1));

    wide.streamFrames = wide.frames = 2;
    test::LogCapture log;
    // The target starts at 0, so six zeros at the end mean that no other position came out of the
    // refused header.
    TestTarget target(2, 0.0f);
    AnimationInstance* clip = start(saveBytes("wide", test::handBuiltVertexFile(wide)), {String("Body")}, {&target});
    ASSERT_NE(clip, nullptr);
    at(clip, 0);
    at(clip, 1);
    EXPECT_EQ(target.data, std::vector<f32>(6, 0.0f));
    // Frames 0 and 1 share the bad block, and two evaluations must give one message.
    EXPECT_EQ(log.countContaining("wider than 32 bits"), 1u);
}

TEST_F(VertexAnimationTest, TracksWithoutFramesAreNeverApplied) {
    test::VertexFileOptions empty;
    empty.streamFrames = 0;
    TestTarget target(2);
    AnimationInstance* clip = start(saveBytes("empty", test::handBuiltVertexFile(empty)), {String("Body")}, {&target});
    ASSERT_NE(clip, nullptr);
    at(clip, 0);
    EXPECT_EQ(target.data[0], -7.0f);
    // The mesh is bound, but its track has no frame to show, so its flag is cleared.
    EXPECT_EQ(m_set->getPose()->visible[0], 0u);
}

// Under ASan: decoders into a freed clip's bit streams must not survive.
TEST_F(VertexAnimationTest, AClipReAddedUnderItsNameGetsFreshDecoders) {
    TestTarget target(4);
    AnimationInstance* first = start(save("first", vertexClip(movingGrid(20, 2), 4)), {String("Body")}, {&target});
    ASSERT_NE(first, nullptr);
    at(first, 3);
    EXPECT_FALSE(m_set->getPose()->vertex.empty());
    m_set->removeAnimation(first);
    EXPECT_TRUE(m_set->getPose()->vertex.empty());
    // The first clip has to be really freed here. While it lived, a stale decoder would still read
    // valid memory and go unnoticed.
    EXPECT_GE(getResourceManager()->gc(-1.0f), 1u);
    AnimationInstance* second = start(save("second", vertexClip(movingGrid(20, 2), 4)), {String("Body")}, {&target});
    ASSERT_NE(second, nullptr);
    at(second, 3);
    at(second, 4);
    std::vector<std::vector<f32>> frames = movingGrid(20, 2);
    // This is y of vertex 0 at frame 4: 0.8 * sin(1.2), about 0.746.
    EXPECT_NEAR(target.data[1], frames[4][1], 0.002f);
}

} // namespace
} // namespace kelvo
