/*
 * Turns a directory of six face files into per-tile records that say where each tile's data lies
 * and where the tile sits on the cube. Opening first drops whatever was held, then takes the faces
 * in order: the header and index are copied out of short-lived mappings, checked, and expanded
 * level by level into records. The records point at the file objects kept in the reader, so a
 * pointer got from tile dies at the next close or open. A failure returns at once with its face
 * half set up; close, which open and the destructor also call, does the cleanup.
 */
#include "engine/resource/cube_faces.h"
#include "engine/core/byte_order.h"

#include "engine/core/log.h"

#include <cstdio>
#include <cstring>

namespace kelvo {

namespace {

// The low word comes first; p must have 8 readable bytes.
u64 readU64(const u8* p) { return static_cast<u64>(readU32(p)) | (static_cast<u64>(readU32(p + 4)) << 32); }

} // namespace

// The position in this list is the face number used throughout: as the index of the per-face
// arrays and in the switch of tileBounds.
const char* const CubeFaceReader::kFaceNames[kCubeFaceCount] = {
    "posx.kvc", "negx.kvc", "posy.kvc", "negy.kvc", "posz.kvc", "negz.kvc",
};

CubeFaceReader::CubeFaceReader() = default;

CubeFaceReader::~CubeFaceReader() { close(); }

bool CubeFaceReader::open(const char* directory) {
    close();
    if (directory == nullptr) {
        logError("CubeFaceReader: no directory\n");
        return false;
    }
    for (u32 face = 0; face < kCubeFaceCount; ++face) {
        char path[1024];
        const int n = std::snprintf(path, sizeof(path), "%s/%s", directory, kFaceNames[face]);
        // snprintf returns the length it wanted to write, so 1024 or more means the path was cut.
        // Opening the cut path could reach a different file.
        if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) {
            logError("CubeFaceReader: the path of \"%s\" in \"%s\" is too long\n", kFaceNames[face], directory);
            return false;
        }
        if (!openFace(face, path)) {
            return false;
        }
    }
    return true;
}

void CubeFaceReader::close() {
    for (u32 face = 0; face < kCubeFaceCount; ++face) {
        closeFace(face);
    }
}

// Works on a face in whatever state openFace left it: the pointer is null or owns an array, and
// delete[] accepts null. Resetting the pointer and the count together keeps tile from handing out
// freed records.
void CubeFaceReader::closeFace(u32 face) {
    m_files[face].close();
    delete[] m_tiles[face];
    m_tiles[face] = nullptr;
    m_tileCounts[face] = 0;
    m_indices[face].release();
    m_headers[face] = CubeFaceHeader();
}

const CubeTileRecord* CubeFaceReader::tile(u32 face, u32 index) const {
    if (face >= kCubeFaceCount || index >= m_tileCounts[face]) {
        return nullptr;
    }
    return &m_tiles[face][index];
}

CubeTileRecord* CubeFaceReader::tile(u32 face, u32 index) {
    if (face >= kCubeFaceCount || index >= m_tileCounts[face]) {
        return nullptr;
    }
    return &m_tiles[face][index];
}

// The face spans -1 to 1 in both directions. With 4 tiles per side, s is 0.5, so column 0 has its
// centre at -0.75 and reaches 0.25 either way, from -1 to -0.5. A perSide of 0 counts as 1 to
// avoid the division by zero.
Box CubeFaceReader::tileBounds(u32 face, u32 column, u32 row, u32 perSide) {
    const f32 s = 2.0f / static_cast<f32>(perSide > 0 ? perSide : 1);
    const f32 u = -1.0f + s * (static_cast<f32>(column) + 0.5f);
    const f32 v = -1.0f + s * (static_cast<f32>(row) + 0.5f);
    const f32 half = s * 0.5f;
    const f32 slab = 0.0005f; // half thickness; the slab's centre sits at 1.001
    Vector3 c;
    Vector3 h;
    // Each face maps u and v to its own axes and signs; the thin half extent goes on the axis the
    // face is perpendicular to. Faces above 4 all take the last case.
    switch (face) {
    case 0: c = {-1.001f, v, -u}; h = {slab, half, half}; break;
    case 1: c = {1.001f, v, u}; h = {slab, half, half}; break;
    case 2: c = {-u, 1.001f, -v}; h = {half, slab, half}; break;
    case 3: c = {-u, -1.001f, v}; h = {half, slab, half}; break;
    case 4: c = {u, v, -1.001f}; h = {half, half, slab}; break;
    default: c = {-u, v, 1.001f}; h = {half, half, slab}; break;
    }
    Box box;
    box.set(c, h);
    return box;
}

