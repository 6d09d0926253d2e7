#include "platform/android/input_manager.h"

#include "engine/core/engine_core.h"
#include "platform/android/touch_input.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kelvo {
namespace {

// The engine object with a source of the test's own, as the host's load
// hands over the static one.
class InputTest : public test::TempDirTest {
protected:
    void SetUp() override {
        test::TempDirTest::SetUp();
        m_engine = new EngineCore();
        EngineSettings settings;
        settings.m_inputSource = &m_source;
        *m_engine = settings;
        EngineCore::setInstance(m_engine);
    }
    void TearDown() override {
        EngineCore::setInstance(nullptr);
        delete m_engine;
        test::TempDirTest::TearDown();
    }

    // What the message layer makes of each touch message.
    void down(u32 slot, f32 x, f32 y, i64 t = 0) {
        m_source.setOrder(0, slot);
        m_source.update(slot, t, TouchBegan, x, y);
    }
    void move(u32 slot, f32 x, f32 y, i64 t = 0) { m_source.update(slot, t, TouchMoved, x, y); }
    void up(u32 slot, f32 x, f32 y, i64 t = 0) {
        m_source.setOrder(0, 0);
        m_source.update(slot, t, TouchEnded, x, y);
    }
    void frame() {
        m_input.update();
        InputManager::endFrame();
    }

