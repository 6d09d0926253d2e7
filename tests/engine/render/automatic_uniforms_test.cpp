// The automatic uniforms: the per-view values and their counters, and what
// a program uploads of them.

#include "engine/core/hash.h"
#include "engine/core/timer.h"
#include "engine/render/automatic_uniforms.h"
#include "engine/render/camera.h"
#include "engine/render/display_device.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_target.h"
#include "engine/render/render_view.h"
#include "engine/render/shader.h"
#include "engine/render/texture.h"
#include "platform/android/input_manager.h"
#include "platform/android/sensor_backend.h"
#include "platform/android/sensor_manager.h"
#include "shader_packer.h"
#include "support/fake_clock.h"
#include "support/render_fixture.h"
#include "support/uniform_recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <memory>
#include <string>

namespace kelvo {
namespace {

// A backend with no sensors: the device's thread idles.
class NoSensors : public SensorBackend {
public:
    // With no sensor on offer and every enable or rate call answering -1, no events arise; what
    // remains of use is the pair pollAll() and wake().
    const BackendSensor* defaultSensor(i32) override { return nullptr; }
    bool createEventQueue() override { return true; }
    void destroyEventQueue() override {}
    i32 enableSensor(const BackendSensor*) override { return -1; }
    i32 disableSensor(const BackendSensor*) override { return -1; }
    i32 setEventRate(const BackendSensor*, i32) override { return -1; }
    i32 getEvents(SensorEvent*, u32) override { return 0; }
    // Blocks until wake() is called. The flag, not the notification, carries the signal: a wake
    // that comes before the wait starts is still seen, and a spurious wake-up goes back to sleep.
    // Clearing the flag uses up the wake, so several wakes before one poll count as one.
    i32 pollAll() override {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_woken.wait(lock, [this] { return m_wake; });
        m_wake = false;
        return kSensorPollWake;
    }
    // Sets the flag under the same mutex the waiter holds while testing it; otherwise the
    // notification could fall between its test and its sleep and be lost.
    void wake() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_wake = true;
        m_woken.notify_all();
    }
    u64 nowNanoseconds() override { return 0; }

private:
    std::mutex m_mutex;
    std::condition_variable m_woken;
    bool m_wake = false;
};

// Answers a set orientation and acceleration.
class SetSensors : public SensorDevice {
public:
    // The base class needs a backend, but the overrides below answer from the public fields
    // without asking it.
    SetSensors() : SensorDevice(new NoSensors()) {}
    bool isHeadTracking() override { return fusion; }
    Quaternion getOrientation() override { return orientation; }
    bool isSensorOn(u32 kind) override { return kind == kSensorAcceleration && accelerometer; }
    // Resets all the slots asked for, then fills the acceleration slot only if the array is long
    // enough to hold it. The values are written whatever the accelerometer flag says; that flag is
    // reported through isSensorOn().
    void copySamples(SensorSample* destination, u32 count) override {
        for (u32 i = 0; i < count; ++i) {
            destination[i] = SensorSample();
        }
        if (count > kSensorAcceleration) {
            destination[kSensorAcceleration].values[0] = 1.0f;
            destination[kSensorAcceleration].values[1] = 2.0f;
            destination[kSensorAcceleration].values[2] = 9.5f;
        }
    }
    bool fusion = false;
    bool accelerometer = false;
    Quaternion orientation;
};

class AutomaticUniformsTest : public test::RenderDeviceTest {
protected:
    // The automatic values are static and outlive a test, so they are reset both here and in
    // TearDown to keep one test's projectors, fog or pass id out of the next.
    void SetUp() override {
        test::RenderDeviceTest::SetUp();
        ServiceRegistry::init();
        AutomaticUniforms::resetValues();
    }
    void TearDown() override {
        ServiceRegistry::destroyAll();
        AutomaticUniforms::resetValues();
        test::RenderDeviceTest::TearDown();
    }

    // Builds a linked program around the given declarations. The use strings must mention every
    // uniform that a test wants to find, because a GLSL linker drops unused ones and they then
    // have no location. The vertex expression must be a vec4, as it is added to gl_Position.
    // Failures are reported with EXPECT, since ASSERT cannot be used in a function that returns a
    // value.
    std::unique_ptr<ShaderGL_ES2> program(const std::string& uniforms, const std::string& use,
                                          const std::string& fragmentUniforms = "",
                                          const std::string& fragmentUse = "vec4(1.0)") {
        const std::string vs = "attribute vec3 a_position;\n" + uniforms +
                               "void main() { gl_Position = vec4(a_position, 1.0) + " + use + "; }\n";
        const std::string fs = "precision mediump float;\n" + fragmentUniforms +
                               "void main() { gl_FragColor = " + fragmentUse + "; }\n";
        auto p = std::make_unique<ShaderGL_ES2>();
        std::string error;
        EXPECT_TRUE(tools::scanShader(vs, fs, "test:auto.shd", 0, p.get(), &error)) << error;
        EXPECT_TRUE(p->compile()) << p->getErrorText().text();
        return p;
    }

