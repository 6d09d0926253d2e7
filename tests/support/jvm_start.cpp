/*
 * Builds the option list, creates the JVM, has Java load the engine library, and only then hands
 * the VM to the engine. A step that fails prints its reason and ends the start with null.
 */
#include "support/jvm_start.h"

#include "platform/android/jni_helpers.h"
#include "player/engine_api.h"

#include <vector>

namespace kelvo::test {

namespace {

// The caller returns at once when this is true, so no further JNI call follows the exception.
bool failed(JNIEnv* env, const char* what) {
    if (!env->ExceptionCheck()) {
        return false;
    }
    env->ExceptionDescribe();
    std::fprintf(stderr, "JVM start: %s\n", what);
    return true;
}

} // namespace

JavaVM* startJvm(const JvmStart& start) {
    // The options hold bare pointers into these two strings, so both must live until
    // JNI_CreateJavaVM has returned.
    std::string classPath = "-Djava.class.path=" + start.classPath;
    std::string library = "-Dkelvo.library=" + start.library;
    std::vector<JavaVMOption> options;
    auto add = [&](const char* text, void* extra) { options.push_back({const_cast<char*>(text), extra}); };
    add(classPath.c_str(), nullptr);
    add(library.c_str(), nullptr);
    if (start.checkJni) {
        add("-Xcheck:jni", nullptr);
    }
    // No JVM handlers for SIGINT, SIGTERM, SIGHUP and SIGQUIT: the runner's
    // signals end the process as usual.
    add("-Xrs", nullptr);
    add("-Xmx512m", nullptr);
    add("-XX:-UsePerfData", nullptr);
    add("-Djava.awt.headless=true", nullptr);
    if (start.output != nullptr) {
        add("vfprintf", reinterpret_cast<void*>(start.output));
    }
    JavaVMInitArgs args;
    args.version = JNI_VERSION_10;
    args.nOptions = static_cast<jint>(options.size());
    args.options = options.data();
    // An option the JVM does not know makes creation fail instead of being dropped silently.
    args.ignoreUnrecognized = JNI_FALSE;
    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &args) != JNI_OK) {
        std::fprintf(stderr, "JVM start: JNI_CreateJavaVM failed\n");
        return nullptr;
    }
    jclass runtime = env->FindClass("com/nuvrel/kelvo/test/TestRuntime");
    if (failed(env, "the test jar is not on the class path")) {
        return nullptr;
    }
    jmethodID load = env->GetStaticMethodID(runtime, "loadEngine", "()V");
    if (failed(env, "TestRuntime.loadEngine is missing")) {
        return nullptr;
    }
    env->CallStaticVoidMethod(runtime, load);
    if (failed(env, "loading the engine library failed")) {
        return nullptr;
    }
    env->DeleteLocalRef(runtime);
    // Reached only after loadEngine ended without an exception, so a failed start never gets as
    // far as handing over the VM.
    setJavaVm(vm);
    setLoadedApiVersion(2);
    return vm;
}

} // namespace kelvo::test
