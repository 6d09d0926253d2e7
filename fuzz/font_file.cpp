// Font files come from stories. The input is the whole ".fnt" file, parsed
// into a glyph table; a table that parses holds exactly the atlas bytes its
// size fields give, and every glyph's character finds it again.

#include "engine/render/font.h"

#include <cstddef>
#include <cstdint>

using namespace kelvo;

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FontGlyphTable table;
    if (table.parse(data, size)) {
        const u64 bytes = static_cast<u64>(table.atlasWidth()) * table.atlasHeight() * (table.atlasBitsPerPixel() / 8);
        check(bytes == table.atlasByteSize());
        check((bytes == 0) == (table.atlasPixels() == nullptr));
        check(12 + static_cast<u64>(table.glyphCount()) * 14 + 12 + bytes <= size);
        if (table.atlasPixels() != nullptr) {
            volatile u8 last = table.atlasPixels()[bytes - 1];
            (void)last;
        }
        for (u32 k = 0; k < table.glyphCount(); k += 1 + table.glyphCount() / 64) {
            check(table.glyphFor(32 + k) == &table.glyphs()[k]);
        }
        check(table.glyphFor(32 + table.glyphCount()) == nullptr);
    } else {
        check(table.glyphCount() == 0 && table.atlasPixels() == nullptr);
    }
    return 0;
}
