/*
 * Drives the engine through its life cycle and checks which services exist, in what order, and
 * what reaches them. start() fills the service registry, pause, resume and stop are passed on to
 * the services, and shutdown() empties the registry so that another start is possible. The
 * registry and the direct pointers such as g_audioManager are global, so the fixture installs a
 * new engine for each test and clears everything afterwards. Whether an EGL context is current on
 * the calling thread decides if the render device and debug drawing are made.
 */
#include "engine/core/engine_core.h"

#include "engine/audio/audio_manager.h"
#include "platform/linux/opensles_control.h"
#include "engine/core/stats.h"
#include "engine/core/thread.h"
#include "engine/core/timer.h"
#include "engine/render/render_debug.h"
#include "engine/render/render_device.h"
#include "engine/render/render_manager.h"
#include "engine/resource/resource_manager.h"

#include "support/egl_context.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace kelvo {

// Records what the engine does to the service group; fetched before start,
// so it stands first (and is destroyed last).
class ProbeService : public IService {
public:
    KELVO_DECLARE_TYPE();
    // Runs while the registry is being emptied. The findings go into statics because the object is
    // gone by the time the test can look.
    ~ProbeService() override {
        s_sawAudioManagerAtDestruction = g_audioManager != nullptr;
        s_sawStatManagerAtDestruction = g_statManager != nullptr;
    }
    bool start() override { ++s_starts; return true; }
    bool pause() override { ++s_pauses; return true; }
    bool resume() override { ++s_resumes; return true; }
    bool stop() override { ++s_stops; return true; }

    // Clears the call counters only; a test that uses the two destruction flags sets them itself.
    static void reset() { s_starts = s_pauses = s_resumes = s_stops = 0; }
    static inline int s_starts = 0;
    static inline int s_pauses = 0;
    static inline int s_resumes = 0;
    static inline int s_stops = 0;
    static inline bool s_sawAudioManagerAtDestruction = true;
    static inline bool s_sawStatManagerAtDestruction = true;
};
KELVO_DEFINE_TYPE(ProbeService, "ProbeService", IService::typeRecord())

namespace {

// The start-up order of the services that do something: the empty physics
// service stands in for later work, and its place proves nothing.
std::vector<std::string> registryOrder() {
    // A null entry becomes "<null>", so it shows up as a mismatch in the comparison instead of a
    // crash. Since the physics service is dropped here, ServiceRegistry::count() is one more than
    // the number of names.
    std::vector<std::string> names;
    for (u32 i = 0; i < ServiceRegistry::count(); ++i) {
        IService* service = ServiceRegistry::at(i);
        std::string name = service != nullptr ? service->getType()->name() : "<null>";
        if (name != "PhysicsManager") {
            names.push_back(name);
        }
    }
    return names;
}

using Names = std::vector<std::string>;

class EngineCoreTest : public test::TempDirTest {
protected:
    // The temporary directory comes first because the engine's constructor already writes log.txt.
    void SetUp() override {
        test::TempDirTest::SetUp();
        m_engine = new EngineCore();
        EngineCore::setInstance(m_engine);
        ProbeService::reset();
    }
    // Services go before the engine that started them, and the instance pointer is cleared before
    // the object is deleted. Calling shutdown() after a test that has already done so is part of
    // normal use here.
    void TearDown() override {
        m_engine->shutdown();
        destroyServices(); // also what a test fetched without starting
        EngineCore::setInstance(nullptr);
        delete m_engine;
        test::TempDirTest::TearDown();
    }

    // Assigns a whole settings object, so everything except the two flags returns to its default.
    // The flags count at the next start().
    void setFlags(bool noGraphics, bool noAudio) {
        EngineSettings settings;
        settings.m_noGraphics = noGraphics ? 1 : 0;
        settings.m_noAudio = noAudio ? 1 : 0;
        *m_engine = settings;
    }

