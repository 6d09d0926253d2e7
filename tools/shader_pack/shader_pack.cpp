// shader_pack: packs a vertex and a fragment GLSL ES 1.00 source into a
// ".shd" program file.
//
//   shader_pack VERTEX FRAGMENT ADDRESS SORT_ID OUTPUT
//
// ADDRESS is the program's content address ("common:shaders/ui/lines.shd").
// The output depends only on the inputs.

#include "shader_packer.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Copies the file's bytes unchanged in binary mode. An empty file counts as read and gives an
// empty string; false means it could not be opened.
bool readWhole(const char* path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    *out = text.str();
    return true;
}

} // namespace

// Exits with 2 for a wrong argument count or sort id, and with 1 when reading, scanning or writing
// fails.
int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: shader_pack VERTEX FRAGMENT ADDRESS SORT_ID OUTPUT\n");
        return 2;
    }
    std::string vertex;
    std::string fragment;
    if (!readWhole(argv[1], &vertex) || !readWhole(argv[2], &fragment)) {
        std::fprintf(stderr, "shader_pack: cannot read %s or %s\n", argv[1], argv[2]);
        return 1;
    }
    char* end = nullptr;
    // Base 0 lets the prefix choose the notation: "16", "0x10" and "020" all give 16. Text left
    // after the number is refused, as is a value that the cast to 32 bits would cut.
    const unsigned long sortId = std::strtoul(argv[4], &end, 0);
    if (end == nullptr || *end != 0 || sortId > 0xFFFFFFFFul) {
        std::fprintf(stderr, "shader_pack: %s is not a sort id\n", argv[4]);
        return 2;
    }
    kelvo::ShaderGL_ES2 program;
    std::string error;
    if (!kelvo::tools::scanShader(vertex, fragment, argv[3], static_cast<kelvo::u32>(sortId), &program, &error)) {
        std::fprintf(stderr, "shader_pack: %s: %s\n", argv[3], error.c_str());
        return 1;
    }
    const std::string bytes = kelvo::tools::shaderFileBytes(program);
    // The bytes go to a neighbouring file first, so a write failure reported below leaves an
    // existing OUTPUT as it was. The inner block closes the stream before the rename.
    const std::string temporary = std::string(argv[5]) + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "shader_pack: cannot write %s\n", argv[5]);
            return 1;
        }
    }
    if (std::rename(temporary.c_str(), argv[5]) != 0) {
        std::fprintf(stderr, "shader_pack: cannot write %s\n", argv[5]);
        return 1;
    }
    return 0;
}
