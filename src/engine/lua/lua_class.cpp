/*
 * Ties Lua tables to engine handles. registerClass links a global class table and a registry
 * metatable by name; pushScriptObject gives a handle a table with such a metatable and caches it
 * in the globals under the handle as a light userdata key; toScriptHandle climbs the parents'
 * metatables to check the class before it gives the handle back. The remaining handle functions go
 * to the ObjectManager, so scripts hold numbers, not engine pointers.
 */
#include "engine/lua/lua_class.h"

#include <cstdint>

namespace kelvo {

namespace {

constexpr int kMaxClassDepth = 64;

void* handleKey(ScriptHandle handle) { return reinterpret_cast<void*>(static_cast<uintptr_t>(handle)); }

} // namespace

const TypeRecord* LApiObject::typeRecord() {
    static const TypeRecord s_record("LApiObject", nullptr);
    return &s_record;
}

const LApiObject& LApiObject::nullReference() {
    static const LApiObject s_null;
    return s_null;
}

LApiObject LApiObject::popFromLua(lua_State* L) { return LApiObject(popScriptHandle(L, typeRecord()->name())); }

const TypeRecord* LApi::typeRecord() {
    static const TypeRecord s_record("LApi", nullptr);
    return &s_record;
}

// A method is looked up from the object's metatable to the class table and from there, as that
// table is its own metatable, to the parent's class table. Register the parent first: when its
// metatable is missing, the class silently stays without a parent.
void registerClass(lua_State* L, const char* luaName, const luaL_Reg* methods, const char* typeName,
                   const char* parentTypeName) {
    int top = lua_gettop(L);
    luaL_register(L, luaName, methods);
    int table = lua_gettop(L); // [table] class table
    luaL_newmetatable(L, typeName);
    lua_pushvalue(L, table);
    lua_setfield(L, -2, "__index");
    lua_pushstring(L, luaName);
    lua_setfield(L, -2, "__name");
    lua_pop(L, 1);
    if (parentTypeName != nullptr) {
        luaL_getmetatable(L, parentTypeName); // [-1] parent metatable or nil
        if (lua_istable(L, -1)) {
            lua_pushvalue(L, -1);
            lua_setfield(L, table, "__base");
            lua_getfield(L, -1, "__name");
            lua_rawget(L, LUA_GLOBALSINDEX); // [-1] parent class table
            lua_setfield(L, table, "__index");
            lua_pushvalue(L, table);
            lua_setmetatable(L, table);
        }
    }
    lua_settop(L, top);
}

void pushScriptObject(lua_State* L, ScriptHandle handle, const char* typeName) {
    // The class a live handle was entered as, when registered: the cached
    // table must carry its metatable. find, never get: pushing creates no
    // manager.
    const TypeRecord* record = nullptr;
    if (handle != 0) {
        auto* manager = static_cast<ObjectManager*>(ServiceRegistry::find(ObjectManager::typeRecord()->hash()));
        record = manager != nullptr ? manager->recordOf(handle) : nullptr;
    }
    bool entered = false; // [-1] the entered class's metatable when true
    if (record != nullptr) {
        luaL_getmetatable(L, record->name());
        entered = lua_istable(L, -1);
        if (!entered) {
            lua_pop(L, 1);
        }
    }
    lua_pushlightuserdata(L, handleKey(handle));
    lua_rawget(L, LUA_GLOBALSINDEX); // [-1] cached object or nil
    if (!lua_isnil(L, -1)) {
        bool keep = !entered;
        // Without an entered class there is nothing to compare and the cached table is returned as
        // it is. Otherwise its metatable (-1) must be the same table as the entered class's (-3);
        // on a mismatch a new object takes over the key.
        if (entered && lua_getmetatable(L, -1)) {
            keep = lua_rawequal(L, -1, -3) != 0;
            lua_pop(L, 1);
        }
        if (keep) {
            if (entered) {
                lua_remove(L, -2);
            }
            return;
        }
    }
    lua_pop(L, 1);
    lua_createtable(L, 0, 1); // [-1] new object
    lua_pushlightuserdata(L, handleKey(handle));
    lua_setfield(L, -2, "__object");
    if (entered) {
        lua_insert(L, -2); // [-2] new object, [-1] the entered class's metatable
    } else {
        // Reached when the manager does not know the handle or its class has no metatable: the
        // caller's class name decides.
        luaL_getmetatable(L, typeName);
    }
    lua_setmetatable(L, -2);
    lua_pushlightuserdata(L, handleKey(handle));
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_GLOBALSINDEX);
}

