#pragma once
// The Lua class system. A class is a global table of C functions (its Lua
// name) with a metatable in the Lua registry (its type record's name) whose
// "__index" is the table and "__name" the Lua name. A class whose parent is
// registered also gets "__base" (the parent's metatable) and "__index" (the
// parent's table) and is its own metatable, so methods are inherited. A
// script object is a table {__object = light userdata(handle)} with its
// class's metatable, cached in the globals table under the same light
// userdata, so one handle is always one table.
//
// Bindings work with reference objects: LApiObject and one subclass per
// class, which differ only in their type records. LApi is the root record of
// the classes without instances (tables of functions); it is never
// registered, so those classes get no parent link.

#include "engine/core/typerecord.h"
#include "engine/lua/object_manager.h"

#include <lua.hpp>

namespace kelvo {

class LApiObject {
public:
    static const TypeRecord* typeRecord();
    virtual const TypeRecord* getType() const { return typeRecord(); }
    virtual ~LApiObject() = default;

    // A copy of the null reference: handle 0, no children.
    LApiObject() = default;
    explicit LApiObject(ScriptHandle handle) { m_node.handle = handle; }

    ScriptHandle handle() const { return m_node.handle; }
    void setHandle(ScriptHandle handle) { m_node.handle = handle; }

    // The one shared null reference.
    static const LApiObject& nullReference();

    // The object reader of the root class: any script object.
    static LApiObject popFromLua(lua_State* L);

    HandleNode m_node;
};

// The record of the classes without instances.
struct LApi {
    static const TypeRecord* typeRecord();
};

// The object reader behind every class's popFromLua: pops one value and
// gives its handle when it is a script object of typeName or of a class
// derived from it, the null handle for nil or any other value (toScriptHandle).
// An empty stack is a missing argument and raises.
ScriptHandle popScriptHandle(lua_State* L, const char* typeName);

// A reference class: LApiObject with a record of its own and its own object
// reader. popFromLua gives a reference with no children; whether it resolves
// is resolveHandle's answer (the slot's serial and class).
#define KELVO_LAPI_REFERENCE(Class)                                              \
    class Class : public ::kelvo::LApiObject {                                   \
    public:                                                                      \
        KELVO_DECLARE_TYPE();                                                    \
        Class() = default;                                                       \
        explicit Class(::kelvo::ScriptHandle h) : LApiObject(h) {}               \
        static Class popFromLua(lua_State* L) {                                  \
            return Class(::kelvo::popScriptHandle(L, typeRecord()->name()));     \
        }                                                                        \
    }

// Registers methods under the global luaName (creating or extending it),
// creates or reuses the registry metatable typeName, and links the parent
// when parentTypeName (or null) is registered. The stack is left as found.
void registerClass(lua_State* L, const char* luaName, const luaL_Reg* methods, const char* typeName,
                   const char* parentTypeName);

// Pushes the cached script object of handle, or a new one (cached from then
// on, whatever class asks later). A new table takes the metatable of the
// class a live handle was entered as, when that class is registered, else
// typeName's. A live handle whose cached table has another class's metatable
// was pushed for an earlier occupant of its slot (the serial wrapped): that
// table is replaced. The null handle and stale handles keep their one table.
void pushScriptObject(lua_State* L, ScriptHandle handle, const char* typeName);

// Pops one value, always exactly one, and gives its handle when it is a
// script object of typeName or of a class derived from it; 0 for anything
// else. The walk up the classes reads raw fields only and ends at anything
// that is not a table, and after 64 steps.
ScriptHandle toScriptHandle(lua_State* L, const char* typeName);

// Sets "__index" of the global table typeName to itself and makes it the
// metatable of the value on the top of the stack (which stays there). Raises
// a Lua error when the scripts have not defined that global table.
void setValueTypeMetatable(lua_State* L, const char* typeName);

// The engine object behind a reference: null for a stale or null handle, or
// when the object was entered as a class that is not the reference's own
// class or derived from it.
void* resolveHandle(const LApiObject& reference);

// Enters object as the class of record (with parent's handle as its parent
// when not null); its existing handle when already entered.
HandleNode getHandle(void* object, const TypeRecord* record, const LApiObject& parent);
// Releases a handle and its children.
void releaseHandle(ScriptHandle handle);
// The live handle of an object, or 0 (for objects destroyed outside a
// binding, whose handle must go with them).
ScriptHandle findHandle(const void* object);
// For engine objects destroyed outside a binding (scene nodes with their
// subtree, animation instances, material instances, render graphs and views,
// post-effect passes): releases, with its children, the handle whose slot
// holds exactly this address. Compares addresses only, so any pointer will
// do, live or freed. Nothing happens without an object manager (none is
// created), once it has stopped or gone, or when no handle holds the address
// (a script's own destroy may have released it). Script thread only; never
// from a resource destructor.
void releaseObjectHandle(const void* object);

} // namespace kelvo
