// The script tables that need no GL context: Time on a fake clock, Log,
// Memory, the statistics, Input on a written snapshot, Sensor over the stream
// backend, the version and device texts, module loading, Analytics' padding
// and the platform tables' fixed answers.

#include "lapi_fixture.h"

#include "engine/core/log.h"
#include "engine/core/service.h"
#include "engine/core/stats.h"
#include "engine/core/timer.h"
#include "engine/filesystem/filesystem.h"
#include "platform/android/device_caps.h"
#include "platform/android/input_manager.h"
#include "platform/android/sensor_device.h"
#include "platform/android/sensor_manager.h"
#include "platform/linux/sensor_stream.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/render_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// Runs Lua chunks against the script tables in a bare script environment, without a story. Each
// test sets up engine state directly in C++ (a fake clock, the input snapshot, device
// capabilities, a sensor backend), runs a chunk and compares its results as one text; several then
// read the C++ object back to see what the script changed. SetUp builds the registries before the
// environment, and TearDown takes them down in reverse, so that nothing carries over from one test
// to the next.
class LapiTablesTest : public test::TempDirTest {
protected:
    void SetUp() override {
        test::TempDirTest::SetUp();
        FileSystemRegistry::createDefaults();
        DeviceCaps::create();
        ServiceRegistry::init();
        m_env = test::makeScriptEnvironment();
    }
    void TearDown() override {
        delete m_env;
        // Has no counterpart in SetUp: the tests reach the registry through the Stat functions and
        // instance(). Destroying it here keeps one test's statistics out of the next.
        StatRegistry::destroy();
        ServiceRegistry::destroyAll();
        DeviceCaps::destroy();
        FileSystemRegistry::destroyAll();
        test::TempDirTest::TearDown();
    }

    // The text holds the chunk's results joined by spaces, is "" when there are none, and starts
    // with "error:" when the chunk raised.
    std::string run(const std::string& chunk) { return test::runText(L(), chunk); }
    lua_State* L() const { return m_env->state(); }

    // A raw time travels through Lua as a light userdata whose pointer value is the microsecond
    // count itself. It points at nothing and must never be dereferenced.
    void setRaw(const char* name, u64 micros) {
        lua_pushlightuserdata(L(), reinterpret_cast<void*>(static_cast<uintptr_t>(micros)));
        lua_setglobal(L(), name);
    }

    LuaEnvironment* m_env = nullptr;
};

// ---- Time ----

TEST_F(LapiTablesTest, RawTimesAreMonotonicMicrosecondsAndElapsedWrapsOn32Bits) {
    test::FakeClock clock(5000000);
    EXPECT_EQ(run("return type(Time.raw())"), "userdata");
    lua_State* L = this->L();
    // Runs the chunk without run(), because the pointer value is needed and not its text.
    ASSERT_EQ(luaL_dostring(L, "return Time.raw()"), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(lua_touserdata(L, -1)), 5000000u);
    // Drops the result left by luaL_dostring, so the following chunks start from an empty stack.
    lua_settop(L, 0);

    setRaw("a", 1000);
    // The gap is 2^32 + 5 microseconds. Kept to 32 bits it is 5, which is 0.005 ms; as a 32-bit
    // float printed with nine digits that reads 0.00499999989.
    setRaw("b", 1000 + (1ull << 32) + 5);
    EXPECT_EQ(run("return Time.rawElapsedMilliseconds(a, b)"), "0.00499999989");
    // 2500000 microseconds apart, so 2.5 seconds or 2500 ms. Measured from a plain 0, which is no
    // raw time, c itself is 2501000 microseconds, hence 2501 below.
    setRaw("c", 1000 + 2500000);
    EXPECT_EQ(run("return Time.rawElapsedSeconds(a, c), Time.rawElapsedMilliseconds(a, c)"), "2.5 2500");
    // Values that are not raw times count as 0; fewer than two raise.
    EXPECT_EQ(run("return Time.rawElapsedMilliseconds(0, c)"), "2501");
    EXPECT_TRUE(test::startsWith(run("return Time.rawElapsedSeconds(a)"), "error:"));
}

