/*
 * Stores device capabilities in a fixed table of slots, each empty or owning one typed value, and
 * reads them back with conversion and a fallback. Setters replace the slot's object; getters
 * convert only where a case is listed and otherwise return the caller's fallback. Command-line
 * overrides are stored as text whatever the type they replace, which is why the numeric and
 * boolean getters also parse text. create must run before applyCapOptions, which does nothing
 * without the instance.
 */
#include "platform/android/device_caps.h"

#include "engine/core/log.h"
#include "engine/core/options.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace kelvo {

namespace {

// The position of a name is its capability index, so the order must match the CAP_ constants. A
// list shorter than kCount would end in null pointers, which indexOf would hand to strcmp.
const char* const kNames[DeviceCaps::kCount] = {
    "GRAPHICS_LAYER_VERSION",
    "GRAPHICS_LAYER_VERSION_MAJOR",
    "GRAPHICS_LAYER_VERSION_MINOR",
    "GRAPHICS_NPOT_SUPPORT",
    "GRAPHICS_TEXTURE_STORAGE_SUPPORT",
    "GRAPHICS_3D_TEXTURE_SUPPORT",
    "GRAPHICS_ETC1_SUPPORT",
    "GRAPHICS_ETC2_SUPPORT",
    "GRAPHICS_PVRTC_SUPPORT",
    "GRAPHICS_ATC_SUPPORT",
    "GRAPHICS_S3TC_SUPPORT",
    "GRAPHICS_MRT_SUPPORT",
    "GRAPHICS_VAO_SUPPORT",
    "GRAPHICS_DISCARD_SUPPORT",
    "GRAPHICS_GET_PROGRAM_BINARY_SUPPORT",
    "GRAPHICS_VENDOR",
    "GRAPHICS_MAX_TEXTURE_IMAGE_UNITS",
    "GRAPHICS_MAX_VERTEX_TEXTURE_IMAGE_UNITS",
    "GRAPHICS_MAX_TEXTURE_SIZE",
    "GRAPHICS_MAX_CUBE_MAP_TEXTURE_SIZE",
    "GRAPHICS_MAX_VERTEX_ATTRIBS",
    "GRAPHICS_MAX_VERTEX_UNIFORM_VECTORS",
    "GRAPHICS_MAX_FRAGMENT_UNIFORM_VECTORS",
    "GRAPHICS_MAX_VARYING_VECTORS",
    "GRAPHICS_MAX_RENDERBUFFER_SIZE",
    "GRAPHICS_NUM_COMPRESSED_TEXTURE_FORMATS",
    "GRAPHICS_NUM_SHADER_BINARY_FORMATS",
    "GRAPHICS_MAX_VIEWPORT_WIDTH",
    "GRAPHICS_MAX_VIEWPORT_HEIGHT",
    "GRAPHICS_MAX_ANISOTROPY",
    "AUDIO_SAMPLE_RATE",
    "AUDIO_FRAMES_PER_BUFFER",
    "AUDIO_DECODE_FORMAT",
    "AUDIO_NUM_CHANNELS",
    "AUDIO_LOW_LATENCY",
    "SENSOR_TYPE",
    "SENSOR_SAMPLE_RATE",
    "NUM_CORES",
    "CPU_CLOCK_SPEED",
    "AVAILABLE_RAM",
    "AVAILABLE_STORAGE",
    "android.os.Build.DEVICE",
    "android.os.Build.MODEL",
    "android.os.Build.BOARD",
    "android.os.Build.VERSION.SDK_INT",
    "IOS_DEVICE_ID",
    "KELVO_VERSION_MAJOR",
    "KELVO_VERSION_MINOR",
    "KELVO_VERSION_BUILD",
    "KELVO_VERSION_PATCH",
    "KELVO_VERSION_NAME",
    "KELVO_API_LEVEL",
    "ANDROID_APK_VERSION_CODE",
    "ANDROID_APK_VERSION_NAME",
};

DeviceCaps* s_instance = nullptr;

// The whole text as a base-10 integer within i32.
bool textToInt(const char* text, i32* out) {
    if (text == nullptr || *text == 0) {
        return false;
    }
    char* end = nullptr;
    // strtol reports overflow through errno and does not clear it, so an old ERANGE would refuse a
    // good number. The i32 limits matter where long has 64 bits. "12" passes; "12x" and
    // "3000000000" fail.
    errno = 0;
    long value = strtol(text, &end, 10);
    if (end == text || *end != 0 || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        return false;
    }
    *out = static_cast<i32>(value);
    return true;
}

// The whole text as a number within the f32 range.
bool textToFloat(const char* text, f32* out) {
    if (text == nullptr || *text == 0) {
        return false;
    }
    char* end = nullptr;
    // An overflow comes back as infinity and fails the range test; value != value catches NaN. The
    // limits are the largest finite f32, beyond which the cast would be undefined.
    double value = strtod(text, &end);
    if (end == text || *end != 0 || value != value || value > 3.4028234663852886e38 ||
        value < -3.4028234663852886e38) {
        return false;
    }
    *out = static_cast<f32>(value);
    return true;
}

} // namespace