ScriptHandle popScriptHandle(lua_State* L, const char* typeName) {
    // Only an empty stack raises an error here; a value of another class comes back as 0.
    if (lua_gettop(L) < 1) {
        luaL_error(L, "%s expected, got no value", typeName);
    }
    return toScriptHandle(L, typeName);
}

ScriptHandle toScriptHandle(lua_State* L, const char* typeName) {
    int value = lua_gettop(L);
    if (value == 0) {
        return 0;
    }
    ScriptHandle handle = 0;
    if (lua_istable(L, value) && lua_getmetatable(L, value)) {
        int meta = value + 1; // the metatable being compared
        luaL_getmetatable(L, typeName);
        int target = value + 2;
        // For a child object read as its parent class, step 0 compares the child's metatable, then
        // goes over __name and the class table to __base, and step 1 matches. The step limit ends
        // a __base cycle, and raw reads keep script metamethods from running.
        for (int step = 0; step < kMaxClassDepth && lua_istable(L, meta); ++step) {
            if (lua_rawequal(L, meta, target)) {
                lua_pushliteral(L, "__object");
                lua_rawget(L, value);
                if (lua_type(L, -1) == LUA_TLIGHTUSERDATA) {
                    uintptr_t raw = reinterpret_cast<uintptr_t>(lua_touserdata(L, -1));
                    // A wider address gives 0 rather than being cut down to a number that could
                    // match another handle.
                    handle = raw <= UINT32_MAX ? static_cast<ScriptHandle>(raw) : 0;
                }
                break;
            }
            lua_pushliteral(L, "__name");
            lua_rawget(L, meta);
            if (lua_type(L, -1) != LUA_TSTRING) {
                break;
            }
            lua_rawget(L, LUA_GLOBALSINDEX); // [-1] the class table of that name
            if (!lua_istable(L, -1)) {
                break;
            }
            lua_pushliteral(L, "__base");
            lua_rawget(L, -2); // [-1] the parent's metatable, or anything
            lua_replace(L, meta);
            lua_settop(L, target);
        }
    }
    // Matched or not, the value is removed along with the walk's slots, so the caller's next
    // argument is on top.
    lua_settop(L, value - 1);
    return handle;
}

// Expects the value on top of the stack and leaves it there. The type's global table serves as
// both metatable and __index, so values find its functions without a second table.
void setValueTypeMetatable(lua_State* L, const char* typeName) {
    lua_getglobal(L, typeName); // [-1] the value type's global table
    if (!lua_istable(L, -1)) {
        luaL_error(L, "value type %s is not defined", typeName);
    }
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
    lua_setmetatable(L, -2);
}

void* resolveHandle(const LApiObject& reference) {
    return getObjectManager()->resolve(reference.handle(), reference.getType());
}

HandleNode getHandle(void* object, const TypeRecord* record, const LApiObject& parent) {
    return getObjectManager()->getHandle(object, record, parent.handle());
}

void releaseHandle(ScriptHandle handle) { getObjectManager()->releaseHandle(handle); }

ScriptHandle findHandle(const void* object) { return getObjectManager()->findHandle(object); }

void releaseObjectHandle(const void* object) {
    // find, never get: a destruction must not create the manager, and during
    // the services' destruction a manager already deleted is not found.
    auto* manager = static_cast<ObjectManager*>(ServiceRegistry::find(ObjectManager::typeRecord()->hash()));
    if (manager == nullptr || object == nullptr) {
        return;
    }
    // An object that has no handle yields 0 and needs no release.
    ScriptHandle handle = manager->findHandle(object);
    if (handle != 0) {
        manager->releaseHandle(handle);
    }
}

} // namespace kelvo
