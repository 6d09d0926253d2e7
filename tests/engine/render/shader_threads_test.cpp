// Programs are read and compiled on the render thread and, for shader
// resources, on the loader thread with the first shared context: the
// automatic-uniform table and the program-binary cache are shared by both.

#include "engine/core/engine_core.h"
#include "engine/render/program_binary_cache.h"
#include "engine/render/render_device.h"
#include "engine/render/shader.h"
#include "platform/android/device_caps.h"
#include "support/render_fixture.h"
#include "support/shader_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

class ShaderThreadsTest : public test::RenderDeviceTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_temp.enter("shader-threads"));
        // Mesa hands out program binaries only with its own cache on; it reads
        // this when the display comes up.
        setenv("MESA_SHADER_CACHE_DISABLE", "false", 1);
        setenv("MESA_SHADER_CACHE_DIR", (m_temp.path() + "/mesa").c_str(), 1);
        test::RenderDeviceTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        m_engine = new EngineCore();
        EngineCore::setInstance(m_engine);
        m_engine->m_tempDir.assign(m_temp.path().c_str());
        DeviceCaps::instance()->setBool(CAP_GRAPHICS_GET_PROGRAM_BINARY_SUPPORT, true);
    }
    void TearDown() override {
        test::RenderDeviceTest::TearDown();
        if (m_engine != nullptr) {
            EngineCore::setInstance(nullptr);
            delete m_engine;
        }
        m_temp.leave();
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    }

    test::TempDir m_temp;
    EngineCore* m_engine = nullptr;
};

// Reads and compiles every name twice (the second time through the cache
// files the first wrote); the number that linked.
int compileAll(const std::vector<std::string>& names, const std::vector<std::string>& bytes,
               std::atomic<int>* ready) {
    int linked = 0;
    // Both threads make their first read together.
    ready->fetch_add(1);
    while (ready->load() < 2) {
        std::this_thread::yield();
    }
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < names.size(); ++i) {
            ShaderGL_ES2 program;
            if (test::readShaderBytes(bytes[i], &program) && program.compile()) {
                ++linked;
            }
        }
    }
    return linked;
}

TEST_F(ShaderThreadsTest, TheLoaderAndTheRenderThreadCompileAtOnce) {
    std::vector<std::string> mine;
    std::vector<std::string> theirs;
    const std::vector<std::string> names = test::commonShaderNames();
    for (size_t i = 0; i < names.size(); ++i) {
        (i % 2 == 0 ? mine : theirs).push_back(names[i]);
    }
    auto load = [](const std::vector<std::string>& list) {
        std::vector<std::string> out;
        for (const std::string& name : list) {
            out.push_back(test::fileBytes(test::commonShaderPath(name)));
        }
        return out;
    };
    const std::vector<std::string> myBytes = load(mine);
    const std::vector<std::string> theirBytes = load(theirs);

    std::atomic<int> ready{0};
    int workerLinked = -1;
    bool workerContext = false;
    RenderDevice* device = m_device;
    std::thread worker([&]() {
        workerContext = device->makeSharedContextCurrent1();
        if (workerContext) {
            workerLinked = compileAll(theirs, theirBytes, &ready);
            device->releaseSharedContext();
        } else {
            ready.fetch_add(1);
        }
    });
    const int linked = compileAll(mine, myBytes, &ready);
    worker.join();
    ASSERT_TRUE(workerContext);
    EXPECT_EQ(linked, static_cast<int>(2 * mine.size()));
    EXPECT_EQ(workerLinked, static_cast<int>(2 * theirs.size()));
    ProgramBinaryCache& cache = m_device->programBinaryCache();
    // The first pass of each thread wrote the files, the second loaded them.
    EXPECT_EQ(cache.saveCount(), static_cast<u32>(names.size()));
    EXPECT_EQ(cache.loadCount(), static_cast<u32>(names.size()));
    EXPECT_EQ(cache.usedCount(), static_cast<u32>(names.size()));
    cache.cleanup(false);
    EXPECT_EQ(cache.usedCount(), 0u);
}

} // namespace
} // namespace kelvo
