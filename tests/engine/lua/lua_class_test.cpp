#include "engine/lua/lua_class.h"

#include "engine/lua/lapi/lapiactor.h"
#include "engine/lua/lapi/lapicore.h"
#include "engine/lua/lapi/lapiscene.h"
#include "engine/lua/lapi/lapitransform.h"
#include "engine/lua/lua_state.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo {
namespace {

int transformName(lua_State* L) {
    lua_pushliteral(L, "transform");
    return 1;
}

const luaL_Reg kTestTransform[] = {{"name", transformName}, {nullptr, nullptr}};
const luaL_Reg kEmpty[] = {{nullptr, nullptr}};

// Object -> Transform -> Actor, plus Scene and a table of functions.
class LuaClassTest : public ::testing::Test {
protected:
    void SetUp() override {
        L = m_state.state();
        registerClass(L, "Object", kEmpty, "LApiObject", nullptr);
        registerClass(L, "Transform", kTestTransform, "LApiTransform", "LApiObject");
        registerClass(L, "Actor", kEmpty, "LApiActor", "LApiTransform");
        registerClass(L, "Scene", kEmpty, "LApiScene", "LApiObject");
        registerClass(L, "System", kEmpty, "LApiSystem", "LApi");
        ASSERT_EQ(lua_gettop(L), 0);
        m_manager = getObjectManager();
        m_manager->start();
        m_actor = getHandle(&m_actorObject, LApiActor::typeRecord(), LApiObject::nullReference()).handle;
        m_scene = getHandle(&m_sceneObject, LApiScene::typeRecord(), LApiObject::nullReference()).handle;
    }
    void TearDown() override {
        ServiceRegistry::init();
        ServiceRegistry::destroyAll();
    }

    // Runs a chunk that leaves one value on the stack.
    void push(const char* chunk) {
        ASSERT_EQ(luaL_loadstring(L, chunk), 0) << chunk;
        ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << lua_tostring(L, -1);
    }
    void setGlobalObject(const char* name, ScriptHandle h, const char* type) {
        pushScriptObject(L, h, type);
        lua_setglobal(L, name);
    }

