// The Actor table on a written three-bone, two-material model, played as a
// small story: materials shared and per instance, bones range-checked,
// custom attributes by their folded key, animations by name, priority
// lights, and attachments (the last detached node released by the next
// update, a moved node leaving its old parent's handle list, the depth
// limit).

#include "engine/animation/skeletal/animation_set.h"
#include "engine/core/hash.h"
#include "engine/lua/lua_class.h"
#include "engine/render/material.h"
#include "engine/resource/model_resource.h"
#include "engine/scene/scene.h"
#include "engine/scene/sg_model_instance.h"
#include "script_objects.h"
#include "support/binding_content.h"
#include "support/binding_story.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

using Texts = std::vector<std::string>;

// Bone b1 carries a kind-1 custom attribute "u_glow" (its channel id is the
// hash of "u_glow"), 0.25 at frame 0 and 0.75 at frame 29.
const char* const kWalkClip = R"(clip 30 30
track root
  position 0  0 0 0
track b1
  position 0  0 1 0
  attribute real 1 glow u_glow 0
    key 0  0.25
    key 29 0.75
)";

const char* const kLongClip = R"(clip 60 30
track b1
  position 0  0 1 0
)";

class ActorBindingTest : public test::BindingStoryTest {
protected:
    void play() {
        ASSERT_TRUE(test::writeStoryModel(story().dir(), "models/three", test::kThreeBoneModelText));
        ASSERT_TRUE(test::writeStoryClip(story().dir(), "anims/walk", kWalkClip));
        ASSERT_TRUE(test::writeStoryClip(story().dir(), "anims/long", kLongClip));
        ASSERT_TRUE(story().play(test::readFixture(__FILE__, "actor.lua")));
        m_actor = test::globalObject<SGModelInstance>(story().L(), "actor");
        ASSERT_NE(m_actor, nullptr);
        ASSERT_NE(m_actor->model(), nullptr) << "the model loads as the actor is made";
    }
    test::LuaRun call(const std::string& function) {
        test::LuaRun r = story().run("return " + function + "()");
        EXPECT_TRUE(r.ok) << function << ": " << r.error;
        return r;
    }

    SGModelInstance* m_actor = nullptr;
};

TEST_F(ActorBindingTest, MaterialsOfTheModelAndOfTheInstance) {
    play();
    EXPECT_EQ(call("materials").values, (Texts{"2", "true", "true", "true", "true", "0", "0", "0", "m0,m1", "m1",
                                               "0", "0", "0"}));
    // The instance's own copy, made once; the shared one is the model's.
    ASSERT_EQ(m_actor->materialInstances.count(), 2u);
    ASSERT_NE(m_actor->materialInstances[0], nullptr);
    EXPECT_EQ(m_actor->materialInstances[1], nullptr);
    EXPECT_STREQ(m_actor->materialInstances[0]->name().text(), "m0_inst");
    lua_State* L = story().L();
    ASSERT_EQ(luaL_dostring(L, "shared = actor:findMaterial('m0') own = actor:createMaterialInstance('m0')"), 0);
    EXPECT_EQ(test::globalObject<Material>(L, "shared"), m_actor->model()->materials[0]);
    EXPECT_EQ(test::globalObject<Material>(L, "own"), m_actor->materialInstances[0]);

    // A stale actor: the count is still one result, 0; the rest nothing. An
    // object of another class reads as none.
    EXPECT_EQ(call("staleActor").values, (Texts{"1", "0", "0", "0", "0", "0", "0", "0"}));
    EXPECT_TRUE(test::PlayerHarness::fatalCalls().empty());
}

TEST_F(ActorBindingTest, BonesAreRangeCheckedAndBoneZeroKeepsItsVisibility) {
    play();
    EXPECT_EQ(call("bones").values,
              (Texts{"root,b1,b2", "3", "2", "-1", "0", "0", "0", "0", "0", "0", "true", "1"}));
    const test::LuaRun r = call("hideBones");
    ASSERT_EQ(r.values.size(), 11u);
    EXPECT_EQ(r.values[0], "3");
    EXPECT_EQ(r.values[1], "b1");
    EXPECT_EQ(r.values[2], "true") << "a visible bone's text is the one character 1";
    EXPECT_EQ(r.values[3], "") << "a hidden bone's is empty";
    EXPECT_EQ(r.values[4], "true") << "2^32 + 1 is no bone, not bone 1";
    EXPECT_EQ(r.values[5], "false");
    EXPECT_EQ(r.values[6], "0.5");
    EXPECT_EQ(r.values[7], "2") << "b2's world position: two levels of y = 1";
    EXPECT_EQ(r.values[8], "1");
    EXPECT_EQ(r.values[9], "2");
    EXPECT_EQ(r.values[10], "2");
    EXPECT_EQ(m_actor->boneLocalVisible[0], 1) << "bone 0 is left alone";
    EXPECT_EQ(m_actor->boneLocal.count(), 3u) << "bone 3 is none";
    EXPECT_FLOAT_EQ(m_actor->boneRadius, 0.5f);

    // The world transform of a bone follows the actor's.
    m_actor->setLocalPosition(Vector3{10.0f, 0.0f, 0.0f});
    EXPECT_EQ(story().eval("actor:getBoneWorld(2).position.x"), "10");
    EXPECT_EQ(story().eval("actor:inspectSkeleton()[3].worldTransform.position.x"), "10");
}

