// The head-mounted display handler over the Java viewer stand-in, on the JVM:
// the worked example's fields and viewports, the fall-backs without
// answers, bad viewer numbers, the transposed projection, the lens inverse,
// and the lens display that owns the handler.

#include "platform/android/head_mounted_display_handler.h"

#include "engine/core/service.h"
#include "engine/render/display_device.h"
#include "engine/render/render_manager.h"
#include "support/hmd_double.h"
#include "support/jvm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// The Java methods whose answers a test can replace. A name that is set by a test but absent here
// would keep its value into the next test, as clearProperties walks only this list.
const char* const kProperties[] = {
    "queryDisplay",          "getScreenWidthInMeters",    "getScreenHeightInMeters", "getVerticalLensOffsetInMeters",
    "getScreenToLensDistance", "getInterLensDistance",    "getDistortionCoefficients", "getEyeMaxFOV",
    "getEyeProjection",      "hasHeadTracking"};

DisplayDescription lensDescription(u32 width, u32 height) {
    DisplayDescription d;
    d.type = DT_LENS_STEREO;
    d.width = width;
    d.height = height;
    return d;
}

// The lens display owns the handler under test, and the handler answers queries only while that
// display is the render manager's current one. SetUp therefore builds the display first, borrows
// the handler from it and then makes the display current.
class HmdHandlerTest : public test::JvmTest {
protected:
    void SetUp() override {
        JvmTest::SetUp();
        ServiceRegistry::init();
        clearProperties();
        callStatic("clearRecords");
        m_display = std::make_unique<LensStereoDisplay>(lensDescription(1920, 1080));
        m_display->init(nullptr);
        // Borrowed from the display: the pointer is valid until m_display is reset.
        m_handler = m_display->getHeadMountedDisplay();
        ASSERT_NE(m_handler, nullptr);
        getRenderManager()->setCurrentDisplay(m_display.get());
    }
    void TearDown() override {
        // The manager holds a plain pointer, so it has to let go of the display before the display
        // is deleted.
        if (RenderManager* manager = findRenderManager()) {
            manager->setCurrentDisplay(nullptr);
        }
        m_display.reset();
        ServiceRegistry::destroyAll();
        // These calls go through JNI and so come before the base class takes down its part.
        clearProperties();
        callStatic("clearRecords");
        JvmTest::TearDown();
    }

    static void set(const char* method, const std::string& value) {
        test::setJavaProperty((std::string("kelvo.hmd.") + method).c_str(), value.c_str());
    }
    void clearProperties() {
        for (const char* p : kProperties) {
            set(p, "");
        }
    }
    // A static void or String method of the stand-in.
    std::string callStatic(const char* method, bool text = false) {
        jclass cls = env()->FindClass("com/nuvrel/android/kelvo/common/HeadMountedDisplayHandler");
        EXPECT_FALSE(env()->ExceptionCheck());
        std::string out;
        if (text) {
            jmethodID id = env()->GetStaticMethodID(cls, method, "()Ljava/lang/String;");
            auto s = static_cast<jstring>(env()->CallStaticObjectMethod(cls, id));
            if (env()->ExceptionCheck() || s == nullptr) {
                ADD_FAILURE() << method << " threw or gave null";
                // Hardly any JNI call is allowed while an exception is pending, so it is cleared
                // before the test goes on.
                env()->ExceptionClear();
                return out;
            }
            const char* chars = env()->GetStringUTFChars(s, nullptr);
            // Copied before the release, after which the characters no longer belong to us.
            out = chars;
            env()->ReleaseStringUTFChars(s, chars);
            env()->DeleteLocalRef(s);
        } else {
            jmethodID id = env()->GetStaticMethodID(cls, method, "()V");
            env()->CallStaticVoidMethod(cls, id);
        }
        EXPECT_FALSE(env()->ExceptionCheck());
        env()->DeleteLocalRef(cls);
        return out;
    }

    struct Viewports {
        i32 v[2][2][4]; // [eye][renderTarget][x y w h]
        // The struct is nothing but i32 values without padding, so comparing the bytes compares
        // the numbers.
        bool operator==(const Viewports& o) const { return std::memcmp(v, o.v, sizeof(v)) == 0; }
    };
    Viewports viewports() {
        Viewports out;
        for (u32 eye = 0; eye < 2; ++eye) {
            for (u32 rt = 0; rt < 2; ++rt) {
                out.v[eye][rt][0] = m_handler->getViewportX(eye, rt != 0);
                out.v[eye][rt][1] = m_handler->getViewportY(eye, rt != 0);
                out.v[eye][rt][2] = m_handler->getViewportWidth(eye, rt != 0);
                out.v[eye][rt][3] = m_handler->getViewportHeight(eye, rt != 0);
            }
        }
        return out;
    }

