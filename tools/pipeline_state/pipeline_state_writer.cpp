/*
 * Turns a spec into file bytes by appending to one vector from front to back. Nine 32-bit words
 * come first, among them the counts and the size that pipelineStateBlockNeed derives from the same
 * spec; the strings and record groups follow in the order of their counts. Callers keep to the
 * limits stated on the spec's fields.
 */
#include "pipeline_state/pipeline_state_writer.h"

#include "engine/core/hash.h"
#include "engine/resource/resource.h"

#include <cstring>

namespace kelvo::tools {

namespace {

// Shifting puts the low byte first whatever the host's byte order: 0x11223344 becomes 44 33 22 11.
void putU32(std::vector<u8>& out, u32 value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<u8>(value >> (8 * i)));
    }
}

} // namespace

u64 pipelineStateBlockNeed(const PipelineStateSpec& spec) {
    u64 need = 0;
    for (const std::string& text : spec.strings) {
        // Two bytes of length, an 8-byte pointer, the text and its terminator: "overlay" needs 2 +
        // 8 + 7 + 1 = 18.
        need += 2 + 8 + text.size() + 1;
    }
    return need + spec.states.size() * sizeof(RenderState) + spec.recordsB.size() + spec.recordsC.size() +
           spec.recordsE.size();
}

std::vector<u8> writePipelineState(const PipelineStateSpec& spec) {
    std::vector<u8> out;
    putU32(out, kResourceHeaderMagic);
    putU32(out, fnv1aHash("PipelineStateResource"));
    putU32(out, 1);
    putU32(out, spec.hasDataSize ? spec.dataSize : static_cast<u32>(pipelineStateBlockNeed(spec)));
    putU32(out, static_cast<u32>(spec.strings.size()));
    putU32(out, static_cast<u32>(spec.states.size()));
    // The spec holds raw bytes, so the record count is the size divided by the record size; it is
    // exact only for whole records.
    putU32(out, static_cast<u32>(spec.recordsB.size() / 44));
    putU32(out, static_cast<u32>(spec.recordsC.size() / 8));
    putU32(out, static_cast<u32>(spec.recordsE.size() / 80));
    for (const std::string& text : spec.strings) {
        const u16 length = static_cast<u16>(text.size());
        out.push_back(static_cast<u8>(length));
        out.push_back(static_cast<u8>(length >> 8));
    }
    for (const std::string& text : spec.strings) {
        // The cut to 16 bits matches the length written above, so the lengths and the bytes stay
        // in step.
        out.insert(out.end(), text.begin(), text.begin() + static_cast<u16>(text.size()));
    }
    for (const RenderState& state : spec.states) {
        u8 bytes[sizeof(RenderState)];
        std::memcpy(bytes, &state, sizeof bytes);
        out.insert(out.end(), bytes, bytes + sizeof bytes);
    }
    out.insert(out.end(), spec.recordsB.begin(), spec.recordsB.end());
    out.insert(out.end(), spec.recordsC.begin(), spec.recordsC.end());
    out.insert(out.end(), spec.recordsE.begin(), spec.recordsE.end());
    return out;
}

} // namespace kelvo::tools
