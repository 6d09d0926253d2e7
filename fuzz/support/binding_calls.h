#pragma once
// The input of fuzz/lua_bindings: a sequence of script calls, and its writer.
//
// Each call is
//   u8 class     index into the registration list (modulo its length)
//   u8 method    index into that class's method table (modulo its length;
//                a class without methods is skipped)
//   u8 count     arguments, modulo 9 (so 0 to 8)
//   count arguments, each a kind byte (modulo kArgKinds) and its payload:
//     nil, false, true                          -
//     number                                    u8 index into kNumbers
//     raw number                                8 bytes, a double as they lie
//     string                                    u8 length (at most 32), bytes
//     preset string                             u8 index into kStrings
//     value table                               u8 type (kValueTypes), u8 first number
//     object                                    u8 index into the objects the
//                                               calls returned so far (live,
//                                               destroyed or of any class);
//                                               nil while there are none
//     forged object                             u8 class, u32 handle: a table
//                                               {__object = handle} with that
//                                               class's metatable
// An input that ends inside a call ends the sequence there.
//
// The writer encodes the text form, one call a line:
//   Class method arg...
// with arguments nil, true, false, num:<number> (a preset when it is one,
// "nan", "inf" and "-inf" included, else the raw double), str:<text> (no
// spaces; a preset when it is one; "str:" alone is ""), value:<Type>[:<first
// number index>], obj:<n>, forged:<Class>:<handle>. Lines of a fixture script
// that start "--@ " carry this form, so a fixture's call sequence sits beside
// the calls it makes.

#include "engine/core/types.h"
#include "engine/lua/lapi/lapi.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace kelvo::fuzz {

enum ArgKind : u8 {
    kArgNil,
    kArgFalse,
    kArgTrue,
    kArgNumber,
    kArgRawNumber,
    kArgString,
    kArgPresetString,
    kArgValue,
    kArgObject,
    kArgForged,
    kArgKinds
};

constexpr u32 kMaxArgs = 8;
constexpr u32 kMaxStringBytes = 32;

inline const std::vector<double>& numbers() {
    static const std::vector<double> s = {
        0.0, -1.0, 1.0, 0.5, 2.0, 3.0, 2147483648.0, 4294967301.0, 1e30, -1e30,
        std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), 1000.0, 65535.0, -2147483648.0, 999.0, 0.25};
    return s;
}

inline const std::vector<std::string>& strings() {
    static const std::vector<std::string> s = {
        "", "0", "-1", "4294967295", "1e309", "nan", "a", "root", "story:models/tri", "story:models/bones",
        "story:fx/puffs", "story:anims/clip", "../../etc/passwd", "/etc/passwd", "take.csv", "LComponent",
        "unnamed0", "story:videos/a.mp4", "video/mp4", "b1", "b2", "m0", "%s%n", "story:missing",
        "bones|RootNode", "chapter:one", "story:fx/three.kfb", "story:shaders/invert.shd",
        "common:shaders/posteffects/effects.pfb", "downsample", "mainview", "fuzz", "shot", "out", "flat",
        "story:a.kfb", "story:.kfb"};
    return s;
}

inline const std::vector<const char*>& valueTypes() {
    static const std::vector<const char*> s = {"Vector2", "Vector3", "Vector4", "Quaternion",
                                               "Color",   "Matrix4", "SRT",     "Bounds"};
    return s;
}

