/*
 * Loads a pipeline state file into one heap block and hands out its strings and records by index.
 * load opens the file and passes its size to readBody, which checks the six counts, carves the
 * block in file order and sets the members only once every read has succeeded. The other data
 * pointers all point into m_block, so they live and die together in clear. Strings and raw records
 * returned to callers are pointers into that block too, and stop being valid at unload or the next
 * load.
 */
#include "engine/resource/pipeline_state_resource.h"

#include <cstring>
#include <new>

#include "engine/core/log.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/stream.h"
#include "engine/render/render_state.h"

namespace kelvo {

KELVO_DEFINE_TYPE(PipelineStateResource, "PipelineStateResource", Resource::typeRecord())

static_assert(sizeof(RenderState) == PipelineStateResource::kRenderStateBytes);

namespace {

// The pointer table is sized for the running platform, 8 bytes an entry on a 64-bit build. It is
// filled in memory and takes no bytes from the file.
constexpr u64 kPointerBytes = sizeof(char*);

// Hands out consecutive runs of the block; null once a run would pass its
// end.
struct Carver {
    u8* block;
    u64 size;
    u64 used = 0;

    // Comparing with size - used cannot wrap, since used never passes size. With size 100 and used
    // 90, a run of 10 fits and a further byte gives null. A run of 0 bytes gives a non-null
    // pointer, so empty sections pass the null checks. Runs are not aligned.
    u8* take(u64 bytes) {
        if (bytes > size - used) {
            return nullptr;
        }
        u8* run = block + used;
        used += bytes;
        return run;
    }
};

// The stream takes 32-bit sizes, so large runs go in steps of at most 1 GiB: 2.5 GiB is read as 1,
// 1 and 0.5. Zero bytes succeed without a read.
bool readExactly(Stream& stream, u8* dest, u64 bytes) {
    while (bytes != 0) {
        const u32 step = bytes > 0x40000000u ? 0x40000000u : static_cast<u32>(bytes);
        if (stream.read(dest, 1, step) != step) {
            return false;
        }
        dest += step;
        bytes -= step;
    }
    return true;
}

} // namespace

PipelineStateResource::~PipelineStateResource() { clear(); }

// One delete frees everything, because the section pointers are views into the block. Zeroed
// counts make the accessors refuse every index afterwards.
void PipelineStateResource::clear() {
    delete[] m_block;
    m_block = nullptr;
    m_lengths = m_stringPointers = m_renderStates = m_recordsB = m_recordsC = m_recordsE = nullptr;
    m_dataSize = m_stringCount = m_renderStateCount = 0;
    m_recordBCount = m_recordCCount = m_recordECount = 0;
}

bool PipelineStateResource::load(const char* path, u32) {
    if (getState() == stateLoaded || getState() == stateStale) {
        unload();
    }
    if (path == nullptr) {
        return false;
    }
    FileStream stream(FileSystemRegistry::getDefault(), path, "rb");
    if (!stream.isOpen()) {
        logError("PipelineStateResource: cannot open \"%s\"\n", path);
        return false;
    }
    // Taken before the header is read, so it is the whole file's size. An unknown size is refused
    // below, as the counts could not be bounded without it.
    const u64 fileSize = stream.bytesLeft();
    // As the files are written, a wrong header does not stop the read.
    readHeader(stream, kVersion, kVersion);
    const bool ok = fileSize != kStreamBytesUnknown && readBody(stream, fileSize);
    stream.close();
    if (!ok) {
        logError("PipelineStateResource: malformed pipeline state file \"%s\"\n", path);
    }
    return ok;
}

bool PipelineStateResource::readBody(Stream& stream, u64 fileSize) {
    clear();
    u32 counts[6] = {};
    if (readU32Array(stream, counts, 6) != 6) {
        return false;
    }
    // Widened to 64 bits before the size products are formed. The order is that of the file: data
    // size, strings, render states, then the B, C and E records.
    const u64 d = counts[0], s = counts[1], a = counts[2], b = counts[3], c = counts[4], e = counts[5];
    // Beyond the file the block holds only the pointer table and the
    // terminators: a larger D asks for memory no file could fill.
    if (d > fileSize + (kPointerBytes + 1) * s) {
        return false;
    }
    const u64 recordBytes = a * kRenderStateBytes + b * kRecordBBytes + c * kRecordCBytes + e * kRecordEBytes;
    const u64 left = stream.bytesLeft();
    // The text lengths are not known yet, so this covers only the length table and the fixed-size
    // records; the text is checked once the lengths are in.
    if (left == kStreamBytesUnknown || s * 2 + recordBytes > left) {
        return false;
    }
    const u64 blockSize = d + kBlockExtra;
    // Each string needs at least its 2-byte length, its pointer and a terminator, 11 bytes with
    // 8-byte pointers, even when its text is empty.
    if (s * (2 + kPointerBytes + 1) + recordBytes > blockSize) {
        return false;
    }

    // The block is zero-filled, so bytes that no section uses read as 0. It stays local until the
    // end, which is why each failure below deletes it itself.
    u8* block = new (std::nothrow) u8[blockSize]();
    if (block == nullptr) {
        return false;
    }
    Carver carve{block, blockSize};
    u8* lengths = carve.take(s * 2);
    u8* pointers = carve.take(s * kPointerBytes);
    if (lengths == nullptr || pointers == nullptr || !readExactly(stream, lengths, s * 2)) {
        delete[] block;
        return false;
    }
    u64 stringBytes = 0;
    for (u64 i = 0; i < s; ++i) {
        u16 length;
        std::memcpy(&length, lengths + i * 2, 2);
        stringBytes += length;
    }
    if (stringBytes + recordBytes > stream.bytesLeft()) {
        delete[] block;
        return false;
    }
    for (u64 i = 0; i < s; ++i) {
        u16 length;
        std::memcpy(&length, lengths + i * 2, 2);
        // The extra byte is for the terminator, which the file does not store. The carver can
        // still run out here, because D may be too small for the actual text.
        u8* text = carve.take(static_cast<u64>(length) + 1);
        if (text == nullptr || !readExactly(stream, text, length)) {
            delete[] block;
            return false;
        }
        text[length] = 0;
        const char* pointer = reinterpret_cast<const char*>(text);
        // Copied bytewise because the table starts right after the 2-byte lengths: with 3 strings
        // it begins at offset 6, which is not aligned for a pointer.
        std::memcpy(pointers + i * kPointerBytes, &pointer, kPointerBytes);
    }
    u8* states = carve.take(a * kRenderStateBytes);
    u8* recordsB = carve.take(b * kRecordBBytes);
    u8* recordsC = carve.take(c * kRecordCBytes);
    u8* recordsE = carve.take(e * kRecordEBytes);
    // The reads are chained left to right, so they follow the order of the sections in the file
    // and stop at the first short one.
    if (states == nullptr || recordsB == nullptr || recordsC == nullptr || recordsE == nullptr ||
        !readExactly(stream, states, a * kRenderStateBytes) || !readExactly(stream, recordsB, b * kRecordBBytes) ||
        !readExactly(stream, recordsC, c * kRecordCBytes) || !readExactly(stream, recordsE, e * kRecordEBytes)) {
        delete[] block;
        return false;
    }

    // Nothing can fail from here on. An earlier failure leaves the object as clear made it, with
    // no section pointers and zero counts.
    m_block = block;
    m_dataSize = counts[0];
    m_stringCount = counts[1];
    m_renderStateCount = counts[2];
    m_recordBCount = counts[3];
    m_recordCCount = counts[4];
    m_recordECount = counts[5];
    m_lengths = lengths;
    m_stringPointers = pointers;
    m_renderStates = states;
    m_recordsB = recordsB;
    m_recordsC = recordsC;
    m_recordsE = recordsE;
    return true;
}

void PipelineStateResource::unload() { clear(); }

const char* PipelineStateResource::string(u32 i) const {
    if (i >= m_stringCount) {
        return nullptr;
    }
    const char* pointer;
    std::memcpy(&pointer, m_stringPointers + static_cast<u64>(i) * kPointerBytes, kPointerBytes);
    return pointer;
}

// Gives 0 both for an empty string and for an index out of range; string() tells them apart by
// returning null for the latter. The terminator is not counted.
u32 PipelineStateResource::stringLength(u32 i) const {
    if (i >= m_stringCount) {
        return 0;
    }
    u16 length;
    std::memcpy(&length, m_lengths + static_cast<u64>(i) * 2, 2);
    return length;
}

// Copies the state out, since its place in the block depends on the string lengths and may not be
// aligned for a RenderState.
bool PipelineStateResource::renderState(u32 i, RenderState* out) const {
    if (i >= m_renderStateCount || out == nullptr) {
        return false;
    }
    std::memcpy(static_cast<void*>(out), m_renderStates + static_cast<u64>(i) * kRenderStateBytes,
                kRenderStateBytes);
    return true;
}

// Returns a view of the raw bytes, which may sit at any alignment, so read wider values from it
// with memcpy. The index is widened first to keep the offset in 64 bits.
const u8* PipelineStateResource::recordB(u32 i) const {
    return i < m_recordBCount ? m_recordsB + static_cast<u64>(i) * kRecordBBytes : nullptr;
}

const u8* PipelineStateResource::recordC(u32 i) const {
    return i < m_recordCCount ? m_recordsC + static_cast<u64>(i) * kRecordCBytes : nullptr;
}

const u8* PipelineStateResource::recordE(u32 i) const {
    return i < m_recordECount ? m_recordsE + static_cast<u64>(i) * kRecordEBytes : nullptr;
}

} // namespace kelvo
