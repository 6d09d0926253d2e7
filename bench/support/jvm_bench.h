#pragma once
// The set-up every JVM benchmark shares: the process's JVM started with the
// host and test jars (no -Xcheck:jni, which would slow the natives down), the
// HTTP downloader bound, and the one static Java method the baseline calls.
// Only for the bench/*_jvm.cpp programs, which get the jar and library paths.

#include "platform/android/http_downloader.h"
#include "support/jvm_start.h"

#include <jni.h>

#include <string>

namespace kelvo::bench {

struct JavaStaticMethod {
    jclass type = nullptr; // global reference
    jmethodID method = nullptr;
};

// The main thread's environment, or null when the JVM, the binding or the
// method does not come up. Call it once per process.
inline JNIEnv* startBenchJvm(const char* className, const char* name, const char* signature,
                             JavaStaticMethod* out) {
    kelvo::test::JvmStart start;
    start.classPath = std::string(KELVO_HOST_JAR) + ":" + KELVO_TEST_JAR;
    start.library = KELVO_LIBRARY_PATH;
    start.checkJni = false;
    JavaVM* vm = kelvo::test::startJvm(start);
    JNIEnv* env = nullptr;
    if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK ||
        !kelvo::bindHttpDownloader(env)) {
        return nullptr;
    }
    jclass local = env->FindClass(className);
    if (env->ExceptionCheck() || local == nullptr) {
        env->ExceptionClear();
        return nullptr;
    }
    out->type = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    out->method = env->GetStaticMethodID(out->type, name, signature);
    if (env->ExceptionCheck() || out->method == nullptr) {
        env->ExceptionClear();
        return nullptr;
    }
    return env;
}

} // namespace kelvo::bench
