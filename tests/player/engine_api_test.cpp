/*
 * Drives the engine as a native host would, with no Java VM: through its table of functions,
 * through the bound entry with its post helpers, and through the raw message records. Initialises
 * are counted, so the first one builds the engine and the last shutdown takes it down, and
 * messages are accepted only in between. That state belongs to the process, so the fixture checks
 * that it starts clean and always winds it back. Prepares finish in the background: a post only
 * says that the request was taken, and the tests wait for the player's state and then for the last
 * report.
 */
#include "player/engine_api.h"

#include "engine/core/engine_core.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/package_filesystem.h"
#include "platform/android/range_downloader_peer.h"
#include "platform/android/device_caps.h"
#include "platform/android/texture_stream.h"
#include "platform/android/touch_input.h"
#include "player/engine_entry.h"
#include "player/message_records.h"
#include "player/player.h"

#include "support/log_capture.h"
#include "support/notifications.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace kelvo {

namespace {

// The records cross the interface as plain bytes, so their sizes and offsets are part of the
// contract. A changed field then stops the build instead of shifting what the decoder reads.
static_assert(sizeof(TouchMessage) == 32);
static_assert(offsetof(TouchMessage, time) == 8 && offsetof(TouchMessage, action) == 16 &&
              offsetof(TouchMessage, pointerId) == 20 && offsetof(TouchMessage, x) == 24 &&
              offsetof(TouchMessage, y) == 28);
static_assert(sizeof(WindowMessage) == 36);
// reserved is at 20 and payload at 28, neither a multiple of 8: the record is packed, and its u64
// fields must not be read as if they were aligned.
static_assert(offsetof(WindowMessage, time) == 8 && offsetof(WindowMessage, sub) == 16 &&
              offsetof(WindowMessage, reserved) == 20 && offsetof(WindowMessage, payload) == 28);
static_assert(sizeof(RotationMessage) == 20);
static_assert(offsetof(RotationMessage, time) == 8 && offsetof(RotationMessage, quarterTurns) == 16);

// The copy is byte for byte, so T must be trivially copyable. The vector has no spare elements
// after the record.
template <typename T> std::vector<u8> bytesOf(const T& record) {
    std::vector<u8> bytes(sizeof(T));
    std::memcpy(bytes.data(), &record, sizeof(T));
    return bytes;
}

// Every decoded field out of a buffer of exactly the record's bytes, so ASan
// catches any read past them.
TEST(EngineMessages, RecordsRoundTripThroughBytes) {
    // The first field is the size the record states for itself, here the full 32 bytes.
    TouchMessage touch{32, 1234000, kTouchMove, 7, 10.5f, 20.25f};
    std::vector<u8> bytes = bytesOf(touch);
    DecodedMessage decoded;
    ASSERT_TRUE(decodeEngineMessage(kMessageTouch, bytes.data(), &decoded));
    EXPECT_EQ(decoded.size, 32u);
    EXPECT_EQ(decoded.time, 1234000);
    EXPECT_EQ(decoded.subType, kTouchMove);
    EXPECT_EQ(decoded.pointerId, 7u);
    EXPECT_EQ(decoded.x, 10.5f);
    EXPECT_EQ(decoded.y, 20.25f);

    // The u64 words at 20 and 28 are unaligned; the buffer is offset by one
    // byte so the record itself starts unaligned too.
    WindowMessage window{36, 0, kWindowReshape, 1, 0x1122334455667788ull};
    std::vector<u8> shifted(1 + sizeof(window));
    std::memcpy(shifted.data() + 1, &window, sizeof(window));
    ASSERT_TRUE(decodeEngineMessage(kMessageWindow, shifted.data() + 1, &decoded));
    EXPECT_EQ(decoded.subType, kWindowReshape);
    EXPECT_EQ(decoded.payload, 0x1122334455667788ull);
    // A player command has the same layout as a window message, so the same bytes serve for both.
    ASSERT_TRUE(decodeEngineMessage(kMessagePlayerCommand, shifted.data() + 1, &decoded));
    EXPECT_EQ(decoded.messageClass, kMessagePlayerCommand);
    EXPECT_EQ(decoded.payload, 0x1122334455667788ull);

    RotationMessage rotation{20, 0, -1};
    bytes = bytesOf(rotation);
    ASSERT_TRUE(decodeEngineMessage(kMessageRotation, bytes.data(), &decoded));
    EXPECT_EQ(decoded.quarterTurns, -1);

    // Classes 1 and 2 read nothing past their size field.
    u64 sizeOnly = 8;
    EXPECT_TRUE(decodeEngineMessage(kMessageReserved1, &sizeOnly, &decoded));
    EXPECT_TRUE(decodeEngineMessage(kMessageReserved2, &sizeOnly, &decoded));
}

TEST(EngineMessages, ShortNullAndUnknownRecordsAreRefused) {
    struct Case {
        u32 messageClass;
        u64 statedSize;
    };
    // Each size is one byte below the least its class accepts, such as 31 for the 32 bytes of a
    // touch; the last case states no size at all.
    const Case cases[] = {{kMessageTouch, 31}, {kMessageWindow, 35}, {kMessagePlayerCommand, 35},
                          {kMessageRotation, 19}, {kMessageReserved1, 7}, {kMessageTouch, 0}};
    for (const Case& c : cases) {
        // Only the size field exists: a decoder that read on would overrun.
        std::vector<u8> bytes(sizeof(u64));
        std::memcpy(bytes.data(), &c.statedSize, sizeof(u64));
        DecodedMessage decoded;
        // A marker that no refused record may overwrite.
        decoded.pointerId = 99;
        EXPECT_FALSE(decodeEngineMessage(c.messageClass, bytes.data(), &decoded)) << c.messageClass;
        EXPECT_EQ(decoded.pointerId, 99u) << "a refused record leaves the output alone";
    }
    DecodedMessage decoded;
    EXPECT_FALSE(decodeEngineMessage(kMessageTouch, nullptr, &decoded));
    // Larger than any of the records, so only the unknown class 6 can be the reason for the
    // refusal.
    u64 big = 64;
    EXPECT_FALSE(decodeEngineMessage(6, &big, &decoded));
}

TEST(EngineMessages, DegreesBecomeQuarterTurnsTowardZero) {
    // The division by 90 drops the remainder: 45 and -45 both give 0, where rounding down would
    // make the second one -1.
    EXPECT_EQ(degreesToQuarterTurns(270), 3);
    EXPECT_EQ(degreesToQuarterTurns(-90), -1);
    EXPECT_EQ(degreesToQuarterTurns(45), 0);
    EXPECT_EQ(degreesToQuarterTurns(-45), 0);
    EXPECT_EQ(degreesToQuarterTurns(180), 2);
}

// The engine side without a JVM: a native host drives it through the table.
class EngineApiTest : public test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // Both values outlast a single test, so a test that left the engine up fails the next one
        // here, before it can confuse its results.
        ASSERT_EQ(engineInitializeCount(), 0u);
        ASSERT_EQ(getLoadedApiVersion(), -1);
    }
    // The unbind gives back the initialise a bind took, and the loop gives back those that tests
    // made directly, also after a failed assertion. The engine has to be gone before the base
    // class clears away the directory it was using.
    void TearDown() override {
        unbindEngineApi();
        while (engineInitializeCount() > 0) {
            engineShutdown();
        }
        TempDirTest::TearDown();
    }

    EngineInitRecord record() const {
        EngineInitRecord r = {};
        r.tempDir = tempDir().c_str();
        r.appVersionCode = 42;
        r.appVersionName = "4.2";
        return r;
    }
};

