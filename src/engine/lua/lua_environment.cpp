/*
 * Builds the Lua state that the application's scripts run in, and holds it for as long as the
 * scripting service needs it. The constructor takes the trimmed state from its base class and adds
 * a module loader, a replacement loadfile, the Platform table, __status and the script classes.
 * Module and file loads both go through one confined, text-only reader, whose failures come back
 * as a reason that the two C functions turn into Lua errors. The service owns the current
 * environment together with a shared flag. That flag turns false before the environment is
 * deleted, so a holder can check it without touching the state.
 */
#include "engine/lua/lua_environment.h"

#include "engine/core/engine_core.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/path_confine.h"
#include "engine/filesystem/stream.h"
#include "engine/lua/lapi/lapi.h"
#include "engine/lua/lua_class.h"

#include <cstdio>
#include <cstring>

namespace kelvo {

namespace {

// snprintf cuts a longer message to 511 characters plus the final zero, so a long compile error
// loses its tail but never overruns the buffer.
constexpr size_t kReasonSize = 512;

// Reads path (confined to the story's root) and compiles it as the chunk
// "@chunk". On success the function is pushed; otherwise reason holds why.
bool loadConfined(lua_State* L, const char* path, size_t pathLength, const char* chunk, char* reason) {
    // The length test catches a name with a zero byte inside, which the C string functions would
    // silently cut. For a module name of "ui", a zero and "x" (length 4), the path becomes
    // "ui.lua": strlen gives 6, the caller passes 8, and the load is refused.
    if (std::strlen(path) != pathLength || !isConfinedPath(path)) {
        std::snprintf(reason, kReasonSize, "refused: the path leaves the story's root");
        return false;
    }
    Buffer text;
    if (!readScriptFile(FileSystemRegistry::getDefault(), path, &text)) {
        reason[0] = 0; // the caller names the module
        return false;
    }
    // The leading "@" tells Lua that the chunk name is a file name, so messages and tracebacks
    // show it as it stands: an error on the third line of "ui.menu" starts with "ui.menu:3:".
    String chunkName;
    chunkName.format("@%s", chunk);
    // An empty file leaves the buffer without bytes, so a literal stands in for its data pointer.
    // Zero bytes compile to a function that does nothing, so an empty module loads successfully.
    const char* data = text.size() > 0 ? reinterpret_cast<const char*>(text.data()) : "";
    if (luaL_loadbufferx(L, data, text.size(), chunkName.text(), "t") != 0) {
        const char* message = lua_tostring(L, -1);
        // The message belongs to Lua and may be collected once popped, so it is copied out first.
        // The pop then leaves the stack as it was on entry.
        std::snprintf(reason, kReasonSize, "%s", message != nullptr ? message : "");
        lua_pop(L, 1);
        return false;
    }
    return true;
}

// require's loader: name -> the compiled "name.lua". Missing or refused, it
// raises, so require never reaches another loader.
int moduleLoader(lua_State* L) {
    size_t length = 0;
    const char* name = luaL_checklstring(L, 1, &length);
    // A plain array rather than a String, because luaL_error leaves this function without
    // returning and the text must still be readable while the message is formatted.
    char reason[kReasonSize];
    bool loaded;
    {
        String path(name);
        path.append(".lua");
        // The 4 is the length of ".lua". Adding it to Lua's own length, not to strlen of the name,
        // is what lets loadConfined notice a cut name.
        loaded = loadConfined(L, path.text(), length + 4, name, reason);
    } // nothing with a destructor is alive below: the error unwinds freely
    if (!loaded) {
        return luaL_error(L, "error loading module '%s':\n\t%s", name, reason[0] != 0 ? reason : name);
    }
    // The compiled function is on the top of the stack; require takes it as the loader and calls
    // it to run the module.
    return 1;
}

// loadfile (path): the compiled file; raises where the library's returns nil.
int engineLoadfile(lua_State* L) {
    size_t length = 0;
    const char* path = luaL_checklstring(L, 1, &length);
    char reason[kReasonSize];
    // The path is used as given, with no ".lua" added, and also serves as the chunk name.
    if (!loadConfined(L, path, length, path, reason)) {
        return luaL_error(L, "error loading module '%s':\n\t%s", path, reason[0] != 0 ? reason : path);
    }
    return 1;
}

// __status (value): the value when it is a script object whose engine
// object is still alive; nothing otherwise.
int scriptStatus(lua_State* L) {
    if (lua_gettop(L) == 0 || !lua_istable(L, -1)) {
        return 0;
    }
    // toScriptHandle always pops one value, so it is given a copy; the original stays on top as
    // the result. Asking for the root class accepts a script object of any class derived from it.
    lua_pushvalue(L, -1);
    LApiObject reference(toScriptHandle(L, LApiObject::typeRecord()->name()));
    if (resolveHandle(reference) == nullptr) {
        return 0;
    }
    return 1;
}

// Runs a one-line chunk with f as its only argument, which the chunk reads as "...". This lets the
// setup steps be written in Lua instead of as stack operations.
void runWithArgument(lua_State* L, const char* chunk, lua_CFunction f) {
    luaL_loadbufferx(L, chunk, std::strlen(chunk), chunk, "t");
    lua_pushcfunction(L, f);
    lua_call(L, 1, 0);
}

// The table must be on the top when this is called: pushing the value moves it to -2, and
// lua_setfield pops the value again. setText and setNumber rely on the same layout.
void setBool(lua_State* L, const char* key, bool value) {
    lua_pushboolean(L, value ? 1 : 0);
    lua_setfield(L, -2, key);
}

void setText(lua_State* L, const char* key, const String& value) {
    lua_pushstring(L, value.text());
    lua_setfield(L, -2, key);
}

void setNumber(lua_State* L, const char* key, f64 value) {
    lua_pushnumber(L, value);
    lua_setfield(L, -2, key);
}

// Leaves the new table on the stack for the caller to name. Without options their keys are absent,
// so a script reads nil there, not false or an empty string.
void pushPlatformTable(lua_State* L, const ApplicationOptions* options) {
    lua_newtable(L);
    setBool(L, "win32", false);
    setBool(L, "mac", false);
    setBool(L, "android", true);
    setBool(L, "iOS", false);
    setBool(L, "strevo", true);
    setBool(L, "debug", false);
    setBool(L, "release", false);
    setBool(L, "profile", false);
    setBool(L, "candidate", true);
    EngineCore* engine = EngineCore::instance();
    setText(L, "description", engine != nullptr ? engine->m_description : String(""));
    setText(L, "tempdir", engine != nullptr ? engine->m_tempDir : String(""));
    setBool(L, "videoSplitYUV", true);
    if (options != nullptr) {
        setBool(L, "primeTime", options->primeTime);
        setText(L, "package", options->package);
        setText(L, "scene", options->scene);
        setText(L, "segment", options->segment);
        setText(L, "config", options->config);
        setText(L, "root", options->root);
        setText(L, "shared", options->shared);
        setText(L, "reason", options->reason);
        setText(L, "record", options->record);
        setText(L, "replay", options->replay);
        setText(L, "checkpoint", options->checkpoint);
        setBool(L, "generateCheckpoints", options->generateCheckpoints);
        setText(L, "loadFile", options->loadFile);
        setBool(L, "autosave", options->autosave);
        setNumber(L, "autosaveInterval", options->autosaveInterval);
        setBool(L, "renderToDisk", options->renderToDisk);
    }
    setNumber(L, "versionMajor", 2);
    setNumber(L, "versionMinor", 0);
    setNumber(L, "versionBuild", 8);
    setNumber(L, "versionPatch", 0);
    lua_pushstring(L, kPlatformVersion);
    lua_setfield(L, -2, "version");
    setNumber(L, "apiLevel", 2);
    lua_pushliteral(L, "K");
    lua_setfield(L, -2, "branch");
}

} // namespace

LuaEnvironment::LuaEnvironment(const char* name, const ApplicationOptions* options, LBlockAllocator* allocator)
    : LuaState(name, allocator) {
    lua_State* L = state();
    if (L == nullptr) {
        return;
    }
    // The top is saved here and restored at the end, so nothing the setup steps leave behind stays
    // on the stack.
    int top = lua_gettop(L);
    // The sandbox has already emptied package.loaders, so this loader becomes the only entry and
    // require depends on it alone.
    runWithArgument(L, "table.insert( package.loaders, 1, ... )", moduleLoader);
    // Fills the global that the sandbox cleared, so this must come after the base constructor has
    // opened the libraries.
    runWithArgument(L, "_G.loadfile = ...", engineLoadfile);
    pushPlatformTable(L, options);
    lua_setglobal(L, "Platform");
    lua_pushcfunction(L, scriptStatus);
    lua_setglobal(L, "__status");
    registerScriptClasses(L, 0, kEnvironmentClassCount);
    lua_settop(L, top);
}

KELVO_DEFINE_TYPE(ScriptManager, "ScriptManager", IService::typeRecord())

ScriptManager::~ScriptManager() { setEnvironment(nullptr); }

bool ScriptManager::stop() {
    setEnvironment(nullptr);
    return true;
}

// The same pointer must return early, since the code below would otherwise delete the environment
// it had just stored.
void ScriptManager::setEnvironment(LuaEnvironment* environment) {
    if (environment == m_environment) {
        return;
    }
    LuaEnvironment* old = m_environment;
    if (m_live != nullptr) {
        *m_live = false; // before the state closes: no hook may reach it
    }
    // Each environment gets a flag of its own. A holder of the old one keeps reading false even
    // after a new environment is installed, because the old flag is never set back to true.
    m_live = environment != nullptr ? std::make_shared<bool>(true) : nullptr;
    m_environment = environment;
    // Deleted last, when the members already describe the new environment, so code that runs while
    // the old state closes finds the new one or null here, not the one being destroyed.
    delete old;
}

// Compares with the main state's pointer. A coroutine has a lua_State of its own, so passing one
// gives null even though it belongs to this environment.
ScriptLiveness ScriptManager::liveness(lua_State* L) const {
    if (L == nullptr || m_environment == nullptr || m_environment->state() != L) {
        return nullptr;
    }
    return m_live;
}

ScriptLiveness scriptLiveness(lua_State* L) {
    IService* service = ServiceRegistry::find(ScriptManager::typeRecord()->hash());
    return service != nullptr ? static_cast<ScriptManager*>(service)->liveness(L) : nullptr;
}

ScriptManager* getScriptManager() { return ServiceRegistry::get<ScriptManager>(); }

} // namespace kelvo