    // Declared before the display: it is in place before SetUp builds the display and is destroyed
    // after it.
    test::HmdFactoryGuard m_factory{true};
    std::unique_ptr<LensStereoDisplay> m_display;
    HeadMountedDisplayHandler* m_handler = nullptr;
};

TEST_F(HmdHandlerTest, TheWorkedExampleGivesItsFieldsAndViewports) {
    ASSERT_TRUE(m_handler->queryDisplay());
    // Each angle is the arctangent of a distance on the screen over the 0.04 m from screen to
    // lens. Half of the 0.11 m width is 0.055 m, and the lens sits 0.03 m from the middle: the
    // inner edge gives 0.03 / 0.04 = 0.75, the outer one 0.025 / 0.04 = 0.625. Vertically it is
    // 0.031 / 0.04 = 0.775 both ways.
    const FieldOfView screen = m_handler->getEyeFov(0, false);
    EXPECT_NEAR(screen.angles[2], std::atan(0.625f), 1e-6f) << "eye 0 left, the outer edge";
    EXPECT_NEAR(screen.angles[3], std::atan(0.75f), 1e-6f) << "eye 0 right, the inner edge";
    EXPECT_NEAR(screen.angles[0], std::atan(0.775f), 1e-6f);
    EXPECT_NEAR(screen.angles[1], std::atan(0.775f), 1e-6f);
    // Eye 1 is the mirror image: its inner edge is on the left.
    const FieldOfView right = m_handler->getEyeFov(1, false);
    EXPECT_NEAR(right.angles[2], std::atan(0.75f), 1e-6f);
    EXPECT_NEAR(right.angles[3], std::atan(0.625f), 1e-6f);
    const Viewports v = viewports();
    // The tangents add up to 1.375 across and 1.55 down. Times 698.18 and 696.77 pixels per unit
    // that is 960 x 1080, half the screen for each eye.
    EXPECT_EQ(std::vector<i32>(v.v[0][0], v.v[0][0] + 4), (std::vector<i32>{0, 0, 960, 1080}));
    EXPECT_EQ(std::vector<i32>(v.v[1][0], v.v[1][0] + 4), (std::vector<i32>{960, 0, 960, 1080}));
    // Without distortion both passes agree, and the targets are the screen sizes.
    for (u32 eye = 0; eye < 2; ++eye) {
        EXPECT_EQ(std::vector<i32>(v.v[eye][1], v.v[eye][1] + 4), (std::vector<i32>{0, 0, 960, 1080})) << eye;
        const FieldOfView a = m_handler->getEyeFov(eye, false);
        const FieldOfView b = m_handler->getEyeFov(eye, true);
        for (u32 k = 0; k < 4; ++k) {
            EXPECT_FLOAT_EQ(a.angles[k], b.angles[k]);
        }
    }
    EXPECT_EQ(m_handler->getRenderTargetWidth(), 960);
    EXPECT_EQ(m_handler->getRenderTargetHeight(), 1080);
    // The lens centre is a fraction of the viewport measured from its left edge: the left tangent
    // over the sum of both, about 0.4545.
    EXPECT_FLOAT_EQ(m_handler->getLensCenterX(0, false), 0.625f / 1.375f);
    EXPECT_FLOAT_EQ(m_handler->getLensCenterY(0, false), 0.5f);
    EXPECT_TRUE(m_handler->hasFixedRenderSize());
    EXPECT_TRUE(m_handler->isAvailable());
    EXPECT_EQ(std::string(m_handler->getDeviceName().text()), "Desktop viewer");
    // The eye index outside 0 and 1: zero viewports and the maximum field.
    EXPECT_EQ(m_handler->getViewportWidth(2, false), 0);
    EXPECT_EQ(m_handler->getViewportX(2, true), 0);
    // This is pi / 3, or 60 degrees.
    EXPECT_NEAR(m_handler->getEyeFov(2, false).angles[0], 1.0471976f, 1e-6f);
}

// The scales: pixels per unit of tangent, 1920 / 0.11 x 0.04 = 698.18 and
// 1080 / 0.062 x 0.04 = 696.77, seen through a narrower maximum field.
TEST_F(HmdHandlerTest, AMaximumFieldNarrowerThanTheScreenLimitsTheViewports) {
    set("getEyeMaxFOV", "0.5,0.5,0.5,0.5");
    ASSERT_TRUE(m_handler->queryDisplay());
    // tan(0.5) is 0.5463, less than the 0.625, 0.75 and 0.775 of the screen edges, so the maximum
    // field decides on all four sides.
    const f64 t = std::tan(0.5);
    const Viewports v = viewports();
    // Adding 0.49999997 and cutting off rounds to the nearest pixel, with an exact half going
    // down. The width is 762.84, so 763; the height 761.30, so 761; the left edge (0.625 - 0.5463)
    // x 698.18 = 54.95, so 55.
    EXPECT_EQ(v.v[0][0][2], static_cast<i32>(2 * t * (1920.0 / 0.11 * 0.04) + 0.49999997));
    EXPECT_EQ(v.v[0][0][3], static_cast<i32>(2 * t * (1080.0 / 0.062 * 0.04) + 0.49999997));
    EXPECT_EQ(v.v[0][0][0], static_cast<i32>((0.625 - t) * (1920.0 / 0.11 * 0.04) + 0.49999997));
    EXPECT_NEAR(m_handler->getEyeFov(0, true).angles[0], 0.5f, 1e-6f);
}

