/*
 * Builds script environments over a temporary directory and checks what scripts can see in them. A
 * test writes any module files it needs, calls build() to get a fresh LuaEnvironment, then either
 * inspects the raw Lua stack or passes a chunk to eval(), which turns one result or error into
 * text. Class registration is checked against scriptClasses() and a hand-written table of rows.
 * The file systems, the service registry and the EngineCore instance are global state, so they are
 * set up before the environment that uses them and cleared after it. The last test hands its
 * environments to the ScriptManager instead of the fixture.
 */
#include "engine/lua/lua_environment.h"

#include "engine/core/engine_core.h"
#include "engine/filesystem/filesystem.h"
#include "engine/lua/lapi/lapi.h"
#include "engine/lua/lapi/lapiactor.h"
#include "engine/lua/lua_allocator.h"
#include "engine/lua/lua_class.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>

namespace kelvo {
namespace {

// Local files in the test's own directory through the default file system.
class LuaEnvironmentTest : public test::TempDirTest {
protected:
    // The base fixture runs first and the default file systems follow, so they are in place before
    // a test calls build() and its scripts require a file.
    void SetUp() override {
        test::TempDirTest::SetUp();
        FileSystemRegistry::createDefaults();
    }
    // The environment goes first, while the file systems and services it may use still exist. A
    // test that never called build() leaves m_env null, and deleting null does nothing. The base
    // fixture is torn down last, mirroring SetUp.
    void TearDown() override {
        delete m_env;
        FileSystemRegistry::destroyAll();
        ServiceRegistry::init();
        ServiceRegistry::destroyAll();
        test::TempDirTest::TearDown();
    }

    // Replaces the fixture's environment, so a lua_State pointer from an earlier call is dead once
    // this runs again. The returned state belongs to m_env and must not be closed by the caller.
    lua_State* build(const ApplicationOptions* options = nullptr) {
        delete m_env;
        m_env = new LuaEnvironment("Application", options, nullptr);
        return m_env->state();
    }

    // Runs chunk; returns its one result as text ("nil" for nil), or
    // "error: <message>" when it raised.
    std::string eval(const char* chunk) {
        lua_State* L = m_env->state();
        // The height is remembered so that values the caller already has on the stack survive the
        // call.
        int top = lua_gettop(L);
        std::string out;
        // If loading fails, the call is skipped and the syntax message is on top; if the call
        // fails, its message is. On success pcall is asked for exactly one result, so a chunk
        // returning nothing yields nil and the second value of "return 1, 2" is dropped.
        if (luaL_loadstring(L, chunk) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
            out = std::string("error: ") + lua_tostring(L, -1);
        } else if (lua_isnil(L, -1)) {
            out = "nil";
        } else if (lua_isboolean(L, -1)) {
            out = lua_toboolean(L, -1) ? "true" : "false";
        } else if (lua_isstring(L, -1)) {
            // lua_isstring also accepts numbers, so 42 comes back as "42" and 15.0 as "15". The
            // copy ends at the first zero byte.
            out = lua_tostring(L, -1);
        } else {
            // Tables, functions and userdata are reported by type name alone; a chunk has to
            // reduce them to a scalar when their content matters.
            out = luaL_typename(L, -1);
        }
        lua_settop(L, top);
        return out;
    }

