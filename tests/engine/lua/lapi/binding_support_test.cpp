// The binding suites' story support itself: the prelude's value types and
// Log.debug, one more chunk with its error text, written content, and an
// engine-made object handed to the script.

#include "engine/lua/lapi/lapirenderview.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_view.h"
#include "support/binding_content.h"
#include "support/binding_story.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

using Texts = std::vector<std::string>;

// Takes one story through the support helpers in the order a suite uses them: content is written
// before the script plays, later chunks run in the same Lua state and see its globals, and an
// engine view is handed over last. The failing chunks sit in the middle, so the steps after them
// also show that an error leaves the state usable.
class BindingSupportTest : public test::BindingStoryTest {};

TEST_F(BindingSupportTest, PreludeChunksAndHandedObjects) {
    ASSERT_TRUE(test::writeStoryModel(story().dir(), "models/tri", test::kTriangleModelText));
    ASSERT_TRUE(test::writeStoryClip(story().dir(), "anims/wave", test::kThreeBoneClipText));
    ASSERT_TRUE(test::writeStoryParticles(story().dir(), "fx/puffs", test::kParticleText));
    ASSERT_TRUE(story().play("v = Vector3.new(1, 2, 3)\nLog.debug('top', v.y)"));
    EXPECT_EQ(story().takeLogged(), (Texts{"top 2"}));
    EXPECT_TRUE(story().takeLogged().empty()) << "each text once";

    // Results come back as text, and a nil in the middle keeps its place as "nil" instead of
    // shortening the list.
    test::LuaRun r = story().run("Log.debug('again') return v.x, nil, getmetatable(v) == Vector3");
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.values, (Texts{"1", "nil", "true"}));
    EXPECT_EQ(story().takeLogged(), (Texts{"again"}));

    r = story().run("error('broken')");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "chunk:1: broken");
    r = story().run("return (");
    EXPECT_FALSE(r.ok);
    // Only the position is checked for a syntax error, since the rest of the wording is the Lua
    // parser's.
    EXPECT_NE(r.error.find("chunk:1:"), std::string::npos) << r.error;
    // Neither the successful chunk nor the two failed ones may leave anything on the Lua stack.
    EXPECT_EQ(lua_gettop(story().L()), 0);

    RenderManager* render = findRenderManager();
    ASSERT_NE(render, nullptr);
    RenderView* view = render->createView(String("handed"));
    test::setGlobalObject(story().L(), "view", view, LApiRenderView::typeRecord());
    EXPECT_EQ(story().eval("getmetatable(view) == getmetatable(view) and view.__object ~= nil"), "true");
    // Unlike run, eval returns a failure as text with "error: " in front.
    EXPECT_EQ(story().eval("nosuch.field"), "error: chunk:1: attempt to index global 'nosuch' (a nil value)");
    EXPECT_TRUE(story().frame());
    EXPECT_TRUE(test::PlayerHarness::fatalCalls().empty());
}

} // namespace
} // namespace kelvo
