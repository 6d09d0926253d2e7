/*
 * Checks how C++ values cross the Lua stack: readers that pop or look up numbers, strings,
 * vectors, colors, matrices and actors, and pushers that build the matching Lua tables. Most
 * checks go through call(), which evaluates a Lua expression and hands the results to a C++ body
 * running inside lua_pcall, so a raised error comes back as text instead of ending the test.
 * Bodies report through captured variables or through Lua globals that a later script chunk
 * inspects. The fixture must have defined the value-type globals first, because pushers use them
 * as metatables and raise when one is missing.
 */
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

// Runs the Body whose address is upvalue 1. The pointer refers to the parameter of call(), so this
// closure must not be kept or run after call() returns. Returning 0 means that whatever the body
// leaves on the stack is discarded.
int probe(lua_State* L) {
    (*static_cast<Body*>(lua_touserdata(L, lua_upvalueindex(1))))(L);
    return 0;
}

// A sandboxed state whose scripts define the value types, as a story does.
class LuaValuesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tables are empty because the pushers only need them to exist. Tests that push
        // Vector2, Vector4, Color, Matrix4 or Bounds must define those globals themselves.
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
        // Everything below is measured against this height, so call() also works when earlier
        // chunks have left values on the stack.
        const int base = lua_gettop(L);
        lua_pushlightuserdata(L, &body);
        lua_pushcclosure(L, probe, 1);
        int count = 0;
        // An empty expr leaves the argument count at 0, which is how a test asks for "no value".
        // That differs from "nil", which passes one argument.
        if (expr[0] != 0) {
            const std::string chunk = std::string("return ") + expr;
            EXPECT_EQ(luaL_loadstring(L, chunk.c_str()), 0) << chunk;
            // LUA_MULTRET keeps every value of the expression list, so expr decides how many
            // arguments the body sees.
            EXPECT_EQ(lua_pcall(L, 0, LUA_MULTRET, 0), 0) << lua_tostring(L, -1);
            // The 1 is the closure pushed above. With base 0 and expr "5", the closure is at 1 and
            // the value at 2, so count is 2 - 0 - 1 = 1.
            count = lua_gettop(L) - base - 1;
        }
        std::string error;
        if (lua_pcall(L, count, 0, 0) != 0) {
            // An error object that is neither a string nor a number has no text, and a std::string
            // must not be built from null, hence "?". The text is copied before the pop because
            // Lua owns the memory behind the pointer.
            error = lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "?";
            lua_pop(L, 1);
        }
        // lua_pcall removes the closure and its arguments whether or not it fails, and the error
        // message was popped above, so the stack must be back at its starting height.
        EXPECT_EQ(lua_gettop(L), base);
        return error;
    }

    // Owns the Lua state that L points into. L is null until SetUp runs and must not be used once
    // the fixture is gone.
    LuaState m_state{"test", nullptr};
    lua_State* L = nullptr;
};

