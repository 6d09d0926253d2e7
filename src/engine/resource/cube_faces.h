#pragma once
// The reader of a video cube: six face files ("posx.kvc" ... "negz.kvc") in
// one directory, each a pyramid of square tiles with an index of where each
// tile's data lies. It maps the files, reads their headers and indices, and
// prepares one record per tile (with its slab on the cube, for culling) for
// a tiled cube player that streams the tile data from the mapped files.
//
// Face file, little-endian: a 36-byte header of nine u32 words (1 face size,
// 2 level count, 3 tile size, 5 tile count T; the others kept as read), then
// T index entries {u64 offset, u64 size}. Tiles run level by level, row by
// row, column by column; level l has (face size >> l) / tile size per side.

#include "engine/core/array.h"
#include "engine/core/math.h"
#include "engine/core/thread.h"
#include "engine/core/types.h"
#include "engine/filesystem/stream.h"

namespace kelvo {

inline constexpr u32 kCubeFaceCount = 6;
inline constexpr u32 kCubeFaceHeaderSize = 36;
inline constexpr u32 kCubeFaceIndexEntrySize = 16;

struct CubeFaceHeader {
    u32 words[9] = {};

    u32 faceSize() const { return words[1]; }
    u32 levelCount() const { return words[2]; }
    u32 tileSize() const { return words[3]; }
    u32 tileCount() const { return words[5]; }
};

struct CubeTileIndexEntry {
    u64 offset = 0; // of the tile's data in its face file
    u64 size = 0;
};

// One tile: where its data is and where it sits on the cube, with the
// streaming state a player keeps under its mutex.
struct CubeTileRecord {
    CubeTileRecord() { mutex.init(false); }

    CubeFaceHeader header;
    const MappedFile* file = nullptr;
    u64 dataOffset = 0;
    u64 dataSize = 0;
    u32 face = 0;
    u32 level = 0;
    u32 column = 0;
    u32 row = 0;
    Box bounds; // a thin slab just outside its face of the cube [-1, 1]^3
    Mutex mutex;
    i32 frames[2] = {-1, -1}; // frame numbers the player holds; -1 none

    CubeTileRecord(const CubeTileRecord&) = delete;
    CubeTileRecord& operator=(const CubeTileRecord&) = delete;
};

class CubeFaceReader {
public:
    static const char* const kFaceNames[kCubeFaceCount];

    // Six closed files, no indices or records, zeroed headers.
    CubeFaceReader();
    ~CubeFaceReader();

    // Closes everything, then opens faces 0 to 5 of directory in order and
    // stops at the first that fails (logged); true only when all six
    // opened. Faces opened before a failure stay open until close.
    bool open(const char* directory);
    // Per face: closes the file, drops its records and index, zeroes its
    // header.
    void close();

    // Header word 3 and word 4 of face 0.
    u32 getTileSize() const { return m_headers[0].words[3]; }
    u32 getHeaderWord4() const { return m_headers[0].words[4]; }
    const CubeFaceHeader& header(u32 face) const { return m_headers[face < kCubeFaceCount ? face : 0]; }
    bool isFaceOpen(u32 face) const { return face < kCubeFaceCount && m_files[face].isOpen(); }

    // Records of one face (0 for a face out of range); null out of range.
    u32 tileCount(u32 face) const { return face < kCubeFaceCount ? m_tileCounts[face] : 0; }
    const CubeTileRecord* tile(u32 face, u32 index) const;
    CubeTileRecord* tile(u32 face, u32 index);
    u32 indexCount(u32 face) const { return face < kCubeFaceCount ? m_indices[face].count() : 0; }

    // The slab of a tile of a face at column c, row r of a level with n
    // tiles per side.
    static Box tileBounds(u32 face, u32 column, u32 row, u32 perSide);

    CubeFaceReader(const CubeFaceReader&) = delete;
    CubeFaceReader& operator=(const CubeFaceReader&) = delete;

private:
    bool openFace(u32 face, const char* path);
    void closeFace(u32 face);

    CubeFaceHeader m_headers[kCubeFaceCount];
    MappedFile m_files[kCubeFaceCount];
    Array<CubeTileIndexEntry> m_indices[kCubeFaceCount];
    CubeTileRecord* m_tiles[kCubeFaceCount] = {};
    u32 m_tileCounts[kCubeFaceCount] = {};
};

} // namespace kelvo
