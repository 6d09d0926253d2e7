#include "engine/lua/lua_values.h"

#include "engine/core/service.h"
#include "engine/lua/lapi/lapiactor.h"
#include "engine/lua/lapi/lapiscene.h"
#include "engine/lua/lapi/lapitransform.h"
#include "engine/lua/lua_class.h"
#include "engine/lua/lua_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

namespace kelvo {
namespace {

using Body = std::function<void(lua_State*)>;

int probe(lua_State* L) {
    (*static_cast<Body*>(lua_touserdata(L, lua_upvalueindex(1))))(L);
    return 0;
}

// A sandboxed state whose scripts define the value types, as a story does.
class LuaValuesTest : public ::testing::Test {
protected:
    void SetUp() override {
        L = m_state.state();
        ASSERT_TRUE(m_state.runString("types", "Vector3 = {} Quaternion = {} SRT = {}"));
    }
    void TearDown() override {
        ServiceRegistry::init();
        ServiceRegistry::destroyAll();
    }

    // Calls body through lua_pcall with the values of expr (a Lua expression
    // list, or "" for none) as its arguments. Gives the error text, or "".
    std::string call(const char* expr, Body body) {
        const int base = lua_gettop(L);
        lua_pushlightuserdata(L, &body);
        lua_pushcclosure(L, probe, 1);
        int count = 0;
        if (expr[0] != 0) {
            const std::string chunk = std::string("return ") + expr;
            EXPECT_EQ(luaL_loadstring(L, chunk.c_str()), 0) << chunk;
            EXPECT_EQ(lua_pcall(L, 0, LUA_MULTRET, 0), 0) << lua_tostring(L, -1);
            count = lua_gettop(L) - base - 1;
        }
        std::string error;
        if (lua_pcall(L, count, 0, 0) != 0) {
            error = lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "?";
            lua_pop(L, 1);
        }
        EXPECT_EQ(lua_gettop(L), base);
        return error;
    }

