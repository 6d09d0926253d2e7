/*
 * Plays a test's Lua script as a complete story in the real player and lets the test look inside
 * while it runs. BindingStory::play writes the script with its prelude, links the shared shaders,
 * prepares the player and starts it; from then on run, eval and takeLogged work on the live Lua
 * state and frame advances the story. The free functions do the parts that need no story object:
 * protected calls, handing engine objects to Lua, and drawing to a target whose pixels can be read
 * back. setUp must come before play, and tearDown ends the session.
 */
#include "support/binding_story.h"

#include "support/render_fixture.h"
#include "support/shader_fixture.h"

#include "engine/render/pixel_format.h"
#include "engine/render/render_device.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_target.h"
#include "engine/render/render_view.h"

#include "engine/lua/lua_class.h"
#include "player/player.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace kelvo::test {

// T.new fills the keys in order and leaves those without an argument nil: Vector3.new(1, 2) has x
// = 1, y = 2 and no z. Matrix4 has no keys, so its arguments are dropped. Log.debug counts with
// select('#'), which keeps nil arguments in the text, and looks up the global "logged" at each
// call, so takeLogged may swap the table.
const char* const kBindingPrelude = R"lua(
local function valueType(name, keys)
    local T = {}
    T.__index = T
    T.new = function(...)
        local v = {}
        for i, k in ipairs(keys) do v[k] = select(i, ...) end
        return setmetatable(v, T)
    end
    _G[name] = T
end
valueType("Vector2", {"x", "y"})
valueType("Vector3", {"x", "y", "z"})
valueType("Vector4", {"x", "y", "z", "w"})
valueType("Quaternion", {"x", "y", "z", "w"})
valueType("Color", {"r", "g", "b", "a"})
valueType("Matrix4", {})
valueType("SRT", {"position", "rotation", "scale"})
valueType("Bounds", {"min", "max"})
logged = {}
Log = Log or {}
function Log.debug(...)
    local parts = {}
    for i = 1, select('#', ...) do parts[#parts + 1] = tostring((select(i, ...))) end
    logged[#logged + 1] = table.concat(parts, " ")
end
)lua";

namespace {

// Runs after the test's script and fills in only a missing Application. One that the script made
// without onInitialize is left as it is.
const char* const kDefaultApplication = R"lua(
if Application == nil then
    Application = {}
    function Application.onInitialize() return true end
end
)lua";

// index must be counted from the bottom of the stack: tostring is pushed before it is used, so -1
// would name that function. The call is protected because a __tostring metamethod may raise an
// error.
std::string valueText(lua_State* L, int index) {
    lua_getglobal(L, "tostring");
    lua_pushvalue(L, index);
    if (lua_pcall(L, 1, 1, 0) != 0) {
        std::string error = lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "?";
        lua_pop(L, 1);
        return "<tostring failed: " + error + ">";
    }
    const char* text = lua_tostring(L, -1);
    // The text is copied before the pop, after which Lua may free it.
    std::string out = text != nullptr ? text : "";
    lua_pop(L, 1);
    return out;
}

} // namespace

std::string readFixture(const char* sourceFile, const char* name) {
    std::string dir = sourceFile;
    // "tests/lua/a.cpp" gives "tests/lua/scripts/<name>"; a source path without a slash looks in
    // "./scripts".
    const size_t slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash);
    const std::string path = dir + "/scripts/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return "";
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

LuaRun runChunk(lua_State* L, const std::string& chunk) {
    LuaRun out;
    if (L == nullptr) {
        out.error = "no Lua state";
        return out;
    }
    // Results are whatever lies above this mark. With 2 values already on the stack, a chunk
    // returning two leaves them at 3 and 4. valueText leaves the stack level, so the loop's end
    // does not move.
    const int top = lua_gettop(L);
    int status = luaL_loadbuffer(L, chunk.data(), chunk.size(), "=chunk");
    if (status == 0) {
        status = lua_pcall(L, 0, LUA_MULTRET, 0);
    }
    if (status != 0) {
        const char* text = lua_tostring(L, -1);
        out.error = text != nullptr ? text : "(error without text)";
    } else {
        out.ok = true;
        for (int i = top + 1; i <= lua_gettop(L); ++i) {
            out.values.push_back(valueText(L, i));
        }
    }
    // Drops the results or the error value alike; both have been copied into out by now.
    lua_settop(L, top);
    return out;
}

void pushEngineObject(lua_State* L, void* object, const TypeRecord* record, const LApiObject& parent) {
    const HandleNode node = getHandle(object, record, parent);
    pushScriptObject(L, node.handle, record->name());
}

void setGlobalObject(lua_State* L, const char* name, void* object, const TypeRecord* record,
                     const LApiObject& parent) {
    pushEngineObject(L, object, record, parent);
    lua_setglobal(L, name);
}

