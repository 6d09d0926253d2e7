// Material records as model files and bundles carry them, read with a stub
// resource manager; an accepted record written again reads back the same.

#include "engine/filesystem/stream.h"
#include "engine/render/material.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace kelvo;

namespace {

// Parses the input as a Material and, if it is accepted, writes it, parses that output and writes
// it once more, aborting unless both outputs match. The input is not compared with them, so a
// record may change form on the first pass.
ResourceHandle noResource(const Uri&, u32) { return ResourceHandle(); }

class QuietStream : public MemoryStream {
public:
    QuietStream(u8* block, u32 size) : MemoryStream(block, size, size) {}
    void onReadError(u64) override { ++errors; }
    u32 errors = 0;
};

std::vector<u8> bytesOf(const Material& material) {
    MemoryStream out;
    material.write(out);
    return std::vector<u8>(out.buffer().data(), out.buffer().data() + out.position());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    setMaterialResourceLookup(noResource);
    std::vector<u8> bytes(data, data + size);
    QuietStream stream(bytes.data(), static_cast<u32>(bytes.size()));
    Material material;
    // A read that returns true but reported a stream error counts as rejected, so such a record
    // skips the round trip.
    if (material.read(stream) && stream.errors == 0) {
        std::vector<u8> first = bytesOf(material);
        QuietStream again(first.data(), static_cast<u32>(first.size()));
        Material second;
        if (!second.read(again) || again.errors != 0 || bytesOf(second) != first) {
            std::abort();
        }
    }
    return 0;
}
