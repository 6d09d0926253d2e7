// The Light, Fog, Atmospherics, Projector and Depth tables on nodes the
// story's scene made: what each setter stores, what a render hands the
// render manager, the fog list and its handles, the cookie that stays when
// a new address gives no texture, and a depth file loaded at once.

#include "depth/depth_writer.h"
#include "dds/dds_writer.h"
#include "engine/lua/lapi/lapiactor.h"
#include "engine/lua/lapi/lapicamera.h"
#include "engine/lua/lapi/lapilight.h"
#include "engine/scene/sg_camera.h"
#include "engine/render/automatic_uniforms.h"
#include "engine/scene/sg_model_instance.h"
#include "engine/lua/lapi/lapirenderview.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_view.h"
#include "engine/resource/depth_resource.h"
#include "engine/resource/resource_manager.h"
#include "engine/resource/texture_resource.h"
#include "engine/scene/sg_depth.h"
#include "engine/scene/sg_fog.h"
#include "engine/scene/sg_light.h"
#include "engine/scene/sg_projector.h"
#include "lapi_nodes.h"
#include "support/binding_content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

using Texts = std::vector<std::string>;

// Both arrays are named in the shader so that the program has a use for each of them. The range
// term is multiplied by 0, which leaves the first light's colour as the pixel.
const char* const kFlatFragment = "precision mediump float;\n"
                                  "uniform vec4 u_lightColor[4];\n"
                                  "uniform vec4 u_lightRangeSpotAngle[4];\n"
                                  "void main() { gl_FragColor = u_lightColor[0] + 0.0 * u_lightRangeSpotAngle[0]; }\n";

// The value of a light uniform array as the last draw left it.
const Vector4* lightValues(const char* name) {
    // A null result means that no automatic uniform has this name, so callers check for it.
    // Otherwise the pointer comes without a length: the name must be that of a vec4 array, and the
    // caller must stay within its size, which is 4 for the two arrays of kFlatFragment.
    u32 id = 0;
    u32 version = 0;
    // The lookup by name goes through this table, so it has to exist first.
    AutomaticUniforms::ensureTable();
    if (!AutomaticUniforms::findId(name, &id)) {
        return nullptr;
    }
    return static_cast<const Vector4*>(AutomaticUniforms::getValue(id, &version));
}

// Pushes the global, lets Ref::popFromLua take it off the stack again and resolves the reference
// as a T. T and Ref must name the same kind of object, as SGLight and LApiLight do.
template <typename T, typename Ref>
T* globalNode(lua_State* L, const char* name) {
    lua_getglobal(L, name);
    return resolveAs<T>(Ref::popFromLua(L));
}

// Plays lights.lua and keeps C++ pointers to the nodes it made, so a test can change a node
// through a script chunk and read the outcome from the object itself, without relying on the
// script's getters.
class LightBindingTest : public test::BindingStoryTest {
protected:
    void SetUp() override {
        test::BindingStoryTest::SetUp();
        // The files have to be on disk before play, so that the script and the later chunks can
        // load them by address.
        writeContent();
        ASSERT_TRUE(test::writeStoryModel(story().dir(), "models/tri", test::kTriangleModelText));
        ASSERT_TRUE(test::writeFixtureCommon(story().dir(), kFlatFragment));
        ASSERT_TRUE(story().play(test::lapiScript("lights.lua")));
        lua_State* L = story().L();
        m_lamp = globalNode<SGLight, LApiLight>(L, "lamp");
        m_other = globalNode<SGLight, LApiLight>(L, "other");
        m_air = globalNode<SGAtmospherics, LApiAtmospherics>(L, "air");
        m_beam = globalNode<SGProjector, LApiProjector>(L, "beam");
        m_deep = globalNode<SGDepth, LApiDepth>(L, "deep");
        // One check covers the five pointers, so the test bodies use them without looking again.
        ASSERT_TRUE(m_lamp && m_other && m_air && m_beam && m_deep);
        m_scene = test::globalScene(L, "scene");
        ASSERT_NE(m_scene, nullptr);
    }

