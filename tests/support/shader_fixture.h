#pragma once
// The engine's packed common shaders as tests reach them (the build's
// common: tree), and programs read from bytes.

#include "engine/render/shader.h"

#include <string>
#include <vector>

namespace kelvo::test {

// The build's common: tree ("<build>/common").
std::string commonDir();
// "ui/passthru" ... : every program of the tree, in a fixed order.
std::vector<std::string> commonShaderNames();
// commonDir() + "/shaders/" + name + ".shd".
std::string commonShaderPath(const std::string& name);
// The whole file; empty when it cannot be read.
std::string fileBytes(const std::string& path);
// Reads a ".shd" image into program through a memory stream.
bool readShaderBytes(const std::string& bytes, ShaderGL_ES2* program);
// The ".shd" image write gives.
std::string writeShaderBytes(const ShaderGL_ES2& program);

} // namespace kelvo::test
