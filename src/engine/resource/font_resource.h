#pragma once
// A bitmap font (".fnt"): the parsed glyph table and the render device's
// font made from it. Only 32-bit RGBA atlases are taken: the device reads
// the atlas as 4 bytes a pixel.

#include "engine/resource/resource.h"

namespace kelvo {

class Font;
class FontGlyphTable;

class FontResource : public Resource {
public:
    KELVO_DECLARE_TYPE();

    FontResource() = default;
    // Only the Resource part: unload releases the font and the table.
    ~FontResource() override = default;

    // Parses the file into a new table, then makes the device font. False
    // (logged, naming the path; neither table nor font kept) for a file that
    // cannot be read or parsed, an atlas of another depth than 32 bits, or no
    // render device.
    bool load(const char* path, u32 groupId) override;
    // Destroys the device font, then the table.
    void unload() override;

    FontGlyphTable* glyphTable() const { return m_glyphs; }
    // Null until loaded.
    Font* font() const { return m_font; }

    static FontResource* fromHandle(const ResourceHandle& handle, bool loadNow = true);

private:
    FontGlyphTable* m_glyphs = nullptr;
    Font* m_font = nullptr;
};

} // namespace kelvo
