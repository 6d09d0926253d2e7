/*
 * Runs one JVM for the whole test process and turns its own complaints into test failures.
 * testJavaVm starts it on first use with captureJvmOutput as its print hook, which appends to
 * g_output under a lock. JvmTest marks the length of that text in SetUp and searches what was
 * added in TearDown, and a global environment searches the whole text at the end. Java calls go
 * through testJniEnv, which attaches the calling thread when needed.
 */
#include "support/jvm.h"

#include "support/jvm_start.h"

#include "platform/android/jni_helpers.h"
#include "player/engine_api.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

#ifndef KELVO_HOST_JAR
#error "the build passes the jar and library paths"
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVO_TEST_ASAN 1
#endif
#endif

#ifdef KELVO_TEST_ASAN
// HotSpot raises SIGSEGV, SIGBUS and SIGFPE on purpose (implicit null checks,
// safepoint polls, division checks) and handles them itself, so the sanitizer
// must leave those signals to it. Options from ASAN_OPTIONS still apply on top.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:allow_user_segv_handler=1";
}

// The JVM keeps its own allocations in memory the leak checker does not scan;
// those are not ours. Leak checks stay on for everything else.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libjvm.so\n"
           "leak:libjli.so\n"
           "leak:libjava.so\n"
           "leak:libnio.so\n"
           "leak:libnet.so\n"
           "leak:libzip.so\n"
           "leak:libjimage.so\n"
           "leak:libverify.so\n"
           "leak:libmanagement.so\n";
}
#endif

namespace kelvo::test {

namespace {

// Guards g_output, since the hook can run on the JVM's own threads while a test reads the text.
std::mutex g_outputLock;
std::string g_output;
JavaVM* g_vm = nullptr;

extern "C" jint JNICALL captureJvmOutput(FILE* stream, const char* format, va_list args) {
    va_list copy;
    // Formatting uses up a va_list, so the first try works on a copy and args stays fresh for a
    // second pass.
    va_copy(copy, args);
    char small[1024];
    int n = std::vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if (n < 0) {
        return n;
    }
    std::string text;
    // n leaves out the terminator: 1023 characters still fit the buffer, while 1024 take the other
    // branch, which grows the string to 1025, formats again and cuts it back to 1024.
    if (static_cast<size_t>(n) < sizeof(small)) {
        text.assign(small, static_cast<size_t>(n));
    } else {
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(n));
    }
    {
        std::lock_guard<std::mutex> lock(g_outputLock);
        g_output += text;
    }
    // Still printed, so the log shows it in place; the lock is already released, and slow output
    // does not hold up readers.
    std::fputs(text.c_str(), stream != nullptr ? stream : stderr);
    return n;
}

JavaVM* startHarnessJvm() {
    JvmStart start;
    start.classPath = std::string(KELVO_HOST_JAR) + ":" + KELVO_TEST_JAR;
    start.library = KELVO_LIBRARY_PATH;
    start.output = &captureJvmOutput;
    JavaVM* vm = startJvm(start);
    if (vm == nullptr) {
        std::fprintf(stderr, "JVM test harness: no JVM, so no JVM test can run\n");
        // Ends the whole process, so callers of testJavaVm need not handle null.
        std::abort();
    }
    return vm;
}

// Checks the whole output once every test has run, so that a warning printed
// outside a test (a thread ending late, say) still fails the run.
class JvmEnvironment : public ::testing::Environment {
public:
    // g_vm is null when no test asked for a JVM, and then there is no output to judge.
    void TearDown() override {
        if (g_vm == nullptr) {
            return;
        }
        std::string problems = jvmProblems(jvmOutput());
        EXPECT_TRUE(problems.empty()) << "the JVM reported:\n" << problems;
    }
};

// The initialiser registers the environment before main runs the tests; googletest takes ownership
// of the object. The comma expression merely gives the constant a value.
const bool g_environmentAdded = (::testing::AddGlobalTestEnvironment(new JvmEnvironment), true);

} // namespace

JavaVM* testJavaVm() {
    (void)g_environmentAdded;
    // A process can hold only one JVM, and a local static is initialised once even when several
    // threads arrive together.
    static JavaVM* vm = startHarnessJvm();
    g_vm = vm;
    return vm;
}

JNIEnv* testJniEnv() {
    JavaVM* vm = testJavaVm();
    JNIEnv* env = nullptr;
    // Succeeds on a thread that is already attached, such as the one that started the JVM.
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK) {
        return env;
    }
    // Attached as a daemon, the thread does not keep the JVM from shutting down.
    if (vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) {
        return nullptr;
    }
    return env;
}

std::string jvmOutput() {
    std::lock_guard<std::mutex> lock(g_outputLock);
    return g_output;
}

