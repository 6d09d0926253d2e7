#pragma once
// Starts the one JVM of a process for the JVM tests and the JVM benchmarks:
// the class path given, the engine library loaded through the test jar's
// TestRuntime (System.load from the application class loader, so the host
// classes' natives resolve to it), and the VM handed to the engine's JNI state
// with the engine C API counted as bound (version 2). Needs no test framework.

#include <jni.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace kelvo::test {

using JvmOutputHook = jint(JNICALL*)(FILE* stream, const char* format, va_list args);

struct JvmStart {
    std::string classPath;   // entries separated by ':'
    std::string library;     // absolute path of libkelvo.so
    bool checkJni = true;    // -Xcheck:jni
    JvmOutputHook output = nullptr; // the "vfprintf" option, when set
};

// Null, with the reason on standard error, when the JVM or the library does
// not come up. Call it once per process.
JavaVM* startJvm(const JvmStart& start);

} // namespace kelvo::test
