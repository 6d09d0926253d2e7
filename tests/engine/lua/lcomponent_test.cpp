// Script components: the Transform hooks they call, with what argument, and
// what happens once the scripts' state is gone.

#include "engine/core/service.h"
#include "engine/lua/lapi/lapitransform.h"
#include "engine/lua/lcomponent.h"
#include "engine/lua/lua_class.h"
#include "engine/lua/lua_environment.h"
#include "engine/lua/script_call.h"
#include "engine/scene/scene.h"
#include "engine/scene/sg_node.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>
#include <vector>

namespace kelvo {
namespace {

// Every text the fatal hook received since SetUp. It sits at file scope because the hook is a
// plain function pointer and carries no context of its own.
std::vector<std::string> s_fatal;

void recordFatal(const char* function, const char* error) {
    s_fatal.push_back(std::string(function) + ": " + error);
}

// Each test gets a fresh script environment held by the script manager. L is only borrowed from
// that environment, so no test closes it, and it is worthless once the manager has stopped.
class LComponentTest : public ::testing::Test {
protected:
    void SetUp() override {
        s_fatal.clear();
        setScriptFatalHook(recordFatal);
        getObjectManager()->start();
        getScriptManager()->setEnvironment(new LuaEnvironment("Application", nullptr, nullptr));
        // The state belongs to the environment, so it can be fetched only after setEnvironment has
        // handed that over.
        L = getScriptManager()->environment()->state();
    }
    void TearDown() override {
        ServiceRegistry::init();
        // The services go down while recordFatal is still installed, so an error raised by a
        // script during the shutdown still ends in s_fatal.
        ServiceRegistry::destroyAll();
        setScriptFatalHook(nullptr);
    }

    void run(const char* chunk) {
        // A failed assertion leaves only this helper, not the test that called it. On success the
        // whole stack is cleared, so a test must not keep values there across a call.
        ASSERT_EQ(luaL_dostring(L, chunk), 0) << lua_tostring(L, -1);
        lua_settop(L, 0);
    }
    bool eval(const char* expression) {
        std::string chunk = std::string("return ") + expression;
        EXPECT_EQ(luaL_dostring(L, chunk.c_str()), 0) << lua_tostring(L, -1);
        // Lua's own truth applies: nil and false give false, while 0 gives true. The value has to
        // be read before the stack is cleared.
        bool result = lua_toboolean(L, -1) != 0;
        lua_settop(L, 0);
        return result;
    }
    // A transform in the scene, entered as a script object, with a script
    // component; the transform's handle.
    ScriptHandle addScripted(Scene& scene, SGTransform** out, const char* global) {
        SGTransform* node = new SGTransform();
        scene.attachNode(node, false);
        scene.getRoot()->addChild(node);
        // The component and the global are built from one handle, so a chunk can compare a hook's
        // argument with the global by ==.
        LApiTransform ref(getHandle(node, LApiTransform::typeRecord(), LApiObject::nullReference()).handle);
        node->addComponent(new LComponent(L, ref));
        pushScriptObject(L, ref.handle(), "LApiTransform");
        lua_setglobal(L, global);
        *out = node;
        return ref.handle();
    }