bool CubeFaceReader::openFace(u32 face, const char* path) {
    MappedFile& file = m_files[face];
    if (!file.open(path)) {
        logError("CubeFaceReader: cannot open \"%s\"\n", path);
        return false;
    }
    if (file.size() < kCubeFaceHeaderSize) {
        logError("CubeFaceReader: \"%s\" is shorter than its header\n", path);
        return false;
    }
    const u8* head = file.map(0, kCubeFaceHeaderSize);
    if (head == nullptr) {
        logError("CubeFaceReader: cannot map the header of \"%s\"\n", path);
        return false;
    }
    CubeFaceHeader header;
    for (u32 i = 0; i < 9; ++i) {
        header.words[i] = readU32(head + 4 * i);
    }
    // The words were copied above, so nothing refers to the mapping any more.
    file.unmap(head, kCubeFaceHeaderSize);
    m_headers[face] = header;

    const u32 tileSize = header.tileSize();
    const u32 levels = header.levelCount();
    const u64 count = header.tileCount();
    if (tileSize == 0) {
        logError("CubeFaceReader: \"%s\" has a tile size of 0\n", path);
        return false;
    }
    // Levels are used as shift counts on a 32-bit face size, and a shift by 32 or more is
    // undefined.
    if (levels >= 32) {
        logError("CubeFaceReader: \"%s\" has %u levels (at most 31)\n", path, levels);
        return false;
    }
    // The index must lie in the file; checked in 64 bits before the u32
    // length of the mapping could wrap.
    const u64 indexBytes = count * kCubeFaceIndexEntrySize;
    if (kCubeFaceHeaderSize + indexBytes > file.size() || indexBytes > 0xFFFFFFFFull) {
        logError("CubeFaceReader: the %llu index entries of \"%s\" run past its end\n",
                 static_cast<unsigned long long>(count), path);
        return false;
    }
    // A face size of 2048 with tiles of 512 and 3 levels needs 16 + 4 + 1 = 21 entries. A larger
    // count is accepted; the records beyond those needed keep their defaults, with a null file.
    u64 needed = 0;
    for (u32 level = 0; level < levels; ++level) {
        const u64 perSide = (header.faceSize() >> level) / tileSize;
        needed += perSide * perSide;
    }
    if (needed > count) {
        logError("CubeFaceReader: \"%s\" indexes %llu tiles, its %u levels need %llu\n", path,
                 static_cast<unsigned long long>(count), levels, static_cast<unsigned long long>(needed));
        return false;
    }

    Array<CubeTileIndexEntry>& index = m_indices[face];
    if (count > 0) {
        const u8* entries = file.map(kCubeFaceHeaderSize, static_cast<u32>(indexBytes));
        if (entries == nullptr) {
            logError("CubeFaceReader: cannot map the index of \"%s\"\n", path);
            return false;
        }
        if (!index.reserve(static_cast<u32>(count))) {
            file.unmap(entries, static_cast<u32>(indexBytes));
            logError("CubeFaceReader: no memory for the index of \"%s\"\n", path);
            return false;
        }
        for (u64 i = 0; i < count; ++i) {
            CubeTileIndexEntry entry;
            entry.offset = readU64(entries + i * kCubeFaceIndexEntrySize);
            entry.size = readU64(entries + i * kCubeFaceIndexEntrySize + 8);
            index.pushBack(entry);
        }
        file.unmap(entries, static_cast<u32>(indexBytes));
    }

    // Stored in the member before it is filled, so that a return from the loops below leaves the
    // array for closeFace to free. With a count of 0 one spare record is allocated, but tile still
    // answers null.
    CubeTileRecord* tiles = new CubeTileRecord[count > 0 ? count : 1];
    m_tiles[face] = tiles;
    m_tileCounts[face] = static_cast<u32>(count);
    // k runs on across levels, rows and columns, since the index is one flat list in that same
    // order.
    u32 k = 0;
    for (u32 level = 0; level < levels; ++level) {
        const u32 perSide = (header.faceSize() >> level) / tileSize;
        for (u32 row = 0; row < perSide; ++row) {
            for (u32 column = 0; column < perSide; ++column, ++k) {
                const CubeTileIndexEntry& entry = index[k];
                // Comparing against the space left after the offset avoids offset + size, which
                // could wrap in 64 bits. The first test keeps the subtraction from going below
                // zero.
                if (entry.offset > file.size() || entry.size > file.size() - entry.offset) {
                    logError("CubeFaceReader: tile %u of \"%s\" lies outside the file\n", k, path);
                    return false;
                }
                CubeTileRecord& t = tiles[k];
                t.header = header;
                t.file = &file;
                t.dataOffset = entry.offset;
                t.dataSize = entry.size;
                t.face = face;
                t.level = level;
                t.column = column;
                t.row = row;
                t.bounds = tileBounds(face, column, row, perSide);
            }
        }
    }
    return true;
}

} // namespace kelvo
