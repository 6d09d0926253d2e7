/*
 * Checks shader files, the packer that produces them and the linked programs, from bytes up to
 * pixels. A hand-written golden file is read, written back, patched and cut to pin down the format
 * and its refusals. Parameter uploads are then tested without GL by swapping the global setter
 * table for recording functions. The remaining tests compile packed or shipped shaders on a real
 * device and compare what GL reports with what was declared. The last test starts the program
 * again so that the GL tests also run on an ES 2 context.
 */
#include "engine/render/shader.h"

#include "engine/core/hash.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/stream.h"
#include "engine/render/automatic_uniforms.h"
#include "engine/render/gl_dispatch.h"
#include "engine/render/render_device.h"
#include "engine/render/texture.h"
#include "shader_packer.h"
#include "support/gl_recorder.h"
#include "support/image_compare.h"
#include "support/log_capture.h"
#include "support/render_fixture.h"
#include "support/shader_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// Little-endian pieces of a hand-written file.
struct Bytes {
    std::string data;
    // Each writer returns the object, so a record can be written as one chain in file order.
    Bytes& u8v(unsigned v) {
        data.push_back(static_cast<char>(v));
        return *this;
    }
    // Low byte first: 0x1234 is stored as 34 12. u32v builds on this with the low half first.
    Bytes& u16v(unsigned v) { return u8v(v & 0xFF).u8v((v >> 8) & 0xFF); }
    Bytes& u32v(u32 v) { return u16v(v & 0xFFFF).u16v(v >> 16); }
    Bytes& raw(const std::string& s) {
        data += s;
        return *this;
    }
    // A string is its 32-bit length followed by its characters, with no terminator.
    Bytes& text(const std::string& s) { return u32v(static_cast<u32>(s.size())).raw(s); }
};

// Offsets of the fields the refusal cases patch.
struct Golden {
    // The offsets are noted while the file is built, so they stay right if an earlier field
    // changes size.
    std::string bytes;
    size_t firstSourceLength = 0;
    size_t firstRecord = 0;
    size_t samplerArraySize = 0;
};

// Two tagged sources, mask 0x89, sort id 7; material uniforms u_color (vec4)
// and u_tex (sampler2D[2] on units 0 and 3); the automatic u_worldViewMatrix.
Golden goldenFile() {
    Golden g;
    Bytes b;
    // The format version; one of the refusal cases lowers it to 0x10000.
    b.u32v(0x10001);
    // The address "a:b": valid, hash, buffer size 8, length 3, kind 4 (other),
    // the split copy "a\0b\0" and the whole copy "a:b\0", then the offsets
    // of the scheme (0), the rest (2) and no fragment (0).
    b.u8v(1).u32v(fnv1aHash("a:b")).u32v(8).u32v(3).u32v(4);
    // The explicit length of 8 is needed because the text contains zero bytes, at which a plain C
    // string would end.
    b.raw(std::string("a\0b\0a:b\0", 8));
    b.u32v(0).u32v(2).u32v(0);
    // The source count and both tags come before the source texts.
    b.u32v(2).u32v(0x11).u32v(0x22);
    g.firstSourceLength = b.data.size();
    b.text("void main() {}").text("void main() { }");
    // Attribute mask, sort id, then the number of material uniforms and of automatic ones.
    b.u32v(0x89).u32v(7).u32v(2).u32v(1);
    g.firstRecord = b.data.size();
    // A record holds six 16-bit fields and a name: kind, float width, automatic id, array size,
    // byte size and element size. Here 1 x 16 = 16 bytes. Material uniforms carry 0xFFFF as their
    // id.
    b.u16v(1).u16v(4).u16v(0xFFFF).u16v(1).u16v(16).u16v(16).text("u_color");
    b.u16v(3).u16v(0).u16v(0xFFFF);
    g.samplerArraySize = b.data.size();
    // Two samplers of 4 bytes each make 8. A sampler record is followed by one 32-bit unit per
    // array element, here 0 and 3.
    b.u16v(2).u16v(8).u16v(4).text("u_tex").u32v(0).u32v(3);
    // The id 6 has to agree with the table of automatic uniforms. Reading replaces it with the
    // table's value, so another number would break the byte-for-byte comparison on writing.
    b.u16v(2).u16v(0).u16v(6).u16v(1).u16v(64).u16v(64).text("u_worldViewMatrix");
    g.bytes = b.data;
    return g;
}