TEST_F(HmdHandlerTest, WithoutAnswersTheFallBacksHold) {
    set("getEyeMaxFOV", "null");
    // The getters ask Java directly, so no queryDisplay is needed first. The fall-back of
    // 0.4363323 is 25 degrees for each side.
    const FieldOfView fov = m_handler->getEyeMaxFOV(0);
    for (f32 a : fov.angles) {
        EXPECT_NEAR(a, 0.4363323f, 1e-6f);
    }
    set("getEyeMaxFOV", "1,1,1");
    EXPECT_NEAR(m_handler->getEyeMaxFOV(1).angles[3], 0.4363323f, 1e-6f) << "three floats are no answer";
    set("getDistortionCoefficients", "0.5,0.5");
    // Filled with 9 beforehand, so the fall-back has to write all four numbers itself. An array of
    // the wrong length is dropped whole, and its 0.5 values must not show up.
    f32 c[4] = {9, 9, 9, 9};
    m_handler->getDistortionCoefficients(c);
    EXPECT_EQ(std::vector<f32>(c, c + 4), (std::vector<f32>{0, 0, 0, 1}));
    set("getEyeProjection", "null");
    const Matrix4 identity;
    EXPECT_EQ(std::memcmp(m_handler->getEyeProjection(0, 0.1f, 10.0f).m, identity.m, sizeof(identity.m)), 0);
    set("getEyeProjection", "1,2,3");
    EXPECT_EQ(std::memcmp(m_handler->getEyeProjection(0, 0.1f, 10.0f).m, identity.m, sizeof(identity.m)), 0);
    EXPECT_EQ(std::memcmp(m_handler->getEyeTransform(0).m, identity.m, sizeof(identity.m)), 0);
}

TEST_F(HmdHandlerTest, TheEyeProjectionArrivesTransposed) {
    for (u32 eye = 0; eye < 2; ++eye) {
        const Matrix4 m = m_handler->getEyeProjection(eye, 0.1f, 100.0f);
        for (u32 r = 0; r < 4; ++r) {
            for (u32 c = 0; c < 4; ++c) {
                EXPECT_EQ(m.m[r * 4 + c], static_cast<f32>(100 * eye + 4 * c + r)) << r << "," << c;
            }
        }
    }
}

TEST_F(HmdHandlerTest, AFailedQueryOrAnotherCurrentDisplayChangesNothing) {
    ASSERT_TRUE(m_handler->queryDisplay());
    const Viewports before = viewports();
    set("getScreenWidthInMeters", "0.2");
    set("queryDisplay", "false");
    // The screen width was changed as well, so a query that stored anything before failing would
    // show in the viewports.
    EXPECT_FALSE(m_handler->queryDisplay());
    EXPECT_TRUE(viewports() == before);
    set("queryDisplay", "");
    DisplayDescription mono;
    mono.width = 1920;
    mono.height = 1080;
    std::unique_ptr<DisplayDevice> other(createDisplayDevice(mono));
    getRenderManager()->setCurrentDisplay(other.get());
    EXPECT_FALSE(m_handler->queryDisplay()) << "a mono display is current";
    getRenderManager()->setCurrentDisplay(m_display.get());
    EXPECT_TRUE(viewports() == before);
    EXPECT_TRUE(m_handler->queryDisplay());
    // This gives the earlier comparisons their meaning: the same 0.2 m, once accepted, does change
    // the result. The scale drops to 1920 / 0.2 x 0.04 = 384 pixels per unit, and the outer edge
    // moves to (0.1 - 0.03) / 0.04 = 1.75.
    EXPECT_FALSE(viewports() == before) << "the wider screen reaches the viewports";
}