TEST_F(LapiTablesTest, TheMainTimerThroughItsSetters) {
    test::FakeClock clock;
    // The timer's state is replaced after the fake clock is installed, so the first tick sees just
    // the 20000 microseconds advanced below.
    Timer* timer = getGlobalTime()->mainTimer();
    *timer = Timer(true);
    clock.advanceMicroseconds(20000);
    timer->tick();
    EXPECT_EQ(run("return Time.dt(), Time.isPaused()"), "0.0199999996 false");

    // A step while running changes nothing.
    EXPECT_EQ(run("Time.step() return Time.isPaused()"), "false");
    EXPECT_EQ(timer->state(), kTimerRunning);

    // Paused, a step advances the next tick by 16666 microseconds and pauses again.
    EXPECT_EQ(run("Time.pause() return Time.isPaused()"), "true");
    // The step lifts the pause at once; it is the next tick that sets it again.
    EXPECT_EQ(run("Time.step() return Time.isPaused()"), "false");
    const u64 before = timer->totalMicroseconds();
    // Half a second passes on the clock, yet the tick may add only the single step of 16666
    // microseconds.
    clock.advanceMicroseconds(500000);
    timer->tick();
    EXPECT_EQ(timer->totalMicroseconds() - before, 16666u);
    EXPECT_EQ(run("return Time.isPaused()"), "true");
    EXPECT_EQ(run("Time.resume() return Time.isPaused()"), "false");

    // The step is kept in whole microseconds: 16.6667 ms is 16666.7, cut to 16666, and reads back
    // as 16.666.
    EXPECT_EQ(run("Time.setFixedTimeStep(16.6667) return Time.getFixedTimeStep()"), "16.666");
    EXPECT_EQ(run("Time.setFixedTimeStep(0) return Time.getFixedTimeStep()"), "0");
    // Far beyond what a microsecond count can hold. Only a positive result is required, not a
    // particular limit.
    EXPECT_EQ(run("Time.setFixedTimeStep(1e300) return Time.getFixedTimeStep() > 0"), "true");
    EXPECT_EQ(run("Time.setErrorTime(-5.5) return Time.getErrorTime()"), "-5.5");
    // An infinite error time reads back as 0, while the finite negative one above is kept.
    EXPECT_EQ(run("Time.setErrorTime(-1/0) return Time.getErrorTime()"), "0");
    EXPECT_EQ(run("Time.setErrorCorrectParams(false, 0.25) local p = Time.getErrorCorrectParams() "
                  "return p.correctClampDT, p.rate"),
              "false 0.25");
    EXPECT_EQ(run("Time.setTimeScale(2) return Time.getTimeScale(), Time.timescale()"), "2 2");
    EXPECT_TRUE(test::startsWith(run("Time.setTimeScale()"), "error:"));
    EXPECT_TRUE(test::startsWith(run("Time.setErrorCorrectParams(true)"), "error:"));
    EXPECT_TRUE(test::startsWith(run("Time.setFixedTimeStep({})"), "error:"));
}

TEST_F(LapiTablesTest, TimeStringOfTheTotal) {
    test::FakeClock clock;
    Timer* timer = getGlobalTime()->mainTimer();
    *timer = Timer(true);
    // 3723 seconds and 4 ms make 01:02:03:004. The ull suffix matters: 3723004000 microseconds do
    // not fit a 32-bit int.
    clock.advanceMicroseconds((3600ull + 2 * 60 + 3) * 1000000 + 4000);
    timer->tick();
    EXPECT_EQ(run("return Time.string(), Time.seconds()"), "01:02:03:004 3723.00391");
}

// ---- FPS, Log, Memory, HitchProfiler ----

TEST_F(LapiTablesTest, FrameRatesLogAndMemoryCounters) {
    EXPECT_EQ(run("return FPS.min(), FPS.max(), FPS.average(), FPS.rawMS(), FPS.rawFPS(), FPS.string()"),
              "0 0 0 0 0 avg: 0.00 | min: 0.00 | max: 0.00");
    // peakBytesAllocated returns no value at all, while the other counters return the number 0.
    EXPECT_EQ(run("return select('#', Memory.peakBytesAllocated()), Memory.totalBytesAllocated(), "
                  "Memory.numBytesAllocated(), Memory.getLuaAllocatedBytes(), Memory.getLuaTotalAllocCount()"),
              "0 0 0 0 0");
    EXPECT_EQ(run("return select('#', HitchProfiler.sampleTime()), select('#', HitchProfiler.addSample()), "
                  "select('#', HitchProfiler.resetFrameCounter())"),
              "0 0 0");

    test::LogCapture log;
    const u32 errorsBefore = logCounts().errors;
    EXPECT_EQ(run("Log.error('e') Log.warning('w') Log.message('m')"), "");
    // The three lower levels write no line here; only the fatal one below does.
    EXPECT_EQ(log.count(), 0u);
    // The %s must come out unchanged in the line, which shows that script text is not used as a
    // format string.
    EXPECT_EQ(run("Log.fatal('x%s')"), "");
    ASSERT_EQ(log.count(), 1u);
    const std::string line = log.lines()[0].text;
    EXPECT_TRUE(test::startsWith(line, "[DIE][ ")) << line;
    EXPECT_NE(line.find("][ lapicore : 35 ]: x%s"), std::string::npos) << line;
    // A fatal message is counted as an error, and the process carries on after it.
    EXPECT_EQ(logCounts().errors, errorsBefore + 1);
    EXPECT_TRUE(logErrorSeen());
    EXPECT_TRUE(test::startsWith(run("Log.fatal()"), "error:"));
}