size_t jvmOutputMark() {
    std::lock_guard<std::mutex> lock(g_outputLock);
    return g_output.size();
}

std::string jvmOutputSince(size_t mark) {
    std::lock_guard<std::mutex> lock(g_outputLock);
    // A mark at or past the end gives an empty string, where substr would throw for one past it.
    // With a mark of 100 and 120 characters held, the last 20 come back.
    return mark < g_output.size() ? g_output.substr(mark) : std::string();
}

// Works on the joined text, so a line that reached the hook in several pieces is matched whole.
std::string jvmProblems(const std::string& output) {
    static const char* const kPatterns[] = {
        "WARNING in native method",
        "FATAL ERROR",
        "JNI local refs",
        "exceeds capacity",
    };
    std::istringstream lines(output);
    std::string line;
    std::string problems;
    while (std::getline(lines, line)) {
        for (const char* pattern : kPatterns) {
            if (line.find(pattern) != std::string::npos) {
                problems += line;
                problems += '\n';
                // One match is enough; going on would list a line twice if it held two of the
                // patterns.
                break;
            }
        }
    }
    return problems;
}

// A null value removes the property. A failed assertion only returns from this function and leaves
// any Java exception pending, which JvmTest::TearDown then reports if it runs on the same thread.
void setJavaProperty(const char* name, const char* value) {
    JNIEnv* env = testJniEnv();
    ASSERT_NE(env, nullptr);
    jclass system = env->FindClass("java/lang/System");
    ASSERT_FALSE(env->ExceptionCheck());
    jstring key = env->NewStringUTF(name);
    ASSERT_FALSE(env->ExceptionCheck());
    if (value != nullptr) {
        jmethodID set = env->GetStaticMethodID(system, "setProperty",
                                               "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;");
        ASSERT_FALSE(env->ExceptionCheck());
        jstring text = env->NewStringUTF(value);
        ASSERT_FALSE(env->ExceptionCheck());
        jobject old = env->CallStaticObjectMethod(system, set, key, text);
        ASSERT_FALSE(env->ExceptionCheck());
        // An attached native thread has no Java frame whose return would free local references, so
        // they are deleted by hand.
        env->DeleteLocalRef(old);
        env->DeleteLocalRef(text);
    } else {
        jmethodID clear = env->GetStaticMethodID(system, "clearProperty", "(Ljava/lang/String;)Ljava/lang/String;");
        ASSERT_FALSE(env->ExceptionCheck());
        jobject old = env->CallStaticObjectMethod(system, clear, key);
        ASSERT_FALSE(env->ExceptionCheck());
        env->DeleteLocalRef(old);
    }
    env->DeleteLocalRef(key);
    env->DeleteLocalRef(system);
}

int liveJavaThreads() {
    JNIEnv* env = testJniEnv();
    if (env == nullptr) {
        // The ASSERT macros need a void function, so failures here are recorded and -1 is
        // returned.
        ADD_FAILURE() << "no environment";
        return -1;
    }
    jclass runtime = env->FindClass("com/nuvrel/kelvo/test/TestRuntime");
    // The lookup is skipped without a class, because FindClass has then left an exception pending
    // and few JNI calls are allowed in that state.
    jmethodID count = runtime != nullptr ? env->GetStaticMethodID(runtime, "liveThreadCount", "()I") : nullptr;
    if (env->ExceptionCheck() || count == nullptr) {
        // Cleared so that the failure is reported once, here, and not again by TearDown as a
        // pending exception.
        env->ExceptionClear();
        ADD_FAILURE() << "TestRuntime.liveThreadCount is missing";
        return -1;
    }
    jint n = env->CallStaticIntMethod(runtime, count);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        ADD_FAILURE() << "TestRuntime.liveThreadCount threw";
        n = -1;
    }
    env->DeleteLocalRef(runtime);
    return n;
}

void JvmTest::SetUp() {
    testJavaVm();
    m_env = testJniEnv();
    ASSERT_NE(m_env, nullptr);
    // Every test starts with the engine's view of the JVM as the harness set it.
    setJavaVm(testJavaVm());
    setLoadedApiVersion(2);
    // Taken last, so output from starting the JVM is not blamed on this test; the global
    // environment still checks it.
    m_mark = jvmOutputMark();
}

void JvmTest::TearDown() {
    if (m_env != nullptr) {
        EXPECT_FALSE(m_env->ExceptionCheck()) << "a Java exception is still pending";
        if (m_env->ExceptionCheck()) {
            // Prints the stack trace and, as a side effect, clears the exception, so it does not
            // carry over into the next test.
            m_env->ExceptionDescribe();
        }
    }
    std::string problems = jvmProblems(jvmOutputSince(m_mark));
    EXPECT_TRUE(problems.empty()) << "the JVM reported:\n" << problems;
}

} // namespace kelvo::test
