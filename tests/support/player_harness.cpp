/*
 * Drives the process-wide Player and Application through one test. setUp makes a graphics context,
 * an engine and the device caps around them, commands go in as the messages the player takes, and
 * tearDown undoes it all. Results come back by three routes: notifications through record, script
 * callbacks through a Lua table that takeCalls empties, and fatal script errors through a hook
 * into a locked list at file scope.
 */
#include "support/player_harness.h"

#include "support/wait.h"

#include "engine/core/engine_core.h"
#include "engine/lua/lapplication.h"
#include "engine/lua/lua_environment.h"
#include "engine/lua/script_call.h"
#include "platform/android/device_caps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace kelvo::test {

// Each callback appends one string, its name and arguments joined by spaces: onReshape(800, 600)
// gives "onReshape 800 600". select('#') counts nil arguments too, so they appear as "nil" instead
// of ending the list early.
const char* const kRecordingScript = R"lua(
calls = {}
local function record(...)
    local parts = {}
    for i = 1, select('#', ...) do
        parts[#parts + 1] = tostring((select(i, ...)))
    end
    calls[#calls + 1] = table.concat(parts, " ")
end
Application = {}
function Application.onInitialize() record("onInitialize") return true end
function Application.onUpdate() record("onUpdate") end
function Application.onRender() record("onRender") end
function Application.onTerminate() record("onTerminate") end
function Application.onReshape(w, h) record("onReshape", w, h) end
function Application.onRotation(q) record("onRotation", q) end
function Application.onCommand(t) record("onCommand", t) end
function Application.onTouchDown(...) record("onTouchDown", ...) return 1 end
function Application.onTouchUp(...) record("onTouchUp", ...) return true end
function Application.onTouchMove(...) record("onTouchMove", ...) end
)lua";

namespace {

// The fatal hook takes no user pointer, so its list cannot belong to a harness and is shared by
// the whole process.
std::mutex s_fatalLock;
std::vector<std::string> s_fatal;

void recordFatal(const char* function, const char* error) {
    std::lock_guard<std::mutex> hold(s_fatalLock);
    s_fatal.push_back(std::string(function != nullptr ? function : "") + ": " + (error != nullptr ? error : ""));
}

// An error from making the directories is dropped because the open then fails as well, which turns
// the result false.
bool writeWholeFile(const std::string& path, const std::string& bytes) {
    std::filesystem::path p(path);
    if (p.has_parent_path()) {
        std::error_code ignored;
        std::filesystem::create_directories(p.parent_path(), ignored);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

} // namespace

// Player and Application must exist beforehand; they are checked here, not made. A failed ASSERT
// returns from this function only and skips the remaining steps.
void PlayerHarness::setUp() {
    {
        std::lock_guard<std::mutex> hold(s_fatalLock);
        s_fatal.clear();
    }
    setScriptFatalHook(recordFatal);
    ASSERT_NE(Player::instance(), nullptr);
    ASSERT_NE(Application::instance(), nullptr);
    ASSERT_TRUE(m_context.create());
    ASSERT_TRUE(m_context.makeCurrent());
    m_engine = new EngineCore();
    EngineCore::setInstance(m_engine);
    DeviceCaps::create();
    // The library's application outlives a test: start each one from its defaults.
    app().parseOptions(nullptr, 0);
    app().resetDisplaySettings();
    app().setReshapeLock(false);
    m_callsTaken = 0;
}

// The player is cleared first, while the engine, the device caps and the context it may still use
// exist; the context goes after them.
void PlayerHarness::tearDown() {
    if (Player* p = Player::instance()) {
        p->clear();
    }
    if (m_engine != nullptr) {
        m_engine->shutdown();
        // Done after shutdown, which may still look the instance up, and before the delete, so
        // that nobody can fetch a dangling pointer.
        EngineCore::setInstance(nullptr);
        delete m_engine;
        m_engine = nullptr;
    }
    DeviceCaps::destroy();
    m_context.destroy();
    setScriptFatalHook(nullptr);
}

Player& PlayerHarness::player() { return *Player::instance(); }

Application& PlayerHarness::app() { return *Application::instance(); }

// The message carries just the payload's address, and the payload points into the command line.
// Both are therefore members that outlive this call, and a new prepare overwrites them, so let the
// previous one end first.
bool PlayerHarness::prepare(const std::string& commandLine) {
    m_commandLine = commandLine;
    m_payload = PreparePayload();
    m_payload.commandLine = m_commandLine.c_str();
    m_payload.callback = &PlayerHarness::record;
    m_payload.user = this;
    EngineCommandMessage record = makePlayerCommand(kCommandPrepare, payloadWord(&m_payload));
    return player().onCommand(&record);
}

// user is the harness here, not the log, so the note is passed on with m_notes in its place. Codes
// 0 and 2 count as the end of a preparation; the count rises after the note is stored, so whoever
// sees it change also finds the note.
void PlayerHarness::record(u32 code, u32 sub, const char* message, void* user, StoryManager* manager) {
    PlayerHarness* self = static_cast<PlayerHarness*>(user);
    NotificationLog::record(code, sub, message, &self->m_notes, manager);
    if (code == 0 || code == 2) {
        ++self->m_prepareEnds;
    }
}

// On a timeout the result is still kPlayerPreparing, so callers should compare the state they get.
PlayerState PlayerHarness::waitWhilePreparing(double seconds) {
    pollUntil([this] { return player().state() != kPlayerPreparing; }, seconds);
    return player().state();
}

PlayerState PlayerHarness::prepareAndWait(const std::string& commandLine, double seconds) {
    // Read before prepare, so that an end reported during that very call is noticed too. If no end
    // is reported, the poll lasts the full time and the current state is returned.
    u32 ends = m_prepareEnds.load();
    prepare(commandLine);
    // The state changes just before the last notification goes out.
    pollUntil([&] { return player().state() != kPlayerPreparing && m_prepareEnds.load() != ends; }, seconds);
    return player().state();
}

bool PlayerHarness::command(u32 sub, u64 payload) {
    EngineCommandMessage record = makePlayerCommand(sub, payload);
    return player().onCommand(&record);
}

lua_State* PlayerHarness::luaState() {
    LuaEnvironment* env = Application::environment();
    return env != nullptr ? env->state() : nullptr;
}

// Works on the Lua state without a lock, so no script may be running on another thread meanwhile.
// Without an environment, or when calls is not a table, the result is empty.
std::vector<std::string> PlayerHarness::takeCalls() {
    std::vector<std::string> out;
    lua_State* L = luaState();
    if (L == nullptr) {
        return out;
    }
    int top = lua_gettop(L);
    lua_getglobal(L, "calls");
    if (lua_istable(L, -1)) {
        size_t n = lua_objlen(L, -1);
        for (size_t i = 1; i <= n; ++i) {
            lua_rawgeti(L, -1, static_cast<int>(i));
            // The string belongs to Lua and is certain to live only while it is on the stack,
            // hence the copy before the pop.
            const char* text = lua_tostring(L, -1);
            out.push_back(text != nullptr ? text : "");
            lua_pop(L, 1);
        }
        // A fresh table is enough to forget the calls, since the script's record looks up the
        // global calls each time.
        lua_newtable(L);
        lua_setglobal(L, "calls");
    }
    lua_settop(L, top);
    return out;
}

// An app.lua already in dir is replaced, as the file is opened with trunc.
std::string PlayerHarness::writeStory(const std::string& dir, const std::string& appLua) {
    writeWholeFile(dir + "/scripts/app.lua", appLua);
    return dir;
}

// Returns a copy and keeps the list; the next setUp clears it.
std::vector<std::string> PlayerHarness::fatalCalls() {
    std::lock_guard<std::mutex> hold(s_fatalLock);
    return s_fatal;
}

} // namespace kelvo::test
