#include "engine/lua/lapi/lapiactor.h"
#include "engine/lua/lapi/lapitransform.h"
#include "engine/lua/lua_values.h"

namespace kelvo {

KELVO_DEFINE_TYPE(LApiActor, "LApiActor", LApiTransform::typeRecord())

LApiActor LApiActor::popFromLua(lua_State* L) {
    if (lua_gettop(L) < 1) {
        luaKindError(L, -1, "Actor");
    }
    return LApiActor(toScriptHandle(L, "LApiActor"));
}

const luaL_Reg kActorMethods[] = {
    {nullptr, nullptr},
};

} // namespace kelvo
