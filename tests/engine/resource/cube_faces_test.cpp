/*
 * Writes cubes of six face files into a temporary directory, opens them with the reader and checks
 * the records it builds from each face's header and tile index. A test can replace a single face
 * afterwards, which puts a bad file among good neighbours. The open goes through the faces in
 * index order and stops at the first failure: earlier faces stay open and later ones are not
 * tried. Tile bounds are compared with values worked out by hand.
 */
#include "engine/resource/cube_faces.h"

#include "kvc/kvc_writer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

namespace kelvo {
namespace {

class CubeFacesTest : public test::TempDirTest {
protected:
    // Writes the six faces into dir; returns its absolute path.
    std::string writeCube(const std::string& dir, const tools::KvcFaceSpec& spec) {
        const std::string path = tempDir() + "/" + dir;
        // The result is ignored because the directory may already exist: BadFacesFailTheOpen
        // writes "good" anew for each case, and the fresh faces replace the altered one.
        mkdir(path.c_str(), 0755);
        std::string error;
        EXPECT_TRUE(tools::writeKvcCube(path, spec, {}, &error)) << error;
        return path;
    }

    // tileCount is left alone, and the writer then supplies the pyramid's own number; a test that
    // sets it makes the header disagree with the pyramid. The words are marker values the reader
    // has to hand back unchanged.
    static tools::KvcFaceSpec spec(u32 face, u32 tile, u32 levels) {
        tools::KvcFaceSpec s;
        s.faceSize = face;
        s.tileSize = tile;
        s.levels = levels;
        s.words[0] = 0x4B564331;
        s.words[4] = 77;
        s.words[8] = 9;
        return s;
    }

    void writeFace(const std::string& dir, u32 face, const std::vector<u8>& bytes) {
        writeFile((dir + "/" + CubeFaceReader::kFaceNames[face]).c_str(), std::string(bytes.begin(), bytes.end()));
    }
};

void expectNear(const Vector3& a, f32 x, f32 y, f32 z) {
    EXPECT_NEAR(a.x, x, 1e-6f);
    EXPECT_NEAR(a.y, y, 1e-6f);
    EXPECT_NEAR(a.z, z, 1e-6f);
}

TEST_F(CubeFacesTest, OpensSixFacesWithOneRecordPerTile) {
    // A face of 2048 in tiles of 512 has 4 x 4 tiles on level 0, then 2 x 2, then one.
    const std::string dir = writeCube("cube", spec(2048, 512, 3));
    CubeFaceReader reader;
    ASSERT_TRUE(reader.open(dir.c_str()));
    EXPECT_EQ(reader.getTileSize(), 512u);
    EXPECT_EQ(reader.getHeaderWord4(), 77u);
    EXPECT_EQ(reader.header(5).words[0], 0x4B564331u) << "uninterpreted words are kept";
    EXPECT_EQ(reader.header(5).words[8], 9u);
    for (u32 face = 0; face < 6; ++face) {
        ASSERT_EQ(reader.tileCount(face), 21u) << "16 + 4 + 1";
        const CubeTileRecord* last = reader.tile(face, 20);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->level, 2u);
        EXPECT_EQ(last->face, face);
        // Records run by level, then row, then column. Level 1 starts behind the 16 tiles of level
        // 0, and with two columns its row 1, column 1 is 1 * 2 + 1 = 3.
        const CubeTileRecord* t = reader.tile(face, 16 + 3);
        EXPECT_EQ(t->level, 1u);
        EXPECT_EQ(t->row, 1u);
        EXPECT_EQ(t->column, 1u);
        EXPECT_EQ(t->frames[0], -1);
        // The index entry names the tile's own bytes in the mapped file.
        ASSERT_NE(t->file, nullptr);
        EXPECT_TRUE(t->file->isOpen());
        const std::string bytes = readFile((dir + "/" + CubeFaceReader::kFaceNames[face]).c_str());
        const std::string label = "face " + std::to_string(face) + " level 1 row 1 column 1";
        ASSERT_LE(t->dataOffset + t->dataSize, bytes.size());
        EXPECT_EQ(bytes.substr(t->dataOffset, t->dataSize), label);
    }
    EXPECT_EQ(reader.tile(0, 21), nullptr);
    EXPECT_EQ(reader.tile(6, 0), nullptr);

    // Close and open again.
    reader.close();
    EXPECT_EQ(reader.tileCount(0), 0u);
    EXPECT_EQ(reader.getTileSize(), 0u);
    EXPECT_FALSE(reader.isFaceOpen(0));
    ASSERT_TRUE(reader.open(dir.c_str()));
    EXPECT_EQ(reader.tileCount(3), 21u);
}

TEST_F(CubeFacesTest, TilesSitInThinSlabsJustOutsideTheirFaces) {
    const std::string dir = writeCube("cube", spec(2048, 512, 1));
    CubeFaceReader reader;
    ASSERT_TRUE(reader.open(dir.c_str()));
    // Column 0, row 0 of level 0, four per side.
    const CubeTileRecord* t = reader.tile(0, 0);
    ASSERT_NE(t, nullptr);
    // Four tiles across -1 to 1 are 0.5 wide, so column or row i is centred at -0.75 + 0.5 * i. On
    // face 0, y follows v and z runs against u: u = v = -0.75 gives y = -0.75 and z = 0.75. The
    // slab reaches from 1.0005 to 1.0015, so it does not touch the face at 1.
    expectNear(t->bounds.centre, -1.001f, -0.75f, 0.75f);
    expectNear(t->bounds.halfExtent, 0.0005f, 0.25f, 0.25f);
    // One tile per face (column 1, row 2: u = -0.25, v = 0.25).
    struct Row {
        u32 face;
        f32 x, y, z, hx, hy, hz;
    };
    const Row rows[] = {
        {0, -1.001f, 0.25f, 0.25f, 0.0005f, 0.25f, 0.25f},
        {1, 1.001f, 0.25f, -0.25f, 0.0005f, 0.25f, 0.25f},
        {2, 0.25f, 1.001f, -0.25f, 0.25f, 0.0005f, 0.25f},
        {3, 0.25f, -1.001f, 0.25f, 0.25f, 0.0005f, 0.25f},
        {4, -0.25f, 0.25f, -1.001f, 0.25f, 0.25f, 0.0005f},
        {5, 0.25f, 0.25f, 1.001f, 0.25f, 0.25f, 0.0005f},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.face);
        const CubeTileRecord* tile = reader.tile(r.face, 2 * 4 + 1);
        ASSERT_NE(tile, nullptr);
        EXPECT_EQ(tile->column, 1u);
        EXPECT_EQ(tile->row, 2u);
        expectNear(tile->bounds.centre, r.x, r.y, r.z);
        expectNear(tile->bounds.halfExtent, r.hx, r.hy, r.hz);
    }
}

