// The System, Time, ResourceGroup, DisplayDevice and StoryManager tables in
// a story played by the real player: its resource manager with written
// textures, the render manager on the headless context, the audio manager
// over the sound-output layer in manual mode, and the player's story manager
// reporting to the host's listener.

#include "support/audio_layer.h"
#include "support/binding_story.h"
#include "support/notifications.h"
#include "support/temp_dir.h"
#include "support/zip_fixture.h"

#include "dds/dds_writer.h"
#include "engine/audio/audio_manager.h"
#include "engine/core/engine_core.h"
#include "engine/core/hash.h"
#include "engine/render/display_device.h"
#include "engine/render/render_manager.h"
#include "engine/resource/resource_manager.h"
#include "platform/linux/opensles_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

// Runs Lua chunks inside a playing story and checks the outcome from the script side and from the
// engine's own objects. A test prepares the files it needs, starts the story with play(), then
// uses run() for chunks with an effect and eval() for expressions compared as text. What a chunk
// stores in Lua globals stays visible to the later chunks of the same test, so their order
// matters. framesUntil() drives the frame loop where a result may take several frames to appear.
class LapiSystemStoryTest : public test::BindingStoryTest {
protected:
    std::string eval(const std::string& expression) { return story().eval(expression); }

    // "ok" or the error, for chunks run for their effect.
    std::string run(const std::string& chunk) {
        test::LuaRun r = story().run(chunk);
        return r.ok ? "ok" : r.error;
    }

    // A small uncompressed DDS picture at the story path.
    void writeTexture(const std::string& path) {
        tools::RgbaPicture p;
        p.width = 4;
        p.height = 4;
        // 4 by 4 pixels of 4 channels give 64 bytes. All are 200, so the change from RGBA to the
        // Bgra8 layout cannot alter the picture.
        p.pixels.assign(4 * 4 * 4, 200);
        tools::DdsHeaderSpec spec;
        std::vector<u8> payload;
        std::string error;
        // A failed ASSERT in this void helper leaves only the helper. The calling test goes on and
        // fails later, where the texture is needed.
        ASSERT_TRUE(tools::buildUncompressed({p}, tools::DdsLayout::Bgra8, 1, false, 0, &spec, &payload, &error))
            << error;
        // Set after buildUncompressed, which takes the spec as an output, and before writeDds
        // reads it.
        spec.packed = true;
        std::vector<u8> bytes;
        ASSERT_TRUE(tools::writeDds(spec, payload, &bytes, &error)) << error;
        // Scripts reach this file under the story: prefix, so "t/a.dds" here is "story:t/a.dds" in
        // Lua.
        ASSERT_TRUE(test::writeFileMakingDirs(story().dir() + "/" + path, std::string(bytes.begin(), bytes.end())));
    }

    // Frames until condition holds (bounded).
    bool framesUntil(const std::function<bool()>& condition, int frames = 2000) {
        // The condition is tested before each frame, so one that already holds costs no frame. The
        // default of 2000 rounds also sleeps for at least two seconds in total before giving up.
        for (int i = 0; i < frames; ++i) {
            if (condition()) {
                return true;
            }
            story().frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Covers the last frame, whose effect the loop has not looked at.
        return condition();
    }

    // As a member of the fixture it is built before SetUp and destroyed after TearDown, so the
    // layer is in place during both.
    test::AudioLayerScope m_audio;
};

TEST_F(LapiSystemStoryTest, ExitAndStoryEventsReachTheHostsListener) {
    ASSERT_TRUE(story().play(""));
    test::NotificationLog& notes = story().harness().notes();
    // Empties the log of whatever starting the story reported, so that the next take() holds only
    // what the script caused.
    notes.take();
    EXPECT_EQ(run("System.exit('bye')"), "ok");
    // Comparing the whole vector also proves that exactly one notification arrived.
    EXPECT_EQ(notes.take(), (std::vector<test::Notification>{{6, 0, "bye"}}));
    EXPECT_EQ(eval("Time.isPaused()"), "false") << "exit stops nothing";

    struct Event {
        const char* name;
        u32 code;
        u32 sub;
    };
    // Code and sub do not identify an event: STOPPED and FIN both arrive as 6/0, the same pair as
    // System.exit, and READY_FOR_DISPLAY and FIRST_FRAME both as 4/0. ERROR is the one event here
    // with sub 1.
    const Event events[] = {
        {"STORY_STATE_STOPPED", 6, 0},          {"STORY_STATE_FIN", 6, 0},
        {"STORY_STATE_ERROR", 10, 1},           {"STORY_STATE_READY_FOR_DISPLAY", 4, 0},
        {"STORY_STATE_FIRST_FRAME", 4, 0},      {"STORY_STATE_SEGMENT_START", 9, 0},
    };
    for (const Event& e : events) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(run(std::string("StoryManager.sendEvent('") + e.name + "', 'm')"), "ok");
        std::vector<test::Notification> got = notes.take();
        // Must stop the test on a mismatch, because got[0] is read next.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].code, e.code);
        EXPECT_EQ(got[0].sub, e.sub);
        EXPECT_EQ(got[0].message, "m");
    }
    EXPECT_EQ(run("StoryManager.sendEvent('STORY_STATE_FIRST_FRAME', '')"), "ok");
    EXPECT_EQ(notes.take(), (std::vector<test::Notification>{{4, 0, ""}}));
    // This name is accepted without an error but reports nothing, whereas leaving out the message,
    // as below, raises.
    EXPECT_EQ(run("StoryManager.sendEvent('STORY_STATE_NONE', 'x')"), "ok");
    EXPECT_TRUE(notes.take().empty());
    EXPECT_NE(run("StoryManager.sendEvent('STORY_STATE_FIN')"), "ok");
    EXPECT_NE(run("System.exit()"), "ok");

