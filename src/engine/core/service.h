#pragma once
// Services: long-lived subsystems that live from play to stop, kept by the
// process-wide registry, found by the FNV-1a hash of their type name, and
// started, updated, paused and resumed in creation order, stopped and
// destroyed in reverse.

#include "engine/core/array.h"
#include "engine/core/hashmap.h"
#include "engine/core/typerecord.h"
#include "engine/core/types.h"

namespace kelvo {

class GlobalTime;

// Slot order: getType, destructors, start, update, pause, resume, stop.
class IService {
public:
    // Each service answers with its own record (parent "IService").
    virtual const TypeRecord* getType() const { return typeRecord(); }
    virtual ~IService() = default;
    virtual bool start() { return true; }
    virtual void update() {}
    virtual bool pause() { return true; }
    virtual bool resume() { return true; }
    // Services that own threads or queues stop them here.
    virtual bool stop() { return true; }

    // The root record "IService", without a parent.
    static const TypeRecord* typeRecord();
};

// One per process; no lock. Driven from the engine's thread; services are
// never created from two threads at once. Worker threads may fetch services
// that already exist.
class ServiceRegistry {
public:
    using CreateFunction = IService* (*)();

    // Get-or-create under key's hash. A create that yields null registers
    // nothing and gives null; so does any getter while destroyAll runs.
    static IService* getOrCreate(const TypeRecord* key, CreateFunction create);

    // The service registered under hash, or null. Never creates.
    static IService* find(u32 hash);

    // Get-or-create a T under T's own record.
    template <typename T>
    static T* get() {
        return static_cast<T*>(getOrCreate(T::typeRecord(), []() -> IService* { return new T(); }));
    }

    // Creates GlobalTime unless present; true.
    static bool init();
    // False before init; else start() of every service, each called even
    // after another failed; true only when all succeeded.
    static bool startAll();
    static void updateAll();
    // Idempotent: a second pause (or a resume without a pause) calls nothing.
    static bool pauseAll();
    static bool resumeAll();
    // True without calls before init; else stop() of every service in
    // reverse order, whatever each returns; clears the paused state.
    static bool stopAll();
    // When initialised: deletes every service, last first, then forgets them
    // all; the registry returns to its state at load.
    static void destroyAll();

    static bool isInitialised();
    static bool isPaused();
    static u32 count();
    // The service at a position in creation order (null once destroyed).
    static IService* at(u32 position);
    static GlobalTime* globalTime();
};

} // namespace kelvo