// True if even one class was accepted. The call stands left of the ||, so every message is posted
// even after one has succeeded; the other way round the rest would be skipped.
bool postEveryClass(const EngineApi& api) {
    TouchMessage touch{32, 0, kTouchDown, 0, 0.0f, 0.0f};
    u64 reserved[2] = {16, 0};
    WindowMessage window{36, 0, kWindowEvent0, 1, 0};
    RotationMessage rotation{20, 0, 1};
    WindowMessage command{36, 0, 2, 1, 0}; // pause: nothing to do from idle
    bool any = api.postMessage(kMessageTouch, &touch);
    any = api.postMessage(kMessageReserved1, reserved) || any;
    any = api.postMessage(kMessageReserved2, reserved) || any;
    any = api.postMessage(kMessageWindow, &window) || any;
    any = api.postMessage(kMessageRotation, &rotation) || any;
    any = api.postMessage(kMessagePlayerCommand, &command) || any;
    return any;
}

// Both sides of the engine's life are covered: never initialised, and initialised but shut down
// again.
TEST_F(EngineApiTest, MessagesAreRefusedOutsideAnInitialise) {
    const EngineApi api = engineApiFunctions();
    EXPECT_FALSE(postEveryClass(api)) << "before initialise";
    EngineInitRecord r = record();
    ASSERT_TRUE(api.initialize(&r));
    api.shutdown();
    EXPECT_FALSE(postEveryClass(api)) << "after the last shutdown";
}