    // Owned by the fixture: replaced by build() and deleted in TearDown.
    LuaEnvironment* m_env = nullptr;
};

// Walks the class list after a plain build. Classes below kEnvironmentClassCount must have a
// global table and a registry metatable that refer to each other; the later ones must have neither
// yet.
TEST_F(LuaEnvironmentTest, RegistersTheFortyEightClassesWithTheirLinks) {
    lua_State* L = build();
    EXPECT_EQ(lua_gettop(L), 0);
    const ScriptClass* classes = scriptClasses();
    for (u32 i = 0; i < kScriptClassCount; ++i) {
        const ScriptClass& c = classes[i];
        const TypeRecord* record = c.record();
        SCOPED_TRACE(c.luaName);
        lua_getglobal(L, c.luaName);
        // From here the class table is at -2 and its metatable at -1. The checks below pop what
        // they push to keep those positions.
        luaL_getmetatable(L, record->name());
        if (i >= kEnvironmentClassCount) {
            EXPECT_TRUE(lua_isnil(L, -2)); // the platform application's
            EXPECT_TRUE(lua_isnil(L, -1));
            lua_settop(L, 0);
            continue;
        }
        ASSERT_TRUE(lua_istable(L, -2));
        ASSERT_TRUE(lua_istable(L, -1));
        lua_getfield(L, -1, "__index");
        // The pushed field moves the class table to -3. An object's method lookup goes through
        // this __index into the class table.
        EXPECT_TRUE(lua_rawequal(L, -1, -3));
        lua_pop(L, 1);
        lua_getfield(L, -1, "__name");
        EXPECT_STREQ(lua_tostring(L, -1), c.luaName);
        lua_pop(L, 1);
        lua_getfield(L, -2, "__base");
        const TypeRecord* parent = record->parent();
        // LApi counts as no parent because it has no metatable of its own to link to. System,
        // whose parent record is LApi, is therefore expected to be as unlinked as Object.
        bool linked = parent != nullptr && parent != LApi::typeRecord();
        if (linked) {
            luaL_getmetatable(L, parent->name());
            // __base holds the parent's registry metatable, not its class table: Actor.__base is
            // the metatable stored under "LApiTransform", while Actor.__index is the global
            // Transform.
            EXPECT_TRUE(lua_rawequal(L, -1, -2));
        } else {
            EXPECT_TRUE(lua_isnil(L, -1));
        }
        lua_settop(L, 0);
    }
    // A linked class is its own metatable, so a name missing from Actor is looked up through
    // Actor.__index in Transform. The rawget reads Actor's own field without following that chain.
    EXPECT_EQ(eval("return getmetatable(Actor) == Actor and rawget(Actor, '__index') == Transform"), "true");
    EXPECT_EQ(eval("return getmetatable(System)"), "nil");
    EXPECT_EQ(eval("return Log.debug"), "nil");
}

// The 57 classes as the scripts see them once the environment and then the
// platform application (registerApis: the classes after the environment's)
// have registered theirs: Lua name, type record, parent record, and the
// entries of the method table (0 until the class's bindings fill it).
struct ClassRow {
    const char* luaName;
    const char* record;
    const char* parent; // null for a root
    u32 methods;
};

// Rows are paired with scriptClasses() by index, so a class added or moved there needs the same
// change here. The Lua name cannot be derived from the record name: TrackingCamera is backed by
// LApiCameraController and Avatar by LApiKelvoRjni.
const ClassRow kClassRows[kScriptClassCount] = {
    {"Object", "LApiObject", nullptr, 0},
    {"Memory", "LApiMemory", "LApi", 9},
    {"Stat", "LApiStat", "LApiObject", 5},
    {"StatLogger", "LApiStatLogger", "LApiObject", 2},
    {"System", "LApiSystem", "LApi", 33},
    {"Log", "LApiLog", "LApi", 4},
    {"FPS", "LApiFps", "LApi", 6},
    {"Time", "LApiTime", "LApi", 20},
    {"HitchProfiler", "LApiHitchProfiler", "LApi", 3},
    {"ResourceGroup", "LApiResourceGroup", "LApiObject", 5},
    {"FileSystem", "LApiFileSystem", "LApi", 2},
    {"StoryManager", "LApiStoryManager", "LApi", 3},
    {"StoryFSM", "LApiStoryFSM", "LApiObject", 7},
    {"Scene", "LApiScene", "LApiObject", 20},
    {"Transform", "LApiTransform", "LApiObject", 38},
    {"Actor", "LApiActor", "LApiTransform", 27},
    {"Camera", "LApiCamera", "LApiTransform", 8},
    {"Animation", "LApiAnimation", "LApiObject", 37},
    {"Material", "LApiMaterial", "LApiObject", 14},
    {"Light", "LApiLight", "LApiTransform", 8},
    {"Projector", "LApiProjector", "LApiTransform", 5},
    {"Depth", "LApiDepth", "LApiObject", 1},
    {"Atmospherics", "LApiAtmospherics", "LApiObject", 2},
    {"Fog", "LApiFog", "LApiTransform", 6},
    {"TextureAnimationManager", "LApiTextureAnimationManager", "LApiObject", 4},
    {"VideoCubePlayer", "LApiVideoCubePlayer", "LApiObject", 21},
    {"TrackingCamera", "LApiCameraController", "LApiObject", 24},
    {"ParticleEmitter", "LApiParticleEmitter", "LApiTransform", 11},
    {"Texture", "LApiTexture", "LApiObject", 1},
    {"RenderTarget", "LApiRenderTarget", "LApiObject", 1},
    {"PostEffect", "LApiPostEffect", "LApiObject", 4},
    {"RenderView", "LApiRenderView", "LApiObject", 29},
    {"Renderer", "LApiRenderer", "LApi", 0},
    {"RenderGraph", "LApiRenderGraph", "LApiObject", 1},
    {"RenderGraphInstance", "LApiRenderGraphInstance", "LApiTransform", 1},
    {"RGSceneNode", "LApiRGSceneNode", "LApiObject", 1},
    {"RenderManager", "LApiRenderManager", "LApiObject", 17},
    {"RenderDebug", "LApiRenderDebug", "LApi", 0},
    {"FlipbookSampler", "LApiFlipbookSampler", "LApiObject", 13},
    {"DeprecatedSound", "LApiSound", "LApiObject", 0},
    {"DeprecatedAudioEmitter", "LApiAudioEmitter", "LApiObject", 0},
    {"AudioManager", "LApiAudioManager", "LApiObject", 0},
    {"Input", "LApiInput", "LApi", 15},
    {"Sensor", "LApiSensor", "LApi", 11},
    {"DisplayDevice", "LApiDisplayDevice", "LApiObject", 11},
    {"Rpc", "LApiRPC", "LApi", 2},
    {"Profiler", "LApiProfiler", "LApi", 2},
    {"Trigger", "LApiTrigger", "LApi", 2},
    {"Query", "LApiQuery", "LApi", 1},
    {"Calendar", "LApiCalendar", "LApi", 7},
    {"JavaAudio", "LApiJavaAudio", "LApi", 8},
    {"Analytics", "LApiAnalytics", "LApi", 18},
    {"Scheduler", "LApiScheduler", "LApi", 3},
    {"PlatformUtils", "LApiPlatformUtils", "LApi", 5},
    {"PowerUtils", "LApiPowerUtils", "LApi", 3},
    {"Avatar", "LApiKelvoRjni", "LApi", 22},
    {"WifiUtils", "LApiWifiUtils", "LApi", 2},
};

// Checks each row twice: first against the static list, then against the tables that registration
// produced in the Lua state.
TEST_F(LuaEnvironmentTest, TheFiftySevenClassesWithTheirRecordsParentsAndMethods) {
    lua_State* L = build();
    // The arguments are a start index and a count. Starting where the environment stopped
    // registers just the remaining classes, so that all the rows can be checked below.
    registerScriptClasses(L, kEnvironmentClassCount, kScriptClassCount - kEnvironmentClassCount);
    ASSERT_EQ(lua_gettop(L), 0);
    const ScriptClass* classes = scriptClasses();
    for (u32 i = 0; i < kScriptClassCount; ++i) {
        const ClassRow& row = kClassRows[i];
        SCOPED_TRACE(row.luaName);
        // The list itself, in registration order.
        EXPECT_STREQ(classes[i].luaName, row.luaName);
        const TypeRecord* record = classes[i].record();
        EXPECT_STREQ(record->name(), row.record);
        // EXPECT_STREQ accepts null pointers and treats two nulls as equal, so the root row passes
        // with a null parent while null against a name fails.
        EXPECT_STREQ(record->parent() != nullptr ? record->parent()->name() : nullptr, row.parent);
        u32 entries = 0;
        // A method table ends at the entry whose name is null; that terminator is not counted.
        while (classes[i].methods[entries].name != nullptr) {
            ++entries;
        }
        EXPECT_EQ(entries, row.methods);

        // The global class table and its registry metatable.
        lua_getglobal(L, row.luaName);
        ASSERT_TRUE(lua_istable(L, -1));
        // Absolute indexes are kept for the table and the metatable because the checks below leave
        // values on the stack, which would shift relative ones.
        const int table = lua_gettop(L);
        luaL_getmetatable(L, row.record);
        ASSERT_TRUE(lua_istable(L, -1));
        const int meta = lua_gettop(L);
        lua_getfield(L, meta, "__index");
        EXPECT_TRUE(lua_rawequal(L, -1, table));
        lua_getfield(L, meta, "__name");
        EXPECT_STREQ(lua_tostring(L, -1), row.luaName);
        // The parent links only where the parent is registered.
        const bool linked = row.parent != nullptr && std::string(row.parent) != "LApi";
        lua_getfield(L, LUA_REGISTRYINDEX, "LApi");
        EXPECT_TRUE(lua_isnil(L, -1)); // never registered
        // Both fields are read raw. An ordinary read would fall through to the parent when a field
        // is missing, so an Actor without its own __base would seem to have Transform's.
        // Afterwards __base is at -2 and __index at -1.
        lua_pushliteral(L, "__base");
        lua_rawget(L, table);
        lua_pushliteral(L, "__index");
        lua_rawget(L, table);
        if (linked) {
            // With the parent's metatable pushed, __base is at -3 and __index at -2.
            luaL_getmetatable(L, row.parent);
            EXPECT_TRUE(lua_rawequal(L, -1, -3));
            lua_getfield(L, -1, "__name");
            // Swaps the parent's __name for the global of that name. For Actor the name is
            // "Transform", and the table found must be the one in Actor.__index, now at -3.
            lua_rawget(L, LUA_GLOBALSINDEX);
            EXPECT_TRUE(lua_istable(L, -1));
            EXPECT_TRUE(lua_rawequal(L, -1, -3));
            ASSERT_TRUE(lua_getmetatable(L, table));
            EXPECT_TRUE(lua_rawequal(L, -1, table));
        } else {
            EXPECT_TRUE(lua_isnil(L, -2));
            EXPECT_TRUE(lua_isnil(L, -1));
            // An unlinked class has no metatable, so a missing name in it reads as plain nil.
            EXPECT_FALSE(lua_getmetatable(L, table));
        }
        // The methods the scripts see.
        u32 functions = 0;
        // The nil key starts the traversal; each round pops the value and leaves the key for the
        // next lua_next. The traversal sees only the table's own fields, so Actor yields its own
        // 27 functions without Transform's 38, and the __base and __index links are skipped as
        // non-functions.
        lua_pushnil(L);
        while (lua_next(L, table) != 0) {
            functions += lua_isfunction(L, -1) ? 1 : 0;
            lua_pop(L, 1);
        }
        // Equal to the entry count only if no two entries of a method table share a name, since
        // the later one would overwrite the earlier.
        EXPECT_EQ(functions, row.methods);
        lua_settop(L, 0);
    }
}

// Covers how a module name becomes a file name and the exact text of each failure. The files are
// written before build(), and all the chunks share one environment.
TEST_F(LuaEnvironmentTest, RequireReadsTheModuleFileThroughTheDefaultFileSystem) {
    ASSERT_TRUE(writeFile("a.b.lua", "return { answer = 42 }"));
    ASSERT_TRUE(writeFile("empty.lua", ""));
    ASSERT_TRUE(writeFile("bad.lua", "return return"));
    ASSERT_TRUE(writeFile("run.lua", "ran = (ran or 0) + 1"));
    ASSERT_TRUE(writeFile("script.lua", "return ..."));
    ASSERT_EQ(mkdir("dir.lua", 0700), 0);
    build();
    // The dot stays part of the file name: 'a.b' opens a.b.lua, not b.lua inside a directory a.
    EXPECT_EQ(eval("return require('a.b').answer"), "42");
    // A module that returns nothing still loads, and require answers true for it.
    EXPECT_EQ(eval("return require('empty')"), "true");
    // The second require finds the module already loaded and does not run the file again, so the
    // counter stays at 1.
    EXPECT_EQ(eval("require 'run'; require 'run'; return ran"), "1");
    EXPECT_EQ(eval("return require 'x'"), "error: error loading module 'x':\n\tx");
    // A directory with a matching name fails like a missing file rather than loading as an empty
    // module.
    EXPECT_EQ(eval("return require 'dir'"), "error: error loading module 'dir':\n\tdir");
    std::string bad = eval("return require 'bad'");
    // rfind with position 0 can only match at the start, which makes this a prefix test; the rest
    // of the message is the parser's own wording.
    EXPECT_EQ(bad.rfind("error: error loading module 'bad':\n\tbad:1:", 0), 0u) << bad;
    EXPECT_EQ(eval("return require(5)"), "error: error loading module '5':\n\t5");
    EXPECT_NE(eval("return require()").find("bad argument"), std::string::npos);

    // loadfile takes the file name with its extension and returns the chunk uncalled, so 'given'
    // reaches the file's varargs.
    EXPECT_EQ(eval("return loadfile('script.lua')('given')"), "given");
    // A failing loadfile raises, where the standard one returns nil and a message; with the
    // standard behaviour eval would answer "nil" here.
    EXPECT_EQ(eval("return loadfile('missing.lua')"), "error: error loading module 'missing.lua':\n\tmissing.lua");
    std::string badFile = eval("return loadfile('bad.lua')");
    EXPECT_EQ(badFile.rfind("error: error loading module 'bad.lua':\n\tbad.lua:1:", 0), 0u) << badFile;
}

// Checks three builds: without options, with every option set, and with an EngineCore instance
// present.
TEST_F(LuaEnvironmentTest, PlatformTable) {
    build();
    EXPECT_EQ(eval("return Platform.version"), "(K) v2.0b8p0 C");
    EXPECT_EQ(eval("return Platform.apiLevel"), "2");
    EXPECT_EQ(eval("return Platform.branch"), "K");
    EXPECT_EQ(eval("return Platform.android and Platform.strevo and Platform.candidate and "
                   "Platform.videoSplitYUV and not Platform.win32 and not Platform.debug"),
              "true");
    // The four parts are joined as text: 2, 0, 8 and 0 give "2080", matching v2.0b8p0 above.
    EXPECT_EQ(eval("return Platform.versionMajor .. Platform.versionMinor .. Platform.versionBuild .. "
                   "Platform.versionPatch"),
              "2080");
    // Both fields must exist even without an EngineCore instance, as concatenating nil would
    // raise.
    EXPECT_EQ(eval("return Platform.description .. '|' .. Platform.tempdir"), "|");
    EXPECT_EQ(eval("return Platform.package"), "nil");
    EXPECT_EQ(eval("return Platform.primeTime"), "nil");

    ApplicationOptions options;
    options.package = "story";
    options.scene = "s";
    options.segment = "g";
    options.config = "c";
    options.root = "r";
    options.shared = "sh";
    options.reason = "why";
    options.record = "rec";
    options.replay = "rep";
    options.checkpoint = "cp";
    options.loadFile = "lf";
    options.generateCheckpoints = true;
    options.autosave = true;
    options.autosaveInterval = 15.0f;
    options.renderToDisk = false;
    build(&options);
    options.package = "changed later"; // copied when built
    // table.concat accepts only strings and numbers, hence the tostring around each boolean. A
    // missing text field would raise instead of leaving a gap in the result.
    EXPECT_EQ(eval("local p = Platform; return table.concat({ tostring(p.primeTime), p.package, p.scene, "
                   "p.segment, p.config, p.root, p.shared, p.reason, p.record, p.replay, p.checkpoint, "
                   "tostring(p.generateCheckpoints), p.loadFile, tostring(p.autosave), "
                   "p.autosaveInterval, tostring(p.renderToDisk) }, ',')"),
              "true,story,s,g,c,r,sh,why,rec,rep,cp,true,lf,true,15,false");

    EngineCore engine;
    EngineSettings settings;
    settings.m_description = "desktop";
    settings.m_tempDir = "/tmp/k";
    engine = settings;
    // The instance has to be in place before build(), which fills the Platform table from it.
    EngineCore::setInstance(&engine);
    build();
    EXPECT_EQ(eval("return Platform.description .. '|' .. Platform.tempdir"), "desktop|/tmp/k");
    // The instance is a local of this test, so the global pointer is cleared before the object
    // goes out of scope.
    EngineCore::setInstance(nullptr);
}

// Both script objects remain reachable as globals; what differs is whether the handle inside them
// still resolves.
TEST_F(LuaEnvironmentTest, StatusAnswersOnlyForLiveObjects) {
    lua_State* L = build();
    ObjectManager* manager = getObjectManager();
    manager->start();
    int live = 0;
    int gone = 0;
    ScriptHandle a = manager->getHandle(&live, LApiActor::typeRecord(), 0).handle;
    ScriptHandle b = manager->getHandle(&gone, LApiActor::typeRecord(), 0).handle;
    pushScriptObject(L, a, "LApiActor");
    lua_setglobal(L, "live");
    pushScriptObject(L, b, "LApiActor");
    lua_setglobal(L, "gone");
    // Only the handle is released. The table in the global "gone" keeps its metatable and its old
    // handle value.
    manager->releaseHandle(b);
    EXPECT_EQ(eval("return __status(live) == live"), "true");
    // select('#') counts results, which tells returning nothing (0) from returning nil (1); eval
    // alone would show "nil" for both.
    EXPECT_EQ(eval("return select('#', __status(gone))"), "0");
    EXPECT_EQ(eval("return select('#', __status(5))"), "0");
    EXPECT_EQ(eval("return select('#', __status('x'))"), "0");
    EXPECT_EQ(eval("return select('#', __status({}))"), "0");
    EXPECT_EQ(eval("return select('#', __status())"), "0");
}

// Covers removed libraries and functions, modules that require must not bring back, binary chunks,
// and paths outside the root. The first file and the last case show that a name inside the root
// still loads.
TEST_F(LuaEnvironmentTest, TheSandbox) {
    ASSERT_TRUE(writeFile("x.lua", "return 'outside'"));
    build();
    // The outcome is written in eval's form: "nil", "true", the text of a value, or "error: " and
    // the message.
    struct Case {
        const char* chunk;
        const char* outcome;
    };
    // The parentheses around pcall keep just its status. A path is judged by where it ends up:
    // 'a/../../x' goes down one level and up two, so it leaves the root. In the name with "\\0"
    // Lua sees a zero byte; it is refused, and the message shows only the part before the zero.
    const Case cases[] = {
        {"return io", "nil"},
        {"return ffi", "nil"},
        {"return debug", "nil"},
        {"return dofile", "nil"},
        {"return os.execute", "nil"},
        {"return require('os').execute", "nil"},
        {"return os.getenv", "nil"},
        {"return os.exit", "nil"},
        {"return os.remove", "nil"},
        {"return os.tmpname", "nil"},
        {"return package.loadlib", "nil"},
        {"return package.cpath .. package.path", ""},
        {"return #package.loaders", "1"},
        {"return next(package.preload)", "nil"},
        {"return type(os.clock) .. type(os.time) .. type(os.date) .. type(os.difftime)",
         "functionfunctionfunctionfunction"},
        {"return bit.band(6, 3)", "2"},
        {"return jit.version ~= nil", "true"},
        {"return coroutine.wrap(function() coroutine.yield(7) end)()", "7"},
        {"return type(string.rep) .. type(table.concat) .. type(math.floor)", "functionfunctionfunction"},
        {"return (pcall(require, 'ffi'))", "false"},
        {"return (pcall(require, 'io'))", "false"},
        {"return (pcall(require, 'debug'))", "false"},
        {"return (pcall(require, 'jit.util'))", "false"},
        {"return (pcall(require, 'string.buffer'))", "false"},
        {"return package.loaded.io or package.loaded.debug or package.loaded.ffi", "nil"},
        {"return loadstring(string.dump(function() return 1 end))", "nil"},
        {"return select(2, load(string.dump(function() return 1 end), 'x', 'b'))",
         "attempt to load chunk with wrong mode"},
        {"return loadstring('return 1')()", "1"},
        {"return load('return ...', 'chunk', 'bt', {})(3)", "3"},
        {"return load('return y', 'chunk', 't', { y = 'env' })()", "env"},
        {"local parts = { 'return ', '4' } local i = 0 "
         "return load(function() i = i + 1 return parts[i] end)()", "4"},
        {"return require('../x')", "error: error loading module '../x':\n\trefused: the path leaves the story's root"},
        {"return require('/x')", "error: error loading module '/x':\n\trefused: the path leaves the story's root"},
        {"return require('a/../../x')",
         "error: error loading module 'a/../../x':\n\trefused: the path leaves the story's root"},
        {"return loadfile('/etc/passwd')",
         "error: error loading module '/etc/passwd':\n\trefused: the path leaves the story's root"},
        {"return loadfile('x.lua\\0.txt')",
         "error: error loading module 'x.lua':\n\trefused: the path leaves the story's root"},
        {"return require('x')", "outside"},
    };
    // The cases run in order in one environment, so globals and loaded modules carry over from one
    // to the next.
    for (const Case& c : cases) {
        EXPECT_EQ(eval(c.chunk), c.outcome) << c.chunk;
    }
}

// Both calls report failure as false instead of raising, and may leave values on the stack, so the
// test resets it between checks.
TEST_F(LuaEnvironmentTest, RunFileAndRunString) {
    ASSERT_TRUE(writeFile("main.lua", "value = 'main'"));
    // The length is given explicitly because the literal ends in a zero byte that a C string
    // constructor would drop.
    ASSERT_TRUE(writeFile("bytes.luac", std::string("\x1bLJ\x02\x00", 5)));
    build();
    EXPECT_TRUE(m_env->runFile("main.lua"));
    EXPECT_EQ(eval("return value"), "main");
    EXPECT_FALSE(m_env->runFile("none.lua"));
    EXPECT_FALSE(m_env->runFile("bytes.luac"));
    lua_settop(m_env->state(), 0);

    EXPECT_TRUE(m_env->runString("ignored", "return 1, 2"));
    EXPECT_EQ(lua_gettop(m_env->state()), 2); // every result kept
    lua_settop(m_env->state(), 0);
    // On failure the message is left on top of the stack. The newline puts the error() call on the
    // chunk's second line, hence the ":2:".
    EXPECT_FALSE(m_env->runString("ignored", "local x = \n error('raised')"));
    // The chunk is named by its text: the message shows its first line.
    EXPECT_EQ(std::string(lua_tostring(m_env->state(), -1)), "[string \"local x = ...\"]:2: raised");
    lua_settop(m_env->state(), 0);
    EXPECT_FALSE(m_env->runString("ignored", "return return"));
    lua_settop(m_env->state(), 0);
}

// Environments passed to setEnvironment are not deleted here, and m_env stays null, so TearDown
// does not free them a second time.
TEST_F(LuaEnvironmentTest, TheScriptManagerOwnsTheEnvironment) {
    ScriptManager* manager = getScriptManager();
    EXPECT_EQ(manager, getScriptManager());
    // A new manager starts empty; asking for it does not build an environment.
    EXPECT_EQ(manager->environment(), nullptr);
    EXPECT_STREQ(manager->getType()->name(), "ScriptManager");
    manager->setEnvironment(new LuaEnvironment("Application", nullptr, new LBlockAllocator()));
    ASSERT_NE(manager->environment(), nullptr);
    EXPECT_STREQ(manager->environment()->allocator()->getType()->name(), "LBlockAllocator");
    manager->setEnvironment(new LuaEnvironment("Second", nullptr, nullptr)); // the first goes
    EXPECT_STREQ(manager->environment()->name().text(), "Second");
    EXPECT_TRUE(manager->start());
    EXPECT_TRUE(manager->stop());
    // Stopping also gives up the environment, so callers must expect null from environment()
    // afterwards.
    EXPECT_EQ(manager->environment(), nullptr);
}

} // namespace
} // namespace kelvo
