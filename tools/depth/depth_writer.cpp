/*
 * Turns a text description into the bytes of a depth file, in two stages that meet in
 * DepthFileDesc. The parser fills that struct line by line; the writer expands its grid and its
 * single quads into one list, encodes each quad as a record, packs the records if asked and puts
 * the header in front. Sizes left at 0 are worked out from the quads on the way. No state is kept
 * between calls, and the header and the records can also be made on their own.
 */
#include "depth/depth_writer.h"

#include <lz4.h>

#include <algorithm>
#include <sstream>

namespace kelvo::tools {

namespace {

// Shifts out the low byte first, so the file is little-endian on any host: 0x10000000 is written
// as 00 00 00 10.
void putU32(std::vector<u8>* out, u32 v) {
    for (int i = 0; i < 4; ++i) {
        out->push_back(static_cast<u8>(v >> (8 * i)));
    }
}

void putU16(std::vector<u8>* out, u16 v) {
    out->push_back(static_cast<u8>(v));
    out->push_back(static_cast<u8>(v >> 8));
}

// A plane record takes 10 bytes and a corner record 12. The first word holds x in bits 0 to 13, y
// in bits 14 to 27 and the exponent in bits 28 to 31, so "quad 40 40 2" gives 0x200A0028. The
// masks keep a value that is too large from spilling into its neighbour's bits.
void putQuad(std::vector<u8>* out, const DepthQuadDesc& q) {
    putU32(out, (q.x & 0x3FFFu) | ((q.y & 0x3FFFu) << 14) | ((q.exponent & 0xFu) << 28));
    if (q.corners) {
        // The lowest bit of the first depth tells the kinds apart, and with it the record's
        // length: set for corners, clear for a plane. It costs that depth one step of precision,
        // so a corner depth of 1000 is stored as 1001.
        putU16(out, static_cast<u16>(q.d[0] | 1u));
        putU16(out, q.d[1]);
        putU16(out, q.d[2]);
        putU16(out, q.d[3]);
    } else {
        putU16(out, static_cast<u16>(q.d[0] & ~1u));
        putU16(out, q.d[1]);
        putU16(out, q.d[2]);
    }
}

// The order here is the order in the file: the grid row by row from the origin, then the single
// quads as described.
std::vector<DepthQuadDesc> allQuads(const DepthFileDesc& desc) {
    std::vector<DepthQuadDesc> quads;
    const u32 s = 1u << (desc.exponent & 0xFu);
    for (u32 r = 0; r < desc.rows; ++r) {
        for (u32 c = 0; c < desc.columns; ++c) {
            DepthQuadDesc q = desc.gridQuad;
            // Centres lie at odd multiples of s, so neighbours touch without overlapping. With
            // exponent 3, s is 8: centres at 8, 24 and 40, edges at 0, 16, 32 and 48.
            q.x = 2 * s * c + s;
            q.y = 2 * s * r + s;
            q.exponent = desc.exponent;
            quads.push_back(q);
        }
    }
    quads.insert(quads.end(), desc.quads.begin(), desc.quads.end());
    return quads;
}

// Takes the numbers that follow the kind word from the same stream. On a missing number or an
// unknown kind it returns false and leaves q unchanged.
bool readDepths(std::istringstream& in, const std::string& kind, DepthQuadDesc* q) {
    if (kind == "plane") {
        int d = 0, sx = 0, sy = 0;
        if (!(in >> d >> sx >> sy)) {
            return false;
        }
        q->corners = false;
        q->d[0] = static_cast<u16>(d);
        // A negative slope is kept as its 16-bit two's complement: -20 is stored as 65516.
        q->d[1] = static_cast<u16>(static_cast<i16>(sx));
        q->d[2] = static_cast<u16>(static_cast<i16>(sy));
        return true;
    }
    if (kind == "corners") {
        int a = 0, b = 0, c = 0, d = 0;
        if (!(in >> a >> b >> c >> d)) {
            return false;
        }
        q->corners = true;
        q->d[0] = static_cast<u16>(a);
        q->d[1] = static_cast<u16>(b);
        q->d[2] = static_cast<u16>(c);
        q->d[3] = static_cast<u16>(d);
        return true;
    }
    return false;
}

} // namespace

// Starts from a fresh description, so a reused out carries nothing over. A repeated setting
// replaces the earlier one, while each "quad" line adds a quad. On failure out holds what was read
// up to then, and error names the line, counted with blank and comment lines.
bool parseDepthDescription(const std::string& text, DepthFileDesc* out, std::string* error) {
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    *out = DepthFileDesc();
    while (std::getline(lines, line)) {
        ++number;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) {
            line.resize(hash);
        }
        std::istringstream in(line);
        std::string word;
        if (!(in >> word)) {
            continue;
        }
        bool ok = true;
        if (word == "size") {
            ok = static_cast<bool>(in >> out->width >> out->height);
        } else if (word == "resolution") {
            ok = static_cast<bool>(in >> out->resolution);
        } else if (word == "grid") {
            // The exponent has four bits in the record, hence the limit of 15.
            ok = static_cast<bool>(in >> out->columns >> out->rows >> out->exponent) && out->exponent < 16;
        } else if (word == "plane" || word == "corners") {
            ok = readDepths(in, word, &out->gridQuad);
        } else if (word == "quad") {
            DepthQuadDesc q;
            std::string kind;
            // The limits are those of the record's fields. Without them putQuad would mask the
            // value and move the quad: x = 16384 would become 0.
            ok = static_cast<bool>(in >> q.x >> q.y >> q.exponent >> kind) && q.x < 0x4000 && q.y < 0x4000 &&
                 q.exponent < 16 && readDepths(in, kind, &q);
            out->quads.push_back(q);
        } else if (word == "packed") {
            out->packed = true;
        } else {
            ok = false;
        }
        if (!ok) {
            *error = "line " + std::to_string(number) + ": cannot read \"" + line + "\"";
            return false;
        }
    }
    return true;
}

