/*
 * Runs the Lua save and restore of persisted progress against real files in a temporary directory.
 * A story's Serialize.savePersist returns a text, savePersist writes it to persist.lua with its
 * hash as ten decimal digits in persist.chk, and restorePersist compares the two and runs the text
 * as a chunk. The fixture holds one Lua environment, and fresh() replaces it wherever a case must
 * not see globals left by an earlier one. The fatal hook feeds a shared counter, which shows
 * whether a failing story was reported.
 */
#include "engine/lua/persist.h"

#include "engine/core/service.h"
#include "engine/filesystem/filesystem.h"
#include "engine/lua/lua_environment.h"
#include "engine/lua/script_call.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>

namespace kelvo {
namespace {

// Lives at file scope because the hook is a plain function that receives no context to count in.
// SetUp zeroes it once per test, so loops inside a test compare against an earlier reading.
int s_fatals = 0;
void countFatal(const char*, const char*) { ++s_fatals; }

class PersistTest : public test::TempDirTest {
protected:
    void SetUp() override {
        test::TempDirTest::SetUp();
        FileSystemRegistry::createDefaults();
        setScriptFatalHook(countFatal);
        s_fatals = 0;
        m_env = new LuaEnvironment("Application", nullptr, nullptr);
    }
    // Undoes SetUp in reverse: the environment first, then the hook and the file systems, and the
    // temporary directory last.
    void TearDown() override {
        delete m_env;
        setScriptFatalHook(nullptr);
        FileSystemRegistry::destroyAll();
        ServiceRegistry::init();
        ServiceRegistry::destroyAll();
        test::TempDirTest::TearDown();
    }

    // On failure the Lua error message is on top of the stack, which is what gets printed.
    // ASSERT_TRUE returns from this helper only, so the calling test carries on after a bad chunk.
    void run(const char* chunk) { ASSERT_TRUE(m_env->runString("", chunk)) << lua_tostring(m_env->state(), -1); }
    // lua_isstring accepts numbers as well, so a global holding 2 reads as "2"; a boolean or a
    // table reads as "nil". The value is popped again, which the stack-depth checks in the tests
    // depend on.
    std::string global(const char* name) {
        lua_State* L = m_env->state();
        lua_getglobal(L, name);
        std::string value = lua_isstring(L, -1) ? lua_tostring(L, -1) : "nil";
        lua_pop(L, 1);
        return value;
    }
    // A new environment has none of the old globals. A lua_State pointer taken before this call is
    // dead afterwards, so fetch it from m_env each time.
    void fresh() {
        delete m_env;
        m_env = new LuaEnvironment("Application", nullptr, nullptr);
    }

