#include "engine/lua/lua_values.h"

#include "engine/lua/lua_class.h"

#include <cmath>
#include <cstdint>

namespace kelvo {

namespace {

// The top value, checked to be there.
void requireValue(lua_State* L, const char* expected) {
    if (lua_gettop(L) < 1) {
        luaKindError(L, -1, expected);
    }
}

void requireNumber(lua_State* L, int index, const char* expected) {
    if (lua_isnumber(L, index) == 0) {
        luaKindError(L, index, expected);
    }
}

// The field is pushed; nil pops it and gives false.
bool pushField(lua_State* L, const char* key) {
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

void pushQuaternion(lua_State* L, const Quaternion& q) {
    lua_createtable(L, 0, 4);
    luaSetNumberField(L, "x", q.x);
    luaSetNumberField(L, "y", q.y);
    luaSetNumberField(L, "z", q.z);
    luaSetNumberField(L, "w", q.w);
    setValueTypeMetatable(L, "Quaternion");
}

} // namespace

void luaKindError(lua_State* L, int index, const char* expected) {
    const int top = lua_gettop(L);
    const bool present = index > 0 ? index <= top : -index <= top;
    luaL_error(L, "%s expected, got %s", expected, present ? luaL_typename(L, index) : "no value");
    __builtin_unreachable();
}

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
    const i32 value = luaNumberToInt(lua_tonumber(L, -1));
    lua_pop(L, 1);
    return value;
}

void luaPopString(lua_State* L, String* out) {
    requireValue(L, "string");
    if (lua_isstring(L, -1) == 0) {
        luaKindError(L, -1, "string");
    }
    out->assign(lua_tostring(L, -1));
    lua_pop(L, 1);
}

bool luaPopBool(lua_State* L) {
    requireValue(L, "boolean");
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
    SRT srt = srtIdentity();
    luaGetVector3Field(L, "position", &srt.position);
    if (luaFieldIsTable(L, "rotation")) {
        luaGetFloatField(L, "x", &srt.rotation.x);
        luaGetFloatField(L, "y", &srt.rotation.y);
        luaGetFloatField(L, "z", &srt.rotation.z);
        luaGetFloatField(L, "w", &srt.rotation.w);
    }
    lua_pop(L, 1);
    luaGetVector3Field(L, "scale", &srt.scale);
    *out = srt;
    lua_pop(L, 1);
}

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
    lua_pushnumber(L, static_cast<lua_Number>(value));
    lua_rawset(L, -3);
}

void luaPushString(lua_State* L, const String& text) { lua_pushstring(L, text.text()); }

void luaPushVector3(lua_State* L, const Vector3& v) {
    lua_createtable(L, 0, 3);
    luaSetNumberField(L, "x", v.x);
    luaSetNumberField(L, "y", v.y);
    luaSetNumberField(L, "z", v.z);
    setValueTypeMetatable(L, "Vector3");
}

void luaPushSRT(lua_State* L, const SRT& srt) {
    lua_createtable(L, 0, 3);
    luaPushVector3(L, srt.position);
    lua_setfield(L, -2, "position");
    pushQuaternion(L, srt.rotation);
    lua_setfield(L, -2, "rotation");
    luaPushVector3(L, srt.scale);
    lua_setfield(L, -2, "scale");
    setValueTypeMetatable(L, "SRT");
}

} // namespace kelvo