String BoolCapability::toString() const { return String(m_value ? "true" : "false"); }

String IntCapability::toString() const {
    String text;
    text.format("%i", m_value);
    return text;
}

String FloatCapability::toString() const {
    String text;
    // "%f" prints six decimals, so 0.5 becomes "0.500000".
    text.format("%f", static_cast<double>(m_value));
    return text;
}

String StringCapability::toString() const { return String(m_value.text()); }

// A second call keeps the existing instance and its values.
void DeviceCaps::create() {
    if (s_instance == nullptr) {
        s_instance = new DeviceCaps();
    }
}

// Clearing the pointer lets create build a new, empty table. Pointers obtained from instance or
// get are dangling afterwards.
void DeviceCaps::destroy() {
    delete s_instance;
    s_instance = nullptr;
}

DeviceCaps* DeviceCaps::instance() { return s_instance; }

DeviceCaps::~DeviceCaps() {
    for (Capability*& slot : m_slots) {
        delete slot;
        slot = nullptr;
    }
}

// A linear search, with the pointer comparison as a shortcut for names that came from nameOf. The
// match is case-sensitive.
u32 DeviceCaps::indexOf(const char* name) {
    if (name == nullptr) {
        return kNotFound;
    }
    for (u32 i = 0; i < kCount; ++i) {
        if (kNames[i] == name || strcmp(kNames[i], name) == 0) {
            return i;
        }
    }
    return kNotFound;
}

const char* DeviceCaps::nameOf(u32 index) { return index < kCount ? kNames[index] : nullptr; }

bool DeviceCaps::has(u32 index) const { return index < kCount && m_slots[index] != nullptr; }

// The table keeps ownership: the pointer is good only until the slot is replaced or the table
// destroyed.
const Capability* DeviceCaps::get(u32 index) const {
    return index < kCount ? m_slots[index] : nullptr;
}

// Takes ownership of value in both outcomes, so a refused one is deleted here. The old object goes
// first, so value must not be the one already in the slot.
bool DeviceCaps::replace(u32 index, Capability* value) {
    if (index >= kCount) {
        delete value;
        return false;
    }
    delete m_slots[index];
    m_slots[index] = value;
    return true;
}

bool DeviceCaps::setBool(u32 index, bool value) {
    // The index is tested before new, so a bad one costs no allocation. The other setters do the
    // same.
    return index < kCount && replace(index, new BoolCapability(value));
}

bool DeviceCaps::setInt(u32 index, i32 value) {
    return index < kCount && replace(index, new IntCapability(value));
}

bool DeviceCaps::setFloat(u32 index, f32 value) {
    return index < kCount && replace(index, new FloatCapability(value));
}

bool DeviceCaps::setString(u32 index, const String& value) {
    return index < kCount && replace(index, new StringCapability(value));
}

// Reads integers and text that is wholly an integer: "4" gives 4, while "4.5" gives the fallback.
// Float and boolean values are not converted.
i32 DeviceCaps::getInt(u32 index, i32 fallback) const {
    const Capability* cap = get(index);
    if (cap == nullptr) {
        return fallback;
    }
    i32 value = fallback;
    switch (cap->type()) {
    case Capability::Int:
        return static_cast<const IntCapability*>(cap)->value();
    case Capability::Text:
        return textToInt(static_cast<const StringCapability*>(cap)->value().text(), &value)
                   ? value
                   : fallback;
    default:
        return fallback;
    }
}