TEST_F(EngineApiTest, OnlyTheFirstInitialiseBuildsAndOnlyTheLastShutdownTearsDown) {
    const EngineApi api = engineApiFunctions();
    api.shutdown(); // at 0: nothing
    EXPECT_EQ(engineInitializeCount(), 0u);
    EXPECT_EQ(EngineCore::instance(), nullptr);

    EngineInitRecord r = record();
    ASSERT_TRUE(api.initialize(&r));
    // Kept so that the checks further down can tell the same object from one that was rebuilt.
    EngineCore* engine = EngineCore::instance();
    DeviceCaps* caps = DeviceCaps::instance();
    ASSERT_NE(engine, nullptr);
    ASSERT_NE(caps, nullptr);
    EXPECT_STREQ(engine->m_tempDir.text(), tempDir().c_str());
    EXPECT_EQ(engine->m_appVersionCode, 42u);
    EXPECT_STREQ(engine->m_appVersionName.text(), "4.2");
    EXPECT_EQ(engine->m_inputSource, TouchInputSource::instance());
    EXPECT_NE(engine->m_sensorDevice, nullptr);
    EXPECT_EQ(engine->m_surfaceFactory, nullptr) << "no Java VM: no factory";
    EXPECT_EQ(caps->getInt(CAP_KELVO_API_LEVEL, -1), 2);
    EXPECT_STREQ(caps->getString(CAP_KELVO_VERSION_NAME, "").text(), "v2.0b8p0");
    EXPECT_TRUE(fileExists("log.txt"));

    EngineInitRecord other = record();
    // A different directory, so it would show if the second record were applied.
    other.tempDir = "elsewhere";
    ASSERT_TRUE(api.initialize(&other));
    EXPECT_EQ(engineInitializeCount(), 2u);
    EXPECT_EQ(EngineCore::instance(), engine) << "the second initialise builds nothing";
    EXPECT_STREQ(engine->m_tempDir.text(), tempDir().c_str());

    // The count goes from 2 to 1, so everything stays up and messages are still taken.
    api.shutdown();
    EXPECT_EQ(EngineCore::instance(), engine) << "its shutdown tears nothing down";
    EXPECT_EQ(DeviceCaps::instance(), caps);
    TouchMessage touch{32, 0, kTouchDown, 0, 0.0f, 0.0f};
    EXPECT_TRUE(api.postMessage(kMessageTouch, &touch));

    // From 1 to 0: this is the one that destroys the engine and its device caps.
    api.shutdown();
    EXPECT_EQ(engineInitializeCount(), 0u);
    EXPECT_EQ(EngineCore::instance(), nullptr);
    EXPECT_EQ(DeviceCaps::instance(), nullptr);
}

// The record's factory is the engine's: without a Java VM, or on a second
// initialise, it has no use for it and deletes it.
TEST_F(EngineApiTest, AFactoryTheEngineDoesNotKeepIsDeleted) {
    // Compared with a baseline, so factories that already exist do not matter.
    const i32 before = SurfaceFactory::liveCount();
    EngineInitRecord r = record();
    // Passed on with the record; from here on the test must not delete it.
    r.surfaceFactory = new SurfaceFactory();
    ASSERT_TRUE(engineInitialize(&r));
    EXPECT_EQ(EngineCore::instance()->m_surfaceFactory, nullptr);
    EXPECT_EQ(SurfaceFactory::liveCount(), before);
    // The first factory is gone, so the record needs a new one. The count is 1 by now, and this
    // call goes the way of a repeated initialise.
    r.surfaceFactory = new SurfaceFactory();
    ASSERT_TRUE(engineInitialize(&r));
    EXPECT_EQ(SurfaceFactory::liveCount(), before);
    engineShutdown();
    engineShutdown();
}