RenderView* makeTargetView(const char* name, u32 width, u32 height, u32 clear) {
    RenderManager* render = findRenderManager();
    if (render == nullptr || render->device() == nullptr) {
        ADD_FAILURE() << "no render manager";
        return nullptr;
    }
    RenderView* view = render->createView(String(name));
    RenderTarget* target = render->device()->createRenderTarget(width, height, false, 1);
    if (target != nullptr) {
        target->attach(0, PF_RGBA8, AK_TEXTURE_2D, 1);
    }
    // Slot -1 is the one viewPixel reads back, so the two functions must agree on it.
    view->setRenderTarget(-1, target);
    view->resize(width, height);
    view->setClearColor(&clear);
    view->setClearBits(1);
    return view;
}

// Without a view or target this records a failure and returns an empty vector, so check the size
// before indexing channels.
std::vector<unsigned char> viewPixel(RenderView* view, int x, int y) {
    RenderTarget* target = view != nullptr ? view->getRenderTarget(-1) : nullptr;
    if (target == nullptr) {
        ADD_FAILURE() << "the view has no target";
        return {};
    }
    target->bind();
    std::vector<unsigned char> p = readPixels(x, y, 1, 1);
    if (RenderManager* render = findRenderManager()) {
        // The default framebuffer is bound again so that later drawing does not land in the view's
        // target.
        render->device()->bindDefaultFramebuffer();
    }
    return p;
}

void BindingStory::setUp(const std::string& dir) {
    m_dir = dir;
    m_harness.setUp();
    m_started = true;
}

// The flag makes this harmless without a setUp, or when called twice.
void BindingStory::tearDown() {
    if (m_started) {
        m_harness.tearDown();
        m_started = false;
    }
}

bool BindingStory::play(const std::string& script, const std::string& options) {
    PlayerHarness::writeStory(m_dir, std::string(kBindingPrelude) + "\n" + script + "\n" + kDefaultApplication);
    // The common tree beside the story and beside its parent, where the
    // player looks for each.
    const std::string parent = m_dir.substr(0, m_dir.find_last_of('/'));
    for (const std::string& common : {m_dir + "/common", parent + "/common"}) {
        struct stat st {};
        // lstat looks at the link itself, so an existing entry is kept, even a link whose target
        // is gone, and a second play does not fail on it.
        if (lstat(common.c_str(), &st) != 0 && symlink(commonDir().c_str(), common.c_str()) != 0) {
            ADD_FAILURE() << "cannot link " << common;
            return false;
        }
    }
    const PlayerState prepared = m_harness.prepareAndWait("-package " + m_dir + " -res 64 64 " + options);
    if (prepared != kPlayerReady) {
        ADD_FAILURE() << "the story did not prepare (state " << static_cast<int>(prepared) << ")";
        return false;
    }
    // Takes and drops the notes gathered while preparing, so that a test's next take starts with
    // play.
    m_harness.notes().take();
    // An accepted command is not enough: the state must also be playing. The fatal calls below are
    // added to show why it is not.
    if (!m_harness.command(kCommandPlay) || m_harness.player().state() != kPlayerPlaying) {
        ADD_FAILURE() << "the story does not play";
        for (const std::string& f : PlayerHarness::fatalCalls()) {
            ADD_FAILURE() << f;
        }
        return false;
    }
    return true;
}

LuaRun BindingStory::run(const std::string& chunk) { return runChunk(L(), chunk); }

std::string BindingStory::eval(const std::string& expression) {
    // The prefix makes this work for expressions only; a statement comes back as a syntax error.
    // For "a, b" just a is returned, and a call without results gives "".
    LuaRun r = run("return " + expression);
    if (!r.ok) {
        return "error: " + r.error;
    }
    return r.values.empty() ? "" : r.values[0];
}

std::vector<std::string> BindingStory::takeLogged() {
    std::vector<std::string> out;
    lua_State* L = this->L();
    if (L == nullptr) {
        return out;
    }
    const int top = lua_gettop(L);
    lua_getglobal(L, "logged");
    if (lua_istable(L, -1)) {
        const int n = static_cast<int>(lua_objlen(L, -1));
        for (int i = 1; i <= n; ++i) {
            lua_rawgeti(L, -1, i);
            const char* text = lua_tostring(L, -1);
            out.push_back(text != nullptr ? text : "");
            lua_pop(L, 1);
        }
    }
    // A fresh table is set even when "logged" was not a table, so recording works again after a
    // script has overwritten it.
    lua_newtable(L);
    lua_setglobal(L, "logged");
    lua_settop(L, top);
    return out;
}

bool BindingStory::frame() { return m_harness.player().frame(); }

void BindingStoryTest::SetUp() {
    // The base class goes first because tempDir() is needed for the story's path.
    TempDirTest::SetUp();
    m_story.setUp(tempDir() + "/story");
}

void BindingStoryTest::TearDown() {
    // The reverse of SetUp: the player stops before the base class cleans up.
    m_story.tearDown();
    TempDirTest::TearDown();
}

} // namespace kelvo::test
