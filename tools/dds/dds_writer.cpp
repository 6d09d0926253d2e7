/*
 * Converts RGBA pictures to DDS bytes and moves them between memory and disk. Pictures come in
 * through readPictureFile; buildUncompressed filters their smaller levels, encodes the pixels and
 * fills a DdsHeaderSpec; writeDdsFile then has writeDds turn spec and payload into a file. A
 * ready-made payload can skip the first two steps, with the caller filling the spec. The spec is
 * what ties the steps together: writeDds works out the payload size from it and refuses a payload
 * that differs. Failures come back as false, mostly with a message in *error.
 */
#include "dds/dds_writer.h"

#include <lz4.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace kelvo::tools {

namespace {

// Stores v lowest byte first, whatever the host's byte order. The four bytes must already exist;
// nothing is grown here.
void putU32(std::vector<u8>* out, size_t at, u32 v) {
    (*out)[at] = static_cast<u8>(v);
    (*out)[at + 1] = static_cast<u8>(v >> 8);
    (*out)[at + 2] = static_cast<u8>(v >> 16);
    (*out)[at + 3] = static_cast<u8>(v >> 24);
}

// Size of one dimension at a mip level, rounded down but at least 1: 5 gives 5, 2, 1, 1. A depth
// of 0 therefore counts as one slice. Shifting a 32-bit value by 32 or more is undefined, so such
// levels are handled apart.
u32 halve(u32 v, u32 level) {
    const u32 h = level < 32 ? v >> level : 0;
    return h > 0 ? h : 1;
}

// A flat picture or volume has no face bits and counts as one face; otherwise the six low bits are
// counted.
u32 faceCount(const DdsHeaderSpec& spec) {
    if (spec.cubeFaces == 0) {
        return 1;
    }
    u32 n = 0;
    for (u32 i = 0; i < 6; ++i) {
        n += (spec.cubeFaces >> i) & 1u;
    }
    return n;
}

} // namespace

// The first character lands in the lowest byte, so "DXT1" becomes 0x31545844 and reads in order
// once stored. Shorter codes are padded with spaces: "ETC" equals "ETC ".
u32 ddsFourCC(const char* code) {
    u8 c[4] = {' ', ' ', ' ', ' '};
    for (u32 i = 0; i < 4 && code[i] != '\0'; ++i) {
        c[i] = static_cast<u8>(code[i]);
    }
    return static_cast<u32>(c[0]) | (static_cast<u32>(c[1]) << 8) | (static_cast<u32>(c[2]) << 16) |
           (static_cast<u32>(c[3]) << 24);
}

// Describes the bytes encodeLayout writes for the same layout; the two must change together. The
// masks run red, green, blue, alpha and apply to the pixel read as a little-endian number, so
// Bgra8, with blue in its first byte, has blue in the low mask.
void setDdsLayout(DdsHeaderSpec* spec, DdsLayout layout) {
    spec->fourCC = 0;
    switch (layout) {
    case DdsLayout::Bgra8:
        spec->pixelFlags = 0x41;
        spec->bitCount = 32;
        spec->masks[0] = 0x00FF0000u;
        spec->masks[1] = 0x0000FF00u;
        spec->masks[2] = 0x000000FFu;
        spec->masks[3] = 0xFF000000u;
        break;
    case DdsLayout::Rgba8:
        spec->pixelFlags = 0x40;
        spec->bitCount = 32;
        spec->masks[0] = 0x000000FFu;
        spec->masks[1] = 0x0000FF00u;
        spec->masks[2] = 0x00FF0000u;
        spec->masks[3] = 0;
        break;
    case DdsLayout::Bgr8:
        spec->pixelFlags = 0x40;
        spec->bitCount = 24;
        spec->masks[0] = 0x00FF0000u;
        spec->masks[1] = 0x0000FF00u;
        spec->masks[2] = 0x000000FFu;
        spec->masks[3] = 0;
        break;
    case DdsLayout::Rgb565:
        spec->pixelFlags = 0x40;
        spec->bitCount = 16;
        spec->masks[0] = 0xF800u;
        spec->masks[1] = 0x07E0u;
        spec->masks[2] = 0x001Fu;
        spec->masks[3] = 0;
        break;
    case DdsLayout::L8:
        spec->pixelFlags = 0x20000;
        spec->bitCount = 8;
        spec->masks[0] = 0xFFu;
        spec->masks[1] = 0;
        spec->masks[2] = 0;
        spec->masks[3] = 0;
        break;
    }
}

