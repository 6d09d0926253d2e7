/*
 * Wraps POSIX threading objects with an initialised flag, so a second init succeeds without effect
 * and destroy before init does nothing. Mutex keeps its holder and lock depth next to the POSIX
 * mutex; the CondVar waits clear and restore both, because the mutex is free while they sleep.
 * Thread::start hands the object itself to entry, which names the new thread and calls run, so the
 * object must outlive the thread.
 */
#include "engine/core/thread.h"

#include "engine/core/log.h"

#include <cerrno>
#include <cstring>

namespace kelvo {

// ---- Mutex

bool Mutex::init(bool recursive) {
    if (m_initialised) {
        return true;
    }
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) {
        return false;
    }
    pthread_mutexattr_settype(&attr, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_DEFAULT);
    bool ok = pthread_mutex_init(&m_mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    m_holder.store(0, std::memory_order_relaxed);
    m_depth = 0;
    m_initialised = ok;
    return ok;
}

void Mutex::lock() {
    pthread_mutex_lock(&m_mutex);
    // m_depth needs no atomic, since it is touched with the mutex held. Only the step from 0 to 1
    // records the holder: two recursive locks give depth 2, and the holder is cleared by the
    // second unlock.
    if (m_depth++ == 0) {
        m_holder.store(Thread::currentId(), std::memory_order_relaxed);
    }
}

void Mutex::unlock() {
    if (m_depth > 0 && --m_depth == 0) {
        // Cleared before the release; afterwards it could erase the record of the next thread to
        // lock.
        m_holder.store(0, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&m_mutex);
}

bool Mutex::isHeldByCaller() const {
    // Relaxed order is enough: a thread sees its own last store, and another thread's id does not
    // match the caller's.
    return m_holder.load(std::memory_order_relaxed) == Thread::currentId();
}

void Mutex::destroy() {
    if (!m_initialised) {
        return;
    }
    u64 holder = m_holder.load(std::memory_order_relaxed);
    if (holder != 0) {
        KELVO_ASSERT(holder == 0, "mutex destroyed while held");
        if (holder != Thread::currentId()) {
            return; // unlocking another thread's mutex is undefined; leave it
        }
        // A recursive mutex must be released once for each lock; unlock lowers m_depth, which ends
        // the loop.
        while (m_depth > 0) {
            unlock();
        }
    }
    // If POSIX refuses, the flag stays set and a later destroy tries again.
    if (pthread_mutex_destroy(&m_mutex) == 0) {
        m_initialised = false;
    }
}

// ---- RwLock

bool RwLock::init() {
    if (m_initialised) {
        return true;
    }
    m_initialised = pthread_rwlock_init(&m_lock, nullptr) == 0;
    return m_initialised;
}

void RwLock::readLock() {
    pthread_rwlock_rdlock(&m_lock);
}

void RwLock::readUnlock() {
    pthread_rwlock_unlock(&m_lock);
}

void RwLock::writeLock() {
    pthread_rwlock_wrlock(&m_lock);
}

void RwLock::writeUnlock() {
    pthread_rwlock_unlock(&m_lock);
}

void RwLock::destroy() {
    if (!m_initialised) {
        return;
    }
    if (pthread_rwlock_destroy(&m_lock) == 0) {
        m_initialised = false;
    }
}

// ---- CondVar

bool CondVar::init(Mutex* mutex) {
    // A repeated init keeps the first mutex, even when given another.
    if (m_initialised) {
        return true;
    }
    m_mutex = mutex;
    m_initialised = pthread_cond_init(&m_cond, nullptr) == 0;
    return m_initialised;
}

void CondVar::signal() {
    pthread_cond_signal(&m_cond);
}

void CondVar::broadcast() {
    pthread_cond_broadcast(&m_cond);
}

// Call with the mutex held and retest the condition in a loop, since POSIX allows wakeups without
// a signal.
void CondVar::wait() {
    // The wait releases the mutex: its holder record follows.
    u32 depth = m_mutex->m_depth;
    // Depth must read 0 while asleep, or the next thread's lock would not record itself as holder.
    m_mutex->m_depth = 0;
    m_mutex->m_holder.store(0, std::memory_order_relaxed);
    pthread_cond_wait(&m_cond, &m_mutex->m_mutex);
    m_mutex->m_holder.store(Thread::currentId(), std::memory_order_relaxed);
    m_mutex->m_depth = depth;
}

timespec condVarDeadline(const timespec& now, u32 seconds, u32 nanoseconds) {
    // For example, 10 s 900000000 ns plus 2 s 300000000 ns sums to 1200000000 ns, so one second
    // carries and the deadline is 13 s 200000000 ns. The wait rejects a nanosecond part of a full
    // second or more.
    u64 nsec = static_cast<u64>(now.tv_nsec) + nanoseconds;
    timespec deadline;
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(seconds) + static_cast<time_t>(nsec / 1000000000u);
    deadline.tv_nsec = static_cast<long>(nsec % 1000000000u);
    return deadline;
}

bool CondVar::timedWait(u32 seconds, u32 nanoseconds) {
    timespec now;
    // The condition variable has default attributes, so its deadlines are measured on this clock;
    // another clock here would give wrong waits.
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return false;
    }
    timespec deadline = condVarDeadline(now, seconds, nanoseconds);
    u32 depth = m_mutex->m_depth;
    m_mutex->m_depth = 0;
    m_mutex->m_holder.store(0, std::memory_order_relaxed);
    int result = pthread_cond_timedwait(&m_cond, &m_mutex->m_mutex, &deadline);
    m_mutex->m_holder.store(Thread::currentId(), std::memory_order_relaxed);
    m_mutex->m_depth = depth;
    // True means woken, not that the condition holds: the caller retests it.
    return result == 0;
}

void CondVar::destroy() {
    if (!m_initialised) {
        return;
    }
    pthread_cond_destroy(&m_cond);
    m_initialised = false;
    m_mutex = nullptr;
}

// ---- Semaphore

bool Semaphore::init(u32 count) {
    if (m_initialised) {
        return true;
    }
    m_initialised = sem_init(&m_sem, 0, count) == 0;
    return m_initialised;
}

void Semaphore::wait() {
    // A signal handler can interrupt the wait; without the retry that would look like a post.
    while (sem_wait(&m_sem) != 0 && errno == EINTR) {
    }
}

void Semaphore::post(u32 n) {
    for (u32 i = 0; i < n; ++i) {
        sem_post(&m_sem);
    }
}

void Semaphore::destroy() {
    if (!m_initialised) {
        return;
    }
    sem_destroy(&m_sem);
    m_initialised = false;
}

// ---- Thread

void threadNameCut(const char* name, char* out) {
    u32 n = 0;
    if (name != nullptr) {
        // n stops at 15 at the latest, so the terminator still fits the 16-byte buffer. An
        // 18-character name keeps its first 15.
        while (n < kThreadNameMax && name[n] != 0) {
            out[n] = name[n];
            ++n;
        }
    }
    out[n] = 0;
}

Thread::Thread(const char* name, Functor* body) : m_name(name != nullptr ? name : ""), m_body(body) {}

Thread::~Thread() {
    // A subclass that overrides run must join in its own destructor, because its part of the
    // object is already gone here.
    if (m_started) {
        join();
    }
    // Only after the join, as the thread may still be inside invoke.
    delete m_body;
}

bool Thread::start() {
    if (m_started) {
        return false;
    }
    if (pthread_create(&m_handle, nullptr, &Thread::entry, this) != 0) {
        return false;
    }
    m_started = true;
    return true;
}

bool Thread::join() {
    if (!m_started) {
        return false;
    }
    int result = pthread_join(m_handle, nullptr);
    if (result == EDEADLK || result == EINVAL) {
        return false; // a thread cannot join itself; the handle stays
    }
    // With the flag cleared, start may be called again on this object.
    m_started = false;
    m_handle = pthread_t{};
    return result == 0;
}

u64 Thread::run() {
    if (m_body != nullptr) {
        m_body->invoke();
    }
    return 0;
}

u64 Thread::currentId() {
    return static_cast<u64>(pthread_self());
}

void* Thread::entry(void* self) {
    Thread* thread = static_cast<Thread*>(self);
    char name[kThreadNameMax + 1];
    threadNameCut(thread->m_name.text(), name);
    pthread_setname_np(pthread_self(), name);
    thread->run();
    return nullptr;
}

} // namespace kelvo
