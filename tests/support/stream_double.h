#pragma once
// A texture stream source over a CPU buffer, for native-texture tests and
// the fuzz target: its lock answers a chosen width, height, stride and
// format, and the buffer (sized for that layout: stride x height x 4 bytes,
// or the YUV 4:2:0 layout for YV12) sits between guard bytes. Formats are
// the window's, as the platform's lock answers them. The
// factory hands these out in place of the platform's streams. Header-only,
// so the fuzz target can use it without the test support library.

#include "engine/render/yuv420_layout.h"
#include "platform/android/texture_stream.h"

#include <cstring>
#include <vector>

namespace kelvo::test {

struct StreamGeometry {
    u32 width = 0;
    u32 height = 0;
    u32 stride = 0;
    // 1 RGBA 8888, 2 RGBX 8888, 0x32315659 YV12; 0: as the stream's format
    // was last set (engine format 4 YV12, others as they are).
    u32 format = 0;
};

class StreamDouble : public TextureStreamSource {
public:
    static constexpr u32 kGuardBytes = 64;
    static constexpr u8 kGuard = 0xA5;
    static constexpr u8 kUntouched = 0xCD;

    // A stream that answers geometry at every lock; noBuffer: its lock gives null.
    explicit StreamDouble(const StreamGeometry& geometry, bool noBuffer = false, int* destroyed = nullptr)
        : TextureStreamSource(nullptr), m_geometry(geometry), m_noBuffer(noBuffer), m_destroyed(destroyed) {
        m_storage.assign(kGuardBytes, kGuard);
        m_storage.resize(kGuardBytes + bufferBytes(), kUntouched);
        m_storage.resize(m_storage.size() + kGuardBytes, kGuard);
    }
    ~StreamDouble() override {
        if (m_destroyed != nullptr) {
            ++*m_destroyed;
        }
    }

    // The buffer's size for the lock's layout.
    u64 bufferBytes() const {
        const u64 yuv = yuv420Layout(m_geometry.width, m_geometry.height, m_geometry.stride).byteSize;
        const u64 rgba = static_cast<u64>(m_geometry.stride) * m_geometry.height * 4;
        if (m_geometry.format == 0x32315659u) {
            return yuv;
        }
        return m_geometry.format == 0 && yuv > rgba ? yuv : rgba;
    }
    // The format the lock answers.
    u32 lockFormat() const {
        if (m_geometry.format != 0) {
            return m_geometry.format;
        }
        return m_setFormat == 4 ? 0x32315659u : m_setFormat;
    }

    void attach(u32 textureName) override { m_attached = textureName; }
    void* lock(u32* width, u32* height, u32* stride, u32* format) override {
        ++m_locks;
        if (m_noBuffer) {
            return nullptr;
        }
        m_locked = true;
        *width = m_geometry.width;
        *height = m_geometry.height;
        *stride = m_geometry.stride;
        *format = lockFormat();
        return buffer();
    }
    void unlock() override {
        ++m_unlocks;
        m_locked = false;
    }
    void transform(f32 out[16]) override {
        for (int i = 0; i < 16; ++i) {
            out[i] = i % 5 == 0 ? 1.0f : 0.0f;
        }
    }
    void setFormat(u32 engineFormat) override { m_setFormat = engineFormat; }

    u8* buffer() { return m_storage.data() + kGuardBytes; }
    const u8* buffer() const { return m_storage.data() + kGuardBytes; }
    bool guardsIntact() const {
        for (u32 i = 0; i < kGuardBytes; ++i) {
            if (m_storage[i] != kGuard || m_storage[m_storage.size() - 1 - i] != kGuard) {
                return false;
            }
        }
        return true;
    }

    const StreamGeometry& geometry() const { return m_geometry; }
    bool isLocked() const { return m_locked; }
    int locks() const { return m_locks; }
    int unlocks() const { return m_unlocks; }
    u32 attached() const { return m_attached; }
    u32 formatSet() const { return m_setFormat; }

private:
    StreamGeometry m_geometry;
    bool m_noBuffer;
    int* m_destroyed;
    std::vector<u8> m_storage;
    bool m_locked = false;
    int m_locks = 0;
    int m_unlocks = 0;
    u32 m_attached = 0;
    u32 m_setFormat = 0;
};

// Makes StreamDoubles: of the geometry set (the stream's size and a stride
// of the width when none is), or none at all when fail is set.
class StreamDoubleFactory : public SurfaceFactory {
public:
    TextureStreamSource* createTextureStreamSource(u32 width, u32 height, u32 textureName) override {
        ++m_made;
        m_lastName = textureName;
        if (m_fail) {
            return nullptr;
        }
        StreamGeometry g = m_geometry;
        if (!m_geometrySet) {
            g.width = width;
            g.height = height;
            g.stride = width;
        }
        m_last = new StreamDouble(g, m_noBuffer, &m_destroyed);
        return m_last;
    }
    TextureStream* createTextureStream(u32, bool, TextureStream::FrameCallback) override { return nullptr; }

    // The lock geometry of the streams made from now on (its format is
    // what the lock answers).
    void setGeometry(const StreamGeometry& g) {
        m_geometry = g;
        m_geometrySet = true;
    }
    void setFail(bool fail) { m_fail = fail; }
    void setNoBuffer(bool noBuffer) { m_noBuffer = noBuffer; }

    StreamDouble* last() const { return m_last; }
    int made() const { return m_made; }
    int destroyed() const { return m_destroyed; }
    u32 lastName() const { return m_lastName; }

private:
    StreamGeometry m_geometry;
    bool m_geometrySet = false;
    bool m_fail = false;
    bool m_noBuffer = false;
    StreamDouble* m_last = nullptr;
    int m_made = 0;
    int m_destroyed = 0;
    u32 m_lastName = 0;
};

} // namespace kelvo::test
