// What the camera, fog and projector tables change on screen: a story draws
// the triangle model through its render graph with a fixture shader, and
// the tests read the view's pixels.

#include "dds/dds_writer.h"
#include "engine/render/render_graph.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_target.h"
#include "engine/render/camera.h"
#include "engine/render/render_device.h"
#include "engine/resource/resource_manager.h"
#include "lapi_nodes.h"
#include "support/binding_content.h"
#include "support/render_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// White, so the triangle stands out against the blue clear colour.
const char* const kWhiteFragment = "precision mediump float;\n"
                                   "void main() { gl_FragColor = vec4(1.0); }\n";
// White mixed towards the fog colour from the fog's start to its end.
const char* const kFogFragment =
    "precision mediump float;\n"
    "uniform vec4 u_fogColor;\n"
    "uniform float u_fogStart;\n"
    "uniform float u_fogEnd;\n"
    "varying float v_depth;\n"
    "void main() {\n"
    "  float t = clamp((v_depth - u_fogStart) / max(u_fogEnd - u_fogStart, 0.0001), 0.0, 1.0);\n"
    "  gl_FragColor = vec4(mix(vec3(1.0), u_fogColor.rgb, t), 1.0);\n"
    "}\n";
// The first projector's texture at its centre; green without a projector.
const char* const kCookieFragment = "precision mediump float;\n"
                                    "uniform int u_projectorCount;\n"
                                    "uniform sampler2D u_projectorMap[4];\n"
                                    "void main() {\n"
                                    "  gl_FragColor = u_projectorCount > 0 ? texture2D(u_projectorMap[0], vec2(0.5))"
                                    " : vec4(0.0, 1.0, 0.0, 1.0);\n"
                                    "}\n";

class BindingPixelsTest : public test::BindingStoryTest {
protected:
    void start(const char* fragment) {
        ASSERT_TRUE(test::writeStoryModel(story().dir(), "models/tri", test::kTriangleModelText));
        ASSERT_TRUE(test::writeFixtureCommon(story().dir(), fragment));
        // Captured frames keep the scene node drawing into its view's target,
        // where the test reads it, rather than onto the screen.
        ASSERT_TRUE(story().play(test::lapiScript("pixels.lua"), "-playblast shots"));
        m_render = findRenderManager();
        ASSERT_NE(m_render, nullptr);
        ASSERT_NE(m_render->getActiveRenderGraph(), nullptr);
        call("place()");
    }

    void call(const std::string& chunk) {
        test::LuaRun r = story().run(chunk);
        ASSERT_TRUE(r.ok) << chunk << ": " << r.error;
    }

    // frames frames, then the view's pixel (x, y), rows from the bottom.
    std::vector<unsigned char> pixel(int x, int y, int frames = 1) {
        for (int i = 0; i < frames; ++i) {
            EXPECT_TRUE(story().frame());
        }
        RenderTarget* target = m_render->getActiveRenderGraph()->getNode(0)->getOutput();
        EXPECT_NE(target, nullptr);
        if (target == nullptr) {
            return {};
        }
        target->bind();
        std::vector<unsigned char> p = test::readPixels(x, y, 1, 1);
        getRenderDevice()->bindDefaultFramebuffer();
        return p;
    }

    static bool near(const std::vector<unsigned char>& p, int r, int g, int b, int tolerance = 2) {
        return p.size() >= 3 && std::abs(int(p[0]) - r) <= tolerance && std::abs(int(p[1]) - g) <= tolerance &&
               std::abs(int(p[2]) - b) <= tolerance;
    }
    static std::string text(const std::vector<unsigned char>& p) {
        return p.size() >= 3 ? std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) : "-";
    }

    // The pixel the test's own look-at and perspective put a world point on.
    static void project(const Vector3& world, int* x, int* y) {
        Matrix4 view;
        mat4LookAt(&view, Vector3{0.5f, 0.3f, 2.0f}, Vector3{2.3f, 1.3f, -6.0f}, Vector3{0.0f, 1.0f, 0.0f});
        Matrix4 projection;
        mat4PerspectiveFovY(&projection, 60.0f * 0.017453292f, 1.0f, 0.1f, 100.0f);
        Vector4 eye;
        mat4TransformVec4(&eye, view, Vector4{world.x, world.y, world.z, 1.0f});
        Vector4 clip;
        mat4TransformVec4(&clip, projection, eye);
        *x = static_cast<int>(std::floor((clip.x / clip.w * 0.5f + 0.5f) * 64.0f));
        *y = static_cast<int>(std::floor((clip.y / clip.w * 0.5f + 0.5f) * 64.0f));
    }

    // A 4 x 4 red cookie at story:cookies/red.dds.
    void writeCookie() {
        tools::RgbaPicture picture;
        picture.width = picture.height = 4;
        for (u32 i = 0; i < 16; ++i) {
            picture.pixels.insert(picture.pixels.end(), {255, 0, 0, 255});
        }
        tools::DdsHeaderSpec spec;
        std::vector<u8> payload;
        std::string error;
        ASSERT_TRUE(tools::buildUncompressed({picture}, tools::DdsLayout::Rgba8, 1, false, 0, &spec, &payload, &error))
            << error;
        std::vector<u8> dds;
        ASSERT_TRUE(tools::writeDds(spec, payload, &dds, &error)) << error;
        ASSERT_TRUE(test::writeStoryFile(story().dir(), "cookies/red.dds", std::string(dds.begin(), dds.end())));
    }

    RenderManager* m_render = nullptr;
};

