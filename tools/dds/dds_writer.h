#pragma once
// Writes DDS pictures the engine reads, including what common converters do
// not write: the engine's LZ4-packed payload (caps bit 31: u32 packed size,
// then one LZ4 block), any subset of cube faces, volumes, RGB565 and 8-bit
// layouts, every FourCC the engine knows (compressed payloads are taken as
// given bytes), the numeric format codes and the DX10 extension header.
// Pictures come in as PAM (P7) or raw RGBA files; mips are box-filtered.
// Used by the dds_write command, the tests, the benchmarks and the story
// content.

#include "engine/core/types.h"

#include <string>
#include <vector>

namespace kelvo::tools {

// An RGBA8 picture, rows top first; a volume stacks its slices.
struct RgbaPicture {
    u32 width = 0;
    u32 height = 0;
    u32 depth = 1;
    std::vector<u8> pixels; // width * height * depth * 4 bytes
};

// Uncompressed layouts, as the header's pixel format describes them.
enum class DdsLayout {
    Bgra8,  // flags 0x41, 32 bits, blue mask 0xFF: the reader swaps to RGBA
    Rgba8,  // flags 0x40, 32 bits: stored as RGBA, never swapped
    Bgr8,   // flags 0x40, 24 bits, blue mask 0xFF: the reader swaps to RGB
    Rgb565, // flags 0x40, 16 bits
    L8,     // flags 0x20000 (luminance), 8 bits: the red channel
};

struct DdsHeaderSpec {
    u32 width = 0;
    u32 height = 0;
    u32 depth = 0;             // > 0: a volume (caps2 0x200000)
    u32 mipCount = 1;
    bool mipCountFlag = true;  // flags 0x20000 carries the mip count
    u32 cubeFaces = 0;         // bit i: face i (+X, -X, +Y, -Y, +Z, -Z); 0: no cube
    u32 pixelFlags = 0x41;
    u32 bitCount = 32;
    u32 masks[4] = {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}; // R, G, B, A
    u32 fourCC = 0;            // non-zero: pixel flags 0x4 with this code
    u32 dx10Format = 0;        // with the FourCC "DX10": the extension header's format
    bool packed = false;       // LZ4-packed payload
};

// The FourCC of four characters ("DXT1").
u32 ddsFourCC(const char* code);
// Pixel flags, bit count and masks of a layout.
void setDdsLayout(DdsHeaderSpec* spec, DdsLayout layout);
// Bytes per pixel or per 4 x 4 block, and whether the format is block
// compressed, as the reader sizes the header's format; 0 for one it does not read.
u32 ddsUnitBytes(const DdsHeaderSpec& spec, bool* blocks);
// Bytes of the whole payload the reader expects (every face and level);
// 0 for a format it does not read.
u64 ddsDataSize(const DdsHeaderSpec& spec);

// The file: magic, header, DX10 header when the FourCC is "DX10", then the
// payload (packed when the header asks for it). False when the payload's size is
// not ddsDataSize.
bool writeDds(const DdsHeaderSpec& spec, const std::vector<u8>& payload, std::vector<u8>* out,
              std::string* error);
bool writeDdsFile(const std::string& path, const DdsHeaderSpec& spec, const std::vector<u8>& payload,
                  std::string* error);

// The picture in a layout, slice after slice.
std::vector<u8> encodeLayout(const RgbaPicture& picture, DdsLayout layout);
// levels pictures: the picture, then each box-filtered half (never below 1;
// a volume's depth halves too). levels 0: down to 1 x 1.
std::vector<RgbaPicture> boxFilterMips(const RgbaPicture& base, u32 levels);
// The number of levels down to 1 x 1 (x 1).
u32 fullMipCount(u32 width, u32 height, u32 depth);

// One payload of uncompressed faces in the reader's order (face, then level),
// with spec filled for it: every face picture of one size, mipCount levels
// each (0: a full chain).
bool buildUncompressed(const std::vector<RgbaPicture>& faces, DdsLayout layout, u32 mipCount, bool cube,
                       u32 cubeMask, DdsHeaderSpec* spec, std::vector<u8>* payload, std::string* error);

// PAM (P7) with depth 1 to 4 (grey, grey-alpha, RGB, RGBA) and maxval 255.
bool readPam(const std::vector<u8>& bytes, RgbaPicture* out, std::string* error);
// A picture file: PAM by its magic, else raw RGBA of the given size.
bool readPictureFile(const std::string& path, u32 rawWidth, u32 rawHeight, RgbaPicture* out,
                     std::string* error);
bool readWholeFile(const std::string& path, std::vector<u8>* out);
bool writeWholeFile(const std::string& path, const std::vector<u8>& bytes);

} // namespace kelvo::tools
