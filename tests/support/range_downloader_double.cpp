/*
 * Plays a downloader from bytes held in memory: start turns the prepared ranges and keys into
 * jobs, and stepLocked copies one piece of one job into the download cache and reports the job's
 * end through the configured callback. The jobs are moved by the object's own thread, by step, or
 * by start itself, depending on the mode. One recursive mutex guards the shared state, so a
 * callback made during a delivery can call start or cancel on the same thread. Callers configure
 * first, fill the arrays between beginRanges and endRanges, then call start.
 */
#include "range_downloader_double.h"

#include "engine/filesystem/download_cache.h"

#include <algorithm>
#include <cstdio>

namespace kelvo::test {

namespace {

// Callbacks this thread is inside: a detach from one does not wait.
thread_local u32 t_callbackDepth = 0;

// A file that cannot be opened gives no bytes, so a later range with a positive length ends in
// failure instead of stopping construction.
std::vector<u8> loadFile(const std::string& path) {
    std::vector<u8> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return bytes;
    }
    u8 buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), f)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    std::fclose(f);
    return bytes;
}

} // namespace

RangeDownloaderDouble::RangeDownloaderDouble(const std::string& path, Mode mode)
    : RangeDownloaderDouble(loadFile(path), mode) {}

RangeDownloaderDouble::RangeDownloaderDouble(std::vector<u8> bytes, Mode mode)
    : m_mode(mode), m_bytes(std::move(bytes)) {
    if (m_mode == Mode::threaded) {
        m_thread = std::thread([this] { threadMain(); });
    }
}

// The lock is released before the join, because the thread needs it to wake and see m_stop. Ranges
// still queued are dropped without a callback.
RangeDownloaderDouble::~RangeDownloaderDouble() {
    {
        std::lock_guard<std::recursive_mutex> hold(m_mutex);
        m_stop = true;
        m_wake.notify_all();
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void RangeDownloaderDouble::setOrder(Order order, u32 seed) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    m_order = order;
    m_rng.seed(seed);
}

void RangeDownloaderDouble::setPieceSize(u32 bytes) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    // Zero becomes 1: stepLocked divides by this size when a piece picker is set, and an empty
    // piece would count as a failed range.
    m_pieceSize = bytes == 0 ? 1 : bytes;
}

void RangeDownloaderDouble::setRefuseStart(bool refuse) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    m_refuseStart = refuse;
}

void RangeDownloaderDouble::setSilent(bool silent) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    m_silent = silent;
    // Both sides wait on this flag: the thread may have to resume deliveries, and waitUntilIdle
    // treats silence as idle.
    m_wake.notify_all();
    m_idle.notify_all();
}

void RangeDownloaderDouble::failRange(i32 index) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    m_failIndex = index;
}

void RangeDownloaderDouble::setPicker(std::function<u32(u32)> pick, std::function<u32(u32)> piece) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    m_pick = std::move(pick);
    m_piece = std::move(piece);
}

u32 RangeDownloaderDouble::pick(u32 n) {
    if (n <= 1) {
        return 0;
    }
    if (m_pick) {
        // The remainder keeps whatever the picker answers inside the queue: 7 with 3 jobs gives
        // index 1.
        return m_pick(n) % n;
    }
    switch (m_order) {
    case Order::inOrder:
        return 0;
    case Order::reversed:
        return n - 1;
    case Order::shuffled:
        break;
    }
    return static_cast<u32>(m_rng() % n);
}

bool RangeDownloaderDouble::stepLocked() {
    if (m_silent || m_jobs.empty()) {
        return false;
    }
    u32 index = pick(static_cast<u32>(m_jobs.size()));
    Job& job = m_jobs[index];
    // A negative length counts as zero; such a range completes without a write, unless it was
    // chosen to fail.
    u64 length = job.range.length > 0 ? static_cast<u64>(job.range.length) : 0;
    u64 piece = m_pieceSize;
    if (m_piece) {
        // Keeps the size in 1..m_pieceSize: with 4096, an answer of 4095 gives 4096 and an answer
        // of 4096 gives 1.
        piece = 1 + m_piece(m_pieceSize) % m_pieceSize;
    }
    // A failing range of 10 bytes stops at 5: with pieces of 4 it gets 4, then 1, and fails in
    // that second step. The inner min on the next line keeps the unsigned subtraction from
    // wrapping.
    u64 stopAt = job.fail ? length / 2 : length;
    u64 n = std::min(piece, stopAt - std::min(stopAt, job.written));
    // A negative offset becomes the largest u64, which lies past the data, so nothing is available
    // and the range fails.
    u64 at = job.range.offset >= 0 ? static_cast<u64>(job.range.offset) + job.written : ~0ull;
    u64 available = at < m_bytes.size() ? m_bytes.size() - at : 0;
    n = std::min(n, available);
    if (n > 0) {
        DownloadCache* cache = static_cast<DownloadCache*>(m_context);
        cache->write(reinterpret_cast<CacheRange*>(job.key), job.written, static_cast<i64>(n), m_bytes.data() + at);
        job.written += n;
    }
    // Data that ends early shows one step late: with 60 of 100 bytes available, the first large
    // piece delivers 60, and the next finds n at 0 and fails the range.
    bool failed = (job.fail && job.written >= stopAt) || (n == 0 && job.written < length);
    bool done = job.written >= length;
    if (failed || done) {
        u64 key = job.key;
        // The job leaves the queue before the callback, which may itself start or cancel and so
        // change m_jobs. The key is copied first because job refers into the vector.
        m_jobs.erase(m_jobs.begin() + index);
        if (m_callback != nullptr) {
            ++t_callbackDepth;
            m_callback(m_context, key, failed ? kRangeFailure : kRangeComplete, m_user);
            --t_callbackDepth;
        }
    }
    return true;
}

