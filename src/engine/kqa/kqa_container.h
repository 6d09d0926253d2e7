#pragma once
// "KQA " files: a four-character magic, then tagged chunks whose payloads are
// addressed in bits (tag: four 8-bit characters; u32 payload length L in
// bits; L payload bits; the next chunk 64 + L bits later). A KqaChunkParser
// walks the chunks and hands each payload's bit offset to the handler filed
// under the FNV-1a hash of its tag. No decoder registers handlers in the
// engine; a KqaStream loads through whichever parser is installed.
#include "engine/core/array.h"
#include "engine/core/bit_stream.h"
#include "engine/core/hashmap.h"
#include "engine/core/string.h"
#include "engine/core/types.h"

namespace kelvo {

// (stream, bit offset of the payload, the parser's context).
using KqaChunkHandler = void (*)(const BitStream& stream, u64 payloadBit, void* context);

// FNV-1a of a tag's four characters (zero bytes included).
u32 kqaTagHash(const char tag[4]);

class KqaChunkParser {
public:
    KqaChunkParser();

    void setContext(void* context) { m_context = context; }
    void* context() const { return m_context; }
    void registerHandler(const char tag[4], KqaChunkHandler handler);

    // True when the magic matched and the chunks were walked to the end.
    // Fewer than 8 bits after the last chunk are byte padding; a cut chunk
    // header, or a payload that runs past the end (not handed on), is logged
    // and gives false.
    bool parse(const BitStream& stream, const char* magic);

    KqaChunkParser(const KqaChunkParser&) = delete;
    KqaChunkParser& operator=(const KqaChunkParser&) = delete;

private:
    HashMap<KqaChunkHandler> m_handlers;
    HashMap<KqaChunkHandler> m_spare; // same shape, unused by parsing
    void* m_context = nullptr;
};

// The parser KqaStream loads through; none by default. Installing replaces
// the previous one; the caller keeps ownership.
void installKqaParser(KqaChunkParser* parser);
void removeKqaParser();
KqaChunkParser* installedKqaParser();

// The external stream an animation file names.
class KqaStream {
public:
    struct State {
        Array<u32> first;
        Array<u32> second;
        Array<u32> third;
        void* data = nullptr;
    };

    KqaStream() = default;

    // Reads the file through the default file system and parses it with the
    // installed parser (context = this). False without a parser, when the
    // file cannot be read or is empty, or when the parse fails.
    bool load(const char* path);
    // The text at index of the engine's string table, as an address, through
    // the UriManager's confined record path. False for an empty text (every
    // index outside the table) or a path that is not allowed.
    bool loadByIndex(u32 index);

    State& state() { return m_state; }
    const char* path() const { return m_path.text(); }

    KqaStream(const KqaStream&) = delete;
    KqaStream& operator=(const KqaStream&) = delete;

private:
    State m_state;
    u32 m_reserved = 0;
    String m_path;
};

} // namespace kelvo
