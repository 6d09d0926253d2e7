/*
 * Runs JobQueue with real threads, using jobs whose execute step can be held so that a test
 * decides when the worker is busy. A submitted job executes on the worker, its completion is
 * queued, and complete runs on the thread that drains; the last test turns this posting off. One
 * worker takes the jobs in order, so once a later job has entered execute, the earlier ones have
 * been executed and posted. The counters are atomics because the test thread reads them while the
 * worker runs.
 */
#include "engine/core/job_queue.h"

#include "support/log_capture.h"
#include "support/threads.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

// The predicate can be called many times, so one with side effects, such as the one in drainUntil,
// has to add up its results across calls.
template <typename Predicate> bool waitFor(Predicate done) { return test::pollUntil(done, 60.0); }

// A job reaches state 3 just before its completion is queued: drain until
// count completions have come.
bool drainUntil(JobQueue& queue, u32 count) {
    u32 drained = 0;
    return waitFor([&] {
        drained += queue.drainCompletions();
        // Waiting ends at count or more, but the result is true only for exactly count. With count
        // 1, a single drain that returns 2 ends the wait and still fails.
        return drained >= count;
    }) && drained == count;
}

using test::currentThreadName;

// Records where and how often each step ran; execute can be held until
// released.
class ProbeJob : public Job {
public:
    // Returns twice the argument, so a job submitted with 10 completes with 20. The thread id and
    // name are stored before entered is set, so a test that has seen entered can rely on both.
    u32 execute(u64 arg) override {
        executeThread.store(Thread::currentId());
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            executeThreadName = currentThreadName();
        }
        entered.store(true);
        // A held job keeps the worker here, and stopping the queue waits for it. A test must clear
        // hold before it drains for this job or stops the queue from its own thread.
        while (hold.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        // Counted after the hold, so a job that has entered but is still held reads 0 here.
        executes.fetch_add(1);
        // The jobs of a test share one vector and one mutex. Both pointers must be set together,
        // as orderMutex is dereferenced whenever order is set.
        if (order != nullptr) {
            std::lock_guard<std::mutex> lock(*orderMutex);
            order->push_back(this);
        }
        return static_cast<u32>(arg * 2);
    }
    void complete(u32 result) override {
        completeThread.store(Thread::currentId());
        lastResult.store(result);
        completes.fetch_add(1);
        // No lock here: the test that sets this vector drains on its own thread, which is also the
        // one that reads it.
        if (completions != nullptr) {
            completions->push_back(this);
        }
    }
    void cancel() override { cancels.fetch_add(1); }

    // Takes the same mutex as execute, because a string cannot be read while another thread
    // assigns it.
    std::string threadName() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return executeThreadName;
    }

    std::atomic<bool> hold{false};
    std::atomic<bool> entered{false};
    std::atomic<int> executes{0};
    std::atomic<int> completes{0};
    std::atomic<int> cancels{0};
    std::atomic<u32> lastResult{0};
    std::atomic<u64> executeThread{0};
    std::atomic<u64> completeThread{0};
    std::vector<ProbeJob*>* order = nullptr;
    std::mutex* orderMutex = nullptr;
    std::vector<ProbeJob*>* completions = nullptr; // filled on the draining thread

private:
    std::mutex m_mutex;
    std::string executeThreadName;
};

