/*
 * Lets Lua scripts look up story state machines by name and then query or drive them through
 * handles. A lookup asks the ScriptStories manager for the StoryFSM, gets a handle for it and
 * pushes a script object carrying that handle. Later calls on the object turn the handle back into
 * the pointer and pass it to the manager, which answers for names and states. The manager is
 * fetched anew for each use and may be null, so it is tested before it is called.
 */
#include "engine/lua/lapi/lapistory.h"

#include "engine/lua/lapi/lapicore.h"
#include "engine/lua/lua_binding.h"

namespace kelvo {

KELVO_DEFINE_TYPE(LApiStoryManager, "LApiStoryManager", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiStoryFSM, "LApiStoryFSM", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiRPC, "LApiRPC", LApi::typeRecord())

namespace {

ScriptStories* storyManager() { return scriptStories(); }

// ---- StoryManager ----

int managerGetFSM(lua_State* L) {
    return luaFunction<String>(L, [L](String& name) {
        ScriptStories* manager = storyManager();
        StoryFSM* fsm = manager != nullptr ? manager->findFsm(name.text()) : nullptr;
        // A missing manager and an unknown name end alike: zero results, which a script reads as
        // nil.
        if (fsm == nullptr) {
            return 0;
        }
        // The null reference stands where a parent handle could be given, so this handle is made
        // under no other.
        const HandleNode node = getHandle(fsm, LApiStoryFSM::typeRecord(), LApiObject::nullReference());
        pushScriptObject(L, node.handle, LApiStoryFSM::typeRecord()->name());
        return 1;
    });
}

int managerSendEvent(lua_State* L) {
    return luaFunction<String, String>(L, [](String& state, String& message) {
        if (ScriptStories* manager = storyManager()) {
            manager->sendEvent(state.text(), message.text());
        }
    });
}

int managerCanPrefetchState(lua_State* L) {
    return luaFunction<String>(L, [L](String& state) {
        ScriptStories* manager = storyManager();
        // The null test is part of the pushed value, so without a manager the script gets false
        // here, while fsmCanPrefetchState returns nothing in that case.
        lua_pushboolean(L, manager != nullptr && manager->canPrefetch(state.text()));
        return 1;
    });
}

// ---- StoryFSM ----

int fsmGetName(lua_State* L) {
    return luaMethod<LApiStoryFSM, StoryFSM>(L, [L](StoryFSM* fsm) {
        ScriptStories* manager = storyManager();
        if (manager == nullptr) {
            return 0;
        }
        // The name is asked of the manager with fsm as the key, not read from fsm itself, so
        // without a manager there is nothing to push.
        lua_pushstring(L, manager->fsmName(fsm));
        return 1;
    });
}

int fsmGetState(lua_State* L) {
    return luaMethod<LApiStoryFSM, StoryFSM>(L, [L](StoryFSM* fsm) {
        ScriptStories* manager = storyManager();
        if (manager == nullptr) {
            return 0;
        }
        lua_pushstring(L, manager->fsmState(fsm));
        return 1;
    });
}

int fsmSetState(lua_State* L) {
    return luaMethod<LApiStoryFSM, StoryFSM, String>(L, [L](StoryFSM* fsm, String& state) {
        ScriptStories* manager = storyManager();
        if (manager == nullptr) {
            return 0;
        }
        // The script gets the manager's own answer as a boolean. No result at all means there was
        // no manager, so nil and false tell two cases apart.
        lua_pushboolean(L, manager->setFsmState(fsm, state.text()));
        return 1;
    });
}

int fsmDownloadState(lua_State* L) {
    return luaMethod<LApiStoryFSM, StoryFSM, String>(L, [](StoryFSM* fsm, String& state) {
        if (ScriptStories* manager = storyManager()) {
            manager->downloadFsmState(fsm, state.text());
        }
    });
}

int fsmCanPrefetchState(lua_State* L) {
    return luaMethod<LApiStoryFSM, StoryFSM, String>(L, [L](StoryFSM* fsm, String& state) {
        ScriptStories* manager = storyManager();
        if (manager == nullptr) {
            return 0;
        }
        lua_pushboolean(L, manager->canPrefetchFsmState(fsm, state.text()));
        return 1;
    });
}

// The handle only, stale or not; the state machine belongs to the story.
int fsmDestroy(lua_State* L) {
    if (lua_gettop(L) < 1) {
        luaArgumentCountError(L, 1);
    }
    const LApiStoryFSM self = LApiStoryFSM::popFromLua(L);
    // A second destroy on the same object finds that the handle no longer resolves and releases
    // nothing.
    if (resolveHandle(self) != nullptr) {
        releaseHandle(self.handle());
    }
    return 0;
}

// ---- Rpc ----

int rpcSendCommand(lua_State* L) {
    return luaFunction<String, String>(L, [L](String&, String&) {
        lua_pushboolean(L, 1);
        return 1;
    });
}

int rpcSendStateChanged(lua_State* L) {
    return luaFunction<String, String, String>(L, [L](String&, String&, String&) {
        lua_pushboolean(L, 1);
        return 1;
    });
}

} // namespace

const luaL_Reg kStoryManagerMethods[] = {
    {"getFSM", managerGetFSM},
    {"sendEvent", managerSendEvent},
    {"canPrefetchState", managerCanPrefetchState},
    {nullptr, nullptr},
};

// downloadState and prefetchState share one function, so a change to fsmDownloadState reaches both
// script names.
const luaL_Reg kStoryFSMMethods[] = {
    {"getName", fsmGetName},
    {"getState", fsmGetState},
    {"setState", fsmSetState},
    {"downloadState", fsmDownloadState},
    {"prefetchState", fsmDownloadState},
    {"canPrefetchState", fsmCanPrefetchState},
    {"destroy", fsmDestroy},
    {nullptr, nullptr},
};

const luaL_Reg kRpcMethods[] = {
    {"sendCommand", rpcSendCommand},
    {"sendStateChanged", rpcSendStateChanged},
    {nullptr, nullptr},
};

} // namespace kelvo
