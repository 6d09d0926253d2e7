// dds_write: writes a DDS picture the engine reads.
//
//   dds_write [options] OUT.dds PICTURE...
//
// PICTURE is a PAM (P7) file or raw RGBA bytes (with --size); ImageMagick
// makes either from anything: `convert in.png -depth 8 pam:in.pam`. One
// picture for a flat image, one per face with --cube, one per slice with
// --volume. With --fourcc the single PICTURE is the payload itself (every
// level of every face, as given bytes).

#include "dds/dds_writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace kelvo;
using namespace kelvo::tools;

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: dds_write [options] OUT.dds PICTURE...\n"
                 "  --layout L       bgra8 (default), rgba8, bgr8, rgb565 or l8\n"
                 "  --mips N         N box-filtered levels (0: down to 1 x 1; default 1)\n"
                 "  --packed         LZ4-pack the payload\n"
                 "  --cube FACES     a cube of the named faces, e.g. px,nx,py,ny,pz,nz (one picture each)\n"
                 "  --volume         the pictures are the slices of a volume\n"
                 "  --size WxH       size of raw RGBA pictures, and of a --fourcc payload\n"
                 "  --fourcc CODE    a FourCC (DXT1, ETC , ATCA, DX10, ...) or a number (20, 23, ...);\n"
                 "                   the PICTURE is then the payload as it stands\n"
                 "  --dx10 N         the DX10 header's format (31, 29 or 503)\n"
                 "  --no-mip-flag    leave the mip-count flag out of the header\n");
}

// Both numbers are decimal and joined by a lower-case x with nothing around it, so "640x480" gives
// 640 and 480. Each side must lie in 1 to 65536. On failure *w and *h keep their old values.
bool parseSize(const char* text, u32* w, u32* h) {
    char* end = nullptr;
    const unsigned long a = std::strtoul(text, &end, 10);
    // Text such as "x480" passes this test with a = 0 and is turned down by the zero check below.
    if (end == nullptr || *end != 'x') {
        return false;
    }
    const unsigned long b = std::strtoul(end + 1, &end, 10);
    if (*end != '\0' || a == 0 || b == 0 || a > 65536 || b > 65536) {
        return false;
    }
    *w = static_cast<u32>(a);
    *h = static_cast<u32>(b);
    return true;
}

// Sets bit i for the i-th name of kNames, so "px,ny" gives 1 + 8 = 9. A repeated name sets the
// same bit again. The mask tells which faces are present, not the order they were listed in.
bool parseFaces(const char* text, u32* mask) {
    static const char* const kNames[6] = {"px", "nx", "py", "ny", "pz", "nz"};
    *mask = 0;
    std::string list(text);
    size_t start = 0;
    // The test is <= so that a trailing comma still yields one last, empty name, which matches
    // nothing and fails the list. After the final name start becomes size + 1 and ends the loop.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) {
            comma = list.size();
        }
        const std::string name = list.substr(start, comma - start);
        bool found = false;
        for (u32 i = 0; i < 6; ++i) {
            if (name == kNames[i]) {
                *mask |= 1u << i;
                found = true;
            }
        }
        if (!found) {
            return false;
        }
        start = comma + 1;
    }
    return *mask != 0;
}

} // namespace

