/*
 * Runs a story's Lua script through the life of the application. Options are parsed into fields,
 * loadStory brings in the manifest or package, and start builds the Lua environment, runs the main
 * script and calls onInitialize. After that update, render, reshape, rotation, touch, command and
 * stop hand their events to functions in the script's Application table. The environment is looked
 * up through the script manager service on each event, and without one no script function is
 * called. Script code reaches back to the player and the application through the hooks set in
 * g_scriptHost.
 */
#include "engine/lua/lapplication.h"

#include "engine/lua/lapi/lapiscene.h"

#include "engine/audio/audio_manager.h"
#include "engine/core/engine_core.h"
#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/core/option_words.h"
#include "engine/core/service.h"
#include "engine/core/stats.h"
#include "engine/core/timer.h"
#include "engine/filesystem/filesystem.h"
#include "engine/lua/lapi/lapi.h"
#include "engine/lua/lapi/lapicore.h"
#include "engine/lua/lua_allocator.h"
#include "engine/lua/lua_environment.h"
#include "engine/lua/persist.h"
#include "engine/lua/script_call.h"
#include "engine/render/display_device.h"
#include "engine/render/render_device.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_state.h"
#include "engine/render/shader.h"
#include "engine/resource/resource.h"
#include "engine/resource/resource_factory.h"
#include "engine/resource/resource_manager.h"
#include "engine/scene/video_player_registry.h"
#include "platform/android/input_manager.h"
#include "player/player.h"
#include "player/story/story_manager.h"

#include <lua.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace kelvo {

