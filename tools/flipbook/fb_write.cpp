// fb_write: writes a flipbook image and its flipbook.
//
//   fb_write [options] OUT.kfi OUT.kfb IMAGE_ADDRESS PICTURE...
//
// Each PICTURE (an uncompressed TGA or a PPM, binary or plain, all of one size) is one
// picture of the image; "pattern:WxH" stands for a test pattern. The
// flipbook shows the pictures in order, one frame each, unless --frames
// gives the image frame of every animation frame. IMAGE_ADDRESS is where the
// story will find OUT.kfi, e.g. "story:fx/smoke.kfi".

#include "flipbook/flipbook_writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace kelvo;
using namespace kelvo::tools;

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: fb_write [options] OUT.kfi OUT.kfb IMAGE_ADDRESS PICTURE...\n"
                 "  --rgb            code 500 (RGB8) instead of 28 (RGBA8)\n"
                 "  --rate R         frames per second (default 12)\n"
                 "  --frames A,B,... the image frame of each animation frame\n"
                 "  --resident       every frame keeps its own texture\n"
                 "  --legacy         the legacy header (marker 0x3FFFF, old format code)\n"
                 "  PICTURE          a TGA or PPM file, or pattern:WxH\n");
}

// Binary mode keeps picture bytes from being altered by newline translation. An empty file counts
// as read; readFlipbookPicture then rejects it as too short.
bool readWhole(const char* path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    *out = text.str();
    return true;
}

// The final test also covers a failed open, as the write then does nothing.
bool writeWhole(const char* path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv) {
    FlipbookImageSpec image;
    FlipbookSpec book;
    std::vector<u32> frames;
    bool framesGiven = false;
    int i = 1;
    // Options end at the first argument that does not begin with two dashes, so they must precede
    // the file names. All are read before any picture, because the pixel code must be settled
    // before pictures are converted to it.
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
        const char* option = argv[i];
        if (std::strcmp(option, "--rgb") == 0) {
            image.code = 500;
        } else if (std::strcmp(option, "--resident") == 0) {
            image.allResident = true;
        } else if (std::strcmp(option, "--legacy") == 0) {
            image.legacy = true;
        } else if (std::strcmp(option, "--rate") == 0 && i + 1 < argc) {
            // The increment consumes the value, so the loop does not take it for an option. When
            // the value is missing, the test above fails and the usage text is printed.
            book.framesPerSecond = std::strtof(argv[++i], nullptr);
        } else if (std::strcmp(option, "--frames") == 0 && i + 1 < argc) {
            // Recorded apart from the list itself: an empty value adds no frames, yet still
            // prevents the default order from being filled in. A second --frames adds to the list
            // of the first.
            framesGiven = true;
            std::stringstream list(argv[++i]);
            std::string item;
            while (std::getline(list, item, ',')) {
                frames.push_back(static_cast<u32>(std::strtoul(item.c_str(), nullptr, 10)));
            }
        } else {
            usage();
            return 2;
        }
    }
    // Two output paths, the address and at least one picture must remain.
    if (argc - i < 4) {
        usage();
        return 2;
    }
    const char* imagePath = argv[i];
    const char* bookPath = argv[i + 1];
    book.imageUri = argv[i + 2];
    for (int p = i + 3; p < argc; ++p) {
        FlipbookFrame frame;
        u32 w = 0;
        u32 h = 0;
        if (std::strncmp(argv[p], "pattern:", 8) == 0) {
            // Both numbers must be read and be nonzero: "pattern:64x32" gives w = 64 and h = 32.
            if (std::sscanf(argv[p] + 8, "%ux%u", &w, &h) != 2 || w == 0 || h == 0) {
                std::fprintf(stderr, "fb_write: bad pattern size in %s\n", argv[p]);
                return 1;
            }
            // i still points at OUT.kfi, so p - i - 3 is the picture's position counted from 0,
            // whatever options came before. The pattern varies with it, which makes successive
            // pictures differ.
            frame.pixels = flipbookTestPattern(w, h, image.code, static_cast<u32>(p - i - 3));
        } else {
            std::string bytes;
            std::string error;
            if (!readWhole(argv[p], &bytes)) {
                std::fprintf(stderr, "fb_write: cannot read %s\n", argv[p]);
                return 1;
            }
            if (!readFlipbookPicture(bytes, image.code, &w, &h, &frame.pixels, &error)) {
                std::fprintf(stderr, "fb_write: %s: %s\n", argv[p], error.c_str());
                return 1;
            }
        }
        // The first picture sets the image's size and the later ones must match it, since the file
        // holds one width and height for all of them.
        if (image.frames.empty()) {
            image.width = w;
            image.height = h;
        } else if (w != image.width || h != image.height) {
            std::fprintf(stderr, "fb_write: %s is %u x %u, not %u x %u\n", argv[p], w, h, image.width, image.height);
            return 1;
        }
        image.frames.push_back(frame);
    }
    // Without --frames, three pictures play as 0, 1, 2.
    if (!framesGiven) {
        for (u32 f = 0; f < image.frames.size(); ++f) {
            frames.push_back(f);
        }
    }
    book.frames = frames;
    std::string error;
    const std::string imageBytes = writeFlipbookImage(image, &error);
    // A written image has at least its 36-byte header, so an empty string can only mean failure.
    // Neither output has been opened yet, and existing files survive a bad picture.
    if (imageBytes.empty()) {
        std::fprintf(stderr, "fb_write: %s\n", error.c_str());
        return 1;
    }
    // The image goes first; if it cannot be written, the flipbook that refers to it is not
    // attempted. A failure on the flipbook leaves the new image in place.
    if (!writeWhole(imagePath, imageBytes) || !writeWhole(bookPath, writeFlipbook(book))) {
        std::fprintf(stderr, "fb_write: cannot write the output files\n");
        return 1;
    }
    std::printf("%s: %zu pictures of %u x %u, %zu bytes; %s: %zu frames at %g per second\n", imagePath,
                image.frames.size(), image.width, image.height, imageBytes.size(), bookPath, frames.size(),
                static_cast<double>(book.framesPerSecond));
    return 0;
}
