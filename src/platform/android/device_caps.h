#pragma once
// The device capability registry: one process-wide table of 54 named facts
// about the device and the engine. Probes fill it, "-cap" option words from
// the host override entries, and the story filters, rendering, audio and the
// script tables read it.
//
// No lock: the writes happen on the initialising thread, the probe thread
// (joined before its caller goes on), the thread that prepares a story and
// the render thread, each before the readers that depend on them.

#include "engine/core/string.h"
#include "engine/core/types.h"

namespace kelvo {

// One stored value. Readers that care about the stored kind dispatch on type().
class Capability {
public:
    enum Type : u32 {
        Bool = 1,
        Int = 2,
        Float = 3,
        Text = 4,
    };

    virtual ~Capability() = default;
    // The value as text: "true"/"false", "%i", "%f" or the string itself.
    virtual String toString() const = 0;

    u32 type() const { return m_type; }

protected:
    explicit Capability(u32 type) : m_type(type) {}

private:
    u32 m_type;
};

class BoolCapability : public Capability {
public:
    explicit BoolCapability(bool value) : Capability(Bool), m_value(value ? 1 : 0) {}
    String toString() const override;
    bool value() const { return m_value != 0; }

private:
    u8 m_value;
};

class IntCapability : public Capability {
public:
    explicit IntCapability(i32 value) : Capability(Int), m_value(value) {}
    String toString() const override;
    i32 value() const { return m_value; }

private:
    i32 m_value;
};

class FloatCapability : public Capability {
public:
    explicit FloatCapability(f32 value) : Capability(Float), m_value(value) {}
    String toString() const override;
    f32 value() const { return m_value; }

private:
    f32 m_value;
};

class StringCapability : public Capability {
public:
    explicit StringCapability(const String& value) : Capability(Text), m_value(value) {}
    String toString() const override;
    const String& value() const { return m_value; }

private:
    String m_value;
};

// Slot numbers, in the order of the names.
enum DeviceCap : u32 {
    CAP_GRAPHICS_LAYER_VERSION = 0,
    CAP_GRAPHICS_LAYER_VERSION_MAJOR,
    CAP_GRAPHICS_LAYER_VERSION_MINOR,
    CAP_GRAPHICS_NPOT_SUPPORT,
    CAP_GRAPHICS_TEXTURE_STORAGE_SUPPORT,
    CAP_GRAPHICS_3D_TEXTURE_SUPPORT,
    CAP_GRAPHICS_ETC1_SUPPORT,
    CAP_GRAPHICS_ETC2_SUPPORT,
    CAP_GRAPHICS_PVRTC_SUPPORT,
    CAP_GRAPHICS_ATC_SUPPORT,
    CAP_GRAPHICS_S3TC_SUPPORT,
    CAP_GRAPHICS_MRT_SUPPORT,
    CAP_GRAPHICS_VAO_SUPPORT,
    CAP_GRAPHICS_DISCARD_SUPPORT,
    CAP_GRAPHICS_GET_PROGRAM_BINARY_SUPPORT,
    CAP_GRAPHICS_VENDOR,
    CAP_GRAPHICS_MAX_TEXTURE_IMAGE_UNITS,
    CAP_GRAPHICS_MAX_VERTEX_TEXTURE_IMAGE_UNITS,
    CAP_GRAPHICS_MAX_TEXTURE_SIZE,
    CAP_GRAPHICS_MAX_CUBE_MAP_TEXTURE_SIZE,
    CAP_GRAPHICS_MAX_VERTEX_ATTRIBS,
    CAP_GRAPHICS_MAX_VERTEX_UNIFORM_VECTORS,
    CAP_GRAPHICS_MAX_FRAGMENT_UNIFORM_VECTORS,
    CAP_GRAPHICS_MAX_VARYING_VECTORS,
    CAP_GRAPHICS_MAX_RENDERBUFFER_SIZE,
    CAP_GRAPHICS_NUM_COMPRESSED_TEXTURE_FORMATS,
    CAP_GRAPHICS_NUM_SHADER_BINARY_FORMATS,
    CAP_GRAPHICS_MAX_VIEWPORT_WIDTH,
    CAP_GRAPHICS_MAX_VIEWPORT_HEIGHT,
    CAP_GRAPHICS_MAX_ANISOTROPY,
    CAP_AUDIO_SAMPLE_RATE,
    CAP_AUDIO_FRAMES_PER_BUFFER,
    CAP_AUDIO_DECODE_FORMAT,
    CAP_AUDIO_NUM_CHANNELS,
    CAP_AUDIO_LOW_LATENCY,
    CAP_SENSOR_TYPE,
    CAP_SENSOR_SAMPLE_RATE,
    CAP_NUM_CORES,
    CAP_CPU_CLOCK_SPEED,
    CAP_AVAILABLE_RAM,
    CAP_AVAILABLE_STORAGE,
    CAP_ANDROID_BUILD_DEVICE,
    CAP_ANDROID_BUILD_MODEL,
    CAP_ANDROID_BUILD_BOARD,
    CAP_ANDROID_BUILD_VERSION_SDK_INT,
    CAP_IOS_DEVICE_ID,
    CAP_KELVO_VERSION_MAJOR,
    CAP_KELVO_VERSION_MINOR,
    CAP_KELVO_VERSION_BUILD,
    CAP_KELVO_VERSION_PATCH,
    CAP_KELVO_VERSION_NAME,
    CAP_KELVO_API_LEVEL,
    CAP_ANDROID_APK_VERSION_CODE,
    CAP_ANDROID_APK_VERSION_NAME,
    CAP_COUNT
};
static_assert(CAP_COUNT == 54, "the registry has 54 slots");

class DeviceCaps {
public:
    static constexpr u32 kCount = CAP_COUNT;
    static constexpr u32 kNotFound = 0xFFFFFFFFu;