// ---- System texts and modules ----

TEST_F(LapiTablesTest, VersionAndDeviceTexts) {
    EXPECT_EQ(run("return System.majorNumberString(), System.minorNumberString(), System.buildNumberString(), "
                  "System.patchNumberString(), System.versionString()"),
              "2 0 8 0 (K) v2.0b8p0 C");
    // The brackets make the empty strings visible. Both texts are empty until the capabilities are
    // set, and are read at the time of the call.
    EXPECT_EQ(run("return '[' .. System.deviceString() .. '][' .. System.modelString() .. ']'"), "[][]");
    DeviceCaps::instance()->setString(CAP_ANDROID_BUILD_DEVICE, String("desk"));
    DeviceCaps::instance()->setString(CAP_ANDROID_BUILD_MODEL, String("Model 7"));
    EXPECT_EQ(run("return System.deviceString(), System.modelString()"), "desk Model 7");
    // getEnv returns one nil for HOME, a name that is normally set, so scripts do not see the
    // process environment through it.
    EXPECT_EQ(run("return System.getCPUMemory(), System.getMaxCPUMemory(), System.fetchWaitCounter(), "
                  "System.benchmarkMethodRecv(), select('#', System.getEnv('HOME')), System.getEnv('HOME')"),
              "0 0 0 1 1 nil");
    // The library's application (on-screen display on by default); no engine object.
    EXPECT_EQ(run("return System.isOSDSupported(), System.isStatManagerEnabled()"), "true false");
    EXPECT_TRUE(test::startsWith(run("System.enableOverlayManger()"), "error:"));
    EXPECT_EQ(run("System.enableOverlayManger(true) System.breakIt() System.resetWaitCounter() "
                  "System.benchmarkMethodCall() System.benchmarkMethodSend(3)"),
              "");
}

TEST_F(LapiTablesTest, HandleToStringReadsTheTopValueOnly) {
    lua_State* L = this->L();
    lua_pushlightuserdata(L, reinterpret_cast<void*>(static_cast<uintptr_t>(0x1234abcdu)));
    lua_setglobal(L, "h");
    EXPECT_EQ(run("return System.handleToString(h)"), "0x1234abcd");
    // Anything but a handle gives a plain "0" without the 0x prefix, also when there is no
    // argument.
    EXPECT_EQ(run("return System.handleToString(nil), System.handleToString(), System.handleToString('x')"),
              "0 0 0");
    // The argument stays: the result comes above it.
    EXPECT_EQ(run("return System.handleToString(h, nil)"), "0");
    EXPECT_EQ(run("local t = {__object = h} return System.handleToString(t.__object)"), "0x1234abcd");
}

TEST_F(LapiTablesTest, InternalModulesStayInsideTheStoryFileSystem) {
    // This file lies where the refused names below lead, so a refusal must come from the form of
    // the name and not from a missing file.
    ASSERT_TRUE(writeFile("x.lua", "return 'x'"));
    ASSERT_EQ(mkdir("mods", 0755), 0);
    ASSERT_TRUE(writeFile("mods/a.lua", "return 'module a'"));
    // A directory that carries the module suffix: the name 'dir' finds it, but it must not be
    // answered as a module.
    ASSERT_EQ(mkdir("dir.lua", 0755), 0);
    // The suffix .lua is added to the name, and the answer is the file's source text; the module
    // is not run.
    EXPECT_EQ(run("return System.loadInternalModule('mods/a')"), "return 'module a'");
    // A number is taken as a name without an error, while a missing argument or a table raises.
    EXPECT_EQ(run("return System.loadInternalModule(7)"), "");
    const std::string absolute = tempDir() + "/x";
    // Refused names answer nothing, though each names a file that exists.
    for (const std::string& name : {std::string("../") + tempDir().substr(tempDir().rfind('/') + 1) + "/x",
                                    absolute, std::string("mods/../x"), std::string("a/../../x")}) {
        // The first name leaves the temporary directory and comes back through its own last path
        // part: for /tmp/d it is "../d/x".
        SCOPED_TRACE(name);
        EXPECT_EQ(run("return select('#', System.loadInternalModule('" + name + "'))"), "0");
    }
    // The doubled backslash reaches Lua as \0, so the name carries a zero byte in its middle.
    EXPECT_EQ(run("return select('#', System.loadInternalModule('x\\0.lua'))"), "0");
    EXPECT_EQ(run("return select('#', System.loadInternalModule('dir'))"), "0");
    EXPECT_EQ(run("return select('#', System.loadInternalModule('missing'))"), "0");
    EXPECT_TRUE(test::startsWith(run("System.loadInternalModule()"), "error:"));
    EXPECT_TRUE(test::startsWith(run("System.loadInternalModule({})"), "error:"));
}

