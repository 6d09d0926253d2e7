/*
 * Drives ScriptCall, which calls a named function in a global Lua table and turns an error into a
 * result code plus a report. The order is fixed: construct the call, push the arguments, run
 * call() with the argument and result counts, then read the result while the object is alive.
 * Fixture state keeps one integer below every call, so a leaked or over-popped stack slot shows at
 * once. Errors pass through the story's Log.debug, if it has one that works, and then reach the
 * fatal hook, whose arguments are recorded at file scope.
 */
#include "engine/lua/script_call.h"

#include "engine/lua/lua_state.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo {
namespace {

std::string s_fatalFunction;
std::string s_fatalError;
int s_fatalCount = 0;

// The strings are copied because the tests read them after the hook has returned, when the
// pointers may no longer be good.
void recordFatal(const char* function, const char* error) {
    s_fatalFunction = function;
    s_fatalError = error;
    ++s_fatalCount;
}

class ScriptCallTest : public ::testing::Test {
protected:
    void SetUp() override {
        L = m_state.state();
        setScriptFatalHook(recordFatal);
        s_fatalFunction.clear();
        s_fatalError.clear();
        s_fatalCount = 0;
        // With this marker at index 1, a balanced call leaves a stack depth of exactly 1.
        lua_pushinteger(L, 1234); // something of the caller's below the call
    }
    void TearDown() override { setScriptFatalHook(nullptr); }

    void run(const char* chunk) { ASSERT_TRUE(m_state.runString("", chunk)) << lua_tostring(L, -1); }
    std::string global(const char* name) {
        lua_getglobal(L, name);
        std::string value = lua_isstring(L, -1) ? lua_tostring(L, -1) : "nil";
        lua_pop(L, 1);
        return value;
    }

    // Application.onTouchDown (3, 10.5), one result.
    ScriptCallResult touch(bool* handled) {
        // Must be constructed before the arguments are pushed. When the callback is missing, the
        // two numbers already pushed are dropped too, as the depth checks after touch() show.
        ScriptCall call(L, "Application", "onTouchDown");
        lua_pushnumber(L, 3);
        lua_pushnumber(L, 10.5);
        ScriptCallResult r = call.call(2, 1);
        // The result is valid only after Done, so handled is left alone otherwise. Only a real
        // boolean true counts: lua_toboolean alone would also accept 1 and 'yes'.
        if (r == ScriptCallResult::Done) {
            *handled = lua_isboolean(L, call.result()) && lua_toboolean(L, call.result());
        }
        return r;
    }

