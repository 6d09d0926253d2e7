/*
 * Checks the log printers, the assertion banners, the time format and the log file. LogCapture
 * collects the lines that a test logs, and FakeClock fixes the time where the text must be
 * predictable. The message counters run on for the whole process, so tests compare them with a
 * snapshot and not with fixed totals. The file tests also change the working directory of the
 * process, which their fixture sets and restores.
 */
#include "engine/core/log.h"

#include "support/fake_clock.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace kelvo {
namespace {

const std::string kStars(45, '*');

TEST(Log, PrintersWriteTheirTextAsGivenWithTheirPriorities) {
    test::LogCapture capture;
    LogCounts before = logCounts();
    // The percent signs are in the argument, not in the format, so they must come out unchanged. A
    // second formatting pass would look for arguments that were never given.
    logMessage("%s", "50% of %d %s %n");
    logWarning("warning %d", 5);
    logError("%s", "error");
    // With false as its first argument logFatal returns. It counts as an error, so errors rises by
    // 2 together with logError.
    logFatal(false, "fatal %s", "report");
    EXPECT_TRUE(logErrorSeen());

    std::vector<test::CapturedLine> lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, "50% of %d %s %n");
    const int priorities[] = {3, 5, 6, 6};
    const char* texts[] = {"50% of %d %s %n", "warning 5", "error", "fatal report"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i].priority, priorities[i]);
        EXPECT_EQ(lines[i].tag, "KELVO");
        EXPECT_EQ(lines[i].text, texts[i]);
    }
    LogCounts after = logCounts();
    EXPECT_EQ(after.messages, before.messages + 1);
    EXPECT_EQ(after.warnings, before.warnings + 1);
    EXPECT_EQ(after.errors, before.errors + 2);
}

TEST(Log, LongTextsAreCutAt4094Characters) {
    test::LogCapture capture;
    // The lengths lie on both sides of the limit: 4093 and 4094 stay whole, 4095 loses one
    // character and 10000 loses 5906.
    for (size_t length : {4093u, 4094u, 4095u, 10000u}) {
        std::string text(length, 'x');
        logMessage("%s", text.c_str());
    }
    std::vector<test::CapturedLine> lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text.size(), 4093u);
    EXPECT_EQ(lines[1].text.size(), 4094u);
    EXPECT_EQ(lines[2].text.size(), 4094u);
    EXPECT_EQ(lines[3].text.size(), 4094u);
}

TEST(Log, AssertionReportsTwoErrorsAndGoesOn) {
    test::LogCapture capture;
    // The clock is set in microseconds: 100 hours wrap to 00, then 59 seconds and 7 milliseconds
    // give 00:00:59:007.
    test::FakeClock clock((100ull * 3600 + 59) * 1000000 + 7000); // hours wrap at 100
    LogCounts before = logCounts();
    bool reached = false;
    KELVO_ASSERT(1 + 1 == 3);
    // Must stay directly below the assertion, since the expected line number is taken from here.
    const int shortLine = __LINE__ - 1;
    // The format turns %d%% into 5%, and the "%s" given as an argument must survive as plain text
    // in the banner.
    KELVO_ASSERT(false, "value %d%%, %s", 5, "%s");
    const int longLine = __LINE__ - 1;
    // The path mixes both kinds of slash, and the banner must keep only file.cpp.
    assertFailed("x", "a/b\\file.cpp", 7, nullptr); // a null message reads as none
    reached = true;
    EXPECT_TRUE(reached);
    // Each of the three assertions logs two errors, the banner and a closing row of stars, which
    // makes 6.
    EXPECT_EQ(logCounts().errors, before.errors + 6);

    std::vector<test::CapturedLine> lines = capture.lines();
    ASSERT_EQ(lines.size(), 6u);
    const std::string time = "00:00:59:007";
    const std::string stars = "\\*{45}\n";
    // The form without a message has no space after "KELVO:" and no full stop at the end, while
    // the form with one has both, so each needs its own pattern.
    std::regex shortBanner("\n\n\n" + stars + "\\[ " + time + " \\] KELVO:Assert Failed!: filename: log_test.cpp line: " +
                           std::to_string(shortLine) + " Expr\\( 1 \\+ 1 == 3 \\)\n" + stars);
    std::regex longBanner("\n\n\n" + stars + "\\[ " + time + " \\] KELVO: Assert Failed!: filename: log_test.cpp line: " +
                          std::to_string(longLine) + " Expr\\( false \\) : 'value 5%, %s'\\.\n" + stars);
    std::regex nullBanner("\n\n\n" + stars + "\\[ " + time +
                          " \\] KELVO:Assert Failed!: filename: file.cpp line: 7 Expr\\( x \\)\n" + stars);
    EXPECT_TRUE(std::regex_match(lines[0].text, shortBanner)) << lines[0].text;
    EXPECT_TRUE(std::regex_match(lines[2].text, longBanner)) << lines[2].text;
    EXPECT_TRUE(std::regex_match(lines[4].text, nullBanner)) << lines[4].text;
    for (int i : {1, 3, 5}) {
        EXPECT_EQ(lines[i].text, kStars + "\n");
    }
    for (const test::CapturedLine& line : lines) {
        EXPECT_EQ(line.priority, 6);
    }
}