TEST_F(ActorBindingTest, CustomAttributesByFoldedKeyAndOneAnimationPerName) {
    play();
    EXPECT_EQ(call("animate").values, (Texts{"true", "0", "true", "1", "true"}));
    ASSERT_NE(m_actor->animator(), nullptr);
    EXPECT_EQ(m_actor->animator()->getNumAnimations(), 1u) << "the second clip of that name was not added";
    // Bone 1's attribute, by the name's hash folded with two key parts.
    EXPECT_EQ(story().eval("actor:getCustomAttribute(1, 'u_glow', 0, 0)"), "0.25");
    EXPECT_EQ(story().eval("actor:getCustomAttribute(1, 'u_glow', 5, 5)"), "0.25") << "5 xor 5 folds to nothing";
    EXPECT_EQ(story().eval("actor:getCustomAttribute(1, 'u_glow', 5, 0)"), "0");
    EXPECT_EQ(story().eval("actor:getCustomAttribute(2, 'u_glow', 0, 0)"), "0") << "another bone";
    // The material form folds two names: "glow" cancelled by its own hash.
    const std::string h = std::to_string(fnv1aHash("glow"));
    EXPECT_EQ(story().eval("actor:getCustomMaterialAttribute(1, 'glow', 'u_glow', " + h + ", 0)"), "0.25");
    EXPECT_EQ(story().eval("actor:getCustomMaterialAttribute(1, 'glow', 'u_glow', 0, 0)"), "0");
    // Too few arguments raise before anything is read.
    EXPECT_NE(story().eval("actor:getCustomAttribute(1, 'u_glow', 0)").find("error:"), std::string::npos);
    EXPECT_NE(story().eval("actor:addAnimation('x', 'story:anims/walk', 0, -1, true)").find("error:"),
              std::string::npos);
    EXPECT_EQ(story().eval("select('#', actor:addAnimation('bad', 'story:models/three', 0, -1, true, false))"), "0")
        << "a model is no clip";
    // Objects made through the actor go stale with it.
    EXPECT_EQ(story().eval("(function() scene:destroy() return walk:getFrame(), walk:isDone() end)()"), "-1");
}

TEST_F(ActorBindingTest, PriorityLightsAndAttachments) {
    play();
    call("priorityLights");
    ASSERT_EQ(m_actor->priorityLights.count(), 2u);
    EXPECT_EQ(m_actor->priorityLights[0], 7u) << "one of the two 7s went";
    EXPECT_EQ(m_actor->priorityLights[1], 9u);

    EXPECT_EQ(call("attachments").values, (Texts{"true", "0", "t1", "true", "true"}));
    // Two proxies of b1 went, and nothing of the other scene came.
    for (u32 i = 0; i < m_actor->childCount(); ++i) {
        const SGAttachmentProxy* proxy = SGAttachmentProxy::cast(m_actor->child(i));
        EXPECT_TRUE(proxy == nullptr || proxy->boneIndex != 1) << i;
    }
    EXPECT_EQ(call("listedOnce").values, (Texts{"0", "0"}));
    EXPECT_EQ(call("movedHandle").values, (Texts{"c"}));

    const test::LuaRun deep = call("tooDeep");
    ASSERT_EQ(deep.values.size(), 4u);
    EXPECT_EQ(deep.values[0], "false");
    EXPECT_NE(deep.values[1].find("1000"), std::string::npos) << deep.values[1];
    EXPECT_EQ(deep.values[2], "true") << "the refused move changed nothing";
    EXPECT_EQ(deep.values[3], "true") << "an actor 998 levels deep takes it";
    EXPECT_TRUE(story().frame());
    EXPECT_TRUE(test::PlayerHarness::fatalCalls().empty());
}

} // namespace
} // namespace kelvo
