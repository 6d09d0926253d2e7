#pragma once
// What every script-binding suite shares: a fixture script played as a small
// story through the real player, application and script host.
//
//   class SceneBindingTest : public test::BindingStoryTest {};
//   TEST_F(SceneBindingTest, Creates) {
//       ASSERT_TRUE(story().play("scene = Scene.create()"));     // prelude added
//       test::LuaRun r = story().run("return scene:getRoot():getName()");
//       EXPECT_EQ(r.error, "");
//       EXPECT_EQ(r.values, (std::vector<std::string>{"root"}));
//   }
//
// The story's app.lua is kBindingPrelude, then the test's script, then a
// default Application (onInitialize answers true) when the script made none.
// The story directory holds common/ (a link to the build's common tree, for
// "common:shaders/flat.shd" and the engine's other shaders) and whatever the
// content writers of binding_content.h put there before play; "story:x"
// names dir()/x.

#include "support/player_harness.h"
#include "support/temp_dir.h"

#include "engine/core/typerecord.h"
#include "engine/lua/lua_class.h"

#include <lua.hpp>

#include <string>
#include <vector>

namespace kelvo {
class RenderView;
}

namespace kelvo::test {

// Defines the value-type globals the engine's pushers name (Vector2, Vector3,
// Vector4, Quaternion, Color, Matrix4, SRT, Bounds; each T with T.new(...)
// giving a table with T as metatable) and Log.debug, which appends
// tostring of its arguments, joined by " ", to the global table "logged"
// (the engine's own Log table is kept; only debug is replaced).
extern const char* const kBindingPrelude;

// The fixture script name beside a test source: readFixture(__FILE__,
// "transform.lua") reads <the source's directory>/scripts/transform.lua
// (a gtest failure and "" when it cannot be read).
std::string readFixture(const char* sourceFile, const char* name);

// One chunk run protected: ok, the error text otherwise, and its results as
// texts (tostring's: "nil", "true", numbers as Lua prints them; a table by
// tostring of its address, so compare tables inside the chunk).
struct LuaRun {
    bool ok = false;
    std::string error;
    std::vector<std::string> values;
};

// Runs chunk on L (named "=chunk" in error texts); the stack is left as found.
LuaRun runChunk(lua_State* L, const std::string& chunk);

// Pushes object as a script object of record's class, its handle made with
// getHandle under parent (the null reference: a handle of its own, released
// when the object manager stops or by releaseObjectHandle).
void pushEngineObject(lua_State* L, void* object, const TypeRecord* record,
                      const LApiObject& parent = LApiObject::nullReference());
// The same into the global name.
void setGlobalObject(lua_State* L, const char* name, void* object, const TypeRecord* record,
                     const LApiObject& parent = LApiObject::nullReference());

// A view of the story's RenderManager with a colour target of its own
// (width x height, RGBA8), cleared to clear (0xRRGGBBAA, colour bit only),
// and no camera: tests give it one (setCamera) and hand it to the script
// with setGlobalObject(L, name, view, LApiRenderView::typeRecord()).
RenderView* makeTargetView(const char* name, u32 width, u32 height, u32 clear);
// One pixel {r, g, b, a} of the view's main target (bottom-left origin).
std::vector<unsigned char> viewPixel(RenderView* view, int x, int y);

// A story played for one test. setUp(dir) before play; tearDown stops the
// player and the engine.
class BindingStory {
public:
    void setUp(const std::string& dir);
    void tearDown();

    // The story directory (content writers write below it).
    const std::string& dir() const { return m_dir; }

    // Writes app.lua (prelude + script), links common/, prepares with
    // "-package <dir> -res 64 64 <options>" and plays. True when playing.
    // The script's top level and onInitialize have run then.
    bool play(const std::string& script, const std::string& options = "");

    // One more chunk on the story's Lua state.
    LuaRun run(const std::string& chunk);
    // run("return " + expression): its first value, or "error: <text>".
    std::string eval(const std::string& expression);
    // Texts Log.debug recorded since the last take.
    std::vector<std::string> takeLogged();
    // One player frame (update and render of the story).
    bool frame();

    lua_State* L() const { return PlayerHarness::luaState(); }
    PlayerHarness& harness() { return m_harness; }

private:
    std::string m_dir;
    PlayerHarness m_harness;
    bool m_started = false;
};

// A TempDirTest whose story() lives in tempDir() + "/story".
class BindingStoryTest : public TempDirTest {
protected:
    void SetUp() override;
    void TearDown() override;
    BindingStory& story() { return m_story; }

private:
    BindingStory m_story;
};

} // namespace kelvo::test