TEST_F(EngineApiTest, AnEmptyTempDirBecomesTheCurrentDirectory) {
    // The cast gives both elements the type const char*, which the braced list needs.
    for (const char* temp : {static_cast<const char*>(nullptr), ""}) {
        EngineInitRecord r = record();
        r.tempDir = temp;
        ASSERT_TRUE(engineInitialize(&r));
        EXPECT_STREQ(EngineCore::instance()->m_tempDir.text(), ".");
        // Needed for the next round: with the engine still up, its initialise would ignore the
        // second directory.
        engineShutdown();
    }
}

TEST_F(EngineApiTest, BindingChecksTheVersionUnlessItIsZero) {
    EngineInitRecord r = record();
    // The engine's version is 2, so asking for 3 fails and has to leave the table empty.
    EXPECT_FALSE(bindEngineApi(3, "/lib", &r));
    EXPECT_EQ(getLoadedApiVersion(), -1);
    // Fetched once and used to the end of the test: bind fills this same table and unbind clears
    // it, so the pointer stays good while its entries come and go.
    const EngineApi* api = getEngineApi();
    EXPECT_EQ(api->getVersion, nullptr);
    EXPECT_EQ(api->postMessage, nullptr);
    EXPECT_EQ(api->getCompatibleManifest, nullptr);
    EXPECT_EQ(engineInitializeCount(), 0u) << "a refused version never initialises";

    // A version of 0 accepts whatever is there, and a successful bind also initialises the engine.
    ASSERT_TRUE(bindEngineApi(0, nullptr, &r));
    EXPECT_EQ(getLoadedApiVersion(), 2);
    EXPECT_EQ(engineInitializeCount(), 1u);
    EXPECT_STREQ(api->getVersionString(), "v2.0b8p0");
    // The version fits, so it is the existing binding that refuses it, and the count must not
    // rise.
    EXPECT_FALSE(bindEngineApi(2, nullptr, &r)) << "only while nothing is bound";
    EXPECT_EQ(engineInitializeCount(), 1u);

    unbindEngineApi();
    EXPECT_EQ(getLoadedApiVersion(), -1);
    EXPECT_EQ(engineInitializeCount(), 0u);
    EXPECT_EQ(api->initialize, nullptr);
    EXPECT_FALSE(postDraw()) << "the draw client does nothing without an entry";
    // These two return nothing to check; they only have to get through without an entry to call.
    postReshape(0, 0, 1, 1);
    postRotation(90);

    // An unbind leaves the table ready for another bind. TearDown releases this one.
    ASSERT_TRUE(bindEngineApi(2, nullptr, &r));
    EXPECT_EQ(getLoadedApiVersion(), 2);
}

TEST_F(EngineApiTest, RefusedMessagesChangeNothing) {
    EngineInitRecord r = record();
    ASSERT_TRUE(bindEngineApi(2, nullptr, &r));
    const EngineApi* api = getEngineApi();
    // Each record here is well formed but for one thing, so each refusal has a single cause.
    WindowMessage command{36, 0, 8, 1, 0};
    EXPECT_FALSE(api->postMessage(kMessagePlayerCommand, &command)) << "command 8";
    WindowMessage window{36, 0, 4, 1, 0};
    EXPECT_FALSE(api->postMessage(kMessageWindow, &window)) << "window 4";
    EXPECT_FALSE(api->postMessage(6, &window)) << "class 6";
    TouchMessage touch{32, 0, 3, 0, 0.0f, 0.0f};
    EXPECT_FALSE(api->postMessage(kMessageTouch, &touch)) << "touch action 3";
    // The memory is a whole record; the stated 31 alone makes it too short.
    TouchMessage shortTouch{31, 0, kTouchDown, 0, 0.0f, 0.0f};
    EXPECT_FALSE(api->postMessage(kMessageTouch, &shortTouch)) << "short record";
    EXPECT_FALSE(api->postMessage(kMessageTouch, nullptr));
    // The payload carries the address of the four values, and 0 means that there are none.
    WindowMessage noPayload{36, 0, kWindowReshape, 1, 0};
    EXPECT_FALSE(api->postMessage(kMessageWindow, &noPayload)) << "a reshape without its four values";
    EXPECT_TRUE(postDraw()) << "a draw is true even when nothing plays";
}