// Bytes of one pixel, or of one 4 x 4 block when *blocks comes back true. Zero means the format is
// not known here, which makes ddsDataSize zero and writeDds refuse it. A new format must be added
// here before it can be written.
u32 ddsUnitBytes(const DdsHeaderSpec& spec, bool* blocks) {
    *blocks = false;
    if (spec.fourCC == 0) {
        if (spec.bitCount == 32 && (spec.pixelFlags == 0x41 || spec.pixelFlags == 0x40)) {
            return 4;
        }
        if (spec.pixelFlags == 0x40 && spec.bitCount == 24) {
            return 3;
        }
        if (spec.pixelFlags == 0x40 && spec.bitCount == 16) {
            return 2;
        }
        return spec.bitCount == 8 ? 1 : 0;
    }
    const u32 c = spec.fourCC;
    if (c == ddsFourCC("DXT1") || c == ddsFourCC("ETC ") || c == ddsFourCC("ATC ") || c == ddsFourCC("ETC2")) {
        *blocks = true;
        return 8;
    }
    if (c == ddsFourCC("DXT2") || c == ddsFourCC("DXT3") || c == ddsFourCC("DXT4") || c == ddsFourCC("DXT5") ||
        c == ddsFourCC("ATCA") || c == ddsFourCC("ATCI") || c == ddsFourCC("ETA8") || c == ddsFourCC("ET2A")) {
        *blocks = true;
        return 16;
    }
    if (c == ddsFourCC("DX10")) {
        // The DX10 code says nothing about the pixel size by itself; the format number of the
        // extra header decides.
        return spec.dx10Format == 503 ? 3 : (spec.dx10Format == 31 || spec.dx10Format == 29 ? 4 : 0);
    }
    switch (c) {
    case 20: return 3;
    case 21:
    case 22: return 4;
    case 23: return 2;
    case 28:
    case 50: return 1;
    case 35: return 4;
    case 51: return 2;
    case 81: return 2;
    case 111: return 2;
    case 114: return 4;
    default: return 0;
    }
}

// Size of the payload before any packing: the levels of one face, times the faces. DXT1 at 8 x 8
// with four levels needs 32 + 8 + 8 + 8 = 56 bytes, and a full cube of it 336.
u64 ddsDataSize(const DdsHeaderSpec& spec) {
    bool blocks = false;
    const u64 unit = ddsUnitBytes(spec, &blocks);
    // Without the flag the header stores a count of 0, so one level is expected even if mipCount
    // is larger.
    const u32 mips = spec.mipCountFlag ? (spec.mipCount > 0 ? spec.mipCount : 1) : 1;
    u64 total = 0;
    for (u32 level = 0; level < mips; ++level) {
        const u64 w = halve(spec.width, level);
        const u64 h = halve(spec.height, level);
        const u64 d = halve(spec.depth, level);
        // Blocks are rounded up per level, so a 2 x 2 level still takes a whole block. Each slice
        // of a volume has its own blocks.
        total += blocks ? d * unit * ((w + 3) / 4) * ((h + 3) / 4) : w * h * unit * d;
    }
    return total * faceCount(spec);
}