    // A story without state machines: no machine to find.
    EXPECT_EQ(eval("select('#', StoryManager.getFSM('main'))"), "0");
    EXPECT_EQ(eval("StoryManager.canPrefetchState('main:a')"), "true") << "a local package has everything";
    // select('#', ...) counts results, which tells "returned nothing" (0) from "returned nil" (1).
    // A nil machine is thus answered with no result, not with an error.
    EXPECT_EQ(eval("select('#', StoryFSM.getName(nil)), select('#', StoryFSM.destroy(nil))"), "0");
}

TEST_F(LapiSystemStoryTest, FlushPersistWritesTheStorysSerializeText) {
    const std::string shared = tempDir() + "/shared";
    // The empty file is written for its side effect: it creates the shared directory before the
    // story is started with it.
    ASSERT_TRUE(test::writeFileMakingDirs(shared + "/keep", ""));
    // The story itself supplies the text: the string savePersist returns is what ends up in
    // persist.lua, unchanged.
    ASSERT_TRUE(story().play("Serialize = { savePersist = function() return 'score = 7' end }",
                             "-shared " + shared));
    EXPECT_EQ(run("System.flushPersist()"), "ok");
    // No frame runs between the flush and this read, so the file must be complete when
    // flushPersist returns.
    EXPECT_EQ(readFile((shared + "/persist.lua").c_str()), "score = 7");
    EXPECT_TRUE(fileExists((shared + "/persist.chk").c_str()));
    EXPECT_EQ(eval("System.isOSDSupported()"), "true");
    EXPECT_EQ(eval("System.isStatManagerEnabled()"), "false");
}