namespace {

// Set by the first constructor to run and cleared by that object's destructor alone; a second
// Application made in the meantime does not replace it.
Application* s_first = nullptr;

// The environment is made with this name and the ScriptCalls below look for their functions under
// it, so both uses have to stay the same.
const char* const kTableName = "Application";
// Tried first by start; when the default file system does not report it as type 1, the script in
// the package's own directory is used.
const char* const kMainScript = "story/scripts/app.lua";

// Debug key codes read in update.
constexpr u32 kKeySlower = 46;
constexpr u32 kKeyStep = 47;
constexpr u32 kKeyFaster = 48;
constexpr u32 kKeyPause = 49;
constexpr u32 kKeyVolume = 38;
constexpr u32 kKeyDisplayType = 41;
constexpr u32 kKeyDisplayFlag = 32;

// integer picks the type of the Stat's first value in registerFrameStats: true starts it as int 0,
// false as float 0.
struct FrameStatInfo {
    const char* name;
    bool integer;
    const char* description;
};

// Row i describes m_frameStats[i]. A row too few would still compile, and the last Stat would be
// made with a null name.
const FrameStatInfo kFrameStatInfo[Application::kFrameStatCount] = {
    {"frames::fcount", true, "Number of frames rendered"},
    {"frames::tsecs", false, "Elapsed time"},
    {"frames::rawfps", false, "Current FPS"},
    {"frames::avgfps", false, "Average FPS over the sample interval"},
    {"frames::minfps", false, "Minimum FPS"},
    {"frames::maxfps", false, "Maximum FPS"},
    {"frames::rawms", false, "Frame render time for the current frame"},
    {"frames::avgms", false, "Frame render time over the sample interval"},
    {"frames::minms", false, "Minimum frame render time"},
    {"frames::maxms", false, "Maximum frame render time"},
};

// Finds the first registered file system whose type, or one of its parent types, has this name, so
// a derived class matches too. The hash is a quick filter and the string compare rules out a
// collision. Null when nothing matches.
FileSystem* findFileSystemNamed(const char* typeName) {
    u32 hash = fnv1aHash(typeName);
    for (u32 i = 0; i < FileSystemRegistry::count(); ++i) {
        FileSystem* fs = FileSystemRegistry::get(i);
        // A null registry slot gives a null record, which ends this loop at once and moves on to
        // the next slot.
        for (const TypeRecord* r = fs != nullptr ? fs->getType() : nullptr; r != nullptr; r = r->parent()) {
            if (r->hash() == hash && r->name() != nullptr && std::strcmp(r->name(), typeName) == 0) {
                return fs;
            }
        }
    }
    return nullptr;
}

// Null while there is no Player, so callers have to test the result.
StoryManager* storyManager() {
    Player* player = Player::instance();
    return player != nullptr ? &player->storyManager() : nullptr;
}

InputManager* inputManager() {
    return static_cast<InputManager*>(ServiceRegistry::find(InputManager::typeRecord()->hash()));
}

// The script tables reach the player and the application through these.
class PlayerStories : public ScriptStories {
public:
    // The methods here use m_manager without a null test; the stories hook below hands the object
    // out only when the manager exists.
    void notify(u32 code, u32 sub, const char* message) override { m_manager->notify(code, sub, message); }
    StoryFSM* findFsm(const char* name) override { return m_manager->findFsm(name); }
    bool sendEvent(const char* state, const char* message) override { return m_manager->sendEvent(state, message); }
    bool canPrefetch(const char* key) override { return m_manager->canPrefetch(key); }
    const char* fsmName(StoryFSM* fsm) override { return fsm->getName(); }
    const char* fsmState(StoryFSM* fsm) override { return fsm->getState(); }
    bool setFsmState(StoryFSM* fsm, const char* state) override { return m_manager->setFsmState(fsm, state); }
    void downloadFsmState(StoryFSM* fsm, const char* state) override { m_manager->downloadFsmState(fsm, state); }
    bool canPrefetchFsmState(StoryFSM* fsm, const char* state) override {
        return m_manager->canPrefetchFsmState(fsm, state);
    }
    // Read again from the player each time the stories hook is called, since one static
    // PlayerStories serves all calls.
    StoryManager* m_manager = nullptr;
};

// The global instance below runs this constructor during static initialization, before an
// Application need exist. The hooks therefore look up their target when called and answer null
// while it is missing.
struct ScriptHostHooks {
    ScriptHostHooks() {
        g_scriptHost.stories = []() -> ScriptStories* {
            static PlayerStories s_stories;
            s_stories.m_manager = storyManager();
            return s_stories.m_manager != nullptr ? &s_stories : nullptr;
        };
        g_scriptHost.environment = &Application::environment;
        g_scriptHost.frameRate = []() -> const FrameRateRecord* {
            Application* app = Application::instance();
            return app != nullptr ? &app->frameRate() : nullptr;
        };
        g_scriptHost.sharedDir = []() -> const char* {
            Application* app = Application::instance();
            return app != nullptr ? app->m_shared.text() : nullptr;
        };
    }
} s_scriptHostHooks;

// Null when the global time service is not registered.
Timer* mainTimer() {
    GlobalTime* time = ServiceRegistry::globalTime();
    return time != nullptr ? time->mainTimer() : nullptr;
}

// Logs the Lua error value on the top of the stack (left there) under what.
void logLuaError(lua_State* L, int top, const char* what) {
    // top is the stack height before the failed call: a value counts as the error only if it lies
    // above that. lua_tostring gives null for a table or nil, which is then logged as having no
    // text.
    const char* text = lua_gettop(L) > top ? lua_tostring(L, -1) : nullptr;
    logError("Application::start: %s: %s\n", what, text != nullptr ? text : "(no error text)");
}

} // namespace

// Makes this object the one instance can return, if it is the first, and installs the prefetch
// hook.
Application::Application() {
    if (s_first == nullptr) {
        s_first = this;
    }
    // A scene's active segment plans the story's prefetch (remote packages only).
    setActiveSegmentHook([](const char* name) {
        // The hook captures nothing and finds the story manager at call time, so it does not
        // depend on this object staying alive, and it does nothing without a player.
        if (StoryManager* story = storyManager()) {
            story->prefetchSegment(name);
        }
    });
}

Application::~Application() {
    destroyFrameStats();
    if (s_first == this) {
        s_first = nullptr;
    }
}

// Both tests must hold: the first Application made must also be the one in g_application.
// Otherwise the result is null, as it is after the first one is destroyed.
Application* Application::instance() {
    return s_first != nullptr && g_application == s_first ? s_first : nullptr;
}

// Asked afresh on each event, so setEnvironment(nullptr) on the manager is enough to silence the
// script callbacks.
LuaEnvironment* Application::environment() {
    auto* scripts = static_cast<ScriptManager*>(ServiceRegistry::find(ScriptManager::typeRecord()->hash()));
    return scripts != nullptr ? scripts->environment() : nullptr;
}