    EngineCore* m_engine = nullptr;
};

// Has no engine of its own, because the test below needs to control when the engine is constructed
// and destroyed.
class EngineCoreLogTest : public test::TempDirTest {};

TEST_F(EngineCoreLogTest, LogFileHasTheOpeningAndTheExitLine) {
    {
        // The inner scope matters: the constructor writes the opening time stamp and the
        // destructor the exit line, so the file is read once inside the scope and once after it.
        EngineCore engine;
        std::string opened = readFile("log.txt");
        EXPECT_TRUE(std::regex_match(opened, std::regex(R"(\[ \d\d:\d\d:\d\d:\d\d\d \]\n)")))
            << opened;
    }
    std::string closed = readFile("log.txt");
    // regex_match has to cover the whole text, so an additional line would fail the test. A stamp
    // such as 12:34:56:789 is the twelve characters the pattern asks for.
    EXPECT_TRUE(std::regex_match(
        closed, std::regex(R"(\[ [0-9:]{12} \]\n\[ [0-9:]{12} \]\[ EXIT \]: \d+ Error\(s\), )"
                           R"(\d+ Warning\(s\), and \d+ Message\(s\)\.\n)")))
        << closed;
}

TEST_F(EngineCoreTest, StartRecordsAndNamesTheRenderThread) {
    std::string name;
    u64 id = 0;
    bool started = false;
    // start() names and records whichever thread calls it, so it runs on a fresh thread here and
    // leaves the test's own thread alone. The results are plain variables, read only after the
    // join.
    std::thread render([&]() {
        started = m_engine->start();
        char buffer[32] = {};
        // Linux limits a thread name to 15 characters and the terminating zero; the expected name
        // has 14 and is not cut.
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
        id = Thread::currentId();
        m_engine->shutdown();
    });
    render.join();
    EXPECT_TRUE(started);
    EXPECT_EQ(name, "KL_MAIN_RENDER");
    // The recorded id outlives shutdown(), which the render thread has already called by now.
    EXPECT_EQ(m_engine->renderThread(), id);
}

// No EGL context is current here: the render device cannot be made, and the
// debug drawing that needs it is absent too.
TEST_F(EngineCoreTest, StartWithoutAContextRunsWithoutRenderDeviceOrDebugDrawing) {
    ASSERT_TRUE(m_engine->start());
    EXPECT_EQ(m_engine->state(), EngineCore::Running);
    EXPECT_EQ(registryOrder(),
              (Names{"GlobalTime", "AudioManager", "StatManager", "UriManager", "ResourceManager", "SceneManager",
                     "InputManager", "SensorManager", "ScriptManager", "AnalyticsManager", "ResourceFactoryService", "SGNodeFactoryService",
                     "SGComponentFactoryService", "TObjectManager<TYPE>", "VideoPlayerRegistry", "RenderManager", "TextureAnimationManager"}));
    EXPECT_EQ(g_renderDevice, nullptr);
    EXPECT_EQ(g_renderDebug, nullptr);
    EXPECT_NE(g_audioManager, nullptr);
    EXPECT_NE(g_statManager, nullptr);
    // A later caller gets nothing either, and nothing is registered.
    EXPECT_EQ(getRenderDebug(), nullptr);
    EXPECT_EQ(getRenderDevice(), nullptr);
    // The seventeen names above plus the physics service. The two failed requests just made have
    // added no entry.
    EXPECT_EQ(ServiceRegistry::count(), 18u);
    // The render manager's start failed without a device; audio's did not
    // (its output needs no context).
    RenderManager* manager = getRenderManager();
    EXPECT_EQ(manager->device(), nullptr);
    // Starting the manager again fails again as long as there is no device. The engine
    // nevertheless reached Running, so one service's failed start does not stop it.
    EXPECT_FALSE(manager->start());
    EXPECT_NE(g_audioManager->getDevice(), nullptr);
}

// The loader thread reads the global device (its shared context, its finish)
// while any thread may ask for the device: asking only reads it. Under TSan a
// write here would race the loader's read.
TEST_F(EngineCoreTest, AskingForTheRenderDeviceOnlyReadsTheGlobalTheLoaderReads) {
    test::TestEglContext context;
    ASSERT_TRUE(context.create());
    ASSERT_TRUE(context.makeCurrent());
    ASSERT_TRUE(m_engine->start()); // the loader starts and takes the device's shared context
    RenderDevice* device = g_renderDevice;
    ASSERT_NE(device, nullptr);
    // Atomic because both asking threads add to it.
    std::atomic<int> mismatches{0};
    auto ask = [&] {
        for (int i = 0; i < 200; ++i) {
            mismatches += getRenderDevice() != device ? 1 : 0;
        }
    };
    std::thread first(ask);
    std::thread second(ask);
    first.join();
    second.join();
    EXPECT_EQ(mismatches.load(), 0);
    ASSERT_NE(g_resourceManager, nullptr);
    // The loader reports its thread id in its own time, so the test polls until it is there.
    EXPECT_TRUE(test::pollUntil([] { return g_resourceManager->loadThread() != 0; }));
}

TEST_F(EngineCoreTest, StartWithACurrentContextCreatesTheRenderServices) {
    test::TestEglContext context;
    ASSERT_TRUE(context.create());
    ASSERT_TRUE(context.makeCurrent());
    ASSERT_TRUE(m_engine->start());
    // A current context adds two names to the list without one: RenderDevice directly behind
    // GlobalTime, and RenderDebug behind ResourceManager.
    EXPECT_EQ(registryOrder(), (Names{"GlobalTime", "RenderDevice", "AudioManager", "StatManager",
                                      "UriManager", "ResourceManager", "RenderDebug", "SceneManager", "InputManager", "SensorManager",
                                      "ScriptManager", "AnalyticsManager", "ResourceFactoryService",
                                      "SGNodeFactoryService", "SGComponentFactoryService", "TObjectManager<TYPE>", "VideoPlayerRegistry", "RenderManager", "TextureAnimationManager"}));
    ASSERT_NE(g_renderDevice, nullptr);
    ASSERT_NE(g_renderDebug, nullptr);
    EXPECT_EQ(getRenderDevice(), g_renderDevice);
    EXPECT_EQ(g_renderDebug->device(), g_renderDevice);
    EXPECT_EQ(getRenderManager()->device(), g_renderDevice);
    m_engine->pause();
    EXPECT_EQ(m_engine->state(), EngineCore::Paused);
    m_engine->resume();
    EXPECT_EQ(m_engine->state(), EngineCore::Running);
    // Shut down before the context is destroyed, so the render device goes while its context is
    // still current.
    m_engine->shutdown();
    EXPECT_EQ(g_renderDevice, nullptr);
    EXPECT_EQ(g_renderDebug, nullptr);
    context.destroy();
}

TEST_F(EngineCoreTest, CreateRenderDeviceNeedsACurrentContext) {
    EXPECT_EQ(createRenderDevice(), nullptr);
    test::TestEglContext context;
    ASSERT_TRUE(context.create());
    ASSERT_TRUE(context.makeCurrent());
    // Called directly, the function hands the device to the caller, who deletes it here while the
    // context is current.
    RenderDevice* device = createRenderDevice();
    EXPECT_NE(device, nullptr);
    delete device;
    // The context still exists but is no longer current on this thread, and that is enough for the
    // next attempt to return null.
    context.releaseCurrent();
    EXPECT_EQ(createRenderDevice(), nullptr);
}

TEST_F(EngineCoreTest, FlagsLeaveServicesOut) {
    struct Case {
        bool noGraphics;
        bool noAudio;
        Names order;
    };
    // Without graphics the RenderManager is missing and AudioManager moves from second place to
    // behind ScriptManager; adding noAudio then removes it. No context is current in these cases,
    // so none of the lists has a render device or debug drawing.
    const Case cases[] = {
        {true, false,
         {"GlobalTime", "StatManager", "UriManager", "ResourceManager", "SceneManager", "InputManager", "SensorManager",
          "ScriptManager", "AudioManager", "AnalyticsManager", "ResourceFactoryService", "SGNodeFactoryService", "SGComponentFactoryService", "TObjectManager<TYPE>", "VideoPlayerRegistry", "TextureAnimationManager"}},
        {true, true,
         {"GlobalTime", "StatManager", "UriManager", "ResourceManager", "SceneManager", "InputManager", "SensorManager",
          "ScriptManager", "AnalyticsManager", "ResourceFactoryService", "SGNodeFactoryService", "SGComponentFactoryService", "TObjectManager<TYPE>", "VideoPlayerRegistry", "TextureAnimationManager"}},
        // noAudio alone changes nothing: audio comes with graphics.
        {false, true,
         {"GlobalTime", "AudioManager", "StatManager", "UriManager", "ResourceManager", "SceneManager", "InputManager", "SensorManager",
          "ScriptManager", "AnalyticsManager", "ResourceFactoryService", "SGNodeFactoryService", "SGComponentFactoryService", "TObjectManager<TYPE>", "VideoPlayerRegistry", "RenderManager", "TextureAnimationManager"}},
    };
    // One engine goes through all the cases, so each has to end with a shutdown before the next
    // start can succeed.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.noGraphics << c.noAudio);
        setFlags(c.noGraphics, c.noAudio);
        ASSERT_TRUE(m_engine->start());
        EXPECT_EQ(registryOrder(), c.order);
        m_engine->shutdown();
        EXPECT_EQ(ServiceRegistry::count(), 0u);
    }
}