    // A 4 x 4 cookie of one colour and a 2 x 2 grid depth file.
    void writeContent() {
        tools::RgbaPicture picture;
        picture.width = picture.height = 4;
        // Sixteen pixels of four bytes each make the 64 bytes of an opaque red picture.
        for (u32 i = 0; i < 16; ++i) {
            picture.pixels.insert(picture.pixels.end(), {255, 0, 0, 255});
        }
        tools::DdsHeaderSpec spec;
        std::vector<u8> payload;
        std::string error;
        // Fills spec and payload, which writeDds then joins into the bytes of one file.
        ASSERT_TRUE(tools::buildUncompressed({picture}, tools::DdsLayout::Rgba8, 1, false, 0, &spec, &payload, &error))
            << error;
        std::vector<u8> dds;
        ASSERT_TRUE(tools::writeDds(spec, payload, &dds, &error)) << error;
        // Building the string from an iterator range keeps zero bytes in the file from cutting it
        // short.
        ASSERT_TRUE(test::writeStoryFile(story().dir(), "cookies/red.dds", std::string(dds.begin(), dds.end())));

        tools::DepthFileDesc desc;
        ASSERT_TRUE(tools::parseDepthDescription("grid 2 2 2\nplane 30000 0 0\n", &desc, &error)) << error;
        const std::vector<u8> depth = tools::writeDepthFile(desc);
        ASSERT_TRUE(test::writeStoryFile(story().dir(), "depth/room.kld", std::string(depth.begin(), depth.end())));
    }

    // Runs a chunk for its effect and drops its results. ASSERT returns from the function it
    // stands in, so a failing chunk is reported here with its text while the calling test goes on
    // to its next line.
    void call(const std::string& chunk) {
        test::LuaRun r = story().run(chunk);
        ASSERT_TRUE(r.ok) << chunk << ": " << r.error;
    }

    // scene:render into a 64 x 64 view handed to the story.
    void render() {
        RenderManager* manager = findRenderManager();
        ASSERT_NE(manager, nullptr);
        // The view is made by the first render of a test and reused by the later ones, so its
        // size, camera and projection are set up once.
        if (m_view == nullptr) {
            m_view = manager->createView(String("lights"));
            m_view->setSize(64, 64);
            // The view draws through the story's camera.
            lua_getglobal(story().L(), "cam");
            SGCamera* camera = resolveAs<SGCamera>(LApiCamera::popFromLua(story().L()));
            ASSERT_NE(camera, nullptr);
            // The view gets the address of the Camera inside the story's node, so that node has to
            // stay alive as long as the view draws.
            m_view->setCamera(&camera->camera());
            test::setGlobalObject(story().L(), "view", m_view, LApiRenderView::typeRecord());
            call("Camera.setPerspective(cam, 60, 0.1, 100)");
        }
        // Update and render share a chunk, so each picture follows an update. A render therefore
        // also takes out nodes that were waiting for their destruction.
        call("scene:update() scene:render(view, cam)");
    }

    SGLight* m_lamp = nullptr;
    SGLight* m_other = nullptr;
    SGAtmospherics* m_air = nullptr;
    SGProjector* m_beam = nullptr;
    SGDepth* m_deep = nullptr;
    Scene* m_scene = nullptr;
    RenderView* m_view = nullptr;
};

