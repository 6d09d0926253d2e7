// The RenderDebug and Renderer script tables played as small stories: the
// optional arguments each function recognises by count, the colour and text
// style readers, the switches, shapes read from tables, pixels through the
// real service and device, and the draw-sort-order hold.

#include "engine/audio/audio_device.h"
#include "engine/audio/audio_engine.h"
#include "engine/audio/audio_manager.h"
#include "engine/audio/sles_driver.h"
#include "engine/core/engine_core.h"
#include "engine/core/timer.h"
#include "engine/lua/lapi/lapirenderdebug.h"
#include "engine/lua/lapi/lapirenderview.h"
#include "engine/lua/lua_values.h"
#include "engine/render/camera.h"
#include "engine/render/render_debug.h"
#include "engine/render/render_device.h"
#include "engine/render/render_graph.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_queue.h"
#include "engine/render/render_view.h"
#include "engine/resource/model_render_limit.h"
#include "engine/scene/sg_camera.h"
#include "support/audio_layer.h"
#include "support/binding_content.h"
#include "support/binding_story.h"
#include "support/render_fixture.h"
#include "support/shader_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// Plays Lua chunks against the engine and checks what they leave behind in the debug service's
// lists, the render manager, the timers or the pixels on screen. The fixture tests start with
// playEnabled, which fills the m_debug pointer that the segment and solid helpers dereference;
// after that ok() runs a chunk and the C++ side reads the result. The line list is shared by the
// calls of a test, so it is cleared wherever a count or index must start from zero, while solids
// and billboards are counted from a number taken beforehand. The pixel test has one body that runs
// on this context and again in a child process on ES 2. The style reader is tested on a bare Lua
// state without a story.
std::string fixtureScript(const char* name) {
    // The scripts folder is found beside this source file through the path the compiler was given,
    // so it must still be reachable under that path when the test runs.
    std::string dir = __FILE__;
    dir = dir.substr(0, dir.rfind('/'));
    std::ifstream in(dir + "/scripts/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Rounds each channel to a byte and packs red highest and alpha lowest, so (1, 0, 0, 1) gives
// 0xFF0000FF. Channels must lie in 0 to 1: a green of 2 would become 510 and spill into the red
// byte.
u32 packed(const Vector4& c) {
    auto byte = [](f32 v) { return static_cast<u32>(std::lround(v * 255.0f)); };
    return byte(c.x) << 24 | byte(c.y) << 16 | byte(c.z) << 8 | byte(c.w);
}

f32 distance(const Vector3& a, const Vector3& b) {
    const f32 x = a.x - b.x, y = a.y - b.y, z = a.z - b.z;
    return std::sqrt(x * x + y * y + z * z);
}

bool near(const Vector3& a, const Vector3& b) { return distance(a, b) < 1e-4f; }

class RenderDebugBindingTest : public test::BindingStoryTest {
protected:
    // Plays the story with drawing enabled and the line list empty.
    void playEnabled(const std::string& script = std::string()) {
        ASSERT_TRUE(story().play(script));
        m_debug = g_renderDebug;
        ASSERT_NE(m_debug, nullptr);
        ok("RenderDebug.setEnabled(true)");
        m_debug->clear();
    }
    // A chunk that raises fails the test with its text and Lua's error. ASSERT_TRUE returns from
    // this helper only, so the calling test carries on with its next line.
    void ok(const std::string& chunk) {
        const test::LuaRun r = story().run(chunk);
        ASSERT_TRUE(r.ok) << chunk << ": " << r.error;
    }
    // Needs at least one recorded solid, since count() - 1 is no valid index into an empty list.
    const DebugSolid& lastSolid() const { return m_debug->solids()[m_debug->solids().count() - 1]; }
    // Line vertices are stored in pairs: segment s runs from vertex 2 * s to 2 * s + 1. Colours
    // are stored per vertex too, and segmentColour reads only the first end.
    u32 segments() const { return m_debug->linePositions().count() / 2; }
    u32 segmentColour(u32 s) const { return packed(m_debug->lineColours()[2 * s]); }
    const Vector3& from(u32 s) const { return m_debug->linePositions()[2 * s]; }
    const Vector3& to(u32 s) const { return m_debug->linePositions()[2 * s + 1]; }

    // The pixel test's body, on this context and on an ES 2 one.
    void clearAndDisplay();

    // As a member of the fixture it is built before SetUp runs and lives until after TearDown, so
    // it spans the whole story.
    test::AudioLayerScope m_audio;
    RenderDebug* m_debug = nullptr;
};

class RenderDebugBindingEs2Child : public RenderDebugBindingTest {
protected:
    // The check comes before the base SetUp so that no story is started in the parent process.
    // GoogleTest still calls TearDown after a skip, so the inherited TearDown has to cope with a
    // SetUp that did not run.
    void SetUp() override {
        if (!test::runningWithEs2Override()) {
            GTEST_SKIP() << "runs in the ES 2 child process";
        }
        RenderDebugBindingTest::SetUp();
    }
};

// One call played on an empty line list. The segment index must be below the segments count,
// because it is used to index the vertices directly.
struct LineCase {
    const char* call;
    u32 segments;
    u32 segment; // the segment whose colour and length are checked
    u32 colour;
    f32 length; // < 0: not checked
};

TEST_F(RenderDebugBindingTest, OptionalArgumentsAreRecognisedByCount) {
    playEnabled("P = {x = 0, y = 0, z = 0} N = {x = 0, y = 1, z = 0}");
    // A plane of d divisions takes 2 * (d + 1) lines, so 2 divisions give 6, and the seventh
    // argument adds segment 6. Table fields left out read as 0, alpha included. In the colour {r =
    // 2, g = -1, b = 0.5} red and green are clamped and blue is expected as 0x7F; a stored 0.5
    // would round to 0x80 in packed(), so the channel has been cut to a byte before it gets there.
    // A number in place of a colour gives white.
    const LineCase cases[] = {
        {"RenderDebug.circle(P, 1, N)", 32, 0, 0xFFFFFFFFu, -1.0f},
        {"RenderDebug.circle(P, 1, N, {r = 1, a = 1})", 32, 31, 0xFF0000FFu, -1.0f},
        {"RenderDebug.point(P)", 3, 0, 0xFFFFFFFFu, 1.0f},
        {"RenderDebug.point(P, 2)", 3, 2, 0xFFFFFFFFu, 2.0f},
        {"RenderDebug.point(P, 2, {b = 1, a = 1})", 3, 1, 0x0000FFFFu, 2.0f},
        // arms, 16 curve segments, four markers of three segments
        {"RenderDebug.curve(P, N, P, N, {g = 1, a = 1})", 30, 2, 0x00FF00FFu, -1.0f},
        {"RenderDebug.curve(P, N, P, N, {g = 1, a = 1}, 4)", 18, 2, 0x00FF00FFu, -1.0f},
        // defaults: size 10, divisions 10 (eleven pairs of lines), no normal
        {"RenderDebug.plane(P, N, 0)", 22, 0, 0xFFFFFFFFu, 10.0f},
        {"RenderDebug.plane(P, N, 0, {r = 1, a = 1}, 4)", 22, 0, 0xFF0000FFu, 4.0f},
        {"RenderDebug.plane(P, N, 0, {r = 1, a = 1}, 4, 2)", 6, 0, 0xFF0000FFu, 4.0f},
        {"RenderDebug.plane(P, N, 0, {r = 1, a = 1}, 4, 2, 1)", 7, 6, 0xFF0000FFu, 4.0f},
        {"RenderDebug.line(P, N)", 1, 0, 0xFFFFFFFFu, 1.0f},
        {"RenderDebug.line(P, N, 5)", 1, 0, 0xFFFFFFFFu, 1.0f},
        {"RenderDebug.line(P, N, {r = 2, g = -1, b = 0.5})", 1, 0, 0xFF007F00u, 1.0f},
        {"RenderDebug.ray(N, {x = 3})", 1, 0, 0xFFFFFFFFu, 3.0f},
        {"RenderDebug.ray(N, {x = 3}, {g = 1, a = 1})", 1, 0, 0x00FF00FFu, 3.0f},
        {"RenderDebug.aabb({min = {x = -1}, max = {x = 1, y = 1, z = 1}})", 12, 0, 0xFFFFFFFFu, 2.0f},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.call);
        m_debug->clear();
        ok(c.call);
        // This must stop the case on a mismatch, as the reads below index by segment and would run
        // past the end of a shorter list.
        ASSERT_EQ(segments(), c.segments);
        EXPECT_EQ(segmentColour(c.segment), c.colour);
        if (c.length >= 0.0f) {
            EXPECT_NEAR(distance(from(c.segment), to(c.segment)), c.length, 1e-4f);
        }
    }
}

TEST_F(RenderDebugBindingTest, BadArgumentsRaiseBeforeAnythingIsQueued) {
    playEnabled("P = {x = 0, y = 0, z = 0} N = {x = 0, y = 1, z = 0}");
    const u32 solidsBefore = m_debug->solids().count();
    // A trailing nil still counts as an argument in Lua, so line(P, N, nil) is a three-argument
    // call and raises, while line(P, N) falls back to white. Likewise text(1, 2, nil) has a style
    // but no text.
    const char* const calls[] = {
        "RenderDebug.line(P, N, nil)",
        "RenderDebug.circle(P, 1, N, nil)",
        "RenderDebug.sphere(P, 1, nil)",
        "RenderDebug.point(P, 2, nil)",
        "RenderDebug.line(P)",
        "RenderDebug.aabb(5)",
        "RenderDebug.aabb('box', {r = 1})",
        "RenderDebug.aabb({min = 3})",
        "RenderDebug.frustum(7)",
        "RenderDebug.frustum({points = {}})",
        "RenderDebug.frustum({points = 1, planes = {}})",
        "RenderDebug.solidCube(P, P, N, nil)",
        "RenderDebug.solidSphere(P, 1, 8)",
        "RenderDebug.text(1, 2, nil)",
        "RenderDebug.text(1, 2, 'style', 'x')",
        "RenderDebug.billboard(P, {x = 1}, 1)",
        "Renderer.setRenderDebug()",
        "Renderer.setClearColor(0, 0, 1)",
    };
    for (const char* call : calls) {
        SCOPED_TRACE(call);
        const test::LuaRun r = story().run(call);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(segments(), 0u);
        EXPECT_EQ(m_debug->solids().count(), solidsBefore);
        EXPECT_EQ(m_debug->textItems().count(), 0u);
    }
}

TEST_F(RenderDebugBindingTest, SolidsAndBillboardsAreRecordedWithTheirCountsAndColours) {
    playEnabled("P = {x = 1, y = 2, z = 3} N = {x = 0, y = 1, z = 0}");
    const u32 before = m_debug->solids().count();
    ok("RenderDebug.solidSphere(P, 1, 8, 8, {g = 1, a = 1})");
    ASSERT_EQ(m_debug->solids().count(), before + 1);
    // Taken as a copy, because more solids are appended before its meshKey is compared again and a
    // reference into a growing list might not survive that.
    const DebugSolid sphere = m_debug->solids()[before];
    EXPECT_EQ(sphere.kind, u32(kDebugSolidSphere));
    EXPECT_EQ(sphere.colour, 0x00FF00FFu);
    // The translation sits in the last column of a row-major matrix, at elements 3, 7 and 11, and
    // equals the point P.
    EXPECT_FLOAT_EQ(sphere.world.m[3], 1.0f);
    EXPECT_FLOAT_EQ(sphere.world.m[7], 2.0f);
    EXPECT_FLOAT_EQ(sphere.world.m[11], 3.0f);
    // Counts are cut to 16 bits before the service sees them.
    ok("RenderDebug.solidSphere(P, 1, 65536 + 8, 65536 + 8)");
    // 65536 + 8 keeps only its low 16 bits, which is 8, so this sphere must share the mesh key of
    // the 8 by 8 sphere above.
    EXPECT_EQ(lastSolid().meshKey, sphere.meshKey);
    EXPECT_EQ(lastSolid().colour, 0xFFFFFFFFu);
    ok("RenderDebug.solidTorus(P, P, N, 12, 8, {r = 1, a = 1})");
    EXPECT_EQ(lastSolid().kind, u32(kDebugSolidTorus));
    EXPECT_EQ(lastSolid().colour, 0xFF0000FFu);
    // The second string is the expected solid kind as a number, parsed with stoi below. The order
    // matters as well, because a later check finds the cube by its distance from the end.
    const char* const shapes[][2] = {
        {"RenderDebug.solidPlane(P, P, N)", "4"},       {"RenderDebug.solidCube(P, P, N, {b = 1, a = 1})", "5"},
        {"RenderDebug.solidCone(P, P, N, 8)", "2"},      {"RenderDebug.solidCylinder(P, P, N, 8.9)", "3"},
        {"RenderDebug.solidCapsule(P, P, N, 8, {a = 1})", "6"},
        // absurd counts reach the service, which bounds them
        {"RenderDebug.solidCone(P, P, N, -1)", "2"},     {"RenderDebug.solidSphere(P, 1, 1e300, -1e300)", "0"},
    };
    for (const auto& s : shapes) {
        SCOPED_TRACE(s[0]);
        const u32 n = m_debug->solids().count();
        ok(s[0]);
        ASSERT_EQ(m_debug->solids().count(), n + 1);
        EXPECT_EQ(lastSolid().kind, u32(std::stoi(s[1])));
    }
    // Seven shapes were just recorded, so the last is at count - 1 and the cube, second in the
    // table, is at count - 6. Adding or moving a shape shifts this offset.
    EXPECT_EQ(m_debug->solids()[m_debug->solids().count() - 6].colour, 0x0000FFFFu);

    const u32 boards = m_debug->billboards().count();
    ok("RenderDebug.billboard(P, {x = 1, w = 0.5}, 2, '')");
    ok("RenderDebug.billboard(P, {x = 1, w = 0.5}, 2, '', {g = 1, a = 1})");
    ASSERT_EQ(m_debug->billboards().count(), boards + 2);
    // Both boards must pass the same checks, which shows that the fifth argument of the second
    // call leaves the board's colour alone: its green stays 0 although that table has g = 1.
    for (u32 i = boards; i < boards + 2; ++i) {
        const DebugBillboard& b = m_debug->billboards()[i];
        EXPECT_FLOAT_EQ(b.colour[0], 1.0f);
        EXPECT_FLOAT_EQ(b.colour[1], 0.0f);
        EXPECT_FLOAT_EQ(b.colour[3], 0.5f);
        EXPECT_FLOAT_EQ(b.size, 2.0f);
        EXPECT_TRUE(near(b.position, {1, 2, 3}));
    }
}

TEST_F(RenderDebugBindingTest, SwitchesAndTheDisabledState) {
    playEnabled("P = {x = 0, y = 0, z = 0} N = {x = 0, y = 1, z = 0}");
    EXPECT_EQ(story().eval("RenderDebug.isEnabled()"), "true");
    // Lua itself counts 1 as true, but the binding does not, so this call switches drawing off.
    ok("RenderDebug.setEnabled(1)");
    EXPECT_EQ(story().eval("RenderDebug.isEnabled()"), "false");
    EXPECT_FALSE(m_debug->isEnabled());
    const u32 solids = m_debug->solids().count();
    ok("RenderDebug.line(P, N) RenderDebug.circle(P, 1, N) RenderDebug.text(1, 1, nil, 'x')"
       " RenderDebug.solidCube(P, P, N) RenderDebug.billboard(P, {x = 1}, 1, '')");
    EXPECT_EQ(segments(), 0u);
    EXPECT_EQ(m_debug->textItems().count(), 0u);
    EXPECT_EQ(m_debug->solids().count(), solids + 1) << "solids are recorded while disabled";
    ok("RenderDebug.setEnabled(true)");
    EXPECT_TRUE(m_debug->isEnabled());
    // The setter accepts the value, yet the getter still answers false, so scripts cannot read
    // back what they set. drawText below only has to run without raising.
    ok("Renderer.setRenderDebug(true)");
    EXPECT_EQ(story().eval("Renderer.getRenderDebug()"), "false");
    ok("Renderer.drawText(1, 2, 'anything')");

    ok("RenderDebug.setMaxRenderModels(3)");
    EXPECT_EQ(g_maxRenderModels, 3u);
    ok("RenderDebug.setMaxRenderModels(0)");
    EXPECT_EQ(g_maxRenderModels, 0u);

    RenderManager* manager = findRenderManager();
    ASSERT_NE(manager, nullptr);
    RenderQueue queue(g_renderDevice);
    // The filter goes to whichever queue the manager holds as current. The queue lives on this
    // stack frame, so the pointer is set back to null before it goes out of scope; a failed chunk
    // does not prevent that, since ok() returns here either way.
    manager->setCurrentQueue(&queue);
    ok("RenderDebug.setRenderGroupFilter(2, 3)");
    manager->setCurrentQueue(nullptr);
    EXPECT_EQ(queue.groupFilterMin(), 2u);
    EXPECT_EQ(queue.groupFilterMax(), 3u);
}

TEST_F(RenderDebugBindingTest, ShapesFromTables) {
    playEnabled();
    ok("RenderDebug.aabb({min = {x = -1}, max = {x = 1, y = 1, z = 1}}, {r = 1, a = 1})");
    ASSERT_EQ(segments(), 12u);
    // The bounds start far outside the box so that the first vertex replaces them. Twelve edges
    // with two ends each give the 24 vertices, and min has only x, so the low corner must be (-1,
    // 0, 0).
    Vector3 lo{1e9f, 1e9f, 1e9f}, hi{-1e9f, -1e9f, -1e9f};
    for (u32 i = 0; i < 24; ++i) {
        const Vector3& p = m_debug->linePositions()[i];
        lo = {std::fmin(lo.x, p.x), std::fmin(lo.y, p.y), std::fmin(lo.z, p.z)};
        hi = {std::fmax(hi.x, p.x), std::fmax(hi.y, p.y), std::fmax(hi.z, p.z)};
        EXPECT_EQ(packed(m_debug->lineColours()[i]), 0xFF0000FFu);
    }
    EXPECT_TRUE(near(lo, {-1, 0, 0}));
    EXPECT_TRUE(near(hi, {1, 1, 1}));

    // The frustum table cameras give: corners at points[2 .. 9].
    m_debug->clear();
    Plane planes[6] = {};
    Vector3 corners[8];
    for (int i = 0; i < 8; ++i) {
        // Every corner is a different point, for example corner 3 is (3, 9, -3), so reading the
        // table one place off would show in the checks below.
        corners[i] = {f32(i), f32(i * i), -f32(i)};
    }
    lua_State* L = story().L();
    luaPushFrustum(L, planes, corners);
    lua_setglobal(L, "fr");
    ok("RenderDebug.frustum(fr, {g = 1, a = 1})");
    ASSERT_EQ(segments(), 12u);
    EXPECT_TRUE(near(from(0), corners[0]));
    EXPECT_TRUE(near(to(0), corners[1]));
    EXPECT_TRUE(near(from(11), corners[3]));
    EXPECT_TRUE(near(to(11), corners[7]));
    EXPECT_EQ(segmentColour(5), 0x00FF00FFu);
    // The table a camera gives lies on its eight corners.
    m_debug->clear();
    // cam is left global on purpose: scene is local to the chunk, and the C++ side fetches the
    // camera by name to compare the drawn lines with the engine's own corners.
    ok("local scene = Scene.create() cam = scene:createCamera('c') cam:setPerspective(60, 1, 10)"
       " cam:setPosition({x = 1, y = 2, z = 3}) RenderDebug.frustum(Camera.getFrustum(cam))");
    ASSERT_EQ(segments(), 12u);
    lua_getglobal(L, "cam");
    SGCamera* cam = static_cast<SGCamera*>(resolveHandle(LApiObject::popFromLua(L)));
    ASSERT_NE(cam, nullptr);
    const Vector3* k = cam->camera().frustum().corners;
    // The corner pair of each segment in drawing order: a loop over corners 0 to 3, a loop over 4
    // to 7, then the four edges joining them. Segment 4, for instance, runs from corner 4 to
    // corner 5.
    const int ends[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6}, {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    for (u32 s = 0; s < 12; ++s) {
        EXPECT_TRUE(near(from(s), k[ends[s][0]])) << s;
        EXPECT_TRUE(near(to(s), k[ends[s][1]])) << s;
    }
    // Guards the loop above, which would prove nothing if the frustum had collapsed to a point.
    EXPECT_FALSE(near(k[0], k[6]));

    // Absent corners stay at the origin.
    m_debug->clear();
    ok("RenderDebug.frustum({points = {}, planes = {}})");
    ASSERT_EQ(segments(), 12u);
    EXPECT_TRUE(near(to(11), {0, 0, 0}));

    // axes: the SRT's position, its rotated axes, one length for all three.
    m_debug->clear();
    // The rotation is a quarter turn about z, as 0.70710678 is the sine and cosine of 45 degrees.
    // The x axis turns to +y, so with length 2 it ends at (1, 2 + 2, 3); the y axis turns to -x
    // and ends at (1 - 2, 2, 3); z is unchanged.
    ok("RenderDebug.axes({position = {x = 1, y = 2, z = 3},"
       " rotation = {x = 0, y = 0, z = 0.70710678, w = 0.70710678}}, 2)");
    ASSERT_EQ(segments(), 3u);
    for (u32 s = 0; s < 3; ++s) {
        EXPECT_TRUE(near(from(s), {1, 2, 3}));
    }
    EXPECT_TRUE(near(to(0), {1, 4, 3})) << to(0).x << " " << to(0).y << " " << to(0).z;
    EXPECT_TRUE(near(to(1), {-1, 2, 3}));
    EXPECT_TRUE(near(to(2), {1, 2, 5}));
    EXPECT_EQ(segmentColour(0), 0xFF0000FFu);
    EXPECT_EQ(segmentColour(1), 0x00FF00FFu);
    EXPECT_EQ(segmentColour(2), 0x0000FFFFu);
    m_debug->clear();
    ok("RenderDebug.axes({})");
    ASSERT_EQ(segments(), 3u);
    EXPECT_NEAR(distance(from(0), to(0)), 1.0f, 1e-5f);

    // ray: a line from the origin to origin + direction.
    m_debug->clear();
    ok("RenderDebug.ray({x = 1, y = 1, z = 1}, {x = 0, y = -2, z = 4})");
    ASSERT_EQ(segments(), 1u);
    EXPECT_TRUE(near(from(0), {1, 1, 1}));
    EXPECT_TRUE(near(to(0), {1, -1, 5}));
}

TEST_F(RenderDebugBindingTest, TextUsesTheStyleAndTakesTheTextAsData) {
    // The default font's bytes are written into the story under a second address before it plays,
    // so the two fonts differ only by address when they are compared at the end.
    std::ifstream font(test::commonDir() + "/fonts/arial_default_24.fnt", std::ios::binary);
    std::stringstream fontBytes;
    fontBytes << font.rdbuf();
    ASSERT_FALSE(fontBytes.str().empty());
    ASSERT_TRUE(test::writeStoryFile(story().dir(), "fonts/other.fnt", fontBytes.str()));
    playEnabled();
    // A font that cannot be had queues nothing.
    ok("RenderDebug.text(10, 20, {font = 'common:fonts/missing.fnt'}, 'lost')");
    EXPECT_EQ(m_debug->textItems().count(), 0u);
    // The default font loads on the loader thread; each call asks again.
    bool queued = false;
    // Clearing before each try keeps the count at 0 or 1. A frame is played only after a miss, so
    // the queued item is still in the list for the checks after the loop.
    for (int i = 0; i < 400 && !queued; ++i) {
        m_debug->clear();
        ok("RenderDebug.text(10, 20, nil, '100%')");
        queued = m_debug->textItems().count() == 1;
        if (!queued) {
            story().frame();
        }
    }
    ASSERT_TRUE(queued);
    const DebugTextItem& item = m_debug->textItems()[0];
    EXPECT_STREQ(item.text, "100%");
    EXPECT_EQ(item.x, 10);
    EXPECT_EQ(item.y, 20);
    EXPECT_EQ(item.colour, 0x000000FFu);
    EXPECT_FLOAT_EQ(item.scale, 1.0f);
    EXPECT_FLOAT_EQ(item.rotation, 0.0f);
    // Copied out because item refers into the list, which is cleared next, and the pointer is
    // compared with later items.
    Font* defaultFont = item.font;
    ASSERT_NE(defaultFont, nullptr);

    // Every style key but align; text ignores align.
    m_debug->clear();
    // The text holds printf directives and must come back unchanged, which it would not if it were
    // ever used as a format string.
    ok("RenderDebug.text(7, 8, {color = {r = 1, a = 1}, scale = 2, rotation = 0.5, align = 2}, '%s%n%d')");
    ASSERT_EQ(m_debug->textItems().count(), 1u);
    EXPECT_STREQ(m_debug->textItems()[0].text, "%s%n%d");
    EXPECT_EQ(m_debug->textItems()[0].x, 7);
    EXPECT_EQ(m_debug->textItems()[0].colour, 0xFF0000FFu);
    EXPECT_FLOAT_EQ(m_debug->textItems()[0].scale, 2.0f);
    EXPECT_FLOAT_EQ(m_debug->textItems()[0].rotation, 0.5f);
    EXPECT_EQ(m_debug->textItems()[0].font, defaultFont);

    // Another font address gives that font.
    bool other = false;
    for (int i = 0; i < 400 && !other; ++i) {
        m_debug->clear();
        ok("RenderDebug.text(1, 2, {font = 'story:fonts/other.fnt'}, 'x')");
        other = m_debug->textItems().count() == 1;
        if (!other) {
            story().frame();
        }
    }
    ASSERT_TRUE(other);
    EXPECT_NE(m_debug->textItems()[0].font, nullptr);
    EXPECT_NE(m_debug->textItems()[0].font, defaultFont);
}

// The reader takes the style from the top of the Lua stack and must leave the stack empty. It
// hands back the font's address as a string and leaves style.font null, so getting the font itself
// is up to the caller.
TEST(RenderDebugTextStyle, ReaderDefaultsAndKeys) {
    lua_State* L = luaL_newstate();
    struct Case {
        const char* style;
        bool align;
        const char* font;
        u32 colour;
        f32 scale;
        f32 rotation;
        u32 alignValue;
    };
    // A colour table without alpha gives alpha 0, so {g = 1} is 0x00FF0000, whereas a colour that
    // is no table keeps the default opaque black. The last case asks for no alignment, so its
    // align = 4 is ignored and stays 0.
    const Case cases[] = {
        {"return nil", true, "common:fonts/arial_default_24.fnt", 0x000000FFu, 1.0f, 0.0f, 0},
        {"return {}", true, "common:fonts/arial_default_24.fnt", 0x000000FFu, 1.0f, 0.0f, 0},
        {"return {font = 'story:f.fnt', color = {g = 1}, scale = 3, rotation = -1, align = 4}", true, "story:f.fnt",
         0x00FF0000u, 3.0f, -1.0f, 4},
        {"return {align = 4, color = 7}", false, "common:fonts/arial_default_24.fnt", 0x000000FFu, 1.0f, 0.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.style);
        ASSERT_EQ(luaL_dostring(L, c.style), 0);
        DebugTextStyle style;
        String font;
        luaPopTextStyle(L, &style, &font, c.align);
        EXPECT_EQ(lua_gettop(L), 0);
        EXPECT_STREQ(font.text(), c.font);
        EXPECT_EQ(style.colour, c.colour);
        EXPECT_FLOAT_EQ(style.scale, c.scale);
        EXPECT_FLOAT_EQ(style.rotation, c.rotation);
        EXPECT_EQ(style.align, c.alignValue);
        EXPECT_EQ(style.font, nullptr);
    }
    lua_close(L);
}

// Pixels of the pbuffer standing in for the window (16 x 16).
constexpr int kSurface = 16;
std::vector<unsigned char> screenPixel(int x, int y) {
    // glReadPixels reads the framebuffer that is bound, and drawing to a view may have left
    // another one there.
    g_renderDevice->bindDefaultFramebuffer();
    return test::readPixels(x, y, 1, 1);
}

// Steps through the row four bytes at a time, one RGBA pixel each. The loose limits accept a red
// that is not exact but reject the blue and black clear colours.
bool rowHasRed(int y) {
    g_renderDevice->bindDefaultFramebuffer();
    const std::vector<unsigned char> row = test::readPixels(0, y, kSurface, 1);
    for (size_t i = 0; i + 3 < row.size(); i += 4) {
        if (row[i] > 200 && row[i + 1] < 60 && row[i + 2] < 60) {
            return true;
        }
    }
    return false;
}

void RenderDebugBindingTest::clearAndDisplay() {
    playEnabled();
    ok("Renderer.setClearColor(0, 0, 1, 1) Renderer.clear()");
    const std::vector<unsigned char> blue = screenPixel(kSurface / 2, kSurface / 2);
    ASSERT_EQ(blue.size(), 4u);
    EXPECT_LE(blue[0], 1);
    EXPECT_LE(blue[1], 1);
    EXPECT_GE(blue[2], 254);

    // A view, resized to the pbuffer; without a camera the lines are in
    // clip space, so this one crosses the middle of the screen.
    ok("view = Renderer.createView('debugview')");
    RenderManager* manager = findRenderManager();
    ASSERT_NE(manager, nullptr);
    // Looked up before a second view of the same name is created below, so this pointer is the
    // view in Lua's global and the resize shows in its width.
    RenderView* view = manager->findView("debugview");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(story().eval("view == Renderer.createView('debugview')"), "false") << "each call a new view";
    ok("view:resize(" + std::to_string(kSurface) + ", " + std::to_string(kSurface) + ")");
    ASSERT_EQ(view->width(), u32(kSurface));
    ok("RenderDebug.line({x = -1, y = 0}, {x = 1, y = 0}, {r = 1, a = 1})");
    ASSERT_EQ(segments(), 1u);
    ok("Renderer.display(view)");
    EXPECT_EQ(segments(), 0u) << "the line list is emptied";
    // Clip-space y = 0 falls at 8 of 16 pixels, the border between rows 7 and 8, so the rasteriser
    // may light either and both are accepted.
    EXPECT_TRUE(rowHasRed(kSurface / 2 - 1) || rowHasRed(kSurface / 2));

    // A destroyed view draws nothing and keeps the lines for the next one.
    ok("Renderer.setClearColor(0, 0, 0, 1) Renderer.clear()");
    ok("RenderDebug.line({x = -1, y = 0}, {x = 1, y = 0}, {r = 1, a = 1})");
    ok("gone = Renderer.createView('gone') gone:destroy()");
    ASSERT_EQ(manager->findView("gone"), nullptr);
    ok("Renderer.display(gone)");
    EXPECT_EQ(segments(), 1u);
    EXPECT_FALSE(rowHasRed(kSurface / 2 - 1) || rowHasRed(kSurface / 2));
    ok("Renderer.display(view)");
    EXPECT_EQ(segments(), 0u);
    EXPECT_TRUE(rowHasRed(kSurface / 2 - 1) || rowHasRed(kSurface / 2));
    // Values that are no view must be ignored without raising.
    ok("Renderer.display(nil) Renderer.display(5)");
}

TEST_F(RenderDebugBindingTest, ClearAndDisplayDrawOnTheScreen) { clearAndDisplay(); }
TEST_F(RenderDebugBindingEs2Child, ClearAndDisplay) { clearAndDisplay(); }

// Runs this same binary again with the override set and only the child fixture selected. The exit
// status alone is not enough, since a skipped test also ends with 0; the passed count shows that
// the body really ran, and it must be raised if the fixture gains a test.
TEST(RenderDebugBindingEs2Test, ClearAndDisplayHoldOnEs2) {
    std::string output;
    const int status =
        test::runSelf({"MESA_GLES_VERSION_OVERRIDE=2.0"}, {"--gtest_filter=RenderDebugBindingEs2Child.*"}, &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST_F(RenderDebugBindingTest, DrawSortOrderHoldsTimeAudioAndQueueing) {
    playEnabled();
    GlobalTime* time = getGlobalTime();
    ASSERT_NE(time, nullptr);
    // The timer has to be running at the start, or finding it running after the release would
    // prove nothing.
    ASSERT_EQ(time->mainTimer()->state(), kTimerRunning);
    ASSERT_NE(g_audioManager, nullptr);
    AudioDevice* device = g_audioManager->getDevice();
    // The driver may be absent at any link of this chain, in which case the audio checks are left
    // out and the timer and queueing checks still apply.
    SlesDriver* driver = device != nullptr && device->engine() != nullptr ? device->engine()->driver() : nullptr;

    ok("RenderDebug.enableDrawSortOrder()");
    EXPECT_EQ(time->mainTimer()->state(), kTimerPaused);
    EXPECT_TRUE(RenderGraph::sceneQueueingSuspended());
    if (driver != nullptr) {
        EXPECT_TRUE(driver->isPaused());
    }
    // The hold must be released before the test ends, because the queueing flag is static and is
    // not tied to this story.
    ok("RenderDebug.disableDrawSortOrder()");
    EXPECT_EQ(time->mainTimer()->state(), kTimerRunning);
    EXPECT_FALSE(RenderGraph::sceneQueueingSuspended());
    if (driver != nullptr) {
        EXPECT_FALSE(driver->isPaused());
    }
}

TEST_F(RenderDebugBindingTest, EveryFunctionOfTheFixtureScriptRuns) {
    const std::string script = fixtureScript("renderdebug_calls.lua");
    // An unreadable file gives an empty string, which Lua would run without error, so it is caught
    // here.
    ASSERT_FALSE(script.empty());
    playEnabled();
    ok(script);
    EXPECT_GT(segments(), 0u);
    // The script has to leave the draw-sort-order hold released by the time it ends.
    EXPECT_FALSE(RenderGraph::sceneQueueingSuspended());
}

} // namespace
} // namespace kelvo
