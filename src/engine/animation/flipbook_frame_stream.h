#pragma once
// The decoded-frame ring of one flipbook sampler: a few GPU textures that
// pictures of its image are uploaded into on "KL_FLIPBOOK_Q", a semaphore of
// 8 tokens bounding the decodes in flight, and a short wait when the render
// thread needs a picture that is not there yet.
//
// Threads: the render thread claims, presents and changes the image; the
// flipbook worker decodes. The frames lock guards the frame-slot table, the
// ring lock the ring slots, the decode buffer and the last presented texture.
// Before anything a decode may touch is freed, the stream waits until no
// decode is in flight.
#include "engine/core/array.h"
#include "engine/core/thread.h"
#include "engine/core/types.h"

#include <atomic>

namespace kelvo {

class FBImageResource;
class TextureGL;
struct FlipbookFrameRecord;

class FlipbookFrameStream {
public:
    static constexpr u32 kRingSize = 5;
    static constexpr u32 kTokens = 8;
    // More decodes than this in flight: the stream is full.
    static constexpr u64 kFullAbove = 3;
    // The longest the render thread waits for a picture.
    static constexpr u64 kWaitNanoseconds = 200000000;

    FlipbookFrameStream();
    // Cancels its requests, waits for the decode in flight, frees every slot
    // and destroys the ring's textures.
    ~FlipbookFrameStream();

    // A new ring for image (nothing for null or the same image).
    void setImage(FBImageResource* image);
    // Back to no image, as destruction does.
    void clear();
    FBImageResource* image() const { return m_image; }

    // Render thread: waits for a token, picks the frame's ring slot (never
    // the last presented texture's) and marks it pending.
    void claimFrame(u32 frame);
    // Worker: decodes and uploads frame when its slot still holds it, then
    // gives the token back.
    void decodeFrame(u32 frame, bool flush);
    // A request dropped without a decode: pending mark cleared, token back.
    void dropRequest(u32 frame);
    // Render thread: the texture of frame, waiting at most 0.2 s for it.
    TextureGL* getTexture(i32 frame);

    bool isPending(u32 frame) const;
    bool isReady(u32 frame) const;
    bool isFull() const { return m_inFlight.load() > kFullAbove; }
    // The record's scale U, scale V, offset U, offset V; false without one.
    bool getFrameRect(u32 frame, f32 out[4]) const;
    void setLooping(bool looping) { m_looping = looping ? 1 : 0; }
    bool looping() const { return m_looping != 0; }
    bool presented() const { return m_presented.load() != 0; }

    // Frame slots (the image's record count; 0 without an image).
    u32 frameCount() const { return m_frameSlots.count(); }
    u32 ringSize() const { return m_ring.count(); }
    TextureGL* ringTexture(u32 i) const;
    // The frame ring slot i holds, -1 for none.
    i32 ringFrame(u32 i) const;
    // The ring slot of frame, -1 for none.
    i32 ringSlotOf(u32 frame) const;
    TextureGL* lastPresented() const;
    u64 inFlight() const { return m_inFlight.load(); }
    // Tokens not taken (8 when nothing is outstanding).
    u32 tokens() const { return static_cast<u32>(m_tokens.load()); }
    u32 decodeBufferSize() const { return m_bufferSize; }

    FlipbookFrameStream(const FlipbookFrameStream&) = delete;
    FlipbookFrameStream& operator=(const FlipbookFrameStream&) = delete;

private:
    struct RingSlot {
        TextureGL* texture = nullptr;
        std::atomic<i32> frame{-1};
        std::atomic<u8> ready{0};
    };
    struct FrameSlot {
        const FlipbookFrameRecord* record = nullptr;
        RingSlot* ring = nullptr;
        std::atomic<u8> pending{0};
    };

    FrameSlot* slotOf(u32 frame) const;
    // Under the ring lock.
    RingSlot* chooseSlot(u32 frame, FrameSlot* slot);
    void release();
    // The token back, then one decode less in flight.
    void finishOne();
    void waitIdle();

    FBImageResource* m_image = nullptr;
    std::atomic<u8> m_presented{0};
    u8 m_looping = 0;
    u8* m_buffer = nullptr;
    u32 m_bufferSize = 0;
    Array<RingSlot*> m_ring;
    std::atomic<u32> m_nextSlot{0};
    mutable Mutex m_framesLock;
    mutable Mutex m_ringLock;
    Array<FrameSlot*> m_frameSlots;
    TextureGL* m_lastPresented = nullptr;
    std::atomic<u64> m_inFlight{0};
    Semaphore m_semaphore;
    std::atomic<i32> m_tokens{kTokens};
    Mutex m_idleLock;
    CondVar m_idle;
};

} // namespace kelvo
