#pragma once
// What the player and application suites share: an engine object with its
// default file systems and the capability registry, a surfaceless GL context
// current on the test's thread (the host's, for the render device that play
// makes), the library's own player and application, the notifications of each prepare, the script call-out's
// fatal hook, and small stories written to disk: a directory with
// scripts/app.lua, or a ".kqp" package of it. setUp and tearDown bracket a
// test (the test itself makes and enters its temporary directory).

#include "engine/core/types.h"
#include "player/player.h"
#include "support/egl_context.h"
#include "support/story_fixture.h"

#include <lua.hpp>

#include <atomic>
#include <string>
#include <vector>

namespace kelvo {
class Application;
class EngineCore;
} // namespace kelvo

namespace kelvo::test {

// An app.lua that records every callback in the global table "calls" (one
// "name arg arg" text each) and answers onInitialize with true, onTouchDown
// with 1 and onTouchUp with true.
extern const char* const kRecordingScript;

class PlayerHarness {
public:
    void setUp();
    // Clears the player, shuts the engine down and destroys it.
    void tearDown();

    Player& player();
    // The library's application (the global one).
    Application& app();
    EngineCore* engine() const { return m_engine; }
    NotificationLog& notes() { return m_notes; }

    // Posts the prepare command with this command line and the log's callback.
    bool prepare(const std::string& commandLine);
    // Prepares and waits until the player leaves preparing and the prepare
    // has sent its last notification (bounded by seconds); the state reached.
    PlayerState prepareAndWait(const std::string& commandLine, double seconds = 20.0);
    PlayerState waitWhilePreparing(double seconds = 20.0);
    bool command(u32 sub, u64 payload = 0);

    // The Lua state of the running story, or null.
    static lua_State* luaState();
    // The texts in the script's global "calls", in order; every call made
    // since the last take is returned once.
    std::vector<std::string> takeCalls();

    // Writes dir/scripts/app.lua (and the directories); dir back.
    static std::string writeStory(const std::string& dir, const std::string& appLua);
    // A ".kqp" at path holding "story/scripts/app.lua" (and the extra files).
    // In a file of its own (player_package.cpp): the JVM suites have no
    // package writer.
    static bool writePackage(const std::string& path, const std::string& appLua,
                             const std::vector<std::pair<std::string, std::string>>& extra = {});

    // What reached the script call-out's fatal hook since setUp.
    static std::vector<std::string> fatalCalls();

private:
    // Records into the log and counts the last notifications of prepares
    // (codes 0 and 2).
    static void record(u32 code, u32 sub, const char* message, void* user, StoryManager* manager);

    EngineCore* m_engine = nullptr;
    TestEglContext m_context;
    std::atomic<u32> m_prepareEnds{0};
    NotificationLog m_notes;
    PreparePayload m_payload;
    std::string m_commandLine;
    u32 m_callsTaken = 0;
};

} // namespace kelvo::test