TEST(JobQueueThreads, JobsRunInOrderOnTheNamedWorkerAndCompleteOnTheDrainer) {
    JobQueue queue("KL_LOAD_Q");
    // Draining before the first submission is allowed and must not start the worker, which the
    // next line checks.
    EXPECT_EQ(queue.drainCompletions(), 0u) << "never started";
    EXPECT_FALSE(queue.isStarted());

    std::vector<ProbeJob*> order;
    std::mutex orderMutex;
    std::vector<ProbeJob*> completed;
    ProbeJob jobs[3];
    for (ProbeJob& job : jobs) {
        job.order = &order;
        job.orderMutex = &orderMutex;
        job.completions = &completed;
    }
    for (u64 i = 0; i < 3; ++i) {
        EXPECT_TRUE(queue.submit(&jobs[i], 10 + i, false, false));
        EXPECT_EQ(jobs[i].queue(), &queue);
    }
    EXPECT_TRUE(queue.isStarted());
    // Once the worker holds a fourth job, the three completions are queued.
    ProbeJob sentinel;
    sentinel.hold.store(true);
    queue.submit(&sentinel, 0, false, false);
    ASSERT_TRUE(waitFor([&] { return sentinel.entered.load(); }));

    // The sentinel is still held in execute, so it is not among the three. The second drain
    // returns 0 because a completion is handed out once.
    EXPECT_EQ(queue.drainCompletions(), 3u);
    EXPECT_EQ(queue.drainCompletions(), 0u);
    // The vector can be read without its mutex: its three writers finished before the sentinel
    // entered, and the sentinel has no order pointer.
    ASSERT_EQ(order.size(), 3u);
    ASSERT_EQ(completed.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(order[i], &jobs[i]);
        EXPECT_EQ(completed[i], &jobs[i]);
        EXPECT_EQ(jobs[i].executes.load(), 1);
        EXPECT_EQ(jobs[i].completes.load(), 1);
        // Arguments 10, 11 and 12 give 20, 22 and 24, which shows that each job got its own
        // argument and its own result.
        EXPECT_EQ(jobs[i].lastResult.load(), 2u * (10 + i));
        EXPECT_EQ(jobs[i].state(), Job::stateDone);
        EXPECT_EQ(jobs[i].threadName(), "KL_LOAD_Q");
        EXPECT_NE(jobs[i].executeThread.load(), Thread::currentId());
        EXPECT_EQ(jobs[i].completeThread.load(), Thread::currentId());
    }
    sentinel.hold.store(false);
    // The sentinel's completion is drained first, so that stop finds nothing to cancel and returns
    // 0.
    ASSERT_TRUE(drainUntil(queue, 1));
    EXPECT_EQ(queue.stop(), 0u);
    EXPECT_FALSE(queue.isStarted());
}

TEST(JobQueueThreads, SubmitWithDrainCompletesWhatIsReady) {
    JobQueue queue("KL_SCREENSHOT_Q");
    ProbeJob first;
    ProbeJob second;
    ProbeJob third;
    queue.submit(&first, 1, false, false);
    second.hold.store(true);
    queue.submit(&second, 2, false, false);
    ASSERT_TRUE(waitFor([&] { return second.entered.load(); })); // first's completion is queued
    // The fourth argument makes submit drain on the calling thread. First is already posted and
    // completes inside this call, while second is still held and keeps its count of 0.
    queue.submit(&third, 3, false, true);
    EXPECT_EQ(first.state(), Job::stateDone);
    EXPECT_EQ(first.completes.load(), 1);
    EXPECT_EQ(second.completes.load(), 0);
    second.hold.store(false);
    // Second and third are left. They must be drained before the test ends: locals are destroyed
    // in reverse order, so the jobs go before the queue, whose destructor would otherwise cancel
    // jobs that no longer exist.
    ASSERT_TRUE(drainUntil(queue, 2));
    EXPECT_EQ(third.state(), Job::stateDone);
}

TEST(JobQueueThreads, SynchronousJobRunsOnTheCallerBesideABlockedWorker) {
    JobQueue queue("KL_KAUX_EVENT_Q");
    ProbeJob sync;
    // With the third argument true, execute and complete both run inside submit, so the state is
    // done on return and nothing has to be drained. The result is 4 * 2 = 8.
    EXPECT_TRUE(queue.submit(&sync, 4, true, false));
    EXPECT_EQ(sync.state(), Job::stateDone);
    EXPECT_EQ(sync.executeThread.load(), Thread::currentId());
    EXPECT_EQ(sync.completeThread.load(), Thread::currentId());
    EXPECT_EQ(sync.lastResult.load(), 8u);
    EXPECT_TRUE(queue.isStarted()) << "the worker starts anyway";

    // The worker is busy with a job that does not return yet; a synchronous
    // job does not wait for it.
    ProbeJob blocked;
    blocked.hold.store(true);
    queue.submit(&blocked, 0, false, false);
    ASSERT_TRUE(waitFor([&] { return blocked.entered.load(); }));
    ProbeJob beside;
    EXPECT_TRUE(queue.submit(&beside, 5, true, false));
    EXPECT_EQ(beside.state(), Job::stateDone);
    EXPECT_EQ(blocked.state(), Job::stateExecuting);
    blocked.hold.store(false);
    // Only the blocked job posts a completion. The two synchronous ones completed inside submit,
    // so the drain must count 1 although three jobs completed in all.
    ASSERT_TRUE(drainUntil(queue, 1));
    EXPECT_EQ(sync.completes.load() + beside.completes.load() + blocked.completes.load(), 3);
}

