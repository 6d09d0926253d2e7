// A "KQA " container is parsed with handlers for a few tags, each of which
// reads its whole payload (its length from the chunk header before it).
#include "engine/core/bit_stream.h"
#include "engine/kqa/kqa_container.h"

#include <cstdint>
#include <cstdlib>

using namespace kelvo;

namespace {

void readPayload(const BitStream& stream, u64 payloadBit, void* context) {
    u64 length = stream.readBits(payloadBit - 32, 32);
    if (payloadBit + length > stream.readableBits()) {
        std::abort(); // a payload past the end was handed on
    }
    u32 sum = 0;
    for (u64 at = 0; at < length; at += 32) {
        u32 n = length - at < 32 ? static_cast<u32>(length - at) : 32;
        sum += stream.readBits(payloadBit + at, n);
    }
    *static_cast<u32*>(context) += sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static KqaChunkParser* parser = [] {
        KqaChunkParser* p = new KqaChunkParser();
        p->registerHandler("DATA", readPayload);
        p->registerHandler("VANM", readPayload);
        p->registerHandler("KQA ", readPayload);
        return p;
    }();
    BitStream stream;
    stream.attachRead(data, size);
    u32 sum = 0;
    parser->setContext(&sum);
    parser->parse(stream, "KQA ");
    return 0;
}
