#pragma once
// Walks the chunks of a RIFF file. Every header and size is checked against
// the enclosing chunk in 64 bits; a chunk that does not fit is never entered.

#include "engine/audio/audio_context.h"
#include "engine/core/array.h"

namespace kelvo {

class FileStream;
class Uri;
class FileSystem;

class IffChunkReader {
public:
    struct Chunk {
        u32 id = 0;
        u32 dataOffset = 0;
        u32 size = 0;
        u32 readPosition = 0;
    };

    // Reads the container header; valid for "RIFF"/"riff" and "FORM"/"form"
    // (which has no usable chunk), not for anything else.
    explicit IffChunkReader(FileStream* stream);
    virtual ~IffChunkReader() = default;

    bool isValid() const { return m_valid != 0; }
    u32 formType() const { return m_formType; }

    // Enters the first sub-chunk of the current chunk with this id.
    bool findChunk(u32 id);
    bool popChunk();
    void rewind();
    void seekInChunk(u32 position);
    u32 readInChunk(void* destination, u32 bytes);
    u32 chunkDataOffset() const { return m_current.dataOffset; }
    u32 chunkBytesLeft() const { return m_current.size - m_current.readPosition; }

    static constexpr u32 fourCc(const char (&s)[5]) {
        return static_cast<u32>(static_cast<u8>(s[0])) | static_cast<u32>(static_cast<u8>(s[1])) << 8 |
               static_cast<u32>(static_cast<u8>(s[2])) << 16 | static_cast<u32>(static_cast<u8>(s[3])) << 24;
    }

private:
    bool readU32At(u64 offset, u32* value);

    FileStream* m_stream;
    Array<Chunk> m_stack;
    Chunk m_current;
    u32 m_formType = 0;
    u32 m_position = 0;
    u8 m_valid = 0;
};

// The format of a WAV file, or a record with formatCode 0 for anything the
// mixer cannot play.
AudioFileInfo probeRiff(const Uri& uri, FileSystem* fs = nullptr);
AudioFileInfo probeRiff(FileStream* stream);

} // namespace kelvo