    LuaState m_state{"test", nullptr};
    lua_State* L = nullptr;
};

TEST_F(ScriptCallTest, MissingCallbacksCallNothing) {
    const char* stories[] = {
        "Application = nil",
        "Application = 5",
        "Application = 'text'",
        "Application = {}",
        "Application = { onTouchDown = 7 }",
    };
    for (const char* story : stories) {
        run(story);
        bool handled = true;
        EXPECT_EQ(touch(&handled), ScriptCallResult::Missing) << story;
        EXPECT_EQ(lua_gettop(L), 1) << story;
        EXPECT_EQ(lua_tointeger(L, 1), 1234);
    }
    EXPECT_EQ(s_fatalCount, 0);
}

TEST_F(ScriptCallTest, ArgumentsGoInAndTheResultComesBack) {
    // The function reads the global result each time it runs, so the cases change its answer by
    // setting that global, without defining the callback again.
    run("Application = { onTouchDown = function(id, x) seen = id .. ',' .. x; return result end }");
    struct Case {
        const char* result;
        bool handled;
    };
    const Case cases[] = {{"true", true}, {"1", false}, {"nil", false}, {"'yes'", false}, {"false", false}};
    for (const Case& c : cases) {
        run((std::string("result = ") + c.result).c_str());
        // Starts at the opposite of the expected value, so the check fails if touch() never writes
        // it.
        bool handled = !c.handled;
        EXPECT_EQ(touch(&handled), ScriptCallResult::Done);
        EXPECT_EQ(handled, c.handled) << c.result;
        EXPECT_EQ(lua_gettop(L), 1);
    }
    EXPECT_EQ(global("seen"), "3,10.5");
    // A callback found through the table's metatable is called too.
    run("Application = setmetatable({}, { __index = { onTouchDown = function() inherited = 'yes' end } })");
    bool handled = true;
    EXPECT_EQ(touch(&handled), ScriptCallResult::Done);
    // This callback returns nothing; one result was asked for, so Lua fills it with nil, which is
    // not a boolean.
    EXPECT_FALSE(handled);
    EXPECT_EQ(global("inherited"), "yes");
}

TEST_F(ScriptCallTest, AnErrorReachesTheStoryHandlerThenTheFatalHook) {
    test::LogCapture log;
    run("Application = { onUpdate = function() error('broken wing') end }\n"
        "Log = { debug = function(e) handled = e end }");
    ScriptCall call(L, "Application", "onUpdate");
    EXPECT_EQ(call.call(0, 0), ScriptCallResult::Failed);
    EXPECT_NE(global("handled").find("broken wing"), std::string::npos);
    EXPECT_EQ(s_fatalCount, 1);
    EXPECT_EQ(s_fatalFunction, "onUpdate");
    EXPECT_NE(s_fatalError.find("broken wing"), std::string::npos);
    EXPECT_NE(s_fatalError.find("stack traceback:"), std::string::npos);
    ASSERT_EQ(log.countContaining("onUpdate: "), 1u);
    for (const test::CapturedLine& line : log.lines()) {
        if (line.text.find("onUpdate: ") != std::string::npos) {
            // rfind with position 0 can match only at the start of the string, so this is a
            // starts-with test.
            EXPECT_EQ(line.text.rfind("[DIE][ ", 0), 0u) << line.text;
            EXPECT_NE(line.text.find("broken wing"), std::string::npos);
        }
    }
}

TEST_F(ScriptCallTest, WithoutAStoryHandlerTheErrorStillCarriesATraceback) {
    // The last entry has a Log.debug that raises an error of its own while handling the first one;
    // the original message must still come through.
    const char* logs[] = {"Log = nil", "Log = 5", "Log = {}", "Log = { debug = 'x' }",
                          "Log = { debug = function() error('handler fails too') end }"};
    for (const char* logTable : logs) {
        run("Application = { onUpdate = function() ran = 'yes'; local t = nil; return t.x end }");
        run(logTable);
        // Cleared along with s_fatalError so that a "yes" or a message left by the previous round
        // cannot satisfy the checks below.
        run("ran = nil");
        s_fatalError.clear();
        {
            // The inner block ends the call's life before the stack depth is checked.
            ScriptCall call(L, "Application", "onUpdate");
            EXPECT_EQ(call.call(0, 0), ScriptCallResult::Failed) << logTable;
        }
        EXPECT_EQ(global("ran"), "yes") << logTable; // the callback still ran
        EXPECT_NE(s_fatalError.find("attempt to index"), std::string::npos) << logTable;
        EXPECT_NE(s_fatalError.find("stack traceback:"), std::string::npos) << logTable;
        EXPECT_EQ(lua_gettop(L), 1);
    }
}

TEST_F(ScriptCallTest, ErrorsOfAnyKindAndInTheLookupAreFatalNotPanics) {
    // Covers an error value that is a table, one that is nil, an error raised by the __index
    // lookup before any function is found, and endless recursion. The "+ 1" matters: a plain
    // "return f()" is a tail call, which uses no stack and would loop forever. The recursion must
    // stay last, since its message is checked after the loop.
    const char* stories[] = {
        "Application = { onUpdate = function() error({}) end }",
        "Application = { onUpdate = function() error() end }",
        "Application = setmetatable({}, { __index = function() error('lookup') end })",
        "Application = { onUpdate = function() local function f() return f() + 1 end return f() end }",
    };
    for (const char* story : stories) {
        run(story);
        int before = s_fatalCount;
        {
            ScriptCall call(L, "Application", "onUpdate");
            EXPECT_EQ(call.call(0, 0), ScriptCallResult::Failed) << story;
        }
        EXPECT_EQ(s_fatalCount, before + 1);
        // Even a nil or table error value, which has no text of its own, must arrive at the hook
        // as some message.
        EXPECT_FALSE(s_fatalError.empty());
        EXPECT_EQ(lua_gettop(L), 1);
    }
    EXPECT_NE(s_fatalError.find("stack overflow"), std::string::npos) << s_fatalError;
}

} // namespace
} // namespace kelvo