    // Builds the instance when there is none; a second call keeps the first.
    static void create();
    // Deletes the instance and every held value; nothing when there is none.
    static void destroy();
    // The instance, or null before create() and after destroy().
    static DeviceCaps* instance();

    // The slot of a name (case-sensitive), or kNotFound.
    static u32 indexOf(const char* name);
    // The name of a slot, or null out of range.
    static const char* nameOf(u32 index);

    // The slot holds a value; false for an index of kCount or more.
    bool has(u32 index) const;
    // The stored value as it is (the story filters want the stored kind), or null.
    const Capability* get(u32 index) const;

    // Each replaces whatever the slot held, whatever its kind. False (and
    // nothing changed) for an index of kCount or more.
    bool setBool(u32 index, bool value);
    bool setInt(u32 index, i32 value);
    bool setFloat(u32 index, f32 value);
    bool setString(u32 index, const String& value);

    // Typed readers: fallback for an empty slot, an index out of range or a
    // value of another kind. A string slot counts as a number when its whole
    // text parses as one ("-cap" stores every override as text). getFloat also
    // takes an integer slot; getBool takes a boolean, an integer, or a string
    // "true"/"false" in any case or a number (non-zero is true). getString
    // takes only string slots.
    i32 getInt(u32 index, i32 fallback) const;
    f32 getFloat(u32 index, f32 fallback) const;
    bool getBool(u32 index, bool fallback) const;
    String getString(u32 index, const String& fallback) const;

    // Slots 46 to 49 (integers), 50 (string) and 51 (integer), in that order.
    void setVersion(i32 major, i32 minor, i32 build, i32 patch, i32 apiLevel, const String& name);

    // Applies the "-cap NAME=VALUE" words of a command line, each value stored
    // as a string. The last "-cap" of a name given twice is applied first, so
    // the first one stays. A word with an unknown name or without a value is
    // ignored with a warning.
    void parseCapOptions(const char* commandLine);

    DeviceCaps(const DeviceCaps&) = delete;
    DeviceCaps& operator=(const DeviceCaps&) = delete;

private:
    DeviceCaps() = default;
    ~DeviceCaps();
    bool replace(u32 index, Capability* value);

    Capability* m_slots[kCount] = {};
};

// DeviceCaps::parseCapOptions on the instance; nothing when there is none.
void applyCapOptions(const char* commandLine);

} // namespace kelvo
