// image_fuzz_seeds: writes the seed inputs of the DDS and cube-face fuzz
// targets with the writers, each also cut short.
//
//   image_fuzz_seeds CORPUS_ROOT     (writes CORPUS_ROOT/dds_image, CORPUS_ROOT/cube_faces)
//
// tools/dds/make_fuzz_seeds.sh adds ImageMagick's files beside them.

#include "dds/dds_writer.h"
#include "kvc/kvc_writer.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace kelvo;
using namespace kelvo::tools;

namespace {

// Fills width x height RGBA texels, rows top first, and leaves depth at 1. Red and green step by
// 16 and wrap past 15, blue falls by 8 per column, and alpha rises from 128 by one per row. At 8 x
// 8 the last texel is 112, 112, 199, 135, so a swapped channel or axis shows.
RgbaPicture gradient(u32 w, u32 h) {
    RgbaPicture p;
    p.width = w;
    p.height = h;
    for (u32 y = 0; y < h; ++y) {
        for (u32 x = 0; x < w; ++x) {
            p.pixels.insert(p.pixels.end(), {static_cast<u8>(x * 16), static_cast<u8>(y * 16),
                                             static_cast<u8>(255 - x * 8), static_cast<u8>(128 + y)});
        }
    }
    return p;
}

// Writes the whole file first, then a "_cut" copy holding the first two thirds, rounded down: 100
// bytes give 66. Input of 8 bytes or fewer gets no cut copy and still counts as success.
bool save(const std::string& path, const std::vector<u8>& bytes, bool cut) {
    if (!writeWholeFile(path, bytes)) {
        std::fprintf(stderr, "image_fuzz_seeds: cannot write %s\n", path.c_str());
        return false;
    }
    if (cut && bytes.size() > 8) {
        std::vector<u8> shorter(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() * 2 / 3));
        return writeWholeFile(path + "_cut", shorter);
    }
    return true;
}

// Both the generated and the given payloads end here. The payload must be unpacked and exactly
// ddsDataSize(spec) long, because writeDds does the packing itself and refuses any other size.
bool dds(const std::string& dir, const std::string& name, const DdsHeaderSpec& spec, const std::vector<u8>& payload) {
    std::vector<u8> bytes;
    std::string error;
    if (!writeDds(spec, payload, &bytes, &error)) {
        std::fprintf(stderr, "image_fuzz_seeds: %s: %s\n", name.c_str(), error.c_str());
        return false;
    }
    return save(dir + "/" + name, bytes, true);
}

// Builds one 8 x 8 gradient per set bit of cubeMask, or a single picture when the mask is 0, which
// also turns the cube off. Mask 0x2B has bits 0, 1, 3 and 5 set, so four faces. With mips 0 the
// chain is full: 8, 4, 2, 1.
bool uncompressed(const std::string& dir, const std::string& name, DdsLayout layout, u32 mips, u32 cubeMask,
                  bool packed) {
    std::vector<RgbaPicture> faces;
    u32 n = 0;
    for (u32 i = 0; i < 6; ++i) {
        n += (cubeMask >> i) & 1u;
    }
    for (u32 i = 0; i < (cubeMask != 0 ? n : 1); ++i) {
        faces.push_back(gradient(8, 8));
    }
    DdsHeaderSpec spec;
    std::vector<u8> payload;
    std::string error;
    if (!buildUncompressed(faces, layout, mips, cubeMask != 0, cubeMask, &spec, &payload, &error)) {
        std::fprintf(stderr, "image_fuzz_seeds: %s: %s\n", name.c_str(), error.c_str());
        return false;
    }
    // Set after buildUncompressed, since that call fills spec.
    spec.packed = packed;
    return dds(dir, name, spec, payload);
}