// A missing answer reads as 0; with it, or with non-finite numbers, the
// scales would be infinite. The query answers false and keeps its results.
TEST_F(HmdHandlerTest, ViewerNumbersThatAreNotPositiveAndFiniteAreRefused) {
    ASSERT_TRUE(m_handler->queryDisplay());
    const Viewports before = viewports();
    struct Case {
        const char* method;
        const char* value;
    };
    // The last rows also hold finite numbers that are of no use: a height of 1e-30 gives a scale
    // of about 4.3e31, and an offset of 1e30 a tangent of about 2.5e31, both far beyond an i32
    // pixel count.
    const Case cases[] = {{"getScreenWidthInMeters", "0"},     {"getScreenHeightInMeters", "0"},
                          {"getScreenToLensDistance", "0"},    {"getScreenWidthInMeters", "-0.11"},
                          {"getScreenWidthInMeters", "NaN"},   {"getScreenToLensDistance", "Infinity"},
                          {"getScreenHeightInMeters", "1e-30"}, {"getInterLensDistance", "NaN"},
                          {"getVerticalLensOffsetInMeters", "1e30"}};
    // Each value is put back after its turn, so exactly one number is bad at a time and the label
    // names the culprit.
    for (const Case& c : cases) {
        set(c.method, c.value);
        EXPECT_FALSE(m_handler->queryDisplay()) << c.method << " " << c.value;
        EXPECT_TRUE(viewports() == before) << c.method << " " << c.value;
        set(c.method, "");
    }
    // A refusal leaves nothing behind that would block the next good query.
    EXPECT_TRUE(m_handler->queryDisplay());
}

TEST_F(HmdHandlerTest, TheLensInverseIsBoundedAndUndoesTheDistortion) {
    const f32 c[4] = {0.0f, 0.1f, 0.2f, 1.0f};
    for (f32 r = 0.0f; r <= 2.0f; r += 0.05f) {
        // Distorting and then undistorting has to return the radius to within 1e-4 over the whole
        // range.
        EXPECT_NEAR(lensUndistort(c, lensDistort(c, r)), r, 1e-4f) << r;
    }
    // A flat curve (f(a) - f(b) = 0) and non-finite input end at once.
    const f32 flat[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    EXPECT_TRUE(std::isfinite(lensUndistort(flat, 0.5f)));
    // Huge coefficients of opposite sign may give any result at all, so it is thrown away. What
    // counts is that the call returns.
    const f32 wild[4] = {0.0f, -1e30f, 1e30f, -1.0f};
    (void)lensUndistort(wild, 0.7f);
    (void)lensUndistort(c, NAN);
    // With distortion the render pass widens the field it needs.
    set("getDistortionCoefficients", "0,0.1,0.2,1");
    ASSERT_TRUE(m_handler->queryDisplay());
    EXPECT_GT(m_handler->getViewportWidth(0, true), m_handler->getViewportWidth(0, false));
    EXPECT_GT(m_handler->getEyeFov(0, true).angles[2], m_handler->getEyeFov(0, false).angles[2]);
    set("getDistortionCoefficients", "0,0,0,0");
    const bool answered = m_handler->queryDisplay();
    // All-zero coefficients may be accepted or refused. If they are accepted, the width must at
    // least not be negative.
    if (answered) {
        EXPECT_GE(m_handler->getViewportWidth(0, true), 0);
    }
}

// The lens display over this handler and the stand-in: its resize queries
// the viewer, its eye viewports are the handler's, its coefficients and head
// tracking come from Java.
TEST_F(HmdHandlerTest, TheLensDisplayReadsTheViewerThroughTheHandler) {
    set("getDistortionCoefficients", "0,0.24,0.22,1");
    // The test never calls queryDisplay itself: the viewports below can only come from the query
    // that resize makes.
    m_display->resize(1920, 1080);
    EXPECT_EQ(m_display->eyeViewport(0), (RenderRect{0, 0, 960, 1080}));
    EXPECT_EQ(m_display->eyeViewport(1), (RenderRect{960, 0, 960, 1080}));
    EXPECT_TRUE(m_display->hasFixedRenderSize());
    // The coefficients are read after activate, and their places match the text set above: 0.24 is
    // index 1 and 0.22 is index 2.
    m_display->activate();
    EXPECT_FLOAT_EQ(m_display->coefficients()[1], 0.24f);
    EXPECT_FLOAT_EQ(m_display->coefficients()[2], 0.22f);
    EXPECT_TRUE(m_handler->hasHeadTracking());
    // Having head tracking and running it are separate: the viewer offers it, but nothing runs
    // until startHeadTracking.
    EXPECT_FALSE(m_handler->isHeadTrackingActive());
    m_handler->startHeadTracking();
    EXPECT_TRUE(m_handler->isHeadTrackingActive());
    // Deactivating the display also stops the tracking that was started through its handler.
    m_display->deactivate();
    EXPECT_FALSE(m_handler->isHeadTrackingActive());
    // The record was cleared in SetUp, so it holds exactly one start and one stop, parted by the
    // character 1. An octal escape takes at most three digits, so the text after it is not
    // swallowed.
    EXPECT_EQ(callStatic("callsText", true), std::string("startHeadTracking\001stopHeadTracking"));
}

} // namespace
} // namespace kelvo