TEST_F(BindingPixelsTest, TheLookAtCameraPutsTheTriangleWhereTheTestProjectsIt) {
    start(kWhiteFragment);
    // The triangle (0,0,0) (1,0,0) (0,1,0) at (2, 1, -6): its centroid, and a
    // point a little left of its vertical edge.
    int x = 0;
    int y = 0;
    project(Vector3{2.0f + 1.0f / 3.0f, 1.0f + 1.0f / 3.0f, -6.0f}, &x, &y);
    ASSERT_TRUE(x > 2 && x < 62 && y > 2 && y < 62) << x << "," << y;
    const auto inside = pixel(x, y);
    EXPECT_TRUE(near(inside, 255, 255, 255)) << text(inside) << " at " << x << "," << y;
    int ex = 0;
    int ey = 0;
    project(Vector3{2.0f - 0.08f, 1.3f, -6.0f}, &ex, &ey);
    const auto beside = pixel(ex, ey);
    EXPECT_TRUE(near(beside, 0, 0, 255)) << text(beside) << " at " << ex << "," << ey;
    int in = 0;
    int iny = 0;
    project(Vector3{2.0f + 0.08f, 1.3f, -6.0f}, &in, &iny);
    EXPECT_TRUE(near(pixel(in, iny), 255, 255, 255)) << "just inside the same edge";

    // Degenerate requests leave the picture as it was.
    call("degenerate()");
    EXPECT_TRUE(near(pixel(x, y), 255, 255, 255));
    EXPECT_TRUE(near(pixel(ex, ey), 0, 0, 255));
}

TEST_F(BindingPixelsTest, FogParamsColourTheModelUntilTheFogIsDestroyed) {
    start(kFogFragment);
    // The fog a frame gathers reaches the uniforms of the frame after it, so
    // each check draws two.
    int x = 0;
    int y = 0;
    project(Vector3{2.0f + 1.0f / 3.0f, 1.0f + 1.0f / 3.0f, -6.0f}, &x, &y);
    EXPECT_TRUE(near(pixel(x, y, 2), 255, 255, 255)) << "the default fog starts far away";
    call("fog()");
    const auto fogged = pixel(x, y, 2);
    EXPECT_TRUE(near(fogged, 255, 0, 0)) << text(fogged);
    call("Fog.setFogParams(f, 0, {y = 1}, 0, 1)");
    EXPECT_TRUE(near(pixel(x, y, 2), 0, 255, 0));
    call("Fog.destroy(f)");
    const auto after = pixel(x, y, 2);
    EXPECT_TRUE(near(after, 255, 255, 255)) << text(after) << ": the default fog again";
}

// A good cookie, then addresses that give no texture, then a collection:
// the first cookie still projects, and the draw binds a live texture.
TEST_F(BindingPixelsTest, AFailedCookieLeavesTheFirstCookieProjecting) {
    writeCookie();
    start(kCookieFragment);
    int x = 0;
    int y = 0;
    project(Vector3{2.0f + 1.0f / 3.0f, 1.0f + 1.0f / 3.0f, -6.0f}, &x, &y);
    call("cookie('story:cookies/red.dds')");
    const auto first = pixel(x, y);
    EXPECT_TRUE(near(first, 255, 0, 0)) << text(first);
    call("cookie('nocolon.dds') cookie('') cookie('../red.dds')");
    ResourceManager* resources = getResourceManager();
    ASSERT_NE(resources, nullptr);
    resources->gc(-1.0f);
    const auto after = pixel(x, y);
    EXPECT_TRUE(near(after, 255, 0, 0)) << text(after);
}

// The same pictures on an ES 2 context, in a child process.
TEST(BindingPixelsEs2Test, TheCameraFogAndCookiePicturesHoldOnEs2) {
    std::string output;
    const int status =
        test::runSelf({"MESA_GLES_VERSION_OVERRIDE=2.0"}, {"--gtest_filter=BindingPixelsEs2Child.*"}, &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 3 tests"), std::string::npos) << output;
}

class BindingPixelsEs2Child : public BindingPixelsTest {
protected:
    void SetUp() override {
        if (!test::runningWithEs2Override()) {
            GTEST_SKIP() << "runs in the ES 2 child process";
        }
        BindingPixelsTest::SetUp();
    }
};

TEST_F(BindingPixelsEs2Child, Camera) {
    start(kWhiteFragment);
    int x = 0;
    int y = 0;
    project(Vector3{2.0f + 1.0f / 3.0f, 1.0f + 1.0f / 3.0f, -6.0f}, &x, &y);
    EXPECT_TRUE(near(pixel(x, y), 255, 255, 255));
    project(Vector3{2.0f - 0.08f, 1.3f, -6.0f}, &x, &y);
    EXPECT_TRUE(near(pixel(x, y), 0, 0, 255));
}

TEST_F(BindingPixelsEs2Child, Fog) {
    start(kFogFragment);
    int x = 0;
    int y = 0;
    project(Vector3{2.0f + 1.0f / 3.0f, 1.0f + 1.0f / 3.0f, -6.0f}, &x, &y);
    call("fog()");
    EXPECT_TRUE(near(pixel(x, y, 2), 255, 0, 0));
    call("Fog.destroy(f)");
    EXPECT_TRUE(near(pixel(x, y, 2), 255, 255, 255));
}

TEST_F(BindingPixelsEs2Child, Cookie) {
    writeCookie();
    start(kCookieFragment);
    int x = 0;
    int y = 0;
    project(Vector3{2.0f + 1.0f / 3.0f, 1.0f + 1.0f / 3.0f, -6.0f}, &x, &y);
    call("cookie('story:cookies/red.dds') cookie('')");
    getResourceManager()->gc(-1.0f);
    EXPECT_TRUE(near(pixel(x, y), 255, 0, 0));
}

} // namespace
} // namespace kelvo
