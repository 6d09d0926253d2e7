#pragma once
// A range downloader for tests: it serves the requested byte ranges of a local
// file (or of bytes in memory) into the download cache, keeping the
// downloader's contract (code 0 only once a range is whole, a short answer is
// code 3, cancel is a barrier, deliveries run under its own lock).
//
// Modes:
// - threaded: its own thread delivers, in small split pieces, in the chosen
//   order; joined at destruction;
// - manual: nothing moves until the test calls step();
// - synchronous: start() delivers everything before it returns (a fast
//   completion), in the order a picker chooses.
// Behaviours: refuse start, stay silent, fail the n-th range, execute events.
// No test framework inside: the fuzz targets use it too.

#include "engine/filesystem/range_downloader.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::test {

class RangeDownloaderDouble : public IRangeDownloader {
public:
    enum class Mode { threaded, manual, synchronous };
    enum class Order { inOrder, reversed, shuffled };

    // Serves the bytes of the file at path (read when constructed).
    RangeDownloaderDouble(const std::string& path, Mode mode);
    RangeDownloaderDouble(std::vector<u8> bytes, Mode mode);
    ~RangeDownloaderDouble() override;

    RangeDownloaderDouble(const RangeDownloaderDouble&) = delete;
    RangeDownloaderDouble& operator=(const RangeDownloaderDouble&) = delete;

    // Which range gets the next piece: the first, the last, or a random one
    // (pieces of different ranges interleave).
    void setOrder(Order order, u32 seed = 1);
    // Bytes per delivery piece.
    void setPieceSize(u32 bytes);
    // start() answers false.
    void setRefuseStart(bool refuse);
    // Accepts ranges and never delivers.
    void setSilent(bool silent);
    // The index-th range accepted since construction (0 = the first) gets half
    // its bytes, then code 3.
    void failRange(i32 index);
    // Synchronous and manual modes: pick(n) chooses a range among n for the
    // next piece, piece(max) its size (1..max). Either may be empty.
    void setPicker(std::function<u32(u32)> pick, std::function<u32(u32)> piece);

    // Manual mode: one piece (or one execute event) on the caller's thread.
    // False when there was nothing to do.
    bool step();
    // Manual mode: steps until nothing is queued.
    void drain();
    // Ranges accepted and not finished.
    u32 queuedRanges();
    // Threaded mode: waits until nothing is queued or being delivered.
    void waitUntilIdle();

    // Every range accepted by start, in order.
    std::vector<ByteRange> requested();
    u32 startCount();
    u32 cancelCount();

    // IRangeDownloader
    void configure(const char* url, void* context, RangeCallback callback, void* user) override;
    void beginRanges(Array<ByteRange>** ranges, Array<u64>** keys) override;
    void endRanges() override;
    bool start() override;
    void cancel() override;
    bool getProgress(u64* key, u64* written) override;
    void requestExecute() override;
    void detach(void* user) override;

private:
    struct Job {
        ByteRange range;
        u64 key = 0;
        u64 written = 0;
        bool fail = false;
    };

    void threadMain();
    // One piece of one job; deliveries and callbacks run under m_mutex.
    bool stepLocked();
    bool runExecute(std::unique_lock<std::recursive_mutex>& lock);
    u32 pick(u32 n);

    const Mode m_mode;
    std::vector<u8> m_bytes;

    std::recursive_mutex m_mutex;
    std::condition_variable_any m_wake;
    std::condition_variable_any m_idle;
    void* m_context = nullptr;
    RangeCallback m_callback = nullptr;
    void* m_user = nullptr;
    Array<ByteRange> m_ranges;
    Array<u64> m_keys;
    bool m_ready = false;
    std::vector<Job> m_jobs;
    u64 m_generation = 0;
    u32 m_executes = 0;
    u32 m_executing = 0; // execute callbacks running without the lock
    bool m_delivering = false;
    bool m_stop = false;

    Order m_order = Order::inOrder;
    std::mt19937 m_rng{1};
    u32 m_pieceSize = 4096;
    bool m_refuseStart = false;
    bool m_silent = false;
    i32 m_failIndex = -1;
    i32 m_accepted = 0;
    std::function<u32(u32)> m_pick;
    std::function<u32(u32)> m_piece;
    std::vector<ByteRange> m_requested;
    u32 m_startCount = 0;
    u32 m_cancelCount = 0;

    std::thread m_thread;
};

} // namespace kelvo::test
