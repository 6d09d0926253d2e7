#pragma once
// Builds a program description from a vertex and a fragment GLSL ES 1.00
// source: the "attribute" and "uniform" declarations are scanned in source
// order (vertex first; a name declared in both counts once). The ten "a_"
// names make the attribute mask; uniforms whose names are automatic go to the
// automatic list unless their line carries "// material"; sampler units
// follow declaration order from 0, one per element.

#include "engine/render/shader.h"

#include <string>

namespace kelvo::tools {

// False with a message naming the line for a declaration it cannot take.
bool scanShader(const std::string& vertex, const std::string& fragment, const char* address, u32 sortId,
                ShaderGL_ES2* out, std::string* error);

// The ".shd" bytes of a program.
std::string shaderFileBytes(const ShaderGL_ES2& program);

} // namespace kelvo::tools