TEST_F(LightBindingTest, ALightsFieldsInspectAndReachTheFramesLightList) {
    test::LuaRun r = story().run("return inspectLight(lamp)");
    ASSERT_TRUE(r.ok) << r.error;
    // The numbers are text as Lua prints them, with 14 significant digits. 0.26179939508438 is pi
    // / 12 held in a 32-bit float, which leaves pi / 12 = 0.26179938779915 at the eighth digit;
    // 1e10 fits a float exactly and prints whole.
    EXPECT_EQ(r.values, (Texts{"1", "0", "0", "0", "0", "10000000000", "0", "0", "0.26179939508438", "true", "true"}));
    // Ids come from one process-wide counter: one apart, in creation order.
    EXPECT_EQ(story().eval("Light.getId(other) - Light.getId(lamp)"), "1");

    call("setLight()");
    const LightDescription& d = m_lamp->description();
    EXPECT_EQ(d.type, 2u);
    EXPECT_EQ(d.wrap, 0.5f);
    EXPECT_EQ(d.range[0], 2.0f);
    EXPECT_EQ(d.range[1], 40.0f);
    EXPECT_EQ(d.spotAngle[0], 0.25f);
    EXPECT_EQ(d.spotAngle[1], 0.5f);
    EXPECT_EQ(d.color[0], 1.0f) << "a missing key keeps the current component";
    // 0.3 and 0.4 have no exact binary form, so they are compared with a small tolerance, while
    // values such as 0.5 and 40 are compared exactly.
    EXPECT_FLOAT_EQ(d.color[1], 0.3f);
    EXPECT_FLOAT_EQ(d.color[2], 0.4f);
    EXPECT_EQ(m_lamp->getPriority(), 3u);

    // The model's draw gathers the lights near it into the light uniforms.
    SGModelInstance* model = globalNode<SGModelInstance, LApiActor>(story().L(), "model");
    ASSERT_NE(model, nullptr);
    // The lamp ends up 1 away from the model, well inside its range end of 40. The other light is
    // 503 away but has a range end of 1e10, so both are gathered.
    model->setLocalPosition(Vector3{0.0f, 0.0f, -3.0f});
    m_lamp->setLocalPosition(Vector3{0.0f, 0.0f, -2.0f});
    m_other->setLocalPosition(Vector3{0.0f, 0.0f, 500.0f});
    call("Light.setType(lamp, 1)"); // a point light: no cone to leave the model out
    // Cleared right before the draw, so that the values read below come from this render and not
    // from an earlier one.
    AutomaticUniforms::resetValues();
    render();

    const Vector4* ranges = lightValues("u_lightRangeSpotAngle");
    const Vector4* colors = lightValues("u_lightColor");
    ASSERT_NE(ranges, nullptr);
    ASSERT_NE(colors, nullptr);
    // Lights go in ascending priority: "other" (0) first, then the lamp (3).
    EXPECT_EQ(ranges[0].y, 1e10f);
    // The start of the range is in x and its end in y, matching range[0] and range[1] of the
    // description.
    EXPECT_EQ(ranges[1].x, 2.0f);
    EXPECT_EQ(ranges[1].y, 40.0f);
    EXPECT_EQ(colors[1].x, 1.0f);
    EXPECT_FLOAT_EQ(colors[1].y, 0.3f);
    EXPECT_FLOAT_EQ(colors[1].z, 0.4f);
    EXPECT_EQ(colors[1].w, 0.5f) << "the wrap";

    // Counts and types before anything changes; other objects find nothing.
    EXPECT_NE(story().eval("try(Light.setRange, lamp, 5)").find("expected"), std::string::npos);
    EXPECT_NE(story().eval("try(Light.setColor, lamp, 5)").find("table expected"), std::string::npos);
    EXPECT_NE(story().eval("try(Light.setColor, lamp, {x = 'red'})").find("number expected"), std::string::npos);
    EXPECT_EQ(story().eval("try(Light.setWrap, beam, 9)"), "ok");
    // Counting with select tells a call that returns nothing from one that returns nil.
    EXPECT_EQ(story().eval("select('#', Light.inspect(beam))"), "0");
    // The refused calls and those made with the projector must have left the lamp as setLight made
    // it.
    EXPECT_EQ(d.range[1], 40.0f);
    EXPECT_EQ(d.color[0], 1.0f);
    EXPECT_EQ(d.wrap, 0.5f);
}

