// A model whose GPU build cannot make its buffers fails its load. The GL
// table is patched while the loader thread lives (it reads the table), so
// the thread-checked build skips the case; the address-checked one runs it.
#include "engine/filesystem/uri.h"
#include "engine/render/gl_dispatch.h"
#include "engine/resource/model_resource.h"
#include "engine/resource/resource_manager.h"
#include "model_writer.h"
#include "support/engine_gl_fixture.h"
#include "support/log_capture.h"
#include "support/zip_fixture.h"

#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <string>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELVO_TSAN_BUILD 1
#endif
#endif

namespace kelvo {
namespace {

class ModelGpuBuild : public test::EngineGlTest {};

GLuint s_fakeNames = 0;
void genNoBuffers(GLsizei n, GLuint* names) {
    for (GLsizei i = 0; i < n; ++i) {
        names[i] = s_fakeNames;
    }
}

TEST_F(ModelGpuBuild, AModelWithoutItsBuffersFailsTheLoad) {
#ifdef KELVO_TSAN_BUILD
    GTEST_SKIP() << "the GL table is patched while the loader thread reads it";
#endif
    const std::vector<u8> bytes = tools::writeModel(*tools::makeCube(1.0f, false), 0x2002E);
    ASSERT_TRUE(test::writeFileMakingDirs("file/cube.klm", std::string(bytes.begin(), bytes.end())));
    test::LogCapture log;
    const GlDispatch saved = g_gl;
    g_gl.glGenBuffers = genNoBuffers;
    ResourceHandle h = m_manager->getResource(Uri("file:cube.klm"), ModelResource::typeRecord()->hash());
    ModelResource* model = ModelResource::fromHandle(h, true);
    g_gl = saved;
    EXPECT_EQ(model, nullptr);
    EXPECT_EQ(h.getState(), Resource::stateFailed);
    EXPECT_GT(log.countContaining("buffers cannot be made"), 0u);
}

} // namespace
} // namespace kelvo
