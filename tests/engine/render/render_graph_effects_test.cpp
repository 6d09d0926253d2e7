// The graph's own passes and outputs: the overlay and downsample passes over
// colours computed here, thumbnails, capture patterns and their file names,
// and the confinement of script-chosen output paths.

#include "engine/core/engine_core.h"
#include "engine/render/render_graph.h"
#include "engine/render/texture.h"
#include "render_graph_fixture.h"
#include "support/log_capture.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>

namespace kelvo {
namespace {

// Exercises the passes a render graph adds by itself, and the pictures it saves, on a live GL
// context, checking real pixels and real files. The pixel tests hand a node a target of known
// colours, read its output back and compare it with arithmetic done here. The capture tests build
// a pattern, feed frames to the graph and look for the resulting names through the two stat
// helpers, relative to the working directory. The capture counters are static in RenderGraph and
// so outlive a graph, which is why a test sets its starting number before it counts.
bool isFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A missing path makes stat fail and gives false, just as a path of another kind does, so false
// alone does not tell the two apart.
bool isDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Stands in for a display of a chosen kind and eye count, the two answers the capture tests vary.
// Everything else comes from the mono display.
class CaptureDisplay : public MonoDisplay {
public:
    CaptureDisplay(u32 type, u32 views) : MonoDisplay(DisplayDescription{}), m_type(type), m_views(views) {}
    u32 getType() const override { return m_type; }
    u32 getViewCount() const override { return m_views; }

private:
    u32 m_type;
    u32 m_views;
};

class RenderGraphEffectsTest : public test::RenderGraphGlTest {
protected:
    // Graphs are destroyed before views because their nodes hold pointers to views, and both go
    // before the base class takes the engine down. The null check covers a SetUp that stopped
    // before the render manager was found.
    void TearDown() override {
        if (m_render != nullptr) {
            m_render->setCurrentDisplay(m_render->getDisplay(DT_MONO));
            m_render->destroyAllRenderGraphs();
            m_render->destroyAllViews();
        }
        test::RenderGraphGlTest::TearDown();
    }

    // A graph of one image node that copies its input through the engine's
    // downsample effect at full size (a 2 x 2 box of a flat colour is that
    // colour), in each branch given.
    RenderGraph* imageGraph(std::initializer_list<u32> branches) {
        RenderGraph* graph = m_render->createRenderGraph(String("effects"));
        // A new description for each branch gives each its own node, although all of them are
        // called "copy".
        for (u32 branch : branches) {
            RGNodeDesc desc;
            desc.type = RGK_IMAGE;
            desc.branch = branch;
            desc.name.assign("copy");
            desc.pfx.assign("common:shaders/posteffects/effects.pfb");
            desc.materialName.assign("downsample");
            desc.inputCount = 1;
            // This input kind carries no name or view: it stands for the image handed to the node
            // when it is rendered, so the tests choose the source through renderNode.
            desc.inputs[0].type = RGI_INPUT;
            EXPECT_NE(graph->addNode(&desc), nullptr);
        }
        graph->init();
        graph->resize(32, 32);
        return graph;
    }