// Overwrites in place without changing the length, so the other offsets in Golden remain valid.
void patch16(std::string* bytes, size_t at, unsigned v) {
    (*bytes)[at] = static_cast<char>(v & 0xFF);
    (*bytes)[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

void patch32(std::string* bytes, size_t at, u32 v) {
    patch16(bytes, at, v & 0xFFFF);
    patch16(bytes, at + 2, v >> 16);
}

TEST(ShaderFile, TheGoldenFileReadsIntoItsObjectsAndWritesBackByteForByte) {
    const Golden g = goldenFile();
    ShaderGL_ES2 program;
    ASSERT_TRUE(test::readShaderBytes(g.bytes, &program));
    EXPECT_STREQ(program.uri().text(), "a:b");
    ASSERT_EQ(program.sourceCount(), 2u);
    EXPECT_EQ(program.sourceTag(0), 0x11u);
    EXPECT_EQ(program.sourceTag(1), 0x22u);
    EXPECT_STREQ(program.source(1), "void main() { }");
    EXPECT_EQ(program.getAttributeMask(), 0x89u);
    EXPECT_EQ(program.getSortId(), 7u);
    ASSERT_EQ(program.uniformCount(), 2u);
    ASSERT_EQ(program.automaticCount(), 1u);
    EXPECT_EQ(program.flags(), 0u);

    // Starts at a value no lookup should return, so a lookup that succeeds without writing the
    // index is noticed.
    u32 index = 99;
    ASSERT_TRUE(program.findUniform("u_color", &index));
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(program.getUniformKind(0), static_cast<u32>(SPK_FLOAT));
    EXPECT_EQ(program.uniform(0)->floatWidth, 4u);
    EXPECT_EQ(program.getUniformByteSize(0), 16u);
    // Lookup by hash must lead to the same entry as lookup by name.
    ASSERT_TRUE(program.findUniformByHash(fnv1aHash("u_tex"), &index));
    EXPECT_EQ(index, 1u);
    const ShaderParameter* tex = program.uniform(1);
    EXPECT_EQ(tex->kind, SPK_SAMPLER_2D);
    EXPECT_EQ(program.getUniformArraySize(1), 2u);
    EXPECT_EQ(program.getUniformDataSize(1), 8u);
    ASSERT_EQ(tex->units.count(), 2u);
    EXPECT_EQ(tex->units[0], 0u);
    EXPECT_EQ(tex->units[1], 3u);
    // The state before any link: no location yet, and a last version that differs from the small
    // numbers callers pass, so a first upload is not taken for a repeat.
    EXPECT_EQ(tex->location, -1);
    EXPECT_EQ(tex->lastVersion, 0xFFFFFFFFu);

    ASSERT_TRUE(program.findAutomaticById(AU_WORLD_VIEW_MATRIX, &index));
    EXPECT_EQ(index, 0u);
    ASSERT_TRUE(program.findAutomaticByName("u_worldViewMatrix", &index));
    EXPECT_EQ(program.getAutomaticKind(0), static_cast<u32>(SPK_MATRIX4));
    // Material and automatic uniforms are searched separately, so a name in one list is not found
    // through the other.
    EXPECT_FALSE(program.findUniform("u_worldViewMatrix", &index));

    EXPECT_EQ(test::writeShaderBytes(program), g.bytes);
}

// Changes one field of a good file at a time. Each refusal must leave the program empty, with
// nothing kept from the part already read, and log a single line naming the file.
TEST(ShaderFile, BadHeadersKindsAndWidthsAreRefused) {
    const Golden g = goldenFile();
    struct Case {
        const char* what;
        size_t at;
        u32 value;
        // Tells whether the patched field has four bytes or two.
        bool wide;
    };
    // The size fields are checked against each other: a vec4 needs 4 x 4 = 16 bytes per element,
    // so 12 fails, and a total of 32 fails because one element of 16 makes 16.
    const Case cases[] = {
        {"version 0x10000", 0, 0x10000, true},
        {"kind 7", g.firstRecord, 7, false},
        {"float width 0", g.firstRecord + 2, 0, false},
        {"float width 5", g.firstRecord + 2, 5, false},
        {"a vec4 of 12 bytes", g.firstRecord + 10, 12, false},
        {"a byte size that is not array size x element size", g.firstRecord + 8, 32, false},
        {"a source length of 0xFFFFFFFF", g.firstSourceLength, 0xFFFFFFFFu, true},
        {"a sampler array of 65535 without the bytes", g.samplerArraySize, 65535, false},
    };
    for (const Case& c : cases) {
        std::string bytes = g.bytes;
        if (c.wide) {
            patch32(&bytes, c.at, c.value);
        } else {
            patch16(&bytes, c.at, c.value);
        }
        test::LogCapture log;
        ShaderGL_ES2 program;
        program.setFileName("bad.shd");
        EXPECT_FALSE(test::readShaderBytes(bytes, &program)) << c.what;
        EXPECT_EQ(program.uniformCount() + program.automaticCount() + program.sourceCount(), 0u) << c.what;
        EXPECT_EQ(log.countContaining("bad.shd"), 1u) << c.what;
    }
    // Units of 32 or more would be shifted out of the unit mask.
    std::string bytes = g.bytes;
    // Counts back from the end: 17 bytes of name, 4 of length and six 16-bit fields make up the
    // last record. Four bytes before it lies the sampler's second unit, which changes from 3 to
    // 32.
    patch32(&bytes, bytes.size() - 4 - 2 - 2 - 2 - 2 - 2 - 2 - 4 - 17, 32);
    ShaderGL_ES2 program;
    EXPECT_FALSE(test::readShaderBytes(bytes, &program));
}

TEST(ShaderFile, EveryCutOfTheGoldenFileFailsCleanly) {
    const std::string bytes = goldenFile().bytes;
    // The loop stops one byte short of the full size, so each input is a true prefix, starting
    // with the empty file. None may leave partial contents behind.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        ShaderGL_ES2 program;
        EXPECT_FALSE(test::readShaderBytes(bytes.substr(0, cut), &program)) << cut;
        EXPECT_EQ(program.uniformCount() + program.automaticCount() + program.sourceCount(), 0u) << cut;
    }
}

TEST(ShaderFile, AutomaticIdsComeFromTheTable) {
    u32 id = 0;
    EXPECT_TRUE(AutomaticUniforms::findId("u_time", &id));
    EXPECT_EQ(id, 13u);
    EXPECT_TRUE(AutomaticUniforms::findId("u_sensorOrientation", &id));
    EXPECT_EQ(id, 40u);
    EXPECT_FALSE(AutomaticUniforms::findId("u_foo", &id));
    // Written ids are replaced by the table's on read.
    Bytes b;
    b.u32v(0x10001).u8v(1).u32v(fnv1aHash("a:b")).u32v(8).u32v(3).u32v(4);
    b.raw(std::string("a\0b\0a:b\0", 8)).u32v(0).u32v(2).u32v(0);
    // No sources, mask 0, sort id 0, no material uniforms and two automatic ones.
    b.u32v(0).u32v(0).u32v(0).u32v(0).u32v(2);
    // The file says 3 for u_time, but the table says 13, and that wins. The next record claims 13
    // for a name the table does not know, so it loses its id; a search for 13 then finds only
    // u_time.
    b.u16v(1).u16v(1).u16v(3).u16v(1).u16v(4).u16v(4).text("u_time");
    b.u16v(1).u16v(1).u16v(13).u16v(1).u16v(4).u16v(4).text("u_foo");
    ShaderGL_ES2 program;
    ASSERT_TRUE(test::readShaderBytes(b.data, &program));
    EXPECT_EQ(program.automatic(0)->automaticId, 13u);
    EXPECT_EQ(program.automatic(1)->automaticId, kNoAutomaticId);
    u32 index = 0;
    EXPECT_TRUE(program.findAutomaticById(13, &index));
    EXPECT_EQ(index, 0u);
    // An automatic uniform without a known id can still be found by its name.
    EXPECT_TRUE(program.findAutomaticByName("u_foo", &index));
    EXPECT_EQ(index, 1u);
}

// The golden file has two material uniforms and one automatic, so 2 and 1 are the first indices
// past the end. Calls with them must return without touching a parameter or reporting a texture
// unit.
TEST(ShaderFile, OutOfRangeIndicesAreIgnoredAndGettersAnswerZero) {
    ShaderGL_ES2 program;
    ASSERT_TRUE(test::readShaderBytes(goldenFile().bytes, &program));
    const f32 one = 1.0f;
    const i32 two = 2;
    TextureGL* none = nullptr;
    program.setUniformFloats(2, 1, &one, 1);
    program.setUniformInts(99, 1, &two, 1);
    program.bindUniformTextures(2, 1, &none, nullptr, 1);
    program.bindUniformTextures3D(0xFFFFFFFFu, 1, &none, 1);
    program.setAutomaticFloats(1, 1, &one, 1);
    program.bindAutomaticTextures(5, 1, &none, nullptr, 1);
    EXPECT_EQ(program.textureUnitMask(), 0u);
    // The largest u32 is included because a check written as index + 1 would wrap to 0 and let it
    // pass.
    for (u32 i : {2u, 99u, 0xFFFFFFFFu}) {
        EXPECT_EQ(program.getUniformKind(i), 0u);
        EXPECT_EQ(program.getUniformByteSize(i), 0u);
        EXPECT_EQ(program.getUniformArraySize(i), 0u);
        EXPECT_EQ(program.getUniformDataSize(i), 0u);
        EXPECT_EQ(program.getAutomaticKind(i), 0u);
    }
}

// These cases fit one rule: skip an optional number and one character, twice. In "0:2(41)" that
// takes "0:" and then "2(", leaving "41)"; in "abc" there are no numbers, so just two letters go.
// A number may have leading spaces and a sign, and a text that ends early gives an empty result.
TEST(ShaderFile, LogPositionsAreStripped) {
    const struct {
        const char* log;
        const char* kept;
    } cases[] = {
        {"0:12: msg", " msg"},
        {"abc", "c"},
        {"0:2(41): error: x", "41): error: x"},
        {"", ""},
        {"7", ""},
        {" -3:+4:rest", "rest"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(stripShaderLogPosition(c.log).text(), c.kept) << c.log;
    }
}

// The uniforms are listed in the order they appear, vertex stage first. u_aspectRatio is declared
// in both stages but listed once, the declaration inside the comment is skipped, and the known
// automatic name goes to its own list.
TEST(ShaderFile, ThePackerScansDeclarationsInOrder) {
    const std::string vertex =
        "attribute vec3 a_position;\nattribute vec4 a_color;\nuniform mat4 u_worldViewMatrix;\n"
        "uniform highp float u_aspectRatio; // material\nuniform vec3 u_rows[3];\n/* uniform mat3 x; */\n";
    const std::string fragment = "uniform sampler2D u_a[2];\nuniform samplerCube u_b;\nuniform float u_aspectRatio;\n"
                                 "uniform bool u_flag;\n";
    ShaderGL_ES2 program;
    std::string error;
    ASSERT_TRUE(tools::scanShader(vertex, fragment, "common:x.shd", 5, &program, &error)) << error;
    EXPECT_EQ(program.getAttributeMask(), (1u << VA_POSITION) | (1u << VA_COLOR));
    EXPECT_EQ(program.getSortId(), 5u);
    ASSERT_EQ(program.automaticCount(), 1u);
    EXPECT_STREQ(program.automatic(0)->name.text(), "u_worldViewMatrix");
    ASSERT_EQ(program.uniformCount(), 5u);
    const char* names[] = {"u_aspectRatio", "u_rows", "u_a", "u_b", "u_flag"};
    for (u32 i = 0; i < 5; ++i) {
        EXPECT_STREQ(program.uniform(i)->name.text(), names[i]);
    }
    EXPECT_EQ(program.uniform(1)->arraySize, 3u);
    // Three vec3 elements of 12 bytes, packed without padding.
    EXPECT_EQ(program.uniform(1)->byteSize, 36u);
    // Units are handed out in declaration order, one per array element: u_a takes 0 and 1, so u_b
    // gets 2.
    EXPECT_EQ(program.uniform(2)->units[1], 1u);
    EXPECT_EQ(program.uniform(3)->units[0], 2u);
    // A bool is stored as an integer parameter.
    EXPECT_EQ(program.uniform(4)->kind, SPK_INT);
    // The output depends only on the input, and reads back.
    ShaderGL_ES2 again;
    ASSERT_TRUE(tools::scanShader(vertex, fragment, "common:x.shd", 5, &again, &error));
    const std::string bytes = tools::shaderFileBytes(program);
    EXPECT_EQ(bytes, tools::shaderFileBytes(again));
    ShaderGL_ES2 read;
    ASSERT_TRUE(test::readShaderBytes(bytes, &read));
    EXPECT_EQ(test::writeShaderBytes(read), bytes);

    // Unsupported types, an unknown attribute and two names in one declaration are refused, not
    // skipped.
    for (const char* bad : {"uniform mat3 u_m;\n", "uniform mat2 u_m;\n", "uniform sampler2DShadow u_s;\n",
                            "attribute vec3 a_other;\n", "uniform vec4 u_a, u_b;\n"}) {
        ShaderGL_ES2 refused;
        EXPECT_FALSE(tools::scanShader(bad, "", "common:x.shd", 0, &refused, &error)) << bad;
    }
    // The particle layout's attributes are taken and stay out of the mask.
    ShaderGL_ES2 particles;
    ASSERT_TRUE(tools::scanShader("attribute vec4 a_pos;\nattribute float a_rotLife;\nattribute vec3 a_position;\n", "",
                                  "common:p.shd", 0, &particles, &error))
        << error;
    EXPECT_EQ(particles.getAttributeMask(), 1u << VA_POSITION);
}

// Upload rule, with recording entries in the setter table.

struct SetterCall {
    u32 setter;
    i32 location;
    i32 count;
    // A copy, because the values passed to a setter may be gone by the time the test looks at
    // them.
    std::vector<u8> bytes;
};
// Global because the setters are plain functions and have no other way to reach a test's data.
std::vector<SetterCall> s_setterCalls;

// The setter's signature does not say which slot was called, so each slot gets its own instance
// with the slot number built in.
template <u32 N>
void recordSetter(i32 location, i32 count, const void* values) {
    // Bytes per element for each slot, so that count elements can be copied: slot 3 is a 4 x 4
    // matrix of 64 bytes, and slots 4 to 7 are vectors of four floats down to one.
    const u32 sizes[kUniformSetterCount] = {4, 4, 4, 64, 16, 12, 8, 4, 4};
    const u8* p = static_cast<const u8*>(values);
    s_setterCalls.push_back({N, location, count, std::vector<u8>(p, p + sizes[N] * static_cast<u32>(count))});
}

class UploadRuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The table is shared by the whole process, so it is saved here and put back in TearDown;
        // otherwise later tests would upload nothing to GL.
        std::memcpy(m_saved, g_uniformSetters, sizeof(m_saved));
        g_uniformSetters[0] = recordSetter<0>;
        g_uniformSetters[1] = recordSetter<1>;
        g_uniformSetters[2] = recordSetter<2>;
        g_uniformSetters[3] = recordSetter<3>;
        g_uniformSetters[4] = recordSetter<4>;
        g_uniformSetters[5] = recordSetter<5>;
        g_uniformSetters[6] = recordSetter<6>;
        g_uniformSetters[7] = recordSetter<7>;
        g_uniformSetters[8] = recordSetter<8>;
        s_setterCalls.clear();
    }
    void TearDown() override { std::memcpy(g_uniformSetters, m_saved, sizeof(m_saved)); }

    // Builds a parameter as if it had been linked, with a chosen location. The caller deletes it.
    static ShaderParameter* make(u16 kind, u16 width, u16 arraySize, i16 location) {
        ShaderParameter* p = ShaderParameter::create(kind, width);
        p->arraySize = arraySize;
        p->location = location;
        for (u32 j = 0; p->isSampler() && j < arraySize; ++j) {
            // Units start at 2, so a unit cannot be mistaken for its array index.
            p->units.pushBack(j + 2);
        }
        return p;
    }

    UniformSetter m_saved[kUniformSetterCount] = {};
};