TEST_F(EngineCoreTest, AServiceFetchedBeforeStartStandsFirst) {
    // Fetching a service creates and registers it. start() then uses the existing one without
    // moving it, so RenderManager leads the list and is absent from its usual place near the end.
    RenderManager* early = getRenderManager();
    ASSERT_NE(early, nullptr);
    ASSERT_TRUE(m_engine->start());
    EXPECT_EQ(registryOrder(), (Names{"RenderManager", "GlobalTime", "AudioManager", "StatManager",
                                      "UriManager", "ResourceManager", "SceneManager", "InputManager", "SensorManager",
                                      "ScriptManager", "AnalyticsManager", "ResourceFactoryService", "SGNodeFactoryService", "SGComponentFactoryService", "TObjectManager<TYPE>", "VideoPlayerRegistry", "TextureAnimationManager"}));
    EXPECT_EQ(getRenderManager(), early);
}

TEST_F(EngineCoreTest, StateTable) {
    // Registered before the start, the probe counts the calls the engine passes on. That separates
    // a call that was ignored from one that merely left the state unchanged.
    ServiceRegistry::get<ProbeService>();
    m_engine->stop(); // idle: nothing
    m_engine->pause();
    m_engine->resume();
    EXPECT_EQ(m_engine->state(), EngineCore::Idle);
    EXPECT_EQ(ProbeService::s_stops + ProbeService::s_pauses + ProbeService::s_resumes, 0);

    ASSERT_TRUE(m_engine->start());
    EXPECT_EQ(ProbeService::s_starts, 1);
    u32 created = ServiceRegistry::count();
    // Checked together with the registry's count: a service built and thrown away again would
    // leave that count the same, but not this one.
    u32 physics = PhysicsManager::constructionCount();
    EXPECT_FALSE(m_engine->start()); // running: refused, nothing created
    EXPECT_EQ(ServiceRegistry::count(), created);
    EXPECT_EQ(PhysicsManager::constructionCount(), physics);
    EXPECT_EQ(ProbeService::s_starts, 1);

    m_engine->resume(); // running: nothing
    EXPECT_EQ(ProbeService::s_resumes, 0);
    m_engine->pause();
    m_engine->pause(); // paused: nothing
    EXPECT_EQ(m_engine->state(), EngineCore::Paused);
    EXPECT_EQ(ProbeService::s_pauses, 1);
    EXPECT_FALSE(m_engine->start());
    m_engine->resume();
    EXPECT_EQ(m_engine->state(), EngineCore::Running);
    EXPECT_EQ(ProbeService::s_resumes, 1);

    // The probe's stop count goes from 0 to 1 here and stays there, since stop, pause and resume
    // do nothing once the engine is stopped.
    m_engine->pause();
    m_engine->stop(); // from paused
    EXPECT_EQ(m_engine->state(), EngineCore::Stopped);
    EXPECT_EQ(ProbeService::s_stops, 1);
    m_engine->stop();
    m_engine->pause();
    m_engine->resume();
    EXPECT_EQ(m_engine->state(), EngineCore::Stopped);
    EXPECT_EQ(ProbeService::s_stops, 1);
    EXPECT_FALSE(m_engine->start()); // services exist: a start needs a shutdown first

    // The only way out of Stopped: it empties the registry and returns the engine to Idle.
    m_engine->shutdown();
    EXPECT_EQ(m_engine->state(), EngineCore::Idle);
    EXPECT_EQ(ServiceRegistry::count(), 0u);
}

