#pragma once
// The abstract base of the story application: what the rest of the engine
// reads about the display and the platform (window size, multisampling,
// stereo, 360-degree and latitude-longitude display, story paths, the
// model-report tool mode) and the parser of the platform option words. The
// first one constructed is the global application; its destructor clears
// the pointer.
//
// No lock: the option fields are written while the player prepares, the
// window fields between frames on the render thread.

#include "engine/core/string.h"
#include "engine/core/types.h"

namespace kelvo {

// The platform options: every field parseArgs sets, at its default. Each
// parse starts from a default-constructed one, so nothing a prepare gave
// survives into the next.
struct PlatformOptions {
    enum Orientation : u32 {
        Portrait = 0,
        Landscape = 1,
        InversePortrait = 2,
        InverseLandscape = 3,
    };

    u32 m_windowWidth = 720;
    u32 m_windowHeight = 1280;
    u32 m_width = 720;   // the size last handed to the script
    u32 m_height = 1280;
    u32 m_latlongWidth = 0; // after parsing, 0 takes width (height)
    u32 m_latlongHeight = 0;
    u32 m_sampleCount = 1;
    f32 m_supersampleScale = 1.0f;
    u8 m_osd = 1;
    u8 m_vsync = 1;
    u8 m_stereo = 0;
    u8 m_displayChosen = 0; // the stereo choice came from an option
    u8 m_threeSixty = 0;
    u8 m_latlong = 0;
    u8 m_perf = 0;
    u8 m_debug = 0;
    u32 m_orientation = Portrait;
    String m_webEditor;
    String m_storyConfigPath;
    String m_manifestPath;
    String m_commonPackagePath{"../../../packages/common"};
    String m_storyPackagePath{"../../../packages/story"};
    String m_dumpInfoPath; // non-empty selects the model-report tool mode

    bool operator==(const PlatformOptions& other) const = default;
};

class ApplicationBase : public PlatformOptions {
public:
    ApplicationBase();
    virtual ~ApplicationBase();

    // The platform options (see the table in the source); always true.
    // Starts from the defaults (the window size the host last reported
    // stays); words never read past count; null words are skipped.
    virtual bool parseArgs(const char* const* words, u32 count);
    virtual bool start() = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual void stop() = 0;
    // Stores the size last handed to the script, unless the reshape lock is set.
    virtual void reshape(u32 width, u32 height);
    virtual void rotation(u32 quarterTurns) = 0;
    virtual void update() = 0;
    virtual void render() = 0;
    virtual bool loadStory() = 0;
    virtual bool touchDown(u32 pointerId, u64 timeMs, u32 phase, f32 x, f32 y);
    virtual bool touchUp(u32 pointerId, u64 timeMs, u32 phase, f32 x, f32 y);
    virtual bool touchMove(u32 pointerId, u64 timeMs, u32 phase, f32 x, f32 y);
    // A yes/no query of the application; the base answers false.
    virtual bool query();
    virtual void setReshapeLock(bool locked);
    virtual bool getReshapeLock() const;

    // The host's window changed size: the window size, kept across prepares
    // (the window outlives a story), then reshape.
    void windowResized(u32 width, u32 height);

    // The display settings back to their defaults at stop; windowWidth,
    // windowHeight, sampleCount, supersampleScale, displayChosen and debug
    // keep their values.
    void resetDisplaySettings();

    PlatformOptions& platformOptions() { return *this; }
    const PlatformOptions& platformOptions() const { return *this; }

    u8 m_reshapeLock = 0;

    ApplicationBase(const ApplicationBase&) = delete;
    ApplicationBase& operator=(const ApplicationBase&) = delete;

private:
    u32 m_hostWindowWidth = 0; // 0 until the host reports its window
    u32 m_hostWindowHeight = 0;
};

// The global application, or null.
extern ApplicationBase* g_application;

} // namespace kelvo
