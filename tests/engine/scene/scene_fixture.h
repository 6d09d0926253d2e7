#pragma once
// Test nodes and components for the scene suites: counters and a shared
// event log, so a test can see which pass reached which node and in what
// order things were torn down.

#include "engine/core/service.h"
#include "engine/filesystem/stream.h"
#include "engine/scene/scene.h"
#include "engine/scene/sg_component.h"
#include "engine/scene/sg_node.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kelvo::test {

// What the test nodes and components did, in order.
inline std::vector<std::string>& sceneLog() {
    static std::vector<std::string> s_log;
    return s_log;
}

// A transform that counts its passes and logs its destruction and its
// world-transform recomputations.
class ProbeTransform : public SGTransform {
public:
    explicit ProbeTransform(const char* name = "") { setName(name); }
    ~ProbeTransform() override { sceneLog().push_back("~" + std::string(getName())); }

    void updateNode(u32 flags) override {
        ++updates;
        lockSeen = scene() != nullptr ? scene()->lockCount() : -100;
        SGTransform::updateNode(flags);
    }
    void renderNode(RenderView* view, u32 flags) override {
        ++renders;
        SGTransform::renderNode(view, flags);
    }
    void onWorldTransformChanged() override { sceneLog().push_back("world " + std::string(getName())); }

    // Breaks the dirty invariant on purpose, to see where marking stops.
    void forceWorldClean() { m_worldDirty = 0; }
    void forceClean() {
        m_worldDirty = 0;
        m_boundsDirty = 0;
    }
    const SRT& storedWorldSrt() const { return m_worldSrt; }

    int updates = 0;
    int renders = 0;
    i32 lockSeen = -100;
};

// A node that is not a group (as a depth node is not).
class ProbeNode : public SGNode {
public:
    explicit ProbeNode(const char* name = "") { setName(name); }
    ~ProbeNode() override { sceneLog().push_back("~" + std::string(getName())); }
    void updateNode(u32) override { ++updates; }
    void renderNode(RenderView*, u32) override { ++renders; }

    int updates = 0;
    int renders = 0;
};

// A transform whose type record is named "SGModelInstance", for picking.
class ProbeModel : public SGTransform {
public:
    static const TypeRecord* typeRecord() {
        static const TypeRecord s_record("SGModelInstance", SGTransform::typeRecord());
        return &s_record;
    }
    const TypeRecord* getType() const override { return typeRecord(); }
    explicit ProbeModel(const char* name = "") { setName(name); }
};

class ProbeComponent : public SGComponent {
public:
    explicit ProbeComponent(const char* name = "c") : m_label(name) {}
    ~ProbeComponent() override { sceneLog().push_back("~" + m_label); }

    void attach(SGNode* node) override {
        countAtAttach = node != nullptr ? static_cast<int>(node->components().count()) : -1;
        sceneLog().push_back(std::string(node != nullptr ? "attach " : "unattach ") + m_label);
        SGComponent::attach(node);
    }
    void detach() override { sceneLog().push_back("detach " + m_label); }
    void update() override {
        ++updates;
        lockSeen = m_node != nullptr && m_node->scene() != nullptr ? m_node->scene()->lockCount() : -100;
        if (markPendingOnUpdate && m_node != nullptr) {
            m_node->setDestroyPending(true);
        }
    }
    void lateUpdate() override { ++lateUpdates; }

    int countAtAttach = -2;
    int updates = 0;
    int lateUpdates = 0;
    i32 lockSeen = -100;
    bool markPendingOnUpdate = false;

private:
    std::string m_label;
};

// Attaches a new node to the scene (one reference) and adds it under parent
// (the root when null), as the creators do.
template <typename T>
T* addNode(Scene& scene, SGGroup* parent, T* node) {
    scene.attachNode(node, false);
    (parent != nullptr ? parent : scene.getRoot())->addChild(node);
    return node;
}

struct StreamBytes {
    std::vector<u8> storage;
};

// A memory stream that counts its error hooks and can hide its size. Over a
// copy of bytes for reading; empty and growable for writing.
class CountingStream : private StreamBytes, public MemoryStream {
public:
    explicit CountingStream(const std::vector<u8>& bytes, bool hideSize = false)
        : StreamBytes{withSpare(bytes)},
          MemoryStream(storage.data(), static_cast<u32>(bytes.size()), static_cast<u32>(bytes.size())),
          m_hideSize(hideSize) {}
    CountingStream() : MemoryStream(0) {}

    void onReadError(u64 report) override {
        ++readErrors;
        MemoryStream::onReadError(report);
    }
    void onWriteError(u64 report) override {
        ++writeErrors;
        MemoryStream::onWriteError(report);
    }
    u64 bytesLeft() override { return m_hideSize ? kStreamBytesUnknown : MemoryStream::bytesLeft(); }
    std::vector<u8> bytes() const { return std::vector<u8>(buffer().data(), buffer().data() + buffer().size()); }

    int readErrors = 0;
    int writeErrors = 0;

private:
    // One byte more, so that an empty input still has a block.
    static std::vector<u8> withSpare(std::vector<u8> bytes) {
        bytes.push_back(0);
        return bytes;
    }

    bool m_hideSize = false;
};

// Little-endian record building, byte by byte.
class RecordBuilder {
public:
    RecordBuilder& u32le(u32 v) {
        for (int i = 0; i < 4; ++i) {
            m_bytes.push_back(static_cast<u8>(v >> (8 * i)));
        }
        return *this;
    }
    RecordBuilder& text(const char* s) {
        for (; *s != 0; ++s) {
            m_bytes.push_back(static_cast<u8>(*s));
        }
        return *this;
    }
    RecordBuilder& f32le(f32 v) {
        u32 bits = 0;
        std::memcpy(&bits, &v, 4);
        return u32le(bits);
    }
    RecordBuilder& srt(const SRT& s) {
        f32le(s.scale.x).f32le(s.scale.y).f32le(s.scale.z);
        f32le(s.rotation.x).f32le(s.rotation.y).f32le(s.rotation.z).f32le(s.rotation.w);
        return f32le(s.position.x).f32le(s.position.y).f32le(s.position.z);
    }
    RecordBuilder& zeros(u32 n) {
        m_bytes.insert(m_bytes.end(), n, 0);
        return *this;
    }
    const std::vector<u8>& bytes() const { return m_bytes; }

private:
    std::vector<u8> m_bytes;
};

// Services for one test: the registry initialised in SetUp, every service
// destroyed in TearDown.
class SceneTest : public ::testing::Test {
protected:
    void SetUp() override {
        sceneLog().clear();
        ServiceRegistry::init();
    }
    void TearDown() override {
        ServiceRegistry::destroyAll();
        sceneLog().clear();
    }
};

} // namespace kelvo::test
