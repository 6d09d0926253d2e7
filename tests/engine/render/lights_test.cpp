// Light records in view space and the choice of at most four lights a draw.

#include "engine/render/automatic_uniforms.h"
#include "engine/render/lights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

namespace kelvo {
namespace {

// A point light at p with the given range, white.
LightDescription pointLight(f32 nearRange, f32 farRange) {
    LightDescription d;
    d.type = LT_POINT;
    d.range[0] = nearRange;
    d.range[1] = farRange;
    return d;
}

// The offset goes into elements 3, 7 and 11, the last column of a matrix stored by rows.
Matrix4 at(f32 x, f32 y, f32 z) {
    Matrix4 m;
    m[3] = x;
    m[7] = y;
    m[11] = z;
    return m;
}

// A LightSet is matched back to its list by exact position, so the lights in a list need distinct
// positions: two at one spot would both be added for a single entry. The ids come out in the order
// of the set, which lets the tests check ranking as well as membership.
std::vector<u32> idsOf(const LightSet& set, const LightList& list) {
    std::vector<u32> ids;
    for (u32 i = 0; i < set.count; ++i) {
        for (u32 j = 0; j < list.count(); ++j) {
            if (list[j].position.x == set.position[i].x && list[j].position.y == set.position[i].y &&
                list[j].position.z == set.position[i].z) {
                ids.push_back(list[j].id);
            }
        }
    }
    return ids;
}

TEST(Lights, RecordsCarryTypeCodesAndTheLocalZAxisInViewSpace) {
    LightList list;
    struct Case {
        u32 type;
        f32 positionCode;
        f32 directionCode;
    };
    // The position code tells point, spot and ambient lights apart, and only ambient sets the
    // direction code. The unknown type 9 gets the same codes as a directional light.
    const Case cases[] = {{LT_POINT, 2.0f, 0.0f}, {LT_SPOT, 3.0f, 0.0f}, {LT_AMBIENT, 1.0f, 1.0f},
                          {LT_DIRECTIONAL, 0.0f, 0.0f}, {9, 0.0f, 0.0f}};
    // World: a quarter turn about y, then a move; the camera moves the world
    // by -5 in z.
    Quaternion turn;
    quatFromAxisAngle(&turn, Vector3{0.0f, 1.0f, 0.0f}, 1.5707964f);
    Matrix4 world;
    quatToMatrix4(turn, &world);
    // The move is written after the rotation has filled the matrix, so that it is not overwritten.
    world[3] = 1.0f;
    world[7] = 2.0f;
    world[11] = 3.0f;
    Matrix4 view = at(0.0f, 0.0f, -5.0f);
    Matrix4 viewSpace;
    mat4Multiply(&viewSpace, world, view); // view x world
    u32 id = 10;
    for (const Case& c : cases) {
        LightDescription d = pointLight(1.0f, 2.0f);
        d.type = c.type;
        d.wrap = 0.25f;
        d.spotAngle[0] = 0.3f;
        d.spotAngle[1] = 0.5f;
        d.color[0] = 0.5f;
        // With one shared priority the list keeps the order of insertion, so record i belongs to
        // cases[i] in the checks below.
        list.addLight(d, viewSpace, id++, 0);
    }
    ASSERT_EQ(list.count(), 5u);
    for (u32 i = 0; i < 5; ++i) {
        const LightRecord& r = list[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(r.position.w, cases[i].positionCode);
        EXPECT_EQ(r.direction.w, cases[i].directionCode);
        EXPECT_NEAR(r.position.x, 1.0f, 1e-6f);
        EXPECT_NEAR(r.position.y, 2.0f, 1e-6f);
        // The world matrix puts the light at z = 3 and the view adds -5, giving -2. The view has
        // no rotation, so the expected direction below needs only the world turn.
        EXPECT_NEAR(r.position.z, -2.0f, 1e-6f);
        // Local +Z turned a quarter about y is world +X.
        const Vector3 expected = quatRotateVec3(turn, Vector3{0.0f, 0.0f, 1.0f});
        EXPECT_NEAR(r.direction.x, expected.x, 1e-5f);
        EXPECT_NEAR(r.direction.y, expected.y, 1e-5f);
        EXPECT_NEAR(r.direction.z, expected.z, 1e-5f);
        // The record holds cosines of the spot angles, not the angles themselves, in the z and w
        // parts.
        EXPECT_FLOAT_EQ(r.rangeSpotAngle.z, std::cos(0.3f));
        EXPECT_FLOAT_EQ(r.rangeSpotAngle.w, std::cos(0.5f));
        EXPECT_EQ(r.color.x, 0.5f);
        // The wrap value travels in the fourth component of the colour.
        EXPECT_EQ(r.color.w, 0.25f);
    }
}

TEST(Lights, TheListStaysInPriorityOrderAndStable) {
    LightList list;
    const u32 priorities[] = {2, 0, 1, 0, 2, 1};
    for (u32 i = 0; i < 6; ++i) {
        list.addLight(pointLight(0.0f, 1.0f), Matrix4(), 100 + i, priorities[i]);
    }
    // Lower numbers come first, and equal ones keep their order of insertion: 101 and 103 have
    // priority 0, 102 and 105 have 1, 100 and 104 have 2.
    const u32 expected[] = {101, 103, 102, 105, 100, 104};
    for (u32 i = 0; i < 6; ++i) {
        EXPECT_EQ(list[i].id, expected[i]) << i;
    }
}

TEST(Lights, SixEqualLightsGiveTheFourStrongestAtThePoint) {
    LightList list;
    // Point lights along x; influence falls with the distance from the origin.
    const f32 xs[] = {5.0f, 1.0f, 4.0f, 2.0f, 6.0f, 3.0f};
    for (u32 i = 0; i < 6; ++i) {
        list.addLight(pointLight(0.0f, 10.0f), at(xs[i], 0.0f, 0.0f), i, 0);
    }
    LightSet set;
    gatherLights(&set, list, Vector3{}, nullptr, 0, false);
    ASSERT_EQ(set.count, 4u);
    // These sit at distances 1, 2, 3 and 4, strongest first. Ids 0 and 4, at 5 and 6, are left
    // out.
    EXPECT_EQ(idsOf(set, list), (std::vector<u32>{1, 3, 5, 2}));
}

TEST(Lights, WholePriorityGroupsComeFirstThenTheBestOfTheGroupThatOverflows) {
    LightList list;
    list.addLight(pointLight(0.0f, 10.0f), at(9.0f, 0.0f, 0.0f), 1, 0);
    list.addLight(pointLight(0.0f, 10.0f), at(8.0f, 0.0f, 0.0f), 2, 0);
    list.addLight(pointLight(0.0f, 10.0f), at(3.0f, 0.0f, 0.0f), 3, 1);
    list.addLight(pointLight(0.0f, 10.0f), at(1.0f, 0.0f, 0.0f), 4, 1);
    list.addLight(pointLight(0.0f, 10.0f), at(2.0f, 0.0f, 0.0f), 5, 1);
    LightSet set;
    gatherLights(&set, list, Vector3{}, nullptr, 0, false);
    // Priority 0 fits whole and keeps its list order, although id 1 at distance 9 is weaker than
    // id 2 at 8. Two places remain for three lights of priority 1; distances 1 and 2 win, and id 3
    // at distance 3 drops out despite being stronger than both lights of the first group.
    EXPECT_EQ(idsOf(set, list), (std::vector<u32>{1, 2, 4, 5}));
}

TEST(Lights, ExplicitLightsComeFirstAndNoLightTwice) {
    LightList list;
    list.addLight(pointLight(0.0f, 10.0f), at(1.0f, 0.0f, 0.0f), 7, 0);
    list.addLight(pointLight(0.0f, 10.0f), at(2.0f, 0.0f, 0.0f), 8, 0);
    const u32 explicitIds[] = {8};
    LightSet set;
    gatherLights(&set, list, Vector3{}, explicitIds, 1, false);
    // Id 8 leads although it is farther away than 7, and it is not added again when the list is
    // walked.
    EXPECT_EQ(idsOf(set, list), (std::vector<u32>{8, 7}));
    // The last argument limits the set to the explicit lights, even with places free.
    gatherLights(&set, list, Vector3{}, explicitIds, 1, true);
    EXPECT_EQ(idsOf(set, list), (std::vector<u32>{8}));

    // Only the first four ids count, an id without a light adds nothing, a
    // repeated id once; a group made only of explicit lights does not end
    // the walk.
    LightList many;
    for (u32 i = 0; i < 6; ++i) {
        // Light 0 is alone in priority 0, and the ids below name it, so its group has nothing left
        // to offer when the walk reaches it.
        many.addLight(pointLight(0.0f, 10.0f), at(static_cast<f32>(i + 1), 0.0f, 0.0f), i, i == 0 ? 0 : 1);
    }
    // The fifth id, 4, falls past the limit of four. Of the others, 99 has no light and 0 repeats,
    // which leaves 0 and 5 and two places to fill by strength from ids 1 to 4.
    const u32 ids[] = {0, 99, 0, 5, 4};
    gatherLights(&set, many, Vector3{}, ids, 5, false);
    const std::vector<u32> got = idsOf(set, many);
    EXPECT_EQ(std::vector<u32>(got.begin(), got.begin() + 2), (std::vector<u32>{0, 5}));
    EXPECT_EQ(std::set<u32>(got.begin(), got.end()).size(), got.size());
    EXPECT_EQ(set.count, 4u);
    EXPECT_EQ(got[2], 1u) << "the strongest of the other priority group";
}

TEST(Lights, SpotFactorIsFullInsideTheFirstAngleAndZeroBeyondTheSecond) {
    LightDescription spot;
    spot.type = LT_SPOT;
    // The ranges begin far beyond the 10 units used below, so distance takes nothing away and the
    // result is the spot factor alone.
    spot.range[0] = 100.0f;
    spot.range[1] = 200.0f;
    spot.spotAngle[0] = 0.3f;
    spot.spotAngle[1] = 0.5f;
    LightList list;
    list.addLight(spot, Matrix4(), 1, 0); // at the origin, local +Z is +Z
    const LightRecord& light = list[0];
    // normalise(light - P) along +Z, 0.1 rad off: inside the first angle.
    const Vector3 inside{-std::sin(0.1f) * 10.0f, 0.0f, -std::cos(0.1f) * 10.0f};
    EXPECT_NEAR(lightInfluence(light, inside), 1.0f, 1e-5f);
    // 0.6 rad lies past the second angle of 0.5, so the factor is exactly zero rather than merely
    // small.
    const Vector3 beyond{-std::sin(0.6f) * 10.0f, 0.0f, -std::cos(0.6f) * 10.0f};
    EXPECT_EQ(lightInfluence(light, beyond), 0.0f);
}

TEST(Lights, EqualRangesAndAnglesGiveStepsAndNoNumberCountsAsNone) {
    // Equal ranges: full at or inside the range, none outside.
    LightList list;
    // Near equal to far leaves no span to fade over, so a falloff dividing by their difference
    // would divide by zero.
    list.addLight(pointLight(2.0f, 2.0f), at(0.0f, 0.0f, 0.0f), 1, 0);
    EXPECT_FLOAT_EQ(lightInfluence(list[0], Vector3{1.0f, 0.0f, 0.0f}), 1.0f);
    EXPECT_FLOAT_EQ(lightInfluence(list[0], Vector3{2.0f, 0.0f, 0.0f}), 1.0f);
    EXPECT_EQ(lightInfluence(list[0], Vector3{3.0f, 0.0f, 0.0f}), 0.0f);
    // Equal spot angles: a step on the cosine.
    LightDescription spot = pointLight(100.0f, 200.0f);
    spot.type = LT_SPOT;
    spot.spotAngle[0] = spot.spotAngle[1] = 0.4f;
    LightList spots;
    spots.addLight(spot, Matrix4(), 2, 0);
    EXPECT_NEAR(lightInfluence(spots[0], Vector3{0.0f, 0.0f, -10.0f}), 1.0f, 1e-6f);
    // This point is 45 degrees off the axis, about 0.785 rad against the angle of 0.4; its cosine
    // 0.707 is below cos(0.4), about 0.921.
    EXPECT_EQ(lightInfluence(spots[0], Vector3{-10.0f, 0.0f, -10.0f}), 0.0f);
    // Script-set values that give no number rank as nothing, and the
    // ranking still sorts (five lights of one priority, two of them NaN).
    LightList odd;
    const f32 nan = std::nanf("");
    for (u32 i = 0; i < 5; ++i) {
        LightDescription d = pointLight(0.0f, 10.0f);
        if (i == 1 || i == 3) {
            d.range[0] = nan;
            d.color[0] = nan;
        }
        odd.addLight(d, at(static_cast<f32>(i + 1), 0.0f, 0.0f), i, 0);
    }
    // NaN never compares equal, so this passes only if the influence was turned into a real zero.
    // A NaN reaching the sort would also break the ordering its comparison has to provide.
    EXPECT_EQ(lightInfluence(odd[1], Vector3{}), 0.0f);
    LightSet set;
    gatherLights(&set, odd, Vector3{}, nullptr, 0, false);
    EXPECT_EQ(set.count, 4u);
    // The valid lights at distances 1, 3 and 5 come first. Ids 1 and 3 tie at zero for the last
    // place, and the earlier one in the list gets it.
    EXPECT_EQ(idsOf(set, odd), (std::vector<u32>{0, 2, 4, 1}));
}

TEST(Lights, SetLightsZeroesTheEntriesPastTheCount) {
    LightSet full;
    full.count = 4;
    for (u32 i = 0; i < 4; ++i) {
        full.position[i] = Vector4{1.0f, 2.0f, 3.0f, 4.0f};
        full.color[i] = Vector4{1.0f, 1.0f, 1.0f, 1.0f};
    }
    // The uniforms are static state, so four non-zero lights are stored first; stale entries would
    // then show after the smaller set is stored.
    AutomaticUniforms::setLights(full);
    // The copy keeps its non-zero entries past the count, so the zeros checked below can come only
    // from setLights.
    LightSet one = full;
    one.count = 1;
    u32 before = 0;
    AutomaticUniforms::getValue(AU_LIGHT_COLOR, &before);
    AutomaticUniforms::setLights(one);
    u32 after = 0;
    const Vector4* colors = static_cast<const Vector4*>(AutomaticUniforms::getValue(AU_LIGHT_COLOR, &after));
    const Vector4* positions = static_cast<const Vector4*>(AutomaticUniforms::getValue(AU_LIGHT_POSITION, nullptr));
    // The number handed out beside the value has to change with each new set, or a user comparing
    // it would miss the update.
    EXPECT_NE(after, before);
    EXPECT_EQ(*static_cast<const i32*>(AutomaticUniforms::getValue(AU_LIGHT_COUNT, nullptr)), 1);
    EXPECT_EQ(colors[0].x, 1.0f);
    for (u32 i = 1; i < 4; ++i) {
        EXPECT_EQ(colors[i].x, 0.0f);
        EXPECT_EQ(positions[i].w, 0.0f);
    }
}

} // namespace
} // namespace kelvo
