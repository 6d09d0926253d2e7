// The debug drawing on llvmpipe inside a started engine: line batches and
// their state, the shapes' meshes and submissions through a scene node's real
// queue, billboards with and without textures, fonts, and what stop releases.
// The RenderDebugGl cases run again on an ES 2.0 context (the runner at the end).

#include "dds/dds_writer.h"
#include "engine/filesystem/uri.h"
#include "engine/render/camera.h"
#include "engine/render/material.h"
#include "engine/render/render_commands.h"
#include "engine/render/render_debug.h"
#include "engine/render/render_debug_geometry.h"
#include "engine/render/render_graph.h"
#include "engine/render/render_queue.h"
#include "engine/render/shader.h"
#include "engine/render/vertex_stream_set.h"
#include "engine/resource/font_resource.h"
#include "engine/scene/scene.h"
#include "engine/scene/sg_camera.h"
#include "font_writer/font_writer.h"
#include "render_graph_fixture.h"
#include "support/hmd_double.h"
#include "support/log_capture.h"
#include "support/text_fonts.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// Colours are packed with red in the top byte and alpha in the lowest, so 0xFF0000FF is opaque red
// and 0x0000FFFF opaque blue. The pixel checks below rely on that order.
constexpr u32 kRed = 0xFF0000FFu;
constexpr u32 kBlue = 0x0000FFFFu;

