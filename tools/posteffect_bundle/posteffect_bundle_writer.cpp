/*
 * Builds a bundle in two stages: the text becomes a list of effect descriptions, then each
 * description becomes a one-pass material whose record is appended after the count byte.
 * writeBundle drives the second stage, mapping each address to a file and loading its program
 * before any value is set, because values are checked against that program's uniforms. The first
 * failure stops the work and leaves a message in error.
 */
#include "posteffect_bundle_writer.h"

#include "engine/filesystem/stream.h"
#include "engine/filesystem/uri.h"
#include "engine/render/material.h"
#include "engine/render/render_state.h"
#include "engine/render/shader.h"

#include <fstream>
#include <memory>
#include <sstream>

namespace kelvo::tools {

// On failure out keeps the effects read before the bad line, so callers should use it only after
// true.
bool parseBundleText(const std::string& text, std::vector<EffectDesc>* out, std::string* error) {
    out->clear();
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        // The comment is cut before the line is split, so a '#' inside a word starts one too.
        const std::size_t hash = line.find('#');
        if (hash != std::string::npos) {
            line.erase(hash);
        }
        std::istringstream words(line);
        std::string word;
        if (!(words >> word)) {
            continue;
        }
        if (word == "effect") {
            EffectDesc desc;
            std::string extra;
            // The second read must fail: a third word after the address is an error rather than
            // being ignored.
            if (!(words >> desc.name >> desc.shaderAddress) || (words >> extra)) {
                *error = "line " + std::to_string(number) + ": effect NAME SHADER_ADDRESS";
                return false;
            }
            out->push_back(desc);
        } else if (word == "value") {
            EffectValue value;
            // A value belongs to the effect most recently added, so one must exist already.
            if (out->empty() || !(words >> value.uniform)) {
                *error = "line " + std::to_string(number) + ": value UNIFORM F... after an effect";
                return false;
            }
            f32 f = 0.0f;
            while (words >> f) {
                value.values.push_back(f);
            }
            // The loop ends at the first word that does not read as a number. With "1 0.5" that is
            // the end of the line and eof is set; with "1 soft" the loop stops early and the line
            // is refused.
            if (!words.eof() || value.values.empty()) {
                *error = "line " + std::to_string(number) + ": value needs numbers";
                return false;
            }
            out->back().values.push_back(value);
        } else {
            *error = "line " + std::to_string(number) + ": unknown statement \"" + word + "\"";
            return false;
        }
    }
    return true;
}

// The first colon splits the address: with root "data", "common:shaders/a.shd" gives
// "data/common/shaders/a.shd". No colon, or one at the very start, gives an empty string.
std::string shaderFileFor(const std::string& root, const std::string& address) {
    const std::size_t colon = address.find(':');
    if (colon == std::string::npos || colon == 0) {
        return std::string();
    }
    return root + "/" + address.substr(0, colon) + "/" + address.substr(colon + 1);
}

bool buildEffectMaterial(const EffectDesc& desc, const std::string& shaderFile, Material* out, std::string* error) {
    std::ifstream in(shaderFile, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string image = bytes.str();
    // A file that did not open leaves in failed; one that opened but holds nothing is caught by
    // the empty image.
    if (!in || image.empty()) {
        *error = "cannot read " + shaderFile;
        return false;
    }
    auto program = std::make_unique<ShaderGL_ES2>();
    program->setFileName(shaderFile.c_str());
    // The stream is given a pointer into image, so image must outlive the read.
    MemoryStream stream(reinterpret_cast<u8*>(image.data()), static_cast<u32>(image.size()),
                        static_cast<u32>(image.size()));
    if (!program->read(stream)) {
        *error = shaderFile + " is not a program";
        return false;
    }
    // Failures up to here leave out untouched; later ones leave it partly built.
    out->clear();
    out->setName(desc.name.c_str());
    out->setPassCount(1);
    MaterialPass* pass = out->getPass(0);
    pass->setShader(Uri(desc.shaderAddress.c_str()), ResourceHandle());
    // After release() the unique_ptr no longer deletes the program, and the code below reaches it
    // through the pass. This has to come before the values, which are looked up on it.
    pass->setProgram(program.release(), true);
    RenderState state = defaultRenderState;
    state.depthEnable = 0;
    state.depthWrite = 0;
    state.scissorEnable = 0;
    state.cullingEnable = 0;
    pass->renderState = state;
    for (const EffectValue& value : desc.values) {
        u32 index = 0;
        if (!pass->program()->findUniform(value.uniform.c_str(), &index)) {
            *error = desc.name + ": " + shaderFile + " has no material uniform " + value.uniform;
            return false;
        }
        MaterialParameter* p = pass->addParameter(MaterialParameter::typeValue, value.uniform.c_str(), nullptr);
        auto* v = static_cast<MaterialValueParameter*>(p);
        // Sizes are in bytes, four to a number: a 16-byte uniform takes up to four numbers, and
        // fewer are accepted.
        if (v == nullptr || v->getDataSize() < value.values.size() * 4) {
            *error = desc.name + ": too many numbers for " + value.uniform;
            return false;
        }
        v->set(value.values.data(), static_cast<u32>(value.values.size() * 4));
    }
    return true;
}

std::string bundleBytes(const std::vector<const Material*>& materials, int count) {
    MemoryStream stream;
    // A count that is given changes only this byte, and every material is still written. It wraps
    // to a signed byte, so 128 is stored as -128.
    const i8 n = static_cast<i8>(count < 0 ? static_cast<int>(materials.size()) : count);
    stream.write(&n, 1, 1);
    for (const Material* material : materials) {
        material->write(stream);
    }
    return std::string(reinterpret_cast<const char*>(stream.buffer().data()), stream.position());
}

bool writeBundle(const std::vector<EffectDesc>& effects, const std::string& root, std::string* bytes,
                 std::string* error) {
    // 127 is the largest count a signed byte holds without turning negative.
    if (effects.empty() || effects.size() > 127) {
        *error = "a bundle holds 1 to 127 effects";
        return false;
    }
    // materials owns the objects and list only points at them. Growing the vector moves the
    // unique_ptrs, not the materials, so the pointers in list stay valid until the function
    // returns.
    std::vector<std::unique_ptr<Material>> materials;
    std::vector<const Material*> list;
    for (const EffectDesc& desc : effects) {
        materials.push_back(std::make_unique<Material>());
        const std::string file = shaderFileFor(root, desc.shaderAddress);
        if (file.empty()) {
            *error = desc.name + ": \"" + desc.shaderAddress + "\" is not an address";
            return false;
        }
        if (!buildEffectMaterial(desc, file, materials.back().get(), error)) {
            return false;
        }
        list.push_back(materials.back().get());
    }
    *bytes = bundleBytes(list);
    return true;
}

} // namespace kelvo::tools