TEST_F(LightBindingTest, FogsAreNamedListedAndDestroyedWithTheirHandles) {
    // Taken before the fogs are made, so that the three new children can be counted against it.
    const u32 rootChildren = m_scene->getRoot()->children().count();
    test::LuaRun r = story().run("a, named, b = fogs() return Transform.getName ~= nil, a ~= nil, b ~= nil");
    ASSERT_TRUE(r.ok) << r.error;
    // The list keeps the order of creation, which lets the test pair its entries with the script's
    // a, named and b.
    ASSERT_EQ(m_air->fogs().count(), 3u);
    SGFog* a = m_air->fogs()[0];
    SGFog* named = m_air->fogs()[1];
    SGFog* b = m_air->fogs()[2];
    EXPECT_STREQ(named->getName(), "mist");
    // The shared counter: b's number follows a's, the named fog takes none.
    unsigned first = 0;
    unsigned second = 0;
    // A result of 1 means that a number followed the prefix, so first holds a real value for the
    // comparison with second.
    ASSERT_EQ(std::sscanf(a->getName(), "unnamed%u", &first), 1) << a->getName();
    ASSERT_EQ(std::sscanf(b->getName(), "unnamed%u", &second), 1) << b->getName();
    EXPECT_EQ(second, first + 1);
    // Under the root, not under the atmospherics node; each knows its list.
    EXPECT_EQ(a->parent(), m_scene->getRoot());
    EXPECT_EQ(m_scene->getRoot()->children().count(), rootChildren + 3);
    EXPECT_EQ(a->atmospherics(), m_air);

    call("fogColor(a)");
    EXPECT_EQ(a->fields().fogColor[0], 1.0f);
    EXPECT_EQ(a->fields().fogColor[1], 0.0f) << "missing fields are 0";
    call("fogParams(named)");
    EXPECT_EQ(named->fields().fogType, 1u);
    EXPECT_EQ(named->fields().fogColor[0], 0.0f);
    EXPECT_EQ(named->fields().fogColor[1], 0.5f);
    EXPECT_EQ(named->fields().fogStart, 2.0f);
    EXPECT_EQ(named->fields().fogEnd, 20.0f);
    call("Fog.setFogType(b, 3) Fog.setFogStart(b, 4) Fog.setFogEnd(b, 8)");
    EXPECT_EQ(b->fields().fogType, 3u);
    EXPECT_EQ(b->fields().fogStart, 4.0f);
    EXPECT_EQ(b->fields().fogEnd, 8.0f);

    // The last fog of the list is the frame's fog.
    render();
    EXPECT_EQ(findRenderManager()->fog().start, 4.0f);
    EXPECT_EQ(findRenderManager()->fog().end, 8.0f);

    // Fog.destroy: out of the list, stale, removed after the next update.
    call("Fog.destroy(b)");
    // The list loses the fog at once while the node is just marked. The pointer b may still be
    // read here, but not after the update below has removed the node.
    EXPECT_EQ(m_air->fogs().count(), 2u);
    EXPECT_TRUE(b->isDestroyPending());
    // A setter on a stale handle does nothing and raises no error, hence the plain "ok".
    EXPECT_EQ(story().eval("try(Fog.setFogStart, b, 99)"), "ok");
    call("scene:update()");
    EXPECT_EQ(story().eval("scene:find('" + std::string(a->getName()) + "') ~= nil"), "true");
    render();
    EXPECT_EQ(findRenderManager()->fog().start, 2.0f) << "named is the last fog now";

    // Atmospherics.destroy stales its fogs; the fog nodes stay in the scene.
    const std::string aName = a->getName();
    call("Atmospherics.destroy(air)");
    EXPECT_EQ(story().eval("select('#', Atmospherics.createFog(air, 'late'))"), "0");
    call("Fog.setFogEnd(a, 77)");
    // Read through the C++ pointer: the node lives on, but the script's handle no longer reaches
    // it, so 77 was not stored.
    EXPECT_NE(a->fields().fogEnd, 77.0f);
    call("scene:update()");
    EXPECT_EQ(story().eval("scene:find('" + aName + "') ~= nil"), "true");
    EXPECT_EQ(story().eval("scene:find('mist') ~= nil"), "true");
    EXPECT_TRUE(story().frame());
}

TEST_F(LightBindingTest, AFogOfNoAtmosphericsIsLeftAloneByDestroy) {
    // handNode gives the script a fog that no createFog call has put in a list, which is the case
    // under test.
    SGFog* loose = test::handNode<SGFog>(story().L(), "loose", LApiFog::typeRecord(), "loose");
    ASSERT_NE(loose, nullptr);
    call("Fog.destroy(loose)");
    EXPECT_FALSE(loose->isDestroyPending());
    call("Fog.setFogStart(loose, 3)");
    EXPECT_EQ(loose->fields().fogStart, 3.0f) << "its handle stays";
}

