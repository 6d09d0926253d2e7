// anim_fuzz_seeds CORPUS_DIR: writes the seeds of the animation-file and KQA
// container fuzz targets (CORPUS_DIR/anim_file/, CORPUS_DIR/kqa_container/):
// the writer's clips and the hand-built fixtures, each also cut short.
#include "anim_writer.h"
#include "support/anim_bytes.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

using namespace kelvo;

namespace {

// Writes each seed twice: whole, and cut to the first half of its bytes under the same name with
// "_cut" added. The directory must already exist, because opening a file does not create it.
bool put(const std::string& dir, const char* name, const std::vector<u8>& bytes) {
    for (int cut = 0; cut < 2; ++cut) {
        std::string path = dir + "/" + name + (cut != 0 ? "_cut" : "");
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        size_t n = cut != 0 ? bytes.size() / 2 : bytes.size();
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(n));
        if (!out) {
            std::fprintf(stderr, "anim_fuzz_seeds: cannot write %s\n", path.c_str());
            return false;
        }
    }
    return true;
}

// Uses each kind of statement the parser knows. The number of IDs after an attribute's kind
// matters: kind 0 has four here, kind 1 three and kind 2 just one.
const char* kClipText = R"(clip 40 20
track root
  position 0 0 0 0
  position 39 0 1 0
  rotation 0 0 0 0 1
  rotation 20 0 0.7071068 0 0.7071068
  scale 0 1 1 1
  visible 0 1
  visible 30 0
track ns:arm
  position 0 1 0 0 1
  attribute real 0 Body u_alpha 0 0
    key 0 0
    key 39 1
  attribute int 1 Body u_level 2
    key 0 0
    key 10 3
  attribute uint 2 u_flag
    key 5 1
vertex Body 2 0.01
  frame 0 0 0 1 0 0
  frame 0 0.5 0 1 0.5 0
  frame 0 1 0 1 1 0
  hide 1
)";

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: anim_fuzz_seeds CORPUS_DIR\n");
        return 2;
    }
    std::string anim = std::string(argv[1]) + "/anim_file";
    std::string kqa = std::string(argv[1]) + "/kqa_container";
    // Every later step is guarded by ok, so after the first failure nothing more is written and
    // the run ends with status 1.
    bool ok = put(anim, "hand_root", test::handBuiltRootFile().bytes);
    ok = ok && put(anim, "hand_vertex", test::handBuiltVertexFile().bytes);

    tools::ClipDesc clip;
    std::string error;
    std::vector<u8> bytes;
    if (!tools::parseClipText(kClipText, &clip, &error) || !tools::writeClip(clip, &bytes, &error)) {
        std::fprintf(stderr, "anim_fuzz_seeds: %s\n", error.c_str());
        return 1;
    }
    ok = ok && put(anim, "writer_clip", bytes);

    tools::ClipDesc grid;
    // Vertex streams are packed in blocks of 16 frames, so 20 frames give one full block and one
    // short block of 4.
    grid.frames = 20;
    grid.rate = 10;
    tools::VertexTrackDesc track;
    track.name = "Body";
    track.vertexCount = 4;
    track.tolerance = 0.005f;
    for (u32 f = 0; f < 20; ++f) {
        std::vector<f32> frame;
        for (u32 v = 0; v < 4; ++v) {
            frame.push_back(static_cast<f32>(v));
            // x stays the same in every frame, y moves differently for each vertex and z is shared
            // by all four, so the three components produce deltas of different kinds.
            frame.push_back(std::sin(0.4f * f + v));
            frame.push_back(-0.1f * f);
        }
        track.frames.push_back(frame);
    }
    grid.vertexTracks.push_back(track);
    // The grid took a copy of the track, so the same data can be renamed, flagged and added again.
    track.name = "ns:Head";
    track.flags = kVertexTrackNoInterpolation;
    grid.vertexTracks.push_back(track);
    ok = ok && tools::writeClip(grid, &bytes, &error) && put(anim, "writer_grid", bytes);

    // Copies exactly four tag characters. A bit count of 0 stands for the whole payload.
    auto chunk = [](const char* tag, std::vector<u8> payload, u32 bits) {
        tools::KqaChunkDesc c;
        std::copy(tag, tag + 4, c.tag);
        c.payload = payload;
        c.payloadBits = bits;
        return c;
    };
    ok = ok && put(kqa, "magic", tools::writeKqaContainer({}));
    // The second chunk has 12 bits, so the chunk after it starts in the middle of a byte.
    ok = ok && put(kqa, "chunks",
                   tools::writeKqaContainer({chunk("DATA", {}, 0), chunk("SKIP", {0xFF, 0x0F}, 12),
                                             chunk("DATA", {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0),
                                             chunk("VANM", {0xAA}, 5)}));
    if (!ok) {
        std::fprintf(stderr, "anim_fuzz_seeds: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
