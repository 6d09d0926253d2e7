// Recording a transform into a table file and playing it back: the replay
// clock on the main timer's fixed step, the interpolation between rows, the
// end of playback, the display types that drive the clock instead, and the
// tables and paths a script may hand it.

#include "engine/core/math.h"
#include "engine/core/service.h"
#include "engine/core/stats.h"
#include "engine/core/timer.h"
#include "engine/render/display_device.h"
#include "engine/render/render_manager.h"
#include "engine/scene/scene.h"
#include "engine/scene/sg_node.h"
#include "engine/scene/sg_replay.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// Equals 16.666 ms times 1000, the step SetUp gives the main timer, so update n of a scene falls
// at n * 16666 on the replay clock. The two values have to change together.
constexpr u64 kStep = 16666; // microseconds: -fixedtimestep 16.666

// A display of any type, drawing nothing.
class TypedDisplay : public MonoDisplay {
public:
    explicit TypedDisplay(u32 type) : MonoDisplay(DisplayDescription()), m_type(type) {}
    // The override is what lets a test choose how playback behaves, since replay starts and steps
    // differently depending on the current display's type.
    u32 getType() const override { return m_type; }

private:
    u32 m_type;
};

// Returns one entry per line, without a further entry for the final newline, so the size is the
// header plus the rows written so far. A file that can't be opened gives an empty vector.
std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

// Every k gives a distinct transform: sample 4 has position (1, 1.5, -2), a turn of 0.04 radians
// about Y and scale (1.5, 1, 2). Neighbours differ by 0.25 in x, far above the comparison
// tolerance, so being one row off fails a test.
SRT sample(u32 k) {
    SRT srt;
    srt.position = Vector3{0.25f * static_cast<f32>(k), 1.5f, -0.5f * static_cast<f32>(k)};
    quatFromAxisAngle(&srt.rotation, Vector3::unitY, 0.01f * static_cast<f32>(k));
    srt.scale = Vector3{1.0f + 0.125f * static_cast<f32>(k), 1.0f, 2.0f};
    return srt;
}

// Quaternions are compared component by component, so q and -q count as different even though they
// are the same rotation. The default tolerance leaves room for the six decimals that tableText
// prints.
void expectSrtNear(const SRT& got, const SRT& want, f32 tolerance = 1e-4f) {
    EXPECT_NEAR(got.position.x, want.position.x, tolerance);
    EXPECT_NEAR(got.position.y, want.position.y, tolerance);
    EXPECT_NEAR(got.position.z, want.position.z, tolerance);
    EXPECT_NEAR(got.rotation.x, want.rotation.x, tolerance);
    EXPECT_NEAR(got.rotation.y, want.rotation.y, tolerance);
    EXPECT_NEAR(got.rotation.z, want.rotation.z, tolerance);
    EXPECT_NEAR(got.rotation.w, want.rotation.w, tolerance);
    EXPECT_NEAR(got.scale.x, want.scale.x, tolerance);
    EXPECT_NEAR(got.scale.y, want.scale.y, tolerance);
    EXPECT_NEAR(got.scale.z, want.scale.z, tolerance);
}

class ReplayTest : public test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ServiceRegistry::init();
        timer()->setFixedTimeStepMilliseconds(16.666);
    }
    void TearDown() override {
        // The manager holds a raw pointer to the display owned by m_display, so it is cleared
        // before the fixture and that display are destroyed.
        if (RenderManager* manager = findRenderManager()) {
            manager->setCurrentDisplay(nullptr);
        }
        ServiceRegistry::init();
        ServiceRegistry::destroyAll();
        TempDirTest::TearDown();
    }
    static Timer* timer() { return ServiceRegistry::globalTime()->mainTimer(); }
    SGTransform* addTransform(Scene& scene) {
        SGTransform* node = new SGTransform();
        scene.attachNode(node, false);
        scene.getRoot()->addChild(node);
        return node;
    }
    // The manager receives only a raw pointer, so the fixture keeps the display alive for as long
    // as it is current.
    void useDisplay(u32 type) {
        m_display = std::make_unique<TypedDisplay>(type);
        getRenderManager()->setCurrentDisplay(m_display.get());
    }
    std::unique_ptr<TypedDisplay> m_display;
};