// Replaces *out with the header followed by the payload, either as it stands or as a compressed
// length and one LZ4 block.
bool writeDds(const DdsHeaderSpec& spec, const std::vector<u8>& payload, std::vector<u8>* out,
              std::string* error) {
    // Compared before packing, so the caller passes the plain payload in both cases. The zero test
    // catches unknown formats, which an empty payload would otherwise match.
    const u64 expected = ddsDataSize(spec);
    if (expected == 0 || expected != payload.size()) {
        *error = "the payload has " + std::to_string(payload.size()) + " bytes, the header needs " +
                 std::to_string(expected);
        return false;
    }
    const bool dx10 = spec.fourCC == ddsFourCC("DX10");
    // The 4-byte magic and 124-byte header make 128, and the DX10 header adds 20. Filling with
    // zeros covers the fields that are not written below.
    out->assign(dx10 ? 148 : 128, 0);
    std::memcpy(out->data(), "DDS ", 4);
    // Header fields start after the magic; the offsets added to h count from there.
    const size_t h = 4;
    u32 flags = 0x1 | 0x2 | 0x4 | 0x1000; // caps, height, width, pixel format
    if (spec.mipCountFlag) {
        flags |= 0x20000;
    }
    if (spec.depth > 0) {
        flags |= 0x800000;
    }
    putU32(out, h + 0, 124);
    putU32(out, h + 4, flags);
    putU32(out, h + 8, spec.height);
    putU32(out, h + 12, spec.width);
    putU32(out, h + 20, spec.depth);
    putU32(out, h + 24, spec.mipCountFlag ? spec.mipCount : 0);
    putU32(out, h + 72, 32);
    if (spec.fourCC != 0) {
        putU32(out, h + 76, 0x4);
        putU32(out, h + 80, spec.fourCC);
    } else {
        putU32(out, h + 76, spec.pixelFlags);
        putU32(out, h + 84, spec.bitCount);
        for (u32 i = 0; i < 4; ++i) {
            putU32(out, h + 88 + 4 * i, spec.masks[i]);
        }
    }
    u32 caps = 0x1000; // texture
    if (spec.mipCount > 1 || spec.cubeFaces != 0 || spec.depth > 0) {
        caps |= 0x8; // complex
    }
    if (spec.mipCount > 1) {
        caps |= 0x400000;
    }
    // The top bit tells a reader that a length and an LZ4 block follow the header instead of plain
    // pixels.
    if (spec.packed) {
        caps |= 0x80000000u;
    }
    u32 caps2 = 0;
    if (spec.cubeFaces != 0) {
        caps2 |= 0x200;
        for (u32 i = 0; i < 6; ++i) {
            if ((spec.cubeFaces >> i) & 1u) {
                // Face bit i moves up to bit 10 + i: bit 3, the ny face, becomes 0x2000.
                caps2 |= 0x400u << i;
            }
        }
    }
    if (spec.depth > 0) {
        caps2 |= 0x200000;
    }
    putU32(out, h + 104, caps);
    putU32(out, h + 108, caps2);
    if (dx10) {
        putU32(out, 128, spec.dx10Format);
        putU32(out, 132, spec.depth > 0 ? 4 : 3); // resource dimension
        putU32(out, 136, spec.cubeFaces != 0 ? 4 : 0);
        // The array size stays 1 for a cube too; its six faces count as one element.
        putU32(out, 140, 1);
    }
    if (!spec.packed) {
        out->insert(out->end(), payload.begin(), payload.end());
        return true;
    }
    // LZ4 takes its sizes as int, so this must come before the casts below.
    if (payload.size() > static_cast<size_t>(INT_MAX)) {
        *error = "the payload is too large for one LZ4 block";
        return false;
    }
    // LZ4 returns a bound of 0 for input beyond its own limit, which is below INT_MAX. The buffer
    // then still gets one byte, compression with no room returns 0, and the failure is reported
    // below.
    const int bound = LZ4_compressBound(static_cast<int>(payload.size()));
    std::vector<u8> packed(static_cast<size_t>(bound > 0 ? bound : 1));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(payload.data()),
                                       reinterpret_cast<char*>(packed.data()), static_cast<int>(payload.size()),
                                       bound);
    if (n <= 0) {
        *error = "LZ4 compression failed";
        return false;
    }
    // The length in front is that of the compressed bytes. The unpacked length is not stored; it
    // follows from the header fields, as in ddsDataSize.
    const size_t at = out->size();
    out->resize(at + 4);
    putU32(out, at, static_cast<u32>(n));
    out->insert(out->end(), packed.begin(), packed.begin() + n);
    return true;
}

