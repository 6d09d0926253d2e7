// anim_write: writes an animation clip from its text description, or a
// "KQA " container from tagged text chunks.
//
//   anim_write CLIP.txt OUT.anim
//   anim_write --kqa OUT.kqa TAG=TEXT [TAG=TEXT ...]
#include "anim_writer.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Returns the exit status for a wrong command line, so main can return the call itself.
int usage() {
    std::fprintf(stderr,
                 "usage: anim_write CLIP.txt OUT.anim\n"
                 "       anim_write --kqa OUT.kqa TAG=TEXT [TAG=TEXT ...]   (TAG: four characters)\n");
    return 2;
}

// Replaces an existing file. Failure to open shows up in the same final state as a failed write,
// so one result covers both.
bool save(const char* path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv) {
    // With no TAG=TEXT arguments the container holds just its four-byte mark.
    if (argc >= 3 && std::strcmp(argv[1], "--kqa") == 0) {
        std::vector<kelvo::tools::KqaChunkDesc> chunks;
        for (int i = 3; i < argc; ++i) {
            const char* eq = std::strchr(argv[i], '=');
            // The first equals sign must follow exactly four characters, so a tag cannot contain
            // one but the text can: "DATA=a=b" gives tag DATA and payload "a=b".
            if (eq == nullptr || eq - argv[i] != 4) {
                return usage();
            }
            kelvo::tools::KqaChunkDesc chunk;
            std::memcpy(chunk.tag, argv[i], 4);
            // The terminating zero is left out, so "DATA=" gives an empty payload.
            chunk.payload.assign(eq + 1, eq + 1 + std::strlen(eq + 1));
            chunks.push_back(chunk);
        }
        if (!save(argv[2], kelvo::tools::writeKqaContainer(chunks))) {
            std::fprintf(stderr, "anim_write: cannot write %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    if (argc != 3) {
        return usage();
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "anim_write: cannot read %s\n", argv[1]);
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    kelvo::tools::ClipDesc clip;
    std::string error;
    std::vector<unsigned char> bytes;
    // Parsing and writing share one message; the second is skipped when the first fails, so the
    // text printed belongs to the step that failed.
    if (!kelvo::tools::parseClipText(text.str(), &clip, &error) || !kelvo::tools::writeClip(clip, &bytes, &error)) {
        std::fprintf(stderr, "anim_write: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    // The output is opened only once the clip has been encoded, so a bad description leaves an
    // existing file as it was.
    if (!save(argv[2], bytes)) {
        std::fprintf(stderr, "anim_write: cannot write %s\n", argv[2]);
        return 1;
    }
    std::printf("%s: %u frames at %u per second, %zu tracks, %zu vertex tracks, %zu bytes\n", argv[2], clip.frames,
                clip.rate, clip.tracks.size(), clip.vertexTracks.size(), bytes.size());
    return 0;
}