TEST_F(LuaValuesTest, NumberReadersConvertNumbersAndNumericStringsAndPopOne) {
    struct Case {
        const char* expr;
        f32 number;
    };
    // 12.5 and -3 are exact in binary floating point, so plain equality is enough. The quoted 12.5
    // pins the string-to-number conversion, and 1/0 shows that infinity passes through unclamped.
    const Case cases[] = {{"12.5", 12.5f}, {"'12.5'", 12.5f}, {"-3", -3.0f}, {"1/0", INFINITY}};
    for (const Case& c : cases) {
        f32 got = 0.0f;
        EXPECT_EQ(call(c.expr, [&](lua_State* s) {
                      lua_pushnil(s); // the value under it must survive
                      // Moves the nil beneath the argument: [value] becomes [nil, value]. If the
                      // reader popped two values or none, the height or the nil check after it
                      // would fail.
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
        // The pointer form must give the same result as the returning form.
        EXPECT_EQ(call(c.expr, [&](lua_State* s) { luaPopFloat(s, &stored); }), "");
        EXPECT_EQ(stored, c.number);
    }
}

// Messages are matched by substring, so any prefix that Lua adds, such as a position or argument
// number, is not pinned. Only the expected and the actual kind are.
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
    // luaPopBool accepts a value of any kind, nil included, and raises only when there is no
    // argument at all.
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
    // popFromLua follows the same rule: a wrong value gives a null handle, as the actor test below
    // shows, and only a missing argument raises.
    EXPECT_NE(call("", [](lua_State* s) { LApiActor::popFromLua(s); }).find("Actor expected"),
              std::string::npos);
}

// Some cases traced: 2^32 + 5 is 4294967301, whose low 32 bits are 5. 1e300 saturates to
// 0x7FFFFFFFFFFFFFFF, whose low half is all ones, so -1. -1e300 saturates to 0x8000000000000000,
// whose low half is 0. 2^31 keeps only bit 31, which as an i32 is INT32_MIN. NaN gives 0.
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
        // 12345 is not an expected result of any case, so a reader that returned without writing
        // would be caught.
        i32 got = 12345;
        EXPECT_EQ(call(c.expr, [&](lua_State* s) { got = luaPopInteger(s); }), "") << c.expr;
        EXPECT_EQ(got, c.value) << c.expr;
        i32 field = 12345;
        // Wraps the same expression as a field, for example {n = 2^32 + 5}, so the field reader is
        // held to the same conversion as the stack reader.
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
    // Numbers are accepted and arrive as the text Lua gives them. The empty string must still
    // replace "old", so emptiness is not treated as absence.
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
    // Only the boolean true reads as true. This is stricter than Lua's own truth test, under which
    // 1, 'true' and {} all count as true.
    const BoolCase bools[] = {{"true", true}, {"false", false}, {"nil", false},
                              {"1", false},   {"'true'", false}, {"{}", false}};
    for (const BoolCase& c : bools) {
        // Starts at the opposite of the expected value, so the check proves that the reader's
        // result was stored.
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
    // The nines mark what the reader left alone: {x = 1} turns (9, 9, 9) into (1, 9, 9).
    Vector3 v{9, 9, 9};
    EXPECT_EQ(call("{x = 1}", [&](lua_State* s) { luaPopVector3(s, &v); }), "");
    EXPECT_EQ(v.x, 1.0f);
    EXPECT_EQ(v.y, 9.0f);
    EXPECT_EQ(v.z, 9.0f);
    EXPECT_NE(call("{x = 'a'}", [&](lua_State* s) { luaPopVector3(s, &v); }).find("number expected, got string"),
              std::string::npos);

    // Unlike luaPopVector3, luaGetSRT does not keep the caller's parts: what the table lacks comes
    // from the identity. A rotation that is not a table is ignored as well.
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
        // Compares whole structs byte by byte, so it covers every component at once and is
        // stricter than ==, which would accept -0 for 0.
        EXPECT_EQ(std::memcmp(&srt, &srtIdentity(), sizeof(SRT)), 0) << expr;
    }
    // A position that is not a table raises, whereas such a rotation in the cases above falls back
    // to the identity.
    EXPECT_NE(call("{position = 5}", [](lua_State* s) {
                  SRT srt;
                  luaGetSRT(s, &srt);
              }).find("table expected, got number"),
              std::string::npos);

    SRT srt;
    // Partial tables are laid over the identity: scale = {z = 4} leaves x at 1. The rotation
    // spells out w = 0 because the identity quaternion has w = 1, which would otherwise remain.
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
                       // For an absent field the readers return false and leave the output as it
                       // was, so callers can preset a default and read over it.
                       EXPECT_FALSE(luaGetFloatField(s, "none", &f));
                       EXPECT_FALSE(luaGetIntField(s, "none", &i));
                       EXPECT_FALSE(luaGetStringField(s, "none", &text));
                       EXPECT_FALSE(luaGetVector3Field(s, "none", &v));
                       EXPECT_EQ(f, 7.0f);
                       EXPECT_EQ(i, 7);
                       EXPECT_STREQ(text.text(), "keep");
                       EXPECT_EQ(v.x, 1.0f);
                       // The caller's table stays on top, ready for the next field, and the nil
                       // that was looked up is not left behind.
                       EXPECT_EQ(lua_gettop(s), top);

                       EXPECT_TRUE(luaGetFloatField(s, "f", &f));
                       EXPECT_TRUE(luaGetIntField(s, "i", &i));
                       EXPECT_TRUE(luaGetStringField(s, "s", &text));
                       // The field holds only y, so v goes from (1, 1, 1) to (1, 3, 1): true means
                       // that the field was present, not that every component was written.
                       EXPECT_TRUE(luaGetVector3Field(s, "v", &v));
                       EXPECT_EQ(f, 2.5f);
                       EXPECT_EQ(i, -4);
                       EXPECT_STREQ(text.text(), "8");
                       EXPECT_EQ(v.x, 1.0f);
                       EXPECT_EQ(v.y, 3.0f);
                       EXPECT_EQ(lua_gettop(s), top);

                       // Unlike the field readers, luaFieldIsTable leaves the field's value on the
                       // stack, whether it answers true or false. The caller must pop it in both
                       // cases.
                       EXPECT_TRUE(luaFieldIsTable(s, "t"));
                       EXPECT_EQ(lua_gettop(s), top + 1);
                       lua_pop(s, 1);
                       EXPECT_FALSE(luaFieldIsTable(s, "f"));
                       EXPECT_EQ(lua_gettop(s), top + 1);
                       EXPECT_EQ(lua_tonumber(s, -1), 2.5);
                       lua_pop(s, 1);
                   }),
              "");
    // A field that is present with the wrong kind raises. Only nil counts as absent.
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
    // The table is empty, so looking up x runs __index. Seeing "boom" shows that vector components
    // are read with metamethods, not raw, and that errors raised in script code reach the
    // enclosing lua_pcall.
    ASSERT_TRUE(m_state.runString("m", "raising = setmetatable({}, {__index = function() error('boom') end})"));
    EXPECT_NE(call("raising", [](lua_State* s) {
                  Vector3 v;
                  luaPopVector3(s, &v);
              }).find("boom"),
              std::string::npos);
}

