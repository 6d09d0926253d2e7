/*
 * Finds the format and sample data of a RIFF file by walking its chunks. The constructor enters
 * the outermost chunk if its size matches the file; findChunk then scans the current chunk's
 * children, pushes the parent and enters the match, and popChunk goes back. Reads use the stream's
 * own position, so the order of findChunk, readInChunk and rewind matters. probeRiff drives this
 * to fill an AudioFileInfo, giving back a default one when the format does not fit.
 */
#include "engine/audio/iff_chunk_reader.h"

#include "engine/core/log.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/path_confine.h"
#include "engine/filesystem/stream.h"
#include "engine/filesystem/uri.h"

#include <cstring>

namespace kelvo {

namespace {

u16 le16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
// Each byte is widened to u32 before its shift, as a byte of 0x80 or more shifted by 24 would not
// fit a signed int. Building the value from bytes also works at any alignment and host byte order.
u32 le32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

constexpr u32 kRiff = IffChunkReader::fourCc("RIFF");
constexpr u32 kRiffLower = IffChunkReader::fourCc("riff");
constexpr u32 kForm = IffChunkReader::fourCc("FORM");
constexpr u32 kFormLower = IffChunkReader::fourCc("form");
constexpr u32 kFmt = IffChunkReader::fourCc("fmt ");
constexpr u32 kData = IffChunkReader::fourCc("data");

// The GUID tail shared by the standard subformats (after the u16 tag).
const u8 kSubformatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// What the mixer reads: interleaved 16-bit frames, at least one channel, at a
// rate the resampler can step through.
bool playable(u32 channels, u32 blockAlign, u32 rate) {
    return channels >= 1 && blockAlign == 2 * channels && rate >= 1000 && rate <= 192000;
}

} // namespace

IffChunkReader::IffChunkReader(FileStream* stream) : m_stream(stream) {
    u8 head[12];
    if (m_stream == nullptr || !m_stream->seek(0, 0) || m_stream->read(head, 1, 8) != 8) {
        return;
    }
    m_position = 8;
    u32 id = le32(head);
    u32 size = le32(head + 4);
    if (id == kRiff || id == kRiffLower) {
        m_valid = 1;
        u32 fileSize = m_stream->size();
        // The stated size leaves out the 8 header bytes and must match the file exactly: a
        // 1044-byte file has to state 1036. Otherwise the reader is valid but its current chunk
        // stays empty, so every search fails. The minimum of 12 also keeps size - 4 from wrapping.
        if (fileSize != 0xFFFFFFFFu && fileSize >= 12 && static_cast<u64>(size) + 8 == fileSize &&
            m_stream->read(head + 8, 1, 4) == 4) {
            m_position = 12;
            m_formType = le32(head + 8);
            // The size counts the form type: the sub-chunks hold 4 bytes less.
            m_current = Chunk{id, 12, size - 4, 0};
        }
    } else if (id == kForm || id == kFormLower) {
        // Not indexed: every search fails.
        m_valid = 1;
    }
}

bool IffChunkReader::readU32At(u64 offset, u32* value) {
    u8 b[4];
    // The stream takes a signed 32-bit offset, so anything beyond that fails instead of turning
    // negative.
    if (offset > INT32_MAX || !m_stream->seek(static_cast<i32>(offset), 0) || m_stream->read(b, 1, 4) != 4) {
        return false;
    }
    *value = le32(b);
    return true;
}

// Scans from the start of the current chunk on every call, so the order of earlier searches does
// not matter. On success the stream stands at the first data byte, because the size field was the
// last thing read, and readInChunk relies on that. On failure the current chunk stays the same,
// but the stream may have moved.
bool IffChunkReader::findChunk(u32 id) {
    if (m_valid == 0 || m_current.size < 8) {
        return false;
    }
    // In 64 bits: a size near 2^32 never wraps back inside the chunk.
    const u64 begin = m_current.dataOffset;
    const u64 end = begin + m_current.size;
    u64 at = begin;
    while (at + 8 <= end) {
        u32 cid = 0;
        u32 csize = 0;
        if (!readU32At(at, &cid) || !readU32At(at + 4, &csize)) {
            return false;
        }
        if (cid == id) {
            // The first match decides: if it overruns its parent the search fails, without looking
            // for a later chunk of the same id.
            if (static_cast<u64>(csize) + 8 > end - at) {
                return false;
            }
            m_stack.pushBack(m_current);
            m_current = Chunk{cid, static_cast<u32>(at + 8), csize, 0};
            return true;
        }
        // A header at 12 with 16 data bytes leads to the next one at 36. Each step is at least 8,
        // so the scan ends even when sizes are 0.
        at += 8 + static_cast<u64>(csize);
    }
    return false;
}

// Only the chunk record is restored; the stream keeps its position, so seek or search before
// reading again.
bool IffChunkReader::popChunk() {
    if (m_stack.count() == 0) {
        return false;
    }
    m_current = m_stack[m_stack.count() - 1];
    m_stack.removeAt(m_stack.count() - 1);
    return true;
}

// Goes back to the outermost chunk, but puts the stream at byte 0 of the file and not at that
// chunk's data. probeRiff uses this to read the whole header again.
void IffChunkReader::rewind() {
    if (m_stack.count() != 0) {
        m_current = m_stack[0];
    }
    m_stack.resize(0);
    if (m_stream != nullptr) {
        m_stream->seek(0, 0);
    }
    m_position = 0;
}

void IffChunkReader::seekInChunk(u32 position) {
    if (position < m_current.size && m_stream != nullptr) {
        u64 at = static_cast<u64>(m_current.dataOffset) + position;
        if (at <= INT32_MAX && m_stream->seek(static_cast<i32>(at), 0)) {
            m_position = static_cast<u32>(at);
        }
    }
}

u32 IffChunkReader::readInChunk(void* destination, u32 bytes) {
    if (m_stream == nullptr) {
        return 0;
    }
    u32 left = m_current.size - m_current.readPosition;
    u32 n = bytes < left ? bytes : left;
    u32 got = m_stream->read(destination, 1, n);
    // A short read is reported to the stream, and the caller still gets the true count.
    if (got != n) {
        m_stream->onReadError(n);
    }
    m_position += got;
    return got;
}

AudioFileInfo probeRiff(FileStream* stream) {
    AudioFileInfo info;
    IffChunkReader reader(stream);
    if (!reader.isValid() || !reader.findChunk(kFmt)) {
        return info;
    }
    const u32 off = reader.chunkDataOffset();
    u8 fmt[40] = {};
    const u32 fmtSize = reader.chunkBytesLeft();
    u32 got = reader.readInChunk(fmt, fmtSize < 40 ? fmtSize : 40);
    if (got < 2) {
        return AudioFileInfo{};
    }
    const u16 tag = le16(fmt);
    u32 channels = 0;
    u32 rate = 0;
    u32 blockAlign = 0;
    u32 bits = 0;
    bool pcm16 = false;
    // 20 is the 12-byte file header plus the 8-byte chunk header, so fmt comes first and its
    // fields sit 20 bytes further into the file: channels at 22, bits at 34.
    if (off == 20 && tag == 1) {
        // The canonical 44-byte header.
        u8 head[44];
        reader.rewind();
        if (stream->read(head, 1, 44) != 44) {
            return AudioFileInfo{};
        }
        channels = le16(head + 22);
        rate = le32(head + 24);
        blockAlign = le16(head + 32);
        bits = le16(head + 34);
        pcm16 = bits == 16;
        info.formatCode = 4;
        info.bitsPerFrame = bits * channels;
        info.bytesPerFrame = info.bitsPerFrame / 8;
    } else if ((off < 45 && tag == 0xFFFE) || off >= 45) {
        // Every field read lies in the first 16 bytes.
        if (got < 16) {
            return AudioFileInfo{};
        }
        channels = le16(fmt + 2);
        rate = le32(fmt + 4);
        blockAlign = le16(fmt + 12);
        bits = le16(fmt + 14);
        if (tag == 1) {
            pcm16 = bits == 16;
        } else if (tag == 0xFFFE && got >= 40) {
            // The extensible form needs all 40 bytes: 16 valid bits, the real format tag at 24 and
            // the GUID tail in bytes 26 to 39.
            pcm16 = bits == 16 && le16(fmt + 18) == 16 && le16(fmt + 24) == 1 &&
                    std::memcmp(fmt + 26, kSubformatTail, sizeof kSubformatTail) == 0;
        }
        info.formatCode = channels < 3 ? 4 : 7;
        info.bytesPerFrame = blockAlign;
        info.bitsPerFrame = 8 * blockAlign;
        reader.popChunk();
    } else {
        return AudioFileInfo{};
    }
    // In the canonical branch bytesPerFrame was computed from bits and channels, so the last test
    // rejects a header whose block size disagrees. Passing playable also means at least 2 bytes
    // per frame, so the division below never meets 0.
    if (!pcm16 || !playable(channels, info.bytesPerFrame, rate) || blockAlign != info.bytesPerFrame) {
        logWarning("probeRiff: not 16-bit PCM the mixer can play (tag %u, %u channels, %u bits, %u Hz)", tag,
                   channels, bits, rate);
        return AudioFileInfo{};
    }
    info.channels = channels;
    info.sampleRate = static_cast<f32>(rate);
    info.valid = 1;
    // Searched even after the canonical branch, since an 18-byte fmt chunk moves the data header
    // from 36 to 38. Without a data chunk the record still counts as valid.
    if (reader.findChunk(kData)) {
        info.dataOffset = reader.chunkDataOffset();
        info.dataSize = reader.chunkBytesLeft();
        // Rounds down, dropping a partial last frame: 1002 bytes at 4 per frame are 250 frames.
        info.frameCount = info.dataSize / info.bytesPerFrame;
        info.decodeRingBytes = 65536;
    }
    return info;
}

AudioFileInfo probeRiff(const Uri& uri, FileSystem* fs) {
    // Other schemes and paths that isConfinedPath rejects are turned away before any file is
    // opened.
    if (uri.schemeKind() != kUriSchemeFile || uri.rest() == nullptr || !isConfinedPath(uri.rest())) {
        return AudioFileInfo{};
    }
    FileStream stream(fs != nullptr ? fs : FileSystemRegistry::getDefault(), uri.rest(), "rb");
    if (!stream.isOpen()) {
        return AudioFileInfo{};
    }
    return probeRiff(&stream);
}

} // namespace kelvo