// A playback table of samples at these times (microseconds), sample k at
// times[k - 1], loaded through the file reader.
std::string tableText(const std::vector<f32>& times) {
    std::ostringstream out;
    out << "time,pos,rot,scale,marker\n";
    for (size_t i = 0; i < times.size(); ++i) {
        SRT s = sample(static_cast<u32>(i + 1));
        char row[512];
        // The quotes keep the commas of a vector inside one cell, and the last comma leaves the
        // marker empty. Times need the decimals of %f, because a whole number such as 1000 would
        // parse as an integer and not count as a time.
        snprintf(row, sizeof row, "%f,\"%f,%f,%f\",\"%f,%f,%f,%f\",\"%f,%f,%f\",\n", times[i], s.position.x,
                 s.position.y, s.position.z, s.rotation.x, s.rotation.y, s.rotation.z, s.rotation.w, s.scale.x,
                 s.scale.y, s.scale.z);
        out << row;
    }
    return out.str();
}

TEST_F(ReplayTest, RecordThenReplayRestoresTheRecordedTransformsAtTheSampleTimes) {
    constexpr u32 kFrames = 250; // past two flushes of 100 rows
    {
        Scene scene;
        SGTransform* node = addTransform(scene);
        ASSERT_TRUE(SGReplay::recordOn(node, "take.csv"));
        EXPECT_TRUE(SGReplay::isRecording(node));
        EXPECT_FALSE(SGReplay::isReplaying(node));
        // Set before the first update, so the marker lands in the first recorded row, which is
        // checked below.
        SGReplay::setMarkerOn(node, "door");
        for (u32 k = 1; k <= kFrames; ++k) {
            node->setLocalSrt(sample(k));
            scene.update(0);
        }
        // Rows are written in batches of 100, so after 250 updates the file holds 1 + 200 lines
        // and 50 rows are still pending.
        EXPECT_EQ(lines("take.csv").size(), 201u); // the header and two flushes
    } // the scene's end flushes the rest
    std::vector<std::string> written = lines("take.csv");
    ASSERT_EQ(written.size(), kFrames + 1);
    EXPECT_EQ(written[0], "time,pos,rot,scale,marker");
    // Comparing rfind at position 0 with 0 tests for a prefix: the first row carries the time of
    // one full step, not zero.
    EXPECT_EQ(written[1].rfind("16666.000000,", 0), 0u) << written[1];
    EXPECT_NE(written[1].find(",door"), std::string::npos) << written[1];

    Scene scene;
    SGTransform* node = addTransform(scene);
    ASSERT_TRUE(SGReplay::replayOn(node, "take.csv"));
    EXPECT_TRUE(SGReplay::isReplaying(node));
    SGReplay* replay = node->findReplayComponent();
    ASSERT_NE(replay, nullptr);
    // Each update's clock is the previous one plus the step: the recorded
    // sample times exactly. The last pair ends playback.
    for (u32 k = 1; k < kFrames; ++k) {
        SCOPED_TRACE(k);
        scene.update(0);
        ASSERT_EQ(replay->state(), SGReplay::Playing);
        expectSrtNear(node->localSrt(), sample(k));
    }
    // Row numbers match sample numbers here because the header takes row 0, so this is the lower
    // row of the last pair.
    EXPECT_EQ(replay->row(), kFrames - 1);
    scene.update(0);
    EXPECT_EQ(replay->state(), SGReplay::Idle);
    EXPECT_FALSE(SGReplay::isReplaying(node));
    expectSrtNear(node->localSrt(), sample(kFrames - 1));
}