// Walks the words once, filling fields; an unknown word is passed over and an option at the end
// without its value leaves its field alone. "-scene a -zip on" sets m_scene to "a" and m_zip to 1.
// When an option is repeated, the later one wins.
bool Application::parseOptions(const char* const* words, u32 count) {
    // Clears what an earlier parse left in the shared story options; the fields of this object are
    // not reset here.
    storyOptions() = StoryOptions();

    struct TextOption {
        const char* word;
        String* field;
    };
    const TextOption textOptions[] = {
        {"-package", &m_package}, {"-scene", &m_scene},     {"-segment", &m_segment},
        {"-config", &m_config},   {"-root", &m_root},       {"-shared", &m_shared},
        {"-reason", &m_reason},   {"-record", &m_record},   {"-replay", &m_replay},
        {"-displaymode", &m_displayMode}, {"-checkpoint", &m_checkpoint}, {"-loadfile", &m_loadFile},
    };
    struct FlagOption {
        const char* word;
        u8* field;
    };
    const FlagOption flagOptions[] = {
        {"-zip", &m_zip},
        {"-persist", &m_persist},
        {"-supersample", &m_supersample},
        {"-primetime", &m_primeTime},
    };

    OptionWords w(words, count);
    while (!w.done()) {
        const char* option = w.next();
        const char* v = nullptr;
        bool matched = false;
        for (const TextOption& t : textOptions) {
            if (std::strcmp(option, t.word) == 0) {
                if ((v = w.next()) != nullptr) {
                    t.field->assign(v);
                }
                matched = true;
                break;
            }
        }
        // Starts only if no text option matched, and stops at the first flag that does.
        for (u32 i = 0; !matched && i < sizeof(flagOptions) / sizeof(flagOptions[0]); ++i) {
            if (std::strcmp(option, flagOptions[i].word) == 0) {
                if ((v = w.next()) != nullptr) {
                    *flagOptions[i].field = isOptionOn(v) ? 1 : 0;
                }
                matched = true;
            }
        }
        if (matched) {
            continue;
        }
        if (std::strcmp(option, "-rendertodisk") == 0) {
            if ((v = w.next()) != nullptr) {
                m_renderToDisk = isOptionOn(v) ? 1 : 0;
                // Rendering to disk brings a 1 ms step, which also keeps the recording default
                // below from applying. A -fixedtimestep later on the line replaces it; turning the
                // option off leaves the step as it was.
                if (m_renderToDisk != 0) {
                    m_fixedTimeStepMs = 1.0f;
                }
            }
        } else if (std::strcmp(option, "-playblast") == 0) {
            // The flag is set even without a path. -hqoffline writes to the same m_outputPath, so
            // the last path given is the one used.
            m_playblast = 1;
            if ((v = w.next()) != nullptr) {
                m_outputPath.assign(v);
            }
        } else if (std::strcmp(option, "-hqoffline") == 0) {
            m_hqOffline = 1;
            if ((v = w.next()) != nullptr) {
                m_outputPath.assign(v);
            }
        } else if (std::strcmp(option, "-aasharpness") == 0) {
            if ((v = w.next()) != nullptr) {
                m_aaSharpness = readOptionFloat(v);
            }
        } else if (std::strcmp(option, "-timescale") == 0) {
            // Stands when the option has no value after it.
            m_timeScale = 1.0f;
            if ((v = w.nextValue()) != nullptr) {
                f32 scale = readOptionFloat(v);
                // Written so that a NaN takes the lower bound.
                if (!(scale >= kMinTimeScale)) {
                    scale = kMinTimeScale;
                } else if (scale >= kMaxTimeScale) {
                    scale = kMaxTimeScale;
                }
                m_timeScale = scale;
            }
        } else if (std::strcmp(option, "-fixedtimestep") == 0) {
            m_fixedTimeStepMs = kDefaultFixedStepMs;
            if ((v = w.nextValue()) != nullptr) {
                f32 ms = readOptionFloat(v);
                // Steps under 1 ms are raised to 1, and a NaN fails the test and becomes 1 too:
                // 0.5 gives 1, while 20 stays 20.
                m_fixedTimeStepMs = ms >= 1.0f ? ms : 1.0f;
            }
        } else if (std::strcmp(option, "-generateCheckpoints") == 0) {
            m_generateCheckpoints = 1;
        } else if (std::strcmp(option, "-autosave") == 0) {
            m_autosave = 1;
            // Overwrites an earlier -saveinterval: "-autosave -saveinterval 60" ends with 60
            // seconds, the reverse order with 5.
            m_autosaveInterval = 5.0f;
        } else if (std::strcmp(option, "-saveinterval") == 0) {
            // Used when no value follows. This option sets only the interval; saving itself is
            // turned on by -autosave.
            m_autosaveInterval = 15.0f;
            if ((v = w.nextValue()) != nullptr) {
                f32 seconds = readOptionFloat(v);
                m_autosaveInterval = seconds >= 5.0f ? seconds : 5.0f;
            }
        }
    }
    // Recording gets a fixed step when the options left it at 0, which here means none was chosen.
    if (m_fixedTimeStepMs == 0.0f && !m_record.isEmpty()) {
        m_fixedTimeStepMs = kDefaultFixedStepMs;
    }
    // The same words go to parseArgs from the start, and its answer is the only one that can
    // report failure.
    return parseArgs(words, count);
}