TEST_F(LapiSystemStoryTest, ResourceGroupsPrefetchAndReportTheirResources) {
    writeTexture("t/a.dds");
    writeTexture("t/b.dds");
    ASSERT_TRUE(story().play(""));
    EXPECT_EQ(eval("System.exists('story:t/a.dds')"), "true");
    EXPECT_EQ(eval("System.exists('story:t/none.dds')"), "false");
    // The second create with the same name returns the first object; rawequal compares identity
    // without any metamethod. It still counts as a create, so the group needs two destroys below.
    EXPECT_EQ(run("g = System.createResourceGroup('g') g2 = System.createResourceGroup('g')"), "ok");
    EXPECT_EQ(eval("rawequal(g, g2)"), "true");
    // Five adds leave two resources. The method and the table function do the same, the repeated
    // a.dds is not counted twice, and the .rsfx path and the unknown type are dropped without an
    // error.
    EXPECT_EQ(run("g:addResource('TextureResource', 'story:t/a.dds') "
                  "ResourceGroup.addResource(g, 'TextureResource', 'story:t/b.dds') "
                  "g:addResource('TextureResource', 'story:t/a.dds') "
                  "g:addResource('TextureResource', 'story:t/sound.rsfx') "
                  "g:addResource('NoSuchResource', 'story:t/c.dds')"),
              "ok");
    EXPECT_EQ(eval("g:getCount()"), "2");
    EXPECT_NE(run("g:addResource('TextureResource')"), "ok");
    EXPECT_EQ(run("g:prefetch() System.flushPendingResources()"), "ok");
    EXPECT_EQ(eval("System.getPendingResourceCount()"), "0");
    // The list of loaded resources is polled over frames, even though the pending count is already
    // 0 after the flush.
    ASSERT_TRUE(framesUntil([&] { return eval("#g:status().loaded") == "2"; }));
    // Sorted first, so the check does not depend on the order in which the two textures finished.
    EXPECT_EQ(eval("(function() local s = g:status() table.sort(s.loaded) "
                   "return table.concat(s.loaded, ' ') .. ' | ' .. #s.pending .. ' ' .. s.total end)()"),
              "story:t/a.dds story:t/b.dds | 0 2");
    EXPECT_EQ(run("System.debugDump()"), "ok");

    // The first destroy keeps the twice-made group; the second makes it stale.
    EXPECT_EQ(run("g:destroy()"), "ok");
    EXPECT_EQ(eval("g:getCount()"), "2");
    EXPECT_EQ(run("g:destroy()"), "ok");
    EXPECT_EQ(eval("select('#', g:getCount()), select('#', g:status())"), "0");
    // On a stale group both calls do nothing and raise nothing.
    EXPECT_EQ(run("g:destroy() g:prefetch()"), "ok");
    // Only the registry holds the two textures now.
    EXPECT_EQ(eval("System.gc() >= 2"), "true");
    // The collection above has already released everything unreferenced. That check asks for at
    // least two, since other resources may go along with the textures.
    EXPECT_EQ(eval("System.gc()"), "0");
    EXPECT_EQ(eval("select('#', System.createResourceGroup(''))"), "1");
}

TEST_F(LapiSystemStoryTest, AudioFollowsTimeAndTheSystemTable) {
    ASSERT_TRUE(story().play(""));
    ASSERT_NE(g_audioManager, nullptr);
    ASSERT_NE(g_audioManager->getDevice(), nullptr);
    EXPECT_EQ(run("System.pauseAllAudio()"), "ok");
    // SlesControl reports the state at the sound-output layer, below the audio manager, so this
    // shows that the script call got all the way down.
    EXPECT_EQ(SlesControl::playState(), SL_PLAYSTATE_STOPPED) << "the driver stops its player";
    EXPECT_EQ(run("System.resumeAllAudio()"), "ok");
    EXPECT_EQ(SlesControl::playState(), SL_PLAYSTATE_PLAYING);
    // Pausing time stops the audio as pauseAllAudio does, and resuming it starts the player again.
    EXPECT_EQ(run("Time.pause()"), "ok");
    EXPECT_EQ(eval("Time.isPaused()"), "true");
    EXPECT_EQ(SlesControl::playState(), SL_PLAYSTATE_STOPPED) << "the driver stops its player";
    EXPECT_EQ(run("Time.resume()"), "ok");
    EXPECT_EQ(eval("Time.isPaused()"), "false");
    EXPECT_EQ(SlesControl::playState(), SL_PLAYSTATE_PLAYING);
}

TEST_F(LapiSystemStoryTest, ResetLeavesEveryHeldObjectStale) {
    writeTexture("t/a.dds");
    ASSERT_TRUE(story().play(""));
    RenderManager* render = findRenderManager();
    ASSERT_NE(render, nullptr);
    // The graph and the view are made from C++, so the checks after the reset do not depend on any
    // script handle to them.
    ASSERT_NE(render->createRenderGraph(String("graph")), nullptr);
    ASSERT_NE(render->createView(String("view")), nullptr);
    EXPECT_EQ(run("scene = Scene.create() cam = scene:createCamera('c') "
                  "g = System.createResourceGroup('r') g:addResource('TextureResource', 'story:t/a.dds') "
                  "s = Stat.create('held', 1, false)"),
              "ok");
    EXPECT_EQ(eval("g:getCount()"), "1");
    // Starting the story may already have created an engine, so only a rise over this count proves
    // that the reset made a new one.
    const u32 enginesBefore = SlesControl::callCount(SlesCall::CreateEngine);

    EXPECT_EQ(run("System.reset()"), "ok");
    // The pointer taken before the reset is used again here: the reset empties the render manager
    // but keeps the object.
    EXPECT_EQ(render->getRenderGraphByIndex(0), nullptr);
    EXPECT_EQ(render->getView(0), nullptr);
    EXPECT_EQ(g_resourceManager->getGroup(fnv1aHash("r")), nullptr);
    // The text compared is that of the first expression alone, so the two lines below ask for the
    // other counts separately.
    EXPECT_EQ(eval("select('#', g:getCount()), select('#', Stat.get(s)), select('#', scene:createCamera('d'))"),
              "0");
    EXPECT_EQ(eval("select('#', Stat.get(s))"), "0");
    EXPECT_EQ(eval("select('#', scene:createCamera('d'))"), "0");
    EXPECT_GT(SlesControl::callCount(SlesCall::CreateEngine), enginesBefore) << "the audio device starts afresh";
    EXPECT_NE(g_audioManager->getDevice(), nullptr);
    // New objects work again.
    EXPECT_EQ(run("scene2 = Scene.create() assert(scene2:createCamera('e') ~= nil)"), "ok");
    EXPECT_TRUE(story().frame());
}

