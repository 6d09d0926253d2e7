/*
 * Keeps every service in one array in creation order and maps the hash of its type name to its
 * array position. getOrCreate fills both; the start, update, pause and resume passes then walk the
 * array forwards, stopAll and destroyAll backwards. Getters work before init, but the passes do
 * nothing until init has run. destroyAll empties the registry, after which init has to come first
 * again.
 */
#include "engine/core/service.h"

#include "engine/core/timer.h"

namespace kelvo {

KELVO_DEFINE_TYPE(IService, "IService", nullptr)

namespace {

// Plain globals, constant-initialised: getters may run from static
// initialisers of other files.
struct RegistryState {
    // Slots are not removed one by one, only nulled during destroyAll, so the positions kept in
    // index stay valid.
    Array<IService*> services;
    HashMap<u32> index;
    GlobalTime* globalTime = nullptr;
    bool initialised = false;
    bool paused = false;
    bool destroying = false;
};

// constinit rejects any run-time initialisation, which could otherwise wipe services registered by
// an earlier static initialiser.
constinit RegistryState s_registry;

} // namespace

IService* ServiceRegistry::find(u32 hash) {
    u32 position = 0;
    if (!s_registry.index.find(hash, &position) || position >= s_registry.services.count()) {
        return nullptr;
    }
    return s_registry.services[position];
}

IService* ServiceRegistry::getOrCreate(const TypeRecord* key, CreateFunction create) {
    if (key == nullptr) {
        return nullptr;
    }
    u32 hash = key->hash();
    u32 position = 0;
    // During destroyAll a nulled slot is returned as null here, so a service already deleted is
    // not created a second time.
    if (s_registry.index.find(hash, &position) && position < s_registry.services.count()) {
        return s_registry.services[position];
    }
    // Services still alive were returned above even during destroyAll; only new ones are refused.
    if (s_registry.destroying || create == nullptr) {
        return nullptr;
    }
    IService* service = create();
    if (service == nullptr) {
        return nullptr;
    }
    // The constructor may itself have registered services; take the position now.
    position = s_registry.services.count();
    // If creating A fetches B, B gets position 0 and A position 1, so B starts before A and is
    // destroyed after it.
    s_registry.services.pushBack(service);
    s_registry.index.insert(hash, position);
    return service;
}

bool ServiceRegistry::init() {
    if (s_registry.initialised) {
        return true;
    }
    s_registry.globalTime = getGlobalTime();
    s_registry.initialised = true;
    return true;
}

bool ServiceRegistry::startAll() {
    if (!s_registry.initialised) {
        return false;
    }
    bool ok = true;
    // Re-read the count: a start may create further services.
    for (u32 i = 0; i < s_registry.services.count(); ++i) {
        if (IService* service = s_registry.services[i]) {
            // The call stands left of && so that it runs even when ok is already false.
            ok = service->start() && ok;
        }
    }
    return ok;
}

void ServiceRegistry::updateAll() {
    if (!s_registry.initialised) {
        return;
    }
    // The paused flag is not consulted, so services are updated while paused too.
    for (u32 i = 0; i < s_registry.services.count(); ++i) {
        if (IService* service = s_registry.services[i]) {
            service->update();
        }
    }
}

bool ServiceRegistry::pauseAll() {
    if (!s_registry.initialised) {
        return false;
    }
    if (s_registry.paused) {
        return true;
    }
    bool ok = true;
    for (u32 i = 0; i < s_registry.services.count(); ++i) {
        if (IService* service = s_registry.services[i]) {
            ok = service->pause() && ok;
        }
    }
    // Set even when a service failed, so a repeated pauseAll does not try again.
    s_registry.paused = true;
    return ok;
}

bool ServiceRegistry::resumeAll() {
    if (!s_registry.initialised) {
        return false;
    }
    if (!s_registry.paused) {
        return true;
    }
    bool ok = true;
    for (u32 i = 0; i < s_registry.services.count(); ++i) {
        if (IService* service = s_registry.services[i]) {
            ok = service->resume() && ok;
        }
    }
    s_registry.paused = false;
    return ok;
}

bool ServiceRegistry::stopAll() {
    if (!s_registry.initialised) {
        return true;
    }
    bool ok = true;
    // Counts from count down to 1 and indexes i - 1, because an unsigned i cannot go below 0 to
    // end the loop.
    for (u32 i = s_registry.services.count(); i > 0; --i) {
        if (IService* service = s_registry.services[i - 1]) {
            ok = service->stop() && ok;
        }
    }
    s_registry.paused = false;
    return ok;
}

void ServiceRegistry::destroyAll() {
    if (!s_registry.initialised) {
        return;
    }
    s_registry.destroying = true;
    for (u32 i = s_registry.services.count(); i > 0; --i) {
        IService* service = s_registry.services[i - 1];
        // Null the slot first: a destructor that fetches this service again
        // finds nothing rather than a half-destroyed object.
        s_registry.services[i - 1] = nullptr;
        delete service;
    }
    // The array is released only after the loop, so destructors can still look up services created
    // earlier.
    s_registry.services.release();
    s_registry.index.release();
    s_registry.globalTime = nullptr;
    s_registry.initialised = false;
    s_registry.paused = false;
    s_registry.destroying = false;
}

bool ServiceRegistry::isInitialised() { return s_registry.initialised; }
bool ServiceRegistry::isPaused() { return s_registry.paused; }
u32 ServiceRegistry::count() { return s_registry.services.count(); }

IService* ServiceRegistry::at(u32 position) {
    return position < s_registry.services.count() ? s_registry.services[position] : nullptr;
}

GlobalTime* ServiceRegistry::globalTime() { return s_registry.globalTime; }

} // namespace kelvo
