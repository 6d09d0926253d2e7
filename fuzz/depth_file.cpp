// Depth files come from stories. Each input goes through the decoder and,
// when it decodes, the CPU half of the mesh build over the whole image (the
// vertex and index arrays, without a device); every count must match the
// quads that met the window.

#include "engine/resource/depth_resource.h"
#include "platform/linux/android_log.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace kelvo;

namespace {

void quiet(void*, int, const char*, const char*) {}

// libFuzzer refuses very large allocations; larger meshes are not built.
constexpr u32 kMaxQuads = 1u << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool initialised = []() {
        setAndroidLogHook(&quiet, nullptr);
        return true;
    }();
    (void)initialised;
    DepthImage image;
    const i64 used = decodeDepthFile(data, size, &image, "x.kld");
    if (used < 0) {
        if (image.quads.count() != 0) {
            std::abort();
        }
        return 0;
    }
    if (static_cast<u64>(used) > size || image.width == 0 || image.height == 0 ||
        image.quads.count() > static_cast<u64>(size) * 255 / 10) {
        std::abort();
    }
    if (image.quads.count() > kMaxQuads) {
        return 0;
    }
    Array<u16> vertices;
    Array<u32> indices;
    if (buildDepthMeshArrays(image, 0, 0, image.width, image.height, &vertices, &indices)) {
        if (vertices.count() % 12 != 0 || indices.count() != vertices.count() / 2) {
            std::abort();
        }
        const u32 vertexCount = vertices.count() / 3;
        for (u32 i : indices) {
            if (i >= vertexCount) {
                std::abort();
            }
        }
    } else if (vertices.count() != 0 || indices.count() != 0) {
        std::abort();
    }
    return 0;
}
