/*
 * Exercises threads, functors, mutexes, condition variables, reader-writer locks and semaphores
 * with real threads. Tests steer their threads through atomics or through data kept under the
 * mutex in use, and read plain results under that mutex or after a join. Where a thread must be
 * shown to be blocked, the test polls until that named thread sleeps, then checks that it has not
 * got through. Log checks compare with counts taken at the start of the test, so earlier errors
 * don't matter.
 */
#include "engine/core/thread.h"

#include "engine/core/log.h"
#include "support/log_capture.h"

#include "support/threads.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

// Records the name the running thread carries.
class NameProbe {
public:
    u64 body() {
        char name[64] = {};
        // Asks the system for the name of the calling thread, so the result shows what was set on
        // the thread itself and not what the Thread object stores.
        pthread_getname_np(pthread_self(), name, sizeof(name));
        seen = name;
        return 7;
    }
    std::string seen;
};

TEST(ThreadThreads, NamesItselfBeforeRunning) {
    struct Case {
        const char* name;
        const char* carried;
    };
    // The second name is cut to 15 characters, the Linux limit. A new Linux thread inherits its
    // creator's name, so the empty result for null shows that the name is set in that case too.
    const Case cases[] = {
        {"KL_LOAD_Q", "KL_LOAD_Q"},
        {"KL_DEVICE_CAPS_PROBE", "KL_DEVICE_CAPS_"},
        {nullptr, ""},
    };
    for (const Case& c : cases) {
        NameProbe probe;
        {
            Thread thread(c.name, makeFunctor(&probe, &NameProbe::body));
            ASSERT_TRUE(thread.start());
            EXPECT_FALSE(thread.start()) << "a started thread does not start again";
            EXPECT_TRUE(thread.join());
            // A thread can be joined once; the second call reports false instead of joining a
            // handle that is already gone.
            EXPECT_FALSE(thread.join());
        }
        EXPECT_EQ(probe.seen, c.carried);
    }
}

TEST(ThreadThreads, DestructionJoinsAndRunCanBeReplaced) {
    class Counting : public Thread {
    public:
        Counting() : Thread("counting") {}
        u64 run() override {
            // The delay makes a join that returns too early visible: done would still be false.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            done.store(true);
            return 0;
        }
        std::atomic<bool> done{false};
    };
    {
        Counting thread;
        ASSERT_TRUE(thread.start());
        // Joining in the base destructor would be too late for this class: by then done is
        // destroyed and the override is no longer reachable through the virtual call.
        EXPECT_TRUE(thread.join()); // a derived run is joined before its part is gone
        EXPECT_TRUE(thread.done.load());
    }
    bool finished = false;
    {
        class Setter {
        public:
            explicit Setter(bool* flag) : m_flag(flag) {}
            u64 body() {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                *m_flag = true;
                return 0;
            }
            bool* m_flag;
        };
        // Declared before the thread, so it is destroyed after it. The thread's destructor waits
        // for body, which still uses the setter and its flag.
        Setter setter(&finished);
        Thread thread("setter", makeFunctor(&setter, &Setter::body));
        ASSERT_TRUE(thread.start());
    } // the destructor joins
    EXPECT_TRUE(finished);
}

TEST(ThreadThreads, FunctorCallsVirtualMembers) {
    struct Base {
        virtual ~Base() = default;
        virtual u64 value() { return 1; }
    };
    struct Derived : Base {
        u64 value() override { return 2; }
    };
    Derived derived;
    // A pointer to a virtual member still dispatches on the object's real type, so the functor
    // built for Base returns 2. The test owns this functor and deletes it.
    Functor* functor = makeFunctor<Base>(&derived, &Base::value);
    EXPECT_EQ(functor->invoke(), 2u);
    delete functor;
}

TEST(MutexThreads, ExcludesAndNests) {
    Mutex mutex;
    ASSERT_TRUE(mutex.init(false));
    u64 counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                MutexLock hold(mutex);
                // The counter is a plain integer, so only the lock keeps increments from being
                // lost. Four threads with 20000 passes each must give exactly 80000.
                ++counter;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, 80000u);

    Mutex recursive;
    ASSERT_TRUE(recursive.init(true));
    recursive.lock();
    // A recursive mutex counts its locks: the second call returns at once for the owner, and the
    // mutex stays held until the second unlock.
    recursive.lock();
    EXPECT_TRUE(recursive.isHeldByCaller());
    recursive.unlock();
    EXPECT_TRUE(recursive.isHeldByCaller());
    recursive.unlock();
    EXPECT_FALSE(recursive.isHeldByCaller());
}

