// The overlay programs as a play reaches them: the player loads
// "common:shaders/ui/passthru.shd" and "common:shaders/ui/glyphvertclr.shd"
// through the story's file systems.

#include "engine/core/engine_core.h"
#include "engine/lua/lapplication.h"
#include "engine/render/render_device.h"
#include "engine/render/shader.h"
#include "player/player.h"
#include "support/gl_recorder.h"
#include "support/player_harness.h"
#include "support/shader_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kelvo {
namespace {

// Packs a story with or without two overlay shaders, plays it through the real player and checks
// which programs the global render device then holds. play() writes the package into the temporary
// directory, waits until it is prepared and starts it, so a test calls it before reading
// g_renderDevice. Both tests stop the story themselves, and the harness is torn down afterwards.
class OverlayPlayTest : public test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        m_harness.setUp();
    }
    // Reverse order of SetUp: the player goes down while the directory holding its package still
    // exists.
    void TearDown() override {
        m_harness.tearDown();
        TempDirTest::TearDown();
    }

    // Each extra pair is a path inside the package and the bytes stored there. A failed ASSERT
    // returns from this helper only, so the calling test carries on after it.
    void play(const std::vector<std::pair<std::string, std::string>>& extra) {
        const std::string package = tempDir() + "/story.kqp";
        ASSERT_TRUE(test::PlayerHarness::writePackage(package, test::kRecordingScript, extra));
        ASSERT_EQ(m_harness.prepareAndWait("-manifest " + package + " -package story"), kPlayerReady);
        ASSERT_TRUE(m_harness.command(kCommandPlay));
        ASSERT_EQ(m_harness.player().state(), kPlayerPlaying);
        ASSERT_NE(g_renderDevice, nullptr);
    }

    test::PlayerHarness m_harness;
};

TEST_F(OverlayPlayTest, APackageCarryingTheCommonTreeGivesBothOverlayPrograms) {
    std::vector<std::pair<std::string, std::string>> tree;
    for (const char* name : {"ui/passthru", "ui/glyphvertclr"}) {
        // The first entry is stored as "common/shaders/ui/passthru.shd", which the player asks for
        // as "common:shaders/ui/passthru.shd".
        tree.emplace_back(std::string("common/shaders/") + name + ".shd",
                          test::fileBytes(test::commonShaderPath(name)));
    }
    // The counters go into the dispatch table before the loader thread reads it.
    test::GlCallRecorder gl;
    play(tree);
    ShaderGL_ES2* overlay = g_renderDevice->overlayProgram();
    ShaderGL_ES2* text = g_renderDevice->textProgram();
    ASSERT_NE(overlay, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(overlay->isLinked()) << overlay->getErrorText().text();
    EXPECT_TRUE(text->isLinked()) << text->getErrorText().text();
    EXPECT_STREQ(overlay->uri().text(), "common:shaders/ui/passthru.shd");

    // Each frame's first bind calls glUseProgram, whatever the host bound
    // between frames.
    gl.clear();
    overlay->bind();
    // The program is already current within this frame, so the second bind adds no call.
    overlay->bind();
    EXPECT_EQ(gl.count("glUseProgram"), 1u);
    // A rendered frame forgets the current program. The recorder is not cleared again, so the next
    // bind brings the total to 2.
    m_harness.app().render();
    overlay->bind();
    EXPECT_EQ(gl.count("glUseProgram"), 2u);
    EXPECT_TRUE(m_harness.command(kCommandStop));
}

TEST_F(OverlayPlayTest, WithoutTheTreeTheStoryStillPlays) {
    play({});
    // A missing shader leaves a null program and does not keep play() from reaching the playing
    // state.
    EXPECT_EQ(g_renderDevice->overlayProgram(), nullptr);
    EXPECT_EQ(g_renderDevice->textProgram(), nullptr);
    EXPECT_TRUE(m_harness.command(kCommandStop));
}

} // namespace
} // namespace kelvo