TEST_F(LuaValuesTest, ArrayWritesAreRawAndFieldWritesSetNumbers) {
    // __newindex runs for every ordinary write of a new key, so the writes below can only succeed
    // if they bypass the metatable.
    ASSERT_TRUE(m_state.runString("m", "guarded = setmetatable({}, {__newindex = function() error('no') end})"));
    EXPECT_EQ(call("guarded", [](lua_State* s) {
                  const int top = lua_gettop(s);
                  for (i32 i = 0; i < 3; ++i) {
                      // The C++ index counts from 0 and the Lua key from 1: index 0 writes 10 to
                      // filled[1], index 2 writes 12 to filled[3], and key 0 stays nil.
                      luaSetArrayNumber(s, i, 10.0f + static_cast<f32>(i));
                      EXPECT_EQ(lua_gettop(s), top);
                  }
                  // lua_setglobal pops its value, so a copy is stored and the argument itself
                  // stays in place.
                  lua_pushvalue(s, -1);
                  lua_setglobal(s, "filled");
              }),
              "");
    ASSERT_TRUE(m_state.runString("check", "return filled[1] == 10 and filled[2] == 11 and filled[3] == 12 "
                                           "and filled[0] == nil and #filled == 3"));
    // runString leaves the chunk's result on the stack of L. It is read here and cleared below, so
    // later chunks start from an empty stack.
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
    // z = 1 with w = 0 differs from the identity in both components, so a swapped order or a
    // skipped write would show.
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

    // The first push worked in this same state, so the failure now shows that the global is looked
    // up on each push and not remembered. SRT and Vector3 are still defined, so the error must
    // name the nested type.
    ASSERT_TRUE(m_state.runString("undefine", "Quaternion = nil"));
    EXPECT_NE(call("", [&](lua_State* s) { luaPushSRT(s, srt); }).find("value type Quaternion is not defined"),
              std::string::npos);
}