TEST_F(EngineCoreTest, StartAfterShutdownBuildsEveryServiceAnew) {
    ASSERT_TRUE(m_engine->start());
    // Taken after the first start and compared as differences, so engines started by earlier tests
    // do not matter. Exactly one more of each means that the second start built new objects and
    // built none twice.
    u32 stat = StatManager::constructionCount();
    u32 physics = PhysicsManager::constructionCount();
    u32 audio = AudioManager::constructionCount();
    u32 render = RenderManager::constructionCount();
    Names first = registryOrder();

    m_engine->shutdown();
    EXPECT_EQ(ServiceRegistry::count(), 0u);
    // Between the two runs the direct pointers have to be null; otherwise they would lead to
    // destroyed services.
    EXPECT_EQ(g_audioManager, nullptr);
    EXPECT_EQ(g_statManager, nullptr);
    EXPECT_EQ(ServiceRegistry::globalTime(), nullptr);

    ASSERT_TRUE(m_engine->start());
    EXPECT_EQ(registryOrder(), first);
    EXPECT_EQ(StatManager::constructionCount(), stat + 1);
    EXPECT_EQ(PhysicsManager::constructionCount(), physics + 1);
    EXPECT_EQ(AudioManager::constructionCount(), audio + 1);
    EXPECT_EQ(RenderManager::constructionCount(), render + 1);
    EXPECT_NE(ServiceRegistry::globalTime(), nullptr);
    EXPECT_EQ(g_statManager, getStatManager());
}

