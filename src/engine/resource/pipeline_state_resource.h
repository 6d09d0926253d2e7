#pragma once
// A pipeline state file: strings and fixed-size render records packed into
// one block of D + 16384 bytes.
//
// The file: the common header (version 1), six u32 D, S, A, B, C, E, then S
// u16 string lengths, the S strings' bytes (no terminators), A render states
// of 148 bytes, B records of 44 bytes, C of 8 and E of 80. In the block, in
// this order and unaligned: S u16 lengths, S string pointers, each string
// terminated, then the four record groups. Records are reached through the
// copy accessors (the block keeps no alignment).

#include "engine/resource/resource.h"

namespace kelvo {

struct RenderState;

class PipelineStateResource : public Resource {
public:
    KELVO_DECLARE_TYPE();

    static constexpr u32 kVersion = 1;
    static constexpr u32 kBlockExtra = 16384;
    static constexpr u32 kRenderStateBytes = 148;
    static constexpr u32 kRecordBBytes = 44;
    static constexpr u32 kRecordCBytes = 8;
    static constexpr u32 kRecordEBytes = 80;

    PipelineStateResource() = default;
    ~PipelineStateResource() override;

    // Reads the file through the default file system; false (logged, naming
    // the path) when it cannot be opened or its parts do not fit the block or
    // the file.
    bool load(const char* path, u32 groupId) override;
    // Frees the block; every count 0.
    void unload() override;
    // Reads the body from stream (after the header): the six counts and the
    // parts. fileSize is the whole file's size. Everything is checked against
    // the bytes left before the block is allocated. False: nothing kept.
    bool readBody(Stream& stream, u64 fileSize);

    u32 dataSize() const { return m_dataSize; }
    u64 blockSize() const { return m_block != nullptr ? static_cast<u64>(m_dataSize) + kBlockExtra : 0; }
    const u8* block() const { return m_block; }
    u32 stringCount() const { return m_stringCount; }
    u32 renderStateCount() const { return m_renderStateCount; }
    u32 recordBCount() const { return m_recordBCount; }
    u32 recordCCount() const { return m_recordCCount; }
    u32 recordECount() const { return m_recordECount; }

    // The terminated string i inside the block, or null.
    const char* string(u32 i) const;
    // Its length, 0 past the count.
    u32 stringLength(u32 i) const;
    // Copies render state i; false past the count.
    bool renderState(u32 i, RenderState* out) const;
    // The bytes of the other records (kRecord?Bytes each), or null.
    const u8* recordB(u32 i) const;
    const u8* recordC(u32 i) const;
    const u8* recordE(u32 i) const;

private:
    void clear();

    u32 m_dataSize = 0;
    u32 m_stringCount = 0;
    u32 m_renderStateCount = 0;
    u32 m_recordBCount = 0;
    u32 m_recordCCount = 0;
    u32 m_recordECount = 0;
    u8* m_block = nullptr;
    u8* m_lengths = nullptr;       // S u16
    u8* m_stringPointers = nullptr; // S char*
    u8* m_renderStates = nullptr;
    u8* m_recordsB = nullptr;
    u8* m_recordsC = nullptr;
    u8* m_recordsE = nullptr;
};

} // namespace kelvo
