#pragma once
// The one JVM of a JVM test executable (HotSpot allows one per process),
// started in-process on first use with the host jar and the test jar on the
// class path and -Xcheck:jni. Its Java side loads the same libkelvo.so the
// executable is linked with, so the natives and the tests share every global.
// The engine's JNI state gets the JavaVM, and the engine C API counts as bound
// (version 2), so client callbacks run.
//
// The JVM's own output goes through the "vfprintf" hook into a capture (and on
// to standard error). JvmTest fails a test whose output holds a
// "WARNING in native method" line, a "FATAL ERROR" line or a local-reference
// capacity warning, and one that leaves a Java exception pending.

#include <gtest/gtest.h>
#include <jni.h>

#include <cstddef>
#include <string>

namespace kelvo::test {

// Starts the JVM on the first call (from the test's main thread). A failure is
// fatal for the process: no JVM test can run without it.
JavaVM* testJavaVm();
// The calling thread's environment; attaches a thread the JVM does not know
// (as a daemon, so the JVM never waits for it).
JNIEnv* testJniEnv();

// The JVM's captured output, and its length now (a mark for jvmOutputSince).
std::string jvmOutput();
size_t jvmOutputMark();
std::string jvmOutputSince(size_t mark);
// The lines of text that make a JVM test fail (empty when none).
std::string jvmProblems(const std::string& output);

// Java helpers for tests, through raw JNI on the calling thread; each checks
// and reports exceptions as test failures.
// java.lang.System.setProperty / clearProperty.
void setJavaProperty(const char* name, const char* value);
// Live JVM threads (ThreadMXBean).
int liveJavaThreads();

class JvmTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    JNIEnv* env() const { return m_env; }

private:
    JNIEnv* m_env = nullptr;
    size_t m_mark = 0;
};

} // namespace kelvo::test