// Must run after parseOptions and before start. A root directory that cannot be entered or a
// configuration that cannot be read is reported and loading goes on; a missing story manager, a
// manifest or package that fails, an unknown ending or a failed wait for chunk 0 returns false.
bool Application::loadStory() {
    // 1. The working directory, from the host (not content).
    if (!m_root.isEmpty()) {
        FileSystem* local = FileSystemRegistry::findLocalFileSystem();
        // The tests run left to right, so the directory is made before it is entered.
        if (local == nullptr || !local->makeDirs(m_root.text()) || !local->changeDir(m_root.text())) {
            logError("Application::loadStory: cannot enter the root directory %s\n", m_root.text());
        }
    }
    // 2. The host package's assets are read from the story's package directory.
    if (!m_package.isEmpty()) {
        if (FileSystem* internal = findFileSystemNamed("InternalFileSystem")) {
            internal->changeDir(m_package.text());
        }
    }
    // 3.
    if (m_manifestPath.isEmpty() && m_storyConfigPath.isEmpty()) {
        // With neither a manifest nor a configuration there is nothing to load, and that counts as
        // success.
        return true;
    }
    StoryManager* story = storyManager();
    if (story == nullptr) {
        logError("Application::loadStory: no story manager\n");
        return false;
    }
    // 4. A configuration that cannot be read leaves the manifest path as it is.
    if (!m_storyConfigPath.isEmpty()) {
        // Read into a local first, so a failed read cannot disturb the manifest path already set.
        String chosen;
        if (story->loadConfig(m_storyConfigPath, &chosen)) {
            m_manifestPath = chosen;
        } else {
            story->notify(10, 1, "Failed to read story config");
        }
    }
    // 5.
    configureStoryFileSystems(m_manifestPath.text(), m_storyConfigPath.text());
    // Taken after the last assignment to m_manifestPath, which could move the text. The endings
    // are tested in full: "a.xml.autogz" does not end in ".xml", so it needs its own test.
    const char* manifest = m_manifestPath.text();
    // ".manifest" is the name a local copy of a story gives its XML manifest.
    if (stringEndsWith(manifest, ".xml") || stringEndsWith(manifest, ".xml.autogz") ||
        stringEndsWith(manifest, ".manifest")) {
        // 6.
        if (!story->loadManifest(m_manifestPath)) {
            story->notify(10, 1, "Failed to read story manifest");
            return false;
        }
    } else if (stringEndsWith(manifest, ".kqp") || stringEndsWith(manifest, ".kqp.autogz")) {
        // 7. The story manager reports its own failures.
        String entry;
        // For the package "demo" the entry asked for is "demo.kqm".
        entry.format("%s.kqm", m_package.text());
        if (!story->loadPackage(m_manifestPath, entry)) {
            return false;
        }
    } else if (manifest[0] != 0) {
        // An ending nothing reads: say so, rather than wait for a chunk 0
        // that no manifest named.
        logError("Application::loadStory: %s is neither an XML manifest (.xml, .manifest) nor a package (.kqp)\n",
                 manifest);
        return false;
    }
    // 8. Without a manifest (a configuration that could not be read) there
    // is no chunk 0 either.
    return story->waitForChunk(0);
}

