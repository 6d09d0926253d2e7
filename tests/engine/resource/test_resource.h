#pragma once
// The resource types of the resource tests, registered through the factory
// service like real types. A load reads its file through the default file
// system and succeeds unless the file is missing or starts with "fail"; it
// counts its calls, records the thread it ran on, can block on a gate, and
// can make a GL texture on whatever context is current. A resource given a
// child acquires it first, as a model acquires its textures.

#include "engine/core/typerecord.h"
#include "engine/filesystem/filesystem.h"
#include "engine/resource/resource.h"
#include "engine/resource/resource_factory.h"
#include "engine/resource/resource_manager.h"

#include <GLES2/gl2.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include "support/threads.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace kelvo::test {

// Holds loads of gated paths until opened; counts the loads that reached it.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    void close() {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_open = false;
    }
    void reset() {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_open = true;
        m_entered = 0;
    }
    void pass() {
        std::unique_lock<std::mutex> hold(m_mutex);
        ++m_entered;
        m_changed.notify_all();
        m_changed.wait(hold, [this] { return m_open; });
    }
    // True once n loads have reached the gate.
    bool waitEntered(int n, int ms = 10000) {
        std::unique_lock<std::mutex> hold(m_mutex);
        return m_changed.wait_for(hold, std::chrono::milliseconds(ms), [&] { return m_entered >= n; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = true;
    int m_entered = 0;
};


// What the test types did; reset by every fixture.
struct TestResourceLog {
    std::atomic<int> loads{0};
    std::atomic<int> unloads{0};
    std::atomic<int> deletes{0};
    std::atomic<int> finishes{0};
    std::atomic<bool> makeTexture{false};
    Gate gate;
    // Loads of paths containing this text pass the gate ("" for none).
    std::string gatedText;

    std::mutex eventsMutex;
    // "load <thread>", "finish <thread>", in order.
    std::vector<std::string> events;

    void record(const std::string& event) {
        std::lock_guard<std::mutex> hold(eventsMutex);
        events.push_back(event);
    }
    std::vector<std::string> takeEvents() {
        std::lock_guard<std::mutex> hold(eventsMutex);
        return events;
    }
    void reset() {
        loads = unloads = deletes = finishes = 0;
        makeTexture = false;
        gatedText.clear();
        gate.reset();
        std::lock_guard<std::mutex> hold(eventsMutex);
        events.clear();
    }
};

inline TestResourceLog& testLog() {
    static TestResourceLog log;
    return log;
}

class TestResource : public Resource {
public:
    KELVO_DECLARE_TYPE();

    ~TestResource() override { ++testLog().deletes; }

    bool load(const char* path, u32 groupId) override {
        if (m_child.isValid()) {
            m_child.acquire(false);
        }
        TestResourceLog& log = testLog();
        ++log.loads;
        m_loadedGroup = groupId;
        log.record("load " + currentThreadName());
        if (!log.gatedText.empty() && std::strstr(path, log.gatedText.c_str()) != nullptr) {
            log.gate.pass();
        }
        FileSystem* fs = FileSystemRegistry::getDefault();
        String text;
        if (fs == nullptr || !fs->readText(&text, path) || std::strncmp(text.text(), "fail", 4) == 0) {
            return false;
        }
        if (log.makeTexture) {
            const u8 pixel[4] = {255, 0, 255, 255};
            glGenTextures(1, &m_texture);
            glBindTexture(GL_TEXTURE_2D, m_texture);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
            glBindTexture(GL_TEXTURE_2D, 0);
        }
        return true;
    }
    void unload() override { ++testLog().unloads; }

    // Tests that need one resource to hold another set this directly.
    ResourceHandle m_child;
    GLuint m_texture = 0;
    u32 m_loadedGroup = 0;
};

// May be dropped by reset while others hold it.
class TestForceResource : public TestResource {
public:
    KELVO_DECLARE_TYPE();
    bool forceReleasable() const override { return true; }
};

// Named like one of the types whose data releaseAll frees while held.
class TestAnimResource : public TestResource {
public:
    KELVO_DECLARE_TYPE();
};

inline const TypeRecord* TestResource::typeRecord() {
    static const TypeRecord s_record("TestResource", Resource::typeRecord());
    return &s_record;
}
inline const TypeRecord* TestForceResource::typeRecord() {
    static const TypeRecord s_record("TestForceResource", Resource::typeRecord());
    return &s_record;
}
inline const TypeRecord* TestAnimResource::typeRecord() {
    static const TypeRecord s_record("AnimResource", Resource::typeRecord());
    return &s_record;
}

inline void registerTestTypes(ResourceFactoryService* factories) {
    factories->registerType<TestResource>();
    factories->registerType<TestForceResource>();
    factories->registerType<TestAnimResource>();
}

inline u32 testType() {
    return TestResource::typeRecord()->hash();
}

} // namespace kelvo::test