    LuaState m_state{"test", nullptr};
    lua_State* L = nullptr;
    ObjectManager* m_manager = nullptr;
    int m_actorObject = 0;
    int m_sceneObject = 0;
    ScriptHandle m_actor = 0;
    ScriptHandle m_scene = 0;
};

TEST_F(LuaClassTest, AReaderAcceptsItsClassAndDerivedOnes) {
    setGlobalObject("actor", m_actor, "LApiActor");
    setGlobalObject("scene", m_scene, "LApiScene");
    struct Case {
        const char* value;
        const char* type;
        ScriptHandle expected;
    };
    const Case cases[] = {
        {"return actor", "LApiTransform", m_actor},
        {"return actor", "LApiActor", m_actor},
        {"return actor", "LApiObject", m_actor},
        {"return scene", "LApiTransform", 0},
        {"return scene", "LApiActor", 0},
        {"return actor", "LApiUnregistered", 0},
        {"return nil", "LApiTransform", 0},
        {"return 5", "LApiTransform", 0},
        {"return { __object = actor.__object }", "LApiActor", 0}, // no metatable
        {"return setmetatable({}, getmetatable(actor))", "LApiActor", 0}, // no __object
        {"return setmetatable({ __object = 5 }, getmetatable(actor))", "LApiActor", 0},
    };
    for (const Case& c : cases) {
        lua_pushinteger(L, 99); // something below the value
        push(c.value);
        EXPECT_EQ(toScriptHandle(L, c.type), c.expected) << c.value << " as " << c.type;
        EXPECT_EQ(lua_gettop(L), 1) << c.value; // exactly the value was taken
        lua_settop(L, 0);
    }
}

TEST_F(LuaClassTest, OneHandleIsOneTableWhateverClassAsksLater) {
    pushScriptObject(L, m_actor, "LApiActor");
    pushScriptObject(L, m_actor, "LApiScene");
    EXPECT_TRUE(lua_rawequal(L, -1, -2));
    lua_getmetatable(L, -1);
    luaL_getmetatable(L, "LApiActor");
    EXPECT_TRUE(lua_rawequal(L, -1, -2));
    lua_settop(L, 0);
}

TEST_F(LuaClassTest, ClassesInheritThroughTheirParents) {
    setGlobalObject("actor", m_actor, "LApiActor");
    push("return actor:name()");
    EXPECT_STREQ(lua_tostring(L, -1), "transform");
    lua_settop(L, 0);
    push("return rawget(Actor, '__base') ~= nil and rawget(Object, '__base') == nil "
         "and rawget(System, '__base') == nil and getmetatable(System) == nil "
         "and rawget(Transform, '__index') == Object and getmetatable(Actor) == Actor");
    EXPECT_TRUE(lua_toboolean(L, -1));
    lua_settop(L, 0);
    // A table of functions under LApi sees no other table's functions.
    push("return System.name == nil");
    EXPECT_TRUE(lua_toboolean(L, -1));
    lua_settop(L, 0);
    // Registering again extends the same table.
    registerClass(L, "Transform", kEmpty, "LApiTransform", "LApiObject");
    push("return Transform.name ~= nil");
    EXPECT_TRUE(lua_toboolean(L, -1));
    lua_settop(L, 0);
}

// A copied __object: the table passes as an actor, but the handle it now
// carries was entered as a scene, so an actor reference gets nothing.
TEST_F(LuaClassTest, ACopiedObjectFieldResolvesToNothing) {
    setGlobalObject("actor", m_actor, "LApiActor");
    setGlobalObject("scene", m_scene, "LApiScene");
    push("actor.__object = scene.__object; return actor");
    LApiActor reference(toScriptHandle(L, "LApiActor"));
    EXPECT_EQ(reference.handle(), m_scene);
    EXPECT_EQ(resolveHandle(reference), nullptr);
    LApiScene scene(m_scene);
    EXPECT_EQ(resolveHandle(scene), &m_sceneObject);
    LApiTransform transform(m_actor);
    EXPECT_EQ(resolveHandle(transform), &m_actorObject);
}

TEST_F(LuaClassTest, HostileClassChainsEndAtZero) {
    const char* chains[] = {
        // __base pointing back at itself: a cycle.
        "local m = { __name = 'Loop' }; Loop = { __base = m }; return setmetatable({ __object = 1 }, m)",
        // __name naming a global that is a number, a function, nothing.
        "local m = { __name = 'Five' }; Five = 5; return setmetatable({}, m)",
        "local m = { __name = 'print' }; return setmetatable({}, m)",
        "local m = { __name = 'Nowhere' }; return setmetatable({}, m)",
        "local m = { __name = 42 }; return setmetatable({}, m)",
        // A chain longer than any class hierarchy, ending at Transform's metatable.
        "local t = setmetatable({}, {}); local m = getmetatable(t)\n"
        "for i = 1, 100 do local n = {}; m.__name = 'C' .. i; _G['C' .. i] = { __base = n }; m = n end\n"
        "return t",
        // __name behind an __index metamethod is not followed.
        "local m = setmetatable({}, { __index = function() error('ran') end }); return setmetatable({}, m)",
    };
    for (const char* chain : chains) {
        push(chain);
        EXPECT_EQ(toScriptHandle(L, "LApiTransform"), 0u) << chain;
        EXPECT_EQ(lua_gettop(L), 0);
    }
}

TEST_F(LuaClassTest, ValueTypesShareTheirGlobalAsMetatable) {
    push("Vector3 = { length = function(v) return v.x end }; return { x = 3 }");
    setValueTypeMetatable(L, "Vector3");
    lua_setglobal(L, "v");
    push("return v:length() == 3 and Vector3.__index == Vector3");
    EXPECT_TRUE(lua_toboolean(L, -1));
    lua_settop(L, 0);
    // Undefined by the scripts: a Lua error, raised inside the binding.
    lua_pushcfunction(L, [](lua_State* S) -> int {
        lua_newtable(S);
        setValueTypeMetatable(S, "Quaternion");
        return 1;
    });
    EXPECT_NE(lua_pcall(L, 0, 1, 0), 0);
    EXPECT_NE(std::string(lua_tostring(L, -1)).find("Quaternion"), std::string::npos);
    lua_settop(L, 0);
}

struct Witness {
    explicit Witness(int* count) : m_count(count) {}
    ~Witness() { ++*m_count; }
    int* m_count;
};

int s_destroyed = 0;

int raiseWithALocal(lua_State* L) {
    Witness w(&s_destroyed);
    return luaL_error(L, "raised with a local alive");
}

// Bindings may raise script errors with C++ locals alive: the unwinding
// runs their destructors.
TEST_F(LuaClassTest, ALuaErrorRunsTheDestructorsOfItsCFunction) {
    s_destroyed = 0;
    lua_pushcfunction(L, raiseWithALocal);
    EXPECT_NE(lua_pcall(L, 0, 0, 0), 0);
    EXPECT_EQ(s_destroyed, 1);
    lua_settop(L, 0);
}

// Engine objects destroyed outside a binding take their handles with them.
TEST_F(LuaClassTest, ReleaseObjectHandleReleasesTheObjectsHandleAndItsChildren) {
    int parentObject = 0;
    int childObject = 0;
    int grandchildObject = 0;
    LApiTransform parent(getHandle(&parentObject, LApiTransform::typeRecord(), LApiObject::nullReference()).handle);
    LApiTransform child(getHandle(&childObject, LApiTransform::typeRecord(), parent).handle);
    LApiTransform grandchild(getHandle(&grandchildObject, LApiTransform::typeRecord(), child).handle);
    ASSERT_EQ(resolveHandle(grandchild), &grandchildObject);

    releaseObjectHandle(&parentObject);
    EXPECT_EQ(resolveHandle(parent), nullptr);
    EXPECT_EQ(resolveHandle(child), nullptr);
    EXPECT_EQ(resolveHandle(grandchild), nullptr);
    EXPECT_EQ(findHandle(&childObject), 0u);
    LApiActor actor(m_actor);
    EXPECT_EQ(resolveHandle(actor), &m_actorObject) << "other objects keep their handles";

    // Released already (as by a script's destroy), never entered, or null: nothing.
    releaseObjectHandle(&parentObject);
    releaseObjectHandle(&childObject);
    int stranger = 0;
    releaseObjectHandle(&stranger);
    releaseObjectHandle(nullptr);
    EXPECT_EQ(resolveHandle(actor), &m_actorObject);

    // A new object at the old address gets a new handle; the old one stays stale.
    LApiTransform again(getHandle(&parentObject, LApiTransform::typeRecord(), LApiObject::nullReference()).handle);
    EXPECT_NE(again.handle(), 0u);
    EXPECT_NE(again.handle(), parent.handle());
    EXPECT_EQ(resolveHandle(again), &parentObject);
    EXPECT_EQ(resolveHandle(parent), nullptr);
}

TEST_F(LuaClassTest, ReleaseObjectHandleComparesAddressesOnly) {
    // A freed object's address still finds its handle; nothing reads it (ASan).
    int* freed = new int(5);
    LApiTransform reference(getHandle(freed, LApiTransform::typeRecord(), LApiObject::nullReference()).handle);
    delete freed;
    releaseObjectHandle(freed);
    EXPECT_EQ(resolveHandle(reference), nullptr);

    // An address inside an entered object is another address.
    struct Pair {
        int a = 0;
        int b = 0;
    } pair;
    LApiTransform whole(getHandle(&pair, LApiTransform::typeRecord(), LApiObject::nullReference()).handle);
    releaseObjectHandle(&pair.b);
    EXPECT_EQ(resolveHandle(whole), &pair);
}

TEST_F(LuaClassTest, ReleaseObjectHandleNeverMakesOrReachesAManagerThatIsGone) {
    const u32 key = ObjectManager::typeRecord()->hash();
    int object = 0;
    LApiTransform reference(getHandle(&object, LApiTransform::typeRecord(), LApiObject::nullReference()).handle);

    // Stopped: every handle is stale already and nothing is released twice.
    ASSERT_TRUE(m_manager->stop());
    u32 freeSlots = m_manager->freeCount();
    releaseObjectHandle(&object);
    EXPECT_EQ(m_manager->freeCount(), freeSlots);
    EXPECT_EQ(resolveHandle(reference), nullptr);

    // Destroyed with the services: not found, so not touched (ASan), and not made again.
    ServiceRegistry::init();
    ServiceRegistry::destroyAll();
    ASSERT_EQ(ServiceRegistry::find(key), nullptr);
    releaseObjectHandle(&object);
    releaseObjectHandle(&m_actorObject);
    EXPECT_EQ(ServiceRegistry::find(key), nullptr) << "no manager is created";
    EXPECT_EQ(ServiceRegistry::count(), 0u);
}


// The 16-bit serial wraps: a slot can be taken again with the serial its
// earlier occupant had, so the new object's handle equals the old one. Its
// script object must answer its own class's methods, not the cached table
// of the earlier occupant.
TEST_F(LuaClassTest, AHandleRetakenAfterTheSerialWrapsPushesItsOwnClass) {
    int first = 0;
    int second = 0;
    int walker = 0;
    const ScriptHandle old = getHandle(&first, LApiActor::typeRecord(), LApiObject::nullReference()).handle;
    setGlobalObject("old", old, "LApiActor");
    releaseHandle(old);
    // Walk the counter round to the serial before old's.
    for (u32 i = 0; i < 65534; ++i) {
        releaseHandle(getHandle(&walker, LApiTransform::typeRecord(), LApiObject::nullReference()).handle);
    }
    const ScriptHandle retaken = getHandle(&second, LApiScene::typeRecord(), LApiObject::nullReference()).handle;
    ASSERT_EQ(retaken, old);

    pushScriptObject(L, retaken, "LApiScene");
    lua_getglobal(L, "old");
    EXPECT_FALSE(lua_rawequal(L, -1, -2)) << "the earlier occupant's table is replaced";
    lua_pop(L, 1);
    lua_getmetatable(L, -1);
    luaL_getmetatable(L, "LApiScene");
    EXPECT_TRUE(lua_rawequal(L, -1, -2));
    lua_pop(L, 2);
    LApiScene scene(toScriptHandle(L, "LApiScene"));
    EXPECT_EQ(resolveHandle(scene), &second);
    // From then on the one table, whatever class asks.
    pushScriptObject(L, retaken, "LApiScene");
    pushScriptObject(L, retaken, "LApiActor");
    pushScriptObject(L, retaken, "LApiScene");
    EXPECT_TRUE(lua_rawequal(L, -1, -2));
    EXPECT_TRUE(lua_rawequal(L, -1, -3));
    lua_settop(L, 0);

    // A new table takes the entered class's metatable even when first pushed
    // as a base class, so the table never changes.
    int third = 0;
    const ScriptHandle actor = getHandle(&third, LApiActor::typeRecord(), LApiObject::nullReference()).handle;
    pushScriptObject(L, actor, "LApiTransform");
    pushScriptObject(L, actor, "LApiActor");
    EXPECT_TRUE(lua_rawequal(L, -1, -2));
    lua_getmetatable(L, -1);
    luaL_getmetatable(L, "LApiActor");
    EXPECT_TRUE(lua_rawequal(L, -1, -2));
    lua_settop(L, 0);

    // The null handle and a stale handle keep their one table each.
    pushScriptObject(L, 0, "LApiActor");
    pushScriptObject(L, 0, "LApiScene");
    EXPECT_TRUE(lua_rawequal(L, -1, -2));
    releaseHandle(retaken);
    pushScriptObject(L, retaken, "LApiActor");
    pushScriptObject(L, retaken, "LApiTransform");
    EXPECT_TRUE(lua_rawequal(L, -1, -2));
    lua_settop(L, 0);
}

} // namespace
} // namespace kelvo