TEST(MutexThreads, DestroyUnlocksOnlyTheCallersOwnMutex) {
    test::LogCapture capture;
    LogCounts before = logCounts();

    // Held by the caller, recursively: reported, unlocked and destroyed.
    Mutex own;
    ASSERT_TRUE(own.init(true));
    own.lock();
    own.lock();
    own.destroy();
    EXPECT_FALSE(own.isHeldByCaller());
    // Destroying a held mutex logs two errors, and one of them carries the assert text.
    EXPECT_EQ(logCounts().errors, before.errors + 2);
    EXPECT_EQ(capture.countContaining("Assert Failed!"), 1u);
    ASSERT_TRUE(own.init(false)); // destroyed, so it can be made again
    own.lock();
    own.unlock();
    own.destroy();
    EXPECT_EQ(logCounts().errors, before.errors + 2) << "a free mutex is destroyed without a report";

    // Held by another thread: reported and left alone; that thread can
    // still unlock it and it still works.
    Mutex other;
    ASSERT_TRUE(other.init(false));
    // The two flags fix the order: destroy runs only after the holder owns the mutex, and the
    // holder keeps it until the error count has been checked.
    std::atomic<bool> locked{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        other.lock();
        locked.store(true);
        while (!release.load()) {
            std::this_thread::yield();
        }
        other.unlock();
    });
    while (!locked.load()) {
        std::this_thread::yield();
    }
    // The caller doesn't own this mutex, and unlocking another thread's mutex is undefined in
    // POSIX, so it has to be left as it is. The report adds two more errors, four in total.
    other.destroy();
    EXPECT_EQ(logCounts().errors, before.errors + 4);
    release.store(true);
    holder.join();
    other.lock(); // still a valid mutex
    EXPECT_TRUE(other.isHeldByCaller());
    other.unlock();
    other.destroy();
    EXPECT_EQ(logCounts().errors, before.errors + 4);
}

TEST(CondVarThreads, SignalWakesAWaiterAndTimedWaitTimesOut) {
    Mutex mutex;
    ASSERT_TRUE(mutex.init(false));
    CondVar cond;
    // The condition is tied to its mutex here, so the waits below take no mutex argument; the
    // caller must hold that mutex when it waits.
    ASSERT_TRUE(cond.init(&mutex));

    mutex.lock();
    // The arguments are seconds and nanoseconds, so this waits one millisecond.
    EXPECT_FALSE(cond.timedWait(0, 1000000)); // nobody signals: time-out
    EXPECT_TRUE(mutex.isHeldByCaller()) << "the mutex is held again after the wait";
    mutex.unlock();

    bool ready = false;
    bool seen = false;
    std::thread waiter([&] {
        MutexLock hold(mutex);
        // The loop covers both orders. If the signal comes before the waiter gets the mutex, ready
        // is already true and it doesn't wait; if a wait ends without a signal, it checks again.
        while (!ready) {
            cond.wait();
        }
        seen = true;
    });
    {
        MutexLock hold(mutex);
        ready = true;
        cond.signal();
    }
    waiter.join();
    EXPECT_TRUE(seen);
    // The waiter has been joined by now; POSIX leaves destroying a condition that still has
    // waiters undefined.
    cond.destroy();
    mutex.destroy();
}


// Polls until pred holds, for at most ten seconds.
template <typename Pred> bool eventually(Pred pred) { return test::pollUntil(pred, 10.0); }

TEST(CondVarThreads, BroadcastWakesEveryWaiter) {
    Mutex mutex;
    ASSERT_TRUE(mutex.init(false));
    CondVar cond;
    ASSERT_TRUE(cond.init(&mutex));
    bool flag = false;
    u32 waiting = 0;
    std::atomic<u32> woken{0};
    std::atomic<u32> timedOut{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            MutexLock hold(mutex);
            ++waiting;
            while (!flag) {
                // A waiter that only a second wake would reach gives up here.
                if (!cond.timedWait(10, 0)) {
                    timedOut.fetch_add(1);
                    return;
                }
            }
            woken.fetch_add(1);
        });
    }
    // Each waiter holds the mutex from its count until its wait releases it.
    ASSERT_TRUE(eventually([&] {
        MutexLock hold(mutex);
        return waiting == 3;
    }));
    {
        MutexLock hold(mutex);
        // Set under the mutex, so no waiter can test the flag, miss the broadcast and then go to
        // sleep.
        flag = true;
        cond.broadcast();
    }
    for (std::thread& t : waiters) {
        t.join();
    }
    EXPECT_EQ(woken.load(), 3u);
    EXPECT_EQ(timedOut.load(), 0u);
}