// Bounded reading of an input.
class CallReader {
public:
    CallReader(const u8* data, size_t size) : m_data(data), m_size(size) {}
    bool byte(u8* out) {
        if (m_at >= m_size) {
            return false;
        }
        *out = m_data[m_at++];
        return true;
    }
    bool bytes(void* out, size_t n) {
        if (m_size - m_at < n) {
            return false;
        }
        std::memcpy(out, m_data + m_at, n);
        m_at += n;
        return true;
    }

private:
    const u8* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// The text form to bytes. False, with error naming the line, for a class or
// method the registration list lacks or an argument it cannot read. With
// markedOnly (a fixture script) only the "--@ " lines count; otherwise every
// line but blanks and those starting "#" or "--".
inline bool encodeCalls(const std::string& text, bool markedOnly, std::vector<u8>* out, std::string* error) {
    const ScriptClass* classes = scriptClasses();
    std::istringstream lines(text);
    std::string line;
    u32 number = 0;
    auto fail = [&](const std::string& why) {
        *error = "line " + std::to_string(number) + ": " + why;
        return false;
    };
    auto findClass = [&](const std::string& name) -> int {
        for (u32 i = 0; i < kScriptClassCount; ++i) {
            if (name == classes[i].luaName) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };
    while (std::getline(lines, line)) {
        ++number;
        if (line.rfind("--@ ", 0) == 0) {
            line = line.substr(4);
        } else if (markedOnly || line.rfind("--", 0) == 0) {
            continue;
        }
        std::istringstream words(line);
        std::string cls, method;
        if (!(words >> cls) || cls[0] == '#') {
            continue;
        }
        if (!(words >> method)) {
            return fail("a class and a method");
        }
        const int c = findClass(cls);
        if (c < 0) {
            return fail("no class " + cls);
        }
        int m = -1;
        for (int j = 0; classes[c].methods[j].name != nullptr; ++j) {
            if (method == classes[c].methods[j].name) {
                m = j;
                break;
            }
        }
        if (m < 0) {
            return fail(cls + " has no method " + method);
        }
        std::vector<std::string> args;
        std::string arg;
        while (words >> arg) {
            args.push_back(arg);
        }
        if (args.size() > kMaxArgs) {
            return fail("at most eight arguments");
        }
        out->push_back(static_cast<u8>(c));
        out->push_back(static_cast<u8>(m));
        out->push_back(static_cast<u8>(args.size()));
        for (const std::string& a : args) {
            const size_t colon = a.find(':');
            const std::string kind = a.substr(0, colon);
            const std::string rest = colon == std::string::npos ? "" : a.substr(colon + 1);
            if (a == "nil") {
                out->push_back(kArgNil);
            } else if (a == "false") {
                out->push_back(kArgFalse);
            } else if (a == "true") {
                out->push_back(kArgTrue);
            } else if (kind == "num") {
                double v = rest == "nan" ? std::nan("") : std::strtod(rest.c_str(), nullptr);
                int preset = -1;
                for (size_t i = 0; i < numbers().size(); ++i) {
                    const double p = numbers()[i];
                    if ((std::isnan(p) && std::isnan(v)) || p == v) {
                        preset = static_cast<int>(i);
                        break;
                    }
                }
                if (preset >= 0) {
                    out->push_back(kArgNumber);
                    out->push_back(static_cast<u8>(preset));
                } else {
                    out->push_back(kArgRawNumber);
                    u8 raw[8];
                    std::memcpy(raw, &v, 8);
                    out->insert(out->end(), raw, raw + 8);
                }
            } else if (kind == "str") {
                int preset = -1;
                for (size_t i = 0; i < strings().size(); ++i) {
                    if (strings()[i] == rest) {
                        preset = static_cast<int>(i);
                        break;
                    }
                }
                if (preset >= 0) {
                    out->push_back(kArgPresetString);
                    out->push_back(static_cast<u8>(preset));
                } else {
                    if (rest.size() > kMaxStringBytes) {
                        return fail("a string of at most 32 bytes");
                    }
                    out->push_back(kArgString);
                    out->push_back(static_cast<u8>(rest.size()));
                    out->insert(out->end(), rest.begin(), rest.end());
                }
            } else if (kind == "value") {
                const size_t second = rest.find(':');
                const std::string type = rest.substr(0, second);
                int t = -1;
                for (size_t i = 0; i < valueTypes().size(); ++i) {
                    if (type == valueTypes()[i]) {
                        t = static_cast<int>(i);
                    }
                }
                if (t < 0) {
                    return fail("no value type " + type);
                }
                out->push_back(kArgValue);
                out->push_back(static_cast<u8>(t));
                // Numbers from index 2 on by default: 1, 0.5, 2, ...
                out->push_back(static_cast<u8>(second == std::string::npos ? 2 : std::atoi(rest.c_str() + second + 1)));
            } else if (kind == "obj") {
                out->push_back(kArgObject);
                out->push_back(static_cast<u8>(std::atoi(rest.c_str())));
            } else if (kind == "forged") {
                const size_t second = rest.find(':');
                const int fc = findClass(rest.substr(0, second));
                if (fc < 0 || second == std::string::npos) {
                    return fail("forged:<Class>:<handle>");
                }
                const u32 handle = static_cast<u32>(std::strtoul(rest.c_str() + second + 1, nullptr, 0));
                out->push_back(kArgForged);
                out->push_back(static_cast<u8>(fc));
                u8 raw[4];
                std::memcpy(raw, &handle, 4);
                out->insert(out->end(), raw, raw + 4);
            } else {
                return fail("unknown argument " + a);
            }
        }
    }
    return true;
}

} // namespace kelvo::fuzz
