#pragma once
// The factories that make an empty, unloaded resource from nothing but the
// FNV-1a hash of its type name, and the service that keeps them.

#include "engine/core/hashmap.h"
#include "engine/core/service.h"
#include "engine/core/types.h"

namespace kelvo {

class Resource;

// Slot order: destructors, create.
class ResourceFactory {
public:
    virtual ~ResourceFactory() = default;
    // A new resource in state 2, or null.
    virtual Resource* create() = 0;
};

// The factory of type T (default-constructible, with a type record).
template <typename T>
class TypedResourceFactory final : public ResourceFactory {
public:
    Resource* create() override { return new T(); }
};

// No lock: filled on the engine's thread at creation (and by tests before any
// load runs); looked up from any thread afterwards.
class ResourceFactoryService : public IService {
public:
    KELVO_DECLARE_TYPE();

    // Registers every resource type the engine has, in its fixed order.
    ResourceFactoryService();
    // Frees the map; the factories stay for the life of the process.
    ~ResourceFactoryService() override;

    // Files factory under typeHash, replacing a factory filed there before.
    void registerFactory(u32 typeHash, ResourceFactory* factory);
    // Files T's factory (one object per type, made on first registration and
    // kept for the process) under the hash of T's type record.
    template <typename T>
    void registerType() {
        static TypedResourceFactory<T> s_factory;
        registerFactory(T::typeRecord()->hash(), &s_factory);
    }
    // The factory filed under typeHash, or null.
    ResourceFactory* find(u32 typeHash) const;

    ResourceFactoryService(const ResourceFactoryService&) = delete;
    ResourceFactoryService& operator=(const ResourceFactoryService&) = delete;

private:
    HashMap<ResourceFactory*> m_factories;
};

// The service, created on first use (with every type registered).
ResourceFactoryService* getResourceFactoryService();

} // namespace kelvo