// A lens display that reports itself: type 1, its rotation known.
class SensingLensDisplay : public MonoDisplay {
public:
    SensingLensDisplay() : MonoDisplay(DisplayDescription()) {}
    u32 getType() const override { return DT_LENS_STEREO; }
    bool hasSensorRotation() override { return true; }
    // z = 1 with w = 0 is a half turn about z. It differs from the identity (w = 1), so the test
    // can tell this answer from a default.
    bool getSensorRotation(Quaternion* out) override {
        *out = Quaternion{0.0f, 0.0f, 1.0f, 0.0f};
        return true;
    }
};

TEST_F(LapiSystemStoryTest, DisplayQueriesAndHeadMountedSetters) {
    ASSERT_TRUE(story().play(""));
    RenderManager* render = findRenderManager();
    ASSERT_NE(render, nullptr);
    ASSERT_NE(render->getCurrentDisplay(), nullptr);
    ASSERT_EQ(render->getCurrentDisplay()->getType(), static_cast<u32>(DT_MONO));
    EXPECT_EQ(eval("DisplayDevice.getType()"), "0");
    EXPECT_EQ(run("assert(DisplayDevice.hasSensorRotation() == false and DisplayDevice.isRoomBasedVR() == false "
                  "and DisplayDevice.hasSensorFusionOrientation() == false "
                  "and DisplayDevice.hasSensorFusionTranslation() == false)"),
              "ok");
    // Without a sensor the query returns no value at all, not an identity rotation.
    EXPECT_EQ(eval("select('#', DisplayDevice.getSensorRotation())"), "0");
    EXPECT_EQ(eval("select('#', DisplayDevice.getSensorFusionTranslation())"), "0");

    DisplayDevice* hmd = render->getDisplay(DT_LENS_STEREO);
    // Either outcome is accepted; which arguments the setters demand depends on whether this
    // display exists.
    if (hmd == nullptr) {
        // Without display 1 the setters read nothing, not even a missing argument.
        EXPECT_EQ(run("DisplayDevice.setFovScalar() DisplayDevice.setSplashPath()"), "ok");
    } else {
        EXPECT_EQ(run("DisplayDevice.setFovScalar(2) DisplayDevice.setInterpupillaryDistanceScalar(0.5)"), "ok");
        EXPECT_EQ(hmd->fieldOfViewScale(), 2.0f);
        EXPECT_EQ(hmd->interpupillaryDistanceScale(), 0.5f);
        EXPECT_NE(run("DisplayDevice.setFovScalar()"), "ok");
    }

    // The current display answers the queries.
    auto* lens = new SensingLensDisplay();
    // The object sits in the DT_MONO_360 slot but reports DT_LENS_STEREO. The "1" expected below
    // therefore comes from the current object's getType(), not from its slot.
    render->setDisplay(DT_MONO_360, lens);
    DisplayDevice* previous = render->getCurrentDisplay();
    render->setCurrentDisplay(lens);
    EXPECT_EQ(eval("DisplayDevice.getType()"), "1");
    EXPECT_EQ(eval("DisplayDevice.hasSensorRotation()"), "true");
    EXPECT_EQ(eval("(function() local q = DisplayDevice.getSensorRotation() "
                   "return q.z .. ' ' .. q.w .. ' ' .. tostring(getmetatable(q) == Quaternion) end)()"),
              "1 0 true");
    // Puts the original display back, so that teardown finds the story's own one current.
    render->setCurrentDisplay(previous);
}

} // namespace
} // namespace kelvo