TEST_F(EngineApiTest, RotationsReachTheTouchStateInQuarterTurns) {
    EngineInitRecord r = record();
    ASSERT_TRUE(bindEngineApi(2, nullptr, &r));
    struct Case {
        i32 degrees;
        u32 kept;
    };
    // Turns are kept as 0 to 3: -90 degrees is -1 turn and is stored as 3, the same as 270. 45
    // degrees is less than a whole turn and gives 0.
    for (const Case& c : {Case{270, 3}, Case{-90, 3}, Case{45, 0}, Case{90, 1}}) {
        postRotation(c.degrees);
        EXPECT_EQ(TouchInputSource::instance()->rotation(), c.kept) << c.degrees;
    }
}

TEST_F(EngineApiTest, TouchTimesTravelInMicrosecondsAndArriveInMilliseconds) {
    EngineInitRecord r = record();
    ASSERT_TRUE(bindEngineApi(2, nullptr, &r));
    TouchInputSource* touch = TouchInputSource::instance();
    // 1234000 microseconds go in and 1234 milliseconds are kept.
    ASSERT_TRUE(postTouchDown(4, 1234 * 1000, 10.5f, 20.5f));
    EXPECT_EQ(touch->order(0), 4u);
    EXPECT_EQ(touch->touch(4).time, 1234.0f);
    EXPECT_EQ(touch->touch(4).phase, TouchBegan);
    EXPECT_EQ(touch->touch(4).x, 10.5f);
    // 1300999 / 1000 is 1300; the 999 microseconds are dropped, not rounded up.
    ASSERT_TRUE(postTouchMove(4, 1300 * 1000 + 999, 11.0f, 21.0f));
    EXPECT_EQ(touch->touch(4).time, 1300.0f) << "integer division of the microseconds";
    EXPECT_EQ(touch->touch(4).phase, TouchMoved);
    ASSERT_TRUE(postTouchUp(4, 1400 * 1000, 11.0f, 21.0f));
    EXPECT_EQ(touch->touch(4).phase, TouchEnded);
    // The ended touch has left the order list while its own entry still reads TouchEnded.
    EXPECT_EQ(touch->order(0), 0u);
}

// Waits (bounded) until the player leaves preparing.
u32 waitWhilePreparing() {
    test::pollUntil([] { return queryPlayerState() != KELVO_PLAYER_PREPARING; });
    // Asked again after the wait: if the time ran out this is still preparing, and the caller's
    // comparison fails.
    return queryPlayerState();
}

// A prepare's last report is code 0 (failed) or 2 (ready); the player sets
// its state before it sends it, so a wait on the state alone returns early.
bool waitForLastReport(test::NotificationLog& log) {
    // False if neither code arrives in time, so callers assert on it before they look at the
    // reports.
    return log.waitFor([](const test::Notification& n) { return n.code == 0 || n.code == 2; });
}

TEST_F(EngineApiTest, AFailingPrepareStillPostsTrueAndReportsThroughTheCallback) {
    EngineInitRecord r = record();
    ASSERT_TRUE(bindEngineApi(2, nullptr, &r));
    test::NotificationLog log;
    const std::string words = "-manifest " + tempDir() + "/missing.kqp -package story";
    // The true only says that the request was taken. The missing package comes to light later,
    // while preparing.
    EXPECT_TRUE(postPrepareStory("", words.c_str(), 0, &test::NotificationLog::record, &log));
    EXPECT_EQ(waitWhilePreparing(), static_cast<u32>(KELVO_PLAYER_IDLE));
    ASSERT_TRUE(waitForLastReport(log));
    std::vector<test::Notification> reports = log.take();
    // Guards the size() - 2 below, which would wrap around on a shorter list.
    ASSERT_GE(reports.size(), 2u);
    // Only the last two reports are fixed here; others may come before them.
    EXPECT_EQ(reports[reports.size() - 2], (test::Notification{10, 1, "Failed to initialize the application"}));
    EXPECT_EQ(reports.back(), (test::Notification{0, 0, ""}));
}