// Services go last created first, and each clears its direct pointer as it
// goes: the probe, destroyed last, sees none of them.
TEST_F(EngineCoreTest, DirectPointersClearAsTheirServicesGo) {
    ServiceRegistry::get<ProbeService>();
    ASSERT_TRUE(m_engine->start());
    ASSERT_NE(g_audioManager, nullptr);
    // Set to true so that only the probe's destructor can turn them false. If it never ran, the
    // checks below would fail.
    ProbeService::s_sawAudioManagerAtDestruction = true;
    ProbeService::s_sawStatManagerAtDestruction = true;
    m_engine->shutdown();
    EXPECT_FALSE(ProbeService::s_sawAudioManagerAtDestruction);
    EXPECT_FALSE(ProbeService::s_sawStatManagerAtDestruction);
    // stop() was not called here: shutting down a running engine stops its services once before
    // they go.
    EXPECT_EQ(ProbeService::s_stops, 1);
}

TEST_F(EngineCoreTest, StatisticsFlagDecidesWhetherStopTicksTheRegistry) {
    struct Case {
        const char* value;
        bool ticks;
    };
    // Only "on", in any mix of cases, turns statistics on. Other words and null turn them off.
    const Case cases[] = {{"on", true}, {"ON", true}, {"On", true},
                          {"off", false}, {"yes", false}, {nullptr, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "null");
        m_engine->setStatsOption(c.value);
        EXPECT_EQ(m_engine->statsEnabled(), c.ticks);
        ASSERT_TRUE(m_engine->start());
        // Read just before stop(), so the difference is the one tick that stopping adds when
        // statistics are on.
        u32 frame = StatRegistry::instance()->frame();
        m_engine->stop();
        EXPECT_EQ(StatRegistry::instance()->frame(), frame + (c.ticks ? 1u : 0u));
        m_engine->shutdown();
        // Shutdown leaves the registry at frame 1 whether or not it ticked, so no case affects the
        // next.
        EXPECT_EQ(StatRegistry::instance()->frame(), 1u);
    }
}