int main(int argc, char** argv) {
    DdsLayout layout = DdsLayout::Bgra8;
    u32 mips = 1;
    bool packed = false;
    bool cube = false;
    u32 cubeMask = 0;
    bool volume = false;
    u32 width = 0, height = 0;
    u32 code = 0;
    u32 dx10 = 0;
    bool mipFlag = true;
    int i = 1;
    // Options end at the first argument that does not begin with two dashes; what follows is the
    // output path and the pictures.
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        const std::string opt = argv[i];
        // An option that needs a value but stands last matches no branch and ends in the usage
        // text. Usage errors return 2, failures while working return 1.
        const bool hasValue = i + 1 < argc;
        if (opt == "--layout" && hasValue) {
            const std::string v = argv[++i];
            if (v == "bgra8") layout = DdsLayout::Bgra8;
            else if (v == "rgba8") layout = DdsLayout::Rgba8;
            else if (v == "bgr8") layout = DdsLayout::Bgr8;
            else if (v == "rgb565") layout = DdsLayout::Rgb565;
            else if (v == "l8") layout = DdsLayout::L8;
            else { usage(); return 2; }
        } else if (opt == "--mips" && hasValue) {
            mips = static_cast<u32>(std::strtoul(argv[++i], nullptr, 10));
        } else if (opt == "--packed") {
            packed = true;
        } else if (opt == "--cube" && hasValue) {
            cube = true;
            if (!parseFaces(argv[++i], &cubeMask)) { usage(); return 2; }
        } else if (opt == "--volume") {
            volume = true;
        } else if (opt == "--size" && hasValue) {
            if (!parseSize(argv[++i], &width, &height)) { usage(); return 2; }
        } else if (opt == "--fourcc" && hasValue) {
            const char* v = argv[++i];
            // A leading digit selects a plain number ("20" is 20), anything else is packed as four
            // characters. A result of 0 means no code was given, and the pictures are then encoded
            // normally.
            code = (v[0] >= '0' && v[0] <= '9') ? static_cast<u32>(std::strtoul(v, nullptr, 10)) : ddsFourCC(v);
        } else if (opt == "--dx10" && hasValue) {
            dx10 = static_cast<u32>(std::strtoul(argv[++i], nullptr, 10));
        } else if (opt == "--no-mip-flag") {
            mipFlag = false;
        } else {
            usage();
            return 2;
        }
    }
    if (argc - i < 2) {
        usage();
        return 2;
    }
    const std::string outPath = argv[i++];
    std::vector<std::string> inputs(argv + i, argv + argc);
    std::string error;
    DdsHeaderSpec spec;
    std::vector<u8> payload;

    if (code != 0) {
        if (inputs.size() != 1 || width == 0 || !readWholeFile(inputs[0], &payload)) {
            std::fprintf(stderr, "dds_write: --fourcc takes --size and one payload file\n");
            return 1;
        }
        spec.width = width;
        spec.height = height;
        // Zero asks for the whole chain: 256 x 64 gives 9 levels.
        spec.mipCount = mips > 0 ? mips : fullMipCount(width, height, 1);
        // With the flag off, ddsDataSize counts just the top level of each face, so the payload
        // must then hold no smaller levels.
        spec.mipCountFlag = mipFlag;
        spec.cubeFaces = cube ? cubeMask : 0;
        spec.fourCC = code;
        spec.dx10Format = dx10;
        spec.packed = packed;
        if (!writeDdsFile(outPath, spec, payload, &error)) {
            std::fprintf(stderr, "dds_write: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }

    std::vector<RgbaPicture> pictures;
    for (const std::string& path : inputs) {
        RgbaPicture p;
        // The size from --size matters for raw pictures; a PAM file brings its own.
        if (!readPictureFile(path, width, height, &p, &error)) {
            std::fprintf(stderr, "dds_write: %s\n", error.c_str());
            return 1;
        }
        pictures.push_back(std::move(p));
    }
    // Slices are joined end to end into one picture whose depth is the slice count, so slice k
    // starts at k * width * height * 4. That offset holds only if the slices agree in width and
    // height, hence the check before each append.
    if (volume) {
        RgbaPicture stack = pictures[0];
        stack.depth = static_cast<u32>(pictures.size());
        for (size_t k = 1; k < pictures.size(); ++k) {
            if (pictures[k].width != stack.width || pictures[k].height != stack.height) {
                std::fprintf(stderr, "dds_write: the slices differ in size\n");
                return 1;
            }
            stack.pixels.insert(stack.pixels.end(), pictures[k].pixels.begin(), pictures[k].pixels.end());
        }
        // buildUncompressed takes a single picture when there is no cube, so the stack replaces
        // the slices.
        pictures.assign(1, stack);
    }
    if (!buildUncompressed(pictures, layout, mips, cube, cubeMask, &spec, &payload, &error)) {
        std::fprintf(stderr, "dds_write: %s\n", error.c_str());
        return 1;
    }
    // The payload already holds all the levels. Without the flag writeDds would expect one level
    // and refuse the size, so --no-mip-flag takes effect only for a single level.
    spec.mipCountFlag = mipFlag || spec.mipCount > 1;
    // Set after buildUncompressed, which resets the spec to its defaults.
    spec.packed = packed;
    if (!writeDdsFile(outPath, spec, payload, &error)) {
        std::fprintf(stderr, "dds_write: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