TEST_F(CubeFacesTest, BadFacesFailTheOpen) {
    struct Case {
        const char* name;
        tools::KvcFaceSpec face;
    };
    // The full pyramid needs 21 records, one more than this index has. In the cases below, a tile
    // size of 0 would divide by zero when tiles per side are worked out, and 40 levels would shift
    // a u32 by more than 31, which C++ leaves undefined.
    tools::KvcFaceSpec shortIndex = spec(2048, 512, 3);
    shortIndex.tileCount = 20;
    tools::KvcFaceSpec zeroTile = spec(2048, 512, 1);
    zeroTile.tileSize = 0;
    zeroTile.tileCount = 4;
    tools::KvcFaceSpec manyLevels = spec(2048, 512, 1);
    manyLevels.levels = 32;
    manyLevels.tileCount = 16;
    tools::KvcFaceSpec wideShift = spec(2048, 512, 1);
    wideShift.levels = 40;
    wideShift.tileCount = 16;
    const Case cases[] = {
        {"an index shorter than the pyramid", shortIndex},
        {"tile size 0", zeroTile},
        {"32 levels", manyLevels},
        {"40 levels", wideShift},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = writeCube("good", spec(2048, 512, 3));
        writeFace(dir, 2, tools::buildKvcFace(c.face, tools::kvcLabelTiles(spec(2048, 512, 1), 2)));
        test::LogCapture log;
        CubeFaceReader reader;
        EXPECT_FALSE(reader.open(dir.c_str()));
        EXPECT_TRUE(reader.isFaceOpen(1)) << "faces before the bad one stay open";
        EXPECT_FALSE(reader.isFaceOpen(3)) << "later faces are not tried";
        EXPECT_EQ(log.countContaining("posy.kvc"), 1u);
    }

    // A tile count whose index runs past the file, also one whose 16 T
    // would wrap the mapping's u32 length.
    for (u32 count : {100u, 0x10000000u, 0xFFFFFFFFu}) {
        // 100 entries need 1600 bytes. 0x10000000 * 16 is 2^32 and wraps to 0, so a length check
        // on the wrapped product would pass.
        SCOPED_TRACE(count);
        const std::string dir = writeCube("good", spec(2048, 512, 1));
        std::vector<u8> face = tools::buildKvcFace(spec(2048, 512, 1), tools::kvcLabelTiles(spec(2048, 512, 1), 0));
        std::memcpy(&face[20], &count, 4);
        writeFace(dir, 0, face);
        CubeFaceReader reader;
        EXPECT_FALSE(reader.open(dir.c_str()));
        EXPECT_EQ(reader.tileCount(0), 0u);
    }

    // A tile whose data lies outside its file.
    {
        const std::string dir = writeCube("good", spec(512, 512, 1));
        std::vector<u8> face = tools::buildKvcFace(spec(512, 512, 1), {std::vector<u8>(8, 1)});
        // The index starts right behind the 36-byte header. 0xF0 puts 240 into the first byte of
        // its first entry, while header, one 16-byte entry and eight bytes of data come to 60.
        face[36] = 0xF0;
        writeFace(dir, 4, face);
        CubeFaceReader reader;
        EXPECT_FALSE(reader.open(dir.c_str()));
        EXPECT_FALSE(reader.isFaceOpen(5));
    }

    // A header cut short.
    {
        const std::string dir = writeCube("good", spec(512, 512, 1));
        writeFace(dir, 0, std::vector<u8>(35, 0));
        CubeFaceReader reader;
        EXPECT_FALSE(reader.open(dir.c_str()));
    }
}

TEST_F(CubeFacesTest, AMissingFaceStopsTheOpenThere) {
    const std::string dir = writeCube("cube", spec(1024, 512, 2));
    // Faces 3 to 5 are still on disk, so finding them closed below shows that the open stopped and
    // did not skip ahead.
    ASSERT_EQ(std::remove((dir + "/posy.kvc").c_str()), 0);
    test::LogCapture log;
    CubeFaceReader reader;
    EXPECT_FALSE(reader.open(dir.c_str()));
    EXPECT_TRUE(reader.isFaceOpen(0));
    EXPECT_TRUE(reader.isFaceOpen(1));
    for (u32 face = 2; face < 6; ++face) {
        EXPECT_FALSE(reader.isFaceOpen(face)) << face;
    }
    EXPECT_EQ(log.countContaining("posy.kvc"), 1u);
    EXPECT_EQ(log.countContaining("negy.kvc"), 0u);
    EXPECT_EQ(log.countContaining("negz.kvc"), 0u);
    EXPECT_FALSE(reader.open((tempDir() + "/nowhere").c_str()));
}

} // namespace
} // namespace kelvo