// Needs a package name. Each false return leaves the script manager, if there is one, with no
// environment, so later events do not reach a half-started script.
bool Application::start() {
    // 1.
    if (g_resourceManager != nullptr) {
        g_resourceManager->setWaitForDownloads(!m_manifestPath.isEmpty());
    }
    // 2.
    if (m_package.isEmpty()) {
        auto* scripts = static_cast<ScriptManager*>(ServiceRegistry::find(ScriptManager::typeRecord()->hash()));
        if (scripts != nullptr) {
            scripts->setEnvironment(nullptr);
        }
        logError("Application::start: no story package (-package) was given\n");
        return false;
    }
    // 3.
    if (g_resourceManager != nullptr) {
        // Added before a script runs, so resources the main script asks for can already be
        // searched for under the package.
        g_resourceManager->addSearchPrefix(m_package.text());
    }
    // 4.
    registerFrameStats();
    // 5. With playblast the environment gets no allocator.
    LBlockAllocator* allocator = m_playblast != 0 ? nullptr : new LBlockAllocator();
    // 6.
    ApplicationOptions options;
    options.primeTime = m_primeTime != 0;
    options.package = m_package;
    options.scene = m_scene;
    options.segment = m_segment;
    options.config = m_config;
    options.root = m_root;
    options.shared = m_shared;
    options.reason = m_reason;
    options.record = m_record;
    options.replay = m_replay;
    options.checkpoint = m_checkpoint;
    options.generateCheckpoints = m_generateCheckpoints != 0;
    options.loadFile = m_loadFile;
    options.autosave = m_autosave != 0;
    options.autosaveInterval = m_autosaveInterval;
    options.renderToDisk = m_renderToDisk != 0;
    LuaEnvironment* env = new LuaEnvironment(kTableName, &options, allocator);
    ScriptManager* scripts = getScriptManager();
    if (scripts == nullptr || env->state() == nullptr) {
        logError("Application::start: the script environment could not be made\n");
        // The environment has not been given to the manager yet, so it is deleted here. After
        // setEnvironment below, failures go through abandonStart and do not delete it.
        delete env;
        abandonStart();
        return false;
    }
    // Set before the main script runs, because host functions the script calls find the
    // environment through environment().
    scripts->setEnvironment(env);
    lua_State* L = env->state();
    // 7.
    registerApis(env);
    // 8.
    if (m_persist != 0) {
        // The height is kept to tell an error value from what was on the stack before, and to drop
        // what the restore leaves. The restore comes before the main script, so the script's own
        // top-level code runs after it.
        int top = lua_gettop(L);
        if (!restorePersist(env, m_shared.text())) {
            logLuaError(L, top, "the persist files failed");
            abandonStart();
            return false;
        }
        lua_settop(L, top);
    }
    // 9.
    FileSystem* fs = FileSystemRegistry::getDefault();
    // Checked before pathType and runFile, since the choice of script depends on it.
    if (fs == nullptr) {
        logError("Application::start: no default file system\n");
        abandonStart();
        return false;
    }
    String script;
    if (fs->pathType(kMainScript) == 1) {
        script.assign(kMainScript);
    } else {
        // For the package "demo" this is "demo/scripts/app.lua".
        script.format("%s/scripts/app.lua", m_package.text());
    }
    {
        int top = lua_gettop(L);
        if (!env->runFile(script.text())) {
            // A failure that pushed a value is a Lua error and is logged with its text; one that
            // pushed nothing is taken as a file that could not be read.
            if (lua_gettop(L) > top) {
                logLuaError(L, top, script.text());
            } else {
                logError("Application::start: cannot read the main script %s\n", script.text());
            }
            abandonStart();
            return false;
        }
        // Drops whatever the script returned, so the callbacks start from the same stack height.
        lua_settop(L, top);
    }
    // 10.
    lua_gc(L, LUA_GCCOLLECT, 0);
    // 11.
    ScriptCallResult initialized = ScriptCallResult::Missing;
    // Copied out while the ScriptCall is alive, because its result is a stack slot. The reshape
    // waits until that call has ended, as it makes a ScriptCall of its own.
    bool reshapeNow = false;
    {
        ScriptCall call(L, kTableName, "onInitialize");
        initialized = call.call(0, 1);
        // Only a real boolean true asks for a reshape; nil, a number or a missing onInitialize
        // does not. A missing function is no failure either, and the start goes on.
        reshapeNow = initialized == ScriptCallResult::Done && lua_isboolean(L, call.result()) &&
                     lua_toboolean(L, call.result()) != 0;
    }
    if (initialized == ScriptCallResult::Failed) {
        // Only a replaced fatal hook comes back here.
        abandonStart();
        return false;
    }
    if (reshapeNow) {
        // Tells the script the current size through onReshape, unless m_reshapeLock is set.
        reshape(m_width, m_height);
    }
    // 12.
    if (Timer* timer = mainTimer()) {
        // Applied after onInitialize, so the option values replace a step or timescale the script
        // set there.
        timer->setFixedTimeStepMilliseconds(static_cast<f64>(m_fixedTimeStepMs));
        timer->setTimescale(m_timeScale);
    }
    // 13, 14. Frame capture and supersampling, on the graph onInitialize made.
    if (RenderManager* render = findRenderManager()) {
        // With both options given, -playblast wins and the high-quality filter is not enabled.
        if (m_playblast != 0) {
            render->enableRenderToDisk(m_outputPath, 0);
        } else if (m_hqOffline != 0) {
            render->enableHighQualityFilter(true, m_hqSamples, m_hqFilterWidth, m_aaSharpness);
            render->enableRenderToDisk(m_outputPath, 0);
        }
        // Supersampling can go with -playblast, but is left out whenever -hqoffline is set, even
        // if -playblast took the branch above.
        if (m_supersample != 0 && m_hqOffline == 0) {
            render->enableDownsample();
        }
    }
    return true;
}

