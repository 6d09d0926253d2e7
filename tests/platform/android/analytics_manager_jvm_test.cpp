// The analytics service over the host's Java singleton stand-in, which
// records each call.

#include "platform/android/analytics_manager.h"

#include "engine/core/service.h"
#include "platform/android/jni_helpers.h"
#include "support/jvm.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo {
namespace {

// JNI lookup takes slashes instead of dots. The getInstance signature below repeats this path as
// its return type, so both change together.
const char* const kClass = "com/nuvrel/android/kelvo/common/AnalyticsManager";

class AnalyticsTest : public test::JvmTest {
protected:
    void SetUp() override {
        JvmTest::SetUp();
        // Runs after the base SetUp because it needs a working env(). The Java singleton outlives
        // a single test, so earlier records would otherwise show up in calls().
        callInstance("clearRecords", "()V");
    }

    // A failed ASSERT returns from this helper alone: the test is marked failed, but the calling
    // function carries on with its next line.
    void checked() { ASSERT_FALSE(env()->ExceptionCheck()); }

    // Gives the caller a JNI local reference, which the caller must delete, as callInstance() and
    // calls() do.
    jobject instance() {
        jclass cls = env()->FindClass(kClass);
        EXPECT_NE(cls, nullptr);
        jmethodID get = env()->GetStaticMethodID(cls, "getInstance", "()Lcom/nuvrel/android/kelvo/common/AnalyticsManager;");
        checked();
        jobject object = env()->CallStaticObjectMethod(cls, get);
        checked();
        env()->DeleteLocalRef(cls);
        return object;
    }

    // Suits only void instance methods without parameters, since CallVoidMethod is given no
    // arguments.
    void callInstance(const char* name, const char* signature) {
        jobject object = instance();
        jclass cls = env()->GetObjectClass(object);
        jmethodID method = env()->GetMethodID(cls, name, signature);
        checked();
        env()->CallVoidMethod(object, method);
        checked();
        env()->DeleteLocalRef(cls);
        env()->DeleteLocalRef(object);
    }

    // The stand-in's session calls, joined by '|'.
    std::string calls() {
        jobject object = instance();
        jclass cls = env()->GetObjectClass(object);
        jmethodID method = env()->GetMethodID(cls, "sessionCallsText", "()Ljava/lang/String;");
        checked();
        jstring text = static_cast<jstring>(env()->CallObjectMethod(object, method));
        checked();
        const char* chars = env()->GetStringUTFChars(text, nullptr);
        std::string out = chars != nullptr ? chars : "";
        env()->ReleaseStringUTFChars(text, chars);
        env()->DeleteLocalRef(text);
        env()->DeleteLocalRef(cls);
        env()->DeleteLocalRef(object);
        return out;
    }

    // A new fixture is built for each test, so this service starts out with no session running.
    AnalyticsManager m_analytics;
};

// "early" and "late" fall outside start and stopSession and leave no record, while the "intro"
// state is recorded before any session. Null text becomes an empty field, as in "datapoint:" and
// "state:,end".
TEST_F(AnalyticsTest, DataPointsGoOnlyWhileRunningStatesAlways) {
    EXPECT_STREQ(m_analytics.getType()->name(), "AnalyticsManager");
    m_analytics.pushNewDatapoint("early");
    m_analytics.pushNewFsmState("intro", "waiting");
    EXPECT_EQ(calls(), "state:intro,waiting");
    m_analytics.start("story");
    m_analytics.pushNewDatapoint("chapter 1");
    m_analytics.pushNewDatapoint(nullptr);
    m_analytics.pushNewFsmState(nullptr, "end");
    m_analytics.stopSession();
    m_analytics.pushNewDatapoint("late");
    EXPECT_EQ(calls(), "state:intro,waiting|start|datapoint:chapter 1|datapoint:|state:,end|stop");
}

TEST_F(AnalyticsTest, StartTwiceThenStopCallsJavaOnceEach) {
    m_analytics.start("story");
    m_analytics.start("story");
    EXPECT_TRUE(m_analytics.isRunning());
    m_analytics.stopSession();
    m_analytics.stopSession();
    EXPECT_FALSE(m_analytics.isRunning());
    EXPECT_EQ(calls(), "start|stop");
}

// Going through IService reaches the start() without arguments. Its stop() returns true yet leaves
// the session running; only stopSession() ends it, so the record holds the single "start" from the
// first line.
TEST_F(AnalyticsTest, TheEngineSlotsCallNothing) {
    m_analytics.start("story");
    IService& service = m_analytics;
    EXPECT_TRUE(service.start());
    EXPECT_TRUE(service.pause());
    EXPECT_TRUE(service.resume());
    service.update();
    EXPECT_TRUE(service.stop());
    EXPECT_TRUE(m_analytics.isRunning());
    EXPECT_EQ(calls(), "start");
}

TEST_F(AnalyticsTest, TheGetterMakesOneService) {
    AnalyticsManager* first = getAnalyticsManager();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(getAnalyticsManager(), first);
    // Empties the registry so that no service made here carries over into a later test.
    ServiceRegistry::destroyAll();
}

} // namespace
} // namespace kelvo