TEST(JobQueueThreads, RacingFirstSubmissionsStartOneWorker) {
    const int kThreads = 4;
    const int kJobsEach = 50;
    // Only the first submission to a queue can race to start its worker, so each round needs a new
    // queue.
    for (int round = 0; round < 25; ++round) {
        JobQueue queue("KL_RACE_Q");
        // The jobs are built in place at their final count. They hold atomics and a mutex and can
        // be neither copied nor moved, so the vector could not grow.
        std::vector<ProbeJob> jobs(kThreads * kJobsEach);
        std::atomic<int> ready{0};
        std::vector<std::thread> submitters;
        for (int t = 0; t < kThreads; ++t) {
            // t is copied because the loop goes on changing it. The other locals are taken by
            // reference and outlive the threads, which are joined below.
            submitters.emplace_back([&, t] {
                ready.fetch_add(1);
                // Each thread spins until all four have arrived, so that their first submissions
                // fall as close together as possible.
                while (ready.load() < kThreads) {
                }
                for (int i = 0; i < kJobsEach; ++i) {
                    // Each thread has its own range of 50 jobs: thread 2 submits 100 to 149. No
                    // job is submitted twice, so each must execute exactly once.
                    queue.submit(&jobs[t * kJobsEach + i], 1, false, false);
                }
            });
        }
        for (std::thread& thread : submitters) {
            thread.join();
        }
        ASSERT_TRUE(drainUntil(queue, static_cast<u32>(jobs.size())));
        std::set<u64> workers;
        for (ProbeJob& job : jobs) {
            ASSERT_EQ(job.executes.load(), 1);
            ASSERT_EQ(job.completes.load(), 1);
            // Collects the distinct executing threads of all 200 jobs. A second worker that took
            // even one job would make the set larger than 1.
            workers.insert(job.executeThread.load());
        }
        ASSERT_EQ(workers.size(), 1u) << "round " << round;
    }
}

// Its worker fails to start while startFailures lasts.
class FailingStartQueue : public JobQueue {
public:
    FailingStartQueue() : JobQueue("KL_FAIL_Q") {}
    std::atomic<int> startFailures{0};
    std::atomic<int> startAttempts{0};

protected:
    // Each failure uses up one of startFailures, so a value of 2 fails the first two attempts and
    // passes the third on to the real start.
    bool startWorker() override {
        startAttempts.fetch_add(1);
        if (startFailures.load() > 0) {
            startFailures.fetch_sub(1);
            return false;
        }
        return JobQueue::startWorker();
    }
};

TEST(JobQueueThreads, AWorkerThatFailsToStartCancelsOnlyAsynchronousJobs) {
    test::LogCapture capture;
    FailingStartQueue queue;
    queue.startFailures.store(2);

    ProbeJob async;
    // An asynchronous job needs the worker, so submit returns false, cancels the job once and
    // leaves it in the new state. That lets the same object be submitted again further down.
    EXPECT_FALSE(queue.submit(&async, 1, false, false));
    EXPECT_EQ(async.state(), Job::stateNew);
    EXPECT_EQ(async.cancels.load(), 1);
    EXPECT_EQ(async.executes.load(), 0);
    EXPECT_FALSE(queue.isStarted());
    EXPECT_EQ(capture.countContaining("KL_FAIL_Q"), 1u);

    ProbeJob sync;
    // A synchronous submission also tries to start the worker and logs the failure, but the job
    // runs on the caller and does not depend on the outcome.
    EXPECT_TRUE(queue.submit(&sync, 2, true, false));
    EXPECT_EQ(sync.state(), Job::stateDone);
    EXPECT_EQ(sync.cancels.load(), 0);
    EXPECT_EQ(sync.executeThread.load(), Thread::currentId());
    EXPECT_EQ(capture.countContaining("KL_FAIL_Q"), 2u);
    for (const test::CapturedLine& line : capture.lines()) {
        // 6 is the priority that logError writes with.
        EXPECT_EQ(line.priority, 6);
    }

    // The next submission tries again, and now the worker starts.
    EXPECT_TRUE(queue.submit(&async, 3, false, false));
    // One attempt for each of the three submissions: two failed, the third started the worker.
    EXPECT_EQ(queue.startAttempts.load(), 3);
    EXPECT_TRUE(queue.isStarted());
    ASSERT_TRUE(drainUntil(queue, 1));
    EXPECT_EQ(async.state(), Job::stateDone);
}

