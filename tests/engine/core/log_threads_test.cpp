/*
 * Eight threads write log lines while the main thread keeps opening and closing the log file, to
 * check that no line is lost or counted twice. A LogCapture and logCounts tally the same lines,
 * and the closing line of log.txt must agree with logCounts. The temporary directory has to be
 * current before the first logOpen, because log.txt is found by a relative path.
 */
#include "engine/core/log.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

TEST(LogThreads, ThreadsLogWhileTheFileOpensAndCloses) {
    char oldDir[4096];
    ASSERT_NE(getcwd(oldDir, sizeof(oldDir)), nullptr);
    char dir[] = "/tmp/kelvo_logt_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(chdir(dir), 0);

    test::LogCapture capture;
    // The totals need not start at zero, so the later check uses the increase since this snapshot.
    LogCounts before = logCounts();
    const int kThreads = 8;
    const int kLines = 400;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                switch (i % 3) {
                case 0: logMessage("t%d %d", t, i); break;
                case 1: logWarning("t%d %d", t, i); break;
                default: logError("t%d %d", t, i); break;
                }
            }
            running.fetch_sub(1);
        });
    }
    int cycles = 0;
    // Goes on until the writers finish, yet at least ten times in case they end early.
    while (running.load() > 0 || cycles < 10) {
        logOpen();
        logClose();
        ++cycles;
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // 8 * 400 = 3200 lines; opening and closing must add none.
    EXPECT_EQ(capture.count(), static_cast<size_t>(kThreads * kLines));
    LogCounts after = logCounts();
    EXPECT_EQ(after.messages + after.warnings + after.errors,
              before.messages + before.warnings + before.errors + kThreads * kLines);

    // The last exit line carries the counts of that moment.
    logOpen();
    logClose();
    FILE* file = std::fopen("log.txt", "r");
    ASSERT_NE(file, nullptr);
    char opening[64];
    char exitLine[256];
    ASSERT_NE(std::fgets(opening, sizeof(opening), file), nullptr);
    ASSERT_NE(std::fgets(exitLine, sizeof(exitLine), file), nullptr);
    std::fclose(file);
    // Nothing is logged after the snapshot, so the totals match exactly. Finding the exit line
    // second in the file needs the last logOpen to start it afresh.
    std::string expected = "][ EXIT ]: " + std::to_string(after.errors) + " Error(s), " + std::to_string(after.warnings) +
                           " Warning(s), and " + std::to_string(after.messages) + " Message(s).\n";
    EXPECT_NE(std::string(exitLine).find(expected), std::string::npos) << exitLine;

    ASSERT_EQ(chdir(oldDir), 0);
    std::string command = std::string("rm -rf '") + dir + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

} // namespace
} // namespace kelvo
