#pragma once
// Ogg Vorbis through the integer decoder, over the source's raw byte stream.
// Every decoder call holds the decoder mutex: the event-queue fill, the
// mixer's in-place reads and seeks, and close may all reach it.

#include "engine/audio/decoding_stream_source.h"
#include "engine/audio/kls_file.h"

struct OggVorbis_File;

namespace kelvo {

class FileStream;

class VorbisStreamSource : public DecodingStreamSource {
public:
    explicit VorbisStreamSource(AudioContext* context);
    ~VorbisStreamSource() override;

    u32 openFile(const AudioFileInfo& info, const Uri& uri) override;
    u32 openMemory(const AudioFileInfo& info, const u8* data, u32 size) override;
    void close() override;

    // 0 or 23.
    u32 openDecoder();
    const i16* readDirect(u32 frames, u32* count) override;
    // 23 when the decoder refuses the seek.
    u32 seekDecoder(u32 frame) override;
    u32 getDecodeStepBytes() const override { return 4096; }
    u32 getRefillChunkBytes() const override { return 16384; }
    u32 decode(u32 frames, u8* destination, u32* framesOut) override;

private:
    void clearDecoder();

    Mutex m_decoderMutex;
    OggVorbis_File* m_vf = nullptr;
    KlsCache m_companions;
    alignas(8) u8 m_scratch[4096];
    u32 m_scratchLeft = 0;
    u32 m_scratchAt = 0;
};

// The format of an Ogg Vorbis file, or a record with formatCode 0.
AudioFileInfo probeOggVorbis(const Uri& uri, FileSystem* fs = nullptr);
AudioFileInfo probeOggVorbis(FileStream* stream);

// Which probe the extension picks, case and all: "OGG"/"ogg" Vorbis, the WAV
// and AIFF spellings RIFF; anything else gives formatCode 0.
AudioFileInfo probeAudioFile(const Uri& uri, FileSystem* fs = nullptr);

} // namespace kelvo
