#pragma once
// The story application that the player drives. It parses the application
// options of a prepare, loads the story (configuration, manifest, first
// chunk) on the prepare thread, and on play creates the script environment,
// restores the persist files, runs "story/scripts/app.lua" and calls the
// script's global Application table: at start, every frame, on touches and
// window changes, and at stop. Every engine-to-script call goes through the
// script call-out (engine/lua/script_call.h).
//
// Threads: parseOptions runs on the thread that posts the prepare,
// loadStory on "KL_PLAYER_PREP", everything else on the render thread. No
// lock; the Lua state is used from the render thread only.

#include "engine/core/string.h"
#include "engine/core/types.h"
#include "engine/lua/application_base.h"

namespace kelvo {

class LuaEnvironment;
class Stat;

// What the Lua FPS table reads. Nothing updates it yet, so it reads zeros.
struct FrameRateRecord {
    u64 reserved = 0;
    u32 sampleIntervalMs = 1000;
    f32 rawMs = 0.0f;
    f32 values[3] = {};
    f32 rawFps = 0.0f;
    f32 average = 0.0f;
    f32 min = 0.0f;
    f32 max = 0.0f;
    u32 frames = 0;
    f32 extra[2] = {};
    u8 flag = 0;
};

// The application options: every field parseOptions sets, at the value a
// prepare starts from. Each parse starts from a default-constructed one.
struct StoryOptions {
    String m_scene;
    String m_segment;
    String m_config;
    String m_package;  // the story root
    String m_root;     // working directory loadStory creates and enters
    String m_shared;   // directory of the persist files
    String m_reason;
    String m_record;   // non-empty forces a fixed time step
    String m_replay;
    String m_loadFile;
    u8 m_autosave = 0;
    f32 m_autosaveInterval = 15.0f; // seconds
    String m_checkpoint;
    u8 m_generateCheckpoints = 0;
    u8 m_renderToDisk = 0;
    u8 m_primeTime = 1;
    String m_outputPath; // where captured frames go
    u8 m_playblast = 0;
    u8 m_supersample = 0;
    u8 m_hqOffline = 0;
    String m_displayMode;
    f32 m_timeScale = 1.0f;
    f32 m_fixedTimeStepMs = 0.0f; // 0: real elapsed time
    u8 m_zip = 0;
    u8 m_persist = 1;
    u32 m_hqSamples = 128;
    f32 m_hqFilterWidth = 2.0f;
    f32 m_aaSharpness = 0.5f;

    bool operator==(const StoryOptions& other) const = default;
};

class Application : public ApplicationBase, public StoryOptions {
public:
    static constexpr u32 kFrameStatSlots = 16;
    static constexpr u32 kFrameStatCount = 10;
    // Bounds of the main timer's time scale.
    static constexpr f32 kMinTimeScale = 0.0625f;
    static constexpr f32 kMaxTimeScale = 16.0f;
    static constexpr f32 kDefaultFixedStepMs = 16.666666f;

    Application();
    ~Application() override;

    // The global application when it is a story application, else null.
    static Application* instance();

    // The application options, then the platform options of the base, whose
    // result is the result. Both start from their defaults every time; never
    // reads past count; null words are skipped.
    virtual bool parseOptions(const char* const* words, u32 count);
    StoryOptions& storyOptions() { return *this; }
    const StoryOptions& storyOptions() const { return *this; }
    // On the render thread once every service has started: the script
    // environment, the persist files, the main script, onInitialize and the
    // main timer. A failure leaves nothing of it behind.
    bool start() override;
    void pause() override {}
    void resume() override {}
    // onTerminate, the persist files (also with "-persist off"), the frame
    // statistics and the display settings; nothing without an environment.
    void stop() override;
    // Nothing while the reshape lock is set; otherwise stores the size and
    // calls onReshape.
    void reshape(u32 width, u32 height) override;
    void rotation(u32 quarterTurns) override;
    void update() override;
    void render() override;
    // The prepare thread's step: root directory, configuration, file
    // systems, manifest or package, then the wait for chunk 0.
    bool loadStory() override;
    // True only when the script's callback returned the boolean true.
    bool touchDown(u32 pointerId, u64 timeMs, u32 phase, f32 x, f32 y) override;
    bool touchUp(u32 pointerId, u64 timeMs, u32 phase, f32 x, f32 y) override;
    bool touchMove(u32 pointerId, u64 timeMs, u32 phase, f32 x, f32 y) override;
    bool query() override { return true; }
    virtual void command(const char* text);
    // Registers further script tables in a new environment; nothing here.
    virtual void registerApis(LuaEnvironment* environment);

    // The model-report tool mode: a report for every ".klm" file under the
    // dump path (recursively, in list order), or for the path itself when
    // none is found, each through the resource factory's "ModelResource".
    void dumpInfo();

    // The environment of the ScriptManager, or null (no service, or none).
    static LuaEnvironment* environment();
    // The frame statistic in slot i, or null.
    Stat* frameStat(u32 i) const { return i < kFrameStatSlots ? m_frameStats[i] : nullptr; }
    const FrameRateRecord& frameRate() const { return m_frameRate; }

    FrameRateRecord m_frameRate;
    Stat* m_frameStats[kFrameStatSlots] = {};

private:
    void registerFrameStats();
    void destroyFrameStats();
    // What start made, undone after a failure.
    void abandonStart();
    bool touch(const char* callback, u32 pointerId, u64 timeMs, u32 phase, f32 x, f32 y);
};

// The platform's application: the one the library makes at load. Its only
// addition is the platform script tables.
class PlatformApplication : public Application {
public:
    // Registers Query, Calendar, JavaAudio, Analytics, Scheduler,
    // PlatformUtils, PowerUtils, Avatar and WifiUtils.
    void registerApis(LuaEnvironment* environment) override;
};

} // namespace kelvo