    TouchInputSource m_source;
    InputManager m_input;
    EngineCore* m_engine = nullptr;
};

TEST_F(InputTest, ACreatedSnapshotIsClearedWithItsKeySetShapes) {
    const InputState* s = m_input.state();
    EXPECT_EQ(s->keysDown.wordCount, 3u);
    EXPECT_EQ(s->keysPressed.lastWordMask, 0x7FFu);
    EXPECT_EQ(s->touchCount, 0u);
    EXPECT_EQ(s->touches[4].phase, 0u);
    EXPECT_EQ(m_source.touch(4).phase, TouchEnded); // the source starts with every slot up
    EXPECT_EQ(m_input.getType()->name(), std::string("InputManager"));
    EXPECT_EQ(m_input.getType()->parent(), IService::typeRecord());
}

TEST_F(InputTest, DownMoveThenStillFrames) {
    down(0, 10, 20, 1000);
    move(0, 15, 20, 1008);
    frame();
    const TouchPoint* t = m_input.getTouch(0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->phase, TouchMoved);
    EXPECT_FLOAT_EQ(t->dx, 5.0f);
    EXPECT_FLOAT_EQ(t->dy, 0.0f);
    EXPECT_FLOAT_EQ(t->dt, 8.0f);
    EXPECT_EQ(t->downThisFrame, 1u);
    EXPECT_EQ(m_input.getMouseButton(0), 1);
    EXPECT_EQ(m_input.getButtonMask(), 1u);
    f32 x = 0, y = 0;
    m_input.getMousePosition(&x, &y);
    EXPECT_FLOAT_EQ(x, 15.0f);
    EXPECT_FLOAT_EQ(y, 20.0f);
    EXPECT_FALSE(m_input.isMouseMoving()); // the button was not down at the frame before

    frame();
    t = m_input.getTouch(0);
    EXPECT_EQ(t->phase, TouchStationary);
    EXPECT_FLOAT_EQ(t->dx, 0.0f);
    EXPECT_EQ(t->downThisFrame, 0u); // the frame ended
    EXPECT_EQ(m_input.getMouseDblClick(0), 1); // stationary counts
    EXPECT_TRUE(m_input.isMouseMoving());    // down in both snapshots

    move(0, 18, 24, 1030);
    frame();
    m_input.getMouseDelta(&x, &y);
    EXPECT_FLOAT_EQ(x, 3.0f);
    EXPECT_FLOAT_EQ(y, 4.0f);

    // After the last lift: released once, and the delta stays.
    up(0, 18, 24, 1040);
    frame();
    EXPECT_EQ(m_input.getTouchCount(), 0u);
    EXPECT_EQ(m_input.state()->buttonReleased[0], 1);
    EXPECT_EQ(m_input.getMouseButton(0), 0);
    EXPECT_EQ(m_input.getTouch(0), nullptr);
    m_input.getMouseDelta(&x, &y);
    EXPECT_FLOAT_EQ(x, 3.0f);
    EXPECT_FLOAT_EQ(y, 4.0f);
    frame();
    EXPECT_EQ(m_input.state()->buttonReleased[0], 0);
}

TEST_F(InputTest, OutOfRangeSlotsOrdersAndQueries) {
    down(11, 1, 2); // ignored, though order[0] now names it
    EXPECT_EQ(m_source.downCount(), 0u);
    m_source.setOrder(12, 3); // ignored
    frame();
    EXPECT_EQ(m_input.getTouchCount(), 0u);

    up(2, 0, 0); // an up on an up slot
    EXPECT_EQ(m_source.downCount(), 0u);

    // A slot down with order[0] naming no slot: counted, not copied to the pointer.
    m_source.update(1, 0, TouchBegan, 5, 5);
    m_source.setOrder(0, 10);
    frame();
    EXPECT_EQ(m_input.getTouchCount(), 1u);
    EXPECT_EQ(m_input.getTouch(0), nullptr);
    EXPECT_EQ(m_input.getMouseButton(0), 0);

    EXPECT_EQ(m_input.getMouseButton(3), 0);
    EXPECT_EQ(m_input.getMouseDblClick(7), 0);
    EXPECT_FALSE(m_input.isKeyDown(96, 0));
    EXPECT_FALSE(m_input.wasKeyPressed(0xFFFFFFFF, 0));
    EXPECT_FALSE(m_input.anyKeyDown());
    EXPECT_FALSE(m_input.anyKeyReleased());
    EXPECT_EQ(m_input.getMouseWheelDelta(), 0);
    EXPECT_EQ(m_input.getModifiers(), 0u);
}

TEST_F(InputTest, KeyQueriesNeedEveryModifierOfTheMask) {
    InputState* s = m_input.state();
    s->keysPressed.words[1] = 1u << 14; // key 46
    s->modifiers = 0x5;
    EXPECT_TRUE(m_input.wasKeyPressed(46, 0));
    EXPECT_TRUE(m_input.wasKeyPressed(46, 0x4));
    EXPECT_FALSE(m_input.wasKeyPressed(46, 0x6));
    EXPECT_FALSE(m_input.wasKeyPressed(47, 0));
    EXPECT_FALSE(m_input.isKeyDown(46, 0));
    EXPECT_TRUE(m_input.anyKeyPressed());
}

TEST_F(InputTest, TwoFingersLeaveTheSecondOrderEntryAtSlotZero) {
    down(0, 1, 1);
    down(1, 2, 2);
    frame();
    EXPECT_EQ(m_input.getTouchCount(), 2u);
    EXPECT_EQ(m_input.getTouch(0)->id, 1u); // order[0] is the newest down
    EXPECT_EQ(m_input.getTouch(1)->id, 0u); // order[1] is never written
    EXPECT_EQ(m_input.getTouch(2), nullptr);
}

TEST_F(InputTest, ANewTouchStartsWithNoMovementAndNoElapsedTime) {
    down(3, 10, 10, 100);
    move(3, 40, 50, 110);
    frame();
    move(3, 45, 52, 115);
    up(3, 45, 52, 145); // 30 ms after the move: dt 35 stays in the slot
    frame();
    down(3, 90, 90, 200);
    EXPECT_FLOAT_EQ(m_source.touch(3).dt, 0.0f);
    EXPECT_FLOAT_EQ(m_source.touch(3).dx, 0.0f);
    EXPECT_FLOAT_EQ(m_source.touch(3).dy, 0.0f);
    frame();
    EXPECT_FLOAT_EQ(m_input.getTouch(0)->dt, 0.0f);
    EXPECT_FLOAT_EQ(m_input.getTouch(0)->x, 90.0f);
}

TEST_F(InputTest, LateHostTimesKeepMillisecondSteps) {
    // Some 4.6 days after boot, f32 steps are 32 ms apart.
    down(0, 0, 0, 400000000);
    move(0, 1, 0, 400000016);
    EXPECT_FLOAT_EQ(m_source.touch(0).dt, 16.0f);
    frame();
    move(0, 2, 0, 400000017);
    frame();
    EXPECT_FLOAT_EQ(m_input.getTouch(0)->dt, 1.0f);
    // Any 64-bit times: the step wraps rather than overflowing.
    move(0, 3, 0, INT64_MIN);
    move(0, 4, 0, INT64_MAX);
    EXPECT_TRUE(std::isfinite(m_source.touch(0).dt));
}

TEST_F(InputTest, RotationKeepsQuarterTurnsModuloFour) {
    const std::vector<std::pair<u32, u32>> cases = {{0, 0}, {1, 1}, {3, 3}, {4, 0}, {0xFFFFFFFF, 3}, {6, 2}};
    for (auto [given, kept] : cases) {
        m_source.setRotation(given);
        frame();
        EXPECT_EQ(m_input.getDeviceRotation(), kept) << given;
    }
}

TEST_F(InputTest, NothingIsCopiedWithoutAnInputSource) {
    down(0, 7, 7);
    EngineSettings none;
    *m_engine = none;
    frame();
    EXPECT_EQ(m_input.getTouchCount(), 0u);
    EngineCore::setInstance(nullptr);
    frame();
    EXPECT_EQ(m_input.getTouchCount(), 0u);
    EngineCore::setInstance(m_engine);
}

TEST(TouchInputSourceTest, TheStaticSourceIsOne) {
    EXPECT_EQ(TouchInputSource::instance(), TouchInputSource::instance());
    EXPECT_EQ(TouchInputSource::instance()->touch(9).phase, TouchEnded);
}

} // namespace
} // namespace kelvo
