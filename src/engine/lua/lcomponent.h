#pragma once
// The scene component through which a story script takes part in the scene
// graph's update: the node's component passes call "__onUpdate",
// "__onLateUpdate" and, when it leaves the node, "__onDestroy" of the global
// Transform table with the script object of the transform it was made for.
// Render thread only.

#include "engine/lua/lapi/lapitransform.h"
#include "engine/lua/lua_environment.h"
#include "engine/scene/sg_component.h"

#include <lua.hpp>

namespace kelvo {

class LComponent : public SGComponent {
public:
    KELVO_DECLARE_TYPE();

    // Keeps L and a copy of the reference. Hooks run only while the
    // ScriptManager that holds L keeps it open: a scene destroyed after the
    // scripts stopped must not call into a closed state.
    LComponent(lua_State* L, const LApiTransform& transform);
    ~LComponent() override = default;

    void detach() override;
    void update() override;
    void lateUpdate() override;

    const LApiTransform& transform() const { return m_transform; }
    lua_State* luaState() const { return m_L; }

private:
    // Transform[hook](scriptObject), protected, Log.debug as the handler;
    // the stack is left as found. A missing or non-function hook calls
    // nothing.
    void callHook(const char* hook);

    LApiTransform m_transform;
    lua_State* m_L;
    ScriptLiveness m_live;
};

} // namespace kelvo
