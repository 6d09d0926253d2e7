#pragma once
// Thin wrappers over POSIX threads: mutex, condition variable, semaphore, a
// callable bound to a member function, and a named thread.

#include "engine/core/string.h"
#include "engine/core/types.h"

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <atomic>

namespace kelvo {

// One POSIX mutex, not recursive unless asked. It records the thread that
// holds it (set after lock, cleared before unlock, with a depth for recursive
// locking) so that destroy never unlocks a mutex another thread holds.
class Mutex {
public:
    Mutex() = default;
    ~Mutex() { destroy(); }
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    bool init(bool recursive = false);
    void lock();
    void unlock();
    // Destroying a held mutex is reported as an assertion. When the caller
    // holds it, it is unlocked and destroyed; when another thread does, it is
    // left as it is. Harmless when repeated or before init.
    void destroy();

    bool isHeldByCaller() const;

private:
    friend class CondVar;

    pthread_mutex_t m_mutex{};
    std::atomic<u64> m_holder{0}; // Thread::currentId of the holder, 0 when free
    u32 m_depth = 0;              // lock count of the holder; touched only by it
    bool m_initialised = false;
};

// Locks a mutex for the rest of a scope.
class MutexLock {
public:
    explicit MutexLock(Mutex& mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~MutexLock() { m_mutex.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_mutex;
};

// A POSIX read-write lock: many readers or one writer. Not recursive, and a
// read lock never upgrades: a reader releases it before taking the write lock.
class RwLock {
public:
    RwLock() = default;
    ~RwLock() { destroy(); }
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    bool init();
    void readLock();
    void readUnlock();
    void writeLock();
    void writeUnlock();
    // Harmless when repeated or before init; the lock must be free.
    void destroy();

private:
    pthread_rwlock_t m_lock{};
    bool m_initialised = false;
};

// Holds the read lock for the rest of a scope.
class ReadLock {
public:
    explicit ReadLock(RwLock& lock) : m_lock(lock) { m_lock.readLock(); }
    ~ReadLock() { m_lock.readUnlock(); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

private:
    RwLock& m_lock;
};

// Holds the write lock for the rest of a scope.
class WriteLock {
public:
    explicit WriteLock(RwLock& lock) : m_lock(lock) { m_lock.writeLock(); }
    ~WriteLock() { m_lock.writeUnlock(); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    RwLock& m_lock;
};

// A POSIX condition variable bound to one Mutex, which every wait uses and
// which the caller holds.
class CondVar {
public:
    CondVar() = default;
    ~CondVar() { destroy(); }
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    bool init(Mutex* mutex);
    // Wakes one waiter.
    void signal();
    // Wakes every waiter; for stops and state changes that all of them watch.
    void broadcast();
    void wait();
    // Waits at most until the wall clock (CLOCK_REALTIME) now plus the given
    // time. False on time-out, and at once when the clock cannot be read.
    bool timedWait(u32 seconds, u32 nanoseconds);
    void destroy();

private:
    pthread_cond_t m_cond{};
    Mutex* m_mutex = nullptr;
    bool m_initialised = false;
};

// now plus the given time, with the nanoseconds normalised below one second.
timespec condVarDeadline(const timespec& now, u32 seconds, u32 nanoseconds);

// One unnamed POSIX semaphore, private to the process.
class Semaphore {
public:
    Semaphore() = default;
    ~Semaphore() { destroy(); }
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    bool init(u32 count);
    void wait();
    // Posts n times.
    void post(u32 n = 1);
    void destroy();

private:
    sem_t m_sem{};
    bool m_initialised = false;
};

// A call without arguments that returns u64; a thread's body.
class Functor {
public:
    virtual ~Functor() = default;
    virtual u64 invoke() = 0;
};

// Calls a member function (virtual ones included) on an object.
template <typename T>
class MemberFunctor final : public Functor {
public:
    using Method = u64 (T::*)();
    MemberFunctor(T* object, Method method) : m_object(object), m_method(method) {}
    u64 invoke() override { return (m_object->*m_method)(); }

private:
    T* m_object;
    Method m_method;
};

template <typename T>
Functor* makeFunctor(T* object, u64 (T::*method)()) {
    return new MemberFunctor<T>(object, method);
}

// Thread names hold at most this many characters (the platform's limit).
constexpr u32 kThreadNameMax = 15;

// A named POSIX thread. The new thread first names itself, then calls run,
// which invokes the body. Destroying a started thread joins it, so its owner
// signals the body to finish first.
class Thread {
public:
    // Takes ownership of body (may be null).
    explicit Thread(const char* name = nullptr, Functor* body = nullptr);
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Creates the thread with default attributes; false when it could not be
    // created or is already started.
    bool start();
    // False when not started; otherwise joins and forgets the handle, true
    // when the join succeeded.
    bool join();
    // Invokes the body; returns 0.
    virtual u64 run();

    bool isStarted() const { return m_started; }
    const char* name() const { return m_name.text(); }

    static u64 currentId();

private:
    static void* entry(void* self);

    String m_name;
    Functor* m_body;
    pthread_t m_handle{};
    bool m_started = false;
};

// The name a thread actually carries: name cut to kThreadNameMax characters
// ("" for null). out holds kThreadNameMax + 1 bytes.
void threadNameCut(const char* name, char* out);

} // namespace kelvo