TEST_F(LightBindingTest, ProjectorAnglesNearClampAndColour) {
    call("projector()");
    // The near distance is 0.001 here and again after orthoProjector, so the lower bound holds for
    // both kinds of projection.
    EXPECT_EQ(m_beam->camera().nearDistance(), 0.001f);
    EXPECT_FLOAT_EQ(m_beam->camera().farDistance(), 100.0f);
    EXPECT_FLOAT_EQ(m_beam->fields().verticalAngle, 1.0f);
    EXPECT_FLOAT_EQ(m_beam->fields().horizontalAngle, 1.0f);
    EXPECT_EQ(m_beam->camera().kind(), Camera::kindPerspective);
    EXPECT_EQ(m_beam->fields().color[0], 0.5f);
    EXPECT_EQ(m_beam->fields().color[1], 0.25f);
    EXPECT_EQ(m_beam->fields().color[2], 1.0f);
    call("orthoProjector()");
    EXPECT_EQ(m_beam->camera().kind(), Camera::kindOrthographic);
    EXPECT_EQ(m_beam->camera().nearDistance(), 0.001f);
    EXPECT_EQ(m_beam->camera().orthoBottom(), -2.0f);
    EXPECT_NE(story().eval("try(Projector.setProjectionPerspective, beam, 1, 2)").find("expected"),
              std::string::npos);
}

// A bad address after a good cookie: the projector keeps the first cookie and
// a handle holding it, so a collection cannot unload what it draws with.
TEST_F(LightBindingTest, AFailedCookieKeepsThePreviousCookieAndItsHandle) {
    call("Projector.setCookie(beam, 'story:cookies/red.dds')");
    TextureGL* first = m_beam->cookieTexture();
    ASSERT_NE(first, nullptr);
    // The address hash identifies the cookie, so comparing it after each bad address shows that
    // the handle was not swapped.
    const u32 uriHash = m_beam->cookie().getUriHash();
    // Among these are a path that climbs out of the story, an absolute path and an address with no
    // scheme before a colon.
    for (const char* bad : {"", "../escape.dds", "/etc/passwd", "nocolon.dds"}) {
        SCOPED_TRACE(bad);
        call(std::string("Projector.setCookie(beam, '") + bad + "')");
        EXPECT_TRUE(m_beam->cookie().isValid());
        EXPECT_EQ(m_beam->cookie().getUriHash(), uriHash);
    }
    ResourceManager* resources = getResourceManager();
    ASSERT_NE(resources, nullptr);
    resources->gc(-1.0f);
    // The same pointer after the collection shows that the projector's own handle kept the texture
    // loaded.
    EXPECT_EQ(m_beam->cookieTexture(), first);
    EXPECT_EQ(m_beam->cookie().getState(), static_cast<u32>(Resource::stateLoaded));
    call("projector()");
    render(); // the projector command binds its cookie
    EXPECT_TRUE(story().frame());
}

TEST_F(LightBindingTest, SetDepthLoadsAtOnceAndAStaleDepthDoesNothing) {
    call("Depth.setDepth(deep, 'story:depth/room.kld')");
    EXPECT_EQ(m_deep->depth().getState(), static_cast<u32>(Resource::stateLoaded)) << "before any update";
    DepthResource* depth = DepthResource::fromHandle(m_deep->depth(), false);
    ASSERT_NE(depth, nullptr);
    EXPECT_NE(depth->getMesh(), nullptr);
    render();

    EXPECT_NE(story().eval("try(Depth.setDepth, deep)").find("expected"), std::string::npos);
    lua_getglobal(story().L(), "deep");
    // Releasing the handle makes the script's object stale while the node itself stays, so m_deep
    // can still be read afterwards.
    releaseHandle(LApiDepth::popFromLua(story().L()).handle());
    call("Depth.setDepth(deep, 'story:depth/other.kld')");
    // The stale call never reached the node, so the first depth resource is still in place.
    EXPECT_EQ(DepthResource::fromHandle(m_deep->depth(), false), depth);
}

} // namespace
} // namespace kelvo
