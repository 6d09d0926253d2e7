/*
 * Raises the count error; both numbers include a method's self, as in "4 arguments expected, got
 * 3".
 */
#include "engine/lua/lua_binding.h"

namespace kelvo {

void luaArgumentCountError(lua_State* L, int required) {
    luaL_error(L, "%d arguments expected, got %d", required, lua_gettop(L));
    __builtin_unreachable();
}

} // namespace kelvo
