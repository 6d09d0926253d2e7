/*
 * Moves numbers, strings, vectors, colours, matrices and transforms between C++ and the Lua stack.
 * The popping readers take the top value and remove it, while the field readers look into the
 * table on the top and leave it there. Composite readers are built from the field readers, and
 * composite pushers build a table field by field, mostly finishing with a metatable from
 * setValueTypeMetatable. A value of the wrong kind ends in luaKindError, which raises a Lua error
 * and does not return, so the caller must be running in a protected call and hold nothing that
 * needs a destructor.
 */
#include "engine/lua/lua_values.h"

#include "engine/lua/lua_class.h"

#include <cmath>
#include <cstdint>

namespace kelvo {

namespace {

// The top value, checked to be there.
void requireValue(lua_State* L, const char* expected) {
    // Reading index -1 of an empty stack is not valid, so this must come before the type tests
    // that use it.
    if (lua_gettop(L) < 1) {
        luaKindError(L, -1, expected);
    }
}

// lua_isnumber also accepts a string that converts to a number, so "1.5" passes and is read as
// 1.5.
void requireNumber(lua_State* L, int index, const char* expected) {
    if (lua_isnumber(L, index) == 0) {
        luaKindError(L, index, expected);
    }
}

// The field is pushed; nil pops it and gives false.
bool pushField(lua_State* L, const char* key) {
    // On true the caller owns one extra stack slot and must pop it; on false the stack is as
    // before. Only nil counts as absent: a field holding false is pushed and then fails the
    // caller's kind check.
    if (lua_gettop(L) < 1 || !lua_istable(L, -1)) {
        luaKindError(L, -1, "table");
    }
    lua_getfield(L, -1, key);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        return false;
    }
    return true;
}

// The value on the top is a table, else a kind error.
void requireTable(lua_State* L) {
    requireValue(L, "table");
    if (!lua_istable(L, -1)) {
        luaKindError(L, -1, "table");
    }
}

// For the readers that keep the caller's value for a non-table: false (and
// the value popped) unless the top is a table; nil and no value raise.
bool tableOrKeep(lua_State* L) {
    // There are three outcomes. A table stays on the stack for the caller to read and pop. Any
    // other value except nil is dropped, and the caller returns without writing its output. Nil or
    // an empty stack raises.
    requireValue(L, "table");
    if (lua_isnil(L, -1)) {
        luaKindError(L, -1, "table");
    }
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return false;
    }
    return true;
}

// "m" followed by the row digit and the column digit, in storage order.
const char* const kMatrixKeys[16] = {"m00", "m01", "m02", "m03", "m10", "m11", "m12", "m13",
                                     "m20", "m21", "m22", "m23", "m30", "m31", "m32", "m33"};

// Clamps to 0 to 255 and cuts the fraction: 0.5 gives 127.5 and so 127. The test is written as a
// negation so that NaN, which fails every comparison, takes the first branch and never reaches the
// cast, where its conversion would be undefined.
u32 colorByte(f32 channel) {
    if (!(channel < 1.0f)) { // 1 and above, and NaN
        return 255u;
    }
    if (channel < 0.0f) {
        return 0u;
    }
    return static_cast<u32>(channel * 255.0f);
}

// 1/255 to seven significant digits, the inverse of the scale in colorByte.
constexpr f32 kByteToUnit = 0.003921569f;

} // namespace

void luaPopVector2(lua_State* L, Vector2* out) {
    requireTable(L);
    // Starts from the caller's value, so a missing field keeps what was there: {x = 3} over (1, 2)
    // gives (3, 2). Working on a copy also means that an error in a later field leaves the output
    // untouched. The other vector readers, the quaternion and the matrix do the same.
    Vector2 v = *out;
    luaGetFloatField(L, "x", &v.x);
    luaGetFloatField(L, "y", &v.y);
    *out = v;
    lua_pop(L, 1);
}

void luaPopVector4(lua_State* L, Vector4* out) {
    requireTable(L);
    Vector4 v = *out;
    luaGetFloatField(L, "x", &v.x);
    luaGetFloatField(L, "y", &v.y);
    luaGetFloatField(L, "z", &v.z);
    luaGetFloatField(L, "w", &v.w);
    *out = v;
    lua_pop(L, 1);
}

void luaPopQuaternion(lua_State* L, Quaternion* out) {
    // Unlike the vector readers, a number, string or boolean here is not an error: it is popped
    // and the caller's quaternion stays as it was.
    if (!tableOrKeep(L)) {
        return;
    }
    Quaternion q = *out;
    luaGetFloatField(L, "x", &q.x);
    luaGetFloatField(L, "y", &q.y);
    luaGetFloatField(L, "z", &q.z);
    luaGetFloatField(L, "w", &q.w);
    *out = q;
    lua_pop(L, 1);
}

