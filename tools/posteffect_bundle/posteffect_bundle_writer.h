#pragma once
// Writes post-effect bundles (".pfb"): a signed count byte, then one material
// record per effect, written by the engine's Material::write. Each effect is
// one material pass on a packed program (".shd"); its value parameters are
// located on that program, so the record carries the uniform indices and
// sizes the engine uploads through.
//
// Text description, one statement a line ('#' starts a comment):
//   effect NAME SHADER_ADDRESS    a new effect on a program ("common:shaders/...")
//   value UNIFORM F1 [F2 ...]     a value of the last effect's material uniform
// The program of an address is read from ROOT/scheme/rest, as the engine
// maps addresses to files.

#include "engine/core/types.h"

#include <string>
#include <vector>

namespace kelvo {
class Material;
}

namespace kelvo::tools {

struct EffectValue {
    std::string uniform;
    std::vector<f32> values;
};

struct EffectDesc {
    std::string name;
    std::string shaderAddress;
    std::vector<EffectValue> values;
};

bool parseBundleText(const std::string& text, std::vector<EffectDesc>* out, std::string* error);

// The ".shd" file an address stands for below root; empty for an address
// without a scheme.
std::string shaderFileFor(const std::string& root, const std::string& address);

// One pass on the program read from shaderFile, in the state post-effect
// passes draw with (depth, scissor and culling off), with the values set.
// False with a message for a program that does not read or a uniform it
// lacks.
bool buildEffectMaterial(const EffectDesc& desc, const std::string& shaderFile, Material* out, std::string* error);

// The count byte (count, or the number of materials when count < 0, taken
// as a signed byte) and each material's record.
std::string bundleBytes(const std::vector<const Material*>& materials, int count = -1);

// Every effect built from root's programs, as bundle bytes.
bool writeBundle(const std::vector<EffectDesc>& effects, const std::string& root, std::string* bytes,
                 std::string* error);

} // namespace kelvo::tools