// A native host binds no Java range downloader: the package file system
// gets none, and a remote package fails as it says, fetching nothing.
TEST_F(EngineApiTest, ARemotePackageWithoutAJavaVmFailsForWantOfARangeDownloader) {
    test::LogCapture log;
    EngineInitRecord r = record();
    ASSERT_TRUE(bindEngineApi(2, nullptr, &r));
    EXPECT_EQ(RangeDownloaderPeer::instance(), nullptr) << "no bridge is bound";
    // A loopback address, so nothing would leave the machine even if a fetch were tried.
    const std::string url = "http://127.0.0.1:9/story.kqp";
    const std::string words = "-manifest " + url + " -package story";
    test::NotificationLog notes;
    EXPECT_TRUE(postPrepareStory("", words.c_str(), 0, &test::NotificationLog::record, &notes));
    EXPECT_EQ(waitWhilePreparing(), static_cast<u32>(KELVO_PLAYER_IDLE));
    ASSERT_TRUE(waitForLastReport(notes));
    EXPECT_EQ(log.countContaining("Package " + url + ": no range downloader"), 1u);
    // The whole list is compared: the network report comes first, then the failed start, and the
    // closing code 0 last.
    EXPECT_EQ(notes.take(), (std::vector<test::Notification>{{10, 2, "No Network"},
                                                             {10, 1, "Failed to initialize the application"},
                                                             {0, 0, ""}}));
    FileSystem* fs = FileSystemRegistry::findByType(PackageFileSystem::typeRecord());
    ASSERT_NE(fs, nullptr);
    // The cast holds because the lookup asked for exactly this type.
    PackageFileSystem* package = static_cast<PackageFileSystem*>(fs);
    EXPECT_NE(package->state(), PackageFileSystem::kReady);
    EXPECT_EQ(package->entryCount(), 0u) << "no table was read";
}

// The host may unload with a story still playing: the last shutdown stops
// and clears the player before the engine object goes.
TEST_F(EngineApiTest, TheLastShutdownEndsAPlayingStoryFirst) {
    // Made by relative name but passed to the player below as a path under tempDir(): the
    // fixture's directory is the current one.
    ASSERT_EQ(mkdir("story", 0700), 0);
    ASSERT_EQ(mkdir("story/scripts", 0700), 0);
    // The script counts its updates and returns the count when asked to save, so the saved file
    // tells how far the story ran.
    ASSERT_TRUE(writeFile("story/scripts/app.lua",
                          "Application = {}\n"
                          "local updates = 0\n"
                          "function Application.onUpdate() updates = updates + 1 end\n"
                          "Serialize = {}\n"
                          "function Serialize.savePersist() return 'updates = ' .. updates end\n"));
    EngineInitRecord r = record();
    ASSERT_TRUE(bindEngineApi(2, nullptr, &r));
    const std::string words = "-package " + tempDir() + "/story";
    // Handed to the player as the callback's context, so it has to stay alive until the unbind has
    // ended the story.
    test::NotificationLog log;
    ASSERT_TRUE(postPrepareStory("", words.c_str(), 0, &test::NotificationLog::record, &log));
    ASSERT_EQ(waitWhilePreparing(), static_cast<u32>(KELVO_PLAYER_READY));
    // Waits for the closing report as well as the state, so the prepare is completely over before
    // the story is started.
    ASSERT_TRUE(waitForLastReport(log));
    ASSERT_TRUE(postPlayStory());
    ASSERT_TRUE(isPlayerPlaying()) << ::testing::PrintToString(log.peek());
    // Each draw runs one update, which makes the 3 in the saved text.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(postDraw());
    }
    // The bind made the only initialise, so this is the last shutdown, and it comes while the
    // story is playing.
    unbindEngineApi();
    EXPECT_EQ(engineInitializeCount(), 0u);
    EXPECT_EQ(EngineCore::instance(), nullptr);
    // The player object outlives the engine and is back at idle.
    ASSERT_NE(Player::instance(), nullptr);
    EXPECT_EQ(Player::instance()->state(), kPlayerIdle);
    EXPECT_EQ(readFile("persist.lua"), "updates = 3") << "the story was stopped, so it saved";
}

} // namespace

} // namespace kelvo
