// Mesh deformer records as model files carry them: read, given the mesh's
// streams, deformed once and skinned over an identity palette on the CPU.
// An accepted record must never read or write out of bounds.
//
// Input: u32 kind, u32 mesh vertex count, u32 mesh attribute mask, then the
// record.

#include "engine/core/math.h"
#include "engine/filesystem/stream.h"
#include "engine/render/mesh_deformer.h"

#include <cstring>
#include <vector>

using namespace kelvo;

namespace {

const Matrix4* identityPalette() {
    static Matrix4 palette[256];
    return palette;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 12 || size > (1u << 20)) {
        return 0;
    }
    u32 head[3];
    std::memcpy(head, data, 12);
    const u32 vertices = head[1] % 4097;
    const u32 mask = head[2] & 0x3FFu;
    MeshDeformer* deformer = MeshDeformer::create(head[0]);
    if (deformer == nullptr) {
        return 0;
    }
    std::vector<u8> bytes(data + 12, data + size);
    MemoryStream stream(bytes.data(), static_cast<u32>(bytes.size()), static_cast<u32>(bytes.size()));
    if (deformer->read(stream)) {
        // The mesh's streams: 4 floats a vertex is enough for every attribute.
        std::vector<f32> values(static_cast<size_t>(vertices) * 4 + 4, 0.5f);
        std::vector<u8> bones(static_cast<size_t>(vertices) * 4 + 4, 1);
        const void* streams[VA_COUNT] = {};
        for (u32 a = 0; a < VA_COUNT; ++a) {
            streams[a] = a == VA_BLEND_INDICES ? static_cast<const void*>(bones.data()) : values.data();
        }
        deformer->setStreams(mask, vertices, streams);
        MeshDeformerInstance* instance = MeshDeformerInstance::createCpuOnly(deformer);
        if (instance != nullptr) {
            setBonePalette(identityPalette());
            instance->skinOnCpu();
            instance->deform();
            setBonePalette(nullptr);
            MeshDeformerInstance::destroy(instance);
        }
    }
    MeshDeformer::destroy(deformer);
    return 0;
}