// Undoes the stats and the environment setting of a start that failed. Other changes start has
// made, such as the search prefix, stay.
void Application::abandonStart() {
    destroyFrameStats();
    auto* scripts = static_cast<ScriptManager*>(ServiceRegistry::find(ScriptManager::typeRecord()->hash()));
    if (scripts != nullptr) {
        scripts->setEnvironment(nullptr);
    }
}

// Without a stat manager no stats are made and the slots keep what they hold.
void Application::registerFrameStats() {
    if (g_statManager == nullptr) {
        return;
    }
    // A second start deletes the old stats first, so they are neither leaked nor present twice
    // under one name.
    destroyFrameStats();
    for (u32 i = 0; i < kFrameStatCount; ++i) {
        Variant initial;
        if (kFrameStatInfo[i].integer) {
            initial.setInt(0);
        } else {
            initial.setFloat(0.0f);
        }
        m_frameStats[i] = new Stat(kFrameStatInfo[i].name, initial, false, kFrameStatInfo[i].description);
    }
}

void Application::destroyFrameStats() {
    // Taken by reference so the slot itself becomes null. Deleting null does nothing, so stop,
    // abandonStart and the destructor can all call this in turn.
    for (Stat*& stat : m_frameStats) {
        delete stat;
        stat = nullptr;
    }
}

