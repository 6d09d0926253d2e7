/*
 * Runs the manager under real threads, where a race can show up as a wrong body, a hang or a write
 * into freed memory. In the first test two clients add, cancel and poll while a pool takes
 * requests from a queue, delivers each body in pieces and reports the end. Both sides compute a
 * body from the request's index, so only the manager carries the bytes across. The second test
 * repeats one race: cancel and free the buffer against a thread that keeps delivering.
 */
#include "platform/android/http_downloader.h"

#include "engine/filesystem/stream.h"
#include "player/engine_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

constexpr int kRequests = 1000;
constexpr int kDeliverers = 8;

// Lengths lie between 500 and 4499, and no two of the 1000 requests share one: index 0 gives 500,
// index 1 gives 537. The index also shifts every byte, so data that lands in a neighbour's buffer
// fails the comparison.
std::string bodyFor(int index) {
    std::string body(static_cast<size_t>(500 + (index * 37) % 4000), 0);
    for (size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>((i * 31 + static_cast<size_t>(index)) & 0xFF);
    }
    return body;
}

// Stands in for Java: every download goes to a pool of delivering threads.
// Every tenth add waits inside the hand-over until its download has ended, as
// addSync does and as a fast download on another thread may.
class PooledHandOff : public HttpDownloadHandOff {
public:
    struct Work {
        u64 request;
        int index;
        std::atomic<bool> ended{false};
    };

    // Takes the address of a pointer because the hand-off must exist before the manager built on
    // it. The threads read that pointer only once they hold work, and work comes from the
    // manager's add, by which time it is set.
    explicit PooledHandOff(HttpDownloadManager** manager) : m_manager(manager) {
        for (int i = 0; i < kDeliverers; ++i) {
            m_threads.emplace_back([this] { deliverLoop(); });
        }
    }

    ~PooledHandOff() override { close(); }

    // The flag is set under the lock so that a thread between its check and its sleep cannot miss
    // the wake-up. Clearing the list lets the destructor call this again after an explicit close.
    void close() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_closed = true;
        }
        m_wake.notify_all();
        for (std::thread& t : m_threads) {
            t.join();
        }
        m_threads.clear();
    }

    // The URL ends in the request's index, which picks its body.
    bool add(const char* url, const char*, u64 request, bool, i32* identifier) override {
        auto work = std::make_shared<Work>();
        work->request = request;
        work->index = std::atoi(std::strrchr(url, '/') + 1);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_queue.push_back(work);
        }
        m_wake.notify_one();
        // The queue lock is already released here; otherwise no deliverer could take the work and
        // the wait would not end.
        if (work->index % 10 == 0) {
            while (!work->ended.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
        }
        *identifier = 5000 + work->index;
        return true;
    }
    void cancel(u32) override {}
    bool reset() override { return true; }

private:
    void deliverLoop() {
        while (true) {
            std::shared_ptr<Work> work;
            {
                std::unique_lock<std::mutex> lock(m_lock);
                m_wake.wait(lock, [this] { return m_closed || !m_queue.empty(); });
                // Empty after the wait means closed; work still queued at close is delivered
                // first.
                if (m_queue.empty()) {
                    return;
                }
                work = m_queue.front();
                m_queue.pop_front();
            }
            HttpDownloadManager& manager = **m_manager;
            std::string body = bodyFor(work->index);
            size_t at = 0;
            bool refused = false;
            while (at < body.size() && !refused) {
                // Pieces are 1 to 700 bytes, cut to what is left. For index 0, with 500 bytes,
                // they are 1, 14, 196 and 289.
                size_t piece = std::min<size_t>(body.size() - at, 1 + (at * 13 + work->index) % 700);
                refused = !manager.onDataReceived(work->request, body.data() + at, static_cast<u32>(piece),
                                                  static_cast<f32>(at + piece) / body.size());
                at += piece;
            }
            // A refusal here comes from the client's cancel, so the end is reported as 2 with code
            // 0. Each request is finished exactly once, which the callback count relies on.
            manager.onDownloadFinished(work->request, refused ? 2 : 3, refused ? 0 : 200);
            work->ended.store(true, std::memory_order_release);
        }
    }

    HttpDownloadManager** m_manager;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Work>> m_queue;
    std::vector<std::thread> m_threads;
    bool m_closed = false;
};

// Picks 77 of the 1000 requests, even and odd ones, so both clients cancel. Index 70 also waits
// inside add, so its cancel comes after the end.
bool cancelledByClient(int index) { return index % 13 == 5; }