f32 DeviceCaps::getFloat(u32 index, f32 fallback) const {
    const Capability* cap = get(index);
    if (cap == nullptr) {
        return fallback;
    }
    f32 value = fallback;
    switch (cap->type()) {
    case Capability::Float:
        return static_cast<const FloatCapability*>(cap)->value();
    case Capability::Int:
        // Integers beyond 24 bits may be rounded: 16777217 becomes 16777216.
        return static_cast<f32>(static_cast<const IntCapability*>(cap)->value());
    case Capability::Text:
        return textToFloat(static_cast<const StringCapability*>(cap)->value().text(), &value)
                   ? value
                   : fallback;
    default:
        return fallback;
    }
}

// An integer is true unless 0. Text may be "true" or "false" in any case, or a number: "0.5" is
// true, "0" is false, "yes" gives the fallback. A float capability also gives the fallback.
bool DeviceCaps::getBool(u32 index, bool fallback) const {
    const Capability* cap = get(index);
    if (cap == nullptr) {
        return fallback;
    }
    switch (cap->type()) {
    case Capability::Bool:
        return static_cast<const BoolCapability*>(cap)->value();
    case Capability::Int:
        return static_cast<const IntCapability*>(cap)->value() != 0;
    case Capability::Text: {
        const char* text = static_cast<const StringCapability*>(cap)->value().text();
        if (strcasecmp(text, "true") == 0) {
            return true;
        }
        if (strcasecmp(text, "false") == 0) {
            return false;
        }
        f32 number = 0.0f;
        return textToFloat(text, &number) ? number != 0.0f : fallback;
    }
    default:
        return fallback;
    }
}

// Only text is returned; numbers and booleans give the fallback and are not formatted. toString on
// the capability does that.
String DeviceCaps::getString(u32 index, const String& fallback) const {
    const Capability* cap = get(index);
    if (cap == nullptr || cap->type() != Capability::Text) {
        return fallback;
    }
    return static_cast<const StringCapability*>(cap)->value();
}

// Overwrites whatever the slots hold, so it has to run before parseCapOptions if overrides of the
// version are to last.
void DeviceCaps::setVersion(i32 major, i32 minor, i32 build, i32 patch, i32 apiLevel,
                            const String& name) {
    setInt(CAP_KELVO_VERSION_MAJOR, major);
    setInt(CAP_KELVO_VERSION_MINOR, minor);
    setInt(CAP_KELVO_VERSION_BUILD, build);
    setInt(CAP_KELVO_VERSION_PATCH, patch);
    setString(CAP_KELVO_VERSION_NAME, name);
    setInt(CAP_KELVO_API_LEVEL, apiLevel);
}

void DeviceCaps::parseCapOptions(const char* commandLine) {
    OptionArg arg = OptionArg::makeString("");
    const OptionSpec table[] = {
        OptionSpec::make("cap", nullptr, &arg, 1,
                         "-cap <capability>: required capability for the platform"),
        OptionSpec::end(),
    };
    OptionParser parser;
    // A failed parse is logged only when the parser names an error, and does not end the work:
    // options it did collect are still applied below.
    if (!parser.parse(table, commandLine) && parser.errorCode() != OptionParser::ErrorNone) {
        KELVO_LOG_WRN("%s", parser.errorText());
    }
    if (!parser.isSet("cap")) {
        return;
    }
    // Newest first: the first "-cap" of a name given twice is applied last.
    u32 count = parser.count("cap");
    for (u32 k = 0; k < count; ++k) {
        const char* word = static_cast<const char*>(parser.getValue("cap", k, 0));
        if (word == nullptr) {
            continue;
        }
        String text(word);
        String* pieces = nullptr;
        u32 pieceCount = text.split("=", &pieces);
        // pieces[0] is read only if the split gave a piece. "NUM_CORES=4" stores the text "4",
        // which getInt turns into 4; "NUM_CORES" alone or an unknown name is logged and skipped.
        u32 index = pieceCount >= 1 ? indexOf(pieces[0].text()) : kNotFound;
        if (pieceCount < 2 || index == kNotFound) {
            KELVO_LOG_WRN("ignoring capability override '%s'\n", word);
        } else {
            setString(index, pieces[1]);
        }
        // The array from split belongs to the caller and is freed on both paths; deleting null is
        // harmless.
        delete[] pieces;
    }
}

void applyCapOptions(const char* commandLine) {
    DeviceCaps* caps = DeviceCaps::instance();
    if (caps != nullptr) {
        caps->parseCapOptions(commandLine);
    }
}

} // namespace kelvo
