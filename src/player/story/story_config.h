#pragma once
// The story configuration: a small XML document, downloaded with the story,
// that picks the story manifest a device gets. Whitelist and blacklist filters
// decide whether the device may play the story at all; every manifest has a
// filter of its own. A filter is a set of parameters, each naming one device
// capability (platform/android/device_caps.h) and a value, a range or a pattern.
//
// Parameters are typed against the capability registry when they are parsed
// and tested against its values when the configuration is evaluated. No lock:
// the prepare thread (or the host's manifest query) owns the record.

#include "engine/core/array.h"
#include "engine/core/hashmap.h"
#include "engine/core/string.h"
#include "engine/core/types.h"

#include <regex.h>

namespace kelvo {

// The kind of a parameter or capability text.
enum TextKind : u32 {
    kTextEmpty = 0,
    kTextBool = 1,
    kTextInt = 2,
    kTextFloat = 3,
    kTextString = 4,
};

// Empty or null: 0. Starting with a digit, '-', '+' or '.': 2 when the whole
// text is a base-10 integer (of any size), else 3 when the whole text is a
// floating-point number, else 4. "true" or "false": 1. Anything else: 4.
u32 textKind(const char* text);

// One parameter of a filter, naming a capability.
class Param {
public:
    explicit Param(const char* name);
    virtual ~Param();

    // Whether the capability's current value passes.
    virtual bool test() const = 0;
    // One line on the message log.
    virtual void log() const = 0;

    const String& name() const { return m_name; }

    Param(const Param&) = delete;
    Param& operator=(const Param&) = delete;

protected:
    String m_name;
};

// A value (both texts equal) or a range. Its kind and validity are fixed when
// it is made, against the capability registry as it is then.
class ParamRange : public Param {
public:
    ParamRange(const char* name, const char* minText, const char* maxText);

    bool test() const override;
    void log() const override;

    bool isValid() const { return m_valid != 0; }
    i32 minInt() const { return m_minInt; }
    i32 maxInt() const { return m_maxInt; }
    f32 minFloat() const { return m_minFloat; }
    f32 maxFloat() const { return m_maxFloat; }
    const String& minText() const { return m_minText; }
    const String& maxText() const { return m_maxText; }

private:
    u8 m_valid = 0;
    i32 m_minInt = 0;
    i32 m_maxInt = 0;
    f32 m_minFloat = 0.0f;
    f32 m_maxFloat = 0.0f;
    String m_minText;
    String m_maxText;
};

// A POSIX extended regular expression that the capability's whole text form
// must match. A pattern that does not compile is logged and never matches, as
// is one whose compiled form would grow too large (stacked or nested
// repetitions) or that uses back references.
class ParamRegex : public Param {
public:
    ParamRegex(const char* name, const char* pattern);
    ~ParamRegex() override;

    bool test() const override;
    void log() const override;

    const String& pattern() const { return m_pattern; }
    bool isCompiled() const { return m_compiled; }

private:
    String m_pattern;
    regex_t m_regex;
    bool m_compiled = false;
};

// Parameters by the FNV-1a of their names; a second parameter of one name
// replaces the first. Owns its parameters.
class Filter {
public:
    Filter() = default;
    ~Filter();

    // Takes param; an earlier parameter of the same name is deleted.
    void add(Param* param);
    // Every parameter passes (true without parameters).
    bool matches() const;
    u32 paramCount() const { return m_count; }

    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

private:
    HashMap<Param*> m_params;
    u32 m_count = 0;
};

class StoryConfig {
public:
    enum Result : u32 {
        kSuccess = 0,
        kNotCompatible = 5,
        kNoManifestForHost = 6,
    };

    StoryConfig() = default;
    ~StoryConfig();

    // Clears, parses the NUL-terminated XML (entities processed), evaluates,
    // and answers whether a "StoryConfig" root with at least one manifest
    // filter was read. On failure an error line names what was missing and
    // the record is left cleared.
    bool parse(const char* text);
    // Fills the compatible list anew (nothing when not parsed).
    void evaluate();

    // The compatible manifests, in document order.
    u32 manifestCount() const { return m_compatible.count(); }
    // The URL of the i-th compatible manifest; the empty String out of range.
    String manifest(u32 i) const;
    u32 result() const { return m_result; }
    // "Story not compatible with this device" (5), "Update Strevo app to play
    // this story" (6), else "Success".
    const char* resultText() const;
    bool isParsed() const { return m_parsed != 0; }

    // Frees every filter, parameter and manifest entry; parsed and result 0.
    void clear();

    StoryConfig(const StoryConfig&) = delete;
    StoryConfig& operator=(const StoryConfig&) = delete;

private:
    struct ManifestEntry {
        String url;
        Filter* filter = nullptr;
    };

    u32 m_parsed = 0;
    u32 m_result = kSuccess;
    Array<Filter*> m_whitelist;
    Array<Filter*> m_blacklist;
    Array<ManifestEntry> m_manifests;
    Array<u32> m_compatible;
};

} // namespace kelvo