// The close comes before the test of ok so that the file is closed even after a short write, and
// its own result counts because buffered bytes may only reach the disk then. Empty bytes give an
// empty file and true.
bool putFile(const char* path, const std::string& bytes) {
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// The GL table holds plain function pointers with no room for a context argument, so the recorder
// has to keep its counts and the forwarded entry at file scope.
std::vector<GLsizei> s_drawCounts;
PFNGLDRAWELEMENTSPROC s_nextDrawElements = nullptr;

void GL_APIENTRY recordDrawElements(GLenum mode, GLsizei count, GLenum type, const void* indices) {
    // Other primitive modes are forwarded without being noted, so triangles drawn in the same span
    // leave the counts alone.
    if (mode == GL_LINES) {
        s_drawCounts.push_back(count);
    }
    s_nextDrawElements(mode, count, type, indices);
}

// Counts of the GL_LINES draws while alive.
struct LineDrawSpy {
    // The real entry is saved before the table is patched. One spy may live at a time: a second
    // would save recordDrawElements as its own next entry, and the first draw would recurse
    // without end. Counts from an earlier spy are dropped here.
    LineDrawSpy() {
        s_drawCounts.clear();
        s_nextDrawElements = g_gl.glDrawElements;
        g_gl.glDrawElements = &recordDrawElements;
    }
    ~LineDrawSpy() { g_gl.glDrawElements = s_nextDrawElements; }
};

// Counts one GL entry while alive. Only entries the loader thread does not
// use while a case runs are patched (the whole-table recorder would race it).
template <auto Member, typename F>
struct Tally;
// Matching on the function pointer type yields the return and argument types, so call has exactly
// the entry's signature. The statics exist once per member, which lets tallies of different
// entries live side by side, while two of the same entry would forward to themselves.
template <auto Member, typename R, typename... A>
struct Tally<Member, R (*)(A...)> {
    static inline R (*s_next)(A...) = nullptr;
    static inline unsigned s_calls = 0;
    static R call(A... args) {
        ++s_calls;
        return s_next(args...);
    }
    Tally() {
        s_calls = 0;
        s_next = g_gl.*Member;
        g_gl.*Member = &call;
    }
    // Puts the saved entry back, so a tally has to end before the table it patched goes away. The
    // count stays readable until the next tally of the same entry resets it.
    ~Tally() { g_gl.*Member = s_next; }
    unsigned calls() const { return s_calls; }
};
#define KELVO_TALLY(name) Tally<&GlDispatch::name, decltype(GlDispatch::name)>

class RenderDebugGl : public test::RenderGraphGlTest {
protected:
    void SetUp() override {
        test::RenderGraphGlTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so it has to be
        // looked for here before engine pointers are used.
        if (HasFatalFailure()) {
            return;
        }
        m_debug = g_renderDebug;
        ASSERT_NE(m_debug, nullptr) << "started with the engine";
        m_scene = new Scene();
        m_camera = new SGCamera();
        FieldOfView fov;
        // Each value is a half angle in radians, so at distance d the view reaches d * tan(0.4),
        // about 0.42 d, to every side. The pixel positions expected in the cases follow from this.
        fov.set(0.4f, 0.4f, 0.4f, 0.4f);
        m_camera->camera().setPerspective(&fov, 0.1f, 100.0f);
        m_scene->attachNode(m_camera, false);
        m_scene->getRoot()->addChild(m_camera);
        m_scene->update(0);
        m_view = m_render->createView(String("debugview"));
        RenderTarget* target = m_device->createRenderTarget(64, 64, false, 1);
        ASSERT_TRUE(target->attach(0, PF_RGBA8, AK_TEXTURE_2D, 1));
        ASSERT_TRUE(target->attach(kDepthAttachment, PF_DEPTH16, AK_RENDERBUFFER, 1));
        m_view->setRenderTarget(-1, target);
        m_view->setSize(64, 64);
        // Untouched background pixels read back as 0x40 in red, which is how the cases recognise
        // that nothing was drawn there.
        const u32 grey = 0x404040FFu;
        m_view->setClearColor(&grey);
        m_view->setCamera(&m_camera->camera());
        m_graph = m_render->createRenderGraph(String("debug"));
        RGNodeDesc desc;
        desc.name.assign("scene");
        desc.view = m_view;
        desc.scene = m_scene;
        desc.camera = m_camera;
        m_node = static_cast<RGSceneNode*>(m_graph->addNode(&desc));
        ASSERT_NE(m_node, nullptr);
    }
    void TearDown() override {
        // SetUp may have returned early, so m_render can be null. Graphs and views go before the
        // scene because the node and the view were given pointers to the scene and its camera.
        if (m_render != nullptr) {
            m_render->destroyAllRenderGraphs();
            m_render->destroyAllViews();
        }
        delete m_scene;
        test::RenderGraphGlTest::TearDown();
    }

    // One scene pass of the node into the view's target, read back whole
    // (rows bottom up, RGBA).
    std::vector<unsigned char> scenePass() {
        m_node->prepare();
        m_node->render(nullptr, false);
        RenderTarget* target = m_view->getRenderTarget(-1);
        target->bind();
        std::vector<unsigned char> p = test::readPixels(0, 0, 64, 64);
        m_device->bindDefaultFramebuffer();
        return p;
    }
    // Works for 64 pixel wide images of four bytes a pixel: (13, 32) starts at byte (32 * 64 + 13)
    // * 4 = 8244. Coordinates are not checked, so they must stay within 0 to 63.
    static std::vector<unsigned char> at(const std::vector<unsigned char>& image, int x, int y) {
        const size_t i = (static_cast<size_t>(y) * 64 + static_cast<size_t>(x)) * 4;
        return {image[i], image[i + 1], image[i + 2], image[i + 3]};
    }

    // The command types of each queue entry, in submission order.
    std::vector<std::vector<u32>> queuedTypes() {
        std::vector<std::vector<u32>> out;
        RenderQueue* queue = m_node->queue();
        for (u32 e = 0; e < queue->entryCount(); ++e) {
            const RenderQueue::Entry& entry = queue->entry(e);
            std::vector<u32> types;
            u32 offset = entry.firstOffset;
            for (u32 c = 0; c < entry.commandCount; ++c) {
                u32 type = 0;
                u32 size = 0;
                std::memcpy(&type, queue->arena().data() + offset, 4);
                std::memcpy(&size, queue->arena().data() + offset + 4, 4);
                types.push_back(type);
                offset += 8 + size;
            }
            out.push_back(types);
        }
        return out;
    }

    RenderDebug* m_debug = nullptr;
    Scene* m_scene = nullptr;
    SGCamera* m_camera = nullptr;
    RenderView* m_view = nullptr;
    RenderGraph* m_graph = nullptr;
    RGSceneNode* m_node = nullptr;
    // As a member it is constructed before SetUp runs and outlives TearDown, so the guard covers
    // the whole life of the engine. The stereo case fetches its viewer through last().
    test::HmdFactoryGuard m_viewers;
};

TEST_F(RenderDebugGl, LinesDrawInBatchesOf8000AndOnlyWithTheirProgram) {
    m_debug->loadShaders();
    ASSERT_NE(m_debug->linesProgram(), nullptr);
    ASSERT_TRUE(m_debug->linesProgram()->isLinked());
    m_debug->setEnabled(true);
    {
        // No lines: no draw, but the state is applied and the stamp moves.
        LineDrawSpy spy;
        // The stamp is compared with its earlier value, not with a constant, since this service is
        // the engine's own and may have rendered before.
        const u32 stamp = m_debug->frameStamp();
        m_debug->render(m_view, true);
        EXPECT_TRUE(s_drawCounts.empty());
        EXPECT_EQ(m_debug->frameStamp(), stamp + 1);
        const RenderState* state = m_device->getRenderState();
        EXPECT_EQ(state->blendEnable, 1);
        EXPECT_EQ(state->depthEnable, 0);
        EXPECT_EQ(state->lineWidth, 1.0f);
    }
    const Vector3 a{0, 0, -1};
    const Vector3 b{1, 0, -1};
    // Two ends a line make 8000 vertices, exactly one full batch. The single count expected below
    // also shows that a full batch is not followed by an empty draw.
    for (u32 i = 0; i < 4000; ++i) {
        m_debug->line(&a, &b, &kRed);
    }
    {
        LineDrawSpy spy;
        m_debug->render(m_view, false);
        EXPECT_EQ(s_drawCounts, std::vector<GLsizei>({8000}));
        // One line more makes 8002 vertices, which split into a batch of 8000 and a rest of 2.
        m_debug->line(&a, &b, &kRed);
        s_drawCounts.clear();
        m_debug->render(m_view, false);
        EXPECT_EQ(s_drawCounts, std::vector<GLsizei>({8000, 2})) << "kept without clearing";
        s_drawCounts.clear();
        // The clearing render still draws everything first; the lines are gone only for the render
        // after it.
        m_debug->render(m_view, true);
        EXPECT_EQ(s_drawCounts, std::vector<GLsizei>({8000, 2}));
        s_drawCounts.clear();
        m_debug->render(m_view, true);
        EXPECT_TRUE(s_drawCounts.empty()) << "emptied by the clearing render";
    }
    // Without the lines program: no GL call at all, the stamp stays.
    RenderDebug bare(m_device);
    bare.init();
    bare.setEnabled(true);
    bare.line(&a, &b, &kRed);
    {
        // The tallies watch the program, draw, upload and state entries, so an early return placed
        // after any of these calls would be noticed, not just a missing draw.
        KELVO_TALLY(glUseProgram) use;
        KELVO_TALLY(glDrawElements) draws;
        KELVO_TALLY(glBufferSubData) uploads;
        KELVO_TALLY(glEnable) enables;
        KELVO_TALLY(glDisable) disables;
        bare.render(m_view, true);
        EXPECT_EQ(use.calls() + draws.calls() + uploads.calls() + enables.calls() + disables.calls(), 0u);
    }
    EXPECT_EQ(bare.frameStamp(), 0u);
    // Both ends of the line are still there although the render was asked to clear: without the
    // program, render leaves before it empties anything.
    EXPECT_EQ(bare.linePositions().count(), 2u);
    bare.stop();
}

TEST_F(RenderDebugGl, LinesAreDrawnOverNearerGeometryWherePerspectiveProjectsThem) {
    m_debug->loadShaders();
    m_debug->setEnabled(true);
    // The view's picture with its depth at the nearest value: a depth test
    // would hide everything drawn after it.
    RenderTarget* target = m_view->getRenderTarget(-1);
    target->bind();
    m_device->setViewport(RenderRect{0, 0, 64, 64}, true);
    m_device->setClearColor(0, 0, 0, 1);
    m_device->setClearDepth(0.0f);
    m_device->clear(3);
    // The clear depth is device state, so it is set back to the far value; later clears would
    // otherwise fill the depth with the nearest one.
    m_device->setClearDepth(1.0f);
    Camera& camera = m_camera->camera();
    // The camera takes the viewport before the update, so that the projection used by
    // cameraProject below belongs to the 64 x 64 target.
    camera.reshape(m_view->getViewport());
    camera.update();
    // Through the middle of pixel row 32: y = 0.5 / 32 in device coordinates.
    const f32 y = 2.0f * std::tan(0.4f) * 0.5f / 32.0f;
    const Vector3 a{-0.3f, y, -2.0f};
    const Vector3 b{0.5f, y, -2.0f};
    m_debug->line(&a, &b, &kRed);
    m_debug->render(m_view, true);
    const std::vector<unsigned char> row = test::readPixels(0, 32, 64, 1);
    m_device->bindDefaultFramebuffer();
    const Vector3 pa = cameraProject(camera, a);
    const Vector3 pb = cameraProject(camera, b);
    // Device x from -1 to 1 becomes a column from 0 to 64. For a, -0.3 / (2 * tan(0.4)) is about
    // -0.355, giving column 20; b ends in column 50.
    const int xa = static_cast<int>((pa.x * 0.5f + 0.5f) * 64.0f);
    const int xb = static_cast<int>((pb.x * 0.5f + 0.5f) * 64.0f);
    ASSERT_LT(xa + 2, xb - 2);
    for (int x = 0; x < 64; ++x) {
        const bool red = row[static_cast<size_t>(x) * 4] > 200;
        // Rasterisers may differ at the ends of a line, so the columns next to them are left out.
        // With ends at 20 and 50, columns 22 to 48 must be red, those below 19 or above 51 must
        // not, and the rest go unchecked.
        if (x > xa + 1 && x < xb - 1) {
            EXPECT_TRUE(red) << x;
        } else if (x < xa - 1 || x > xb + 1) {
            EXPECT_FALSE(red) << x;
        }
    }
}

TEST_F(RenderDebugGl, SolidsShareMeshesAndDrawInTheirOwnColours) {
    const Vector3 left{-1.5f, 0.0f, -6.0f};
    const Vector3 right{1.5f, 0.0f, -6.0f};
    const Vector3 none{0, 0, 0};
    const Vector3 two{2, 2, 2};
    // Added before the programs exist: drawn once they load.
    m_debug->solidCube(&left, &none, &two, &kRed);
    m_debug->solidCube(&right, &none, &two, &kBlue);
    std::vector<unsigned char> image = scenePass();
    EXPECT_EQ(at(image, 13, 32)[0], 0x40) << "nothing before the programs load";
    m_debug->loadShaders();
    ASSERT_TRUE(m_debug->solidProgram() != nullptr && m_debug->solidProgram()->isLinked());
    image = scenePass();
    // The centre of the left cube projects to -1.5 / (6 * tan(0.4)), about -0.59, which is column
    // 13; the right one mirrors it at about 51.
    const auto l = at(image, 13, 32);
    const auto r = at(image, 51, 32);
    EXPECT_TRUE(l[0] > 250 && l[1] < 5 && l[2] < 5) << test::rgbText(l);
    EXPECT_TRUE(r[0] < 5 && r[1] < 5 && r[2] > 250) << test::rgbText(r);
    EXPECT_EQ(at(image, 32, 32)[0], 0x40) << "between them the clear colour";

    // Equal keys share a mesh; other counts build another.
    const u32 meshes = m_debug->meshCount();
    // Position and colour differ between the two spheres but are no part of the key; the two
    // counts are. That is why 8 by 8 is built once and 8 by 9 needs a mesh of its own.
    m_debug->solidSphere(&left, 8, 8, &kRed, 0.1f);
    m_debug->solidSphere(&right, 8, 8, &kBlue, 0.1f);
    EXPECT_EQ(m_debug->meshCount(), meshes + 1);
    m_debug->solidSphere(&right, 8, 9, &kBlue, 0.1f);
    EXPECT_EQ(m_debug->meshCount(), meshes + 2);
    // Counts clamped alike share one mesh too.
    m_debug->solidTorus(&right, &none, &two, -5, 1, &kBlue);
    m_debug->solidTorus(&right, &none, &two, 0, 3, &kBlue);
    EXPECT_EQ(m_debug->meshCount(), meshes + 3);
    VertexStreamSet* torus = m_debug->findMesh(kDebugSolidTorus, debugSolidKey(kDebugSolidTorus, 3, 3));
    ASSERT_NE(torus, nullptr);
    // 16 is (3 + 1) * (3 + 1): one vertex more than the segment count in each direction.
    EXPECT_EQ(torus->vertexCount(), 16u);
}

TEST_F(RenderDebugGl, ANearerCubeHidesOneBehindIt) {
    m_debug->loadShaders();
    const Vector3 far{0, 0, -12};
    const Vector3 near{0, 0, -5};
    const Vector3 none{0, 0, 0};
    const Vector3 two{2, 2, 2};
    // The nearer cube is added first. Drawn in that order without a depth test, the blue one would
    // paint over it and the centre pixel would be blue.
    m_debug->solidCube(&near, &none, &two, &kRed);
    m_debug->solidCube(&far, &none, &two, &kBlue);
    const auto c = at(scenePass(), 32, 32);
    EXPECT_TRUE(c[0] > 250 && c[2] < 5) << test::rgbText(c);
}

TEST_F(RenderDebugGl, AScenePassRecordsBillboardsThenEachShapeOnce) {
    m_debug->loadShaders();
    const Vector3 p{0, 0, -5};
    const Vector3 none{0, 0, 0};
    const Vector3 one{1, 1, 1};
    const f32 green[4] = {0, 1, 0, 1};
    m_debug->solidCube(&p, &none, &one, &kRed);
    m_debug->solidCylinder(&p, &none, &one, 6, &kRed);
    // Added last and yet expected as the first entry, so the order comes from the kind of shape,
    // not from the order of the calls.
    m_debug->billboard(&p, green, "", 4.0f);
    m_node->prepare();
    const std::vector<std::vector<u32>> types = queuedTypes();
    ASSERT_EQ(types.size(), 3u);
    const std::vector<u32> four = {RC_APPLY_PASS, RC_TRANSFORMS, RC_VERTEX_STREAMS, RC_DRAW};
    for (const auto& t : types) {
        EXPECT_EQ(t, four);
    }
    // The billboard's own material comes first.
    ApplyPassCommand first{};
    const RenderQueue::Entry& e0 = m_node->queue()->entry(0);
    // The 8 skips the type and size in front of the payload. That the first command is an
    // RC_APPLY_PASS was checked above, so reading it as an ApplyPassCommand is valid.
    ASSERT_TRUE(readPayload(m_node->queue()->arena().data() + e0.firstOffset + 8, sizeof(ApplyPassCommand), &first));
    EXPECT_EQ(first.material, m_debug->billboards()[0].material);
    EXPECT_EQ(first.pass, m_debug->billboards()[0].pass);
    ApplyPassCommand second{};
    const RenderQueue::Entry& e1 = m_node->queue()->entry(1);
    ASSERT_TRUE(readPayload(m_node->queue()->arena().data() + e1.firstOffset + 8, sizeof(ApplyPassCommand), &second));
    // A solid is submitted with a pass but no material, unlike a billboard, so code that reads the
    // command has to accept a null material.
    EXPECT_EQ(second.material, nullptr);
    EXPECT_EQ(second.pass, m_debug->solids()[0].pass);
    // clear leaves the retained content.
    m_debug->clear();
    EXPECT_EQ(m_debug->solids().count(), 2u);
    EXPECT_EQ(m_debug->billboards().count(), 1u);
}

// Writes a w x h RGBA DDS of one colour.
void writeDds(const std::string& path, u32 w, u32 h, u8 r, u8 g, u8 b, u8 a) {
    tools::DdsHeaderSpec spec;
    spec.width = w;
    spec.height = h;
    tools::setDdsLayout(&spec, tools::DdsLayout::Rgba8);
    std::vector<u8> payload;
    for (u32 i = 0; i < w * h; ++i) {
        payload.insert(payload.end(), {r, g, b, a});
    }
    std::string error;
    ASSERT_TRUE(tools::writeDdsFile(path, spec, payload, &error)) << error;
}

TEST_F(RenderDebugGl, BillboardsPickTheirProgramAtEverySubmission) {
    writeDds("tex.dds", 2, 2, 255, 255, 255, 255);
    ASSERT_EQ(mkdir("sub", 0755), 0);
    writeDds("sub/x.dds", 2, 2, 255, 255, 255, 255);
    writeDds("x.dds", 2, 2, 255, 255, 255, 255);
    const Vector3 p{0, 0, -5};
    const f32 green[4] = {0, 1, 0, 1};
    // Before the programs: sized and coloured once they load.
    ::testing::internal::CaptureStdout();
    m_debug->billboard(&p, green, "tex.dds", 8.0f);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Texture created!"), std::string::npos) << out;
    EXPECT_EQ(out.find("Texture is not 2D"), std::string::npos) << out;
    ASSERT_NE(m_debug->billboards()[0].texture, nullptr);

    // Script paths outside the working folder are refused.
    const std::string absolute = tempDir() + "/x.dds";
    // The last path starts inside sub and then climbs two levels, so a check of its beginning
    // alone would let it through.
    for (const char* path : {absolute.c_str(), "../x.dds", "sub/../../x.dds"}) {
        test::LogCapture log;
        m_debug->billboard(&p, green, path, 8.0f);
        // A refused path still adds a billboard, only without a texture, so the newest element is
        // the one to look at.
        const DebugBillboard& b = m_debug->billboards()[m_debug->billboards().count() - 1];
        EXPECT_EQ(b.texture, nullptr) << path;
        EXPECT_EQ(b.pass->findParameter("Texture"), nullptr) << path;
        EXPECT_EQ(log.countContaining("is refused"), 1u) << path;
    }
    m_debug->billboard(&p, green, "", 8.0f);
    // Index 4 follows the textured billboard at 0 and the three refused ones at 1 to 3.
    EXPECT_EQ(m_debug->billboards()[4].pass->findParameter("Texture"), nullptr);

    m_debug->loadShaders();
    ASSERT_TRUE(m_debug->texturedBillboardProgram() != nullptr && m_debug->texturedBillboardProgram()->isLinked());
    // These billboards were added before any program existed. It is prepare that gives each pass
    // its program, which is why the programs are compared only after it.
    m_node->prepare();
    const Array<DebugBillboard>& all = m_debug->billboards();
    EXPECT_EQ(all[0].pass->program(), m_debug->texturedBillboardProgram());
    EXPECT_NE(all[0].pass->findParameter("Texture"), nullptr);
    EXPECT_NE(all[0].pass->findParameter("Size"), nullptr);
    // A billboard whose path was refused counts as untextured and gets the plain program.
    for (u32 i = 1; i < all.count(); ++i) {
        EXPECT_EQ(all[i].pass->program(), m_debug->billboardProgram()) << i;
    }
}

TEST_F(RenderDebugGl, WithoutThePlainProgramNothingIsSubmittedAndBillboardsStay) {
    const Vector3 p{0, 0, -5};
    const f32 green[4] = {0, 1, 0, 1};
    m_debug->billboard(&p, green, "", 8.0f);
    ::testing::internal::CaptureStdout();
    // Two scene passes are prepared, so a message printed only the first time would give a count
    // of 1 below.
    m_node->prepare();
    m_node->prepare();
    const std::string out = ::testing::internal::GetCapturedStdout();
    size_t n = 0;
    for (size_t at = out.find("No billboard shader :-("); at != std::string::npos;
         at = out.find("No billboard shader :-(", at + 1)) {
        ++n;
    }
    EXPECT_EQ(n, 2u) << "once per scene pass: " << out;
    EXPECT_EQ(m_node->queue()->entryCount(), 0u);
    // Failing to submit does not drop the billboard, so it can still appear once the programs are
    // loaded.
    EXPECT_EQ(m_debug->billboards().count(), 1u);
}

// The build's common tree, but for a textured billboard program that lists
// its uniforms in the reverse order of the plain one's.
void writeReorderedTree() {
    // unlink removes a symbolic link but not a directory, so success here means that common was a
    // link and that the tree it points to stays untouched. A real folder of the same name then
    // takes its place.
    ASSERT_EQ(unlink("common"), 0);
    ASSERT_EQ(mkdir("common", 0755), 0);
    ASSERT_EQ(mkdir("common/shaders", 0755), 0);
    ASSERT_EQ(mkdir("common/shaders/ui", 0755), 0);
    for (const char* name : {"ui/lines", "ui/solid", "ui/billboard"}) {
        const std::string to = std::string("common/shaders/") + name + ".shd";
        // Three of the shaders are links to the build's own files; only the textured billboard's
        // program is rewritten.
        ASSERT_EQ(symlink(test::commonShaderPath(name).c_str(), to.c_str()), 0);
    }
    ShaderGL_ES2 packed;
    ASSERT_TRUE(test::readShaderBytes(test::fileBytes(test::commonShaderPath("ui/billboard_2")), &packed));
    ShaderGL_ES2 reordered;
    reordered.setSources(packed.source(0), packed.source(1), packed.sourceTag(0), packed.sourceTag(1));
    reordered.setAttributeMask(packed.getAttributeMask());
    // The index is unsigned, so the loop counts from the number of uniforms down to 1 and reads i
    // - 1. Testing for i >= 0 would never end.
    for (u32 i = packed.uniformCount(); i > 0; --i) {
        const ShaderParameter* from = packed.uniform(i - 1);
        // A new parameter is created for the second shader, and the fields are copied one by one.
        // Leaving out a field, such as the texture units, would make the two programs differ in
        // more than their order.
        ShaderParameter* to = ShaderParameter::create(from->kind, from->floatWidth);
        to->name.assign(from->name.text());
        to->arraySize = from->arraySize;
        for (u32 unit : from->units) {
            to->units.pushBack(unit);
        }
        reordered.addUniform(to);
    }
    // Automatic parameters keep their order and their id; only the uniforms are reversed.
    for (u32 i = 0; i < packed.automaticCount(); ++i) {
        const ShaderParameter* from = packed.automatic(i);
        ShaderParameter* to = ShaderParameter::create(from->kind, from->floatWidth);
        to->name.assign(from->name.text());
        to->automaticId = from->automaticId;
        to->arraySize = from->arraySize;
        reordered.addAutomatic(to);
    }
    ASSERT_GE(packed.uniformCount(), 3u);
    // Makes sure that the reversal changed something. If the first names were equal, the case
    // using this tree might pass even with the wrong program's uniforms. Strings are compared
    // here, not pointers.
    ASSERT_NE(std::string(reordered.uniform(0)->name.text()), packed.uniform(0)->name.text());
    const std::string bytes = test::writeShaderBytes(reordered);
    ASSERT_TRUE(putFile("common/shaders/ui/billboard_2.shd", bytes));
}

TEST_F(RenderDebugGl, ATexturedBillboardIsSizedAndColouredByItsOwnProgramsUniforms) {
    // Has to come before loadShaders, which would otherwise read the unchanged programs. The
    // helper's ASSERTs only leave the helper, hence the test for a fatal failure after it.
    writeReorderedTree();
    if (HasFatalFailure()) {
        return;
    }
    writeDds("tex.dds", 2, 2, 255, 255, 255, 255);
    const Vector3 p{0, 0, -5};
    const f32 green[4] = {0, 1, 0, 1};
    m_debug->loadShaders();
    ASSERT_TRUE(m_debug->texturedBillboardProgram() != nullptr && m_debug->texturedBillboardProgram()->isLinked());
    m_debug->billboard(&p, green, "tex.dds", 8.0f);
    const std::vector<unsigned char> image = scenePass();
    // An 8 x 8 green square round the centre, the clear colour outside.
    u32 green_ = 0;
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            const auto c = at(image, x, y);
            const bool isGreen = c[0] < 5 && c[1] > 250 && c[2] < 5;
            green_ += isGreen ? 1 : 0;
            // The inner 6 x 6 pixels must be green. The border is judged only by the total of 64 =
            // 8 * 8, so the square may lie a pixel off, but its size must be exact. Size or colour
            // written to another uniform's place would break one of the two checks.
            if (x >= 29 && x < 35 && y >= 29 && y < 35) {
                EXPECT_TRUE(isGreen) << x << "," << y << " " << test::rgbText(c);
            }
        }
    }
    EXPECT_EQ(green_, 64u);
}

