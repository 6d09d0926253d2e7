// Skeletons, poses and the binding of tracks to bones.
#include "engine/animation/skeletal/skeleton.h"

#include "anim_writer.h"
#include "engine/core/hash.h"
#include "engine/resource/anim_resource.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kelvo {
namespace {

// Checks how a skeleton turns bone names into indices, how animation tracks find their bones, and
// how a pose converts to matrices and back. Name lookups go through FNV-1a hashes, so two names
// can lead to one bone. Track binding compares names as they stand and strips namespaces in a
// second pass. The pose tests build a Pose on a local Skeleton that is declared first and so
// outlives it.
TEST(SkeletonTest, NamesHashesAndParents) {
    // "f3498b.bin" and "f778b8.bin" have one FNV-1a hash.
    ASSERT_EQ(fnv1aHash("f3498b.bin"), fnv1aHash("f778b8.bin"));
    String names[3] = {String("f3498b.bin"), String("root"), String("f778b8.bin")};
    i16 parents[3] = {-1, 0, 1};
    Skeleton skeleton(3, names, parents);
    EXPECT_EQ(skeleton.getNumBones(), 3u);
    // Bones 0 and 2 share a hash and the later one wins, so asking for bone 0's own name gives 2.
    EXPECT_EQ(skeleton.getBoneIndexByName("f3498b.bin"), 2u);
    EXPECT_EQ(skeleton.getBoneIndexByName("root"), 1u);
    EXPECT_EQ(skeleton.getBoneIndex(fnv1aHash("absent")), kNoBone);
    // The parent goes in as the i16 value -1 and reads back sign-extended to 32 bits.
    EXPECT_EQ(skeleton.getBone(0).parent, 0xFFFFFFFFu);
    EXPECT_EQ(skeleton.getBone(2).parent, 1u);
    skeleton.clear();
    EXPECT_EQ(skeleton.getNumBones(), 0u);
    EXPECT_EQ(skeleton.getBoneIndexByName("root"), kNoBone);
}

TEST(SkeletonTest, NamespacesComeOff) {
    // A part between bars loses everything up to its last colon, and empty parts vanish: ||x::y|
    // leaves y. A part that ends in its colon, such as a:, is kept whole.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"|ns:root|ns:spine", "root|spine"},
        {"a:b:c", "c"},
        {"a:", "a:"},
        {"plain", "plain"},
        {"||x::y|", "y"},
        {"", ""},
    };
    for (const Case& c : cases) {
        String out;
        stripTrackNamespaces(c.in, &out);
        EXPECT_STREQ(out.text(), c.out) << c.in;
    }
}

// The caller owns the returned resource. A failed build is reported, but the resource still comes
// back.
AnimResource* clipWithTracks(std::vector<std::string> names) {
    tools::ClipDesc clip;
    clip.frames = 2;
    for (const std::string& name : names) {
        tools::TrackDesc track;
        track.name = name;
        clip.tracks.push_back(track);
    }
    AnimResource* resource = new AnimResource();
    std::string error;
    EXPECT_TRUE(tools::buildClip(clip, resource, &error));
    return resource;
}

TEST(SkeletonTest, BoneMapsTryNamespacesOnlyWhenNothingMatched) {
    String names[3] = {String("root"), String("root|spine"), String("c")};
    Skeleton skeleton(3, names, nullptr);
    std::unique_ptr<AnimResource> stripped(clipWithTracks({"|ns:root|ns:spine", "a:b:c", "x:none"}));
    Array<u32> map;
    EXPECT_EQ(mapTracksToBones(skeleton, *stripped, &map), 2u);
    EXPECT_EQ(map[0], 1u);
    EXPECT_EQ(map[1], 2u);
    EXPECT_EQ(map[2], kNoBone);
    // One exact match: the others are not retried.
    std::unique_ptr<AnimResource> exact(clipWithTracks({"root", "a:b:c"}));
    EXPECT_EQ(mapTracksToBones(skeleton, *exact, &map), 1u);
    // The map is reused, so entry 1 has to go from bone 2 back to kNoBone here.
    EXPECT_EQ(map[0], 0u);
    EXPECT_EQ(map[1], kNoBone);
}

TEST(SkeletonTest, ToMatricesKeepsLargerArraysAndGrowsEmptyOnes) {
    Skeleton skeleton(3, nullptr, nullptr);
    Pose pose(&skeleton);
    EXPECT_EQ(pose.visible[2], 1u);
    pose.bones[1].position = Vector3{1, 2, 3};
    Array<Matrix4> big;
    big.resize(10);
    pose.toMatrices(&big);
    EXPECT_EQ(big.count(), 10u);
    // Translation sits in elements 3, 7 and 11 of a matrix.
    EXPECT_EQ(big[1][3], 1.0f);
    EXPECT_EQ(big[1][11], 3.0f);
    Array<Matrix4> empty;
    pose.toMatrices(&empty);
    EXPECT_EQ(empty.count(), 3u);
    EXPECT_EQ(empty[1][7], 2.0f);
}

TEST(SkeletonTest, NonUniformScalesSurviveTheMatrixRoundTrip) {
    Skeleton skeleton(2, nullptr, nullptr);
    Pose pose(&skeleton);
    SRT srt;
    srt.scale = Vector3{2, 0.5f, 3};
    quatFromAxisAngle(&srt.rotation, Vector3{0, 0, 1}, 0.7f);
    srt.position = Vector3{4, 5, 6};
    Matrix4 matrices[2] = {srtToMatrix4(srt), Matrix4()};
    pose.setFromMatrices(matrices);
    Array<Matrix4> out;
    pose.toMatrices(&out);
    for (u32 i = 0; i < 16; ++i) {
        EXPECT_NEAR(out[0][i], matrices[0][i], 1e-5) << i;
    }
    // Negating two scales and adding a half turn gives the same matrix, so the scale is checked by
    // itself.
    EXPECT_NEAR(pose.bones[0].scale.y, 0.5f, 1e-5);
}

TEST(SkeletonTest, FindAttributeMatchesBoneAndKey) {
    Skeleton skeleton(2, nullptr, nullptr);
    Pose pose(&skeleton);
    AnimAttribute a;
    a.key = 7;
    a.boneIndex = 1;
    AnimAttribute b = a;
    b.boneIndex = 0;
    pose.attributes.pushBack(a);
    pose.attributes.pushBack(b);
    // The first entry has the right key but bone 1, so the search must pass it. The result points
    // into the array.
    EXPECT_EQ(pose.findAttribute(0, 7), &pose.attributes[1]);
    EXPECT_EQ(pose.findAttribute(1, 8), nullptr);
    AnimAttribute blank;
    EXPECT_EQ(blank.m_type, -1);
    EXPECT_EQ(blank.boneIndex, kNoBone);
}

} // namespace
} // namespace kelvo
