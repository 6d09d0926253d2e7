// A model file is read (a variant's source is a fixed cube), then the CPU
// steps of a load run and an instance bound to it runs its pose update twice
// (the second with every bone hidden and culling as it is). Nothing may be
// read or written outside the bytes or arrays held.
#include "engine/core/service.h"
#include "engine/filesystem/stream.h"
#include "engine/render/material_parameter.h"
#include "engine/resource/model_resource.h"
#include "engine/scene/sg_model_instance.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace kelvo;

namespace {

ResourceHandle noResource(const Uri&, u32) { return ResourceHandle(); }

u32 modelType() { return ModelResource::typeRecord()->hash(); }

// A cube of 8 vertices at one transform, made once.
const ResourceHandle& fixedSource() {
    static ResourceHandle s_source = [] {
        auto model = std::make_unique<ModelResource>();
        model->restTransforms.pushBack(mat4Identity());
        model->transformNames.pushBack(String("root"));
        model->transformProperties.pushBack(String(""));
        model->parents.pushBack(-1);
        ModelMesh* mesh = new ModelMesh();
        mesh->transforms.pushBack(0);
        for (u32 i = 0; i < 8; ++i) {
            mesh->vertices.attributes[VA_POSITION].pushBack((i & 1) ? 1.0f : -1.0f);
            mesh->vertices.attributes[VA_POSITION].pushBack((i & 2) ? 1.0f : -1.0f);
            mesh->vertices.attributes[VA_POSITION].pushBack((i & 4) ? 1.0f : -1.0f);
        }
        mesh->vertices.mask = 1;
        model->meshes.pushBack(mesh);
        model->prepareCpu();
        model->setState(Resource::stateLoaded);
        return ResourceHandle::make(model.release(), 1, modelType());
    }();
    return s_source;
}

class FuzzModel : public ModelResource {
protected:
    ResourceHandle resolveSource(const char*) override { return fixedSource(); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    // The culling switch's service lives in the registry for the whole run.
    static const bool s_registry = [] {
        std::atexit([] { ServiceRegistry::destroyAll(); });
        return ServiceRegistry::init();
    }();
    (void)s_registry;
    setMaterialResourceLookup(noResource);
    std::vector<u8> bytes(data, data + size);
    MemoryStream stream(bytes.data(), static_cast<u32>(bytes.size()), static_cast<u32>(bytes.size()));
    auto model = std::make_unique<FuzzModel>();
    if (!model->read(stream, "fuzz.klm")) {
        return 0;
    }
    model->prepareCpu();
    model->setState(Resource::stateLoaded);
    ResourceHandle handle = ResourceHandle::make(model.release(), 2, modelType());
    SGModelInstance* instance = new SGModelInstance();
    instance->addRef();
    if (instance->setModelHandle(handle)) {
        instance->updateNode(0);
        for (u8& visible : instance->boneLocalVisible) {
            visible = 0;
        }
        instance->updateNode(0);
    }
    instance->release();
    return 0;
}