TEST_F(EngineCoreTest, AudioManagerWithoutADeviceDoesNothing) {
    // The sound output cannot be opened: no device.
    SlesControl::reset();
    SlesControl::failCall(SlesCall::CreateEngine, 0, SL_RESULT_INTERNAL_ERROR);
    // Made outside the registry, so the test owns this manager and deletes it.
    AudioManager* audio = AudioManager::create();
    ASSERT_NE(audio, nullptr);
    EXPECT_FALSE(audio->start());
    EXPECT_EQ(audio->getDevice(), nullptr);
    EXPECT_TRUE(audio->stop());
    audio->pauseOutput();
    audio->resumeOutput();
    audio->setMasterVolume(0.5f);
    // The 0.5 set above was not kept: without a device the volume reads as 0. stop() still reports
    // success, because there is nothing to stop.
    EXPECT_EQ(audio->getMasterVolume(), 0.0f);
    delete audio;

    // Armed once more for the audio manager that the engine itself creates during start().
    SlesControl::failCall(SlesCall::CreateEngine, 0, SL_RESULT_INTERNAL_ERROR);
    ASSERT_TRUE(m_engine->start()); // its failed start does not hold the engine back
    EXPECT_EQ(m_engine->state(), EngineCore::Running);
    m_engine->pause();
    m_engine->resume();
    EXPECT_EQ(g_audioManager->getDevice(), nullptr);
    EXPECT_EQ(m_engine->state(), EngineCore::Running);
}

TEST_F(EngineCoreTest, SettingsAreCopiedWhole) {
    // Three locals that only lend distinct addresses. The pointers made from them are compared and
    // never followed, and this test does not start the engine.
    int input = 0, sensor = 0, factory = 0;
    EngineSettings settings;
    settings.m_noGraphics = 1;
    settings.m_inputSource = reinterpret_cast<TouchInputSource*>(&input);
    settings.m_sensorDevice = reinterpret_cast<SensorDevice*>(&sensor);
    settings.m_surfaceFactory = reinterpret_cast<SurfaceFactory*>(&factory);
    settings.m_description = "desc";
    settings.m_tempDir = "/tmp/x";
    settings.m_appVersionCode = 42;
    settings.m_appVersionName = "1.2";
    *m_engine = settings;
    // Changing the source after the assignment shows that the engine keeps its own text: it still
    // reads "/tmp/x" below.
    settings.m_tempDir = "changed";
    EXPECT_EQ(m_engine->m_noGraphics, 1);
    EXPECT_EQ(m_engine->m_noAudio, 0);
    EXPECT_EQ(m_engine->m_inputSource, reinterpret_cast<TouchInputSource*>(&input));
    EXPECT_EQ(m_engine->m_sensorDevice, reinterpret_cast<SensorDevice*>(&sensor));
    EXPECT_EQ(m_engine->m_surfaceFactory, reinterpret_cast<SurfaceFactory*>(&factory));
    EXPECT_STREQ(m_engine->m_description.text(), "desc");
    EXPECT_STREQ(m_engine->m_tempDir.text(), "/tmp/x");
    EXPECT_EQ(m_engine->m_appVersionCode, 42u);
    EXPECT_STREQ(m_engine->m_appVersionName.text(), "1.2");
    EXPECT_EQ(EngineCore::instance(), m_engine);
}

} // namespace
} // namespace kelvo