TEST_F(RenderDebugGl, FontsAreCachedByAddressAndReleasedAtStop) {
    ASSERT_EQ(mkdir("data", 0755), 0);
    // The lambda turns the font writer's bytes into the string that putFile takes.
    ASSERT_TRUE(putFile("data/font.fnt", [] {
        const std::vector<u8> bytes = tools::writeFontFile(test::spaceToZ(6, 12, 6));
        return std::string(bytes.begin(), bytes.end());
    }()));
    const Uri missing("data:nothing.fnt");
    EXPECT_EQ(m_debug->getFont(&missing), nullptr);
    EXPECT_EQ(m_debug->getFont(&missing), nullptr) << "asked again";
    // A failed lookup is not served from the cache: each of the two requests added a handle. Those
    // handles are kept until stop, like the ones of fonts that loaded.
    EXPECT_EQ(m_debug->fontHandleCount(), 2u);

    const Uri address("data:font.fnt");
    // The case holds a handle of its own, so the resource and its use count can still be read
    // after the service has let go.
    ResourceHandle probe = m_manager->getResource(address, FontResource::typeRecord()->hash());
    const u64 before = probe.useCount();
    Font* font = m_debug->getFont(&address);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(m_debug->getFont(&address), font) << "from the cache";
    // Two handles from the missing font and one from this one; the second request for the same
    // address added none.
    EXPECT_EQ(m_debug->fontHandleCount(), 3u);
    EXPECT_GT(probe.useCount(), before);

    // Text items reach the screen through the device's text drawing.
    m_debug->loadShaders();
    m_device->loadOverlayShaders("common/shaders/ui/passthru.shd", "common/shaders/ui/glyphvertclr.shd");
    ASSERT_NE(m_device->overlayProgram(), nullptr);
    m_debug->setEnabled(true);
    DebugTextStyle style;
    style.font = font;
    style.colour = 0xFFFFFFFFu;
    m_debug->textPlain(8, 8, &style, "AB");
    ASSERT_EQ(m_debug->textItems().count(), 1u);
    RenderTarget* target = m_view->getRenderTarget(-1);
    target->bind();
    m_device->setViewport(RenderRect{0, 0, 64, 64}, true);
    m_device->setClearColor(0, 0, 0, 1);
    m_device->clear(1);
    m_debug->render(m_view, true);
    // 12 rows from y = 8 down from the top: GL rows 44 to 55; 12 columns.
    const std::vector<unsigned char> block = test::readPixels(8, 64 - 8 - 12, 12, 12);
    m_device->bindDefaultFramebuffer();
    u32 lit = 0;
    // Steps from pixel to pixel and looks at red alone, which is enough to tell white glyphs from
    // the black clear. The block has 144 pixels, and more than 100 must be lit.
    for (size_t i = 0; i < block.size(); i += 4) {
        lit += block[i] > 200 ? 1 : 0;
    }
    EXPECT_GT(lit, 100u) << "the glyphs' white atlas";
    // The clearing render empties the text items as it does the lines.
    EXPECT_EQ(m_debug->textItems().count(), 0u);

    // A style carries a bare Font pointer. This item is queued so that stop has one to drop before
    // the font's handle is released.
    m_debug->textPlain(8, 8, &style, "left queued");
    m_debug->stop();
    EXPECT_EQ(m_debug->textItems().count(), 0u) << "no item keeps a released font";
    EXPECT_EQ(m_debug->fontHandleCount(), 0u);
    EXPECT_EQ(probe.useCount(), before) << "every handle released";
    // The overlay programs were loaded through the device, not the service, so stop leaves them
    // and the case releases them itself.
    m_device->releaseOverlayShaders();
}

