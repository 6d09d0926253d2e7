/*
 * Forwards a scene component's detach, update and lateUpdate to script hooks through one shared
 * path. It first checks that the Lua state is still open, then looks the hook up, and builds the
 * script object and makes the call only when a function is there.
 */
#include "engine/lua/lcomponent.h"

#include "engine/lua/lua_class.h"
#include "engine/lua/script_call.h"

namespace kelvo {

KELVO_DEFINE_TYPE(LComponent, "LComponent", SGComponent::typeRecord())

LComponent::LComponent(lua_State* L, const LApiTransform& transform)
    : m_transform(transform), m_L(L), m_live(scriptLiveness(L)) {
    m_node = nullptr;
    m_enabled = 1;
}

void LComponent::detach() { callHook("__onDestroy"); }

void LComponent::update() { callHook("__onUpdate"); }

void LComponent::lateUpdate() { callHook("__onLateUpdate"); }

void LComponent::callHook(const char* hook) {
    // m_L keeps its value after the state is closed, so the liveness test must come before any use
    // of it.
    if (m_L == nullptr || !isScriptStateLive(m_live)) {
        return;
    }
    lua_State* L = m_L;
    int top = lua_gettop(L);
    // Look first, so that a missing hook makes no script object either.
    lua_getglobal(L, "Transform");
    bool present = false;
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, hook);
        present = lua_isfunction(L, -1);
    }
    lua_settop(L, top);
    if (!present) {
        return;
    }
    {
        ScriptCall call(L, "Transform", hook);
        pushScriptObject(L, m_transform.handle(), LApiTransform::typeRecord()->name());
        call.call(1, 0);
    }
    lua_settop(L, top);
}

} // namespace kelvo
