/*
 * Plays flipbook textures and decodes their frames on a worker thread. Animation sets, keyed by
 * URI hash, own the instances whose clocks updateFlipbooks advances and passes to the flipbook's
 * sampler. requestFrames claims a frame and, if there is room, its successor, queues them and
 * submits a job; runDecodes on the worker empties that queue into the streams. A claim has to end
 * in a decode or in dropRequest, or a later claim can block. stop drops what is queued, has the
 * worker give up its GL context, stops the queue and then destroys the sets.
 */
#include "engine/animation/texture_animation_manager.h"

#include "engine/animation/flipbook_frame_stream.h"
#include "engine/animation/flipbook_sampler.h"
#include "engine/animation/skeletal/animation_instance.h"
#include "engine/core/hash.h"
#include "engine/core/engine_core.h"
#include "engine/core/log.h"
#include "engine/core/timer.h"
#include "engine/filesystem/uri.h"
#include "engine/render/render_device.h"
#include "engine/resource/flipbook_resource.h"
#include "engine/resource/resource_manager.h"

#include <sched.h>

#include <atomic>
#include <cmath>

namespace kelvo {

KELVO_DEFINE_TYPE(TextureAnimationManager, "TextureAnimationManager", IService::typeRecord())

namespace {

std::atomic<TextureAnimationManager*> s_instance{nullptr};
// Called on the worker just before a frame is decoded, outside the queue's lock; null means no
// hook.
std::atomic<TextureAnimationManager::DecodeHook> s_decodeHook{nullptr};
std::atomic<bool> s_workerStartFails{false};

} // namespace

FlipbookAnimationSet::FlipbookAnimationSet() : map(kDefaultBucketCount) { instances.reserve(16); }

// The instances array owns the instances. The map holds the same pointers, so deleting through it
// as well would free them twice.
FlipbookAnimationSet::~FlipbookAnimationSet() {
    for (AnimationInstance* instance : instances) {
        delete instance;
    }
    instances.release();
    map.release();
}

// stop() waits for the release job to report back. If that job is cancelled instead of run, it
// must still report, or the wait would not end. The other jobs have nobody waiting on them.
void TextureAnimationManager::ManagerJob::cancel() {
    if (m_body == &TextureAnimationManager::runRelease) {
        m_manager->markReleased();
    }
}

bool TextureAnimationManager::FlipbookQueue::startWorker() {
    if (s_workerStartFails.load()) {
        return false;
    }
    return JobQueue::startWorker();
}

void TextureAnimationManager::setDecodeHook(DecodeHook hook) { s_decodeHook.store(hook); }

void TextureAnimationManager::setWorkerStartFails(bool fails) { s_workerStartFails.store(fails); }

TextureAnimationManager::TextureAnimationManager() : m_sets(kDefaultBucketCount) {
    m_pushMutex.init();
    m_popMutex.init();
    m_releaseLock.init();
    // The condition is tied to m_releaseLock, so stop() must hold that lock when it waits.
    m_releaseDone.init(&m_releaseLock);
    s_instance.store(this);
}

TextureAnimationManager::~TextureAnimationManager() {
    // The worker uses the queue, the locks and the request list, so it has to be stopped before
    // any of them goes away.
    stop();
    TextureAnimationManager* self = this;
    // The pointer is cleared only if it still names this manager, so a newer one stays registered.
    // A local copy is needed because a failed exchange writes the value it found into its first
    // argument.
    s_instance.compare_exchange_strong(self, nullptr);
    m_releaseDone.destroy();
}

TextureAnimationManager* TextureAnimationManager::instance() { return s_instance.load(); }

TextureAnimationManager* getTextureAnimationManager() { return ServiceRegistry::get<TextureAnimationManager>(); }

// ---- Requests

void TextureAnimationManager::push(FlipbookFrameStream* stream, u32 frame) {
    // This guards the push end alone. runDecodes pops under m_popMutex, so m_requests must allow a
    // push and a pop at the same time.
    MutexLock hold(m_pushMutex);
    Request request;
    request.stream = stream;
    request.frame = frame;
    m_requests.push(request);
    m_queued.fetch_add(1);
}

// Asks for the given frame and the next one, wrapping at the end: with 8 frames, frame 7 asks for
// 7 and 0. If the given frame is already pending or ready, the call ends there and does not look
// at the next.
void TextureAnimationManager::requestFrames(FlipbookFrameStream* stream, u32 frame) {
    if (stream == nullptr) {
        return;
    }
    const u32 n = stream->frameCount();
    if (n == 0 || stream->ringSize() == 0) {
        return; // nothing to decode
    }
    bool pushed = false;
    for (u32 k = 0; k < 2; ++k) {
        // The sum is made in 64 bits so that the largest u32 frame plus 1 does not wrap before the
        // modulo.
        const u32 g = static_cast<u32>((static_cast<u64>(frame) + k) % n);
        const bool needed = !stream->isPending(g) && !stream->isReady(g);
        // The current frame is claimed even when the ring is full, which may block; the one ahead
        // is optional and is skipped rather than waited for.
        if (needed && (k == 0 || !stream->isFull())) {
            stream->claimFrame(g);
            push(stream, g);
            pushed = true;
        } else if (k == 0 && !needed) {
            return;
        }
    }
    if (!pushed) {
        return;
    }
    bool submitted = true;
    // The context job is submitted once, ahead of the first decode job, and the mark is taken back
    // on failure so that the next request tries again.
    if (m_contextPosted == 0) {
        m_contextPosted = 1;
        if (!m_queue.submit(&m_contextJob, 0, false, false)) {
            m_contextPosted = 0;
            submitted = false;
        }
    }
    if (submitted) {
        submitted = m_queue.submit(&m_decodeJob, 0, false, false);
    }
    if (!submitted) {
        // Nothing will decode them: give their tokens back now, or the ninth
        // claim would block this thread for good.
        logError("TextureAnimationManager: the worker cannot start; the flipbook frames are dropped\n");
        cancelRequests(stream);
        return;
    }
    // The jobs complete nothing; do not let their completions pile up.
    m_queue.drainCompletions();
}

// Takes each queued request out once and puts back those of other streams, so their order is kept:
// from A5, B2, A6, cancelling A leaves B2. Both locks are needed because it pops and pushes. It
// pushes to m_requests directly, as push() would lock m_pushMutex again and count the request
// twice.
void TextureAnimationManager::cancelRequests(FlipbookFrameStream* stream) {
    MutexLock popHold(m_popMutex);
    MutexLock pushHold(m_pushMutex);
    const u32 n = m_requests.count();
    for (u32 i = 0; i < n; ++i) {
        Request request;
        if (!m_requests.pop(&request)) {
            break;
        }
        if (request.stream == stream) {
            m_queued.fetch_sub(1);
            request.stream->dropRequest(request.frame);
        } else {
            m_requests.push(request);
        }
    }
}

void TextureAnimationManager::dropAllRequests() {
    MutexLock popHold(m_popMutex);
    Request request;
    while (m_requests.pop(&request)) {
        m_queued.fetch_sub(1);
        request.stream->dropRequest(request.frame);
    }
}

// Has to run on the worker, since a GL context is current per thread. On failure m_contextCurrent
// stays 0, decode jobs still run and runRelease has no context to release.
u32 TextureAnimationManager::runContext() {
    RenderDevice* device = g_renderDevice;
    if (device != nullptr && device->makeSharedContextCurrent2()) {
        m_contextCurrent.store(1);
    } else {
        logWarning("TextureAnimationManager: no shared GL context for flipbook uploads\n");
    }
    return 0;
}

// One job drains the whole queue, so a later job may find it empty and end at once.
u32 TextureAnimationManager::runDecodes() {
    for (;;) {
        Request request;
        {
            // Held for the pop alone, so cancelRequests does not have to wait for a decode to
            // finish.
            MutexLock hold(m_popMutex);
            if (!m_requests.pop(&request)) {
                break;
            }
            m_queued.fetch_sub(1);
        }
        if (DecodeHook hook = s_decodeHook.load()) {
            hook(request.stream, request.frame);
        }
        request.stream->decodeFrame(request.frame, true);
        sched_yield();
    }
    return 0;
}

// Runs on the worker because a context must be released by the thread it is current on. Reporting
// comes last, as stop() goes on as soon as it sees the mark.
u32 TextureAnimationManager::runRelease() {
    if (m_contextCurrent.load() != 0 && g_renderDevice != nullptr) {
        g_renderDevice->releaseSharedContext();
    }
    m_contextCurrent.store(0);
    markReleased();
    return 0;
}

void TextureAnimationManager::markReleased() {
    // The mark is set under the same lock that stop() checks it under, so the wake-up cannot fall
    // between its test and its wait.
    MutexLock hold(m_releaseLock);
    m_released = 1;
    m_releaseDone.broadcast();
}

bool TextureAnimationManager::stop() {
    dropAllRequests();
    if (m_queue.isStarted()) {
        {
            MutexLock hold(m_releaseLock);
            // Cleared before the job is submitted; clearing it afterwards could erase the worker's
            // report and leave the loop below waiting for good.
            m_released = 0;
        }
        if (m_queue.submit(&m_releaseJob, 0, false, false)) {
            MutexLock hold(m_releaseLock);
            // A loop, because a condition wait can also wake without a broadcast.
            while (m_released == 0) {
                m_releaseDone.wait();
            }
        }
    }
    m_queue.stop();
    // A worker started later has no current context, so the next request must post the context job
    // again.
    m_contextPosted = 0;
    destroyAllSets();
    return true;
}

// ---- Animation sets

void TextureAnimationManager::destroyAllSets() {
    for (u32 b = 0; b < m_sets.bucketCount(); ++b) {
        for (const auto& pair : m_sets.buckets()[b]) {
            delete pair.value;
        }
    }
    m_sets.release();
}

FlipbookAnimationSet* TextureAnimationManager::getSet(u32 id) const {
    FlipbookAnimationSet* set = nullptr;
    return m_sets.find(id, &set) ? set : nullptr;
}

u32 TextureAnimationManager::setCount() const {
    u32 n = 0;
    for (u32 b = 0; b < m_sets.bucketCount(); ++b) {
        n += m_sets.buckets()[b].count();
    }
    return n;
}

void TextureAnimationManager::removeFlipbook(u32 id) {
    FlipbookAnimationSet* set = getSet(id);
    if (set == nullptr) {
        return;
    }
    m_sets.remove(id);
    delete set;
}

// The URI's hash is the id, so adding the same URI again replaces its set and frees the old
// instances; pointers from getFlipbookAnimation must not be kept across this. The id is returned
// even when addAnimation adds nothing, and playing it then does nothing.
u32 TextureAnimationManager::addFlipbook(const char* name, const Uri& uri, i32 firstFrame, i32 lastFrame, bool loop,
                                         u32 /*unused0*/, u32 /*unused1*/) {
    const u32 id = uri.hash();
    removeFlipbook(id);
    FlipbookAnimationSet* set = new FlipbookAnimationSet();
    addAnimation(set, name, uri, firstFrame, lastFrame, loop);
    // stop() releases the map, so a flipbook added afterwards needs its buckets set up again
    // before the insert.
    if (m_sets.bucketCount() == 0) {
        m_sets.initBuckets(kDefaultBucketCount);
    }
    m_sets.insert(id, set);
    return id;
}

void TextureAnimationManager::addAnimation(FlipbookAnimationSet* set, const char* name, const Uri& uri,
                                           i32 firstFrame, i32 lastFrame, bool loop) {
    ResourceManager* manager = getResourceManager();
    if (manager == nullptr) {
        return;
    }
    ResourceHandle handle = manager->getResource(uri, FlipbookResource::typeRecord()->hash());
    FlipbookResource* flipbook = handle.acquireAs<FlipbookResource>(false);
    const u32 nameHash = fnv1aHash(name != nullptr ? name : "");
    // A name already in the set keeps its first animation. A null name is treated as an empty one.
    if (handle.getUriHash() == 0 || flipbook == nullptr || set->map.findValue(nameHash) != nullptr) {
        return;
    }
    // Every range is brought inside the flipbook: a first frame below 0
    // starts at 0, a last frame past the end (or negative) is the end, and a
    // range that is then reversed plays every frame.
    const i64 count = flipbook->getNumFrames();
    const i64 end = count > 0 ? count - 1 : 0;
    i64 first = firstFrame < 0 ? 0 : firstFrame;
    i64 last = lastFrame < 0 || lastFrame > end ? end : lastFrame;
    // With 10 frames, -1 to 99 becomes 0 to 9. A range of 12 to 20 first becomes 12 to 9, which is
    // reversed, and so also plays 0 to 9.
    if (last - first < 0) {
        first = 0;
        last = end;
    }
    // An integer rate, at least 1.
    const f32 rate = flipbook->getFrameRate();
    // The rate is cut to a whole number: 29.97 gives 29, while 0.5, a negative rate or NaN gives
    // 1. It is never 0, as it is a divisor below and in updateFlipbooks. The upper cap keeps the
    // float inside the range the cast can convert.
    u32 fps = 1;
    if (std::isfinite(rate) && rate >= 1.0f) {
        fps = rate >= 2147483647.0f ? 2147483647u : static_cast<u32>(rate);
    }
    AnimationInstance* instance = new AnimationInstance();
    instance->name.assign(name != nullptr ? name : "");
    instance->nameHash = nameHash;
    instance->m_handle = handle;
    instance->m_startFrame = static_cast<u32>(first);
    instance->m_stopFrame = static_cast<u32>(last);
    instance->m_looping = loop ? 1 : 0;
    instance->m_rate = 1.0f;
    instance->m_time = 0.0f;
    instance->m_framesPerSecond = fps;
    // Both ends of the range count: frames 0 to 9 at 12 per second last 10 / 12, about 0.83 s.
    instance->m_duration = count > 0 ? static_cast<f32>(last + 1 - first) / static_cast<f32>(fps) : 0.0f;
    instance->m_playing = 0;
    instance->m_paused = 0;
    // The sampler is part of the flipbook, so the handle stored in the instance has to be held for
    // as long as this pointer is used.
    instance->sampler = &flipbook->sampler();
    instance->sampler->setFlipbook(flipbook);
    set->instances.pushBack(instance);
    set->map.insert(nameHash, instance);
}

// Without restart an animation that is already playing keeps its time. m_paused is left alone, so
// a paused one stays paused.
void TextureAnimationManager::playFlipbook(u32 id, u32 nameHash, bool restart) {
    AnimationInstance* instance = getFlipbookAnimation(id, nameHash);
    if (instance == nullptr) {
        return;
    }
    if (instance->m_playing == 0 || restart) {
        instance->m_playing = 1;
        instance->m_time = 0.0f;
    }
}

AnimationInstance* TextureAnimationManager::getFlipbookAnimation(u32 id, u32 nameHash) const {
    FlipbookAnimationSet* set = getSet(id);
    AnimationInstance* instance = nullptr;
    return set != nullptr && set->map.find(nameHash, &instance) ? instance : nullptr;
}

void TextureAnimationManager::updateFlipbooks() {
    for (u32 b = 0; b < m_sets.bucketCount(); ++b) {
        for (const auto& pair : m_sets.buckets()[b]) {
            FlipbookAnimationSet* set = pair.value;
            set->updated = 0;
            if (set->instances.isEmpty()) {
                continue;
            }
            set->updated = 1;
            GlobalTime* time = ServiceRegistry::globalTime();
            const f32 dt = time != nullptr ? time->mainTimer()->dt() : 0.0f;
            for (AnimationInstance* instance : set->instances) {
                if (instance->m_playing == 0 || instance->m_paused != 0) {
                    continue;
                }
                // The instance's own handle accounts for one use, so the sampler is set only when
                // something else holds the flipbook too; the clock advances either way. The time
                // is passed on before advancing, so the first update after playFlipbook shows the
                // start frame.
                if (instance->m_handle.useCount() > 1 && instance->sampler != nullptr) {
                    // A float division: frame 3 at 12 per second starts at 0.25 s.
                    instance->sampler->setTime(static_cast<f32>(instance->m_startFrame) /
                                                   static_cast<f32>(instance->m_framesPerSecond) +
                                               instance->m_time);
                }
                advance(*instance, dt);
            }
        }
    }
    m_queue.drainCompletions();
}

} // namespace kelvo