TEST_F(LapiTablesTest, NicenessNeedsTheCores) {
    // On Linux a nice value belongs to a thread, so it is read by thread id and not by process id.
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    const int before = getpriority(PRIO_PROCESS, tid);
    DeviceCaps::instance()->setInt(CAP_NUM_CORES, 2);
    // The script asks for at least 3 cores and the device reports 2, so the call does nothing and
    // raises nothing. The offset of 3 makes a wrongly applied value show up.
    EXPECT_EQ(run("System.setNiceness(" + std::to_string(before + 3) + ", 3)"), "");
    EXPECT_EQ(getpriority(PRIO_PROCESS, tid), before);
    EXPECT_TRUE(test::startsWith(run("System.setNiceness(5)"), "error:"));
}

// A raised nice value cannot be lowered again, so the raise runs in a child
// process: the script's thread gets it, the thread that waits does not.
TEST_F(LapiTablesTest, NicenessRaisesTheCallingThreadOnly) {
    // The variable tells the two roles apart. Without it the test starts its own binary again,
    // limited to this one test, and judges the child's outcome; with it the code below runs.
    if (std::getenv("KELVO_NICENESS_CHILD") == nullptr) {
        std::string output;
        const int status = test::runSelf({"KELVO_NICENESS_CHILD=1"},
                                         {"--gtest_filter=LapiTablesTest.NicenessRaisesTheCallingThreadOnly"}, &output);
        EXPECT_EQ(status, 0) << output;
        // The exit status is not enough, since a filter that matches no test also ends with 0.
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
        return;
    }
    // Eight cores satisfy the 4 that the script asks for, so the value is applied.
    DeviceCaps::instance()->setInt(CAP_NUM_CORES, 8);
    const auto mainThread = static_cast<id_t>(syscall(SYS_gettid));
    const int mainBefore = getpriority(PRIO_PROCESS, mainThread);
    int scriptBefore = 0;
    int scriptAfter = 0;
    std::string result;
    // The Lua state moves to this thread for the call. That works because the main thread does not
    // touch it again before join().
    std::thread script([&] {
        const auto tid = static_cast<id_t>(syscall(SYS_gettid));
        scriptBefore = getpriority(PRIO_PROCESS, tid);
        result = run("System.setNiceness(5, 4)");
        scriptAfter = getpriority(PRIO_PROCESS, tid);
    });
    script.join();
    EXPECT_EQ(result, "");
    // The value is only ever raised: a thread at 0 goes to 5, one already at 10 stays at 10.
    EXPECT_EQ(scriptAfter, std::max(scriptBefore, 5));
    EXPECT_EQ(getpriority(PRIO_PROCESS, mainThread), mainBefore);
}

// ---- Statistics ----

TEST_F(LapiTablesTest, TheNumberToValueRule) {
    ASSERT_EQ(run("s = Stat.create('rule', 0, false) return s ~= nil"), "true");
    // value is Lua source pasted into the call, kind the stored type expected from it, got the
    // text that Stat.get then gives.
    struct Case {
        const char* value;
        u32 kind;
        const char* got;
    };
    // A whole number within the i32 range is stored as an integer, other numbers as a float, and
    // text that reads as a number counts as one. true empties the statistic, so Stat.get returns
    // nothing.
    const Case cases[] = {
        {"3.0", Variant::Int1, "3"},
        {"3.5", Variant::Float1, "3.5"},
        {"'12'", Variant::Int1, "12"},
        {"'twelve'", Variant::Text, "twelve"},
        {"true", Variant::Empty, ""},
        // Integral values outside the i32 range stay floats.
        {"3e9", Variant::Float1, "3e+09"},
        {"1/0", Variant::Float1, "inf"},
        {"-1/0", Variant::Float1, "-inf"},
        {"1e300", Variant::Float1, "inf"},
        {"2147483648", Variant::Float1, "2.14748365e+09"},
        {"-2147483648", Variant::Int1, "-2.14748365e+09"},
    };
    Stat* stat = StatRegistry::instance()->findStat("rule");
    ASSERT_NE(stat, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const u32 changes = stat->changeCount();
        EXPECT_EQ(run(std::string("Stat.set(s, ") + c.value + ") return Stat.get(s)"), c.got);
        EXPECT_EQ(stat->value().kind(), c.kind);
        // Each set counts as one change, also the one that leaves the value empty.
        EXPECT_EQ(stat->changeCount(), changes + 1);
    }
    EXPECT_EQ(stat->value().kind(), Variant::Int1);
    // Relies on -2147483648 being the last case. Its nine-digit text is rounded, so the exact
    // integer is read here.
    EXPECT_EQ(stat->value().intAt(0), INT32_MIN);
    EXPECT_TRUE(test::startsWith(run("Stat.set(s)"), "error:"));
    EXPECT_TRUE(test::startsWith(run("Stat.create('x', 1)"), "error:"));
}

