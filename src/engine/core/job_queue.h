#pragma once
// A named worker thread that executes jobs one at a time in submission
// order, and a return path: each executed job is queued back and completed
// later on the thread that drains the queue (normally the render thread).

#include "engine/core/lockfree_queue.h"
#include "engine/core/thread.h"
#include "engine/core/types.h"

#include <atomic>

namespace kelvo {

class JobQueue;

// A work item, owned by whoever submits it. States move 0 -> 1 -> 2 -> 3 ->
// 4; a job cancelled by JobQueue::stop goes back to 0. Its owner may free or
// reuse it only in state 0 or 4.
class Job {
public:
    enum State : u32 {
        stateNew = 0,
        stateQueued = 1,
        stateExecuting = 2,
        stateExecuted = 3, // awaiting completion
        stateDone = 4,
    };

    Job() = default;
    virtual ~Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // On the worker, or on the caller for a synchronous submission.
    virtual u32 execute(u64 arg) = 0;
    // On the draining thread (the caller for a synchronous submission).
    virtual void complete(u32 result) = 0;
    // The queue dropped this job without executing or completing it (on the
    // thread that stopped the queue, or that submitted when the worker could
    // not start). Owners wake their waiters here. A job may sit in a queue
    // more than once, so this must be harmless when repeated.
    virtual void cancel() {}

    u32 state() const { return m_state.load(); }
    JobQueue* queue() const { return m_queue.load(); }

private:
    friend class JobQueue;

    std::atomic<JobQueue*> m_queue{nullptr}; // the queue it was last submitted to
    std::atomic<u32> m_state{stateNew};
};

class JobQueue {
public:
    // Nothing starts here: the worker, a thread carrying name, starts on the
    // first submission. With postCompletions (what every owner asks for)
    // executed jobs are completed by drainCompletions; without it the worker
    // completes each job itself right after executing it.
    explicit JobQueue(const char* name, bool postCompletions = true);
    virtual ~JobQueue();
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // Starts the worker when it is not running. Synchronous: executes and
    // completes job on the calling thread before returning; this may overlap
    // the worker's current job. Otherwise queues job for the worker. With
    // drain, then runs drainCompletions. False when the worker could not be
    // started for an asynchronous job: the job is cancelled (state 0) and the
    // next submission tries again. A job not in state 4 is not refused.
    bool submit(Job* job, u64 arg, bool synchronous, bool drain);

    // Completes every executed job in execution order on the calling thread
    // and returns how many; 0 when the worker was never started. Only one
    // thread drains a queue, and it is the one that stops it.
    u32 drainCompletions();

    // Joins the worker after its current job returns, then cancels every
    // entry still queued, executed or not, setting its job to state 0.
    // Returns the number of entries cancelled. A later submission starts a
    // fresh worker.
    u32 stop();

    bool isStarted() const { return m_started.load(); }
    // True from the moment stop asked the worker to leave until it left.
    bool isStopping() const { return m_quit.load(); }
    const char* name() const { return m_worker.name(); }

protected:
    // Starts the worker thread; a seam for tests that make it fail.
    virtual bool startWorker();

private:
    struct Request {
        Job* job = nullptr;
        u64 arg = 0;
    };
    struct Completion {
        Job* job = nullptr;
        u32 result = 0;
    };

    u64 run();
    static void cancelJob(Job* job);
    u32 discardQueued();

    LockFreeQueue<Request> m_requests{false};       // submitters (under m_lock) -> worker
    LockFreeQueue<Completion> m_completions{false}; // worker -> draining thread
    Thread m_worker;
    Mutex m_lock; // guards submission, m_started changes and the worker's sleep
    CondVar m_wake;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_quit{false};
    bool m_postCompletions;
};

} // namespace kelvo