TEST(LogTime, FormatsTheIntegerClockWithHoursModulo100) {
    const u64 ms = 1000000; // nanoseconds per millisecond
    struct Case {
        u64 nanoseconds;
        const char* text;
    };
    // 3723004 ms is 1 hour, 2 minutes, 3 seconds and 4 ms; a further 999999 ns is dropped, not
    // rounded up. 123 hours print as 23. 50 days are 1200 hours, which print as 00, and at
    // 4320000001 ms exceed 4294967295. 18000001 ms is above 16777216, where a float no longer
    // holds every integer.
    const Case cases[] = {
        {0, "00:00:00:000"},
        {3723004 * ms, "01:02:03:004"},
        {3723004 * ms + 999999, "01:02:03:004"},
        {100ull * 3600000 * ms, "00:00:00:000"},
        {(123ull * 3600000 + 4 * 60000 + 5 * 1000 + 6) * ms, "23:04:05:006"},
        // 50 days: past the 32-bit millisecond range.
        {(50ull * 24 * 3600000 + 1) * ms, "00:00:00:001"},
        // 5 hours and 1 ms: whole milliseconds, past float precision.
        {(5ull * 3600000 + 1) * ms, "05:00:00:001"},
    };
    for (const Case& c : cases) {
        char text[32];
        formatLogTime(c.nanoseconds, text, sizeof(text));
        EXPECT_STREQ(text, c.text) << c.nanoseconds;
    }
}

TEST(LogPrefix, CallSitesGetTimeFileAndLine) {
    char out[256];
    EXPECT_STREQ(formatLogPrefix(out, sizeof(out), LogPrefix::message, "01:02:03:004", "src/a/b.cpp", 12),
                 "[MSG][ 01:02:03:004 ][ b.cpp : 12 ]: ");
    // The directory is cut at a backslash as well, and the %s in the file name must be copied, not
    // read as a format.
    EXPECT_STREQ(formatLogPrefix(out, sizeof(out), LogPrefix::warning, "00:00:00:000", "c\\d%s.cpp", 1),
                 "[WRN][ 00:00:00:000 ][ d%s.cpp : 1 ]: ");
    EXPECT_STREQ(formatLogPrefix(out, sizeof(out), LogPrefix::fatal, "99:59:59:999", "e.lua", 35),
                 "[DIE][ 99:59:59:999 ][ e.lua : 35 ]: ");

    test::LogCapture capture;
    KELVO_LOG_MSG("loaded %d", 3);
    const int line = __LINE__ - 1;
    KELVO_LOG_WRN("plain");
    KELVO_LOG_DIE("%s", "script error");
    std::vector<test::CapturedLine> lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    // This part runs on the real clock, so only the shape of the time can be checked.
    const std::string time = "\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d";
    EXPECT_TRUE(std::regex_match(lines[0].text, std::regex("\\[MSG\\]\\[ " + time + " \\]\\[ log_test.cpp : " +
                                                           std::to_string(line) + " \\]: loaded 3")))
        << lines[0].text;
    EXPECT_EQ(lines[0].priority, 3);
    // rfind with position 0 can match only at the start, so a result of 0 means the line begins
    // with this text.
    EXPECT_EQ(lines[1].text.rfind("[WRN][ ", 0), 0u);
    EXPECT_EQ(lines[1].priority, 5);
    EXPECT_EQ(lines[2].text.rfind("[DIE][ ", 0), 0u);
    EXPECT_EQ(lines[2].priority, 6);
    EXPECT_TRUE(logErrorSeen());
}