TEST_F(LapiTablesTest, StatisticsByNameResetAndDestroy) {
    // Names differ only in case and still mean one statistic. The second create returns the
    // existing object and leaves its value at 1 instead of setting 2.
    EXPECT_EQ(run("a = Stat.create('Case', 1, false) b = Stat.create('CASE', 2, false) "
                  "return rawequal(a, b), Stat.get(b), rawequal(Stat.find('case'), a), select('#', Stat.find('none'))"),
              "true 1 true 0");
    // A reset-each-frame statistic takes its reset value in a new frame.
    EXPECT_EQ(run("f = Stat.create('perFrame', 5, true) Stat.set(f, 9) return Stat.get(f)"), "9");
    // Starts a new frame for the statistics, which puts the 9 back to the reset value 5.
    StatRegistry::instance()->tick();
    EXPECT_EQ(run("return Stat.get(f)"), "5");

    // One the script made goes; one the engine registered stays.
    Stat engineStat("engine::count", Variant(4), false, "");
    // Destroying through the script makes both handles stale, but only the statistic that a script
    // created leaves the registry.
    EXPECT_EQ(run("e = Stat.find('engine::count') Stat.destroy(e) Stat.destroy(a) "
                  "return select('#', Stat.get(e)), select('#', Stat.get(a))"),
              "0 0");
    EXPECT_EQ(StatRegistry::instance()->findStat("engine::count"), &engineStat);
    EXPECT_EQ(StatRegistry::instance()->findStat("case"), nullptr);
    // A new find gives a working handle again, with the engine's value untouched.
    EXPECT_EQ(run("return Stat.get(Stat.find('engine::count'))"), "4");
}

TEST_F(LapiTablesTest, StatLoggerWritesItsColumnsAtItsInterval) {
    test::FakeClock clock;
    // The third argument is the interval in milliseconds. The first tick writes a row, the one 500
    // ms later is too early, and the one at 1100 ms writes again.
    EXPECT_EQ(run("Stat.create('a', 7, false) "
                  "l = StatLogger.create('stats.csv', {'a', 'b'}, 1000) return l ~= nil"),
              "true");
    StatRegistry* registry = StatRegistry::instance();
    ASSERT_EQ(registry->loggerCount(), 1u);
    registry->tick(); // a row
    clock.advanceMicroseconds(500000);
    registry->tick(); // too early
    clock.advanceMicroseconds(600000);
    registry->tick(); // a row
    // The second destroy meets a stale handle and does nothing. The logger is gone before its file
    // is read.
    EXPECT_EQ(run("StatLogger.destroy(l) StatLogger.destroy(l)"), "");
    EXPECT_EQ(registry->loggerCount(), 0u);
    // "b" is not registered: its column logs the logger's "ERR" statistic (0).
    EXPECT_EQ(readFile("stats.csv"), "a,b\n7,0\n7,0\n");

    // No names, no logger; names that are not a table and a missing count raise.
    EXPECT_EQ(run("return select('#', StatLogger.create('none.csv', {}, 10))"), "0");
    EXPECT_TRUE(test::startsWith(run("StatLogger.create('x.csv', 'a', 10)"), "error:"));
    EXPECT_TRUE(test::startsWith(run("StatLogger.create('x.csv', {'a'})"), "error:"));
    // The file stays inside the statistics directory.
    EXPECT_EQ(run("return select('#', StatLogger.create('../out.csv', {'a'}, 10))"), "0");
    EXPECT_EQ(run("return select('#', StatLogger.create('/tmp/out.csv', {'a'}, 10))"), "0");
    // None of the refused or raising creates above may leave a logger behind.
    EXPECT_EQ(registry->loggerCount(), 0u);
}

// ---- Input ----

