#pragma once
// Writes pipeline state files: the common header (version 1), the six
// counts D, S, A, B, C, E, the string lengths and bytes, then the record
// groups (render states of 148 bytes, records of 44, 8 and 80 bytes).

#include "engine/core/types.h"
#include "engine/render/render_state.h"

#include <string>
#include <vector>

namespace kelvo::tools {

struct PipelineStateSpec {
    std::vector<std::string> strings; // each at most 65535 bytes
    std::vector<RenderState> states;
    std::vector<u8> recordsB; // a multiple of 44 bytes
    std::vector<u8> recordsC; // a multiple of 8 bytes
    std::vector<u8> recordsE; // a multiple of 80 bytes
    // D as written; the default is what the parts take in memory.
    bool hasDataSize = false;
    u32 dataSize = 0;
};

// The bytes the parts take in the loaded block (pointers of 8 bytes).
u64 pipelineStateBlockNeed(const PipelineStateSpec& spec);

std::vector<u8> writePipelineState(const PipelineStateSpec& spec);

} // namespace kelvo::tools
