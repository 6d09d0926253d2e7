#pragma once
// A whole-number parameter kept in 64 bits, for indices and counts that a
// binding range-checks itself: 2^32 + 1 must not pass as 1, which the usual
// 32-bit integer parameter would make of it.

#include "engine/lua/lua_binding.h"

#include <cmath>

namespace kelvo {

struct LuaWide {
    i64 value = 0;
};

// Truncated toward zero, saturating at the 64-bit range; NaN gives 0.
inline i64 luaNumberToWide(lua_Number n) {
    if (std::isnan(n)) {
        return 0;
    }
    if (n >= 9223372036854775808.0) {
        return INT64_MAX;
    }
    if (n < -9223372036854775808.0) {
        return INT64_MIN;
    }
    return static_cast<i64>(n);
}

// The 64-bit value clamped into the 32-bit range.
inline i32 clampToI32(i64 v) {
    return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<i32>(v));
}

template <>
struct LuaArgument<LuaWide> {
    static void pop(lua_State* L, LuaWide& v) {
        if (lua_isnumber(L, -1) == 0) {
            luaKindError(L, -1, "number");
        }
        v.value = luaNumberToWide(lua_tonumber(L, -1));
        lua_pop(L, 1);
    }
};

} // namespace kelvo
