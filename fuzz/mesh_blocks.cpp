// The first byte picks copies 1 to 4; the rest is attached with its length
// and decoded as a vertex block (at most 65,536 vertices in all copies), then,
// from where that ended, as an index block. Every array is exactly as long as
// its count says (ASan catches a write past it), a bad block leaves nothing
// behind, and every blend index fits in 8 bits.

#include "engine/core/bit_stream.h"
#include "engine/kqa/mesh_codec.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace kelvo;

namespace {

constexpr u32 kVertexLimit = 65536;
constexpr u32 kIndexLimit = 3 * 65536;

#define check(ok) checkAt(ok, __LINE__)
void checkAt(bool ok, int line) {
    if (!ok) {
        std::fprintf(stderr, "check failed at line %d\n", line);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    u32 copies = 1 + data[0] % 4;
    BitStream in;
    in.attachRead(data + 1, size - 1);

    VertexAttributeSet mesh;
    u64 end = 0;
    u32 count = decodeVertexStreams(in, mesh, copies, kVertexLimit, 0, &end);
    if (count == kBadVertexBlock || count == 0) {
        check(mesh.mask == 0);
        for (u32 a = 0; a < VA_COUNT; ++a) {
            check(mesh.attributes[a].isEmpty());
        }
    } else {
        check(static_cast<u64>(count) * copies <= kVertexLimit);
        check((mesh.mask & ~0x3FFu) == 0);
        for (u32 a = 0; a < VA_COUNT; ++a) {
            u32 expected = (mesh.mask & (1u << a)) != 0 ? count * copies * vertexAttributeComponents(a) : 0;
            check(mesh.attributes[a].count() == expected);
        }
        if ((mesh.mask & (1u << VA_BLEND_INDICES)) != 0) {
            const Array<f32>& blend = mesh.attributes[VA_BLEND_INDICES];
            for (u32 i = 0; i < count * 4; ++i) {
                check(blend[i] >= 0.0f && blend[i] <= 255.0f);
            }
        }
    }

    u32 indexCount = 0;
    u16* indices = decodeIndexStream(in, &indexCount, copies, kIndexLimit, end);
    if (indices == nullptr) {
        check(indexCount == 0 || indexCount == kBadIndexBlock);
    } else {
        check(indexCount != 0 && static_cast<u64>(indexCount) * copies <= kIndexLimit);
        // Touch the whole array: its length is what the count promised.
        u32 sum = 0;
        for (u64 i = 0; i < static_cast<u64>(indexCount) * copies; ++i) {
            sum += indices[i];
        }
        (void)sum;
        delete[] indices;
    }
    return 0;
}
