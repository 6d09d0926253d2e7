// Pipeline state files come from stories. The input is the whole file: the
// common header, then the body, read from memory as the loader reads it from
// its file. A body that loads must keep every string terminated inside the
// block and every record group inside it.

#include "engine/filesystem/stream.h"
#include "engine/render/render_state.h"
#include "engine/resource/pipeline_state_resource.h"
#include <vector>

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace kelvo;

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFFFFFFu) {
        return 0;
    }
    std::vector<u8> copy(data, data + size);
    MemoryStream stream(copy.data(), static_cast<u32>(size), static_cast<u32>(size));
    PipelineStateResource resource;
    resource.readHeader(stream, 1, 1);
    if (resource.readBody(stream, size)) {
        const u8* begin = resource.block();
        const u8* end = begin + resource.blockSize();
        for (u32 i = 0; i < resource.stringCount(); ++i) {
            const char* text = resource.string(i);
            const u8* at = reinterpret_cast<const u8*>(text);
            check(at >= begin && at + resource.stringLength(i) < end && text[resource.stringLength(i)] == 0);
        }
        RenderState state;
        for (u32 i = 0; i < resource.renderStateCount(); ++i) {
            check(resource.renderState(i, &state));
        }
        if (resource.recordECount() != 0) {
            check(resource.recordE(resource.recordECount() - 1) + PipelineStateResource::kRecordEBytes <= end);
        }
    }
    resource.unload();
    return 0;
}