// Runs each test in a temporary directory of its own.
class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The old directory is saved before the change so that TearDown can go back. mkdtemp
        // replaces the X characters in m_dir itself, which is why it is a writable array.
        ASSERT_NE(getcwd(m_oldDir, sizeof(m_oldDir)), nullptr);
        std::snprintf(m_dir, sizeof(m_dir), "/tmp/kelvo_log_XXXXXX");
        ASSERT_NE(mkdtemp(m_dir), nullptr);
        ASSERT_EQ(chdir(m_dir), 0);
    }
    void TearDown() override {
        // The open state is shared by the whole process, so a log that a test left open is closed
        // here before the next test. The directory is left before it is removed.
        logClose();
        ASSERT_EQ(chdir(m_oldDir), 0);
        std::string command = std::string("rm -rf '") + m_dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    // A file that cannot be opened reads as an empty string.
    static std::string read(const char* path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    char m_oldDir[4096];
    char m_dir[64];
};

TEST_F(LogFile, HoldsTheOpeningLineAndTheCountsAtExit) {
    test::LogCapture capture;
    // 50 days of uptime and 1:02:03.004: past the 32-bit millisecond range.
    const u64 kDay = 24ull * 3600 * 1000000;
    // 50 days are 1200 hours and wrap to 00, so only the 1:02:03.004 shows in the file.
    test::FakeClock clock(50 * kDay + 3723004000ull);
    logOpen();
    // Read while the log is still open: the opening line must already have reached the file.
    EXPECT_EQ(read("log.txt"), "[ 01:02:03:004 ]\n");
    logMessage("one");
    logWarning("two");
    LogCounts counts = logCounts(); // everything since load, not since logOpen
    // 1000 microseconds move the exit line from :004 to :005, so it must take its own time and not
    // repeat the opening one.
    clock.advanceMicroseconds(1000);
    logClose();
    std::string expected = "[ 01:02:03:004 ]\n[ 01:02:03:005 ][ EXIT ]: " + std::to_string(counts.errors) +
                           " Error(s), " + std::to_string(counts.warnings) + " Warning(s), and " +
                           std::to_string(counts.messages) + " Message(s).\n";
    EXPECT_EQ(read("log.txt"), expected);
    EXPECT_EQ(capture.count(), 2u) << "the file lines do not go to the Android log";
}

TEST_F(LogFile, ASecondOpenKeepsTheFile) {
    logOpen();
    // The open file follows its new name; a reopen would make a new log.txt.
    ASSERT_EQ(std::rename("log.txt", "log.old"), 0);
    // The log is already open, so this call must change nothing: no new log.txt appears, and the
    // exit line goes to the renamed file.
    logOpen();
    struct stat info;
    EXPECT_NE(stat("log.txt", &info), 0);
    logClose();
    std::string text = read("log.old");
    EXPECT_NE(text.find("][ EXIT ]: "), std::string::npos) << text;
}

TEST_F(LogFile, ADirectoryInItsPlaceIsNoObstacle) {
    ASSERT_EQ(mkdir("log.txt", 0755), 0);
    test::LogCapture capture;
    // A directory cannot be opened for writing, so this open fails. Messages must still reach the
    // Android log.
    logOpen();
    logMessage("still logging");
    struct stat info;
    ASSERT_EQ(stat("log.txt", &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    ASSERT_EQ(capture.count(), 1u);
    EXPECT_EQ(capture.lines()[0].text, "still logging");

    // A failed open is not retried until the log is closed.
    ASSERT_EQ(rmdir("log.txt"), 0);
    // Nothing is in the way now, so an attempt would create the file. Its absence shows that the
    // earlier failure is remembered.
    logOpen();
    EXPECT_NE(stat("log.txt", &info), 0);
    logClose();
    EXPECT_NE(stat("log.txt", &info), 0) << "no exit line without an open file";
    // The close above cleared the remembered failure, so this open tries again and creates a
    // regular file.
    logOpen();
    ASSERT_EQ(stat("log.txt", &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
}

} // namespace
} // namespace kelvo