// Takes one pending execute event; the caller must hold the lock and has it again on return. The
// key is that of the first queued job, or all ones when the queue is empty.
bool RangeDownloaderDouble::runExecute(std::unique_lock<std::recursive_mutex>& lock) {
    if (m_executes == 0) {
        return false;
    }
    --m_executes;
    u64 key = m_jobs.empty() ? ~0ull : m_jobs.front().key;
    // Copied while locked, since detach can clear the members once the lock is released.
    RangeCallback callback = m_callback;
    void* context = m_context;
    void* user = m_user;
    ++m_executing;
    // Execute events come without the downloader's lock.
    lock.unlock();
    if (callback != nullptr) {
        ++t_callbackDepth;
        callback(context, key, kRangeExecute, user);
        --t_callbackDepth;
    }
    lock.lock();
    // A detach on another thread may be waiting for this count to reach zero, hence the
    // notification that follows.
    --m_executing;
    m_idle.notify_all();
    return true;
}

void RangeDownloaderDouble::threadMain() {
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    while (!m_stop) {
        // Execute events go ahead of pieces, and the loop starts over after each, because the lock
        // was released meanwhile and m_stop or the queue may have changed.
        if (runExecute(lock)) {
            continue;
        }
        if (!m_silent && !m_jobs.empty()) {
            m_delivering = true;
            stepLocked();
            m_delivering = false;
            // Let cancel and start in between pieces.
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
            continue;
        }
        m_idle.notify_all();
        m_wake.wait(lock);
    }
    m_idle.notify_all();
}

bool RangeDownloaderDouble::step() {
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    if (runExecute(lock)) {
        return true;
    }
    return stepLocked();
}

// Ranges started by a callback are drained too. While silent, it stops with the ranges still
// queued once the execute events have run.
void RangeDownloaderDouble::drain() {
    while (step()) {
    }
}

u32 RangeDownloaderDouble::queuedRanges() {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    return static_cast<u32>(m_jobs.size());
}

void RangeDownloaderDouble::waitUntilIdle() {
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    m_idle.wait(lock, [this] { return m_silent || (m_jobs.empty() && m_executes == 0 && !m_delivering); });
}

std::vector<ByteRange> RangeDownloaderDouble::requested() {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    return m_requested;
}

u32 RangeDownloaderDouble::startCount() {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    return m_startCount;
}

u32 RangeDownloaderDouble::cancelCount() {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    return m_cancelCount;
}

void RangeDownloaderDouble::configure(const char* /*url*/, void* context, RangeCallback callback, void* user) {
    // Drops jobs meant for the old context before it is replaced. This also adds one to
    // cancelCount.
    cancel();
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    m_context = context;
    m_callback = callback;
    m_user = user;
}

void RangeDownloaderDouble::beginRanges(Array<ByteRange>** ranges, Array<u64>** keys) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    m_ranges.release();
    m_keys.release();
    // Blocks start until endRanges has checked the arrays, which the caller fills through these
    // pointers after the lock is released.
    m_ready = false;
    *ranges = &m_ranges;
    *keys = &m_keys;
}

void RangeDownloaderDouble::endRanges() {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    // Ranges and keys are paired by index, so the counts must match and not be zero.
    m_ready = m_keys.count() > 0 && m_keys.count() == m_ranges.count();
}

bool RangeDownloaderDouble::start() {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (m_refuseStart || !m_ready) {
        return false;
    }
    ++m_generation;
    // A new start replaces unfinished jobs without reporting them.
    m_jobs.clear();
    for (u32 i = 0; i < m_keys.count(); ++i) {
        Job job;
        job.range = m_ranges[i];
        job.key = m_keys[i];
        // m_accepted runs on across starts: after a start with 3 ranges, index 3 is the first
        // range of the next one. The default of -1 matches none.
        job.fail = m_accepted == m_failIndex;
        ++m_accepted;
        m_jobs.push_back(job);
        m_requested.push_back(m_ranges[i]);
    }
    ++m_startCount;
    if (m_mode == Mode::synchronous) {
        // Everything arrives before start returns; a start from inside a
        // callback takes over.
        u64 generation = m_generation;
        // A cancel or detach from a callback also changes the generation and ends this loop.
        while (generation == m_generation && stepLocked()) {
        }
    } else {
        m_wake.notify_all();
    }
    return true;
}

void RangeDownloaderDouble::cancel() {
    // Taking the lock waits for a delivery under way on another thread.
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    m_jobs.clear();
    ++m_generation;
    ++m_cancelCount;
    m_idle.notify_all();
}

// Reports the job at the front of the queue, which need not be the one receiving pieces when the
// order is reversed or shuffled.
bool RangeDownloaderDouble::getProgress(u64* key, u64* written) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (m_jobs.empty()) {
        return false;
    }
    *key = m_jobs.front().key;
    *written = m_jobs.front().written;
    return true;
}

void RangeDownloaderDouble::detach(void* user) {
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    if (user != nullptr && m_user == user) {
        m_jobs.clear();
        ++m_generation;
        m_context = nullptr;
        m_callback = nullptr;
        m_user = nullptr;
        m_idle.notify_all();
    }
    // Inside an execute callback m_executing counts the caller itself, so waiting here would never
    // end.
    if (t_callbackDepth > 0) {
        return;
    }
    m_idle.wait(lock, [this] { return m_executing == 0; });
}

void RangeDownloaderDouble::requestExecute() {
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    ++m_executes;
    if (m_mode == Mode::synchronous) {
        // Runs the event on the caller's thread before returning; in the other modes it stays
        // counted until the thread or step takes it.
        runExecute(lock);
    } else {
        m_wake.notify_all();
    }
}

} // namespace kelvo::test
