/*
 * Turns two shader sources into a filled program description and serialises it. Each source is cut
 * into lines and tokens, and its declarations are appended to one list, vertex before fragment. A
 * second pass over that list drops repeated names, sets attribute bits, and creates a parameter
 * with its size and sampler units for each uniform. List order therefore decides the unit numbers,
 * and reordering declarations changes the output. The first problem ends the scan with a message,
 * possibly after some parameters were already added to the program.
 */
#include "shader_packer.h"

#include "engine/filesystem/stream.h"
#include "engine/render/automatic_uniforms.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

namespace kelvo::tools {

namespace {

// Attributes of the particle vertex layout: the particle renderer looks
// them up in the linked program itself, so they stay out of the mask.
bool isParticleAttribute(const std::string& name) {
    static const char* const kNames[] = {"a_pos", "a_size", "a_col", "a_frame", "a_colorLife", "a_rotLife"};
    for (const char* known : kNames) {
        if (name == known) {
            return true;
        }
    }
    return false;
}

// One scanned line, before its type or name is checked against the engine. A declaration without
// brackets keeps arraySize 1, so sizes and units are computed the same way for arrays and single
// values.
struct Declaration {
    bool attribute = false;
    std::string type;
    std::string name;
    u32 arraySize = 1;
    bool material = false;
};

// The width is the number of components for the float kinds and 0 for the others; both values go
// to ShaderParameter::create and shaderElementSize.
struct TypeInfo {
    u16 kind;
    u16 width;
};

// The table is also the list of accepted uniform types: a type missing here, such as mat3 or
// ivec2, makes scanShader fail.
bool typeInfo(const std::string& type, TypeInfo* out) {
    static const std::map<std::string, TypeInfo> kTypes = {
        {"bool", {SPK_INT, 0}},          {"int", {SPK_INT, 0}},
        {"float", {SPK_FLOAT, 1}},       {"vec2", {SPK_FLOAT, 2}},
        {"vec3", {SPK_FLOAT, 3}},        {"vec4", {SPK_FLOAT, 4}},
        {"mat4", {SPK_MATRIX4, 0}},      {"sampler2D", {SPK_SAMPLER_2D, 0}},
        {"sampler3D", {SPK_SAMPLER_3D, 0}}, {"samplerCube", {SPK_SAMPLER_CUBE, 0}},
        {"samplerExternalOES", {SPK_SAMPLER_EXTERNAL, 0}},
    };
    auto it = kTypes.find(type);
    if (it == kTypes.end()) {
        return false;
    }
    *out = it->second;
    return true;
}

// Block comments become blanks, keeping line numbers.
std::string withoutBlockComments(const std::string& text) {
    std::string out = text;
    size_t at = 0;
    while ((at = out.find("/*", at)) != std::string::npos) {
        size_t end = out.find("*/", at + 2);
        end = end == std::string::npos ? out.size() : end + 2;
        for (size_t i = at; i < end; ++i) {
            if (out[i] != '\n') {
                out[i] = ' ';
            }
        }
        at = end;
    }
    return out;
}

// Splits at white space and makes each of ; [ ] , a token of its own, so spacing around them does
// not matter. "uniform vec4 u_c[4];" gives uniform, vec4, u_c, [, 4, ] and ;. A carriage return is
// white space too and disappears.
std::vector<std::string> tokens(const std::string& code) {
    std::vector<std::string> out;
    std::string current;
    for (char c : code) {
        if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            if (!current.empty()) {
                out.push_back(current);
                current.clear();
            }
        } else if (c == ';' || c == '[' || c == ']' || c == ',') {
            if (!current.empty()) {
                out.push_back(current);
                current.clear();
            }
            out.push_back(std::string(1, c));
        } else {
            current += c;
        }
    }
    if (!current.empty()) {
        out.push_back(current);
    }
    return out;
}

// Appends to out without clearing it, which lets scanShader collect both stages in one list. A
// line whose first token is neither "attribute" nor "uniform" is skipped, so a declaration must
// start its line.
bool scanSource(const std::string& text, const char* stage, std::vector<Declaration>* out, std::string* error) {
    std::istringstream lines(withoutBlockComments(text));
    std::string line;
    u32 number = 0;
    while (std::getline(lines, line)) {
        ++number;
        const size_t comment = line.find("//");
        const std::string code = line.substr(0, comment);
        // The mark is looked for after "//" in the text already freed of block comments, so a
        // block comment holding the word does not count.
        const bool material =
            comment != std::string::npos && line.find("material", comment) != std::string::npos;
        std::vector<std::string> t = tokens(code);
        if (t.empty() || (t[0] != "attribute" && t[0] != "uniform")) {
            continue;
        }
        auto failLine = [&](const char* why) {
            *error = std::string(stage) + " line " + std::to_string(number) + ": " + why + ": " + line;
            return false;
        };
        Declaration d;
        d.attribute = t[0] == "attribute";
        d.material = material;
        size_t i = 1;
        while (i < t.size() && (t[i] == "lowp" || t[i] == "mediump" || t[i] == "highp")) {
            ++i;
        }
        // Two tokens must remain here, the type and the name, because both are read without a
        // further check.
        if (i + 1 >= t.size()) {
            return failLine("an incomplete declaration");
        }
        d.type = t[i++];
        d.name = t[i++];
        if (i < t.size() && t[i] == "[") {
            if (i + 2 >= t.size() || t[i + 2] != "]") {
                return failLine("an array size that is not a number");
            }
            char* end = nullptr;
            // The number must be a plain literal: a constant's name stops strtoul at its first
            // letter and is refused. The limit of 4096 also keeps the later cast to 16 bits exact.
            const unsigned long n = std::strtoul(t[i + 1].c_str(), &end, 10);
            if (end == nullptr || *end != 0 || n == 0 || n > 4096) {
                return failLine("an array size that is not a number from 1 to 4096");
            }
            d.arraySize = static_cast<u32>(n);
            i += 3;
        }
        // The semicolon must be the last token. "uniform vec4 a, b;" fails here because a comma
        // follows the first name.
        if (i >= t.size() || t[i] != ";" || i + 1 != t.size()) {
            return failLine("one declaration per line, ended by ';'");
        }
        out->push_back(d);
    }
    return true;
}

} // namespace

