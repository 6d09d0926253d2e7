#pragma once
// The engine object: one per process, from the host's load call to its unload
// call. Construction brings up the default file systems and "log.txt"; start
// creates every service in a fixed order on the thread that will render and
// starts them; pause, resume, stop and shutdown drive the whole group.
//
// No lock: the engine object and its services are driven from one thread
// (the host's GL thread from start on).

#include "engine/core/service.h"
#include "engine/core/string.h"
#include "engine/core/types.h"

namespace kelvo {

class TouchInputSource;
class SensorDevice;
class SurfaceFactory;

class RenderDevice;
class AudioManager;
class StatManager;
class UriManager;
class ResourceManager;
class RenderDebug;
class SceneManager;

// What the host hands over at load time; copied in as a whole.
struct EngineSettings {
    EngineSettings() = default;
    EngineSettings(const EngineSettings& other) { *this = other; }
    EngineSettings& operator=(const EngineSettings& other);

    u8 m_noGraphics = 0; // no RenderDevice, RenderDebug, RenderManager; AudioManager comes later
    u8 m_noAudio = 0;  // with noGraphics: no AudioManager at all
    TouchInputSource* m_inputSource = nullptr;
    SensorDevice* m_sensorDevice = nullptr;
    SurfaceFactory* m_surfaceFactory = nullptr;
    String m_description;
    String m_tempDir; // temporary and cache files; "." when the host gives none
    u32 m_appVersionCode = 0;
    String m_appVersionName;
};

class EngineCore : public EngineSettings {
public:
    enum State : u32 {
        Idle = 0,    // no services
        Stopped = 1, // services exist, stopped
        Running = 2,
        Paused = 3,
    };

    // Registers the default file systems, then opens "log.txt".
    EngineCore();
    // Writes the exit line of "log.txt", then destroys the file systems.
    ~EngineCore();

    EngineCore& operator=(const EngineSettings& settings) {
        EngineSettings::operator=(settings);
        return *this;
    }

    static void setInstance(EngineCore* engine);
    // Null while no engine exists; every caller checks.
    static EngineCore* instance();

    // From state 0 only: records and names the calling thread, creates the
    // services and starts them all; state 2 even when a start failed.
    bool start();
    void pause();    // 2 -> 3
    void resume();   // 3 -> 2
    void stop();     // 2 or 3 -> 1, services stopped in reverse order
    // Stops and destroys every service and the statistics registry: state 0.
    // The engine object, its file systems and log stay.
    void shutdown();

    // The platform option "-stats": on when the value is "on" in any case,
    // off for any other value (null included).
    void setStatsOption(const char* value);

    State state() const { return m_state; }
    // The thread that called start (Thread::currentId), 0 before.
    u64 renderThread() const { return m_renderThread; }
    bool statsEnabled() const { return m_statsEnabled != 0; }

    EngineCore(const EngineCore&) = delete;

private:
    State m_state = Idle;
    u64 m_renderThread = 0;
    u8 m_statsEnabled = 0;
};

// Creates every service in the fixed start-up order, once per generation of
// services; true.
bool startServices();
// Deletes every service, last created first, and clears the direct pointers.
void destroyServices();

// The services the rest of the engine reaches without a lookup. Each is set
// when its service is created and cleared when that service is destroyed.
extern RenderDevice* g_renderDevice;
extern AudioManager* g_audioManager;
extern StatManager* g_statManager;
extern UriManager* g_uriManager;
extern ResourceManager* g_resourceManager;
extern RenderDebug* g_renderDebug;
extern SceneManager* g_sceneManager;

// The empty service: every operation is the default.
class PhysicsManager : public IService {
public:
    KELVO_DECLARE_TYPE();

    PhysicsManager();
    // Construction count, for tests that check a fresh service set.
    static u32 constructionCount();
};

PhysicsManager* getPhysicsManager();

} // namespace kelvo
