/*
 * Finds the common shader files and moves shader programs to and from byte strings through memory
 * streams, so tests can compare or alter the serialised form.
 */
#include "support/shader_fixture.h"

#include "engine/filesystem/stream.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace kelvo::test {

std::string commonDir() {
#ifdef KELVO_COMMON_DIR
    return KELVO_COMMON_DIR;
#else
    // Without the build's definition the path is relative to the working directory.
    return "common";
#endif
}

std::vector<std::string> commonShaderNames() {
    return {"ui/passthru",        "ui/glyphvertclr",          "ui/stereopassthru", "ui/rgstereopassthru2",
            "ui/compositecubetolatlong", "ui/lines",          "ui/solid",          "ui/billboard",
            "ui/billboard_2",     "misc/videolatlongandroid", "posteffects/overlay", "posteffects/downsample"};
}

std::string commonShaderPath(const std::string& name) { return commonDir() + "/shaders/" + name + ".shd"; }

// A file that cannot be opened gives an empty string, with no error reported.
std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool readShaderBytes(const std::string& bytes, ShaderGL_ES2* program) {
    MemoryStream stream(static_cast<u32>(bytes.size()));
    if (!bytes.empty()) {
        stream.write(bytes.data(), 1, static_cast<u32>(bytes.size()));
    }
    // Reading goes through a second stream laid over the first one's bytes; both live until the
    // program has been read.
    MemoryStream reader(reinterpret_cast<u8*>(stream.buffer().data()), stream.buffer().size(),
                        stream.buffer().size());
    return program->read(reader);
}

std::string writeShaderBytes(const ShaderGL_ES2& program) {
    MemoryStream stream;
    program.write(stream);
    return std::string(reinterpret_cast<const char*>(stream.buffer().data()), stream.buffer().size());
}

} // namespace kelvo::test
