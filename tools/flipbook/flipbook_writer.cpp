/*
 * Builds the two files of a flipbook in memory and makes the pictures that go into them. Pictures
 * come from a decoder for PPM and TGA bytes or from the pattern and solid generators, all laid out
 * top row first in the image's pixel code. The image writer packs each one with LZ4 behind a small
 * record, and the flipbook writer stores the address and the two frame tables. The byte count per
 * pixel links these steps: it sizes every buffer, and 0 marks a code the writer cannot fill.
 */
#include "flipbook/flipbook_writer.h"

#include "engine/filesystem/stream.h"
#include "engine/filesystem/uri.h"

#include <lz4.h>

#include <cstring>

namespace kelvo::tools {

namespace {

// Appends the four bytes as they lie in memory, so the file takes the host's byte order.
void putU32(std::string& out, u32 v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void putF32(std::string& out, f32 v) { out.append(reinterpret_cast<const char*>(&v), 4); }

// A code without a legacy number is passed through unchanged.
u32 legacyCode(u32 code) {
    switch (code) {
    case 401: return 0;
    case 402: return 1;
    case 71: return 2;
    case 77: return 3;
    case 500: return 4;
    case 28: return 5;
    default: return code;
    }
}

bool allZero(const std::vector<u8>& bytes) {
    for (u8 b : bytes) {
        if (b != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

u32 flipbookWriterPixelBytes(u32 code) { return code == 28 ? 4 : (code == 500 ? 3 : 0); }

// The layout is nine header words, the table, then for each frame 24 bytes (unpacked size, four
// floats, blob length) and its blob. Any failure returns an empty string, not a partial file;
// error may be null.
std::string writeFlipbookImage(const FlipbookImageSpec& spec, std::string* error) {
    const u32 bpp = flipbookWriterPixelBytes(spec.code);
    const u64 picture = static_cast<u64>(spec.width) * spec.height * bpp;
    std::string out;
    putU32(out, 0);
    putU32(out, spec.legacy ? 0x3FFFFu : 0x40000u);
    putU32(out, spec.legacy ? legacyCode(spec.code) : spec.code);
    putU32(out, spec.allResident ? 1u : 0u);
    putU32(out, spec.width);
    putU32(out, spec.height);
    putU32(out, static_cast<u32>(spec.frames.size()));
    putU32(out, static_cast<u32>(spec.table.size()));
    putU32(out, 0);
    for (u32 v : spec.table) {
        putU32(out, v);
    }
    for (const FlipbookFrame& frame : spec.frames) {
        std::string blob;
        u32 size = static_cast<u32>(picture);
        // A raw blob skips the size and code checks, so it also works with codes that have no
        // pixel size here.
        if (frame.rawBlob) {
            blob.assign(frame.blob.begin(), frame.blob.end());
            size = frame.decompressedSize;
        } else {
            // Must come before packing: LZ4 is told to read a whole picture's bytes, and a shorter
            // vector would be read past its end.
            if (bpp == 0 || frame.pixels.size() != picture) {
                if (error != nullptr) {
                    *error = "a frame is not a picture of the image's size and code";
                }
                return std::string();
            }
            // The record still gives the full size when the blob is left out: an all-zero 8 x 4
            // RGBA picture has size 128 and blob length 0.
            if (!(spec.emptyZeroFrames && allZero(frame.pixels))) {
                const int bound = LZ4_compressBound(static_cast<int>(picture));
                // The blob is first grown to LZ4's worst case, then cut to the length really used,
                // which is the length the record states.
                blob.resize(static_cast<size_t>(bound));
                const int packed = LZ4_compress_default(reinterpret_cast<const char*>(frame.pixels.data()),
                                                        blob.data(), static_cast<int>(picture), bound);
                if (packed <= 0) {
                    if (error != nullptr) {
                        *error = "LZ4 could not pack a frame";
                    }
                    return std::string();
                }
                blob.resize(static_cast<size_t>(packed));
            }
        }
        putU32(out, size);
        for (f32 v : frame.rect) {
            putF32(out, v);
        }
        putU32(out, static_cast<u32>(blob.size()));
        out.append(blob);
    }
    return out;
}

// The fixed part is 36 bytes: the magic, the version, 20 zero bytes, the frame count and the rate.
// The address follows, then both tables.
std::string writeFlipbook(const FlipbookSpec& spec) {
    std::string out("FLIP", 4);
    putU32(out, spec.version);
    out.append(20, '\0');
    putU32(out, static_cast<u32>(spec.frames.size()));
    putF32(out, spec.framesPerSecond);
    MemoryStream uriBytes;
    // Uri writes its own binary form, so the address is stored the way that class serialises it
    // and not as plain text.
    Uri(spec.imageUri.c_str()).write(uriBytes);
    out.append(reinterpret_cast<const char*>(uriBytes.buffer().data()), uriBytes.buffer().size());
    for (u32 v : spec.frames) {
        putU32(out, v);
    }
    // The second table has as many entries as the first, as the file gives just one count. Missing
    // entries become 0 and extra ones are dropped: four frames with {5, 6} give 5, 6, 0, 0.
    for (size_t i = 0; i < spec.frames.size(); ++i) {
        putU32(out, i < spec.second.size() ? spec.second[i] : 0u);
    }
    return out;
}

// Expects code 28 or 500, since at least three bytes are set for each pixel. Red tells the
// pictures apart (20, 60, 100 and so on, wrapping from index 6), green gives the stripes and blue
// the height.
std::vector<u8> flipbookTestPattern(u32 width, u32 height, u32 code, u32 index) {
    const u32 bpp = flipbookWriterPixelBytes(code);
    std::vector<u8> pixels(static_cast<size_t>(width) * height * bpp);
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            u8* p = pixels.data() + (static_cast<size_t>(y) * width + x) * bpp;
            // Stripes are 4 pixels wide and each picture shifts them by one stripe, so bright and
            // dark swap from one picture to the next: pixels 0 to 3 are 200 in picture 0 and 60 in
            // picture 1.
            const bool stripe = ((x + index * 4) / 4) % 2 == 0;
            p[0] = static_cast<u8>(40 * index + 20);
            p[1] = stripe ? 200 : 60;
            // Runs from 0 in the top row to 255 in the bottom one: 0, 85, 170, 255 for four rows.
            // A single row divides by 1 instead of 0.
            p[2] = static_cast<u8>(y * 255 / (height > 1 ? height - 1 : 1));
            if (bpp == 4) {
                p[3] = 255;
            }
        }
    }
    return pixels;
}

std::vector<u8> flipbookSolidPicture(u32 width, u32 height, u32 code, const u8 rgba[4]) {
    const u32 bpp = flipbookWriterPixelBytes(code);
    std::vector<u8> pixels(static_cast<size_t>(width) * height * bpp);
    // The test for bpp > 0 ends the loop at once for other codes, where a step of 0 would never
    // advance. Copying only bpp bytes drops alpha for code 500.
    for (size_t i = 0; i + bpp <= pixels.size() && bpp > 0; i += bpp) {
        std::memcpy(pixels.data() + i, rgba, bpp);
    }
    return pixels;
}

namespace {

// Returns false so that a caller can set the message and leave in one statement.
bool fail(std::string* error, const char* text) {
    if (error != nullptr) {
        *error = text;
    }
    return false;
}

// Skips whitespace and comments of a PPM header, then reads a number.
bool ppmNumber(const std::string& bytes, size_t* at, u32* out) {
    size_t i = *at;
    // Goes round again after each comment, because more whitespace or another comment may follow
    // it.
    for (;;) {
        while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r')) {
            ++i;
        }
        if (i < bytes.size() && bytes[i] == '#') {
            while (i < bytes.size() && bytes[i] != '\n') {
                ++i;
            }
            continue;
        }
        break;
    }
    u64 v = 0;
    size_t start = i;
    // Stops taking digits once v reaches 0x7FFFFFFF, so a long run of them cannot overflow the
    // 64-bit value.
    while (i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9' && v < 0x7FFFFFFF) {
        v = v * 10 + static_cast<u64>(bytes[i] - '0');
        ++i;
    }
    // No digit was found; at and out keep their values.
    if (i == start) {
        return false;
    }
    *out = static_cast<u32>(v);
    *at = i;
    return true;
}

} // namespace

// Each format is first decoded to RGBA with the top row first, and one loop at the end converts
// that to the wanted code. The outputs are set only on success, so a failed call leaves width,
// height and pixels alone.
bool readFlipbookPicture(const std::string& bytes, u32 code, u32* width, u32* height, std::vector<u8>* pixels,
                         std::string* error) {
    const u32 bpp = flipbookWriterPixelBytes(code);
    if (bpp == 0) {
        return fail(error, "the writer takes codes 28 (RGBA8) and 500 (RGB8)");
    }
    std::vector<u8> rgba; // 4 bytes a pixel, rows top first
    u32 w = 0;
    u32 h = 0;
    if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] == '6') {
        size_t at = 2;
        u32 maxval = 0;
        // The numbers are read in file order: width, height, maxval. The test on at ensures there
        // is a byte to step over before the pixels, which also keeps the subtraction below from
        // going negative.
        if (!ppmNumber(bytes, &at, &w) || !ppmNumber(bytes, &at, &h) || !ppmNumber(bytes, &at, &maxval) ||
            maxval != 255 || at >= bytes.size()) {
            return fail(error, "a PPM picture needs a P6 header with maxval 255");
        }
        ++at; // the single whitespace before the pixels
        const u64 need = static_cast<u64>(w) * h * 3;
        if (w == 0 || h == 0 || bytes.size() - at < need) {
            return fail(error, "the PPM picture is cut short");
        }
        rgba.resize(static_cast<size_t>(w) * h * 4);
        for (u64 i = 0; i < static_cast<u64>(w) * h; ++i) {
            std::memcpy(&rgba[i * 4], bytes.data() + at + i * 3, 3);
            rgba[i * 4 + 3] = 255;
        }
    } else if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] == '3') {
        // The plain form: decimal samples, scaled from maxval to 255.
        size_t at = 2;
        u32 maxval = 0;
        if (!ppmNumber(bytes, &at, &w) || !ppmNumber(bytes, &at, &h) || !ppmNumber(bytes, &at, &maxval) ||
            maxval == 0 || maxval > 65535) {
            return fail(error, "a plain PPM picture needs a P3 header with maxval 1 to 65535");
        }
        const u64 samples = static_cast<u64>(w) * h * 3;
        // Every sample takes at least two bytes of text, so this bounds what is allocated.
        if (w == 0 || h == 0 || samples > bytes.size() / 2 + 1) {
            return fail(error, "the plain PPM picture is cut short");
        }
        rgba.resize(static_cast<size_t>(w) * h * 4);
        for (u64 i = 0; i < samples; ++i) {
            u32 value = 0;
            if (!ppmNumber(bytes, &at, &value)) {
                return fail(error, "the plain PPM picture is cut short");
            }
            // A larger sample would scale to more than 255 and wrap when narrowed to a byte.
            if (value > maxval) {
                return fail(error, "a plain PPM sample is above its maxval");
            }
            // Adding half of maxval rounds to the nearest value: 50 of 100 gives 12800 / 100 =
            // 128. Sample i belongs to pixel i / 3 and channel i % 3, so sample 4 is the green of
            // pixel 1, at byte 5.
            rgba[(i / 3) * 4 + i % 3] = static_cast<u8>((value * 255u + maxval / 2) / maxval);
            if (i % 3 == 2) {
                rgba[(i / 3) * 4 + 3] = 255;
            }
        }
    } else {
        // The TGA header is 18 bytes long, and this check must precede the fixed offsets read
        // below.
        if (bytes.size() < 18) {
            return fail(error, "neither a PPM (P6 or P3) nor a TGA picture");
        }
        const u8* b = reinterpret_cast<const u8*>(bytes.data());
        const u32 idLength = b[0];
        const u32 type = b[2];
        w = static_cast<u32>(b[12] | (b[13] << 8));
        h = static_cast<u32>(b[14] | (b[15] << 8));
        const u32 bits = b[16];
        // Bit 5 of the descriptor byte is set when the first stored row is the top one.
        const bool topFirst = (b[17] & 0x20) != 0;
        if (b[1] != 0 || type != 2 || (bits != 24 && bits != 32)) {
            return fail(error, "only uncompressed true-colour TGA pictures (24 or 32 bits)");
        }
        const u32 src = bits / 8;
        // The pixels follow the header and the optional ID field, so an ID of 10 bytes puts them
        // at 28.
        const u64 start = 18 + idLength;
        const u64 need = static_cast<u64>(w) * h * src;
        if (w == 0 || h == 0 || bytes.size() < start + need) {
            return fail(error, "the TGA picture is cut short");
        }
        rgba.resize(static_cast<size_t>(w) * h * 4);
        for (u32 y = 0; y < h; ++y) {
            // Bottom-first files are turned over here: with h = 4, output row 0 comes from stored
            // row 3.
            const u32 row = topFirst ? y : h - 1 - y;
            for (u32 x = 0; x < w; ++x) {
                const u8* p = b + start + (static_cast<u64>(row) * w + x) * src;
                u8* q = &rgba[(static_cast<size_t>(y) * w + x) * 4];
                // TGA stores blue, green, red, so the first and third bytes change places. A
                // 24-bit picture has no alpha and becomes opaque.
                q[0] = p[2];
                q[1] = p[1];
                q[2] = p[0];
                q[3] = src == 4 ? p[3] : 255;
            }
        }
    }
    pixels->resize(static_cast<size_t>(w) * h * bpp);
    for (u64 i = 0; i < static_cast<u64>(w) * h; ++i) {
        // Takes the first bpp bytes of each RGBA pixel: all four for code 28, and red, green and
        // blue for code 500.
        std::memcpy(pixels->data() + i * bpp, &rgba[i * 4], bpp);
    }
    *width = w;
    *height = h;
    return true;
}

} // namespace kelvo::tools