TEST_F(UploadRuleTest, VersionsCountsAndLocationsDecideTheCalls) {
    // Two floats per element, three elements, location 4; one element is 8 bytes and goes through
    // slot 6.
    ShaderParameter* f = make(SPK_FLOAT, 2, 3, 4);
    const f32 values[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    f->setFloats(5, values, 1);
    // An upload is skipped when its version equals the last one, without looking at the values.
    // Callers must pass a new version when the data changes.
    f->setFloats(5, values, 1);
    ASSERT_EQ(s_setterCalls.size(), 1u) << "the same version twice is one call";
    EXPECT_EQ(s_setterCalls[0].setter, 6u) << "glUniform2fv";
    EXPECT_EQ(s_setterCalls[0].location, 4);
    EXPECT_EQ(s_setterCalls[0].count, 1);
    // A new version lets the upload through, and the count is cut to the array size so that it
    // cannot run past the uniform.
    f->setFloats(6, values, 5);
    ASSERT_EQ(s_setterCalls.size(), 2u);
    EXPECT_EQ(s_setterCalls[1].count, 3) << "count 5 on an array of 3 uploads 3";
    f->setFloats(7, values, 0);
    EXPECT_EQ(s_setterCalls.back().count, 3) << "count 0 is the whole array";
    // A location of -1 marks a uniform that the linked program does not have.
    f->location = -1;
    f->setFloats(8, values, 1);
    EXPECT_EQ(s_setterCalls.size(), 3u) << "nothing for a dropped uniform";
    f->setInts(9, nullptr, 1);
    EXPECT_EQ(s_setterCalls.size(), 3u);
    delete f;

    ShaderParameter* i = make(SPK_INT, 0, 1, 1);
    // Floats given to an integer uniform are cut towards zero, so -2.9 becomes -2; rounding down
    // would give -3.
    const f32 up = 2.9f;
    const f32 down = -2.9f;
    i->setFloats(1, &up, 1);
    i->setFloats(2, &down, 1);
    i32 got[2] = {};
    // Three calls came from the float parameter, so the two integer uploads are at positions 3 and
    // 4.
    ASSERT_EQ(s_setterCalls.size(), 5u);
    // The recorded values are raw bytes, so they are copied into an integer instead of being read
    // through a cast pointer.
    std::memcpy(&got[0], s_setterCalls[3].bytes.data(), 4);
    std::memcpy(&got[1], s_setterCalls[4].bytes.data(), 4);
    EXPECT_EQ(got[0], 2);
    EXPECT_EQ(got[1], -2);
    const i32 seven = 7;
    i->setAutomaticInts(3, &seven, 0);
    EXPECT_EQ(s_setterCalls.back().setter, 0u);
    delete i;

    ShaderParameter* m = make(SPK_MATRIX4, 0, 1, 2);
    m->setFloats(1, values, 0);
    EXPECT_EQ(s_setterCalls.back().setter, 3u);
    m->setAutomaticInts(2, &seven, 0);
    EXPECT_EQ(s_setterCalls.back().setter, 3u) << "only integers take automatic integers";
    delete m;

    ShaderParameter* cube = make(SPK_SAMPLER_CUBE, 0, 1, 3);
    const size_t before = s_setterCalls.size();
    // Compared by the number of calls, since the last recorded one would look the same if nothing
    // was added.
    cube->setInts(1, &seven, 1);
    EXPECT_EQ(s_setterCalls.size(), before) << "the cube sampler ignores setInts";
    delete cube;
    ShaderParameter* s3 = make(SPK_SAMPLER_3D, 0, 1, 3);
    // Unlike the cube sampler, the 3D sampler does accept a unit through setInts, and sends it
    // through slot 8.
    s3->setInts(1, &seven, 1);
    EXPECT_EQ(s_setterCalls.back().setter, 8u);
    delete s3;
}

// On Mesa: a device, the default file systems, the recording setters off.

class ShaderGlTest : public test::RenderDeviceTest {
protected:
    void SetUp() override {
        test::RenderDeviceTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so this one has to
        // stop by itself.
        if (HasFatalFailure()) {
            return;
        }
        FileSystemRegistry::createDefaults();
        // The current program is remembered in a static, which outlives a test. A new context may
        // hand out the same program name, and a stale value would make bind skip its call.
        ShaderGL_ES2::resetCurrentProgram();
    }
    void TearDown() override {
        test::RenderDeviceTest::TearDown();
        FileSystemRegistry::destroyAll();
    }

    // A program built by the packer from two sources.
    static ShaderGL_ES2* pack(const std::string& vertex, const std::string& fragment, u32 mask = 0) {
        // The caller owns the result. Scan errors are reported with EXPECT, so a program is
        // returned even then.
        ShaderGL_ES2* program = new ShaderGL_ES2();
        std::string error;
        EXPECT_TRUE(tools::scanShader(vertex, fragment, "test:program.shd", 0, program, &error)) << error;
        // A mask other than 0 replaces the scanned one, which lets a test claim attributes that
        // the source does not declare.
        if (mask != 0) {
            program->setAttributeMask(mask);
        }
        return program;
    }
};

const char* const kVertex = "attribute vec3 a_position;\nvoid main() { gl_Position = vec4(a_position, 1.0); }\n";
const char* const kFragment = "precision mediump float;\nvoid main() { gl_FragColor = vec4(1.0); }\n";

GLenum glTypeOf(const ShaderParameter* p) {
    switch (p->kind) {
    case SPK_INT:
        return GL_INT;
    case SPK_FLOAT: {
        const GLenum types[] = {GL_FLOAT, GL_FLOAT_VEC2, GL_FLOAT_VEC3, GL_FLOAT_VEC4};
        // Widths run from 1 to 4, so width 1 picks the first entry. The file reader refuses other
        // widths.
        return types[p->floatWidth - 1];
    }
    case SPK_MATRIX4:
        return GL_FLOAT_MAT4;
    case SPK_SAMPLER_2D:
        return GL_SAMPLER_2D;
    case SPK_SAMPLER_3D:
        return GL_SAMPLER_3D;
    case SPK_SAMPLER_CUBE:
        return GL_SAMPLER_CUBE;
    default:
        return GL_SAMPLER_EXTERNAL_OES;
    }
}

// Goes from GL's list of active uniforms to the declarations. A declared uniform that the GL
// compiler dropped is not visited, but an active one without a declaration fails.
TEST_F(ShaderGlTest, EveryCommonShaderLinksAndDeclaresEveryActiveUniform) {
    for (const std::string& name : test::commonShaderNames()) {
        SCOPED_TRACE(name);
        ShaderGL_ES2* program = m_device->loadShader(test::commonShaderPath(name).c_str(), true);
        ASSERT_NE(program, nullptr);
        ASSERT_TRUE(program->isLinked()) << program->getErrorText().text();
        EXPECT_EQ(program->getErrorText().text()[0], 0);
        GLint active = 0;
        glGetProgramiv(program->program(), GL_ACTIVE_UNIFORMS, &active);
        for (GLint u = 0; u < active; ++u) {
            char uniformName[256] = {};
            GLint size = 0;
            GLenum type = 0;
            glGetActiveUniform(program->program(), static_cast<GLuint>(u), sizeof(uniformName), nullptr, &size,
                               &type, uniformName);
            std::string base = uniformName;
            // GL names an array by its first element, while declarations hold the bare name:
            // "u_rows[0]" loses its last three characters and becomes "u_rows".
            if (base.size() > 3 && base.compare(base.size() - 3, 3, "[0]") == 0) {
                base.resize(base.size() - 3);
            }
            u32 index = 0;
            const ShaderParameter* p = nullptr;
            if (program->findUniform(base.c_str(), &index)) {
                p = program->uniform(index);
            } else if (program->findAutomaticByName(base.c_str(), &index)) {
                // An active uniform may belong to either list, so the automatic ones are tried
                // when the material lookup fails.
                p = program->automatic(index);
            }
            ASSERT_NE(p, nullptr) << base << " is active but not declared";
            EXPECT_EQ(glTypeOf(p), type) << base;
            EXPECT_EQ(static_cast<GLint>(p->arraySize), size) << base;
            EXPECT_GE(p->location, 0) << base;
        }
        m_device->destroyShader(program);
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ShaderGlTest, AnUnusedAttributeLeavesTheMaskAndTheCompileSucceeds) {
    // The mask claims a normal that the vertex shader lacks. Linking has to drop that bit, leaving
    // a mask that matches what the program reads.
    ShaderGL_ES2* program = pack(kVertex, kFragment, (1u << VA_POSITION) | (1u << VA_NORMAL));
    ASSERT_TRUE(program->compile()) << program->getErrorText().text();
    EXPECT_EQ(program->getAttributeMask(), 1u << VA_POSITION);
    EXPECT_EQ(glGetAttribLocation(program->program(), "a_position"), 0);
    delete program;
}

// Records the names of created and deleted objects and requires both sets to be equal after each
// failed compile.
TEST_F(ShaderGlTest, FailuresReportTheirLogAndDeleteEveryObjectTheyMade) {
    std::set<GLuint> made;
    std::set<GLuint> deleted;
    // The replacement functions cannot capture, so they reach this test's sets through static
    // pointers.
    static std::set<GLuint>* s_made = nullptr;
    static std::set<GLuint>* s_deleted = nullptr;
    s_made = &made;
    s_deleted = &deleted;
    // Set up before the entries are replaced, since the replacements call through to the driver
    // with activeGlOriginal.
    test::GlCallRecorder gl;
    g_gl.glCreateShader = [](GLenum type) {
        GLuint name = test::activeGlOriginal().glCreateShader(type);
        s_made->insert(name);
        return name;
    };
    g_gl.glCreateProgram = []() {
        GLuint name = test::activeGlOriginal().glCreateProgram();
        // The top bit keeps programs apart from shaders in the same set, so a name deleted with
        // the wrong call does not count as a match.
        s_made->insert(name | 0x80000000u);
        return name;
    };
    g_gl.glDeleteShader = [](GLuint name) {
        s_deleted->insert(name);
        test::activeGlOriginal().glDeleteShader(name);
    };
    g_gl.glDeleteProgram = [](GLuint name) {
        s_deleted->insert(name | 0x80000000u);
        test::activeGlOriginal().glDeleteProgram(name);
    };

    // A compile failure of the fragment stage (the vertex one compiled).
    ShaderGL_ES2* broken = pack(kVertex, "precision mediump float;\nvoid main() { gl_FragColor = nope; }\n");
    EXPECT_FALSE(broken->compile());
    EXPECT_FALSE(broken->isLinked());
    const std::string error = broken->getErrorText().text();
    EXPECT_NE(error.find("nope"), std::string::npos) << error;
    // rfind with position 0 only looks at the start, so this asks whether the text begins with
    // "0:".
    EXPECT_NE(error.rfind("0:", 0), 0u) << "the position is stripped: " << error;
    // Both shaders were created but no program, as the failed stage ends the compile before
    // linking.
    EXPECT_EQ(made.size(), 2u);
    EXPECT_EQ(deleted, made);
    // Compiling again does the same and leaks nothing.
    EXPECT_FALSE(broken->compile());
    EXPECT_EQ(deleted, made);
    delete broken;

    // A link failure: the fragment stage reads a varying nobody writes.
    made.clear();
    // Both sets start empty again, so the link failure is counted on its own.
    deleted.clear();
    ShaderGL_ES2* unlinked = pack(kVertex, "precision mediump float;\nvarying vec4 v_missing;\n"
                                           "void main() { gl_FragColor = v_missing; }\n");
    EXPECT_FALSE(unlinked->compile());
    const std::string linkError = unlinked->getErrorText().text();
    EXPECT_EQ(linkError.rfind("LINK FAILED for shader test:program.shd. Error: ", 0), 0u) << linkError;
    // This time two shaders and one program: both stages compile and only the link fails.
    EXPECT_EQ(made.size(), 3u);
    EXPECT_EQ(deleted, made);
    EXPECT_EQ(unlinked->program(), 0u);
    delete unlinked;
    EXPECT_EQ(gl.count("glUseProgram"), 0u);
}

TEST_F(ShaderGlTest, TheExternalImageLineGoesInOnceAndAfterAVersionLine) {
    const std::string fragment = "precision mediump float;\nuniform samplerExternalOES u_frame;\n"
                                 "varying vec2 v_uv;\nvoid main() { gl_FragColor = texture2D(u_frame, v_uv); }\n";
    const std::string vertex = "attribute vec3 a_position;\nvarying vec2 v_uv;\n"
                               "void main() { v_uv = a_position.xy; gl_Position = vec4(a_position, 1.0); }\n";
    // A version line must come before any extension line, so the insertion point depends on
    // whether the source has one.
    for (const std::string& prefix : {std::string(), std::string("#version 100\n")}) {
        SCOPED_TRACE(prefix);
        ShaderGL_ES2* program = pack(prefix + vertex, prefix + fragment);
        EXPECT_EQ(program->flags(), ShaderGL_ES2::kFlagExternalSampler);
        // The line is written into the stored source, so repeated compiles would pile up copies if
        // its presence were not checked.
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(program->compile()) << program->getErrorText().text();
        }
        const std::string source = program->source(1);
        const size_t first = source.find(ShaderGL_ES2::kExternalImageExtension);
        ASSERT_NE(first, std::string::npos);
        EXPECT_EQ(source.find(ShaderGL_ES2::kExternalImageExtension, first + 1), std::string::npos);
        // With the version line, the extension starts at offset 13, the length of that line
        // including its line break; without it, at 0.
        EXPECT_EQ(first, prefix.size()) << "right after the version line, or first";
        delete program;
    }
}

TEST_F(ShaderGlTest, BindCallsUseProgramOnlyForAnotherProgram) {
    ShaderGL_ES2* program = pack(kVertex, kFragment);
    ASSERT_TRUE(program->compile());
    test::GlCallRecorder gl;
    program->bind();
    program->bind();
    EXPECT_EQ(gl.count("glUseProgram"), 1u);
    EXPECT_EQ(ShaderGL_ES2::currentProgram(), program->program());
    // After a reset the bound program is no longer known, so the next bind must call GL again even
    // though nothing changed there.
    ShaderGL_ES2::resetCurrentProgram();
    program->bind();
    EXPECT_EQ(gl.count("glUseProgram"), 2u);
    delete program;
    // GL may reuse a deleted name, so a remembered one could make a new program's first bind do
    // nothing.
    EXPECT_EQ(ShaderGL_ES2::currentProgram(), 0u) << "a deleted program is no longer current";
}

// Follows the unit mask through three steps: textures bound, a null cube skipped, and the mask
// cleared by the next bind.
TEST_F(ShaderGlTest, SamplersBindTexturesAndReportTheirUnits) {
    ShaderGL_ES2* program = pack(kVertex, "precision mediump float;\nuniform sampler2D u_a[2];\n"
                                          "uniform samplerCube u_c;\n"
                                          "void main() { gl_FragColor = texture2D(u_a[0], vec2(0.5)) + "
                                          "texture2D(u_a[1], vec2(0.5)) + textureCube(u_c, vec3(1.0)); }\n");
    ASSERT_TRUE(program->compile()) << program->getErrorText().text();
    u32 a = 0;
    u32 c = 0;
    ASSERT_TRUE(program->findUniform("u_a", &a));
    ASSERT_TRUE(program->findUniform("u_c", &c));
    program->bind();
    TextureGL* none[2] = {nullptr, nullptr};
    test::GlCallRecorder gl;
    // The count of 0 takes the whole array of two, so units 0 and 1 are both filled and the mask
    // is binary 11. Null 2D textures are replaced by the default texture.
    program->bindUniformTextures(a, 1, none, nullptr, 0);
    EXPECT_EQ(program->textureUnitMask(), 0x3u) << "the default texture is bound and its units reported";
    GLint bound = 0;
    // The binding query answers for the active unit only, so unit 1 is selected first.
    glActiveTexture(GL_TEXTURE1);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(static_cast<u32>(bound), g_defaultTexture->name());
    EXPECT_EQ(gl.count("glUniform1iv"), 1u);
    GLint units[2] = {-1, -1};
    glGetUniformiv(program->program(), program->uniform(a)->location, &units[0]);
    // The second element is asked for by its own name, as each array element has its own location.
    glGetUniformiv(program->program(), glGetUniformLocation(program->program(), "u_a[1]"), &units[1]);
    EXPECT_EQ(units[0], 0);
    EXPECT_EQ(units[1], 1);
    // A null cube texture is skipped.
    program->bindUniformTextures(c, 1, none, nullptr, 1);
    // The cube sampler sits on unit 2, so the mask would be 0x7 had it been bound.
    EXPECT_EQ(program->textureUnitMask(), 0x3u);
    program->bind();
    // The program was already current, so the mask is cleared even when bind has no program to
    // switch.
    EXPECT_EQ(program->textureUnitMask(), 0u);
    glActiveTexture(GL_TEXTURE0);
    delete program;
}

TEST_F(ShaderGlTest, LoadShaderAnswersNullForMissingAndBadFiles) {
    test::LogCapture log;
    EXPECT_EQ(m_device->loadShader("/nonexistent/shader.shd", true), nullptr);
    EXPECT_EQ(m_device->loadShader(nullptr, true), nullptr);
    // A directory opens but reads nothing.
    const std::string directory = test::commonDir() + "/shaders/ui";
    // Opening succeeds here, so the failure has to be caught while reading the header.
    EXPECT_EQ(m_device->loadShader(directory.c_str(), true), nullptr);
    m_device->destroyShader(nullptr);
    ShaderGL_ES2* unlinked = m_device->loadShader(test::commonShaderPath("ui/passthru").c_str(), false);
    ASSERT_NE(unlinked, nullptr);
    EXPECT_FALSE(unlinked->isLinked());
    // With false the file is read but not compiled, so there is no GL program yet.
    EXPECT_EQ(unlinked->program(), 0u);
    m_device->destroyShader(unlinked);
}

// The overlay draws through the passthru program.
class OverlayTest : public ShaderGlTest {};

TEST_F(OverlayTest, TheOverlayDrawsTheTextureWithItsAlphaClampedAndFullscreenKeepsToTheScissor) {
    m_device->loadOverlayShaders(test::commonShaderPath("ui/passthru").c_str(),
                                 test::commonShaderPath("ui/glyphvertclr").c_str());
    ASSERT_NE(m_device->overlayProgram(), nullptr);
    ASSERT_TRUE(m_device->overlayProgram()->isLinked());
    ASSERT_NE(m_device->textProgram(), nullptr);
    EXPECT_TRUE(m_device->textProgram()->isLinked());

    std::vector<u8> texels(64 * 64 * 4);
    for (u32 y = 0; y < 64; ++y) {
        for (u32 x = 0; x < 64; ++x) {
            // The channels differ in direction and slope, so a flipped image or swapped channels
            // would show. The largest value, (63 + 63) * 2 = 252, still fits in a byte.
            u8* t = &texels[(y * 64 + x) * 4];
            t[0] = static_cast<u8>(x * 4);
            t[1] = static_cast<u8>(y * 4);
            t[2] = static_cast<u8>(255 - x * 2);
            t[3] = static_cast<u8>((x + y) * 2);
        }
    }
    Image image(64, 64, 0, PF_RGBA8, Image::Type2D, 1, 1, texels.data(), static_cast<u32>(texels.size()));
    TextureGL* texture = m_device->createTexture(image);
    ASSERT_NE(texture, nullptr);
    m_device->applyRenderState(&defaultRenderState);
    // The viewport has the texture's size, so one pixel shows one texel and the images can be
    // compared directly.
    m_device->setViewport(RenderRect{0, 0, 64, 64}, true);
    test::GlCallRecorder gl;
    m_device->drawOverlay(texture, 0.25f, 0.75f);
    EXPECT_EQ(gl.count("glDrawArrays"), 1u);
    const std::vector<unsigned char> back = test::readPixels(0, 0, 64, 64);
    std::vector<unsigned char> expected(texels.begin(), texels.end());
    for (size_t i = 3; i < expected.size(); i += 4) {
        f32 alpha = expected[i] / 255.0f;
        // Only alpha is clamped. A texel with alpha 0 becomes 0.25 * 255 = 63.75, stored as 64,
        // and the upper end becomes 191.
        alpha = alpha < 0.25f ? 0.25f : (alpha > 0.75f ? 0.75f : alpha);
        expected[i] = static_cast<unsigned char>(alpha * 255.0f + 0.5f);
    }
    std::string message;
    EXPECT_EQ(test::compareImages(expected, back, 64, 64, {}, &message), 0u) << message;

    // The view counter has not moved: a second draw uploads nothing.
    const unsigned uploads = gl.count("glUniform1fv") + gl.count("glUniform1iv");
    EXPECT_EQ(uploads, 3u);
    // Another alpha range is passed on purpose; the upload count must still stay the same.
    m_device->drawOverlay(texture, 0.5f, 0.5f);
    EXPECT_EQ(gl.count("glUniform1fv") + gl.count("glUniform1iv"), uploads);

    // Clears to zero, alpha included, so that a drawn pixel can be told from an untouched one.
    // Blue in the texture is at least 255 - 126 = 129, so no drawn pixel is all zero.
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    const RenderRect scissor{8, 8, 16, 16};
    m_device->drawFullscreen(&scissor);
    const std::vector<unsigned char> clipped = test::readPixels(0, 0, 64, 64);
    int outside = 0;
    int inside = 0;
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            // The scissor covers 8 to 23 on both axes, the end at 24 being excluded.
            const bool in = x >= 8 && x < 24 && y >= 8 && y < 24;
            const unsigned char* p = &clipped[(static_cast<size_t>(y) * 64 + x) * 4];
            const bool touched = p[0] != 0 || p[1] != 0 || p[2] != 0 || p[3] != 0;
            if (in && touched) {
                ++inside;
            }
            if (!in && touched) {
                ++outside;
            }
        }
    }
    EXPECT_EQ(outside, 0);
    // Together with the check above, this shows that the scissor is filled completely and not
    // crossed.
    EXPECT_EQ(inside, 16 * 16);
    EXPECT_EQ(m_device->getRenderState()->scissorEnable, 0) << "the state after the default is restored";
    m_device->destroyTexture(texture);

    m_device->releaseOverlayShaders();
    // Earlier draws are dropped from the count, so the check below sees only the two calls made
    // without an overlay program.
    gl.clear();
    m_device->drawOverlay(g_defaultTexture, 0.0f, 1.0f);
    m_device->drawFullscreen(nullptr);
    EXPECT_EQ(gl.count("glDrawArrays"), 0u) << "without the overlay program neither draws";
}

// Every suite above again on an ES 2 context.
TEST(ShaderEs2Run, TheShaderSuitesPassOnAnEs2Context) {
    // The child process would otherwise be able to start itself again without end.
    if (test::runningWithEs2Override()) {
        GTEST_SKIP() << "this is the ES 2 process itself";
    }
    std::string output;
    // Mesa reads these variables from the environment, so they are given to a new process instead
    // of being changed in this one, where GL may already be loaded.
    const int status = test::runSelf({"MESA_GLES_VERSION_OVERRIDE=2.0", "MESA_SHADER_CACHE_DISABLE=true"},
                                     {"--gtest_filter=ShaderGlTest.*:OverlayTest.*:ProgramCacheTest.*:"
                                      "ProgramCacheRoundTrip.*",
                                      "--gtest_color=no"},
                                     &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output.find("[  FAILED  ]"), std::string::npos) << output;
    // The passed line is also required, so a process that ends early with status 0 does not count
    // as a success.
    EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << output;
}

} // namespace
} // namespace kelvo