TEST_F(ReplayTest, PlaybackInterpolatesBetweenBracketingRowsAndEndsAtTheLastPair) {
    ASSERT_TRUE(writeFile("t.csv", tableText({1000.0f, 2000.0f, 3000.0f, 4000.0f})));
    Scene scene;
    SGTransform* node = addTransform(scene);
    SGReplay* replay = new SGReplay();
    node->addComponent(replay);
    ASSERT_TRUE(replay->replay("t.csv"));
    SRT untouched;
    // A position far from every sample, so that any write by the first step would show.
    untouched.position = Vector3{9.0f, 9.0f, 9.0f};
    node->setLocalSrt(untouched);

    replay->step(500.0f, DT_MONO); // before the first sample: nothing applied
    expectSrtNear(node->localSrt(), untouched);
    EXPECT_EQ(replay->state(), SGReplay::Playing);
    EXPECT_EQ(replay->lastTime(), 500.0f);

    replay->step(1500.0f, DT_MONO); // midway between samples 1 and 2
    SRT a = sample(1);
    SRT b = sample(2);
    // Checks that both rotations lie in the same hemisphere, so the expected blend doesn't depend
    // on a sign flip. They are 0.01 radians apart, which puts the dot product very close to 1.
    ASSERT_GE(a.rotation.x * b.rotation.x + a.rotation.y * b.rotation.y + a.rotation.z * b.rotation.z +
                  a.rotation.w * b.rotation.w,
              0.99f);
    SRT mid;
    mid.position = Vector3{(a.position.x + b.position.x) / 2, 1.5f, (a.position.z + b.position.z) / 2};
    mid.scale = Vector3{(a.scale.x + b.scale.x) / 2, 1.0f, 2.0f};
    // The factor is (1500 - 1000) / (2000 - 1000) = 0.5. Position x, for example, becomes (0.25 +
    // 0.5) / 2 = 0.375.
    quatNlerp(&mid.rotation, a.rotation, b.rotation, 0.5f);
    expectSrtNear(node->localSrt(), mid);
    EXPECT_EQ(replay->row(), 1u);

    replay->step(9000.0f, DT_MONO); // past the last sample: the node keeps its values
    expectSrtNear(node->localSrt(), mid);
    EXPECT_EQ(replay->state(), SGReplay::Playing);

    // The step to 9000 must not have moved the search row to the end, or this earlier time could
    // no longer find its pair.
    replay->step(3500.0f, DT_MONO); // the last pair
    EXPECT_EQ(replay->row(), 3u);
    replay->step(3600.0f, DT_MONO); // the search row reached the last pair
    EXPECT_EQ(replay->state(), SGReplay::Idle);
    // The step that ends playback doesn't store its own time, so the clock stays at 3500 rather
    // than 3600.
    EXPECT_EQ(replay->lastTime(), 3500.0f);
}

TEST_F(ReplayTest, TablesOfFewerThanThreeRowsEndPlaybackAtOnce) {
    const std::string header = "time,pos,rot,scale,marker\n";
    // The header counts as a row, so three rows are the least that hold a pair of samples to
    // interpolate between.
    const std::string cases[] = {
        "",                                       // empty file
        header,                                   // header only
        header + "0.000000,\"1,2,3\",\"0,0,0,1\",\"1,1,1\",\n", // one sample
        "\n\n",
        "time\n5\n",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(writeFile("short.csv", text));
        Scene scene;
        SGTransform* node = addTransform(scene);
        SRT before = node->localSrt();
        SGReplay* replay = new SGReplay();
        node->addComponent(replay);
        // Loading succeeds even for an empty file; the lack of rows only shows at the first step,
        // which goes idle without touching the node.
        ASSERT_TRUE(replay->replay("short.csv"));
        replay->step(1000.0f, DT_MONO);
        EXPECT_EQ(replay->state(), SGReplay::Idle);
        expectSrtNear(node->localSrt(), before);
    }
}

TEST_F(ReplayTest, CellsOfAnotherKindReadThroughTheirValue) {
    // Ragged rows, texts where vectors belong, missing cells.
    ASSERT_TRUE(writeFile("odd.csv", "time,pos,rot\n0,abc\n1000,\"1,2\",x,y,z,w,v\n2000\n3000,\"1,1,1\"\n"));
    Scene scene;
    SGTransform* node = addTransform(scene);
    SGReplay* replay = new SGReplay();
    node->addComponent(replay);
    ASSERT_TRUE(replay->replay("odd.csv"));
    // Sixteen steps from 0 to 3750 cross every time in the table, so each odd row gets its chance
    // to be read as a bracket.
    for (f32 t = 0.0f; t < 4000.0f; t += 250.0f) {
        replay->step(t, DT_MONO);
    }
    const SRT& srt = node->localSrt();
    EXPECT_TRUE(std::isfinite(srt.position.x) && std::isfinite(srt.position.y));
    // Whole numbers parse as integers, which are no times: no row brackets
    // the clock, so the node keeps its values and playback goes on.
    EXPECT_EQ(replay->state(), SGReplay::Playing);
    EXPECT_EQ(replay->row(), 1u);
}

