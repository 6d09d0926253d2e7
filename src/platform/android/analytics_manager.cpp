/*
 * Passes analytics calls through JNI to a Java singleton and tracks whether a session runs. Each
 * call fetches the singleton anew, makes its Java strings, calls the method and releases the local
 * references, so none pile up during a long stay in native code. The running flag gates start,
 * stop and data points, but not state changes.
 */
#include "platform/android/analytics_manager.h"

#include "platform/android/jni_helpers.h"

namespace kelvo {

KELVO_DEFINE_TYPE(AnalyticsManager, "AnalyticsManager", IService::typeRecord())

namespace {

const char* const kAnalyticsClass = "com/nuvrel/android/kelvo/common/AnalyticsManager";
const char* const kInstanceSignature = "()Lcom/nuvrel/android/kelvo/common/AnalyticsManager;";

// The singleton, asked for on every call (a local reference), or null.
jobject analyticsInstance() {
    if (getJniEnv() == nullptr) {
        return nullptr;
    }
    return callStaticObjectMethodByName(kAnalyticsClass, "getInstance", kInstanceSignature);
}

void callNoArguments(const char* method) {
    jobject analytics = analyticsInstance();
    if (analytics != nullptr) {
        callVoidMethodByName(analytics, method, "()V");
        deleteLocalRef(&analytics);
    }
}

} // namespace

void AnalyticsManager::start(const char*) {
    if (m_running != 0) {
        return;
    }
    // Set before the Java call and kept even if that call finds no singleton, so a second start is
    // not sent.
    m_running = 1;
    callNoArguments("start");
}

void AnalyticsManager::stopSession() {
    if (m_running == 0) {
        return;
    }
    m_running = 0;
    callNoArguments("stop");
}

void AnalyticsManager::pushNewDatapoint(const char* text) {
    if (m_running == 0) {
        return;
    }
    jobject analytics = analyticsInstance();
    if (analytics == nullptr) {
        return;
    }
    // If the string cannot be made the data point is dropped, but the singleton's reference is
    // still released below.
    jstring value = nullptr;
    if (newJavaString(&value, text) != nullptr) {
        callVoidMethodByName(analytics, "pushNewDatapoint", "(Ljava/lang/String;)V", value);
        deleteLocalRef(&value);
    }
    deleteLocalRef(&analytics);
}

void AnalyticsManager::pushNewFsmState(const char* fsmName, const char* stateName) {
    jobject analytics = analyticsInstance();
    if (analytics == nullptr) {
        return;
    }
    // Both start as null because the && may stop before state is made, while the releases below
    // run in every case.
    jstring fsm = nullptr;
    jstring state = nullptr;
    if (newJavaString(&fsm, fsmName) != nullptr && newJavaString(&state, stateName) != nullptr) {
        callVoidMethodByName(analytics, "pushNewFsmState", "(Ljava/lang/String;Ljava/lang/String;)V", fsm, state);
    }
    deleteLocalRef(&state);
    deleteLocalRef(&fsm);
    deleteLocalRef(&analytics);
}

AnalyticsManager* getAnalyticsManager() { return ServiceRegistry::get<AnalyticsManager>(); }

} // namespace kelvo
