#pragma once
// How every binding reads its arguments and writes its results, so the script
// API behaves the same everywhere. Arguments are read from the top of the
// stack downward (the last argument first); each reader pops exactly the
// value it read. A missing argument or a value of the wrong kind raises a Lua
// error in the calling script ("number expected, got table"); nothing is
// converted silently except by luaPopBool.

#include "engine/core/math.h"
#include "engine/core/string.h"
#include "engine/core/types.h"

#include <lua.hpp>

namespace kelvo {

// A number, or a string that converts to one.
f32 luaPopNumber(lua_State* L);
void luaPopFloat(lua_State* L, f32* out);
// Truncated toward zero into 64 bits (saturating, NaN gives 0), then the low
// 32 bits, so no number is undefined to convert.
i32 luaPopInteger(lua_State* L);
// A string, or a number as its text (7 gives "7").
void luaPopString(lua_State* L, String* out);
// Any value: true only for the boolean true.
bool luaPopBool(lua_State* L);
// A table; a missing x, y or z keeps that component of out.
void luaPopVector3(lua_State* L, Vector3* out);
// Tables {x, y} and {x, y, z, w}; a missing key keeps that component of out.
void luaPopVector2(lua_State* L, Vector2* out);
void luaPopVector4(lua_State* L, Vector4* out);
// A table {x, y, z, w} (w the scalar part), missing keys keeping out's. nil
// raises; any other value that is not a table leaves out as it was.
void luaPopQuaternion(lua_State* L, Quaternion* out);
// A table {r, g, b, a} of 0..1 channels packed as 0xRRGGBBAA: each channel
// clamped (1 and above, and NaN, give 255; below 0 gives 0), times 255,
// truncated. A missing channel is 0 whatever rgba held. nil raises; any
// other value that is not a table leaves rgba as it was.
void luaPopColor(lua_State* L, u32* rgba);
// A table of "m00" .. "m33" ("m", row, column; translation in m03, m13,
// m23), missing keys keeping out's. nil raises; any other value that is not
// a table leaves out as it was.
void luaPopMatrix4(lua_State* L, Matrix4* out);
// A table {position, rotation, scale}; out starts as the identity, a missing
// part keeps it, and a "rotation" that is not a table is ignored.
void luaGetSRT(lua_State* L, SRT* out);

// Field readers on the table on the top, which stays there. A nil field
// gives false and leaves out untouched; a field of the wrong kind raises.
bool luaGetFloatField(lua_State* L, const char* key, f32* out);
bool luaGetIntField(lua_State* L, const char* key, i32* out);
bool luaGetStringField(lua_State* L, const char* key, String* out);
bool luaGetVector3Field(lua_State* L, const char* key, Vector3* out);
// Pushes the field (it stays pushed) and tells whether it is a table.
bool luaFieldIsTable(lua_State* L, const char* key);

// Writers into the table on the top of the stack, which stays there.
void luaSetNumberField(lua_State* L, const char* key, f32 value);
void luaSetIntField(lua_State* L, const char* key, i32 value);
// A raw set at i + 1, so positions 0, 1, 2 ... fill a Lua array from 1.
void luaSetArrayNumber(lua_State* L, i32 i, f32 value);

// Pushers. The value-type tables take the metatables the scripts defined
// (the globals Vector2, Vector3, Vector4, Quaternion, Color, Matrix4, SRT,
// Bounds); a missing one is a Lua error.
void luaPushString(lua_State* L, const String& text);
void luaPushVector2(lua_State* L, const Vector2& v);
void luaPushVector3(lua_State* L, const Vector3& v);
void luaPushVector4(lua_State* L, const Vector4& v);
void luaPushQuaternion(lua_State* L, const Quaternion& q);
// {r, g, b, a}, each byte of 0xRRGGBBAA times 1/255.
void luaPushColor(lua_State* L, u32 rgba);
void luaPushMatrix4(lua_State* L, const Matrix4& m);
void luaPushSRT(lua_State* L, const SRT& srt);
// {min, max} (Vector3 tables) of the box's corners, metatable Bounds.
void luaPushBounds(lua_State* L, const Box& box);
// {points = Vector3 tables at 2 .. 9, planes = Vector4 tables {x, y, z, w}
// at 2 .. 7}; the outer table and the two arrays have no metatable. planes
// and points in the order of the frustum record (six planes, eight corners).
void luaPushFrustum(lua_State* L, const Plane planes[6], const Vector3 points[8]);

// The number conversion of luaPopInteger, for bindings that read numbers
// some other way.
i32 luaNumberToInt(lua_Number value);

// Raises "<expected> expected, got <kind of the value at index>"; never
// returns. An index outside the stack reads as "no value".
[[noreturn]] void luaKindError(lua_State* L, int index, const char* expected);

} // namespace kelvo