TEST_F(LapiTablesTest, InputAnswersFromTheSnapshot) {
    // The snapshot is written by hand and no input update runs, so each answer comes straight from
    // these fields.
    InputState* state = getInputManager()->state();
    // One bit per key: bit 5 of word 0 marks key 5 as held, and bit 6 of keysPressed marks key 6
    // as pressed. The optional true argument of isKeyDown asks the second set.
    state->keysDown.words[0] = 1u << 5;
    state->keysPressed.words[0] = 1u << 6;
    state->modifiers = 1u << 1;
    state->buttonDown[0] = 1;
    state->buttonDblClick[0] = 1;
    state->wheelDelta = 0;
    state->deviceRotation = 3;
    state->pointerX = 10.0f;
    state->pointerY = 20.0f;

    // Key numbers outside the table, -1 and 1000, answer false and do not raise.
    EXPECT_EQ(run("return Input.isKeyDown(5), Input.isKeyDown(5, true), Input.isKeyDown(6, true), "
                  "Input.isKeyUp(5), Input.isKeyUp(7), Input.isKeyDown(-1), Input.isKeyDown(1000)"),
              "true false true false true false false");
    EXPECT_TRUE(test::startsWith(run("return Input.anyKeyDown()"), "error:"));
    EXPECT_EQ(run("return Input.anyKeyDown(0), Input.anyKeyDown(0, true), Input.anyKeyUp(0), "
                  "Input.anyKeyUp(0, true)"),
              "true true false false");
    // Only bit 1 is set. 33 answers like 1, since 33 mod 32 is 1.
    EXPECT_EQ(run("return Input.isModifierDown(33), Input.isModifierDown(1), Input.isModifierDown(0), "
                  "Input.isModifierUp(33)"),
              "true true false false");
    EXPECT_EQ(run("return Input.getMouseDblClick(0) == Input.getMouseButton(0), Input.getMouseButton(0, true), "
                  "Input.getMouseButton(7)"),
              "true true false");
    state->buttonDown[0] = 0;
    // buttonDblClick[0] is still 1, yet the answer turns false with the button: getMouseDblClick
    // follows buttonDown here.
    EXPECT_EQ(run("return Input.getMouseDblClick(0) == Input.getMouseButton(0), Input.getMouseDblClick(0)"),
              "true false");
    EXPECT_EQ(run("local p = Input.getMousePosition() "
                  "return p.x, p.y, getmetatable(p) == Vector2, Input.getMouseWheelDelta(), "
                  "Input.getDeviceRotation(), Input.isMouseMoving()"),
              "10 20 true 0 3 false");

    state->touchCount = 1;
    TouchPoint& t = state->touches[4];
    t.id = 4;
    t.x = 1.5f;
    t.y = 2.5f;
    t.dx = -1.0f;
    t.dy = 0.5f;
    t.time = 100.0f;
    t.dt = 16.0f;
    t.phase = 1;
    t.downThisFrame = 1;
    // getTouch takes a position in touchOrder, not a slot. Position 0 leads to slot 4, where the
    // touch was written.
    state->touchOrder[0] = 4;
    EXPECT_EQ(run("local t = Input.getTouch(0) return Input.getTouchCount(), t.id, t.position.x, t.position.y, "
                  "t.delta.x, t.delta.y, t.time, t.dt, t.phase, t.tapCount, getmetatable(t.delta) == Vector2"),
              "1 4 1.5 2.5 -1 0.5 100 16 1 1 true");
    // With one touch the only valid position is 0; 1 is already past the end.
    EXPECT_EQ(run("return select('#', Input.getTouch(1)), select('#', Input.getTouch(-1))"), "0 0");
    EXPECT_TRUE(test::startsWith(run("return Input.getTouch()"), "error:"));
}

// ---- Sensor ----

// Records the smoothing curve it is given.
class CurveRecordingDevice : public SensorDevice {
public:
    using SensorDevice::SensorDevice;
    void setSmoothingCurve(f32 p1x, f32 p1y, f32 p2x, f32 p2y, f32 inMin, f32 inMax, f32 outMin,
                           f32 outMax) override {
        // Stored in the order of the parameters, then passed on, so the device still behaves as an
        // ordinary one.
        curve = {p1x, p1y, p2x, p2y, inMin, inMax, outMin, outMax};
        SensorDevice::setSmoothingCurve(p1x, p1y, p2x, p2y, inMin, inMax, outMin, outMax);
    }
    std::vector<f32> curve;
};

TEST_F(LapiTablesTest, WithoutASensorDeviceNothingIsAvailable) {
    EXPECT_EQ(run("return select('#', Sensor.isActive()), select('#', Sensor.getStatus()), "
                  "select('#', Sensor.setActive(0, true))"),
              "0 0 0");
    // Unlike the calls above, this one does answer without a device: the identity rotation, as a
    // real script Quaternion.
    EXPECT_EQ(run("local q = Sensor.getSensorFusionOrientation() return q.x, q.y, q.z, q.w, "
                  "getmetatable(q) == Quaternion, Sensor.getSensorFusionEnabled()"),
              "0 0 0 1 true false");
    EXPECT_EQ(run("Sensor.pause() Sensor.resume() Sensor.setSensorFusionEnabled(true)"), "");
    EXPECT_TRUE(test::startsWith(run("Sensor.setActive(0)"), "error:"));
}