TEST(JobQueueThreads, StopCancelsWhatIsQueuedAndWhatAwaitsCompletion) {
    JobQueue queue("KL_DOWNLOAD_Q");
    ProbeJob blocked;
    ProbeJob second;
    ProbeJob twice; // sits in the queue two times
    blocked.hold.store(true);
    queue.submit(&blocked, 0, false, false);
    ASSERT_TRUE(waitFor([&] { return blocked.entered.load(); }));
    queue.submit(&second, 0, false, false);
    // Each submission is an entry of its own, so stopping must cancel this job twice, once for
    // each entry.
    queue.submit(&twice, 0, false, false);
    queue.submit(&twice, 0, false, false);

    u32 cancelled = 0;
    // stop waits for the job that is executing, so it gets its own thread while this one releases
    // the hold. The plain cancelled variable is read only after the join.
    std::thread stopper([&] { cancelled = queue.stop(); });
    // The hold may be released only once the queue is stopping. Earlier, the worker could go on to
    // second and its execute count would not stay 0.
    ASSERT_TRUE(waitFor([&] { return queue.isStopping(); }));
    blocked.hold.store(false); // the current job returns; nothing else runs
    stopper.join();

    // The four are the completion of blocked that was never drained, the entry of second and the
    // two entries of twice.
    EXPECT_EQ(cancelled, 4u);
    EXPECT_FALSE(queue.isStarted());
    EXPECT_EQ(blocked.executes.load(), 1);
    EXPECT_EQ(blocked.completes.load(), 0) << "discarded from the completions";
    // A job that has executed can still be cancelled: execute ran once, but its result is dropped
    // and cancel is called in place of complete.
    EXPECT_EQ(blocked.cancels.load(), 1);
    EXPECT_EQ(blocked.state(), Job::stateNew);
    for (ProbeJob* job : {&second, &twice}) {
        EXPECT_EQ(job->executes.load(), 0);
        EXPECT_EQ(job->completes.load(), 0);
        EXPECT_EQ(job->state(), Job::stateNew);
    }
    EXPECT_EQ(second.cancels.load(), 1);
    EXPECT_EQ(twice.cancels.load(), 2);
    EXPECT_EQ(queue.drainCompletions(), 0u);

    // A fresh worker, with the same name, takes the next submission.
    ProbeJob after;
    EXPECT_TRUE(queue.submit(&after, 6, false, false));
    EXPECT_TRUE(queue.isStarted());
    ASSERT_TRUE(drainUntil(queue, 1));
    EXPECT_EQ(after.threadName(), "KL_DOWNLOAD_Q");
    EXPECT_NE(after.executeThread.load(), blocked.executeThread.load());
}

TEST(JobQueueThreads, DestructionStopsTheWorker) {
    // The jobs are declared outside the block so that they outlive the queue, whose destructor
    // calls cancel on them.
    ProbeJob first;
    ProbeJob second;
    {
        JobQueue queue("KL_FLIPBOOK_Q");
        queue.submit(&first, 0, false, false);
        queue.submit(&second, 0, false, false);
        // The second job runs after the first, so its executed state means both have executed and
        // neither can be caught halfway.
        ASSERT_TRUE(waitFor([&] { return second.state() == Job::stateExecuted; }));
    } // executed, never drained
    for (ProbeJob* job : {&first, &second}) {
        EXPECT_EQ(job->state(), Job::stateNew);
        EXPECT_EQ(job->cancels.load(), 1);
        EXPECT_EQ(job->completes.load(), 0);
    }
}

TEST(JobQueueThreads, WithoutPostedCompletionsTheWorkerCompletes) {
    // With false as the second argument no completion is posted: the worker calls complete itself,
    // right after execute, and a drain finds nothing.
    JobQueue queue("KL_LOCAL_Q", false);
    ProbeJob job;
    queue.submit(&job, 3, false, false);
    // The counters are read as soon as the state is done, so the test depends on that state being
    // set after complete has run.
    ASSERT_TRUE(waitFor([&] { return job.state() == Job::stateDone; }));
    EXPECT_EQ(job.completes.load(), 1);
    EXPECT_EQ(job.completeThread.load(), job.executeThread.load());
    EXPECT_EQ(queue.drainCompletions(), 0u);
}

} // namespace
} // namespace kelvo
