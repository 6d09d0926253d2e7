/*
 * Maps the hash of a type name to the object that can build that type, so a caller holding just
 * the number can get a new resource. The constructor fills the map through registerType, which
 * hands one static factory per type to registerFactory; find does the lookup, and
 * ResourceManager::getResource then calls create. Nothing here takes a lock, so registration has
 * to be finished before other threads look types up.
 */
#include "engine/resource/resource_factory.h"

#include "engine/resource/anim_resource.h"
#include "engine/resource/audio_resource.h"
#include "engine/resource/depth_resource.h"
#include "engine/resource/flipbook_image.h"
#include "engine/resource/flipbook_resource.h"
#include "engine/resource/font_resource.h"
#include "engine/resource/model_resource.h"
#include "engine/resource/particle_system_resource.h"
#include "engine/resource/pipeline_state_resource.h"
#include "engine/resource/posteffect_resource.h"
#include "engine/resource/shader_resource.h"
#include "engine/resource/texture_resource.h"
#include "engine/resource/video_cube_resource.h"

namespace kelvo {

KELVO_DEFINE_TYPE(ResourceFactoryService, "ResourceFactoryService", IService::typeRecord())

ResourceFactoryService::ResourceFactoryService() : m_factories(kDefaultBucketCount) {
    // Each type joins here, at its place, as it is built: AudioResource,
    // TextureResource, BorderPaddedTextureResource, ModelResource,
    // AnimResource, FontResource, ParticleSystemResource, ShaderResource,
    // FlipbookResource, FBImageResource, VideoCubeResource, DepthResource,
    // PosteffectResource, PipelineStateResource.
    registerType<AudioResource>();
    registerType<TextureResource>();
    registerType<BorderPaddedTextureResource>();
    registerType<ModelResource>();
    registerType<AnimResource>();
    registerType<FontResource>();
    registerType<ParticleSystemResource>();
    registerType<ShaderResource>();
    registerType<FlipbookResource>();
    registerType<FBImageResource>();
    registerType<VideoCubeResource>();
    registerType<DepthResource>();
    registerType<PosteffectResource>();
    registerType<PipelineStateResource>();
}

ResourceFactoryService::~ResourceFactoryService() = default;

void ResourceFactoryService::registerFactory(u32 typeHash, ResourceFactory* factory) {
    // Just the pointer is filed, so a factory passed in directly has to outlive every later find
    // of its hash.
    m_factories.insert(typeHash, factory);
}

ResourceFactory* ResourceFactoryService::find(u32 typeHash) const {
    ResourceFactory* factory = nullptr;
    // A hash nobody registered gives null, which getResource answers with a null handle.
    return m_factories.find(typeHash, &factory) ? factory : nullptr;
}

ResourceFactoryService* getResourceFactoryService() {
    return ServiceRegistry::get<ResourceFactoryService>();
}

} // namespace kelvo