TEST_F(LapiTablesTest, SensorsOverTheStreamBackend) {
    auto* backend = new SensorStreamBackend();
    // In manual mode the readings come from pushEvent, so the values are known to the test.
    backend->setManual(true);
    for (i32 type : {1, 3, 4}) { // accelerometer, orientation, gyroscope
        backend->addSensor(type);
    }
    auto* device = new CurveRecordingDevice(backend);
    SensorManager* sensors = getSensorManager();
    sensors->setDevice(device);
    // The backend handles requests apart from this thread; waiting lets it settle before the
    // script asks for sensors.
    backend->waitIdle();

    // The script's kinds are not the backend's type numbers: type 1, pushed below, is read as kind
    // 0. Kind 4 gets no answer although a type 4 sensor was added.
    EXPECT_EQ(run("return Sensor.setActive(3, true), Sensor.setActive(0, true), Sensor.setActive(2, true), "
                  "select('#', Sensor.setActive(4, true))"),
              "true true true 0");
    backend->waitIdle();
    const f32 values[4] = {1.0f, 2.0f, 3.0f, 0.0f};
    backend->pushEvent(1, static_cast<i64>(clockNanoseconds()), values);
    backend->waitIdle();
    // A pushed event reaches the script in steps: the backend takes it in, waitIdle() waits for
    // that, and update() brings it to what getStatus reads. Without this call the status would not
    // show 1, 2, 3.
    sensors->update();

    EXPECT_EQ(run("return Sensor.isActive(3), Sensor.isActive(2), select('#', Sensor.isActive(1)), "
                  "select('#', Sensor.isActive(4))"),
              "true true 0 0");
    EXPECT_EQ(run("local s = Sensor.getStatus(0) "
                  "return type(s.dt), s.acceleration.x, s.acceleration.y, s.acceleration.z, "
                  "getmetatable(s.acceleration) == Vector3"),
              "number 1 2 3 true");
    // The orientation is a plain table with named angles and has no metatable, unlike the Vector3
    // of the acceleration.
    EXPECT_EQ(run("local s = Sensor.getStatus(2) return type(s.dt), type(s.orientation.azimuth), "
                  "type(s.orientation.pitch), type(s.orientation.roll), getmetatable(s.orientation)"),
              "number number number number nil");
    EXPECT_EQ(run("return select('#', Sensor.getStatus(1)), select('#', Sensor.getStatus(4))"), "0 0");
    // Kinds outside 0 to 11: nothing, nothing switched.
    for (const char* kind : {"-1", "12", "32", "2^31", "2^40", "0/0"}) {
        // -1 and 12 lie just past the two ends, 2^31 and 2^40 do not fit an i32, and 0/0 is not a
        // number. Passing false makes a wrongly accepted kind switch something off.
        SCOPED_TRACE(kind);
        EXPECT_EQ(run(std::string("return select('#', Sensor.setActive(") + kind + ", false)), select('#', Sensor.isActive(" +
                      kind + ")), select('#', Sensor.getStatus(" + kind + "))"),
                  "0 0 0");
    }
    // Kind 3, switched on earlier, must have survived all the refused calls that passed false.
    EXPECT_TRUE(device->isSensorOn(3) || device->isSensorRequested(3));

    EXPECT_EQ(run("Sensor.setSensorFusionLowpassFilterEnabled(true, 0.4)"), "");
    // The filter's single number becomes a flat curve: both output limits are 0.4, so the
    // smoothing is the same for every input.
    EXPECT_EQ(device->curve, (std::vector<f32>{0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.4f, 0.4f}));
    EXPECT_EQ(run("Sensor.setSensorFusionLowpassFilterCurve(1, 2, 3, 4, {x = 0.1, y = 0.2}, {x = 0.9, y = 0.8})"), "");
    // The script gives the ranges first and the two points after them, while the device takes the
    // points first. So 1, 2, 3, 4 end up as the last four values.
    EXPECT_EQ(device->curve, (std::vector<f32>{0.1f, 0.2f, 0.9f, 0.8f, 1.0f, 2.0f, 3.0f, 4.0f}));
    EXPECT_TRUE(test::startsWith(run("Sensor.setSensorFusionLowpassFilterCurve(1, 2, 3, 4, {})"), "error:"));
    EXPECT_EQ(run("Sensor.setSensorFusionEnabled(true) return Sensor.getSensorFusionEnabled()"), "true");
    EXPECT_EQ(run("Sensor.pause() Sensor.resume()"), "");

    // The manager must let go of the device before it is deleted, as TearDown still destroys the
    // services afterwards.
    sensors->setDevice(nullptr);
    delete device;
}

// ---- Analytics and the platform tables ----

