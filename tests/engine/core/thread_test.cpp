/*
 * Checks the parts of the thread code that need no running thread: the deadline arithmetic for
 * timed waits, the cutting of names, and a join without a start.
 */
#include "engine/core/thread.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kelvo {
namespace {

TEST(CondVarDeadline, AddsAndNormalisesTheNanoseconds) {
    struct Case {
        time_t nowSec;
        long nowNsec;
        u32 seconds;
        u32 nanoseconds;
        time_t sec;
        long nsec;
    };
    // In the first row 500000000 + 999999999 = 1499999999 ns, so one second carries and 100 + 1 +
    // 1 = 102. In the fifth row the sum is 4500000000, which no longer fits 32 bits. POSIX rejects
    // a tv_nsec of a full second or more.
    const Case cases[] = {
        {100, 500000000, 1, 999999999, 102, 499999999},
        {100, 0, 0, 0, 100, 0},
        {100, 999999999, 0, 1, 101, 0},
        {100, 999999999, 0, 999999999, 101, 999999998},
        {100, 500000000, 0, 4000000000u, 104, 500000000}, // more than a second of nanoseconds
        {100, 1, 7, 0, 107, 1},
    };
    for (const Case& c : cases) {
        timespec now{c.nowSec, c.nowNsec};
        timespec deadline = condVarDeadline(now, c.seconds, c.nanoseconds);
        EXPECT_EQ(deadline.tv_sec, c.sec) << c.seconds << " s " << c.nanoseconds << " ns";
        EXPECT_EQ(deadline.tv_nsec, c.nsec) << c.seconds << " s " << c.nanoseconds << " ns";
    }
}

TEST(ThreadName, IsCutToTheLimit) {
    // Linux keeps 16 bytes for a thread name, terminator included, which leaves 15 characters.
    char out[kThreadNameMax + 1];
    threadNameCut("KL_LOAD_Q", out);
    EXPECT_STREQ(out, "KL_LOAD_Q");
    threadNameCut("KL_PLAYER_PREP_EXTRA", out);
    EXPECT_STREQ(out, "KL_PLAYER_PREP_");
    EXPECT_EQ(std::strlen(out), 15u);
    threadNameCut(nullptr, out);
    EXPECT_STREQ(out, "");
}

TEST(Thread, JoinWithoutStartFails) {
    Thread thread("never");
    EXPECT_FALSE(thread.join());
    EXPECT_FALSE(thread.isStarted());
}

} // namespace
} // namespace kelvo