bool scanShader(const std::string& vertex, const std::string& fragment, const char* address, u32 sortId,
                ShaderGL_ES2* out, std::string* error) {
    std::vector<Declaration> all;
    if (!scanSource(vertex, "vertex", &all, error) || !scanSource(fragment, "fragment", &all, error)) {
        return false;
    }
    AutomaticUniforms::ensureTable();
    out->setUri(Uri(address));
    out->setSources(vertex.c_str(), fragment.c_str(), 0, 1);
    out->setSortId(sortId);
    u32 mask = 0;
    u32 nextUnit = 0;
    std::map<std::string, std::string> seen; // name -> type
    for (const Declaration& d : all) {
        // A uniform shared by both stages must become one parameter, or it would take sampler
        // units twice. The first declaration is the one used.
        auto known = seen.find(d.name);
        if (known != seen.end()) {
            if (known->second != d.type) {
                *error = d.name + " is declared as " + known->second + " and as " + d.type;
                return false;
            }
            continue;
        }
        seen[d.name] = d.type;
        if (d.attribute) {
            // The engine's own attributes are tried first; a particle name is excused only when
            // that lookup does not know it.
            const u32 index = vertexAttributeIndex(d.name.c_str());
            if (index == 0xFFFFFFFFu && isParticleAttribute(d.name)) {
                continue;
            }
            if (index == 0xFFFFFFFFu) {
                *error = "attribute " + d.name + " is not one of the engine's ten vertex attributes";
                return false;
            }
            mask |= 1u << index;
            continue;
        }
        TypeInfo info{};
        if (!typeInfo(d.type, &info)) {
            *error = "uniform " + d.name + " has the type " + d.type +
                     ", which programs cannot carry (3 x 3 values go as vec3 name[3])";
            return false;
        }
        ShaderParameter* p = ShaderParameter::create(info.kind, info.width);
        p->name.assign(d.name.c_str());
        p->arraySize = static_cast<u16>(d.arraySize);
        p->elementSize = shaderElementSize(info.kind, info.width);
        // The product is formed in 32 bits and checked before it is narrowed to the 16-bit field.
        // Until p is added to the program, each error path has to delete it.
        const u32 bytes = d.arraySize * p->elementSize;
        if (bytes > 0xFFFF) {
            delete p;
            *error = "uniform " + d.name + " is larger than 65535 bytes";
            return false;
        }
        p->byteSize = static_cast<u16>(bytes);
        if (p->isSampler()) {
            // An array takes consecutive units: sampler2D a[2] followed by samplerCube b gives a
            // units 0 and 1, and b unit 2.
            for (u32 j = 0; j < d.arraySize; ++j) {
                if (nextUnit >= kMaxSamplerUnit) {
                    delete p;
                    *error = "more than 32 sampler elements";
                    return false;
                }
                p->units.pushBack(nextUnit++);
            }
        }
        u32 id = 0;
        // The material mark is tested first, so a marked uniform stays in the ordinary list even
        // if its name is automatic.
        if (!d.material && AutomaticUniforms::findId(d.name.c_str(), &id)) {
            out->addAutomatic(p);
        } else {
            out->addUniform(p);
        }
    }
    out->setAttributeMask(mask);
    return true;
}

// The length is passed along with the pointer because the bytes may contain zeros. The string is a
// copy and outlives the local stream.
std::string shaderFileBytes(const ShaderGL_ES2& program) {
    MemoryStream stream;
    program.write(stream);
    const Buffer& buffer = stream.buffer();
    return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

} // namespace kelvo::tools