// onUpdate runs before the debug keys, so a time change made by a key reaches that function on the
// next update.
void Application::update() {
    LuaEnvironment* env = environment();
    if (env == nullptr) {
        return;
    }
    {
        ScriptCall call(env->state(), kTableName, "onUpdate");
        call.call(0, 0);
    }
    InputManager* input = inputManager();
    Timer* timer = mainTimer();
    if (input != nullptr && timer != nullptr) {
        if (input->wasKeyPressed(kKeySlower, 0)) {
            // Each press halves the scale, so three presses divide it by 8 unless kMinTimeScale
            // stops it first. The faster key doubles it up to kMaxTimeScale, the same limits
            // -timescale has.
            f32 scale = timer->timescale() * 0.5f;
            timer->setTimescale(scale > kMinTimeScale ? scale : kMinTimeScale);
        }
        if (input->wasKeyPressed(kKeyFaster, 0)) {
            f32 scale = timer->timescale() * 2.0f;
            timer->setTimescale(scale < kMaxTimeScale ? scale : kMaxTimeScale);
        }
        if (input->wasKeyPressed(kKeyPause, 0)) {
            if (timer->state() == kTimerPaused) {
                // Resuming goes back to normal speed: a scale of 0.25 set before the pause is not
                // kept. Audio output is paused and resumed along with the timer.
                timer->setTimescale(1.0f);
                timer->resume();
                if (g_audioManager != nullptr) {
                    g_audioManager->resumeOutput();
                }
            } else {
                timer->pause();
                if (g_audioManager != nullptr) {
                    g_audioManager->pauseOutput();
                }
            }
        }
        if (input->wasKeyPressed(kKeyStep, 0)) {
            timer->step();
        }
        if (input->wasKeyPressed(kKeyVolume, 0) && g_audioManager != nullptr) {
            // Switches between silence and full volume. From 0.4 the first press gives 0 and the
            // second gives 1, not 0.4 again.
            g_audioManager->setMasterVolume(g_audioManager->getMasterVolume() > 0.0f ? 0.0f : 1.0f);
        }
        RenderManager* render = findRenderManager();
        if (render != nullptr && input->wasKeyPressed(kKeyDisplayType, 0)) {
            // Every type other than DT_MONO goes to DT_MONO.
            render->setDisplayType(render->getDisplayType() == DT_MONO ? DT_LENS_STEREO : DT_MONO);
        }
        if (render != nullptr && input->wasKeyPressed(kKeyDisplayFlag, 0) && render->getDisplayType() == DT_LENS_STEREO &&
            render->getCurrentDisplay() != nullptr) {
            // The cast relies on the type test above: the current display is a LensStereoDisplay
            // only while the display type is DT_LENS_STEREO.
            static_cast<LensStereoDisplay*>(render->getCurrentDisplay())->toggleDebugFlag();
        }
    }
    // Has to follow the last wasKeyPressed of the frame. It is static, so it also runs when no
    // input manager or timer was found.
    InputManager::endFrame();
}

void Application::render() {
    // 1. Every frame's first bind calls glUseProgram: the host may have used
    // other programs between frames.
    ShaderGL_ES2::resetCurrentProgram();
    LuaEnvironment* env = environment();
    if (env == nullptr) {
        return;
    }
    // 3. The video players before the script draws.
    VideoPlayerRegistry* videos = findVideoPlayerRegistry();
    if (videos != nullptr) {
        videos->onRender();
    }
    if (g_renderDevice != nullptr) {
        // Gives onRender the same render state and an opaque black clear color each frame,
        // whatever the video players set just before.
        g_renderDevice->applyRenderState(&defaultRenderState);
        g_renderDevice->setClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    }
    {
        ScriptCall call(env->state(), kTableName, "onRender");
        call.call(0, 0);
    }
    // 6.
    if (videos != nullptr) {
        // Uses the registry found above, so onRender and onPostRender go to the same object with
        // the script's drawing between them.
        videos->onPostRender();
    }
}

// onTerminate comes before the save, so what the script changes there can still be saved. The
// environment stays set in the script manager afterwards.
void Application::stop() {
    LuaEnvironment* env = environment();
    if (env == nullptr) {
        return;
    }
    {
        ScriptCall call(env->state(), kTableName, "onTerminate");
        call.call(0, 0);
    }
    // Saved even with "-persist off": the setting only skips the restore.
    savePersist(env, m_shared.text());
    destroyFrameStats();
    resetDisplaySettings();
}

void Application::reshape(u32 width, u32 height) {
    // While the lock is set a new size is dropped entirely: neither the base class nor the script
    // hears of it.
    if (m_reshapeLock != 0) {
        return;
    }
    // Comes before the environment test, so the base class learns the size even when no script is
    // running yet.
    ApplicationBase::reshape(width, height);
    LuaEnvironment* env = environment();
    if (env == nullptr) {
        return;
    }
    lua_State* L = env->state();
    // Made before the arguments are pushed, since Lua expects the function below them. The count
    // given to call has to match the pushes.
    ScriptCall call(L, kTableName, "onReshape");
    lua_pushnumber(L, static_cast<lua_Number>(width));
    lua_pushnumber(L, static_cast<lua_Number>(height));
    call.call(2, 0);
}

