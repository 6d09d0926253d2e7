#pragma once
// The application's Lua state with what the story's scripts expect already
// installed: the engine's module loader and loadfile (reading through the
// engine's default file system, inside the story's root), the Platform
// table, __status and the script classes 1 to 48. The ScriptManager service
// holds it from the application's start to the service's stop.

#include "engine/core/service.h"
#include "engine/core/string.h"
#include "engine/core/types.h"
#include "engine/lua/lua_state.h"

#include <memory>

namespace kelvo {

// The application options published in the Platform table, in the order
// they appear there. The application fills it.
struct ApplicationOptions {
    bool primeTime = true;
    String package;
    String scene;
    String segment;
    String config;
    String root;
    String shared;
    String reason;
    String record;
    String replay;
    String checkpoint;
    bool generateCheckpoints = false;
    String loadFile;
    bool autosave = false;
    f32 autosaveInterval = 0.0f;
    bool renderToDisk = false;
};

class LuaEnvironment : public LuaState {
public:
    // options may be null: the Platform table then has no application
    // entries. The allocator (or null) is owned.
    LuaEnvironment(const char* name, const ApplicationOptions* options, LBlockAllocator* allocator);
};

// The Platform table's build description.
inline constexpr const char* kPlatformVersion = "(K) v2.0b8p0 C";

// True while the Lua state it was handed out for is open. Objects that
// outlive a stop (script components of scenes destroyed after the
// ScriptManager) ask it before they touch the state.
using ScriptLiveness = std::shared_ptr<const bool>;

inline bool isScriptStateLive(const ScriptLiveness& token) { return token != nullptr && *token; }

class ScriptManager : public IService {
public:
    KELVO_DECLARE_TYPE();

    ScriptManager() = default;
    ~ScriptManager() override;

    // Destroys the environment (and its Lua state).
    bool stop() override;

    // Takes ownership; an environment held before is destroyed. Null forgets.
    void setEnvironment(LuaEnvironment* environment);
    LuaEnvironment* environment() const { return m_environment; }
    // The token of L when it is the environment's state; null otherwise.
    ScriptLiveness liveness(lua_State* L) const;

    ScriptManager(const ScriptManager&) = delete;
    ScriptManager& operator=(const ScriptManager&) = delete;

private:
    LuaEnvironment* m_environment = nullptr;
    std::shared_ptr<bool> m_live; // the environment's token
};

// The token of L from the registered ScriptManager (never creates one); null
// when no ScriptManager holds L.
ScriptLiveness scriptLiveness(lua_State* L);

// Gets or creates the service (with no environment).
ScriptManager* getScriptManager();

} // namespace kelvo