    LuaEnvironment* m_env = nullptr;
};

TEST_F(PersistTest, TheCheckIsTheHashOfTheText) {
    // An empty text hashes to the start value, the 32-bit FNV offset basis, so an empty
    // persist.lua has a real check of its own and is not confused with a missing one.
    EXPECT_EQ(persistHash("", 0), 2166136261u);
    EXPECT_EQ(persistHash("x=1", 3), 385486189u);
}

TEST_F(PersistTest, RestoreOverFileStates) {
    struct Case {
        const char* name;
        const char* lua;   // null: absent
        const char* check; // null: absent
        const char* value; // what `value` reads after the restore
        bool warned;
        bool kept;         // the files are still there
    };
    // A mismatch warns and deletes both files, yet the restore still returns true. A missing check
    // is accepted, while a check without its text counts as corrupt. Reading the number stops at
    // the first byte that is no digit. Modulo 2^32 the twenty nines are 1661992959, not
    // 4160103574, so that pair is rejected.
    const Case cases[] = {
        {"absent", nullptr, nullptr, "nil", false, false},
        {"matching", "value='saved'", "4160103574", "saved", false, true},
        {"not matching", "value='edited'", "4160103574", "nil", true, false},
        {"check without lua", nullptr, "2166136261", "nil", true, false},
        {"lua without check", "value='unchecked'", nullptr, "unchecked", false, true},
        {"zeros beside an empty lua", "", "0000000000", "nil", true, false},
        {"empty lua, its check", "", "2166136261", "nil", false, true},
        {"digits then other bytes", "value='saved'", "4160103574\nrest", "saved", false, true},
        {"an overlong number wraps", "value='saved'", "99999999999999999999", "nil", true, false},
    };
    EXPECT_EQ(persistHash("value='saved'", 13), 4160103574u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.lua != nullptr) {
            ASSERT_TRUE(writeFile("persist.lua", c.lua));
        }
        if (c.check != nullptr) {
            ASSERT_TRUE(writeFile("persist.chk", c.check));
        }
        fresh();
        test::LogCapture log;
        EXPECT_TRUE(restorePersist(m_env, ""));
        EXPECT_EQ(global("value"), c.value);
        EXPECT_EQ(log.countContaining("Persist table was corrupted"), c.warned ? 1u : 0u);
        // A file can only still be there if the case wrote it, hence the null tests: "lua without
        // check" keeps persist.lua and must not gain a persist.chk.
        EXPECT_EQ(fileExists("persist.lua"), c.kept && c.lua != nullptr);
        EXPECT_EQ(fileExists("persist.chk"), c.kept && c.check != nullptr);
        ::remove("persist.lua");
        ::remove("persist.chk");
    }
}

TEST_F(PersistTest, AChunkThatDoesNotRunFailsTheRestore) {
    // A syntax error, an error raised while running, and bytes that are no Lua source. None has a
    // check beside it, so each gets as far as being loaded, and unlike a mismatch it makes the
    // restore return false.
    const char* chunks[] = {"value = = 1", "error('no')", "\x1bLJ\x02\x02"};
    for (const char* chunk : chunks) {
        ASSERT_TRUE(writeFile("persist.lua", chunk));
        fresh();
        EXPECT_FALSE(restorePersist(m_env, "")) << chunk;
    }
}

TEST_F(PersistTest, SaveWritesTheTextAndItsCheck) {
    struct Case {
        const char* story;
        std::string text;
        std::string check;
    };
    // Without a usable Serialize.savePersist the save succeeds and writes an empty text. A number
    // is written as its digits, and a zero byte inside the string does not cut it: all three bytes
    // of a\0b are kept. An empty check column means that only the computed hash is compared.
    const Case cases[] = {
        {"", "", "2166136261"},
        {"Serialize = 5", "", "2166136261"},
        {"Serialize = {}", "", "2166136261"},
        {"Serialize = { savePersist = function() return 'x=1' end }", "x=1", "0385486189"},
        {"Serialize = { savePersist = function() return 42 end }", "42", ""},
        {"Serialize = { savePersist = function() return 'a\\0b' end }", std::string("a\0b", 3), ""},
        {"Log = 5; Serialize = { savePersist = function() return '' end }", "", "2166136261"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.story);
        fresh();
        run(c.story);
        EXPECT_TRUE(savePersist(m_env, ""));
        EXPECT_EQ(readFile("persist.lua"), c.text);
        char expected[16];
        // The check is padded to ten digits, the width of the largest 32-bit value: 385486189 has
        // nine and becomes 0385486189. With the terminator that takes 11 of the 16 bytes.
        std::snprintf(expected, sizeof expected, "%010u", persistHash(c.text.data(), c.text.size()));
        EXPECT_EQ(readFile("persist.chk"), expected);
        if (!c.check.empty()) {
            EXPECT_EQ(readFile("persist.chk"), c.check);
        }
        EXPECT_FALSE(fileExists("persist.lua.tmp"));
        EXPECT_FALSE(fileExists("persist.chk.tmp"));
        EXPECT_EQ(lua_gettop(m_env->state()), 0);
    }
    EXPECT_EQ(s_fatals, 0);
}

TEST_F(PersistTest, SaveThenRestoreBringsTheValueBackInTheSharedDirectory) {
    // savePersist does not make the directory itself; it fails on one that does not exist.
    ASSERT_EQ(mkdir("shared", 0700), 0);
    // The saved text is itself Lua: with count at 1 the function returns "count = 2", and running
    // that in the fresh environment sets the global to 2.
    run("count = 1; Serialize = { savePersist = function() return 'count = ' .. (count + 1) end }");
    EXPECT_TRUE(savePersist(m_env, "shared"));
    EXPECT_TRUE(fileExists("shared/persist.lua"));
    fresh();
    EXPECT_TRUE(restorePersist(m_env, "shared"));
    EXPECT_EQ(global("count"), "2");
    EXPECT_FALSE(savePersist(nullptr, "shared"));
}

// One error at stop must not cost the saved progress.
TEST_F(PersistTest, AFailingSaveLeavesTheOldPairByteForByte) {
    ASSERT_TRUE(writeFile("persist.lua", "value='saved'"));
    ASSERT_TRUE(writeFile("persist.chk", "4160103574"));
    const char* stories[] = {
        "Serialize = { savePersist = function() error('at stop') end }",
        "Serialize = { savePersist = function() return {} end }",
        "Serialize = { savePersist = function() end }",
    };
    for (const char* story : stories) {
        fresh();
        run(story);
        // The counter is not reset between stories, so each is measured against its value just
        // before the save.
        int before = s_fatals;
        EXPECT_FALSE(savePersist(m_env, "")) << story;
        EXPECT_EQ(s_fatals, before + 1) << story;
        EXPECT_EQ(readFile("persist.lua"), "value='saved'");
        EXPECT_EQ(readFile("persist.chk"), "4160103574");
        EXPECT_EQ(lua_gettop(m_env->state()), 0);
    }
    // A shared directory that does not exist: nothing is written.
    fresh();
    // The fresh environment has no Serialize, which alone would save an empty text and return
    // true, so the failure here comes from the directory.
    EXPECT_FALSE(savePersist(m_env, "nowhere"));
    EXPECT_EQ(readFile("persist.lua"), "value='saved'");
}

TEST_F(PersistTest, LeftoverTemporaryFilesAreIgnoredAndReplaced) {
    ASSERT_TRUE(writeFile("persist.lua.tmp", "value='half'"));
    ASSERT_TRUE(writeFile("persist.chk.tmp", "1"));
    EXPECT_TRUE(restorePersist(m_env, ""));
    // persist.lua itself does not exist, so the restore has nothing to run; had the temporary file
    // been picked up, value would read "half".
    EXPECT_EQ(global("value"), "nil");
    run("Serialize = { savePersist = function() return 'value=1' end }");
    EXPECT_TRUE(savePersist(m_env, ""));
    EXPECT_EQ(readFile("persist.lua"), "value=1");
    EXPECT_FALSE(fileExists("persist.lua.tmp"));
}

} // namespace
} // namespace kelvo