    lua_State* L = nullptr;
};

TEST_F(LComponentTest, HasItsTypeAndKeepsWhatItWasMadeFrom) {
    // Handle 5 was never entered in the object manager: the component has to store the reference
    // as given, without resolving it.
    LComponent component(L, LApiTransform(5));
    EXPECT_STREQ(component.getType()->name(), "LComponent");
    EXPECT_STREQ(component.getType()->parent()->name(), "SGComponent");
    EXPECT_EQ(component.enabled(), 1);
    EXPECT_EQ(component.node(), nullptr);
    EXPECT_EQ(component.transform().handle(), 5u);
    EXPECT_EQ(component.luaState(), L);
}

TEST_F(LComponentTest, WithoutHooksThePassesDoNothingAndTheStackStays) {
    // The setups run in one Lua state and add up, so the order matters. The first needs a
    // Transform nobody has changed, and the last replaces the table by a number, after which
    // indexing Transform would raise.
    const char* setups[] = {
        "",                                         // Transform without hooks
        "Transform.__onUpdate = 3 Transform.__onLateUpdate = 'x'", // not functions
        "Transform = 7",                            // not a table
    };
    for (const char* setup : setups) {
        SCOPED_TRACE(setup);
        run(setup);
        Scene scene;
        SGTransform* node = nullptr;
        addScripted(scene, &node, "t");
        // Two known values lie on the stack during both passes. A pass that left something behind
        // would raise the count of 2, and one that popped too much would lose "kept" first.
        lua_pushinteger(L, 11);
        lua_pushstring(L, "kept");
        scene.update(0);
        node->lateUpdateComponents();
        ASSERT_EQ(lua_gettop(L), 2);
        EXPECT_EQ(lua_tointeger(L, 1), 11);
        EXPECT_STREQ(lua_tostring(L, 2), "kept");
        lua_settop(L, 0);
        EXPECT_TRUE(s_fatal.empty());
    }
}

TEST_F(LComponentTest, TwoComponentsPassEachItsOwnTransformToEveryHook) {
    run("calls = {}\n"
        "local function log(kind) return function(t) calls[#calls + 1] = {kind, t} end end\n"
        "Transform.__onUpdate = log('update')\n"
        "Transform.__onLateUpdate = log('late')\n"
        "Transform.__onDestroy = log('destroy')\n");
    {
        // The inner block ends the scene while the Lua state is still open, so the destroy hook
        // its destructor causes can be read from the log afterwards.
        Scene scene;
        SGTransform* a = nullptr;
        SGTransform* b = nullptr;
        addScripted(scene, &a, "ta");
        addScripted(scene, &b, "tb");
        lua_pushinteger(L, 1);
        scene.update(0);
        EXPECT_EQ(lua_gettop(L), 1);
        lua_settop(L, 0);
        // Two components times two hooks make 4 entries: the update pass visits ta and tb before
        // the late pass starts, instead of each node running both hooks in turn.
        EXPECT_TRUE(eval("#calls == 4"));
        EXPECT_TRUE(eval("calls[1][1] == 'update' and calls[1][2] == ta"));
        EXPECT_TRUE(eval("calls[2][1] == 'update' and calls[2][2] == tb"));
        EXPECT_TRUE(eval("calls[3][1] == 'late' and calls[3][2] == ta"));
        EXPECT_TRUE(eval("calls[4][1] == 'late' and calls[4][2] == tb"));
        // Destroyed through the scene's removal pass: detach calls the hook.
        b->setDestroyPending(true);
        run("calls = {}");
        scene.update(0);
        // Only the last entry is looked at, so the test leaves open whether other hooks ran
        // earlier in the same update.
        EXPECT_TRUE(eval("calls[#calls][1] == 'destroy' and calls[#calls][2] == tb"));
        EXPECT_EQ(scene.getRoot()->childCount(), 1u);
        // The log is emptied once more so that the count of 1 below covers the scene's destructor
        // alone.
        run("calls = {}");
    }
    // The scene's end destroys the last one.
    EXPECT_TRUE(eval("#calls == 1 and calls[1][1] == 'destroy' and calls[1][2] == ta"));
    EXPECT_TRUE(s_fatal.empty());
}

TEST_F(LComponentTest, AfterTheTransformIsGoneTheHookRunsWithAnObjectThatResolvesToNothing) {
    run("seen = nil Transform.__onUpdate = function(t) seen = t end");
    Scene scene;
    SGTransform* node = nullptr;
    addScripted(scene, &node, "t");
    releaseObjectHandle(node); // as when the engine object went first
    scene.update(0);
    // The node itself is still in the scene and only its handle was released, so the component
    // still calls the hook. A table in seen proves the call, since seen started as nil.
    lua_getglobal(L, "seen");
    ASSERT_TRUE(lua_istable(L, -1));
    ScriptHandle handle = toScriptHandle(L, "LApiTransform");
    EXPECT_EQ(resolveHandle(LApiTransform(handle)), nullptr);
}

TEST_F(LComponentTest, ARaisingHookReachesTheFatalHookWithItsText) {
    run("Transform.__onUpdate = function(t) error('hook went wrong') end");
    Scene scene;
    SGTransform* node = nullptr;
    addScripted(scene, &node, "t");
    scene.update(0);
    ASSERT_EQ(s_fatal.size(), 1u);
    // Only two parts of the text are searched for, because Lua puts the chunk's name and line in
    // front of a message given to error.
    EXPECT_NE(s_fatal[0].find("__onUpdate"), std::string::npos) << s_fatal[0];
    EXPECT_NE(s_fatal[0].find("hook went wrong"), std::string::npos) << s_fatal[0];
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(LComponentTest, OnceTheScriptsStoppedNoHookTouchesTheClosedState) {
    run("Transform.__onDestroy = function(t) end Transform.__onUpdate = function(t) end");
    // The scene is on the heap so that it can outlive the scripts and be deleted at a chosen
    // moment.
    Scene* scene = new Scene();
    SGTransform* node = nullptr;
    addScripted(*scene, &node, "t");
    scene->update(0);
    // Services stop in reverse order: the scripts before the scenes.
    getScriptManager()->stop();
    EXPECT_EQ(getScriptManager()->environment(), nullptr);
    scene->update(0);
    delete scene; // detach would call __onDestroy on a freed state
    EXPECT_TRUE(s_fatal.empty());
    // The state was closed by the stop above, so the fixture's pointer must not be used again.
    L = nullptr;
}

TEST_F(LComponentTest, AStateNoScriptManagerHoldsIsNeverCalled) {
    lua_State* other = luaL_newstate();
    LComponent component(other, LApiTransform(0));
    component.update();
    EXPECT_EQ(lua_gettop(other), 0);
    lua_close(other);
    // Even reading the stack top of a closed state would touch freed memory, so the component must
    // decide to stay idle without using the state's contents.
    component.update(); // the state is gone: still nothing
}

} // namespace
} // namespace kelvo
