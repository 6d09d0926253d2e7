/*
 * Streams flipbook frames through a ring of textures that frames take over in turn. setImage
 * builds one frame slot per record plus the ring; claimFrame then assigns a ring slot to a frame,
 * decodeFrame fills it through the one shared buffer, and getTexture waits a bounded time for the
 * result. Each claim that gets past the empty checks takes a semaphore token and counts as in
 * flight until decodeFrame or dropRequest gives both back through finishOne. release relies on
 * that count to know when slots and buffer can be freed.
 */
#include "engine/animation/flipbook_frame_stream.h"

#include "engine/animation/texture_animation_manager.h"
#include "engine/core/engine_core.h"
#include "engine/core/log.h"
#include "engine/core/timer.h"
#include "engine/render/gl_dispatch.h"
#include "engine/render/render_device.h"
#include "engine/render/texture.h"
#include "engine/resource/flipbook_image.h"
#include "engine/resource/image.h"

#include <sched.h>

#include <cstdlib>
#include <cstring>

namespace kelvo {

FlipbookFrameStream::FlipbookFrameStream() {
    m_framesLock.init();
    m_ringLock.init();
    m_idleLock.init();
    m_idle.init(&m_idleLock);
    m_semaphore.init(4);
    m_semaphore.post(4);
}

FlipbookFrameStream::~FlipbookFrameStream() {
    // release may sleep on m_idle, so it has to run before the condition is destroyed.
    release();
    m_idle.destroy();
    m_semaphore.destroy();
}

void FlipbookFrameStream::clear() { release(); }

void FlipbookFrameStream::waitIdle() {
    MutexLock hold(m_idleLock);
    // The count is tested again after every wake, so a wake with work still in flight just sleeps
    // again.
    while (m_inFlight.load() != 0) {
        m_idle.wait();
    }
}

void FlipbookFrameStream::finishOne() {
    m_tokens.fetch_add(1);
    m_semaphore.post();
    MutexLock hold(m_idleLock);
    // fetch_sub returns the old value, so 1 means this was the last request. Holding m_idleLock
    // here keeps the drop to zero from slipping between a waiter's test and its sleep, which would
    // lose the wake.
    if (m_inFlight.fetch_sub(1) == 1) {
        m_idle.broadcast();
    }
}

void FlipbookFrameStream::release() {
    if (m_image != nullptr) {
        // Never the getter: a stream outliving the service must not make a
        // new one. Without the service nothing of this stream is queued.
        if (TextureAnimationManager* manager = TextureAnimationManager::instance()) {
            manager->cancelRequests(this);
        }
    }
    // A decode the worker has already taken reads the slots and the buffer.
    waitIdle();
    {
        MutexLock hold(m_framesLock);
        for (FrameSlot* slot : m_frameSlots) {
            delete slot;
        }
        m_frameSlots.release();
    }
    MutexLock hold(m_ringLock);
    for (RingSlot* slot : m_ring) {
        if (slot->texture != nullptr && g_renderDevice != nullptr) {
            g_renderDevice->destroyTexture(slot->texture);
        } else if (slot->texture != nullptr) {
            // The device went first: only the GL name is left to free.
            if (g_gl.glDeleteTextures != nullptr) {
                slot->texture->release();
            }
            delete slot->texture;
        }
        delete slot;
    }
    m_ring.release();
    // Its texture has just been freed; a stale pointer could match a new texture at the same
    // address in claimFrame.
    m_lastPresented = nullptr;
    std::free(m_buffer);
    m_buffer = nullptr;
    m_bufferSize = 0;
    m_nextSlot.store(0);
    m_image = nullptr;
}

// Null or the current image changes nothing, so null does not clear the stream. The image is
// borrowed: frame slots point at its records, and release forgets it without freeing it.
void FlipbookFrameStream::setImage(FBImageResource* image) {
    if (image == nullptr || image == m_image) {
        return;
    }
    release();
    const u32 records = image->recordCount();
    {
        MutexLock hold(m_framesLock);
        m_image = image;
        m_frameSlots.reserve(records);
        for (u32 i = 0; i < records; ++i) {
            FrameSlot* slot = new FrameSlot();
            slot->record = image->record(i);
            m_frameSlots.pushBack(slot);
        }
    }
    if (records == 0) {
        return; // nothing to decode: no ring
    }
    // With all frames resident every record can have its own ring slot; otherwise frames share
    // kRingSize slots.
    const u32 ringSize = image->isAllFramesResident() ? records : kRingSize;
    const u32 code = image->getFormat();
    const u32 format = flipbookDeviceFormat(code);
    MutexLock hold(m_ringLock);
    if (format != 0xFFFFFFFFu) {
        const u64 size = flipbookPictureSize(image->width(), image->height(), code);
        // An unsupported format, a zero size or one beyond 32 bits leaves m_buffer null, and the
        // ring slots are then made without textures.
        if (size > 0 && size <= 0xFFFFFFFFu) {
            m_buffer = static_cast<u8*>(std::calloc(1, static_cast<size_t>(size)));
            m_bufferSize = m_buffer != nullptr ? static_cast<u32>(size) : 0;
            if (m_buffer == nullptr) {
                logError("Flipbook: no memory for a %llu-byte decode buffer\n", static_cast<unsigned long long>(size));
            }
        }
    }
    Image templateImage(image->width(), image->height(), 1, format, Image::Type2D, 1, 1, nullptr, 0);
    m_ring.reserve(ringSize);
    for (u32 i = 0; i < ringSize; ++i) {
        RingSlot* slot = new RingSlot();
        if (format != 0xFFFFFFFFu && m_buffer != nullptr && g_renderDevice != nullptr) {
            slot->texture = g_renderDevice->createTexture(templateImage);
        }
        m_ring.pushBack(slot);
    }
}

FlipbookFrameStream::FrameSlot* FlipbookFrameStream::slotOf(u32 frame) const {
    const u32 n = m_frameSlots.count();
    if (n == 0) {
        return nullptr;
    }
    // Frames past the end share the last slot: with 10 records, frame 12 gives slot 9. Ring slots
    // still store the number asked for, 12.
    return m_frameSlots[frame < n ? frame : n - 1];
}

// Finds the ring slot already holding the frame, trying the remembered one before scanning; null
// means a slot must be taken over. claimFrame calls it with m_ringLock held.
FlipbookFrameStream::RingSlot* FlipbookFrameStream::chooseSlot(u32 frame, FrameSlot* slot) {
    const i32 f = static_cast<i32>(frame);
    if (slot->ring != nullptr && slot->ring->frame.load() == f) {
        return slot->ring;
    }
    for (RingSlot* ring : m_ring) {
        if (ring->frame.load() == f) {
            return ring;
        }
    }
    return nullptr;
}

void FlipbookFrameStream::claimFrame(u32 frame) {
    FrameSlot* slot = slotOf(frame);
    if (slot == nullptr || m_ring.isEmpty()) {
        return;
    }
    // Blocks while no token is free. This happens before m_ringLock is taken, because the decodes
    // that return tokens need that lock.
    m_semaphore.wait();
    m_tokens.fetch_sub(1);
    {
        MutexLock hold(m_ringLock);
        RingSlot* ring = chooseSlot(frame, slot);
        const bool presentedTexture = ring != nullptr && ring->texture != nullptr && ring->texture == m_lastPresented;
        if (ring == nullptr || presentedTexture) {
            // Take the next slot of the ring, passing over the one on screen.
            const u32 n = m_ring.count();
            RingSlot* pick = nullptr;
            for (u32 tries = 0; tries < n; ++tries) {
                // The counter runs on and the remainder picks the slot: with 3 slots, a counter of
                // 4 gives index 1.
                RingSlot* candidate = m_ring[m_nextSlot.fetch_add(1) % n];
                if (n == 1 || candidate->texture == nullptr || candidate->texture != m_lastPresented) {
                    pick = candidate;
                    break;
                }
            }
            if (pick == nullptr) {
                pick = m_ring[0];
            }
            // A ring of one slot can pick the slot that already holds this frame; its ready flag
            // then stays, so a finished picture is not decoded again.
            if (pick != ring || ring == nullptr) {
                pick->frame.store(static_cast<i32>(frame));
                pick->ready.store(0);
            }
            ring = pick;
        }
        slot->ring = ring;
    }
    slot->pending.store(1);
    m_inFlight.fetch_add(1);
}

// Ends a claim without decoding. The ring slot keeps its frame number, so a later claim of the
// frame can find it again.
void FlipbookFrameStream::dropRequest(u32 frame) {
    if (FrameSlot* slot = slotOf(frame)) {
        slot->pending.store(0);
    }
    finishOne();
}

void FlipbookFrameStream::decodeFrame(u32 frame, bool flush) {
    FrameSlot* slot = slotOf(frame);
    if (slot != nullptr) {
        // Held through decode and upload, since all frames share m_buffer; isReady and getTexture
        // block on it meanwhile.
        MutexLock hold(m_ringLock);
        RingSlot* ring = slot->ring;
        const bool holds = ring != nullptr && ring->frame.load() == static_cast<i32>(frame);
        // A second request for a frame already decoded skips the work but still ends its claim
        // below.
        if (holds && ring->ready.load() == 0) {
            // Only while the slot still holds this frame: a slot taken over
            // since the request keeps its new frame's picture to come.
            if (m_buffer != nullptr && slot->record != nullptr) {
                decodeFlipbookPicture(*slot->record, m_buffer, m_bufferSize);
                if (ring->texture != nullptr) {
                    ring->texture->upload(m_buffer, m_bufferSize, 0);
                }
                if (flush && g_renderDevice != nullptr) {
                    g_renderDevice->finish();
                }
            }
            // Set even when there was no buffer to decode into, so getTexture does not wait out
            // its limit for a picture that cannot come.
            ring->ready.store(1);
        }
        slot->pending.store(0);
    }
    // Comes last because a release waiting in waitIdle may delete the slots as soon as the count
    // reaches zero.
    finishOne();
}

bool FlipbookFrameStream::isPending(u32 frame) const {
    FrameSlot* slot = slotOf(frame);
    return slot != nullptr && slot->pending.load() != 0;
}

bool FlipbookFrameStream::isReady(u32 frame) const {
    FrameSlot* slot = slotOf(frame);
    if (slot == nullptr) {
        return false;
    }
    MutexLock hold(m_ringLock);
    RingSlot* ring = slot->ring;
    // Both tests are needed: the ring slot may be ready with the picture of another frame that
    // took it over.
    return ring != nullptr && ring->frame.load() == static_cast<i32>(frame) && ring->ready.load() != 0;
}

TextureGL* FlipbookFrameStream::getTexture(i32 frame) {
    if (frame < 0) {
        return nullptr;
    }
    m_presented.store(1);
    const u32 f = static_cast<u32>(frame);
    FrameSlot* slot = slotOf(f);
    if (slot == nullptr) {
        return nullptr;
    }
    RingSlot* ring = nullptr;
    {
        MutexLock hold(m_ringLock);
        ring = slot->ring;
    }
    if (ring == nullptr) {
        return nullptr;
    }
    // No request is pending and the slot has passed to another frame, so waiting would gain
    // nothing. The slot's texture is returned as it is, and m_lastPresented does not change.
    if (slot->pending.load() == 0 && ring->frame.load() != frame) {
        return ring->texture;
    }
    if (!isReady(f)) {
        const u64 start = clockNanoseconds();
        // After kWaitNanoseconds the texture is returned even if the frame is still not ready, so
        // a slow decode cannot stall the caller forever.
        while (!isReady(f) && clockNanoseconds() - start < kWaitNanoseconds) {
            sched_yield();
        }
    }
    MutexLock hold(m_ringLock);
    // Recorded under the lock so that claimFrame passes over this texture when it looks for a slot
    // to overwrite.
    m_lastPresented = ring->texture;
    return ring->texture;
}

// Writes scale U, scale V, offset U, offset V in that order; on false, out is left untouched.
bool FlipbookFrameStream::getFrameRect(u32 frame, f32 out[4]) const {
    FrameSlot* slot = slotOf(frame);
    if (slot == nullptr || slot->record == nullptr) {
        return false;
    }
    out[0] = slot->record->scaleU;
    out[1] = slot->record->scaleV;
    out[2] = slot->record->offsetU;
    out[3] = slot->record->offsetV;
    return true;
}

TextureGL* FlipbookFrameStream::ringTexture(u32 i) const {
    MutexLock hold(m_ringLock);
    return i < m_ring.count() ? m_ring[i]->texture : nullptr;
}

i32 FlipbookFrameStream::ringFrame(u32 i) const {
    MutexLock hold(m_ringLock);
    return i < m_ring.count() ? m_ring[i]->frame.load() : -1;
}

// Gives the slot the frame was last assigned, without checking that it still holds that frame;
// ringFrame tells which one it holds now.
i32 FlipbookFrameStream::ringSlotOf(u32 frame) const {
    FrameSlot* slot = slotOf(frame);
    if (slot == nullptr) {
        return -1;
    }
    MutexLock hold(m_ringLock);
    for (u32 i = 0; i < m_ring.count(); ++i) {
        if (m_ring[i] == slot->ring) {
            return static_cast<i32>(i);
        }
    }
    return -1;
}

TextureGL* FlipbookFrameStream::lastPresented() const {
    MutexLock hold(m_ringLock);
    return m_lastPresented;
}

} // namespace kelvo
