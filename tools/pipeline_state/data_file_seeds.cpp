// data_file_seeds CORPUS_DIR: writes the seeds of the pipeline state and font
// file fuzz targets (CORPUS_DIR/pipeline_state/, CORPUS_DIR/font_file/): the
// writers' files and small hand-built ones, each also cut short.
#include "font_writer/font_writer.h"
#include "pipeline_state/pipeline_state_writer.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace kelvo;
using namespace kelvo::tools;

namespace {

// The whole file goes under NAME and its first half under NAME_cut, so one call gives two seeds.
// The first failed write ends the call, which leaves the cut seed unwritten if the whole one
// failed.
bool put(const std::string& dir, const char* name, const std::vector<u8>& bytes) {
    for (int cut = 0; cut < 2; ++cut) {
        std::vector<u8> part = bytes;
        // Half is rounded down: the empty state file is nine 32-bit words, 36 bytes, so its cut
        // copy is 18 bytes and ends in the middle of the fifth word.
        part.resize(cut != 0 ? bytes.size() / 2 : bytes.size());
        const std::string path = dir + "/" + name + (cut != 0 ? "_cut" : "");
        if (!writeFileBytes(path, part)) {
            std::fprintf(stderr, "data_file_seeds: cannot write %s\n", path.c_str());
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: data_file_seeds CORPUS_DIR\n");
        return 2;
    }
    const std::string states = std::string(argv[1]) + "/pipeline_state";
    const std::string fonts = std::string(argv[1]) + "/font_file";
    bool ok = true;

    PipelineStateSpec empty;
    // put stands to the left of &&, so it runs even after an earlier seed has failed; ok only
    // remembers the failure for the exit code.
    ok = put(states, "empty", writePipelineState(empty)) && ok;
    PipelineStateSpec strings;
    strings.strings = {"u_colour", "overlay"};
    ok = put(states, "two_strings", writePipelineState(strings)) && ok;
    PipelineStateSpec full;
    full.strings = {"a", "", "render"};
    full.states.assign(2, defaultRenderState);
    // The fills are whole records: 44 bytes make one B record, 16 bytes two C records and 80 bytes
    // one E record, so the counts written are 1, 2 and 1.
    full.recordsB.assign(44, 0x11);
    full.recordsC.assign(16, 0x22);
    full.recordsE.assign(80, 0x33);
    ok = put(states, "all_groups", writePipelineState(full)) && ok;
    PipelineStateSpec tight = full;
    // hasDataSize makes the writer take dataSize in place of the computed size; the other bytes
    // match the all_groups seed.
    tight.hasDataSize = true;
    tight.dataSize = 0xFFFFFFFFu;
    ok = put(states, "huge_data_size", writePipelineState(tight)) && ok;

    FontFileSpec three;
    three.headerA = 4;
    three.headerB = 3;
    three.glyphs = {{0, 0, 0, 2, 2, 0, 3}, {0, 2, 0, 2, 4, 0, 2}, {0, 0, 2, 1, 1, 0, 1}};
    three.width = 4;
    three.height = 4;
    three.pixels.assign(4 * 4 * 4, 0x80);
    ok = put(fonts, "three_glyphs", writeFontFile(three)) && ok;
    FontFileSpec eight = three;
    eight.bitsPerPixel = 8;
    // The 16 pixels now take one byte each instead of four, so the 64 bytes shrink to 16; the
    // glyphs and the 4 by 4 size stay.
    eight.pixels.resize(16);
    ok = put(fonts, "eight_bit", writeFontFile(eight)) && ok;
    ok = put(fonts, "debug_font_1", writeFontFile(buildDebugFont(1))) && ok;
    return ok ? 0 : 1;
}