TEST_F(ReplayTest, DestructionFlushesTheRowsNotYetWritten) {
    Scene scene;
    SGTransform* node = addTransform(scene);
    SGReplay* replay = new SGReplay();
    node->addComponent(replay);
    ASSERT_TRUE(replay->record("few.csv"));
    for (u32 k = 1; k <= 5; ++k) {
        node->setLocalSrt(sample(k));
        scene.update(0);
    }
    // Five rows are below the batch of 100, so only the header is on disk until the component is
    // destroyed.
    EXPECT_EQ(lines("few.csv").size(), 1u);
    // Detached first, so that the node no longer refers to the component when the test deletes it.
    node->removeComponent(replay);
    delete replay;
    EXPECT_EQ(lines("few.csv").size(), 6u);
}

TEST_F(ReplayTest, DisplayTypesTwoAndThreeStartWithoutAReadableFile) {
    {
        useDisplay(DT_MONO);
        Scene scene;
        SGTransform* node = addTransform(scene);
        EXPECT_FALSE(SGReplay::replayOn(node, "missing.csv"));
        EXPECT_FALSE(SGReplay::isReplaying(node));
    }
    {
        useDisplay(DT_CUBE); // playback keeps only the clock
        Scene scene;
        SGTransform* node = addTransform(scene);
        ASSERT_TRUE(SGReplay::replayOn(node, "missing.csv"));
        SRT before = node->localSrt();
        scene.update(0);
        scene.update(0);
        EXPECT_TRUE(SGReplay::isReplaying(node));
        // Two updates of 16666 give 33332, which a float holds exactly, so an exact comparison
        // works.
        EXPECT_EQ(node->findReplayComponent()->lastTime(), 2.0f * kStep);
        expectSrtNear(node->localSrt(), before);
        EXPECT_NE(timer()->state(), kTimerExternal);
    }
    {
        useDisplay(DT_MONO_360); // playback drives the main timer
        Scene scene;
        SGTransform* node = addTransform(scene);
        ASSERT_TRUE(SGReplay::replayOn(node, "missing.csv"));
        scene.update(0);
        scene.update(0);
        EXPECT_TRUE(SGReplay::isReplaying(node));
        EXPECT_EQ(timer()->state(), kTimerExternal);
        EXPECT_EQ(timer()->lastTime(), 2 * kStep);
        // With the timer in its external state, tick() returns the time playback has set, 33332,
        // and doesn't advance it by another step.
        EXPECT_EQ(timer()->tick(), 2 * kStep);
        EXPECT_EQ(timer()->deltaMicroseconds(), kStep);
        Quaternion turned;
        // The node is turned by about a quarter turn about Y although no table was read, while
        // position and scale keep their defaults.
        quatFromAxisAngle(&turned, Vector3::unitY, -1.57f);
        SRT want;
        want.rotation = turned;
        expectSrtNear(node->localSrt(), want);
    }
}

TEST_F(ReplayTest, ScriptPathsOutsideTheTemporaryDirectoryAreRefused) {
    // Covers an absolute path, a direct climb, a climb hidden behind a subdirectory, the bare
    // parent, an empty name and null.
    const char* paths[] = {"/tmp/kelvo_replay_escape.csv", "../escape.csv", "a/../../escape.csv", "..", "", nullptr};
    for (const char* path : paths) {
        SCOPED_TRACE(path != nullptr ? path : "(null)");
        SGReplay replay;
        EXPECT_FALSE(replay.record(path));
        EXPECT_EQ(replay.state(), SGReplay::Idle);
        useDisplay(DT_MONO_360); // would start even without a file
        EXPECT_FALSE(replay.replay(path));
        EXPECT_EQ(replay.state(), SGReplay::Idle);
        // Cleared on each pass so that the next record() runs without this display and the manager
        // holds no pointer to it when useDisplay replaces it.
        getRenderManager()->setCurrentDisplay(nullptr);
    }
    // A false return alone wouldn't show that no file was created before the refusal, so the disk
    // is checked as well.
    EXPECT_FALSE(fileExists("/tmp/kelvo_replay_escape.csv"));
    EXPECT_FALSE(fileExists("../escape.csv"));
    // A confined name lands in the directory.
    SGReplay replay;
    ASSERT_TRUE(replay.record("sub_ok.csv"));
    // The full path shows where the relative name resolved, and the file already exists while the
    // recorder is still alive.
    EXPECT_TRUE(fileExists((tempDir() + "/sub_ok.csv").c_str()));
}

} // namespace
} // namespace kelvo