// Eight threads deliver and finish while two client threads add and poll
// (lookups racing with inserts), some downloads ending before their add
// returns. A client that reads status 3 sees the whole body; a client that
// cancelled frees its buffer at once.
TEST(HttpDownloaderThreads, DeliveriesRaceWithAddsPollsAndCancels) {
    setLoadedApiVersion(2);
    HttpDownloadManager* managerSlot = nullptr;
    PooledHandOff java(&managerSlot);
    HttpDownloadManager manager(&java);
    managerSlot = &manager;
    std::atomic<int> finishedCallbacks{0};

    // Published by the adding thread: the buffer first, then the identifier.
    std::vector<std::unique_ptr<Buffer>> buffers(kRequests);
    std::vector<std::atomic<u32>> ids(kRequests);
    int expectedDone = 0;
    for (int i = 0; i < kRequests; ++i) {
        expectedDone += cancelledByClient(i) ? 0 : 1;
    }

    auto client = [&](int parity) {
        std::vector<bool> checked(kRequests, false);
        int done = 0;
        auto poll = [&] {
            for (int j = 0; j < kRequests; ++j) {
                // Pairs with the release store after the add: a nonzero identifier makes the
                // buffer pointer visible as well.
                u32 id = ids[j].load(std::memory_order_acquire);
                if (checked[j] || id == 0 || cancelledByClient(j)) {
                    continue;
                }
                u32 status = manager.getStatus(id);
                if (status < kHttpStatusFailed) {
                    continue;
                }
                EXPECT_EQ(status, kHttpStatusDone) << j;
                EXPECT_EQ(manager.getCode(id), 200u) << j;
                std::string body = bodyFor(j);
                // The bytes are read without a lock, so a done status must also make the
                // deliverer's writes visible to this thread.
                EXPECT_EQ(buffers[j]->size(), body.size()) << j;
                EXPECT_EQ(std::memcmp(buffers[j]->data(), body.data(), body.size()), 0) << j;
                checked[j] = true;
                ++done;
            }
        };
        for (int i = parity; i < kRequests; i += 2) {
            auto buffer = std::make_unique<Buffer>();
            HttpDownloadDesc desc;
            desc.url.format("http://127.0.0.1/threads/%d", i);
            desc.buffer = buffer.get();
            desc.onFinished = [](u32, void* user) { static_cast<std::atomic<int>*>(user)->fetch_add(1); };
            desc.finishedUser = &finishedCallbacks;
            u32 id = manager.add(desc, false);
            EXPECT_EQ(id, static_cast<u32>(5000 + i));
            if (cancelledByClient(i)) {
                manager.cancel(id);
                buffer.reset(); // nothing may write into it from here on
            }
            buffers[i] = std::move(buffer);
            ids[i].store(id, std::memory_order_release);
            if (i % 16 == parity) {
                poll();
            }
        }
        // Each client counts the finished requests of both, 923 in all, so it ends only after the
        // other has added its share too.
        while (done < expectedDone) {
            poll();
            std::this_thread::yield();
        }
    };
    std::thread even(client, 0);
    std::thread odd(client, 1);
    even.join();
    odd.join();
    // The threads must be joined before the count: polling skips cancelled requests, so their
    // finished callbacks may still be on the way.
    java.close();
    EXPECT_EQ(finishedCallbacks.load(), kRequests);
    setLoadedApiVersion(-1);
}

// A delivery in progress when cancel comes either lands before
// cancel returns or not at all.
TEST(HttpDownloaderThreads, CancelThenFreeRacesWithADeliveringThread) {
    // Every round files its request under identifier 1, so cancel must reach the newest one; the
    // deliverer stops only when it is refused.
    class Capture : public HttpDownloadHandOff {
    public:
        bool add(const char*, const char*, u64 r, bool, i32* id) override {
            request.store(r);
            *id = 1;
            return true;
        }
        void cancel(u32) override {}
        bool reset() override { return true; }
        std::atomic<u64> request{0};
    } java;
    HttpDownloadManager manager(&java);
    const std::string piece(4096, 'x');
    for (int round = 0; round < 200; ++round) {
        auto buffer = std::make_unique<Buffer>();
        HttpDownloadDesc desc;
        desc.buffer = buffer.get();
        u32 id = manager.add(desc, false);
        u64 request = java.request.load();
        std::atomic<bool> started{false};
        std::thread deliverer([&] {
            while (manager.onDataReceived(request, piece.data(), static_cast<u32>(piece.size()), 0.5f)) {
                started.store(true);
            }
        });
        // Even rounds wait for one accepted delivery, so the cancel falls into a running stream;
        // odd rounds may cancel before the first.
        while (!started.load() && round % 2 == 0) {
            std::this_thread::yield();
        }
        manager.cancel(id);
        // Freed before the join, while the other thread may still be calling; its bytes must no
        // longer reach this buffer.
        buffer.reset();
        deliverer.join();
    }
}

} // namespace
} // namespace kelvo
