/*
 * Makes packed integer copies of float vertex attributes and keeps them alive until the upload is
 * over. Begin takes the mutex and end releases it, so each begin needs its end on the same thread,
 * and the returned pointers must not be used after it. Each successful conversion fills the next
 * slot and changes the entry's kind; whenever none happens, the caller gets its float data back
 * with the kind unchanged, so data and kind always match.
 */
#include "engine/kqa/vertex_conversion.h"

#include "engine/core/log.h"
#include "engine/core/thread.h"

#include <cmath>
#include <new>

#ifdef __FAST_MATH__
#error "build without -ffast-math: conversions rely on IEEE truncation and NaN tests"
#endif

namespace kelvo {

namespace {

constexpr u32 kSlotCount = 10;

struct Pool {
    Mutex mutex;
    u8* slots[kSlotCount] = {};
    u32 used = 0;
};

// Built on first use, which the language makes thread-safe for a function static, and not deleted,
// so it stays usable while other statics are destroyed.
Pool& pool() {
    static Pool* p = [] {
        Pool* made = new Pool;
        made->mutex.init(false);
        return made;
    }();
    return *p;
}

// trunc(x * scale) clamped to [lo, hi]; a NaN gives 0.
template <typename T>
T pack(f32 x, f32 scale, f32 lo, f32 hi) {
    f32 v = std::trunc(x * scale);
    // Must come before the cast, since converting a NaN to an integer is undefined; the clamp
    // would let it through. With scale 32767, 0.5 gives 16383 and -2 is clamped to -32768.
    if (v != v) {
        return 0;
    }
    v = v < lo ? lo : (v > hi ? hi : v);
    return static_cast<T>(v);
}

// Every slot is a byte block (new[] aligns it for any element type), so one
// delete[] frees them all.
template <typename T>
u8* convert(const f32* data, u64 values, f32 scale, f32 lo, f32 hi) {
    // Failure gives null instead of an exception, which would leave convertVertexFormat before it
    // can fall back to the floats.
    u8* block = new (std::nothrow) u8[values * sizeof(T)];
    if (block == nullptr) {
        return nullptr;
    }
    T* out = reinterpret_cast<T*>(block);
    for (u64 i = 0; i < values; ++i) {
        out[i] = pack<T>(data[i], scale, lo, hi);
    }
    return block;
}

} // namespace

bool isPackedVertexFormat(u32 format) { return format == 2 || format == 3 || format == 13 || format == 19; }

void beginVertexConversion() {
    Pool& p = pool();
    p.mutex.lock();
    for (u32 i = 0; i < kSlotCount; ++i) {
        p.slots[i] = nullptr;
    }
    p.used = 0;
}

const void* convertVertexFormat(u32 vertexCount, VertexElement& entry, u32 target, const f32* data) {
    if ((entry.kind != 22 && entry.kind != 23) || target == entry.kind || !isPackedVertexFormat(target) ||
        data == nullptr) {
        return data;
    }
    Pool& p = pool();
    KELVO_ASSERT(p.mutex.isHeldByCaller(), "convertVertexFormat outside begin and end");
    if (p.used >= kSlotCount) {
        logError("Vertex conversion: no slot left for attribute %u\n", entry.attribute);
        return data;
    }
    u8* out = nullptr;
    // The scale maps 1.0 to the type's largest value, except in the pair 23 to 2, whose scale of 1
    // keeps whole numbers as they are: 17.0 becomes 17.
    if (entry.kind == 22 && target == 13) {
        out = convert<i16>(data, static_cast<u64>(vertexCount) * 3, 32767.0f, -32768.0f, 32767.0f);
    } else if (entry.kind == 23 && target == 19) {
        out = convert<u16>(data, static_cast<u64>(vertexCount) * 4, 65535.0f, 0.0f, 65535.0f);
    } else if (entry.kind == 23 && target == 3) {
        out = convert<u8>(data, static_cast<u64>(vertexCount) * 4, 255.0f, 0.0f, 255.0f);
    } else if (entry.kind == 23 && target == 2) {
        out = convert<u8>(data, static_cast<u64>(vertexCount) * 4, 1.0f, 0.0f, 255.0f);
    } else {
        logError("Vertex conversion: kind %u cannot become kind %u\n", entry.kind, target);
        return data;
    }
    if (out == nullptr) {
        logError("Vertex conversion: cannot hold %u vertices of attribute %u\n", vertexCount, entry.attribute);
        return data;
    }
    // Slot and kind change only once the copy exists, so a failed conversion uses up no slot.
    p.slots[p.used++] = out;
    entry.kind = target;
    return out;
}

void endVertexConversion() {
    Pool& p = pool();
    for (u32 i = 0; i < p.used; ++i) {
        delete[] p.slots[i];
        p.slots[i] = nullptr;
    }
    p.used = 0;
    p.mutex.unlock();
}

} // namespace kelvo