TEST_F(LuaValuesTest, ActorReaderTakesOnlyActors) {
    // A lone null entry is the end marker, so each class registers with no methods. Only the
    // inheritance chain matters here.
    const luaL_Reg empty[] = {{nullptr, nullptr}};
    registerClass(L, "Object", empty, "LApiObject", nullptr);
    registerClass(L, "Transform", empty, "LApiTransform", "LApiObject");
    registerClass(L, "Actor", empty, "LApiActor", "LApiTransform");
    registerClass(L, "Scene", empty, "LApiScene", "LApiObject");
    // Handles come from the shared manager, which is started before any are requested.
    getObjectManager()->start();
    // Two ints supply distinct addresses. The class of each handle comes from the type record
    // passed with it, not from what the pointer refers to.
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
    // A scene shares the base LApiObject but is no actor, so it reads as 0, the null handle. The
    // plain table shows that having an __object key is not enough to pass as a script object.
    const Case cases[] = {{"actor", actor}, {"scene", 0}, {"5", 0}, {"nil", 0}, {"{__object = 1}", 0}};
    for (const Case& c : cases) {
        // Starts from a nonzero handle, so reading 0 proves that the result was assigned. The
        // child list is checked too, since the reader returns a node with no children.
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


// The value types beyond Vector3 and SRT: what each reader does with nil,
// other values and tables, each popping exactly its one value or raising.
TEST_F(LuaValuesTest, ValueTypeReaders) {
    enum Kind { kVector2, kVector4, kQuaternion, kColor, kMatrix };
    struct Case {
        Kind kind;
        const char* expr;
        const char* error; // "" when it reads
    };
    // Two policies meet here. Vector2 and Vector4 raise for anything that is not a table.
    // Quaternion, Color and Matrix4 raise for nil and for a missing argument, but accept other
    // kinds and leave the output alone. Inside a table, a component of the wrong kind raises for
    // all five.
    const Case cases[] = {
        {kVector2, "nil", "table expected, got nil"},
        {kVector2, "5", "table expected, got number"},
        {kVector2, "", "table expected, got no value"},
        {kVector2, "{x = {}}", "number expected, got table"},
        {kVector4, "nil", "table expected, got nil"},
        {kVector4, "'v'", "table expected, got string"},
        {kVector4, "{w = true}", "number expected, got boolean"},
        {kQuaternion, "nil", "table expected, got nil"},
        {kQuaternion, "5", ""},
        {kQuaternion, "'q'", ""},
        {kQuaternion, "{x = 'a'}", "number expected, got string"},
        {kColor, "nil", "table expected, got nil"},
        {kColor, "5", ""},
        {kColor, "{g = {}}", "number expected, got table"},
        {kMatrix, "nil", "table expected, got nil"},
        {kMatrix, "true", ""},
        {kMatrix, "{m33 = 'x'}", "number expected, got string"},
        {kMatrix, "", "table expected, got no value"},
    };
    for (const Case& c : cases) {
        Vector2 v2{7, 7};
        Vector4 v4{7, 7, 7, 7};
        Quaternion q{0.5f, 0.5f, 0.5f, 0.5f};
        u32 rgba = 0x12345678u;
        Matrix4 m;
        // Element 5 is m11, since elements run row by row: 1 * 4 + 1. Setting it to 7 tells an
        // untouched matrix from one reset to the identity.
        m.m[5] = 7.0f;
        const std::string error = call(c.expr, [&](lua_State* s) {
            const int top = lua_gettop(s);
            switch (c.kind) {
            case kVector2: luaPopVector2(s, &v2); break;
            case kVector4: luaPopVector4(s, &v4); break;
            case kQuaternion: luaPopQuaternion(s, &q); break;
            case kColor: luaPopColor(s, &rgba); break;
            case kMatrix: luaPopMatrix4(s, &m); break;
            }
            // Reached only when the reader returns. If it raises, control leaves the body and
            // call() checks the stack instead.
            EXPECT_EQ(lua_gettop(s), top - 1);
        });
        // All three markers are compared whatever the kind, which works because a case touches at
        // most its own variable.
        if (c.error[0] == 0) {
            EXPECT_EQ(error, "") << c.expr;
            // A value that is not a table keeps the caller's.
            EXPECT_EQ(q.w, 0.5f) << c.expr;
            EXPECT_EQ(rgba, 0x12345678u) << c.expr;
            EXPECT_EQ(m.m[5], 7.0f) << c.expr;
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.expr << ": " << error;
        }
    }

    // Tables: absent keys keep the caller's values, numeric strings count.
    Vector2 v2{7, 7};
    EXPECT_EQ(call("{y = '2'}", [&](lua_State* s) { luaPopVector2(s, &v2); }), "");
    EXPECT_EQ(v2.x, 7.0f);
    EXPECT_EQ(v2.y, 2.0f);
    Vector4 v4{7, 7, 7, 7};
    // The unknown key q is ignored even though its value is not a number. Readers look up only the
    // names they know.
    EXPECT_EQ(call("{x = 1, w = -4, q = 'ignored'}", [&](lua_State* s) { luaPopVector4(s, &v4); }), "");
    EXPECT_EQ(v4.x, 1.0f);
    EXPECT_EQ(v4.z, 7.0f);
    EXPECT_EQ(v4.w, -4.0f);
    Quaternion q{0.5f, 0.5f, 0.5f, 0.5f};
    EXPECT_EQ(call("{z = 1}", [&](lua_State* s) { luaPopQuaternion(s, &q); }), "");
    EXPECT_EQ(q.z, 1.0f);
    EXPECT_EQ(q.w, 0.5f);
    Matrix4 m;
    // The digits are row, then column, and the array is stored by rows: m03 lands at index 3, m10
    // at 4, m13 at 7 and m23 at 11. The other elements keep the identity that a new Matrix4 starts
    // with.
    EXPECT_EQ(call("{m03 = 5, m13 = 6, m23 = 7, m10 = 2}", [&](lua_State* s) { luaPopMatrix4(s, &m); }), "");
    const f32 expected[16] = {1, 0, 0, 5, 2, 1, 0, 6, 0, 0, 1, 7, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(m.m, expected, sizeof expected), 0);
}

TEST_F(LuaValuesTest, ColorsClampAndPack) {
    struct Case {
        const char* expr;
        u32 packed;
    };
    // Each channel is clamped to 0..1, scaled by 255 and truncated, with r in the top byte and a
    // in the lowest. 0.5 gives 127.5, so 0x7F; 0.25 gives 63.75, so 0x3F; 0.999 gives 254.745, so
    // 0xFE; 0.004 gives 1.02, so 0x01.
    const Case cases[] = {
        {"{r = 2, g = -1, b = 0.5}", 0xFF007F00u}, // a missing "a" is 0
        {"{r = 0/0}", 0xFF000000u},                 // NaN gives 1
        {"{r = 1}", 0xFF000000u},                   // absent channels are 0, not the default's
        {"{r = 1/0, g = -1/0, b = 1e300, a = '0.25'}", 0xFF00FF3Fu},
        {"{r = 0.999, g = 0.004, b = 1, a = 1}", 0xFE01FFFFu},
        {"{}", 0x00000000u},
        {"5", 0xFFFFFFFFu}, // a non-table keeps the default
    };
    for (const Case& c : cases) {
        // Starting from all ones separates the two outcomes: {} overwrites every channel with 0,
        // while 5 leaves the value as it is.
        u32 rgba = 0xFFFFFFFFu;
        EXPECT_EQ(call(c.expr, [&](lua_State* s) { luaPopColor(s, &rgba); }), "") << c.expr;
        EXPECT_EQ(rgba, c.packed) << c.expr << std::hex << " got " << rgba;
    }
}

TEST_F(LuaValuesTest, ValueTypePushersAndTheirGlobals) {
    ASSERT_TRUE(m_state.runString("types", "Vector2 = {} Vector4 = {} Color = {} Matrix4 = {} Bounds = {}"));
    Matrix4 m;
    for (u32 i = 0; i < 16; ++i) {
        // Sixteen different values, each exact as a float, make a transposed matrix visible: m03
        // must be 3.5 and m30 must be 12.5.
        m.m[i] = static_cast<f32>(i) + 0.5f;
    }
    Box box;
    // The arguments are center and half size, so min is (1 - 0.5, 2 - 1, 3 - 2) = (0.5, 1, 1) and
    // max is (1.5, 3, 5).
    box.set({1, 2, 3}, {0.5f, 1, 2});
    Plane planes[6];
    Vector3 points[8];
    for (int i = 0; i < 6; ++i) {
        // The normal and the distance both carry the index, so each plane can be recognised after
        // it is flattened into a Vector4 with the distance in w.
        planes[i] = {{static_cast<f32>(i), 0, 1}, -static_cast<f32>(i)};
    }
    for (int i = 0; i < 8; ++i) {
        points[i] = {static_cast<f32>(i), static_cast<f32>(10 + i), 0};
    }
    EXPECT_EQ(call("", [&](lua_State* s) {
                  luaPushVector2(s, {1, 2});
                  lua_setglobal(s, "v2");
                  luaPushVector4(s, {1, 2, 3, 4});
                  lua_setglobal(s, "v4");
                  luaPushQuaternion(s, {0, 1, 0, 0});
                  lua_setglobal(s, "q");
                  luaPushColor(s, 0x80402010u);
                  lua_setglobal(s, "c");
                  luaPushMatrix4(s, m);
                  lua_setglobal(s, "m");
                  luaPushBounds(s, box);
                  lua_setglobal(s, "bounds");
                  luaPushFrustum(s, planes, points);
                  lua_setglobal(s, "frustum");
              }),
              "");
    // Frustum arrays start at Lua key 2: C++ index i lands at i + 2, so planes[7] is plane 5 and
    // points[9] is point 7, while key 1 stays nil. Vector2 was defined empty, so its __index shows
    // that pushing makes the global its own lookup table. Color channels need near() because
    // fractions such as 128/255 are not exact.
    ASSERT_TRUE(m_state.runString(
        "check",
        "local function near(a, b) return math.abs(a - b) < 1e-5 end\n"
        "return getmetatable(v2) == Vector2 and v2.y == 2 and getmetatable(v4) == Vector4 and v4.w == 4\n"
        " and getmetatable(q) == Quaternion and q.y == 1 and q.w == 0 and Vector2.__index == Vector2\n"
        " and getmetatable(c) == Color and near(c.r, 0.50196) and near(c.g, 0.25098)\n"
        " and near(c.b, 0.12549) and near(c.a, 0.0627451)\n"
        " and getmetatable(m) == Matrix4 and m.m00 == 0.5 and m.m03 == 3.5 and m.m13 == 7.5\n"
        " and m.m23 == 11.5 and m.m30 == 12.5 and m.m33 == 15.5\n"
        " and getmetatable(bounds) == Bounds and getmetatable(bounds.min) == Vector3\n"
        " and bounds.min.x == 0.5 and bounds.min.y == 1 and bounds.min.z == 1\n"
        " and bounds.max.x == 1.5 and bounds.max.y == 3 and bounds.max.z == 5\n"
        " and getmetatable(frustum) == nil and getmetatable(frustum.points) == nil\n"
        " and getmetatable(frustum.planes) == nil and frustum.points[1] == nil\n"
        " and frustum.points[2].x == 0 and frustum.points[2].y == 10 and frustum.points[9].x == 7\n"
        " and frustum.points[10] == nil and getmetatable(frustum.points[2]) == Vector3\n"
        " and frustum.planes[1] == nil and frustum.planes[8] == nil\n"
        " and frustum.planes[7].x == 5 and frustum.planes[7].w == -5 and frustum.planes[7].z == 1\n"
        " and getmetatable(frustum.planes[2]) == Vector4"));
    EXPECT_TRUE(lua_toboolean(L, -1));
    lua_settop(L, 0);

    // Pushed values read back as they went out.
    Matrix4 back;
    EXPECT_EQ(call("m", [&](lua_State* s) { luaPopMatrix4(s, &back); }), "");
    EXPECT_EQ(std::memcmp(back.m, m.m, sizeof m.m), 0);
    u32 rgba = 0;
    // The reader truncates, so a channel that came back slightly low would lose a step, 128
    // becoming 127. Equality pins that these four bytes survive the round trip.
    EXPECT_EQ(call("c", [&](lua_State* s) { luaPopColor(s, &rgba); }), "");
    EXPECT_EQ(rgba, 0x80402010u);
    Vector4 v4;
    EXPECT_EQ(call("v4", [&](lua_State* s) { luaPopVector4(s, &v4); }), "");
    EXPECT_EQ(v4.z, 3.0f);

    // Each pusher raises when the scripts have not defined its global.
    struct Pusher {
        const char* global;
        Body push;
    };
    // The frustum appears twice because it needs two globals: Vector3 for its points and Vector4
    // for its planes.
    const Pusher pushers[] = {
        {"Vector2", [](lua_State* s) { luaPushVector2(s, {}); }},
        {"Vector4", [](lua_State* s) { luaPushVector4(s, {}); }},
        {"Quaternion", [](lua_State* s) { luaPushQuaternion(s, {}); }},
        {"Color", [](lua_State* s) { luaPushColor(s, 0); }},
        {"Matrix4", [](lua_State* s) { luaPushMatrix4(s, {}); }},
        {"Bounds", [&](lua_State* s) { luaPushBounds(s, box); }},
        {"Vector3", [&](lua_State* s) { luaPushFrustum(s, planes, points); }},
        {"Vector4", [&](lua_State* s) { luaPushFrustum(s, planes, points); }},
    };
    for (const Pusher& p : pushers) {
        // The table is kept in the global "saved" and put back after the check, so each case lacks
        // exactly one type and the error can only name that one.
        const std::string undefine = std::string("saved = ") + p.global + "; " + p.global + " = nil";
        ASSERT_TRUE(m_state.runString("undefine", undefine.c_str()));
        const std::string expected = std::string("value type ") + p.global + " is not defined";
        EXPECT_NE(call("", p.push).find(expected), std::string::npos) << p.global;
        const std::string restore = std::string(p.global) + " = saved";
        ASSERT_TRUE(m_state.runString("restore", restore.c_str()));
    }
}

} // namespace
} // namespace kelvo
