// Runs a program of reads, writes and array reads and writes, with sizes and
// counts taken from the input, over a growable and a fixed memory stream.
// Throughout: position <= size <= capacity, a fixed stream keeps its block and
// capacity, results never exceed the count, and the bytes moved are the
// bytes at the position.

#include "engine/filesystem/stream.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace kelvo;

namespace {

class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_at >= m_size; }
    u8 byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    u32 bytes(int n) {
        u32 v = 0;
        for (int i = 0; i < n; ++i) {
            v |= static_cast<u32>(byte()) << (8 * i);
        }
        return v;
    }
    // Mostly small numbers, sometimes any 32-bit value, so that products
    // pass 32 bits.
    u32 number() {
        switch (byte() & 3) {
        case 0: return byte();
        case 1: return bytes(2);
        case 2: return bytes(4);
        default: return byte() & 7;
        }
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

constexpr size_t kPool = 2u << 20;
constexpr u32 kGrowableLimit = 1u << 20; // keeps the program's memory bounded
constexpr u64 kWriteLimit = 64u << 10;

u8* pool() {
    static u8* bytes = [] {
        u8* p = static_cast<u8*>(std::malloc(kPool));
        for (size_t i = 0; i < kPool; ++i) {
            p[i] = static_cast<u8>(i * 31 + 7);
        }
        return p;
    }();
    return bytes;
}

u8* scratch() {
    static u8* bytes = static_cast<u8*>(std::malloc(kPool));
    return bytes;
}

#define check(ok) checkAt(ok, __LINE__)
void checkAt(bool ok, int line) {
    if (!ok) {
        std::fprintf(stderr, "check failed at line %d\n", line);
        std::abort();
    }
}

void checkShape(const MemoryStream& s) {
    check(s.position() <= s.buffer().size());
    check(s.buffer().size() <= s.buffer().capacity());
    if (s.buffer().isGrowable() && s.buffer().capacity() > 0) {
        check(s.buffer().data()[s.buffer().capacity()] == 0);
    }
}

void step(Input& in, MemoryStream& s, bool growable) {
    u8 op = in.byte() % 6;
    u32 size = op < 2 ? in.number() : (op == 2 || op == 4) ? 2 : 4;
    u32 count = in.number();
    u64 total = static_cast<u64>(size) * count;
    u32 before = s.position();
    u32 result = 0;
    bool writing = op == 1 || op == 4 || op == 5;
    if (writing && growable) {
        // Writes that could really grow are kept small; those beyond 32 bits
        // cannot grow and copy at most what the buffer holds.
        bool huge = total > 0xFFFFFFFFull;
        if ((!huge && total > kWriteLimit) || s.buffer().size() > kGrowableLimit) {
            return;
        }
    }
    switch (op) {
    case 0: result = s.read(scratch(), size, count); break;
    case 1: result = s.write(pool(), size, count); break;
    case 2: result = readU16Array(s, reinterpret_cast<u16*>(scratch()), count); break;
    case 3: result = readU32Array(s, reinterpret_cast<u32*>(scratch()), count); break;
    case 4: result = writeU16Array(s, reinterpret_cast<const u16*>(pool()), count); break;
    case 5: result = writeU32Array(s, reinterpret_cast<const u32*>(pool()), count); break;
    }
    checkShape(s);
    check(result <= count);
    u32 moved = s.position() - before;
    check(s.position() >= before);
    check(static_cast<u64>(result) * size <= moved);
    if (writing) {
        check(moved == 0 || std::memcmp(s.buffer().data() + before, pool(), moved) == 0);
    } else {
        check(static_cast<u64>(result) * size == moved);
        check(moved == 0 || std::memcmp(s.buffer().data() + before, scratch(), moved) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    u32 fixedCapacity = in.bytes(2) % 4097;
    u32 fixedSize = in.bytes(2) % (fixedCapacity + 1);
    // Exactly the capacity, so that a byte past it is caught.
    std::unique_ptr<u8[]> block(new u8[fixedCapacity]);
    std::memset(block.get(), 0, fixedCapacity);
    MemoryStream fixed(block.get(), fixedCapacity, fixedSize);
    MemoryStream growable(in.bytes(2));
    checkShape(growable);

    // Some bytes to read before anything is written.
    u32 prefill = static_cast<u32>(in.byte()) * 16;
    check(growable.buffer().reserveAppend(prefill));
    check(growable.buffer().resize(prefill));
    if (prefill > 0) {
        std::memcpy(growable.buffer().data(), pool(), prefill);
    }

    while (!in.empty()) {
        bool useFixed = (in.byte() & 1) != 0;
        step(in, useFixed ? fixed : growable, !useFixed);
        check(fixed.buffer().data() == block.get());
        check(fixed.buffer().capacity() == fixedCapacity);
        check(fixed.buffer().size() == fixedSize);
    }
    return 0;
}