std::vector<u8> depthQuadData(const DepthFileDesc& desc, u32* quadCount) {
    const std::vector<DepthQuadDesc> quads = allQuads(desc);
    std::vector<u8> data;
    for (const DepthQuadDesc& q : quads) {
        putQuad(&data, q);
    }
    // Callers that want only the bytes may pass null.
    if (quadCount != nullptr) {
        *quadCount = static_cast<u32>(quads.size());
    }
    return data;
}

// Four magic bytes and seven words make the 32 bytes. The fields are not checked against each
// other, which lets a fixture state sizes that do not match its data.
std::vector<u8> depthHeader(u32 version, u32 width, u32 height, u32 resolution, u32 quadCount, u32 unpacked,
                            u32 stored) {
    std::vector<u8> out = {'K', 'L', 'D', 0};
    for (u32 v : {version, width, height, resolution, quadCount, unpacked, stored}) {
        putU32(&out, v);
    }
    return out;
}

std::vector<u8> writeDepthFile(const DepthFileDesc& desc) {
    u32 count = 0;
    const std::vector<u8> data = depthQuadData(desc, &count);
    u32 width = desc.width;
    u32 height = desc.height;
    // Only a side that is 0 is replaced. For a 2 x 2 grid of exponent 4 with single quads "40 40
    // 2" and "70 10 1", the grid reaches 64 and the last quad reaches x = 72, so the size is 72 x
    // 64 and the resolution 36. With no quads, the lower bound of 1 applies.
    if (width == 0 || height == 0) {
        u32 right = 0;
        u32 bottom = 0;
        for (const DepthQuadDesc& q : allQuads(desc)) {
            right = std::max(right, q.x + (1u << q.exponent));
            bottom = std::max(bottom, q.y + (1u << q.exponent));
        }
        width = width != 0 ? width : std::max(right, 1u);
        height = height != 0 ? height : std::max(bottom, 1u);
    }
    const u32 resolution = desc.resolution != 0 ? desc.resolution : (std::max(width, height) + 1) / 2;
    std::vector<u8> stored = data;
    if (desc.packed && !data.empty()) {
        std::vector<u8> block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(data.size()))));
        const int n = LZ4_compress_default(reinterpret_cast<const char*>(data.data()),
                                           reinterpret_cast<char*>(block.data()), static_cast<int>(data.size()),
                                           static_cast<int>(block.size()));
        // A block that saves nothing is dropped and the records are stored as they stand. The
        // header's stored size is therefore below its unpacked size exactly when the data is an
        // LZ4 block.
        if (n > 0 && static_cast<size_t>(n) < data.size()) {
            block.resize(static_cast<size_t>(n));
            stored = block;
        }
    }
    std::vector<u8> out = depthHeader(0x10000000u, width, height, resolution, count,
                                      static_cast<u32>(data.size()), static_cast<u32>(stored.size()));
    out.insert(out.end(), stored.begin(), stored.end());
    return out;
}

} // namespace kelvo::tools