TEST_F(RenderDebugGl, StopDeletesEveryObjectTheServiceMade) {
    writeDds("tex.dds", 2, 2, 255, 255, 255, 255);
    // The tallies start before the service is made, so its first objects are counted too. They
    // count calls, not names: the equalities below need one delete call for each generating call,
    // and a delete of several names at once would fail them even with nothing left behind.
    KELVO_TALLY(glGenBuffers) genBuffers;
    KELVO_TALLY(glDeleteBuffers) deleteBuffers;
    KELVO_TALLY(glCreateProgram) createProgram;
    KELVO_TALLY(glDeleteProgram) deleteProgram;
    KELVO_TALLY(glGenTextures) genTextures;
    KELVO_TALLY(glDeleteTextures) deleteTextures;
    {
        // A service of its own, so the engine's objects stay out of the sums. The inner block ends
        // its life before the counts are compared.
        RenderDebug debug(m_device);
        debug.init();
        debug.loadShaders();
        const Vector3 p{0, 0, -5};
        const Vector3 none{0, 0, 0};
        const Vector3 one{1, 1, 1};
        const f32 green[4] = {0, 1, 0, 1};
        debug.solidCube(&p, &none, &one, &kRed);
        debug.solidPlane(&p, &none, &one, &kRed);
        debug.solidCapsule(&p, &none, &one, 8, &kRed);
        debug.billboard(&p, green, "tex.dds", 4.0f);
        debug.billboard(&p, green, "", 4.0f);
        EXPECT_TRUE(debug.stop());
        EXPECT_EQ(debug.linesProgram(), nullptr);
        EXPECT_EQ(debug.texturedBillboardProgram(), nullptr);
        EXPECT_EQ(debug.meshCount(), 0u);
        EXPECT_EQ(debug.solids().count(), 0u);
    }
    // Without this, the equality below would also hold if no buffer had been made at all.
    EXPECT_GT(genBuffers.calls(), 0u);
    EXPECT_EQ(genBuffers.calls(), deleteBuffers.calls());
    // One program each for lines, solids, plain billboards and textured billboards.
    EXPECT_EQ(createProgram.calls(), 4u);
    EXPECT_EQ(deleteProgram.calls(), 4u);
    EXPECT_GT(genTextures.calls(), 0u);
    EXPECT_EQ(genTextures.calls(), deleteTextures.calls());
}

