// Post-effect bundles loaded through the resource's own load, from a memory
// file system, with a stub in place of the resource manager: a load either
// fails with nothing kept or gives materials that are found by their names
// and write back to the records read.

#include "engine/core/hash.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/stream.h"
#include "engine/render/material.h"
#include "engine/resource/posteffect_resource.h"
#include "support/memory_filesystem.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace kelvo;

namespace {

ResourceHandle noResource(const Uri&, u32) { return ResourceHandle(); }

fuzz::MemoryFileSystem* s_files = nullptr;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    if (s_files == nullptr) {
        s_files = new fuzz::MemoryFileSystem();
        if (!FileSystemRegistry::setDefault(s_files)) {
            std::abort();
        }
        setMaterialResourceLookup(noResource);
    }
    std::vector<u8> bytes(data, data + size);
    s_files->setFile("fuzz/effects.pfb", bytes.data(), static_cast<u32>(bytes.size()));
    PosteffectResource bundle;
    if (bundle.load("fuzz/effects.pfb", 0)) {
        const u32 n = bundle.getEffectCount();
        if (size == 0 || n > 127 || (static_cast<i8>(bytes[0]) < 1 && n != 0)) {
            std::abort();
        }
        for (u32 i = 0; i < n; ++i) {
            Material* material = bundle.getEffect(i);
            Material* found = bundle.findEffect(material->name().text());
            if (found == nullptr || fnv1aHash(found->name().text()) != fnv1aHash(material->name().text())) {
                std::abort();
            }
            MemoryStream out;
            material->write(out);
        }
    } else if (bundle.getEffectCount() != 0 || bundle.findEffect("overlay") != nullptr) {
        std::abort();
    }
    bundle.unload();
    return 0;
}
