#pragma once
// Script classes of actors (model instances): their reference classes and
// method tables ({name, function} pairs ending with an empty pair). Bindings
// fill the tables; until then each class is an empty table.

#include "engine/lua/lua_class.h"

namespace kelvo {

class LApiActor : public LApiObject {
public:
    KELVO_DECLARE_TYPE();
    LApiActor() = default;
    explicit LApiActor(ScriptHandle h) : LApiObject(h) {}

    // Pops one value: the reference of an Actor script object (or of a
    // class derived from it), with no children; the null handle for any
    // other value. An empty stack is a missing argument and raises.
    static LApiActor popFromLua(lua_State* L);
};

extern const luaL_Reg kActorMethods[];

} // namespace kelvo
