#pragma once
// The service behind flipbooks: the worker "KL_FLIPBOOK_Q", which decodes
// flipbook pictures into textures on the render device's second shared GL
// context, the queue of decode requests the frame streams fill, and the
// flipbook animation sets scripts add, play and remove.
//
// Threads: the render thread requests, cancels, plays and updates; the worker
// only pops requests and decodes. Pushes are serialised by the push mutex,
// pops by the pop mutex (cancelling holds both, pop first).
#include "engine/core/array.h"
#include "engine/core/hashmap.h"
#include "engine/core/job_queue.h"
#include "engine/core/lockfree_queue.h"
#include "engine/core/service.h"
#include "engine/core/thread.h"
#include "engine/core/types.h"

#include <atomic>

namespace kelvo {

class AnimationInstance;
class FlipbookFrameStream;
class Uri;

// The flipbook animations of one flipbook address.
class FlipbookAnimationSet {
public:
    FlipbookAnimationSet();
    // Deletes every animation.
    ~FlipbookAnimationSet();

    Array<AnimationInstance*> instances;
    HashMap<AnimationInstance*> map; // name hash -> instance
    u8 updated = 0;

    FlipbookAnimationSet(const FlipbookAnimationSet&) = delete;
    FlipbookAnimationSet& operator=(const FlipbookAnimationSet&) = delete;
};

class TextureAnimationManager : public IService {
public:
    KELVO_DECLARE_TYPE();

    TextureAnimationManager();
    // Stops when a worker or sets are left.
    ~TextureAnimationManager() override;

    // The service while it exists; never creates it.
    static TextureAnimationManager* instance();

    // Claims frame (and, unless the stream is full, the next) of stream and
    // queues their decodes.
    void requestFrames(FlipbookFrameStream* stream, u32 frame);
    // Drops the stream's queued requests, keeping the others in their order.
    void cancelRequests(FlipbookFrameStream* stream);

    // The set id (the address's hash); an existing set of that id is replaced.
    u32 addFlipbook(const char* name, const Uri& uri, i32 firstFrame, i32 lastFrame, bool loop, u32 unused0 = 0,
                    u32 unused1 = 0);
    void removeFlipbook(u32 id);
    void playFlipbook(u32 id, u32 nameHash, bool restart);
    AnimationInstance* getFlipbookAnimation(u32 id, u32 nameHash) const;
    FlipbookAnimationSet* getSet(u32 id) const;
    u32 setCount() const;
    // Render thread, once a frame: moves every playing animation, then
    // completes the worker's finished jobs.
    void updateFlipbooks();

    bool start() override { return true; }
    void update() override {}
    bool pause() override { return true; }
    bool resume() override { return true; }
    // Drops every request (releasing its stream), lets the worker release its
    // context, stops the queue and destroys every set.
    bool stop() override;

    u32 queuedRequests() const { return m_queued.load(); }
    bool workerStarted() const { return m_queue.isStarted(); }

    // Tests: a hook the worker calls before each decode; worker starts that
    // fail.
    using DecodeHook = void (*)(FlipbookFrameStream* stream, u32 frame);
    static void setDecodeHook(DecodeHook hook);
    static void setWorkerStartFails(bool fails);

    TextureAnimationManager(const TextureAnimationManager&) = delete;
    TextureAnimationManager& operator=(const TextureAnimationManager&) = delete;

private:
    struct Request {
        FlipbookFrameStream* stream = nullptr;
        u32 frame = 0;
    };
    class ManagerJob : public Job {
    public:
        using Body = u32 (TextureAnimationManager::*)();
        ManagerJob(TextureAnimationManager* manager, Body body) : m_manager(manager), m_body(body) {}
        u32 execute(u64) override { return (m_manager->*m_body)(); }
        void complete(u32) override {}
        void cancel() override;

    private:
        TextureAnimationManager* m_manager;
        Body m_body;
    };
    class FlipbookQueue : public JobQueue {
    public:
        FlipbookQueue() : JobQueue("KL_FLIPBOOK_Q") {}

    protected:
        bool startWorker() override;
    };

    u32 runContext();
    u32 runDecodes();
    u32 runRelease();
    void push(FlipbookFrameStream* stream, u32 frame);
    void addAnimation(FlipbookAnimationSet* set, const char* name, const Uri& uri, i32 firstFrame, i32 lastFrame,
                      bool loop);
    void destroyAllSets();
    void dropAllRequests();
    void markReleased();

    FlipbookQueue m_queue;
    ManagerJob m_contextJob{this, &TextureAnimationManager::runContext};
    LockFreeQueue<Request> m_requests{false};
    std::atomic<u32> m_queued{0};
    Mutex m_pushMutex;
    Mutex m_popMutex;
    ManagerJob m_decodeJob{this, &TextureAnimationManager::runDecodes};
    ManagerJob m_releaseJob{this, &TextureAnimationManager::runRelease};
    u8 m_contextPosted = 0;
    std::atomic<u8> m_contextCurrent{0};
    // The release job ran or was dropped.
    Mutex m_releaseLock;
    CondVar m_releaseDone;
    u8 m_released = 0;
    HashMap<FlipbookAnimationSet*> m_sets;
};

// The service, created on first use.
TextureAnimationManager* getTextureAnimationManager();

} // namespace kelvo
