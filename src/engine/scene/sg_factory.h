#pragma once
// Factories that build a default node or component from nothing but the
// FNV-1a hash of its type name, and the two services that keep them. Each
// factory is one static object, made on its first registration and kept for
// the process; a new service registers the same objects again.

#include "engine/core/hashmap.h"
#include "engine/core/service.h"
#include "engine/core/types.h"

namespace kelvo {

class SGComponent;
class SGNode;

// Slot order: destructors, create.
class SGNodeFactory {
public:
    virtual ~SGNodeFactory() = default;
    // A new default instance, owned by the caller (no name, no parent, no
    // scene, no reference).
    virtual SGNode* create() = 0;
};

class SGComponentFactory {
public:
    virtual ~SGComponentFactory() = default;
    virtual SGComponent* create() = 0;
};

template <typename T>
class TypedNodeFactory final : public SGNodeFactory {
public:
    SGNode* create() override { return new T(); }
};

template <typename T>
class TypedComponentFactory final : public SGComponentFactory {
public:
    SGComponent* create() override { return new T(); }
};

// Registers "SGTransform", then "SGModelInstance", at construction.
class SGNodeFactoryService : public IService {
public:
    KELVO_DECLARE_TYPE();

    SGNodeFactoryService();
    // Frees the buckets; the factories stay.
    ~SGNodeFactoryService() override;

    // Files factory under key, replacing a factory filed there before.
    void registerFactory(u32 key, SGNodeFactory* factory);
    // The factory filed under key, or null.
    SGNodeFactory* lookup(u32 key) const;
    // T's static factory under the hash of T's type record.
    template <typename T>
    void registerType() {
        static TypedNodeFactory<T> s_factory;
        registerFactory(T::typeRecord()->hash(), &s_factory);
    }

    SGNodeFactoryService(const SGNodeFactoryService&) = delete;
    SGNodeFactoryService& operator=(const SGNodeFactoryService&) = delete;

private:
    HashMap<SGNodeFactory*> m_factories;
};

// Empty: the engine has no component that a record can name.
class SGComponentFactoryService : public IService {
public:
    KELVO_DECLARE_TYPE();

    SGComponentFactoryService();
    ~SGComponentFactoryService() override;

    void registerFactory(u32 key, SGComponentFactory* factory);
    SGComponentFactory* lookup(u32 key) const;

    SGComponentFactoryService(const SGComponentFactoryService&) = delete;
    SGComponentFactoryService& operator=(const SGComponentFactoryService&) = delete;

private:
    HashMap<SGComponentFactory*> m_factories;
};

// Get-or-create.
SGNodeFactoryService* getSGNodeFactoryService();
SGComponentFactoryService* getSGComponentFactoryService();

} // namespace kelvo
