/*
 * Keeps two maps from type-name hashes to factories, one for nodes and one for components. The
 * node service fills its map while it is constructed, the component service starts empty. Both
 * maps hold bare pointers, so a registered factory must live as long as a lookup can return it.
 */
#include "engine/scene/sg_factory.h"

#include "engine/scene/sg_model_instance.h"
#include "engine/scene/sg_node.h"

namespace kelvo {

KELVO_DEFINE_TYPE(SGNodeFactoryService, "SGNodeFactoryService", IService::typeRecord())
KELVO_DEFINE_TYPE(SGComponentFactoryService, "SGComponentFactoryService", IService::typeRecord())

SGNodeFactoryService::SGNodeFactoryService() : m_factories(kDefaultBucketCount) {
    registerType<SGTransform>();
    registerType<SGModelInstance>();
}

// The factories are not deleted: registerType files the addresses of function-local statics, which
// must never be passed to delete.
SGNodeFactoryService::~SGNodeFactoryService() { m_factories.release(); }

void SGNodeFactoryService::registerFactory(u32 key, SGNodeFactory* factory) { m_factories.insert(key, factory); }

SGNodeFactory* SGNodeFactoryService::lookup(u32 key) const {
    SGNodeFactory* factory = nullptr;
    // The return value of find decides, so an unknown key gives null and callers have to test for
    // it before calling create.
    return m_factories.find(key, &factory) ? factory : nullptr;
}

SGComponentFactoryService::SGComponentFactoryService() : m_factories(kDefaultBucketCount) {}

SGComponentFactoryService::~SGComponentFactoryService() { m_factories.release(); }

void SGComponentFactoryService::registerFactory(u32 key, SGComponentFactory* factory) {
    m_factories.insert(key, factory);
}

SGComponentFactory* SGComponentFactoryService::lookup(u32 key) const {
    SGComponentFactory* factory = nullptr;
    return m_factories.find(key, &factory) ? factory : nullptr;
}

SGNodeFactoryService* getSGNodeFactoryService() { return ServiceRegistry::get<SGNodeFactoryService>(); }

SGComponentFactoryService* getSGComponentFactoryService() {
    return ServiceRegistry::get<SGComponentFactoryService>();
}

} // namespace kelvo
