// flipbook_fuzz_seeds CORPUS_DIR: writes the seeds of the flipbook image and
// flipbook fuzz targets (CORPUS_DIR/flipbook_image/, CORPUS_DIR/flipbook/):
// the writer's files and the hand-built fixtures, each also cut short.
#include "flipbook/flipbook_writer.h"

#include "support/flipbook_bytes.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace kelvo;
using namespace kelvo::tools;

namespace {

// Writes the bytes under name, then their first half under name with "_cut"; an odd length rounds
// down, so 27 bytes give 13. The directory must already exist, because opening a stream does not
// create it.
bool put(const std::string& dir, const char* name, const std::string& bytes) {
    for (int cut = 0; cut < 2; ++cut) {
        const std::string path = dir + "/" + name + (cut != 0 ? "_cut" : "");
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        const size_t n = cut != 0 ? bytes.size() / 2 : bytes.size();
        out.write(bytes.data(), static_cast<std::streamsize>(n));
        if (!out) {
            std::fprintf(stderr, "flipbook_fuzz_seeds: cannot write %s\n", path.c_str());
            return false;
        }
    }
    return true;
}

// Copies by range, so zero bytes inside the data are kept.
std::string text(const std::vector<u8>& bytes) { return std::string(bytes.begin(), bytes.end()); }

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: flipbook_fuzz_seeds CORPUS_DIR\n");
        return 2;
    }
    const std::string images = std::string(argv[1]) + "/flipbook_image";
    const std::string books = std::string(argv[1]) + "/flipbook";
    // Each put stands to the left of "&& ok", so it runs even after an earlier failure. One
    // unwritable seed does not hold back the rest, but the exit code still reports it.
    bool ok = true;

    FlipbookImageSpec rgba;
    rgba.width = 8;
    rgba.height = 4;
    rgba.table = {0, 1, 2};
    for (u32 i = 0; i < 3; ++i) {
        FlipbookFrame frame;
        // The third picture is 128 zero bytes, which the writer stores as an empty blob; the first
        // two become LZ4 blocks.
        frame.pixels = i == 2 ? std::vector<u8>(8 * 4 * 4, 0) : flipbookTestPattern(8, 4, 28, i);
        rgba.frames.push_back(frame);
    }
    ok = put(images, "writer_rgba8", writeFlipbookImage(rgba)) && ok;
    FlipbookImageSpec rgb = rgba;
    rgb.code = 500;
    rgb.legacy = true;
    rgb.allResident = true;
    for (u32 i = 0; i < rgb.frames.size(); ++i) {
        // The copied pixels have 4 bytes each, 128 a picture, but code 500 needs 96. Left as they
        // were, the writer would refuse them and the seed would be empty.
        rgb.frames[i].pixels = flipbookTestPattern(8, 4, 500, i);
    }
    ok = put(images, "writer_rgb8_legacy", writeFlipbookImage(rgb)) && ok;
    // Only frame 1 is spoiled: its six bytes are stored unpacked as given, under a claimed size of
    // 1048576. The header, the table and the other two frames stay well formed, so a reader gets
    // past them first.
    FlipbookImageSpec bad = rgba;
    bad.frames[1].rawBlob = true;
    bad.frames[1].blob = {0xF0, 1, 2, 3, 4, 5};
    bad.frames[1].decompressedSize = 1u << 20;
    ok = put(images, "writer_corrupt_blob", writeFlipbookImage(bad)) && ok;
    // Format 3 is the legacy number of code 77, for which the writer has no pixel size, so the
    // bytes are put together by hand.
    ok = put(images, "hand_legacy_dxt5",
             text(test::FlipbookBytes()
                      .imageHeader(0x3FFFF, 3, 0, 4, 4, 1, 1)
                      .u32v(0)
                      .record(16, {})
                      .bytes)) &&
         ok;
    test::FlipbookBytes six;
    six.imageHeader(0x40000, 28, 0, 2, 2, 6, 0);
    for (int i = 0; i < 6; ++i) {
        six.record(16, {});
    }
    ok = put(images, "hand_six_records", text(six.bytes)) && ok;
    ok = put(images, "hand_no_format", text(test::FlipbookBytes()
                                                .imageHeader(0x40000, 999, 0, 4, 4, 1, 0)
                                                .record(16, {0x10, 0x41})
                                                .bytes)) &&
         ok;

    FlipbookSpec book;
    book.imageUri = "t:fx/a.kfi";
    // Image frame 1 is used twice, so the animation is longer than the set of pictures it names.
    book.frames = {0, 1, 2, 1};
    book.second = {5, 6, 7, 8};
    book.framesPerSecond = 12.5f;
    ok = put(books, "writer_four", writeFlipbook(book)) && ok;
    // With no frames both tables are empty and the file ends after the address; the rate is 0 as
    // well.
    FlipbookSpec empty;
    empty.imageUri = "story:b.kfi";
    empty.framesPerSecond = 0.0f;
    ok = put(books, "writer_empty", writeFlipbook(empty)) && ok;
    return ok ? 0 : 1;
}