    // Compares node addresses and counts every match instead of stopping at the first, so a pass
    // that joined a branch twice shows up as 2.
    u32 countIn(RenderGraph* graph, u32 branch, const RGNode* node) {
        u32 n = 0;
        for (u32 i = 0; i < graph->getBranchNodeCount(branch); ++i) {
            n += graph->getBranchNode(branch, i) == node ? 1u : 0u;
        }
        return n;
    }
};

TEST_F(RenderGraphEffectsTest, TheOverlayJoinsEachBranchOnceAndMixesItsColour) {
    RenderGraph* graph = imageGraph({0, 2});
    RGImageNode* overlay = graph->overlayNode();
    ASSERT_NE(overlay, nullptr);
    EXPECT_STREQ(overlay->name().text(), "_kelvo_overlay");
    ASSERT_NE(overlay->material(), nullptr);
    EXPECT_FALSE(overlay->enabled());
    // The overlay starts disabled but already has an alpha of 0.5, so the colour has to be set
    // before the pass takes part.
    EXPECT_EQ(graph->overlayColor()[3], 0.5f);
    // The colour is packed as red, green, blue, alpha from the top byte down. Here only the lowest
    // byte is set: 0x80 is 128, and 128 / 255 is about 0.502. Setting a colour also enables the
    // pass.
    graph->setOverlayColor(0x00000080u);
    EXPECT_NEAR(graph->overlayColor()[3], 0.502f, 0.001f);
    EXPECT_EQ(graph->overlayColor()[0], 0.0f);
    EXPECT_TRUE(overlay->enabled());
    // A second colour on an enabled overlay must not append the node again. Branches 0 and 2 have
    // nodes and hold it once each, while the empty branches stay without it.
    graph->setOverlayColor(0xFF8000FFu);
    for (u32 b = 0; b < kRenderGraphBranchCount; ++b) {
        EXPECT_EQ(countIn(graph, b, overlay), (b == 0 || b == 2) ? 1u : 0u) << b;
    }
    // Drawn over a frame of (40, 80, 200) with alpha 0.25.
    graph->setOverlayColor(0xFF800040u);
    const u8 frame[4] = {40, 80, 200, 255};
    RenderTarget* input = filledTarget(32, 32, frame);
    RenderTarget* out = RGNode::renderNode(overlay, input, false);
    ASSERT_EQ(out, overlay->getOutput());
    const f32 a = 64.0f / 255.0f;
    // Plain alpha blending from the frame towards the overlay. With a = 64 / 255, about 0.251, red
    // is 40 + 215 * 0.251 = 94, green is 80 + 48 * 0.251 = 92 and blue is 200 - 200 * 0.251 = 150.
    auto mix = [&](f32 c, f32 o) { return static_cast<int>(std::lround(c + (o - c) * a)); };
    const auto p = pixelOf(out, 16, 16);
    EXPECT_TRUE(near(p, mix(40, 255), mix(80, 128), mix(200, 0), 2)) << test::rgbText(p);
    // Disabling takes the node out of the branch as well as clearing its flag, so the count drops
    // to 0.
    graph->disableOverlay();
    EXPECT_FALSE(overlay->enabled());
    EXPECT_EQ(countIn(graph, 0, overlay), 0u);
    m_device->destroyRenderTarget(input);
}

TEST_F(RenderGraphEffectsTest, DownsampleAveragesAndJoinsOnceScalingTheSceneViews) {
    RenderGraph* graph = m_render->createRenderGraph(String("super"));
    RenderView* view = m_render->createView(String("mainview"));
    const u8 black[4] = {0, 0, 0, 255};
    // Index -1 is the view's main target. It starts at 1 x 1, so the width of 64 read further down
    // can only come from the graph resizing it.
    view->setRenderTarget(-1, filledTarget(1, 1, black));
    RGNodeDesc scene;
    scene.view = view;
    ASSERT_NE(graph->addNode(&scene), nullptr);
    graph->init();
    graph->resize(32, 16);
    // Enabling twice is deliberate: the second call must neither append another node nor double
    // the scale to 4.
    graph->enableDownsample();
    graph->enableDownsample();
    RGImageNode* down = graph->downsampleNode();
    ASSERT_NE(down, nullptr);
    EXPECT_STREQ(down->name().text(), "_kelvo_downsample");
    EXPECT_EQ(countIn(graph, 0, down), 1u) << "appended once";
    // The scene is drawn at twice the graph's size and averaged down afterwards, so a graph 32
    // wide needs a view and a target 64 wide.
    EXPECT_EQ(view->getRenderTargetScale(), 2.0f);
    EXPECT_EQ(view->width(), 64u);
    EXPECT_EQ(view->getRenderTarget(-1)->getWidth(), 64u);
    // A 64 x 32 input of 2 x 2 blocks with columns 0 / 200 averages to 100.
    RenderTarget* input = m_device->createRenderTarget(64, 32, false, 1);
    ASSERT_TRUE(input->attach(0, PF_RGBA8, AK_TEXTURE_2D, 1));
    input->bind();
    input->setViewport(RenderRect{}, true);
    m_device->setClearColor(0, 0, 0, 1);
    m_device->clear(1);
    // A clear obeys the scissor rectangle, so one-pixel-wide clears paint the odd columns and
    // leave the even ones black. Each output pixel then covers one column of either kind: (0 +
    // 200) / 2 = 100, and likewise 50 and 20.
    glEnable(GL_SCISSOR_TEST);
    m_device->setClearColor(200.0f / 255.0f, 100.0f / 255.0f, 40.0f / 255.0f, 1);
    for (int x = 1; x < 64; x += 2) {
        glScissor(x, 0, 1, 32);
        m_device->clear(1);
    }
    glDisable(GL_SCISSOR_TEST);
    // The scissor was switched with direct GL calls, so the default render state is applied
    // through the device before the pass draws.
    m_device->applyRenderState(&defaultRenderState);
    RenderTarget* out = RGNode::renderNode(down, input, false);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->getWidth(), 32u);
    // The first and last columns are sampled along with an inner one, since an offset of one texel
    // or a wrong edge rule would show there first.
    for (int x : {0, 7, 31}) {
        const auto p = pixelOf(out, x, 8);
        EXPECT_TRUE(near(p, 100, 50, 20, 2)) << x << " " << test::rgbText(p);
    }
    // One disable undoes both enables, so the calls are not counted. The view goes back to scale 1
    // and a width of 32.
    graph->disableDownsample();
    EXPECT_EQ(countIn(graph, 0, down), 0u);
    EXPECT_EQ(view->getRenderTargetScale(), 1.0f);
    EXPECT_EQ(view->width(), 32u);
    m_device->destroyRenderTarget(input);
}

TEST_F(RenderGraphEffectsTest, PatternsNameFramesWithoutFormattingThePath) {
    struct Case {
        const char* path;
        u32 type;
        const char* text;
        u32 eye, frame;
        const char* name;
        const char* directory;
    };
    // A path without a bracketed run is taken as a folder and gets a default file name; one with a
    // run is the whole name, with no extension added. The number of '#' sets the digits, so four
    // of them turn frame 12 into 0012. A stereo pattern gains an eye field before the number, and
    // the 360 one has no number, so frame 9 leaves its name unchanged.
    const Case cases[] = {
        {"out", DT_MONO, "out/screenshot_%05d.tga", 0, 2, "out/screenshot_00002.tga", "out"},
        {"deep/er/out", DT_MONO, "deep/er/out/screenshot_%05d.tga", 0, 0, "deep/er/out/screenshot_00000.tga",
         "deep/er/out"},
        {"st", DT_LENS_STEREO, "st/screenshot_eye%d_%05d.tga", 1, 3, "st/screenshot_eye1_00003.tga", "st"},
        {"pano", DT_MONO_360, "pano/screenshot.tga", 0, 9, "pano/screenshot.tga", "pano"},
        {"seq/frame_[####].tga", DT_LENS_STEREO, "seq/frame__eye%d_%.4d.tga", 0, 12, "seq/frame__eye0_0012.tga",
         "seq"},
        {"seq2/f[##]", DT_MONO, "seq2/f%.2d", 0, 7, "seq2/f07", "seq2"},
        // A '%' is a character of the name, never a conversion.
        {"out%n", DT_MONO, "out%n/screenshot_%05d.tga", 0, 1, "out%n/screenshot_00001.tga", "out%n"},
        {"p%s[#]%d.tga", DT_MONO, "p%s%.1d%d.tga", 0, 5, "p%s5%d.tga", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Building a pattern also creates the folders on its path, nested ones included, before
        // any frame is saved. The check below relies on that.
        const CapturePattern pattern = buildCapturePattern(String(c.path), c.type);
        EXPECT_STREQ(pattern.text().text(), c.text);
        EXPECT_STREQ(pattern.name(c.eye, c.frame).text(), c.name);
        if (c.directory != nullptr) {
            EXPECT_TRUE(isDirectory(c.directory)) << "created";
        }
    }
    EXPECT_TRUE(buildCapturePattern(String(""), DT_MONO).isEmpty());
}

TEST_F(RenderGraphEffectsTest, CapturesNumberFramesPerDisplayKind) {
    RenderGraph* graph = imageGraph({0});
    const u8 frame[4] = {10, 20, 30, 255};
    RenderTarget* input = filledTarget(32, 32, frame);
    TextureGL* texture = input->getTexture(0);

    // Stereo: both eyes of a frame share its number.
    CaptureDisplay stereo(DT_LENS_STEREO, 2);
    // The display lives on this test's stack and the manager keeps a pointer to it, so another
    // display must be made current before the test returns.
    m_render->setCurrentDisplay(&stereo);
    // Counting starts at 12, so two frames of two eyes write numbers 012 and 013 and leave the
    // counter at 14. Advancing on each call would have used four numbers.
    graph->startCaptureAt(buildCapturePattern(String("eyes/f_[###].tga"), DT_LENS_STEREO), 12);
    for (u32 f = 0; f < 2; ++f) {
        graph->captureFrame(texture, 0);
        graph->captureFrame(texture, 1);
    }
    for (const char* name : {"eyes/f__eye0_012.tga", "eyes/f__eye1_012.tga", "eyes/f__eye0_013.tga",
                             "eyes/f__eye1_013.tga"}) {
        EXPECT_TRUE(isFile(name)) << name;
    }
    EXPECT_EQ(RenderGraph::captureFrameCounter(), 14u);

    // 360: seven faces a frame, the first two named "posx".
    CaptureDisplay pano(DT_MONO_360, 1);
    m_render->setCurrentDisplay(&pano);
    RenderGraph::setCaptureCounters(0, 0);
    graph->startCapture(buildCapturePattern(String("pano"), DT_MONO_360));
    // Calls 0 to 6 are the seven faces of frame 0, and the eighth opens frame 1 with "posx" again.
    // That leaves the face counter at 1.
    for (u32 i = 0; i < 8; ++i) {
        graph->captureFrame(texture, 0);
    }
    for (const char* name : {"pano/screenshot_000000_posx.tga", "pano/screenshot_000000_negx.tga",
                             "pano/screenshot_000000_negz.tga", "pano/screenshot_000001_posx.tga"}) {
        EXPECT_TRUE(isFile(name)) << name;
    }
    EXPECT_EQ(RenderGraph::captureFaceCounter(), 1u);

    // Mono: a running capture saves every frame the graph renders.
    m_render->setCurrentDisplay(m_render->getDisplay(DT_MONO));
    graph->startCaptureAt(buildCapturePattern(String("mono"), DT_MONO), 0);
    // Stopping ends the running capture but keeps its pattern, so the screenshot requested next
    // still lands in "mono" under number 0.
    graph->stopCapture();
    graph->requestScreenshot();
    EXPECT_EQ(graph->renderFrame(0), nullptr) << "an image node without input draws nothing";
    EXPECT_TRUE(isFile("mono/screenshot_00000.tga")) << "a screenshot request saves one frame";
    m_device->destroyRenderTarget(input);
}

TEST_F(RenderGraphEffectsTest, TheCubeDisplaysFirstCaptureOnlyStartsTheCount) {
    ASSERT_TRUE(m_render->setDisplayType(DT_CUBE));
    RenderGraph* graph = m_render->createRenderGraph(String("cube"));
    RenderView* view = m_render->createView(String("v"));
    const u8 colour[4] = {90, 60, 30, 255};
    view->setRenderTarget(-1, filledTarget(64, 64, colour));
    RGNodeDesc scene;
    scene.view = view;
    ASSERT_NE(graph->addNode(&scene), nullptr);
    graph->init();
    m_render->resize(64, 64);
    graph->startCaptureAt(buildCapturePattern(String("cube"), DT_CUBE), 0);
    m_render->draw();
    // The first draw moves the counter to 1 without writing a file. The second writes number 0 and
    // moves it to 2, so file numbers run one behind the count.
    EXPECT_EQ(RenderGraph::captureFrameCounter(), 1u);
    EXPECT_FALSE(isFile("cube/screenshot_00000.tga"));
    m_render->draw();
    EXPECT_TRUE(isFile("cube/screenshot_00000.tga")) << "the composed picture";
    EXPECT_EQ(RenderGraph::captureFrameCounter(), 2u) << "once a frame, at face 0";
    // A null texture is acceptable here because a face other than 0 is passed over before anything
    // is saved or counted.
    graph->captureFrame(nullptr, 3);
    EXPECT_EQ(RenderGraph::captureFrameCounter(), 2u) << "other faces save nothing";
}

TEST_F(RenderGraphEffectsTest, ScriptChosenPathsStayUnderTheTemporaryDirectory) {
    // The temporary directory is made relative, so accepted paths end up in "tmp" below the
    // working directory and can be checked there.
    EngineCore::instance()->m_tempDir.assign("tmp");
    ASSERT_EQ(mkdir("tmp", 0700), 0);
    RenderGraph* graph = imageGraph({0});
    test::LogCapture log;
    EXPECT_FALSE(m_render->enableRenderToDisk(String("/abs/out"), 0));
    EXPECT_FALSE(m_render->enableRenderToDisk(String("../out"), 0));
    // Leading dots are not the only case: "a/../../out" goes down one level and up two, ending
    // outside the directory.
    EXPECT_FALSE(m_render->enableRenderToDisk(String("a/../../out"), 0));
    EXPECT_FALSE(m_render->renderToDisk());
    m_render->captureThumbnail(String("/abs/thumb.tga"), 0.5f);
    EXPECT_FALSE(graph->thumbnailPending());
    // Three capture folders and one thumbnail were refused, and each refusal logs once.
    EXPECT_EQ(log.countContaining("refused the path"), 4u);
    EXPECT_FALSE(isDirectory("/abs"));

    ASSERT_TRUE(m_render->enableRenderToDisk(String("out"), 3));
    EXPECT_TRUE(isDirectory("tmp/out")) << "made in the temporary directory";
    EXPECT_TRUE(graph->capturing());
    // The script's "out" is joined to the temporary directory first and then treated like any
    // other folder pattern. The second argument, 3, becomes the first frame number.
    EXPECT_STREQ(graph->capturePattern().text().text(), "tmp/out/screenshot_%05d.tga");
    EXPECT_EQ(RenderGraph::captureFrameCounter(), 3u);
    m_render->disableRenderToDisk();
    EXPECT_FALSE(graph->capturing());

    // The thumbnail: the next frame's output through the shared node.
    m_render->captureThumbnail(String("thumb.tga"), 0.5f);
    ASSERT_TRUE(graph->thumbnailPending());
    ASSERT_NE(RenderGraph::sharedThumbnailNode(), nullptr);
    EXPECT_EQ(RenderGraph::sharedThumbnailNode()->scale(), 0.5f);
    RGNodeDesc scene;
    RenderView* view = m_render->createView(String("v"));
    const u8 colour[4] = {90, 60, 30, 255};
    view->setRenderTarget(-1, filledTarget(64, 64, colour));
    scene.view = view;
    RenderGraph* drawn = m_render->createRenderGraph(String("drawn"));
    drawn->addNode(&scene);
    drawn->init();
    m_render->captureThumbnail(String("thumb.tga"), 0.5f);
    ASSERT_TRUE(m_render->setActiveRenderGraph(drawn));
    // A thumbnail request goes to the graph that is active at that moment. The one made before the
    // switch went to the old graph, so it is made again for the graph about to render.
    m_render->captureThumbnail(String("thumb.tga"), 0.5f);
    EXPECT_NE(drawn->renderFrame(0), nullptr);
    EXPECT_FALSE(drawn->thumbnailPending());
    // The file is not ready when renderFrame returns. The device has to be updated repeatedly
    // until no screenshot is pending, so the update belongs inside the polled condition.
    ASSERT_TRUE(test::pollUntil([&] {
        m_device->update();
        return m_device->pendingScreenshots() == 0;
    }));
    EXPECT_TRUE(isFile("tmp/thumb.tga"));
}

} // namespace
} // namespace kelvo