    // Searches the automatic uniforms first and then the others, so a test need not know which
    // list a name landed in. The -2 for an unknown name differs from GL's -1 for an inactive
    // uniform, and a check for 0 or more catches both.
    static int location(const ShaderGL_ES2& p, const char* name) {
        for (u32 i = 0; i < p.automaticCount(); ++i) {
            if (std::strcmp(p.automatic(i)->name.text(), name) == 0) {
                return p.automatic(i)->location;
            }
        }
        for (u32 i = 0; i < p.uniformCount(); ++i) {
            if (std::strcmp(p.uniform(i)->name.text(), name) == 0) {
                return p.uniform(i)->location;
            }
        }
        return -2;
    }
};

TEST_F(AutomaticUniformsTest, PerViewValuesUploadOncePerView) {
    test::FakeClock clock;
    auto p = program("uniform float u_time;\nuniform vec2 u_screenSize;\nuniform float u_lastPass;\n",
                     "vec4(u_time + u_screenSize.x + u_lastPass)");
    ASSERT_TRUE(p->isLinked()) << "u_lastPass compiles like any uniform";
    const int time = location(*p, "u_time");
    const int size = location(*p, "u_screenSize");
    const int last = location(*p, "u_lastPass");
    ASSERT_GE(time, 0);
    ASSERT_GE(size, 0);
    ASSERT_GE(last, 0);
    getGlobalTime()->update();
    // The clock moves 25 ms between two updates, so the main timer has passed zero before
    // setViewValues reads it, and a time that was never set cannot pass as correct.
    clock.advanceMicroseconds(25000);
    getGlobalTime()->update();
    RenderView view(m_device, "main");
    view.setSize(320, 200);
    test::UniformRecorder uploads;
    AutomaticUniforms::setViewValues(&view);
    p->bind();
    // The values must be set for the view before this call, and the program must be bound, since
    // glUniform calls write to the program in use.
    p->applyAutomaticUniforms();
    ASSERT_EQ(uploads.at(time).size(), 1u);
    EXPECT_EQ(uploads.at(time)[0].floats[0], getGlobalTime()->mainTimer()->seconds());
    EXPECT_GT(uploads.at(time)[0].floats[0], 0.0f);
    ASSERT_EQ(uploads.at(size).size(), 1u);
    EXPECT_EQ(uploads.at(size)[0].floats, (std::vector<float>{320.0f, 200.0f}));
    // The uniform is linked and has a location, but getValue() returns null for it, so there is
    // nothing to send.
    EXPECT_TRUE(uploads.at(last).empty());
    // A second draw in the view sends nothing again.
    p->applyAutomaticUniforms();
    // Still the two uploads of the first apply, one for the time and one for the size.
    EXPECT_EQ(uploads.uploads().size(), 2u);
    // The next view sends both again.
    AutomaticUniforms::setViewValues(&view);
    // Neither the clock nor the view's size has changed, so it is the counters raised by
    // setViewValues, not a comparison of values, that cause the new uploads.
    p->applyAutomaticUniforms();
    EXPECT_EQ(uploads.at(time).size(), 2u);
    EXPECT_EQ(uploads.at(size).size(), 2u);
    EXPECT_TRUE(uploads.at(last).empty());
}

TEST_F(AutomaticUniformsTest, ViewValuesFollowTheEyeThePointerAndTheConstants) {
    Camera source;
    RenderView view(m_device, "stereo");
    view.setSize(320, 200);
    StereoViewCamera* stereo = new StereoViewCamera(&source, RenderRect{0, 0, 320, 200}, 1);
    // The rectangles are the whole view, then eye 0 and eye 1. The eyes differ in size so that the
    // result shows which one was used: eye 1 gives 60 by 40 and an aspect of 60 / 40 = 1.5, eye 0
    // gives a width of 160.
    stereo->setViewports(RenderRect{0, 0, 320, 200}, RenderRect{0, 0, 160, 200}, RenderRect{160, 0, 60, 40});
    view.setStereoCamera(stereo, true);
    view.setEyeIndex(1);
    AutomaticUniforms::setViewValues(&view);
    const f32* size = static_cast<const f32*>(AutomaticUniforms::getValue(AU_SCREEN_SIZE, nullptr));
    EXPECT_EQ(size[0], 60.0f);
    EXPECT_EQ(size[1], 40.0f);
    EXPECT_EQ(*static_cast<const f32*>(AutomaticUniforms::getValue(AU_ASPECT_RATIO, nullptr)), 1.5f);
    EXPECT_EQ(*static_cast<const i32*>(AutomaticUniforms::getValue(AU_VIEW_INDEX, nullptr)), 1);
    view.setEyeIndex(0);
    AutomaticUniforms::setViewValues(&view);
    // The pointer fetched earlier is read again without another getValue(): it points at the
    // stored value, which setViewValues overwrites in place.
    EXPECT_EQ(size[0], 160.0f);
    u32 bits = 0;
    // Compares the exact bits, copied with memcpy so that a float is not read through an integer
    // pointer. 1.0f / 2.2f rounds to 3EE8BA2E, because 2.2f is slightly above 2.2; the float
    // nearest to the true 1/2.2 is one step higher, 3EE8BA2F, so a constant typed in decimal could
    // miss.
    std::memcpy(&bits, AutomaticUniforms::getValue(AU_INV_GAMMA, nullptr), 4);
    EXPECT_EQ(bits, 0x3EE8BA2Eu);
    EXPECT_FLOAT_EQ(*static_cast<const f32*>(AutomaticUniforms::getValue(AU_GAMMA, nullptr)), 2.2f);
    const f32* mid = static_cast<const f32*>(AutomaticUniforms::getValue(AU_VIEW_MID, nullptr));
    EXPECT_EQ(mid[0], 0.0f) << "no display yet";
    EXPECT_EQ(mid[1], 0.0f);
    EXPECT_EQ(AutomaticUniforms::getValue(AU_LAST_PASS, nullptr), nullptr);
    // The value that resetValues leaves before any setPassId call.
    EXPECT_EQ(*static_cast<const f32*>(AutomaticUniforms::getValue(AU_PASS_ID, nullptr)), -1.0f);

    // The pointer, corner to corner, with buttons 0 and 2.
    RenderView mono(m_device, "mono");
    mono.setSize(400, 300);
    InputManager* input = getInputManager();
    ASSERT_NE(input, nullptr);
    // Four floats: the pointer scaled to -1..1 across the view, then buttons 0 and 2 as 0 or 1.
    // The y axis is flipped, so the top left pixel position (0, 0) gives (-1, 1) and (400, 300) in
    // a 400 by 300 view gives (1, -1).
    const f32* mouse = static_cast<const f32*>(AutomaticUniforms::getValue(AU_MOUSE, nullptr));
    input->state()->pointerX = 0.0f;
    input->state()->pointerY = 0.0f;
    input->state()->buttonDown[0] = 1;
    AutomaticUniforms::setViewValues(&mono);
    EXPECT_EQ(std::vector<f32>(mouse, mouse + 4), (std::vector<f32>{-1.0f, 1.0f, 1.0f, 0.0f}));
    input->state()->pointerX = 400.0f;
    input->state()->pointerY = 300.0f;
    // The input state keeps its buttons between calls, so button 0 has to be released by hand
    // before button 2 is tested alone.
    input->state()->buttonDown[0] = 0;
    input->state()->buttonDown[2] = 1;
    AutomaticUniforms::setViewValues(&mono);
    EXPECT_EQ(std::vector<f32>(mouse, mouse + 4), (std::vector<f32>{1.0f, -1.0f, 0.0f, 1.0f}));
}

TEST_F(AutomaticUniformsTest, SensorValuesComeFromTheSensorManager) {
    SensorManager* sensors = getSensorManager();
    SetSensors device;
    sensors->setDevice(&device);
    RenderView view(m_device, "main");
    view.setSize(16, 16);
    const f32* rows = static_cast<const f32*>(AutomaticUniforms::getValue(AU_SENSOR_ORIENTATION, nullptr));
    const f32* accel = static_cast<const f32*>(AutomaticUniforms::getValue(AU_SENSOR_ACCEL, nullptr));
    // A 90-degree yaw, while fusion is off: the identity stays.
    quatFromAxisAngle(&device.orientation, Vector3{0.0f, 1.0f, 0.0f}, 1.5707964f);
    AutomaticUniforms::setViewValues(&view);
    // The device already holds the yaw, so an identity here shows that isHeadTracking() decides
    // whether the orientation is used.
    EXPECT_EQ(std::vector<f32>(rows, rows + 9), (std::vector<f32>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    device.fusion = true;
    AutomaticUniforms::setViewValues(&view);
    Matrix4 expected;
    quatToMatrix4(sensors->getSensorFusionOrientation(), &expected);
    for (u32 r = 0; r < 3; ++r) {
        for (u32 c = 0; c < 3; ++c) {
            // The uniform packs three floats to a row while the matrix has four, so the indices
            // drift apart: row 1, column 2 is rows[5] but expected[6].
            EXPECT_NEAR(rows[r * 3 + c], expected[r * 4 + c], 1e-6f) << r << c;
        }
    }
    // A yaw moves x into z: row 0 is (0, 0, +-1), row 1 stays (0, 1, 0).
    EXPECT_NEAR(std::fabs(rows[2]), 1.0f, 1e-6f);
    EXPECT_NEAR(rows[4], 1.0f, 1e-6f);
    EXPECT_NEAR(rows[0], 0.0f, 1e-6f);
    EXPECT_EQ(accel[2], 0.0f) << "accelerometer off";
    device.accelerometer = true;
    // The manager takes the device's samples in its own update, so that must run before
    // setViewValues for the new acceleration to be seen.
    sensors->update();
    AutomaticUniforms::setViewValues(&view);
    EXPECT_EQ(std::vector<f32>(accel, accel + 3), (std::vector<f32>{1.0f, 2.0f, 9.5f}));
    // The device is a local of this test, so the manager must let go of its address before the
    // body ends.
    sensors->setDevice(nullptr);
}

TEST_F(AutomaticUniformsTest, ProjectorsTextureTransformsFogAndPass) {
    Matrix4 view;
    // Matrices are row-major with the translation in elements 3, 7 and 11, so this moves x by 1,
    // and world[7] below moves y by 3.
    view[3] = 1.0f;
    Matrix4 projection;
    projection[0] = 2.0f;
    // One more projector than fits: the fifth is dropped, and the count and the sampler block both
    // stay at 4.
    for (u32 i = 0; i < 5; ++i) {
        AutomaticUniforms::addProjector(Vector4{1.0f, 1.0f, 1.0f, 1.0f}, view, projection, nullptr, 0x40AB);
    }
    u32 version = 0;
    EXPECT_EQ(*static_cast<const i32*>(AutomaticUniforms::getValue(AU_PROJECTOR_COUNT, &version)), 4);
    const SamplerBlock* maps = static_cast<const SamplerBlock*>(AutomaticUniforms::getValue(AU_PROJECTOR_MAP, nullptr));
    EXPECT_EQ(maps->count, 4u);
    Matrix4 world;
    world[7] = 3.0f;
    // The matrices depend on the object drawn, so this is called after the projectors are
    // collected and before the product is read.
    AutomaticUniforms::setProjectorObject(world);
    const Matrix4* wvp = static_cast<const Matrix4*>(AutomaticUniforms::getValue(AU_PROJECTOR_WVP_MATRIX, nullptr));
    // projection x view x world: x doubled after the move by 1, y moved by 3.
    EXPECT_EQ(wvp[3][3], 2.0f);
    EXPECT_EQ(wvp[3][7], 3.0f);
    // The next view collects anew.
    RenderView v(m_device, "v");
    AutomaticUniforms::setViewValues(&v);
    u32 later = 0;
    EXPECT_EQ(*static_cast<const i32*>(AutomaticUniforms::getValue(AU_PROJECTOR_COUNT, &later)), 0);
    // The count fell from 4 to 0, and the counter must change with it, or a program would keep the
    // old 4 it had uploaded.
    EXPECT_NE(later, version);

    AutomaticUniforms::setTextureTransform(1, 2.0f, 3.0f, 0.5f, 0.25f, 0.0f);
    const f32* unit1 = AutomaticUniforms::textureTransform(1);
    // Two rows of three: scale 2 and offset 0.5 for x, scale 3 and offset 0.25 for y. The -0.0f
    // needs no exact sign, as it compares equal to 0.0f.
    EXPECT_EQ(std::vector<f32>(unit1, unit1 + 6), (std::vector<f32>{2.0f, 0.0f, 0.5f, -0.0f, 3.0f, 0.25f}));
    AutomaticUniforms::resetTextureTransform(1);
    // Unit 1 is back to the identity after its reset, and the other units were never touched by
    // the change to it.
    for (u32 unit : {0u, 1u, 2u, 3u}) {
        const f32* rows = AutomaticUniforms::textureTransform(unit);
        EXPECT_EQ(std::vector<f32>(rows, rows + 6), (std::vector<f32>{1, 0, 0, 0, 1, 0})) << unit;
    }
    FogState fog;
    fog.color[0] = 0.5f;
    fog.start = 3.0f;
    fog.end = 9.0f;
    AutomaticUniforms::setFog(fog);
    EXPECT_EQ(*static_cast<const f32*>(AutomaticUniforms::getValue(AU_FOG_END, nullptr)), 9.0f);
    FogDescription node;
    node.color[1] = 0.25f;
    node.start = 2.0f;
    node.end = 4.0f;
    FogState fromNode;
    AutomaticUniforms::fogFromNode(&fromNode, node);
    EXPECT_EQ(fromNode.color[1], 0.25f);
    // The node only had its green set here; the fog state comes out opaque.
    EXPECT_EQ(fromNode.color[3], 1.0f);
    EXPECT_EQ(fromNode.end, 4.0f);
    AutomaticUniforms::setPassId(2.0f);
    EXPECT_EQ(*static_cast<const f32*>(AutomaticUniforms::getValue(AU_PASS_ID, nullptr)), 2.0f);
}

TEST_F(AutomaticUniformsTest, AGlobalTextureReachesASameNamedSamplerAtEveryApply) {
    auto p = program("", "vec4(0.0)", "uniform sampler2D u_sceneColor; // material\n",
                     "texture2D(u_sceneColor, vec2(0.5))");
    const int sampler = location(*p, "u_sceneColor");
    ASSERT_GE(sampler, 0);
    const u8 texel[4] = {1, 2, 3, 4};
    Image image(1, 1, 0, PF_RGBA8, Image::Type2D, 1, 1, texel, 4);
    TextureGL* texture = m_device->createTexture(image);
    ASSERT_NE(texture, nullptr);
    test::UniformRecorder uploads;
    p->bind();
    p->applyAutomaticUniforms();
    EXPECT_TRUE(uploads.at(sampler).empty()) << "no global textures yet";
    // The texture is filed under the hash of the uniform's name, so the string must match the
    // shader's declaration exactly.
    AutomaticUniforms::setGlobalTexture(fnv1aHash("u_sceneColor"), texture);
    p->applyAutomaticUniforms();
    p->applyAutomaticUniforms();
    // Two applies, two uploads: a global texture is sent at each apply and not once per view like
    // the counted values.
    EXPECT_EQ(uploads.at(sampler).size(), 2u);
    // Also takes the texture out of the table before it is destroyed below, so no deleted pointer
    // stays behind.
    AutomaticUniforms::clearGlobalTextures();
    p->applyAutomaticUniforms();
    EXPECT_EQ(uploads.at(sampler).size(), 2u);
    m_device->destroyTexture(texture);
}

TEST_F(AutomaticUniformsTest, ParametersWhoseKindOrSizeDoesNotFitTheirValueGetNothingPastIt) {
    // The story's file gives each uniform its kind and size: a sampler named
    // like a float, a longer array than the value holds, a vector larger
    // than the value's element.
    auto p = program("uniform vec4 u_lightColor[8];\nuniform vec4 u_gamma;\nuniform vec2 u_lightPosition[12];\n",
                     "u_lightColor[7] + u_gamma + vec4(u_lightPosition[11], 0.0, 0.0)",
                     "uniform sampler2D u_time;\n", "texture2D(u_time, vec2(0.5))");
    const int time = location(*p, "u_time");
    const int colour = location(*p, "u_lightColor");
    const int gamma = location(*p, "u_gamma");
    const int position = location(*p, "u_lightPosition");
    ASSERT_GE(time, 0);
    ASSERT_GE(colour, 0);
    ASSERT_GE(gamma, 0);
    ASSERT_GE(position, 0);
    LightSet lights;
    // Only two lights are in use, yet four colours are uploaded below: the size of the stored
    // value sets the limit, not the light count.
    lights.count = 2;
    AutomaticUniforms::setLights(lights);
    test::UniformRecorder uploads;
    p->bind();
    p->applyAutomaticUniforms();
    EXPECT_TRUE(uploads.at(time).empty()) << "a float read as textures";
    EXPECT_TRUE(uploads.at(gamma).empty()) << "a vec4 over one float";
    ASSERT_EQ(uploads.at(colour).size(), 1u);
    EXPECT_EQ(uploads.at(colour)[0].count, 4) << "the four colours the value holds";
    ASSERT_EQ(uploads.at(position).size(), 1u);
    // The value holds 64 bytes and a vec2 takes 8, so 8 elements fit; the 12 declared would have
    // read 96 bytes.
    EXPECT_EQ(uploads.at(position)[0].count, 8) << "64 bytes as vec2s";
}

} // namespace
} // namespace kelvo