TEST_F(RenderDebugGl, InAStereoViewTheCubeShowsInBothEyes) {
    ASSERT_TRUE(m_render->setDisplayType(DT_LENS_STEREO));
    const u8 black[4] = {0, 0, 0, 255};
    // Both eyes start out black, so the grey found later near the corner shows that the pass
    // really cleared that eye's target.
    m_view->setRenderTarget(0, filledTarget(32, 64, black));
    m_view->setRenderTarget(1, filledTarget(32, 64, black));
    m_debug->loadShaders();
    const Vector3 p{0, 0, -5};
    const Vector3 none{0, 0, 0};
    const Vector3 two{2, 2, 2};
    m_debug->solidCube(&p, &none, &two, &kRed);
    // The viewer renders each eye at 32 x 64.
    auto* viewer = static_cast<test::HmdDouble*>(test::HmdFactoryGuard::last());
    ASSERT_NE(viewer, nullptr);
    // The viewer's size is set before the graph is initialised and the engine resized, and it
    // matches the two targets made above.
    viewer->renderWidth = 32;
    viewer->renderHeight = 64;
    m_graph->init();
    m_render->resize(64, 64);
    // Elements of a braced list are evaluated from left to right, so eye 0 is surely rendered
    // before eye 1.
    RenderTarget* eyes[2] = {m_graph->renderFrame(0), m_graph->renderFrame(1)};
    ASSERT_NE(m_view->getStereoCamera(), nullptr);
    for (u32 e = 0; e < 2; ++e) {
        ASSERT_EQ(eyes[e], m_view->getRenderTarget(static_cast<i32>(e)));
        const auto c = pixelOf(eyes[e], 16, 32);
        EXPECT_TRUE(c[0] > 250 && c[1] < 5 && c[2] < 5) << "eye " << e << " " << test::rgbText(c);
        const auto edge = pixelOf(eyes[e], 1, 1);
        EXPECT_EQ(edge[0], 0x40) << "eye " << e << ": the clear colour";
    }
    // After both eyes the queue holds one entry for the cube, so the second eye did not append
    // another.
    EXPECT_EQ(m_node->queue()->entryCount(), 1u) << "submitted once per scene pass";
    // The case changed the current display; the mono one is made current again before TearDown
    // takes the graph and views down.
    m_render->setCurrentDisplay(m_render->getDisplay(DT_MONO));
}

