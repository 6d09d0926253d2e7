// Without a JVM the analytics service answers every call silently.

#include "platform/android/analytics_manager.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(AnalyticsWithoutJvm, EveryCallIsSilent) {
    test::LogCapture log;
    AnalyticsManager analytics;
    analytics.pushNewFsmState("fsm", "state");
    analytics.start("story");
    EXPECT_TRUE(analytics.isRunning());
    analytics.pushNewDatapoint("point");
    analytics.stopSession();
    EXPECT_FALSE(analytics.isRunning());
    EXPECT_EQ(log.count(), 0u);
}

} // namespace
} // namespace kelvo