// The number is passed on as it came, without being reduced to one full turn.
void Application::rotation(u32 quarterTurns) {
    LuaEnvironment* env = environment();
    if (env == nullptr) {
        return;
    }
    lua_State* L = env->state();
    ScriptCall call(L, kTableName, "onRotation");
    lua_pushnumber(L, static_cast<lua_Number>(quarterTurns));
    call.call(1, 0);
}

void Application::command(const char* text) {
    LuaEnvironment* env = environment();
    if (env == nullptr) {
        return;
    }
    lua_State* L = env->state();
    ScriptCall call(L, kTableName, "onCommand");
    // A null text would be pushed as nil, so the script gets an empty string instead. The one
    // result asked for is not used.
    lua_pushstring(L, text != nullptr ? text : "");
    call.call(1, 1);
}

// Shared by the three touch events. The script gets id, x, y, time and phase, an order that
// differs from the parameters here. The time wraps: 3000000000 ms arrives as -1294967296, so a
// script should compare times by difference and allow for the wrap.
bool Application::touch(const char* callback, u32 pointerId, u64 timeMs, u32 phase, f32 x, f32 y) {
    LuaEnvironment* env = environment();
    if (env == nullptr) {
        return false;
    }
    lua_State* L = env->state();
    ScriptCall call(L, kTableName, callback);
    lua_pushnumber(L, static_cast<lua_Number>(pointerId));
    lua_pushnumber(L, static_cast<lua_Number>(x));
    lua_pushnumber(L, static_cast<lua_Number>(y));
    // The low 32 bits of the time, as a signed number.
    lua_pushnumber(L, static_cast<lua_Number>(static_cast<i32>(static_cast<u32>(timeMs))));
    lua_pushnumber(L, static_cast<lua_Number>(phase));
    // A missing or failed function counts as a touch not handled, as does any result other than
    // boolean true.
    if (call.call(5, 1) != ScriptCallResult::Done) {
        return false;
    }
    return lua_isboolean(L, call.result()) && lua_toboolean(L, call.result()) != 0;
}

bool Application::touchDown(u32 pointerId, u64 timeMs, u32 phase, f32 x, f32 y) {
    return touch("onTouchDown", pointerId, timeMs, phase, x, y);
}

bool Application::touchUp(u32 pointerId, u64 timeMs, u32 phase, f32 x, f32 y) {
    return touch("onTouchUp", pointerId, timeMs, phase, x, y);
}

bool Application::touchMove(u32 pointerId, u64 timeMs, u32 phase, f32 x, f32 y) {
    return touch("onTouchMove", pointerId, timeMs, phase, x, y);
}

// Adds nothing; PlatformApplication has the version that registers script classes.
void Application::registerApis(LuaEnvironment*) {}

// Writes one report per model found under m_dumpInfoPath, using bare resources made by the
// factory.
void Application::dumpInfo() {
    Array<String> models;
    if (FileSystem* fs = FileSystemRegistry::getDefault()) {
        fs->listFiles(&models, m_dumpInfoPath.text(), "klm", true);
    }
    // If the listing is empty, the path is taken as a single model and reported on directly.
    if (models.count() == 0) {
        models.pushBack(m_dumpInfoPath);
    }
    ResourceFactoryService* factories = getResourceFactoryService();
    ResourceFactory* factory = factories != nullptr ? factories->find(fnv1aHash("ModelResource")) : nullptr;
    if (factory == nullptr) {
        logError("Application::dumpInfo: no ModelResource type; no report written\n");
        return;
    }
    for (u32 i = 0; i < models.count(); ++i) {
        // Each resource belongs to this loop and is deleted after its report; one that cannot be
        // made is skipped and the rest go on.
        Resource* model = factory->create();
        if (model == nullptr) {
            continue;
        }
        model->writeReport(models[i].text());
        delete model;
    }
}

void PlatformApplication::registerApis(LuaEnvironment* environment) {
    if (environment == nullptr || environment->state() == nullptr) {
        return;
    }
    // Starts past the first kEnvironmentClassCount classes and covers the rest: with 5 of 20, it
    // would be 15 classes from index 5.
    registerScriptClasses(environment->state(), kEnvironmentClassCount, kScriptClassCount - kEnvironmentClassCount);
}

} // namespace kelvo