TEST_F(RenderDebugGl, LabelsAndTheReticleFollowTheMainViewsCamera) {
    m_debug->setEnabled(true);
    DebugTextStyle style;
    const Vector3 ahead{0, 0, -0.2f};
    const Vector3 behind{0, 0, 3};
    // A label needs the main view's camera to find its place on the screen. While there is none,
    // the call returns without queuing anything.
    m_debug->labelPlain(&ahead, &style, "no main view yet");
    EXPECT_EQ(m_debug->textItems().count(), 0u);
    m_render->resize(64, 64);
    m_graph->init();
    ASSERT_EQ(m_render->getMainView(), m_view);
    // A point behind the camera would still give screen coordinates after the division by w,
    // mirrored, so it has to be dropped before that.
    m_debug->labelPlain(&behind, &style, "behind");
    EXPECT_EQ(m_debug->textItems().count(), 0u);
    m_debug->label(&ahead, &style, "%s", "ahead");
    ASSERT_EQ(m_debug->textItems().count(), 1u);
    EXPECT_STREQ(m_debug->textItems()[0].text, "ahead");
    // The point lies on the view axis and projects to 0 in device coordinates, so (0 * 0.5 + 0.5)
    // * 64 = 32 in both directions.
    EXPECT_EQ(m_debug->textItems()[0].x, 32);
    EXPECT_EQ(m_debug->textItems()[0].y, 32);
    const u32 white = 0xFFFFFFFFu;
    m_debug->reticle(&white, 8.0f);
    // Two lines with two ends each: points 0 and 1 are the horizontal one, 2 and 3 the vertical
    // one.
    ASSERT_EQ(m_debug->linePositions().count(), 4u);
    // Just beyond the near plane, centred on the view axis.
    const f32 s = 8.0f / 64.0f;
    EXPECT_NEAR(m_debug->linePositions()[0].x, -s / 2, 1e-6f);
    EXPECT_NEAR(m_debug->linePositions()[1].x, s / 2, 1e-6f);
    EXPECT_NEAR(m_debug->linePositions()[0].z, -0.2f, 1e-6f);
    EXPECT_NEAR(m_debug->linePositions()[3].y, s / 2, 1e-6f);
}

TEST(RenderDebugEs2, TheGlCasesPassOnAnEs2Context) {
    // Without this, running the whole binary under the override would start yet another process
    // from here.
    if (test::runningWithEs2Override()) {
        GTEST_SKIP() << "this is the ES 2 process itself";
    }
    std::string output;
    // The cases need a new process because Mesa takes these settings from the environment. The
    // filter names only the RenderDebugGl cases, so the child does not come back to this one.
    const int status = test::runSelf(
        {"MESA_GLES_VERSION_OVERRIDE=2.0", "MESA_SHADER_CACHE_DISABLE=true", "LP_NUM_THREADS=2"},
        {"--gtest_filter=RenderDebugGl.*", "--gtest_color=no"}, &output);
    // The exit status is checked together with the text, and the child's whole output is attached
    // to each check, since its failures are not otherwise reported in this process.
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << output;
    EXPECT_EQ(output.find("[  FAILED  ]"), std::string::npos) << output;
}

} // namespace
} // namespace kelvo