    LuaState m_state{"test", nullptr};
    lua_State* L = nullptr;
};

TEST_F(LuaValuesTest, NumberReadersConvertNumbersAndNumericStringsAndPopOne) {
    struct Case {
        const char* expr;
        f32 number;
    };
    const Case cases[] = {{"12.5", 12.5f}, {"'12.5'", 12.5f}, {"-3", -3.0f}, {"1/0", INFINITY}};
    for (const Case& c : cases) {
        f32 got = 0.0f;
        EXPECT_EQ(call(c.expr, [&](lua_State* s) {
                      lua_pushnil(s); // the value under it must survive
                      lua_insert(s, 1);
                      const int top = lua_gettop(s);
                      got = luaPopNumber(s);
                      EXPECT_EQ(lua_gettop(s), top - 1);
                      EXPECT_TRUE(lua_isnil(s, -1));
                  }),
                  "")
            << c.expr;
        EXPECT_EQ(got, c.number) << c.expr;
        f32 stored = 0.0f;
        EXPECT_EQ(call(c.expr, [&](lua_State* s) { luaPopFloat(s, &stored); }), "");
        EXPECT_EQ(stored, c.number);
    }
}

TEST_F(LuaValuesTest, WrongKindsAndMissingArgumentsRaiseNamingBothKinds) {
    EXPECT_NE(call("{}", [](lua_State* s) { luaPopNumber(s); }).find("number expected, got table"),
              std::string::npos);
    EXPECT_NE(call("", [](lua_State* s) { luaPopNumber(s); }).find("number expected, got no value"),
              std::string::npos);
    EXPECT_NE(call("'abc'", [](lua_State* s) { luaPopInteger(s); }).find("number expected, got string"),
              std::string::npos);
    EXPECT_NE(call("nil", [](lua_State* s) { luaPopNumber(s); }).find("got nil"), std::string::npos);
    EXPECT_NE(call("true", [](lua_State* s) {
                  String out;
                  luaPopString(s, &out);
              }).find("string expected, got boolean"),
              std::string::npos);
    EXPECT_NE(call("", [](lua_State* s) { luaPopBool(s); }).find("no value"), std::string::npos);
    EXPECT_NE(call("5", [](lua_State* s) {
                  Vector3 v;
                  luaPopVector3(s, &v);
              }).find("table expected, got number"),
              std::string::npos);
    EXPECT_NE(call("'x'", [](lua_State* s) {
                  f32 v = 0.0f;
                  luaGetFloatField(s, "x", &v);
              }).find("table expected, got string"),
              std::string::npos);
    EXPECT_NE(call("", [](lua_State* s) { LApiActor::popFromLua(s); }).find("Actor expected"),
              std::string::npos);
}

TEST_F(LuaValuesTest, IntegerConversionIsDefinedForEveryNumber) {
    struct Case {
        const char* expr;
        i32 value;
    };
    // Truncated toward zero into 64 bits, saturating; then the low 32 bits.
    const Case cases[] = {{"3.9", 3},          {"-3.9", -3},         {"2^32 + 5", 5},
                          {"0/0", 0},          {"1e300", -1},        {"-1e300", 0},
                          {"1/0", -1},         {"-1/0", 0},          {"2^31", INT32_MIN},
                          {"'-7.5'", -7},      {"2^63", -1},         {"-2^63", 0}};
    for (const Case& c : cases) {
        i32 got = 12345;
        EXPECT_EQ(call(c.expr, [&](lua_State* s) { got = luaPopInteger(s); }), "") << c.expr;
        EXPECT_EQ(got, c.value) << c.expr;
        i32 field = 12345;
        const std::string table = std::string("{n = ") + c.expr + "}";
        EXPECT_EQ(call(table.c_str(), [&](lua_State* s) { EXPECT_TRUE(luaGetIntField(s, "n", &field)); }), "");
        EXPECT_EQ(field, c.value) << c.expr;
    }
}

TEST_F(LuaValuesTest, StringAndBoolReaders) {
    struct StringCase {
        const char* expr;
        const char* text;
    };
    const StringCase strings[] = {{"7", "7"}, {"'abc'", "abc"}, {"''", ""}, {"-0.5", "-0.5"}};
    for (const StringCase& c : strings) {
        String out("old");
        EXPECT_EQ(call(c.expr, [&](lua_State* s) { luaPopString(s, &out); }), "");
        EXPECT_STREQ(out.text(), c.text) << c.expr;
    }
    struct BoolCase {
        const char* expr;
        bool value;
    };
    const BoolCase bools[] = {{"true", true}, {"false", false}, {"nil", false},
                              {"1", false},   {"'true'", false}, {"{}", false}};
    for (const BoolCase& c : bools) {
        bool got = !c.value;
        EXPECT_EQ(call(c.expr, [&](lua_State* s) {
                      const int top = lua_gettop(s);
                      got = luaPopBool(s);
                      EXPECT_EQ(lua_gettop(s), top - 1);
                  }),
                  "");
        EXPECT_EQ(got, c.value) << c.expr;
    }
}

TEST_F(LuaValuesTest, VectorAndSrtReaders) {
    Vector3 v{9, 9, 9};
    EXPECT_EQ(call("{x = 1}", [&](lua_State* s) { luaPopVector3(s, &v); }), "");
    EXPECT_EQ(v.x, 1.0f);
    EXPECT_EQ(v.y, 9.0f);
    EXPECT_EQ(v.z, 9.0f);
    EXPECT_NE(call("{x = 'a'}", [&](lua_State* s) { luaPopVector3(s, &v); }).find("number expected, got string"),
              std::string::npos);

    const char* identities[] = {"{}", "{rotation = 5}", "{rotation = 'q'}"};
    for (const char* expr : identities) {
        SRT srt;
        srt.position = {4, 4, 4};
        srt.rotation = {0.5f, 0.5f, 0.5f, 0.5f};
        EXPECT_EQ(call(expr, [&](lua_State* s) {
                      const int top = lua_gettop(s);
                      luaGetSRT(s, &srt);
                      EXPECT_EQ(lua_gettop(s), top - 1);
                  }),
                  "")
            << expr;
        EXPECT_EQ(std::memcmp(&srt, &srtIdentity(), sizeof(SRT)), 0) << expr;
    }
    EXPECT_NE(call("{position = 5}", [](lua_State* s) {
                  SRT srt;
                  luaGetSRT(s, &srt);
              }).find("table expected, got number"),
              std::string::npos);

    SRT srt;
    EXPECT_EQ(call("{position = {x = 1, y = 2, z = 3}, rotation = {y = 1, w = 0}, scale = {z = 4}}",
                   [&](lua_State* s) { luaGetSRT(s, &srt); }),
              "");
    EXPECT_EQ(srt.position.y, 2.0f);
    EXPECT_EQ(srt.rotation.y, 1.0f);
    EXPECT_EQ(srt.rotation.w, 0.0f);
    EXPECT_EQ(srt.scale.x, 1.0f);
    EXPECT_EQ(srt.scale.z, 4.0f);
}

TEST_F(LuaValuesTest, FieldReadersLeaveTheTableAndNilFieldsLeaveTheOutput) {
    EXPECT_EQ(call("{f = 2.5, i = -4.7, s = 8, v = {y = 3}, t = {}}",
                   [](lua_State* s) {
                       const int top = lua_gettop(s);
                       f32 f = 7.0f;
                       i32 i = 7;
                       String text("keep");
                       Vector3 v{1, 1, 1};
                       EXPECT_FALSE(luaGetFloatField(s, "none", &f));
                       EXPECT_FALSE(luaGetIntField(s, "none", &i));
                       EXPECT_FALSE(luaGetStringField(s, "none", &text));
                       EXPECT_FALSE(luaGetVector3Field(s, "none", &v));
                       EXPECT_EQ(f, 7.0f);
                       EXPECT_EQ(i, 7);
                       EXPECT_STREQ(text.text(), "keep");
                       EXPECT_EQ(v.x, 1.0f);
                       EXPECT_EQ(lua_gettop(s), top);

                       EXPECT_TRUE(luaGetFloatField(s, "f", &f));
                       EXPECT_TRUE(luaGetIntField(s, "i", &i));
                       EXPECT_TRUE(luaGetStringField(s, "s", &text));
                       EXPECT_TRUE(luaGetVector3Field(s, "v", &v));
                       EXPECT_EQ(f, 2.5f);
                       EXPECT_EQ(i, -4);
                       EXPECT_STREQ(text.text(), "8");
                       EXPECT_EQ(v.x, 1.0f);
                       EXPECT_EQ(v.y, 3.0f);
                       EXPECT_EQ(lua_gettop(s), top);

                       EXPECT_TRUE(luaFieldIsTable(s, "t"));
                       EXPECT_EQ(lua_gettop(s), top + 1);
                       lua_pop(s, 1);
                       EXPECT_FALSE(luaFieldIsTable(s, "f"));
                       EXPECT_EQ(lua_gettop(s), top + 1);
                       EXPECT_EQ(lua_tonumber(s, -1), 2.5);
                       lua_pop(s, 1);
                   }),
              "");
    EXPECT_NE(call("{v = 'x'}", [](lua_State* s) {
                  Vector3 v;
                  luaGetVector3Field(s, "v", &v);
              }).find("table expected, got string"),
              std::string::npos);
    EXPECT_NE(call("{s = {}}", [](lua_State* s) {
                  String text;
                  luaGetStringField(s, "s", &text);
              }).find("string expected, got table"),
              std::string::npos);
}

TEST_F(LuaValuesTest, MetamethodErrorsTravelAsLuaErrors) {
    ASSERT_TRUE(m_state.runString("m", "raising = setmetatable({}, {__index = function() error('boom') end})"));
    EXPECT_NE(call("raising", [](lua_State* s) {
                  Vector3 v;
                  luaPopVector3(s, &v);
              }).find("boom"),
              std::string::npos);
}

TEST_F(LuaValuesTest, ArrayWritesAreRawAndFieldWritesSetNumbers) {
    ASSERT_TRUE(m_state.runString("m", "guarded = setmetatable({}, {__newindex = function() error('no') end})"));
    EXPECT_EQ(call("guarded", [](lua_State* s) {
                  const int top = lua_gettop(s);
                  for (i32 i = 0; i < 3; ++i) {
                      luaSetArrayNumber(s, i, 10.0f + static_cast<f32>(i));
                      EXPECT_EQ(lua_gettop(s), top);
                  }
                  lua_pushvalue(s, -1);
                  lua_setglobal(s, "filled");
              }),
              "");
    ASSERT_TRUE(m_state.runString("check", "return filled[1] == 10 and filled[2] == 11 and filled[3] == 12 "
                                           "and filled[0] == nil and #filled == 3"));
    EXPECT_TRUE(lua_toboolean(L, -1));
    lua_settop(L, 0);

    EXPECT_EQ(call("{}", [](lua_State* s) {
                  luaSetNumberField(s, "f", 1.5f);
                  luaSetIntField(s, "i", -9);
                  lua_setglobal(s, "fields");
              }),
              "");
    ASSERT_TRUE(m_state.runString("check", "return fields.f == 1.5 and fields.i == -9"));
    EXPECT_TRUE(lua_toboolean(L, -1));
    lua_settop(L, 0);
}

TEST_F(LuaValuesTest, PushersUseTheValueTypeMetatables) {
    SRT srt;
    srt.position = {1, 2, 3};
    srt.rotation = {0, 0, 1, 0};
    srt.scale = {4, 5, 6};
    EXPECT_EQ(call("", [&](lua_State* s) {
                  luaPushSRT(s, srt);
                  lua_setglobal(s, "srt");
                  luaPushVector3(s, {7, 8, 9});
                  lua_setglobal(s, "v");
                  luaPushString(s, String());
                  lua_setglobal(s, "empty");
              }),
              "");
    ASSERT_TRUE(m_state.runString(
        "check", "return getmetatable(srt) == SRT and getmetatable(srt.position) == Vector3 "
                 "and getmetatable(srt.rotation) == Quaternion and getmetatable(srt.scale) == Vector3 "
                 "and srt.position.z == 3 and srt.rotation.z == 1 and srt.rotation.w == 0 "
                 "and srt.scale.x == 4 and getmetatable(v) == Vector3 and v.y == 8 and empty == ''"));
    EXPECT_TRUE(lua_toboolean(L, -1));
    lua_settop(L, 0);

    // The values read back as they went out.
    SRT back;
    EXPECT_EQ(call("srt", [&](lua_State* s) { luaGetSRT(s, &back); }), "");
    EXPECT_EQ(std::memcmp(&back, &srt, sizeof(SRT)), 0);

    ASSERT_TRUE(m_state.runString("undefine", "Quaternion = nil"));
    EXPECT_NE(call("", [&](lua_State* s) { luaPushSRT(s, srt); }).find("value type Quaternion is not defined"),
              std::string::npos);
}

TEST_F(LuaValuesTest, ActorReaderTakesOnlyActors) {
    const luaL_Reg empty[] = {{nullptr, nullptr}};
    registerClass(L, "Object", empty, "LApiObject", nullptr);
    registerClass(L, "Transform", empty, "LApiTransform", "LApiObject");
    registerClass(L, "Actor", empty, "LApiActor", "LApiTransform");
    registerClass(L, "Scene", empty, "LApiScene", "LApiObject");
    getObjectManager()->start();
    int actorObject = 0;
    int sceneObject = 0;
    const ScriptHandle actor = getHandle(&actorObject, LApiActor::typeRecord(), LApiObject::nullReference()).handle;
    const ScriptHandle scene = getHandle(&sceneObject, LApiScene::typeRecord(), LApiObject::nullReference()).handle;
    pushScriptObject(L, actor, "LApiActor");
    lua_setglobal(L, "actor");
    pushScriptObject(L, scene, "LApiScene");
    lua_setglobal(L, "scene");

    struct Case {
        const char* expr;
        ScriptHandle handle;
    };
    const Case cases[] = {{"actor", actor}, {"scene", 0}, {"5", 0}, {"nil", 0}, {"{__object = 1}", 0}};
    for (const Case& c : cases) {
        LApiActor got(99);
        EXPECT_EQ(call(c.expr, [&](lua_State* s) {
                      const int top = lua_gettop(s);
                      got = LApiActor::popFromLua(s);
                      EXPECT_EQ(lua_gettop(s), top - 1);
                  }),
                  "")
            << c.expr;
        EXPECT_EQ(got.handle(), c.handle) << c.expr;
        EXPECT_EQ(got.m_node.children.count(), 0u);
    }
}

} // namespace
} // namespace kelvo