TEST(RwLockThreads, ReadersShareAndAWriterExcludes) {
    RwLock lock;
    ASSERT_TRUE(lock.init());
    // What each role has reached; each releases when its go flag is set.
    std::atomic<bool> firstReading{false}, secondReading{false}, writing{false}, lateReading{false};
    std::atomic<bool> releaseFirst{false}, releaseSecond{false}, releaseWriter{false};
    auto until = [](std::atomic<bool>& go) {
        while (!go.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };

    std::thread first([&] {
        ReadLock hold(lock);
        firstReading = true;
        until(releaseFirst);
    });
    ASSERT_TRUE(eventually([&] { return firstReading.load(); }));
    std::thread second([&] {
        ReadLock hold(lock);
        secondReading = true;
        until(releaseSecond);
    });
    EXPECT_TRUE(eventually([&] { return secondReading.load(); })) << "a second reader shares the lock";

    std::thread writer([&] {
        test::nameCurrentThread("kl_test_writer");
        WriteLock hold(lock);
        // The test clears each reader's flag before releasing that reader, so a writer that got in
        // properly finds both false.
        EXPECT_FALSE(firstReading.load() || secondReading.load());
        writing = true;
        until(releaseWriter);
        // Cleared while the write lock is still held, so a reader admitted afterwards can't see a
        // stale true.
        writing = false;
    });
    // Asleep: in the lock's wait, or (wrongly) holding it in its own wait.
    EXPECT_TRUE(test::waitUntilAsleep("kl_test_writer"));
    EXPECT_FALSE(writing.load()) << "the writer waits for the readers";
    // The order matters: releasing the reader first could let the writer in while the flag still
    // reads true.
    firstReading = false;
    releaseFirst = true;
    first.join();
    EXPECT_TRUE(test::waitUntilAsleep("kl_test_writer"));
    EXPECT_FALSE(writing.load()) << "one reader still holds it";
    secondReading = false;
    releaseSecond = true;
    second.join();
    ASSERT_TRUE(eventually([&] { return writing.load(); }));

    std::thread late([&] {
        test::nameCurrentThread("kl_test_late");
        lock.readLock();
        EXPECT_FALSE(writing.load());
        lateReading = true;
        lock.readUnlock();
    });
    // Ends on either outcome, reading or asleep, so a lock that wrongly admits the reader fails on
    // the next line instead of running into the time limit.
    EXPECT_TRUE(test::pollUntil([&] { return lateReading.load() || test::threadAsleep("kl_test_late"); }));
    EXPECT_FALSE(lateReading.load()) << "a reader waits for the writer";
    releaseWriter = true;
    writer.join();
    late.join();
    EXPECT_TRUE(lateReading.load());

    // Both kinds again from one thread, one after the other: nothing is left held.
    lock.writeLock();
    lock.writeUnlock();
    lock.readLock();
    lock.readUnlock();
    lock.destroy();
    lock.destroy(); // harmless when repeated
}

TEST(SemaphoreThreads, PostCountsTokens) {
    Semaphore tokens;
    // Starts without tokens, so the consumer can advance only on what is posted below.
    ASSERT_TRUE(tokens.init(0));
    std::atomic<int> taken{0};
    std::thread consumer([&] {
        for (int i = 0; i < 1000; ++i) {
            tokens.wait();
            taken.fetch_add(1);
        }
    });
    for (int i = 0; i < 100; ++i) {
        // 100 posts of 10 tokens match the consumer's 1000 waits exactly. A lost token would leave
        // the consumer waiting and the join below would not return.
        tokens.post(10);
    }
    consumer.join();
    EXPECT_EQ(taken.load(), 1000);
    tokens.destroy();
}

} // namespace
} // namespace kelvo
