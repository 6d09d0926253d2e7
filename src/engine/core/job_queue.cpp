#include "engine/core/job_queue.h"

#include "engine/core/array.h"
#include "engine/core/log.h"

#include <algorithm>

namespace kelvo {

JobQueue::JobQueue(const char* name, bool postCompletions)
    : m_worker(name, makeFunctor(this, &JobQueue::run)), m_postCompletions(postCompletions) {
    m_lock.init(false);
    m_wake.init(&m_lock);
}

JobQueue::~JobQueue() {
    stop();
    m_wake.destroy();
    m_lock.destroy();
}

bool JobQueue::startWorker() {
    return m_worker.start();
}

void JobQueue::cancelJob(Job* job) {
    job->cancel();
    job->m_state.store(Job::stateNew);
}

bool JobQueue::submit(Job* job, u64 arg, bool synchronous, bool drain) {
    if (job == nullptr) {
        return false;
    }
    bool workerRuns = true;
    m_lock.lock();
    // Checked and started under the lock: two racing first submissions must
    // not start two consumers of one single-consumer queue.
    if (!m_started.load()) {
        m_quit.store(false);
        if (startWorker()) {
            m_started.store(true);
        } else {
            workerRuns = false;
        }
    }
    if (!synchronous) {
        if (!workerRuns) {
            m_lock.unlock();
            logError("JobQueue \"%s\": the worker thread could not be started; the job is cancelled\n", name());
            cancelJob(job);
            return false;
        }
        job->m_queue.store(this);
        job->m_state.store(Job::stateQueued);
        m_requests.push(Request{job, arg});
        m_wake.signal();
        m_lock.unlock();
    } else {
        m_lock.unlock();
        if (!workerRuns) {
            logError("JobQueue \"%s\": the worker thread could not be started\n", name());
        }
        // No execution lock: an owner may submit while holding a lock its
        // jobs take.
        job->m_queue.store(this);
        job->m_state.store(Job::stateQueued);
        job->m_state.store(Job::stateExecuting);
        u32 result = job->execute(arg);
        job->m_state.store(Job::stateExecuted);
        job->complete(result);
        job->m_state.store(Job::stateDone);
    }
    if (drain) {
        drainCompletions();
    }
    return true;
}

u32 JobQueue::drainCompletions() {
    if (!m_started.load()) {
        return 0;
    }
    u32 completed = 0;
    Completion done;
    while (m_completions.pop(&done)) {
        done.job->complete(done.result);
        done.job->m_state.store(Job::stateDone);
        ++completed;
    }
    return completed;
}

u64 JobQueue::run() {
    for (;;) {
        m_lock.lock();
        while (m_requests.isEmpty() && !m_quit.load()) {
            m_wake.wait();
        }
        if (m_quit.load()) {
            m_lock.unlock(); // what is still queued is for stop to cancel
            return 0;
        }
        m_lock.unlock();

        Request request;
        m_requests.pop(&request);
        Job* job = request.job;
        job->m_state.store(Job::stateExecuting);
        u32 result = job->execute(request.arg);
        job->m_state.store(Job::stateExecuted);
        if (m_postCompletions) {
            m_completions.push(Completion{job, result});
        } else {
            job->complete(result);
            job->m_state.store(Job::stateDone);
        }
    }
}

u32 JobQueue::stop() {
    m_lock.lock();
    if (!m_started.load()) {
        m_lock.unlock();
        return 0;
    }
    m_quit.store(true);
    m_wake.signal();
    m_lock.unlock();
    if (!m_worker.join()) {
        logError("JobQueue \"%s\": stop cannot join the worker from the worker itself\n", name());
        return 0;
    }

    // Cancel every entry (a job may sit in the queues more than once), and
    // only then set the states to 0: from that moment an owner may free a
    // job, so each is touched once more at most.
    Array<Job*> dropped;
    for (;;) {
        Request request;
        while (m_requests.pop(&request)) {
            request.job->cancel();
            dropped.pushBack(request.job);
        }
        Completion done;
        while (m_completions.pop(&done)) {
            done.job->cancel();
            dropped.pushBack(done.job);
        }
        // A submission racing with stop may have queued behind the worker's
        // exit; it is cancelled too before the queue counts as stopped.
        MutexLock hold(m_lock);
        if (m_requests.isEmpty()) {
            m_started.store(false);
            m_quit.store(false);
            break;
        }
    }
    std::sort(dropped.begin(), dropped.end());
    Job* previous = nullptr;
    for (Job* job : dropped) {
        if (job != previous) {
            job->m_state.store(Job::stateNew);
            previous = job;
        }
    }
    return dropped.count();
}

} // namespace kelvo
