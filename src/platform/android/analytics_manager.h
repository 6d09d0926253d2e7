#pragma once
// Forwards a story's analytics events to the host's Java singleton
// "com/nuvrel/android/kelvo/common/AnalyticsManager", which does the
// reporting. Data points go only while a session runs (between start and
// stop); state-machine changes always go. The service's own engine slots do
// nothing: an engine stop does not end the host's session. Calls come from
// script code on the render thread. Without a JVM, the class or the method,
// every call is silent.

#include "engine/core/service.h"

namespace kelvo {

class AnalyticsManager : public IService {
public:
    KELVO_DECLARE_TYPE();

    AnalyticsManager() = default;
    ~AnalyticsManager() override = default;

    // The engine's slots: true, nothing done. stop() does not end the
    // host's session; stopSession does.
    using IService::start;
    using IService::stop;

    // Only when not running: running, then Java start. The story name is not
    // passed on: the Java start takes none.
    void start(const char* storyName);
    // Only when running: not running, then Java stop.
    void stopSession();
    // Only when running: Java pushNewDatapoint with the text ("" for null).
    void pushNewDatapoint(const char* text);
    // Always: Java pushNewFsmState with both texts ("" for null).
    void pushNewFsmState(const char* fsmName, const char* stateName);

    bool isRunning() const { return m_running != 0; }

    AnalyticsManager(const AnalyticsManager&) = delete;
    AnalyticsManager& operator=(const AnalyticsManager&) = delete;

private:
    u8 m_running = 0;
};

// The service, created on first use.
AnalyticsManager* getAnalyticsManager();

} // namespace kelvo