TEST_F(LapiTablesTest, ZeroPaddedIntegers) {
    struct Case {
        const char* args;
        const char* text;
    };
    // The result has exactly the asked width: 42 in 5 is padded to 00042, and 123456 in 3 keeps
    // its last digits, 456. The sign is dropped, and -2^31 gives 2147483648, a magnitude that an
    // i32 cannot hold.
    const Case cases[] = {
        {"42, 5", "00042"}, {"123456, 3", "456"}, {"7, 0", ""},
        {"-42, 4", "0042"}, {"-2^31, 10", "2147483648"}, {"0, 3", "000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(run(std::string("return '[' .. Analytics.convertIntToZeroPaddedInt(") + c.args + ") .. ']'"),
                  std::string("[") + c.text + "]");
    }
    // 1024 is the largest width accepted; 1025 is among the raising calls below.
    EXPECT_EQ(run("return #Analytics.convertIntToZeroPaddedInt(1, 1024)"), "1024");
    for (const char* bad : {"1, -1", "1, 2^31", "1, 1025", "1, 0/0", "1", "1, 'w'"}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(test::startsWith(run(std::string("return Analytics.convertIntToZeroPaddedInt(") + bad + ")"),
                                     "error:"));
    }
}

// A result text can hide a type: getUniqueId's "0" is a string, which has its own row. The text "
// false" is an empty string, the separating space and then false.
TEST_F(LapiTablesTest, PlatformTablesAnswerTheirFixedValues) {
    // (table.function(arguments), the results as text)
    const std::pair<const char*, const char*> rows[] = {
        {"Query.getPss()", "0"},
        {"Calendar.getTimeZone()", "0"},
        {"Calendar.getTimeZoneExact()", "0"},
        {"Calendar.getWallClockTime()", "0"},
        {"Calendar.getDateDifferenceInDays(1, 2, 3)", "0"},
        {"(function() local d = Calendar.getDate() return d.day, d.month, d.year, d.dayOfWeek end)()", "0 0 0 0"},
        {"(function() local t = Calendar.getLocalTime() return t.hour, t.minute, t.second end)()", "0 0 0"},
        {"(function() local t = Calendar.getGMTTime() return t.hour, t.minute, t.second end)()", "0 0 0"},
        {"JavaAudio.getStreamVolume(3)", "0"},
        {"JavaAudio.getHeadsetState()", "0"},
        {"JavaAudio.isMicrophoneMute()", "0"},
        {"JavaAudio.isMusicActive()", "0"},
        {"JavaAudio.isSpeakerphoneOn()", "0"},
        {"JavaAudio.getRingerMode()", "0"},
        {"JavaAudio.getMode()", "0"},
        {"JavaAudio.requestFocus()", "0"},
        {"Avatar.getUniqueId()", "0"},
        {"type(Avatar.getUniqueId())", "string"},
        {"Avatar.getByeByeDontShowAgainPreference()", "false"},
        {"select('#', Avatar.restart(1, 2)), select('#', Avatar.setWindowVisibility(true))", "0 0"},
        {"PlatformUtils.getLocale()", "en"},
        {"PlatformUtils.isKeyguardLocked()", "false"},
        {"select('#', PlatformUtils.viewUrl('http://x')), select('#', PlatformUtils.vibrate(5))", "0 0"},
        {"PowerUtils.getDeviceChargeStatus()", "1"},
        {"PowerUtils.getBatteryLevel()", "100"},
        {"PowerUtils.isScreenOn()", "true"},
        {"select('#', Scheduler.schedule(true, false, 1, true, 2, 3)), select('#', Scheduler.requestFrame())",
         "0 0"},
        {"WifiUtils.getWifiState()", "-1"},
        {"select('#', WifiUtils.getAccessPoints())", "0"},
        {"Rpc.sendCommand('a', 'b'), Rpc.sendStateChanged('a', 'b', 'c')", "true true"},
        {"Analytics.getDefaultUID(), Analytics.initialize()", " false"},
        {"select('#', Analytics.dispatch()), select('#', Analytics.markCrash('x'))", "0 0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        EXPECT_EQ(run(std::string("return ") + row.first), row.second);
    }
    // The answers are fixed, but the arguments are still checked: one too few, or a table in place
    // of a text, raises.
    for (const char* bad : {"Calendar.getDateDifferenceInDays(1, 2)", "JavaAudio.getStreamVolume()",
                            "Scheduler.schedule(true, false, 1, true, 2)", "Rpc.sendCommand('a')",
                            "Rpc.sendStateChanged('a', 'b')", "Rpc.sendCommand({}, 'b')"}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(test::startsWith(run(std::string("return ") + bad), "error:"));
    }
}

// The fixture scripts that the fuzz corpus replays run cleanly here.
TEST_F(LapiTablesTest, FixtureScriptsRun) {
    for (const char* name : {"system_tables.lua", "stat_tables.lua", "input_tables.lua", "platform_tables.lua"}) {
        SCOPED_TRACE(name);
        const std::string script = test::fixtureScript(name);
        // An empty text would mean the script was not found or read, and stopping here says so
        // more clearly than a wrong result would.
        ASSERT_FALSE(script.empty());
        // Each script has to end by returning "ok" itself; run() adds no such text.
        EXPECT_EQ(run(script), "ok");
    }
}

} // namespace
} // namespace kelvo
