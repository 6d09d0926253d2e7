/*
 * Reads and resets the Java recorders through one route: the public functions name a class, a
 * method and a signature, and the shared helper finds the singleton, calls the method and drops
 * its local references. A recorder answers with its whole history as one string, which is cut into
 * one entry per call. A Java exception reported here becomes a test failure and is cleared, so the
 * test runs on with an empty list.
 */
#include "support/jvm_video.h"

#include "support/jvm.h"

#include <gtest/gtest.h>
#include <jni.h>

#include <sstream>

namespace kelvo::test {

namespace {

const char* const kVideoClass = "com/nuvrel/android/kelvo/common/player/VideoPlayer";
const char* const kSubtitlesClass = "com/nuvrel/android/kelvo/common/SubtitlesManager";

// The exception is cleared because most JNI functions must not be called while one is pending.
bool failed(JNIEnv* env, const char* what) {
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
        ADD_FAILURE() << "Java exception in " << what;
        return true;
    }
    return false;
}

// The singleton of className (a local reference), or null.
jobject instance(JNIEnv* env, jclass cls, const char* className) {
    // The return type has to be the exact class: for a class a/b/C the signature is "()La/b/C;".
    const std::string signature = std::string("()L") + className + ";";
    jmethodID get = env->GetStaticMethodID(cls, "getInstance", signature.c_str());
    if (failed(env, "getInstance lookup")) {
        return nullptr;
    }
    jobject object = env->CallStaticObjectMethod(cls, get);
    return failed(env, "getInstance") ? nullptr : object;
}

// Calls a method of the singleton; the text answer split into lines when
// the method returns a String.
std::vector<std::string> call(const char* className, const char* method, const char* signature, bool text,
                              jlong argument = 0) {
    std::vector<std::string> lines;
    JNIEnv* env = testJniEnv();
    jclass cls = env->FindClass(className);
    if (failed(env, className)) {
        return lines;
    }
    jobject object = instance(env, cls, className);
    jmethodID id = object != nullptr ? env->GetMethodID(cls, method, signature) : nullptr;
    if (id != nullptr && !failed(env, method)) {
        if (text) {
            auto answer = static_cast<jstring>(env->CallObjectMethod(object, id));
            if (!failed(env, method) && answer != nullptr) {
                const char* chars = env->GetStringUTFChars(answer, nullptr);
                std::stringstream in(chars != nullptr ? chars : "");
                std::string line;
                // Entries are separated by byte 1, so an entry may itself hold spaces or newlines.
                // "a", byte 1, "b" gives two entries, with or without a closing byte 1, and an
                // empty answer gives none.
                while (std::getline(in, line, '\x01')) {
                    lines.push_back(line);
                }
                if (chars != nullptr) {
                    env->ReleaseStringUTFChars(answer, chars);
                }
                env->DeleteLocalRef(answer);
            }
        } else if (std::string(signature) == "(J)V") {
            // Only this exact signature passes the argument on; other void methods are called
            // without one, so a new parameter type needs a branch of its own.
            env->CallVoidMethod(object, id, argument);
            failed(env, method);
        } else {
            env->CallVoidMethod(object, id);
            failed(env, method);
        }
    }
    if (object != nullptr) {
        env->DeleteLocalRef(object);
    }
    env->DeleteLocalRef(cls);
    return lines;
}

} // namespace

std::vector<std::string> videoPlayerCalls() { return call(kVideoClass, "callsText", "()Ljava/lang/String;", true); }

void clearVideoPlayer() { call(kVideoClass, "clearRecords", "()V", false); }

std::vector<std::string> videoPlayerCallsStarting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& c : videoPlayerCalls()) {
        // A call shorter than the prefix compares unequal and is left out; an empty prefix matches
        // every call.
        if (c.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(c);
        }
    }
    return out;
}

std::vector<std::string> subtitlesCalls() {
    return call(kSubtitlesClass, "callsText", "()Ljava/lang/String;", true);
}

void clearSubtitles() { call(kSubtitlesClass, "clearRecords", "()V", false); }

void setSubtitlesUpdateDelay(long long microseconds) {
    call(kSubtitlesClass, "setUpdateDelay", "(J)V", false, static_cast<jlong>(microseconds));
}

} // namespace kelvo::test
