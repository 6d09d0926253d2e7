/*
 * Hands five numbers and a text to a Java singleton, fetched through its static getInstance, and
 * gives up silently at the first step that yields nothing.
 */
#include "platform/android/engine_stats.h"

#include "platform/android/jni_helpers.h"

namespace kelvo {

namespace {

const char* const kAnalyticsClass = "com/nuvrel/android/kelvo/common/AnalyticsManager";

} // namespace

void reportEngineStats(i32 a, i32 b, i32 c, i32 d, i32 e, const String& branch) {
    if (getJniEnv() == nullptr) {
        return;
    }
    jobject analytics = callStaticObjectMethodByName(kAnalyticsClass, "getInstance",
                                                     "()Lcom/nuvrel/android/kelvo/common/AnalyticsManager;");
    if (analytics == nullptr) {
        return;
    }
    jstring text = nullptr;
    // Without the Java string the call is skipped, yet the singleton's reference is still released
    // below.
    if (newJavaString(&text, branch.text()) != nullptr) {
        callVoidMethodByName(analytics, "setEngineStats", "(IIIIILjava/lang/String;)V", static_cast<jint>(a),
                             static_cast<jint>(b), static_cast<jint>(c), static_cast<jint>(d),
                             static_cast<jint>(e), text);
        deleteLocalRef(&text);
    }
    deleteLocalRef(&analytics);
}

} // namespace kelvo
