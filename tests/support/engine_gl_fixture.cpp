/*
 * Builds a running engine around each test and takes it down again. SetUp goes in order of need:
 * temporary folder, current context, device capabilities, then the engine core, whose start must
 * leave a render device and a resource manager in the globals. TearDown stops the engine while the
 * context still exists, then restores the dispatch table that SetUp saved. waitForState drives the
 * manager from the calling thread.
 */
#include "support/engine_gl_fixture.h"

#include "engine/render/render_device.h"
#include "platform/android/device_caps.h"
#include "support/render_fixture.h"

#include <chrono>
#include <thread>

namespace kelvo::test {

void EngineGlTest::SetUp() {
    TempDirTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it has to be looked
    // for here.
    if (HasFatalFailure()) {
        return;
    }
    setMesaTestEnvironment();
    m_savedGl = g_gl;
    ASSERT_TRUE(m_context.create(surfaceWidth(), surfaceHeight()));
    ASSERT_TRUE(m_context.makeCurrent());
    DeviceCaps::create();
    // Made after the temporary folder is entered: its default file systems read it.
    m_engine = new EngineCore();
    EngineCore::setInstance(m_engine);
    ResourceManager::setLoaderGraphics(nullptr);
    ASSERT_TRUE(m_engine->start());
    ASSERT_NE(g_renderDevice, nullptr) << "no render device on the test's context";
    m_manager = g_resourceManager;
    ASSERT_NE(m_manager, nullptr);
}

void EngineGlTest::TearDown() {
    // Null when SetUp stopped before making the engine; the other steps still run.
    if (m_engine != nullptr) {
        m_engine->shutdown();
        destroyServices();
        EngineCore::setInstance(nullptr);
        delete m_engine;
        m_engine = nullptr;
    }
    m_manager = nullptr;
    ResourceManager::setLoaderGraphics(nullptr);
    g_gl = m_savedGl;
    GLESExtLib::unload();
    setGlProcResolver(nullptr);
    DeviceCaps::destroy();
    m_context.destroy();
    TempDirTest::TearDown();
}

::testing::AssertionResult EngineGlTest::waitForState(const ResourceHandle& handle, u32 state, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        u32 now = handle.getState();
        if (now == state) {
            return ::testing::AssertionSuccess();
        }
        // Tested after the wanted state, so waiting for stateFailed itself succeeds.
        if (now == Resource::stateFailed) {
            return ::testing::AssertionFailure() << "the resource failed while waiting for state " << state;
        }
        // The state is read before the deadline is tested, so even an ms of 0 gets one look.
        if (std::chrono::steady_clock::now() > deadline) {
            return ::testing::AssertionFailure()
                   << "the resource is in state " << now << " after " << ms << " ms, not " << state;
        }
        if (m_manager != nullptr) {
            m_manager->update();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace kelvo::test