// The bytes are complete in memory before the file is opened, so a payload that does not fit its
// header leaves an existing file untouched.
bool writeDdsFile(const std::string& path, const DdsHeaderSpec& spec, const std::vector<u8>& payload,
                  std::string* error) {
    std::vector<u8> bytes;
    if (!writeDds(spec, payload, &bytes, error)) {
        return false;
    }
    if (!writeWholeFile(path, bytes)) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

// Writes the pixels tightly, with no padding at row ends, as ddsDataSize counts them. The picture
// must hold width * height * depth * 4 bytes.
std::vector<u8> encodeLayout(const RgbaPicture& picture, DdsLayout layout) {
    std::vector<u8> out;
    const size_t count = static_cast<size_t>(picture.width) * picture.height * picture.depth;
    out.reserve(count * 4);
    for (size_t i = 0; i < count; ++i) {
        const u8* p = &picture.pixels[i * 4];
        switch (layout) {
        case DdsLayout::Bgra8:
            out.insert(out.end(), {p[2], p[1], p[0], p[3]});
            break;
        case DdsLayout::Rgba8:
            out.insert(out.end(), {p[0], p[1], p[2], p[3]});
            break;
        case DdsLayout::Bgr8:
            out.insert(out.end(), {p[2], p[1], p[0]});
            break;
        case DdsLayout::Rgb565:
        {
            // Low bits are cut off, not rounded. Red 255, green 128, blue 0 gives 0xF800 + 0x0400
            // = 0xFC00, stored as 00 FC.
            const u32 v = ((p[0] >> 3) << 11) | ((p[1] >> 2) << 5) | (p[2] >> 3);
            out.insert(out.end(), {static_cast<u8>(v), static_cast<u8>(v >> 8)});
            break;
        }
        case DdsLayout::L8:
            // Takes red as the brightness without weighing the channels; for grey pictures the
            // three are equal.
            out.push_back(p[0]);
            break;
        }
    }
    return out;
}

// Counts the base level and each halving until all three sizes are 1: 5 x 3 goes to 2 x 1 and 1 x
// 1, so 3 levels. It rounds down as boxFilterMips and halve do, which keeps the sizes in step.
u32 fullMipCount(u32 width, u32 height, u32 depth) {
    u32 levels = 1;
    while (width > 1 || height > 1 || depth > 1) {
        width = width > 1 ? width / 2 : 1;
        height = height > 1 ? height / 2 : 1;
        depth = depth > 1 ? depth / 2 : 1;
        ++levels;
    }
    return levels;
}

// Returns the base first, then the smaller levels, each made from the one before. Zero levels
// means the full chain; asking for more than that repeats the 1 x 1 level.
std::vector<RgbaPicture> boxFilterMips(const RgbaPicture& base, u32 levels) {
    if (levels == 0) {
        levels = fullMipCount(base.width, base.height, base.depth);
    }
    std::vector<RgbaPicture> out;
    out.push_back(base);
    while (out.size() < levels) {
        // src refers into out, so it is valid only until the push_back below, which may move the
        // elements. All reading is done by then.
        const RgbaPicture& src = out.back();
        RgbaPicture next;
        next.width = src.width > 1 ? src.width / 2 : 1;
        next.height = src.height > 1 ? src.height / 2 : 1;
        next.depth = src.depth > 1 ? src.depth / 2 : 1;
        next.pixels.resize(static_cast<size_t>(next.width) * next.height * next.depth * 4);
        for (u32 z = 0; z < next.depth; ++z) {
            for (u32 y = 0; y < next.height; ++y) {
                for (u32 x = 0; x < next.width; ++x) {
                    for (u32 c = 0; c < 4; ++c) {
                        u32 sum = 0;
                        u32 n = 0;
                        // An axis that is already 1 gives one sample instead of two, so n is 8 for
                        // a volume, 4 for a flat picture and 2 for a single row or column.
                        for (u32 dz = 0; dz < (src.depth > 1 ? 2u : 1u); ++dz) {
                            for (u32 dy = 0; dy < (src.height > 1 ? 2u : 1u); ++dy) {
                                for (u32 dx = 0; dx < (src.width > 1 ? 2u : 1u); ++dx) {
                                    // Sizes halve rounding down, so an odd last column adds
                                    // nothing: a width of 5 becomes 2 and reads columns 0 to 3.
                                    const size_t sx = x * 2 + dx < src.width ? x * 2 + dx : src.width - 1;
                                    const size_t sy = y * 2 + dy < src.height ? y * 2 + dy : src.height - 1;
                                    const size_t sz = z * 2 + dz < src.depth ? z * 2 + dz : src.depth - 1;
                                    sum += src.pixels[((sz * src.height + sy) * src.width + sx) * 4 + c];
                                    ++n;
                                }
                            }
                        }
                        // Adding half of n rounds to nearest: four samples with sum 10 give (10 +
                        // 2) / 4 = 3.
                        next.pixels[((static_cast<size_t>(z) * next.height + y) * next.width + x) * 4 + c] =
                            static_cast<u8>((sum + n / 2) / n);
                    }
                }
            }
        }
        out.push_back(std::move(next));
    }
    return out;
}

// Resets *spec and fills in layout, sizes, levels and faces, so the caller sets mipCountFlag and
// packed afterwards. Cube pictures are stored in the order given, one for each bit of cubeMask.
bool buildUncompressed(const std::vector<RgbaPicture>& faces, DdsLayout layout, u32 mipCount, bool cube,
                       u32 cubeMask, DdsHeaderSpec* spec, std::vector<u8>* payload, std::string* error) {
    if (faces.empty()) {
        *error = "no pictures";
        return false;
    }
    const RgbaPicture& first = faces[0];
    // The later steps index pixels by these sizes without further checks, and one header has to
    // describe all the faces.
    for (const RgbaPicture& f : faces) {
        if (f.width != first.width || f.height != first.height || f.depth != first.depth ||
            f.pixels.size() != static_cast<size_t>(f.width) * f.height * f.depth * 4 || f.width == 0 ||
            f.height == 0) {
            *error = "the pictures differ in size or are empty";
            return false;
        }
    }
    *spec = DdsHeaderSpec();
    setDdsLayout(spec, layout);
    spec->width = first.width;
    spec->height = first.height;
    // Zero marks a flat picture; writeDds declares a volume for any depth above 0.
    spec->depth = first.depth > 1 ? first.depth : 0;
    spec->mipCount = mipCount > 0 ? mipCount : fullMipCount(first.width, first.height, first.depth);
    spec->cubeFaces = cube ? cubeMask : 0;
    if (cube && static_cast<size_t>(faceCount(*spec)) != faces.size()) {
        *error = "the cube's face bits and pictures differ in number";
        return false;
    }
    if (!cube && faces.size() != 1) {
        *error = "more than one picture without a cube";
        return false;
    }
    // A face is written with all its levels before the next face starts. In a volume all the
    // slices of one level come before the next level, because a level is encoded as one picture.
    payload->clear();
    for (const RgbaPicture& f : faces) {
        for (const RgbaPicture& level : boxFilterMips(f, spec->mipCount)) {
            const std::vector<u8> bytes = encodeLayout(level, layout);
            payload->insert(payload->end(), bytes.begin(), bytes.end());
        }
    }
    return true;
}

namespace {

// Reads one whitespace-separated token of a PAM header line.
bool pamToken(const std::vector<u8>& bytes, size_t* at, std::string* token) {
    // Stops at a newline without passing it, so a key with no value yields false instead of taking
    // a word from the next line. *at is left just after the token.
    token->clear();
    while (*at < bytes.size() && (bytes[*at] == ' ' || bytes[*at] == '\t' || bytes[*at] == '\r')) {
        ++*at;
    }
    while (*at < bytes.size() && bytes[*at] != ' ' && bytes[*at] != '\t' && bytes[*at] != '\n' &&
           bytes[*at] != '\r') {
        token->push_back(static_cast<char>(bytes[(*at)++]));
    }
    return !token->empty();
}

} // namespace

// Reads header lines up to ENDHDR, then widens the pixels to RGBA. Meaning is taken from the
// channel count alone; lines with other keys, such as TUPLTYPE, are passed over.
bool readPam(const std::vector<u8>& bytes, RgbaPicture* out, std::string* error) {
    if (bytes.size() < 3 || bytes[0] != 'P' || bytes[1] != '7' || bytes[2] != '\n') {
        *error = "not a PAM (P7) file";
        return false;
    }
    size_t at = 3;
    u64 width = 0, height = 0, depth = 0, maxval = 0;
    bool ended = false;
    while (at < bytes.size() && !ended) {
        std::string key;
        if (bytes[at] == '#') {
            while (at < bytes.size() && bytes[at] != '\n') {
                ++at;
            }
            ++at;
            continue;
        }
        // The result can be ignored: a blank line leaves key empty, matches nothing and is skipped
        // like an unknown key.
        pamToken(bytes, &at, &key);
        std::string value;
        if (key == "ENDHDR") {
            ended = true;
        } else if (key == "WIDTH" && pamToken(bytes, &at, &value)) {
            width = std::strtoull(value.c_str(), nullptr, 10);
        } else if (key == "HEIGHT" && pamToken(bytes, &at, &value)) {
            height = std::strtoull(value.c_str(), nullptr, 10);
        } else if (key == "DEPTH" && pamToken(bytes, &at, &value)) {
            depth = std::strtoull(value.c_str(), nullptr, 10);
        } else if (key == "MAXVAL" && pamToken(bytes, &at, &value)) {
            maxval = std::strtoull(value.c_str(), nullptr, 10);
        }
        // Drops the rest of the line and its newline. After ENDHDR this leaves at on the first
        // pixel byte.
        while (at < bytes.size() && bytes[at] != '\n') {
            ++at;
        }
        ++at;
    }
    // The limits also keep the products below within 64 bits, at most 65536 * 65536 * 4.
    if (!ended || width == 0 || height == 0 || width > 65536 || height > 65536 || depth < 1 || depth > 4 ||
        maxval != 255) {
        *error = "unsupported PAM header (8-bit, 1 to 4 channels expected)";
        return false;
    }
    const u64 need = width * height * depth;
    // When ENDHDR ends the file without a newline, at is one past the size and the unsigned
    // subtraction would wrap, so that is tested first. Bytes after the pixels are ignored.
    if (at > bytes.size() || bytes.size() - at < need) {
        *error = "the PAM pixels are cut short";
        return false;
    }
    out->width = static_cast<u32>(width);
    out->height = static_cast<u32>(height);
    out->depth = 1;
    out->pixels.resize(static_cast<size_t>(width * height * 4));
    for (u64 i = 0; i < width * height; ++i) {
        const u8* p = &bytes[at + i * depth];
        u8* q = &out->pixels[i * 4];
        // One and two channels are grey, copied to red, green and blue; without an alpha channel
        // the pixel is opaque.
        switch (depth) {
        case 1: q[0] = q[1] = q[2] = p[0]; q[3] = 255; break;
        case 2: q[0] = q[1] = q[2] = p[0]; q[3] = p[1]; break;
        case 3: q[0] = p[0]; q[1] = p[1]; q[2] = p[2]; q[3] = 255; break;
        default: std::memcpy(q, p, 4); break;
        }
    }
    return true;
}

// *out keeps its contents if the file cannot be opened, but may hold part of the file after a read
// error.
bool readWholeFile(const std::string& path, std::vector<u8>* out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    out->clear();
    u8 chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) {
        out->insert(out->end(), chunk, chunk + n);
    }
    // fread returns 0 both at the end and on an error; ferror tells them apart and must be asked
    // before fclose.
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

bool writeWholeFile(const std::string& path, const std::vector<u8>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the test so the file is closed even after a short write. It also
    // flushes the buffer, so its result can reveal a write that failed late.
    return std::fclose(f) == 0 && ok;
}

// The first two bytes decide the format, not the file's name. Anything without the P7 mark is
// taken as raw RGBA and must match the given size exactly.
bool readPictureFile(const std::string& path, u32 rawWidth, u32 rawHeight, RgbaPicture* out,
                     std::string* error) {
    std::vector<u8> bytes;
    if (!readWholeFile(path, &bytes)) {
        *error = "cannot read " + path;
        return false;
    }
    if (bytes.size() >= 3 && bytes[0] == 'P' && bytes[1] == '7') {
        return readPam(bytes, out, error);
    }
    // Widened before multiplying, since 65536 x 65536 would wrap to 0 in 32 bits.
    const u64 need = static_cast<u64>(rawWidth) * rawHeight * 4;
    if (rawWidth == 0 || rawHeight == 0 || bytes.size() != need) {
        *error = path + ": raw RGBA needs --size WxH matching its " + std::to_string(bytes.size()) + " bytes";
        return false;
    }
    out->width = rawWidth;
    out->height = rawHeight;
    out->depth = 1;
    out->pixels = std::move(bytes);
    return true;
}

} // namespace kelvo::tools
