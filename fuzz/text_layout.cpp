// Text layout over any font and any text: the glyph table from a font file
// (or, when that does not parse, glyph records taken from the same bytes),
// then the layout in batches as the device draws, the text width and the
// line height. The batch arrays and the text are allocated to their exact
// size, so a write past a batch or a read past the text's terminating zero
// is an AddressSanitizer error; a batch of more quads than it holds traps.
//
// Input: u32 font size F, F bytes of font, u32 start, u32 length, f32 scale,
// f32 rotation, u32 batch capacity (mod 257, 0 meaning 256), then the text
// (the rest, a zero added).

#include "engine/render/font.h"
#include "engine/render/text_layout.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

using namespace kelvo;

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    bool u32At(u32* out) {
        if (size < 4) {
            return false;
        }
        std::memcpy(out, data, 4);
        data += 4;
        size -= 4;
        return true;
    }
};

// A font file around records: the header, the 14-byte records, an empty atlas.
std::vector<u8> fileOfRecords(const u8* bytes, size_t size) {
    const u32 count = static_cast<u32>(size / 14);
    std::vector<u8> file(12 + static_cast<size_t>(count) * 14 + 12, 0);
    std::memcpy(file.data() + 8, &count, 4);
    std::memcpy(file.data() + 12, bytes, static_cast<size_t>(count) * 14);
    return file;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t inputSize) {
    Reader in{input, inputSize};
    u32 fontSize = 0;
    if (!in.u32At(&fontSize)) {
        return 0;
    }
    if (fontSize > in.size) {
        fontSize = static_cast<u32>(in.size);
    }
    FontGlyphTable table;
    if (!table.parse(in.data, fontSize)) {
        const std::vector<u8> file = fileOfRecords(in.data, fontSize);
        if (!table.parse(file.data(), file.size())) {
            return 0;
        }
    }
    in.data += fontSize;
    in.size -= fontSize;

    u32 start = 0;
    u32 length = 0;
    u32 scaleBits = 0;
    u32 rotationBits = 0;
    u32 capacity = 0;
    if (!in.u32At(&start) || !in.u32At(&length) || !in.u32At(&scaleBits) || !in.u32At(&rotationBits) ||
        !in.u32At(&capacity)) {
        return 0;
    }
    f32 scale = 0.0f;
    f32 rotation = 0.0f;
    std::memcpy(&scale, &scaleBits, 4);
    std::memcpy(&rotation, &rotationBits, 4);
    capacity %= kTextBatchQuads + 1;
    if (capacity == 0) {
        capacity = kTextBatchQuads;
    }
    // Starts and lengths are taken as given, mostly past the text: keep them
    // near it so the walk to the start stays short.
    start %= 4096;

    std::unique_ptr<char[]> text(new char[in.size + 1]);
    std::memcpy(text.get(), in.data, in.size);
    text[in.size] = 0;

    std::unique_ptr<f32[]> positions(new f32[capacity * 12]);
    std::unique_ptr<f32[]> texCoords(new f32[capacity * 8]);
    std::unique_ptr<f32[]> colors(new f32[capacity * 16]);
    TextBatchArrays arrays;
    arrays.positions = positions.get();
    arrays.texCoords = texCoords.get();
    arrays.colors = colors.get();
    arrays.quadCapacity = capacity;
    const u8 rgba[4] = {static_cast<u8>(scaleBits), static_cast<u8>(rotationBits), 0x80, 0xFF};

    // One call over the text as given, then the whole run batch by batch.
    f32 first = 0.0f;
    if (layoutText(table, text.get(), start, length, &first, 0.0f, scale, rotation, rgba, arrays).quads > capacity) {
        __builtin_trap();
    }
    const TextRun run = textRun(text.get(), start, length);
    f32 pen = 3.0f;
    u32 done = 0;
    while (done < run.count) {
        const TextLayoutResult r =
            layoutText(table, run.begin, done, run.count - done, &pen, 5.0f, scale, rotation, rgba, arrays);
        if (r.quads > capacity || r.consumed > run.count - done) {
            __builtin_trap();
        }
        if (r.consumed == 0) {
            break;
        }
        done += r.consumed;
    }
    volatile u32 sink = table.getTextWidth(text.get(), 0, length) + table.lineHeight();
    (void)sink;
    return 0;
}
