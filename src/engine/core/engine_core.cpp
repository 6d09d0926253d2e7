#include "engine/core/engine_core.h"

#include "engine/animation/texture_animation_manager.h"
#include "engine/audio/audio_manager.h"
#include "engine/core/log.h"
#include "engine/core/stats.h"
#include "engine/core/thread.h"
#include "engine/core/timer.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/uri.h"
#include "engine/lua/lua_environment.h"
#include "engine/lua/object_manager.h"
#include "engine/render/render_debug.h"
#include "engine/render/render_device.h"
#include "engine/render/render_manager.h"
#include "engine/resource/resource_factory.h"
#include "engine/resource/resource_manager.h"
#include "engine/scene/scene.h"
#include "engine/scene/sg_factory.h"
#include "engine/scene/video_player_registry.h"
#include "platform/android/analytics_manager.h"
#include "platform/android/input_manager.h"
#include "platform/android/sensor_manager.h"

#include <pthread.h>
#include <strings.h>

namespace kelvo {

RenderDevice* g_renderDevice = nullptr;
AudioManager* g_audioManager = nullptr;
StatManager* g_statManager = nullptr;
UriManager* g_uriManager = nullptr;
ResourceManager* g_resourceManager = nullptr;
RenderDebug* g_renderDebug = nullptr;
SceneManager* g_sceneManager = nullptr;

namespace {

EngineCore* s_engine = nullptr;
bool s_servicesStarted = false;
u32 s_physicsConstructions = 0;

} // namespace

EngineSettings& EngineSettings::operator=(const EngineSettings& other) {
    if (this == &other) {
        return *this;
    }
    m_noGraphics = other.m_noGraphics;
    m_noAudio = other.m_noAudio;
    m_inputSource = other.m_inputSource;
    m_sensorDevice = other.m_sensorDevice;
    m_surfaceFactory = other.m_surfaceFactory;
    m_description = other.m_description;
    m_tempDir = other.m_tempDir;
    m_appVersionCode = other.m_appVersionCode;
    m_appVersionName = other.m_appVersionName;
    return *this;
}

EngineCore::EngineCore() {
    FileSystemRegistry::createDefaults();
    logOpen();
}

EngineCore::~EngineCore() {
    logClose();
    FileSystemRegistry::destroyAll();
}

void EngineCore::setInstance(EngineCore* engine) { s_engine = engine; }

EngineCore* EngineCore::instance() { return s_engine; }

bool EngineCore::start() {
    if (m_state != Idle) {
        return false;
    }
    m_renderThread = Thread::currentId();
    char name[kThreadNameMax + 1];
    threadNameCut("KL_MAIN_RENDER", name);
    pthread_setname_np(pthread_self(), name);
    if (!startServices()) {
        return false;
    }
    m_state = Stopped;
    ServiceRegistry::startAll(); // a failed start does not hold the others back
    m_state = Running;
    return true;
}

void EngineCore::pause() {
    if (m_state == Running) {
        ServiceRegistry::pauseAll();
        m_state = Paused;
    }
}

void EngineCore::resume() {
    if (m_state == Paused) {
        ServiceRegistry::resumeAll();
        m_state = Running;
    }
}

void EngineCore::stop() {
    if (m_state == Running || m_state == Paused) {
        ServiceRegistry::stopAll();
        m_state = Stopped;
    }
}

void EngineCore::shutdown() {
    if (m_state == Idle) {
        return;
    }
    stop();
    destroyServices();
    StatRegistry::destroy();
    m_state = Idle;
}

void EngineCore::setStatsOption(const char* value) {
    m_statsEnabled = value != nullptr && strcasecmp(value, "on") == 0 ? 1 : 0;
}

bool startServices() {
    // 1. Once per generation of services.
    if (s_servicesStarted) {
        return true;
    }
    // 2. The registry and GlobalTime.
    ServiceRegistry::init();
    // 3. What the host asked for; with no engine object everything is on.
    EngineCore* engine = EngineCore::instance();
    bool graphics = engine == nullptr || engine->m_noGraphics == 0;
    bool audio = engine == nullptr || engine->m_noAudio == 0;
    // Each pointer is stored as soon as its service exists: later
    // constructors use the earlier ones.
    // 4. The render device; null (and absent) without a current GL context.
    if (graphics) {
        getRenderDevice(); // its creation publishes it
    }
    // 5.
    if (graphics) {
        g_audioManager = getAudioManager();
    }
    // 6.
    g_statManager = getStatManager();
    // 7.
    g_uriManager = getUriManager();
    // 8.
    g_resourceManager = getResourceManager();
    // 9. Needs the render device; null without one.
    if (graphics) {
        g_renderDebug = getRenderDebug();
    }
    // 10. An empty scene list.
    g_sceneManager = getSceneManager();
    // 11. InputManager, then SensorManager.
    getInputManager();
    getSensorManager();
    // 12.
    getPhysicsManager();
    // 13. Empty: the application hands it its environment at start.
    getScriptManager();
    // 14. Here when step 5 was skipped; the same service otherwise.
    if (audio) {
        getAudioManager();
    }
    // 15.
    getAnalyticsManager();
    getResourceFactoryService();
    getSGNodeFactoryService();
    getSGComponentFactoryService();
    getObjectManager();
    // 16. Under the hash of "IService".
    getVideoPlayerRegistry();
    // 17. Already present.
    g_sceneManager = getSceneManager();
    // 18.
    if (graphics) {
        getRenderManager();
    }
    // 19. Whatever the flags: flipbooks decode without a device too.
    getTextureAnimationManager();
    // 20.
    s_servicesStarted = true;
    return true;
}

void destroyServices() {
    // Each service clears its own direct pointer as it goes, so no destructor
    // reaches a service already deleted.
    ServiceRegistry::destroyAll();
    g_renderDevice = nullptr;
    g_audioManager = nullptr;
    g_statManager = nullptr;
    g_uriManager = nullptr;
    g_resourceManager = nullptr;
    g_renderDebug = nullptr;
    g_sceneManager = nullptr;
    s_servicesStarted = false;
}

KELVO_DEFINE_TYPE(PhysicsManager, "PhysicsManager", IService::typeRecord())

PhysicsManager::PhysicsManager() { ++s_physicsConstructions; }

u32 PhysicsManager::constructionCount() { return s_physicsConstructions; }

PhysicsManager* getPhysicsManager() { return ServiceRegistry::get<PhysicsManager>(); }

} // namespace kelvo
