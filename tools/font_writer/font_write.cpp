// font_write OUT [SCALE]: writes the engine's debug font (the embedded glyph
// set, each pixel SCALE x SCALE, 3 by default: cells of 18 x 24 pixels).
#include "font_writer/font_writer.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: font_write OUT [SCALE]\n");
        return 2;
    }
    unsigned long scale = 3;
    if (argc == 3) {
        char* end = nullptr;
        scale = std::strtoul(argv[2], &end, 10);
        if (end == argv[2] || *end != '\0' || scale < 1 || scale > 16) {
            std::fprintf(stderr, "font_write: SCALE must be 1 to 16\n");
            return 2;
        }
    }
    const kelvo::tools::FontFileSpec font = kelvo::tools::buildDebugFont(static_cast<kelvo::u32>(scale));
    if (!kelvo::tools::writeFileBytes(argv[1], kelvo::tools::writeFontFile(font))) {
        std::fprintf(stderr, "font_write: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
