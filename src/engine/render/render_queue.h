#pragma once
// The render queue: builders record typed commands into a byte arena and
// submit each group under a 64-bit sort key; the queue sorts the keys with
// a stable radix sort and runs the groups in key order, one executor per
// command type.
//
// Sort key: bits 0-29 depth and material (opaque: depth low, so draws of a
// material go front to back; translucent: material low, inverted depth
// above, so they go back to front), bit 30 translucent, bits 31-38 render
// group (at most 255), bits 39-46 layer.
//
// Render thread only.

#include "engine/core/array.h"
#include "engine/core/types.h"
#include "engine/render/render_commands.h"

namespace kelvo {

class RenderDevice;

// Recorded commands point at scene nodes, render views and material passes.
// Each of their destructors raises this process-wide count, so a queue kept
// across frames can tell that something it may still draw has gone.
u32 renderObjectDestructionCount();
void noteRenderObjectDestroyed();

// A byte arena; one byte past the capacity is always 0.
class ByteBuffer {
public:
    // Empty, growable, owning what it allocates.
    ByteBuffer() = default;
    // Over the caller's storage of capacity + 1 bytes, not growable and not
    // owned.
    ByteBuffer(u8* storage, u32 capacity, bool zeroFill);
    ~ByteBuffer();

    // size bytes at an absolute address that is a multiple of align; null
    // when the arena cannot hold them. The alignment is always reserved in
    // full; a growable arena grows to a power of two of at least 32.
    u8* allocate(u32 size, u32 align);
    // Nothing is written when the allocation fails.
    void pushU32(u32 value);
    // Forgets the bytes from used on.
    void truncate(u32 used);
    // Used back to 0; a zero-filling arena clears its whole capacity.
    void reset();

    u8* data() const { return m_data; }
    u32 capacity() const { return m_capacity; }
    u32 used() const { return m_used; }
    void setGrowable(bool on) { m_growable = on ? 1 : 0; }
    void setZeroFill(bool on) { m_zeroFill = on ? 1 : 0; }

    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

private:
    u8* m_data = nullptr;
    u32 m_capacity = 0;
    u32 m_used = 0;
    u8 m_zeroFill = 0;
    u8 m_ownsData = 1;
    u8 m_growable = 1;
};

// One group of commands being recorded into an arena.
class RenderCommandRecorder {
public:
    explicit RenderCommandRecorder(ByteBuffer* arena);

    // The payload of a new command (size a multiple of 4), or null when the
    // arena is full. The pointer is good until the next add: the arena may
    // move.
    u8* add(u32 type, u32 payloadSize);
    // add and copy the record in.
    template <typename T>
    bool record(u32 type, const T& payload) {
        u8* p = add(type, static_cast<u32>(sizeof(T)));
        if (p == nullptr) {
            return false;
        }
        std::memcpy(p, static_cast<const void*>(&payload), sizeof(T));
        return true;
    }
    // A new group at the arena's end.
    void restart();

    ByteBuffer* arena() const { return m_arena; }
    u32 firstOffset() const { return m_firstOffset; }
    u32 commandCount() const { return m_commandCount; }

private:
    ByteBuffer* m_arena;
    u32 m_firstOffset = 0;
    u32 m_commandCount = 0;
};

class RenderQueue;
// Runs one command; the payload is only 4-byte aligned.
using RenderCommandExecutor = void (*)(RenderQueue& queue, u8* payload, u32 size);

class RenderQueue {
public:
    struct Entry {
        u64 key = 0;
        u32 firstOffset = 0;
        u32 commandCount = 0;
    };

    explicit RenderQueue(RenderDevice* device);

    static u64 makeSortKey(u32 group, u8 translucent, u32 materialId, u8 layer, f32 depth);
    // Group, translucency and program sort id of the pass (0 without a
    // program); layer 127. A null pass sorts as group 0, opaque.
    static u64 makeSortKeyForPass(MaterialPass* pass, f32 depth);

    void setGroupFilter(u32 min, u32 max);
    u32 groupFilterMin() const { return m_groupFilterMin; }
    u32 groupFilterMax() const { return m_groupFilterMax; }
    // Keeps the recorder's group when the key's group passes the filter;
    // in every case the recorder starts a new group.
    void submit(u64 key, RenderCommandRecorder& recorder);
    // Stable ascending order of the entries into sorted().
    void sort();

    // The digit counts of one sort, kept between frames.
    struct Histograms {
        u64 digits[8][128];
        u64 last[256];
    };
    // The stable radix sort of n entries (n >= 2) into sorted; entries is
    // the scratch of the passes and ends permuted.
    static void radixSort(Entry* entries, Entry* sorted, u32 n, Histograms* histograms);
    // Runs every command of the sorted entries.
    void execute();
    void clear();

    ByteBuffer& arena() { return m_arena; }
    RenderDevice* device() const { return m_device; }
    u32 entryCount() const { return m_entries.count(); }
    const Entry& entry(u32 i) const { return m_entries[i]; }
    u32 sortedCount() const { return m_sorted.count(); }
    const Entry& sortedEntry(u32 i) const { return m_sorted[i]; }
    u32 executedCount() const { return m_executedCount; }

    // Every queue starts with the engine's executors; tests put their own.
    void setExecutor(u32 type, RenderCommandExecutor executor);
    static RenderCommandExecutor defaultExecutor(u32 type);

    RenderQueue(const RenderQueue&) = delete;
    RenderQueue& operator=(const RenderQueue&) = delete;

private:
    RenderDevice* m_device;
    Array<Entry> m_entries;
    Array<Entry> m_sorted;
    ByteBuffer m_arena;
    Histograms m_histograms = {};
    u32 m_groupFilterMin = 0;
    u32 m_groupFilterMax = 0xFFFFFFFFu;
    u32 m_executedCount = 0;
    RenderCommandExecutor m_executors[RC_TYPE_COUNT] = {};
};

} // namespace kelvo