// Makes a seed for a format with no encoder here: the payload is only a byte pattern, i * 7 modulo
// 256 (byte 37 is 3).
bool given(const std::string& dir, const std::string& name, u32 code, u32 dx10, u32 w, u32 h, u32 mips) {
    DdsHeaderSpec spec;
    spec.width = w;
    spec.height = h;
    spec.mipCount = mips;
    spec.fourCC = code;
    spec.dx10Format = dx10;
    // The size, mip count and format codes must be in spec by now, as ddsDataSize works from them.
    // A format the reader does not know would give 0 and so an empty payload.
    std::vector<u8> payload(ddsDataSize(spec));
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<u8>(i * 7);
    }
    return dds(dir, name, spec, payload);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: image_fuzz_seeds CORPUS_ROOT\n");
        return 2;
    }
    const std::string root = argv[1];
    const std::string d = root + "/dds_image";
    bool ok = true;
    // Each step is guarded by ok, so the first failure skips the remaining seeds and the exit code
    // becomes 1.
    ok = ok && uncompressed(d, "bgra8_mips", DdsLayout::Bgra8, 0, 0, false);
    ok = ok && uncompressed(d, "bgra8_packed", DdsLayout::Bgra8, 0, 0, true);
    ok = ok && uncompressed(d, "rgba8_packed_cube", DdsLayout::Rgba8, 2, 0x3F, true);
    ok = ok && uncompressed(d, "bgr8_cube_four_faces", DdsLayout::Bgr8, 1, 0x2B, false);
    ok = ok && uncompressed(d, "rgb565", DdsLayout::Rgb565, 2, 0, false);
    ok = ok && uncompressed(d, "l8_packed", DdsLayout::L8, 3, 0, true);
    {
        RgbaPicture volume = gradient(4, 4);
        // The slice is copied because vector::insert must not be given a range from the vector it
        // grows.
        const RgbaPicture slice = volume;
        for (u32 i = 1; i < 4; ++i) {
            volume.pixels.insert(volume.pixels.end(), slice.pixels.begin(), slice.pixels.end());
        }
        // Depth has to match the four stacked slices: 4 x 4 x 4 texels of 4 bytes make 256 bytes.
        // Three levels then reach 1 x 1 x 1.
        volume.depth = 4;
        DdsHeaderSpec spec;
        std::vector<u8> payload;
        std::string error;
        ok = ok && buildUncompressed({volume}, DdsLayout::Bgra8, 3, false, 0, &spec, &payload, &error) &&
             dds(d, "volume_depth4", spec, payload);
    }
    ok = ok && given(d, "dxt1", ddsFourCC("DXT1"), 0, 16, 16, 3);
    ok = ok && given(d, "etc1", ddsFourCC("ETC "), 0, 8, 8, 1);
    ok = ok && given(d, "atci", ddsFourCC("ATCI"), 0, 8, 4, 2);
    ok = ok && given(d, "etc2a", ddsFourCC("ET2A"), 0, 4, 4, 1);
    // The dx10 argument counts only with the FourCC "DX10"; the numeric seeds below put their
    // number straight into the FourCC field and leave it 0.
    ok = ok && given(d, "dx10_srgb", ddsFourCC("DX10"), 503, 4, 4, 2);
    ok = ok && given(d, "dx10_snorm", ddsFourCC("DX10"), 31, 4, 4, 1);
    ok = ok && given(d, "numeric_23", 23, 0, 4, 4, 1);
    ok = ok && given(d, "numeric_114", 114, 0, 4, 2, 2);

    const std::string c = root + "/cube_faces";
    struct Cube {
        const char* name;
        u32 face, tile, levels;
        // Signed, since the first two entries pass -1; the last two share one face and tile size
        // and differ only in the count, 9 against 4.
        i64 count;
    };
    for (const Cube& cube : {Cube{"two_levels", 1024, 512, 2, -1}, Cube{"one_tile", 64, 64, 1, -1},
                             Cube{"extra_index", 256, 128, 2, 9}, Cube{"short_index", 256, 128, 2, 4}}) {
        KvcFaceSpec spec;
        spec.faceSize = cube.face;
        spec.tileSize = cube.tile;
        spec.levels = cube.levels;
        spec.tileCount = cube.count;
        std::vector<std::vector<u8>> faces;
        for (u32 f = 0; f < 6; ++f) {
            faces.push_back(buildKvcFace(spec, kvcLabelTiles(spec, f)));
        }
        // The seed is six u32 sizes, low byte first, then the six faces in the same order. Face 0
        // thus starts at byte 24 and each later one where the previous ends. A size of 0x1234 is
        // stored as 34 12 00 00.
        std::vector<u8> joined;
        for (u32 f = 0; f < 6; ++f) {
            const u32 n = static_cast<u32>(faces[f].size());
            for (u32 i = 0; i < 4; ++i) {
                joined.push_back(static_cast<u8>(n >> (8 * i)));
            }
        }
        for (const std::vector<u8>& f : faces) {
            joined.insert(joined.end(), f.begin(), f.end());
        }
        ok = ok && save(c + "/" + cube.name, joined, true);
    }
    return ok ? 0 : 1;
}