void luaPopColor(lua_State* L, u32* rgba) {
    if (!tableOrKeep(L)) {
        return;
    }
    // Missing channels count as 0 and do not keep the caller's value, so {r = 1, g = 0.5} gives
    // 0xFF7F0000, with alpha 0. Red is in the highest byte and alpha in the lowest.
    f32 channels[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    luaGetFloatField(L, "r", &channels[0]);
    luaGetFloatField(L, "g", &channels[1]);
    luaGetFloatField(L, "b", &channels[2]);
    luaGetFloatField(L, "a", &channels[3]);
    *rgba = colorByte(channels[0]) << 24 | colorByte(channels[1]) << 16 | colorByte(channels[2]) << 8 |
            colorByte(channels[3]);
    lua_pop(L, 1);
}

void luaPopMatrix4(lua_State* L, Matrix4* out) {
    if (!tableOrKeep(L)) {
        return;
    }
    Matrix4 m = *out;
    // Each key is found by its storage index: i = 6 reads "m12", which is row 1, column 2.
    for (u32 i = 0; i < 16; ++i) {
        luaGetFloatField(L, kMatrixKeys[i], &m.m[i]);
    }
    *out = m;
    lua_pop(L, 1);
}

// Formats what was found at index, or "no value" when the index lies outside the stack. For -1 on
// an empty stack, 1 <= 0 is false, so luaL_typename is not asked about a slot that does not exist.
void luaKindError(lua_State* L, int index, const char* expected) {
    const int top = lua_gettop(L);
    const bool present = index > 0 ? index <= top : -index <= top;
    luaL_error(L, "%s expected, got %s", expected, present ? luaL_typename(L, index) : "no value");
    // luaL_error does not return, but its declared type is int; this tells the compiler that
    // control ends here.
    __builtin_unreachable();
}

// Drops the fraction, limits the value to 64 bits and keeps the low 32 bits, so large values wrap
// instead of stopping at the i32 limits: 4294967297 gives 1 and 3000000000 gives -1294967296. NaN
// gives 0. From 2^63 upwards the result is -1, the low half of INT64_MAX, and below -2^63 it is 0.
// The range tests come first because casting an out-of-range double is undefined.
i32 luaNumberToInt(lua_Number value) {
    i64 wide = 0;
    if (std::isnan(value)) {
        wide = 0;
    } else if (value >= 9223372036854775808.0) {
        wide = INT64_MAX;
    } else if (value < -9223372036854775808.0) {
        wide = INT64_MIN;
    } else {
        wide = static_cast<i64>(value);
    }
    return static_cast<i32>(static_cast<u32>(static_cast<u64>(wide)));
}

f32 luaPopNumber(lua_State* L) {
    requireValue(L, "number");
    requireNumber(L, -1, "number");
    const f32 value = static_cast<f32>(lua_tonumber(L, -1));
    lua_pop(L, 1);
    return value;
}

void luaPopFloat(lua_State* L, f32* out) { *out = luaPopNumber(L); }

i32 luaPopInteger(lua_State* L) {
    requireValue(L, "number");
    requireNumber(L, -1, "number");
    // Converts straight from Lua's double, not through luaPopNumber, whose f32 cannot hold every
    // integer above 2^24: 16777217 would arrive as 16777216.
    const i32 value = luaNumberToInt(lua_tonumber(L, -1));
    lua_pop(L, 1);
    return value;
}

void luaPopString(lua_State* L, String* out) {
    requireValue(L, "string");
    // Numbers pass this test too, and lua_tostring turns them into text in their stack slot. The
    // text belongs to Lua, so it is assigned before the pop.
    if (lua_isstring(L, -1) == 0) {
        luaKindError(L, -1, "string");
    }
    out->assign(lua_tostring(L, -1));
    lua_pop(L, 1);
}

bool luaPopBool(lua_State* L) {
    requireValue(L, "boolean");
    // Does not follow Lua's truth rule: only the boolean true gives true, while numbers, strings,
    // tables and nil give false without an error. Only an empty stack raises.
    const bool value = lua_isboolean(L, -1) && lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    return value;
}

void luaPopVector3(lua_State* L, Vector3* out) {
    requireValue(L, "table");
    if (!lua_istable(L, -1)) {
        luaKindError(L, -1, "table");
    }
    Vector3 v = *out;
    luaGetFloatField(L, "x", &v.x);
    luaGetFloatField(L, "y", &v.y);
    luaGetFloatField(L, "z", &v.z);
    *out = v;
    lua_pop(L, 1);
}

void luaGetSRT(lua_State* L, SRT* out) {
    requireValue(L, "table");
    if (!lua_istable(L, -1)) {
        luaKindError(L, -1, "table");
    }
    // Starts from srtIdentity, not from the caller's value, so absent parts are reset instead of
    // kept.
    SRT srt = srtIdentity();
    luaGetVector3Field(L, "position", &srt.position);
    // A rotation that is missing or not a table is ignored, whereas a position or scale that is
    // present but not a table raises.
    if (luaFieldIsTable(L, "rotation")) {
        luaGetFloatField(L, "x", &srt.rotation.x);
        luaGetFloatField(L, "y", &srt.rotation.y);
        luaGetFloatField(L, "z", &srt.rotation.z);
        luaGetFloatField(L, "w", &srt.rotation.w);
    }
    // luaFieldIsTable leaves the field on the stack whatever its answer, so this pop belongs to
    // both cases. Without it the scale would be looked up in the rotation.
    lua_pop(L, 1);
    luaGetVector3Field(L, "scale", &srt.scale);
    *out = srt;
    lua_pop(L, 1);
}

// Returns false and leaves the output alone when the field is nil, so the caller's value acts as
// the default. The lookup honours "__index", so a value inherited through a metatable counts as
// present.
bool luaGetFloatField(lua_State* L, const char* key, f32* out) {
    if (!pushField(L, key)) {
        return false;
    }
    requireNumber(L, -1, "number");
    *out = static_cast<f32>(lua_tonumber(L, -1));
    lua_pop(L, 1);
    return true;
}

bool luaGetIntField(lua_State* L, const char* key, i32* out) {
    if (!pushField(L, key)) {
        return false;
    }
    requireNumber(L, -1, "number");
    *out = luaNumberToInt(lua_tonumber(L, -1));
    lua_pop(L, 1);
    return true;
}

bool luaGetStringField(lua_State* L, const char* key, String* out) {
    if (!pushField(L, key)) {
        return false;
    }
    if (lua_isstring(L, -1) == 0) {
        luaKindError(L, -1, "string");
    }
    // lua_tostring may convert a number in place, but it works on the pushed copy, so the script's
    // table keeps its number.
    out->assign(lua_tostring(L, -1));
    lua_pop(L, 1);
    return true;
}

bool luaGetVector3Field(lua_State* L, const char* key, Vector3* out) {
    if (!pushField(L, key)) {
        return false;
    }
    if (!lua_istable(L, -1)) {
        luaKindError(L, -1, "table");
    }
    // The nested table is now on the top, so the same field readers work on it; the pop below
    // brings the outer table back.
    Vector3 v = *out;
    luaGetFloatField(L, "x", &v.x);
    luaGetFloatField(L, "y", &v.y);
    luaGetFloatField(L, "z", &v.z);
    *out = v;
    lua_pop(L, 1);
    return true;
}

bool luaFieldIsTable(lua_State* L, const char* key) {
    if (lua_gettop(L) < 1 || !lua_istable(L, -1)) {
        luaKindError(L, -1, "table");
    }
    lua_getfield(L, -1, key);
    return lua_istable(L, -1);
}

// Expects the target table on the top and leaves it there. Widening keeps the f32's exact value,
// so 0.1f appears in a script as about 0.1000000015, not as 0.1.
void luaSetNumberField(lua_State* L, const char* key, f32 value) {
    lua_pushnumber(L, static_cast<lua_Number>(value));
    lua_setfield(L, -2, key);
}

void luaSetIntField(lua_State* L, const char* key, i32 value) {
    lua_pushnumber(L, static_cast<lua_Number>(value));
    lua_setfield(L, -2, key);
}

void luaSetArrayNumber(lua_State* L, i32 i, f32 value) {
    // The key as a number, so i + 1 cannot overflow.
    lua_pushnumber(L, static_cast<lua_Number>(i) + 1.0);
    // With the key and the value pushed, the table is at -3. Index 0 is stored under key 1, Lua's
    // first array position.
    lua_pushnumber(L, static_cast<lua_Number>(value));
    lua_rawset(L, -3);
}

void luaPushString(lua_State* L, const String& text) { lua_pushstring(L, text.text()); }

void luaPushVector2(lua_State* L, const Vector2& v) {
    lua_createtable(L, 0, 2);
    luaSetNumberField(L, "x", v.x);
    luaSetNumberField(L, "y", v.y);
    // Done last, so the fields are set on a plain table, before any "__newindex" of the class
    // could take part. It raises when the scripts have not defined the global class table.
    setValueTypeMetatable(L, "Vector2");
}

void luaPushVector3(lua_State* L, const Vector3& v) {
    lua_createtable(L, 0, 3);
    luaSetNumberField(L, "x", v.x);
    luaSetNumberField(L, "y", v.y);
    luaSetNumberField(L, "z", v.z);
    setValueTypeMetatable(L, "Vector3");
}

void luaPushVector4(lua_State* L, const Vector4& v) {
    lua_createtable(L, 0, 4);
    luaSetNumberField(L, "x", v.x);
    luaSetNumberField(L, "y", v.y);
    luaSetNumberField(L, "z", v.z);
    luaSetNumberField(L, "w", v.w);
    setValueTypeMetatable(L, "Vector4");
}

void luaPushQuaternion(lua_State* L, const Quaternion& q) {
    lua_createtable(L, 0, 4);
    luaSetNumberField(L, "x", q.x);
    luaSetNumberField(L, "y", q.y);
    luaSetNumberField(L, "z", q.z);
    luaSetNumberField(L, "w", q.w);
    setValueTypeMetatable(L, "Quaternion");
}

void luaPushColor(lua_State* L, u32 rgba) {
    lua_createtable(L, 0, 4);
    // Each byte is shifted down and scaled to 0 to 1: 0x33 is 51 and gives about 0.2.
    luaSetNumberField(L, "r", static_cast<f32>(rgba >> 24) * kByteToUnit);
    luaSetNumberField(L, "g", static_cast<f32>(rgba >> 16 & 0xFFu) * kByteToUnit);
    luaSetNumberField(L, "b", static_cast<f32>(rgba >> 8 & 0xFFu) * kByteToUnit);
    luaSetNumberField(L, "a", static_cast<f32>(rgba & 0xFFu) * kByteToUnit);
    setValueTypeMetatable(L, "Color");
}

void luaPushMatrix4(lua_State* L, const Matrix4& m) {
    lua_createtable(L, 0, 16);
    for (u32 i = 0; i < 16; ++i) {
        luaSetNumberField(L, kMatrixKeys[i], m.m[i]);
    }
    setValueTypeMetatable(L, "Matrix4");
}

// Turns centre and half extent into two corners: centre 1 with half extent 2 gives min -1 and max
// 3 on that axis.
void luaPushBounds(lua_State* L, const Box& box) {
    const Vector3& c = box.centre;
    const Vector3& h = box.halfExtent;
    lua_createtable(L, 0, 2);
    luaPushVector3(L, {c.x - h.x, c.y - h.y, c.z - h.z});
    lua_setfield(L, -2, "min");
    luaPushVector3(L, {c.x + h.x, c.y + h.y, c.z + h.z});
    lua_setfield(L, -2, "max");
    setValueTypeMetatable(L, "Bounds");
}

void luaPushFrustum(lua_State* L, const Plane planes[6], const Vector3 points[8]) {
    // Arrays from index 2, as the debug-draw frustum reads them back.
    lua_createtable(L, 0, 2);
    // Room for indices up to 9, since the eight points occupy 2 to 9. The planes below occupy 2 to
    // 7 in the same way, and index 1 stays nil in both arrays.
    lua_createtable(L, 9, 0);
    for (int i = 0; i < 8; ++i) {
        luaPushVector3(L, points[i]);
        lua_rawseti(L, -2, i + 2);
    }
    lua_setfield(L, -2, "points");
    lua_createtable(L, 7, 0);
    for (int i = 0; i < 6; ++i) {
        luaPushVector4(L, {planes[i].normal.x, planes[i].normal.y, planes[i].normal.z, planes[i].d});
        lua_rawseti(L, -2, i + 2);
    }
    // The outer table is left without a metatable, unlike the bounds and the transform; only the
    // vectors inside the arrays have one.
    lua_setfield(L, -2, "planes");
}

void luaPushSRT(lua_State* L, const SRT& srt) {
    lua_createtable(L, 0, 3);
    luaPushVector3(L, srt.position);
    // Each nested push leaves one finished table on top, and lua_setfield moves it into the outer
    // table at -2. The keys are the ones luaGetSRT reads back.
    lua_setfield(L, -2, "position");
    luaPushQuaternion(L, srt.rotation);
    lua_setfield(L, -2, "rotation");
    luaPushVector3(L, srt.scale);
    lua_setfield(L, -2, "scale");
    setValueTypeMetatable(L, "SRT");
}

} // namespace kelvo
