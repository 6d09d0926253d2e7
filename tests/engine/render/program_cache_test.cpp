/*
 * Checks that linked GL programs are written to disk as driver binaries, loaded back instead of
 * being compiled, and rebuilt from source when a file is unusable. Two fixtures split the work.
 * One replaces the driver's binary entry points with in-process fakes, so a test can choose
 * exactly what a cache file holds and how the driver answers it. The other starts this test binary
 * again as a child process, once per phase over the same folders, and compares the counters and
 * pixels that the children leave behind. The children talk to their parent through environment
 * variables, printed key=value words and picture files.
 */
#include "engine/render/program_binary_cache.h"

#include "engine/core/engine_core.h"
#include "engine/filesystem/filesystem.h"
#include "engine/render/gl_dispatch.h"
#include "engine/render/render_device.h"
#include "engine/render/shader.h"
#include "engine/render/texture.h"
#include "platform/android/device_caps.h"
#include "support/gl_recorder.h"
#include "support/render_fixture.h"
#include "support/shader_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// The driver's side of binaries, faked: a binary is "GOOD" in format 0x1234
// and links when given back; "BAD!" does not.
std::set<GLuint> s_fakeLinked;
// When set, programs linked from a fake binary report location 5 for each attribute, so a_position
// no longer sits at 0.
bool s_wrongLocation = false;

// Answers just what the fakes must control and passes other queries on to the driver. The length
// of 4 matches the "GOOD" that fakeGetProgramBinary writes.
void fakeGetProgramiv(GLuint program, GLenum name, GLint* out) {
    if (name == GL_PROGRAM_BINARY_LENGTH) {
        *out = 4;
        return;
    }
    // A program whose binary was refused is not in the set, so its query reaches the driver. The
    // driver never received that binary and therefore has no successful link to report.
    if (name == GL_LINK_STATUS && s_fakeLinked.count(program) != 0) {
        *out = GL_TRUE;
        return;
    }
    test::activeGlOriginal().glGetProgramiv(program, name, out);
}

// Ignores the buffer size it is given; the caller's buffer must have room for the four bytes
// announced by fakeGetProgramiv.
void fakeGetProgramBinary(GLuint, GLsizei, GLsizei* length, GLenum* format, void* data) {
    std::memcpy(data, "GOOD", 4);
    *length = 4;
    *format = 0x1234;
}

// Refusal is silent, as with the GL call: the program just stays out of s_fakeLinked, and the
// caller learns of it through GL_LINK_STATUS.
void fakeProgramBinary(GLuint program, GLenum format, const void* data, GLsizei length) {
    if (format == 0x1234 && length == 4 && std::memcmp(data, "GOOD", 4) == 0) {
        s_fakeLinked.insert(program);
    }
}

// The driver knows no attributes for a program linked only in s_fakeLinked, so the location has to
// come from the engine's own index table. Programs built from source still get the driver's
// answer.
GLint fakeGetAttribLocation(GLuint program, const GLchar* name) {
    if (s_fakeLinked.count(program) != 0) {
        return s_wrongLocation ? 5 : static_cast<GLint>(vertexAttributeIndex(name));
    }
    return test::activeGlOriginal().glGetAttribLocation(program, name);
}

std::string fileText(const std::string& path) { return test::fileBytes(path); }

// Builds the file layout the tests expect: a u32 format, a u32 byte count, then the binary, with
// the integers in the machine's byte order. cacheFile("GOOD") is 8 + 4 = 12 bytes, with 0x1234 and
// 4 in the header.
std::string cacheFile(const std::string& binary, u32 format = 0x1234) {
    std::string bytes(8, '\0');
    const u32 header[2] = {format, static_cast<u32>(binary.size())};
    std::memcpy(bytes.data(), header, 8);
    return bytes + binary;
}

bool writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Sets access and modification time alike, to whole seconds. A failed assertion leaves only this
// helper, so the calling test carries on and is marked as failed.
void setMtime(const std::string& path, time_t when) {
    struct timespec times[2];
    times[0].tv_sec = when;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Looks at the folder itself, not its subfolders. The extension includes the dot, and the order of
// the names is unspecified, so callers should rely on counts or visit each entry.
std::vector<std::string> filesIn(const std::string& dir, const std::string& extension) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == extension) {
            out.push_back(entry.path().filename().string());
        }
    }
    return out;
}

// A device, an engine object with the temporary folder as its directory,
// the capability on, and the driver's binaries faked over the recorder.
class ProgramCacheTest : public test::RenderDeviceTest {
protected:
    // The order matters: the fakes overwrite dispatch entries after the recorder has been
    // constructed, so the fakes are what the engine calls. The early return is needed because a
    // fatal failure in the base SetUp ends only that function.
    void SetUp() override {
        ASSERT_TRUE(m_temp.enter("program-cache"));
        test::RenderDeviceTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        m_engine = new EngineCore();
        EngineCore::setInstance(m_engine);
        m_engine->m_tempDir.assign(m_temp.path().c_str());
        DeviceCaps::instance()->setBool(CAP_GRAPHICS_GET_PROGRAM_BINARY_SUPPORT, true);
        m_recorder = new test::GlCallRecorder();
        g_gl.glGetProgramiv = fakeGetProgramiv;
        g_gl.glGetProgramBinary = fakeGetProgramBinary;
        g_gl.glGetProgramBinaryOES = fakeGetProgramBinary;
        g_gl.glProgramBinary = fakeProgramBinary;
        g_gl.glProgramBinaryOES = fakeProgramBinary;
        g_gl.glGetAttribLocation = fakeGetAttribLocation;
        // These are globals that outlive a test; GL may hand out the same program names again, and
        // an old entry would make a new program look linked.
        s_fakeLinked.clear();
        s_wrongLocation = false;
    }
    // The base TearDown runs while the engine object is still the current instance, and the
    // instance is cleared before the object is deleted so that no dangling pointer remains. After
    // an early return from SetUp both pointers are null, which this handles.
    void TearDown() override {
        delete m_recorder;
        test::RenderDeviceTest::TearDown();
        if (m_engine != nullptr) {
            EngineCore::setInstance(nullptr);
            delete m_engine;
        }
        m_temp.leave();
    }

    // Returns a program that has been read but not compiled, so a test can compute its key or
    // plant a file first. The caller deletes it.
    ShaderGL_ES2* passthru() {
        ShaderGL_ES2* program = new ShaderGL_ES2();
        EXPECT_TRUE(test::readShaderBytes(test::fileBytes(test::commonShaderPath("ui/passthru")), program));
        return program;
    }
    std::string dir() const { return m_temp.path(); }

    test::TempDir m_temp;
    EngineCore* m_engine = nullptr;
    test::GlCallRecorder* m_recorder = nullptr;
};

// Each round removes one condition for caching and expects a plain build: two shader compiles, one
// vertex and one fragment, and no file. The last round turns the capability back on so that the
// directory alone accounts for the result.
TEST_F(ProgramCacheTest, WithoutTheCapabilityOrADirectoryNoFileIsTouched) {
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        if (c == 0) {
            DeviceCaps::destroy();
            DeviceCaps::create(); // the slot holds nothing
        } else if (c == 1) {
            DeviceCaps::instance()->setBool(CAP_GRAPHICS_GET_PROGRAM_BINARY_SUPPORT, false);
        } else {
            DeviceCaps::instance()->setBool(CAP_GRAPHICS_GET_PROGRAM_BINARY_SUPPORT, true);
            m_engine->m_tempDir.assign("");
        }
        m_recorder->clear();
        ShaderGL_ES2* program = passthru();
        EXPECT_TRUE(program->compile()) << program->getErrorText().text();
        EXPECT_EQ(m_recorder->count("glCompileShader"), 2u);
        EXPECT_TRUE(filesIn(dir(), ".shaderblob").empty());
        EXPECT_STREQ(ProgramBinaryCache::pathOf(1).text(), "");
        delete program;
    }
}

// Covers files whose size disagrees with the layout. "abcd" and "abcdefg" end inside the 8-byte
// header, the added "x" makes 13 bytes where the header accounts for 12, and the cut to 11 loses
// the last byte of the binary. Such a file must count as absent, not as a load.
TEST_F(ProgramCacheTest, BrokenFilesAreNotFoundAndGetRewritten) {
    const std::string cases[] = {
        "",
        "abcd",
        "abcdefg",
        cacheFile(""),
        cacheFile("GOOD") + "x",
        cacheFile("GOOD").substr(0, 11),
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        ShaderGL_ES2* program = passthru();
        const std::string path = ProgramBinaryCache::pathOf(ProgramBinaryCache::makeKey(*program)).text();
        ASSERT_FALSE(path.empty());
        ASSERT_TRUE(writeBytes(path, bytes));
        m_recorder->clear();
        // The counter belongs to the device, which serves all rounds, so each round compares
        // against its own starting value.
        const u32 loads = m_device->programBinaryCache().loadCount();
        EXPECT_TRUE(program->compile()) << program->getErrorText().text();
        EXPECT_EQ(m_recorder->count("glCompileShader"), 2u) << "built from source";
        EXPECT_EQ(m_device->programBinaryCache().loadCount(), loads);
        EXPECT_EQ(fileText(path), cacheFile("GOOD")) << "a new, valid file";
        delete program;
    }
}

TEST_F(ProgramCacheTest, EqualProgramsShareAFileAndTheMaskIsInTheKey) {
    ShaderGL_ES2* first = passthru();
    ShaderGL_ES2* second = passthru();
    ASSERT_TRUE(first->compile());
    // Drops the first program's compiles, leaving only what the second one causes.
    m_recorder->clear();
    ASSERT_TRUE(second->compile());
    EXPECT_EQ(m_recorder->count("glCompileShader"), 0u) << "the second loads the first's file";
    EXPECT_EQ(m_device->programBinaryCache().loadCount(), 1u);
    EXPECT_EQ(filesIn(dir(), ".shaderblob").size(), 1u);
    // Both programs have the same key, so the used set holds one entry for the two.
    EXPECT_EQ(m_device->programBinaryCache().usedCount(), 1u);

    ShaderGL_ES2* wider = passthru();
    // Taken before the mask changes, since makeKey reads the program's current state.
    const u32 key = ProgramBinaryCache::makeKey(*wider);
    wider->setAttributeMask(wider->getAttributeMask() | (1u << VA_COLOR));
    EXPECT_NE(ProgramBinaryCache::makeKey(*wider), key);
    ASSERT_TRUE(wider->compile());
    EXPECT_EQ(filesIn(dir(), ".shaderblob").size(), 2u);
    delete first;
    delete second;
    delete wider;
}

// Rebuilds the hashed bytes by hand, which pins the key format: a change in order, separators or
// integer width would orphan existing files. Bit 12 is set in the mask yet adds nothing to the
// expected bytes.
TEST_F(ProgramCacheTest, TheKeyIsTheCrcOfTheDriverStringsTheSourcesAndTheAttributes) {
    ShaderGL_ES2 program;
    program.setSources("vertex text", "fragment text");
    program.setAttributeMask((1u << VA_POSITION) | (1u << VA_COLOR) | (1u << 12));
    auto text = [](GLenum name) { return std::string(reinterpret_cast<const char*>(glGetString(name))); };
    // The renderer string goes in twice, and the pieces are joined without separators or
    // terminators.
    std::string all = text(GL_VENDOR) + text(GL_RENDERER) + text(GL_VERSION) + text(GL_RENDERER);
    all += "vertex text";
    all += "fragment text";
    // Each attribute adds its index as four bytes, lowest first, and then its name: 0 for
    // a_position, 7 for a_color. The explicit length is needed because a plain literal would end
    // at its first zero byte.
    all += std::string("\0\0\0\0", 4) + "a_position";
    all += std::string("\7\0\0\0", 4) + "a_color";
    const uLong expected = ::crc32(0, reinterpret_cast<const Bytef*>(all.data()), static_cast<uInt>(all.size()));
    EXPECT_EQ(ProgramBinaryCache::makeKey(program), static_cast<u32>(expected));
    // The key is padded to eight hex digits, so key 1 gives "/00000001.shaderblob". That is 20
    // characters plus the terminator, which fits in 32.
    char name[32];
    std::snprintf(name, sizeof(name), "/%08x.shaderblob", static_cast<u32>(expected));
    EXPECT_EQ(std::string(ProgramBinaryCache::pathOf(static_cast<u32>(expected)).text()), dir() + name);
}

TEST_F(ProgramCacheTest, CleanupKeepsWhatWasUsedOrWrittenTodayAndDeletesTheRest) {
    const time_t now = std::time(nullptr);
    const time_t yearAgo = now - 366 * 24 * 3600;
    ShaderGL_ES2* program = passthru();
    const std::string used = ProgramBinaryCache::pathOf(ProgramBinaryCache::makeKey(*program)).text();
    ASSERT_TRUE(writeBytes(used, cacheFile("GOOD")));
    // Aged before compile, so that only the load, and not the file's date, can save it from the
    // cleanup.
    setMtime(used, yearAgo);
    ASSERT_TRUE(program->compile());
    EXPECT_EQ(m_device->programBinaryCache().loadCount(), 1u);
    const std::string old = dir() + "/deadbeef.shaderblob";
    const std::string today = dir() + "/cafebabe.shaderblob";
    const std::string other = dir() + "/notes.txt";
    for (const std::string& path : {old, today, other}) {
        ASSERT_TRUE(writeBytes(path, cacheFile("GOOD")));
    }
    setMtime(old, yearAgo);
    // Made old as well, so its extension is the only thing that keeps it.
    setMtime(other, yearAgo);
    delete program;

    // The device's stop runs the cleanup.
    m_device->stop();
    delete m_device;
    // The device is already gone; a null pointer keeps the fixture's TearDown from touching it
    // again.
    m_device = nullptr;
    EXPECT_TRUE(fs::exists(used)) << "used in the run, however old";
    EXPECT_FALSE(fs::exists(old)) << "unused and old";
    EXPECT_TRUE(fs::exists(today)) << "written today";
    EXPECT_TRUE(fs::exists(other)) << "not a cache file";

    // The used set went with the cleanup; deleting all unused ones now takes both.
    ProgramBinaryCache cache;
    // Passing true sets the age rule aside, so even the file written moments ago goes. The
    // directory still comes from the engine object, which outlives the device here.
    cache.cleanup(true);
    EXPECT_FALSE(fs::exists(used));
    EXPECT_FALSE(fs::exists(today));
    EXPECT_TRUE(fs::exists(other));
}

TEST_F(ProgramCacheTest, ABinaryThatDoesNotLinkOrMatchIsDeletedAndRebuilt) {
    // A stale binary: the loaded program is deleted, counted, and the
    // program built from source rewrites the file.
    ShaderGL_ES2* program = passthru();
    const std::string path = ProgramBinaryCache::pathOf(ProgramBinaryCache::makeKey(*program)).text();
    ASSERT_TRUE(writeBytes(path, cacheFile("BAD!")));
    m_recorder->clear();
    ASSERT_TRUE(program->compile());
    EXPECT_EQ(m_device->programBinaryCache().rejectedCount(), 1u);
    // One program for the refused binary and one for the build from source; only the first is
    // deleted.
    EXPECT_EQ(m_recorder->count("glCreateProgram"), 2u);
    EXPECT_EQ(m_recorder->count("glDeleteProgram"), 1u);
    EXPECT_EQ(m_recorder->count("glCompileShader"), 2u);
    EXPECT_EQ(fileText(path), cacheFile("GOOD"));
    delete program;

    // A binary that links but binds an attribute elsewhere: the load counted
    // the file as used, so compile builds from source instead of failing.
    s_wrongLocation = true;
    ShaderGL_ES2* mismatched = passthru();
    m_recorder->clear();
    ASSERT_TRUE(mismatched->compile()) << mismatched->getErrorText().text();
    EXPECT_TRUE(mismatched->isLinked());
    EXPECT_EQ(m_device->programBinaryCache().loadCount(), 1u);
    EXPECT_EQ(m_recorder->count("glDeleteProgram"), 1u);
    EXPECT_EQ(m_recorder->count("glCompileShader"), 2u);
    // With s_wrongLocation still set the fake would answer 5, so 0 shows that the driver answered
    // for the program built from source.
    EXPECT_EQ(glGetAttribLocation(mismatched->program(), "a_position"), 0);
    delete mismatched;
}

// The real round trip: children with Mesa's shader cache on, sharing one
// folder of cache files.

const char* const kPhaseVariable = "KELVO_PROGRAM_CACHE_PHASE";
// Names the folder shared by all phases. The phase variable's presence lets the child test run,
// and its value only labels the picture file.
const char* const kDirVariable = "KELVO_PROGRAM_CACHE_DIR";

// In an ordinary run the test is skipped before the base SetUp, so no device is created for it.
class ProgramCacheChild : public test::RenderDeviceTest {
protected:
    void SetUp() override {
        if (std::getenv(kPhaseVariable) == nullptr) {
            GTEST_SKIP() << "runs in the round trip's children";
        }
        test::RenderDeviceTest::SetUp();
    }
};

// Runs once per process and reports rather than judges: how many compiles and loads to expect
// depends on the phase, which the parent knows. Both environment variables must be set, as
// runPhase does.
TEST_F(ProgramCacheChild, CompilesTheCommonShadersAndDraws) {
    const std::string dir = std::getenv(kDirVariable);
    // The engine object's log goes there too.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EngineCore engine;
    EngineCore::setInstance(&engine);
    engine.m_tempDir.assign(dir.c_str());
    ProgramBinaryCache& cache = m_device->programBinaryCache();
    test::GlCallRecorder gl;
    std::vector<ShaderGL_ES2*> programs;
    for (const std::string& name : test::commonShaderNames()) {
        ShaderGL_ES2* program = m_device->loadShader(test::commonShaderPath(name).c_str(), true);
        ASSERT_NE(program, nullptr) << name;
        EXPECT_TRUE(program->isLinked()) << name << ": " << program->getErrorText().text();
        programs.push_back(program);
        if (name == "ui/passthru") {
            // Tells the parent which file belongs to this program, so it can damage exactly that
            // one.
            std::printf("passthru=%s\n", ProgramBinaryCache::pathOf(ProgramBinaryCache::makeKey(*program)).text());
        }
    }
    // Printed as key=value words without inner spaces, the form reportOf picks out of the test
    // output.
    std::printf("compiles=%u loads=%u saves=%u rejected=%u\n", gl.count("glCompileShader"), cache.loadCount(),
                cache.saveCount(), cache.rejectedCount());
    GLint formats = 0;
    glGetIntegerv(GL_NUM_PROGRAM_BINARY_FORMATS, &formats);
    std::printf("formats=%d\n", formats);

    // The passthru program draws a gradient; the picture goes to a file.
    std::vector<u8> texels(64 * 64 * 4);
    for (size_t i = 0; i < texels.size(); ++i) {
        // The cast wraps modulo 256, so texel byte 37 becomes 259 - 256 = 3. The pattern is the
        // same in each process, which makes the pictures comparable.
        texels[i] = static_cast<u8>(i * 7);
    }
    Image image(64, 64, 0, PF_RGBA8, Image::Type2D, 1, 1, texels.data(), static_cast<u32>(texels.size()));
    TextureGL* texture = m_device->createTexture(image);
    ShaderGL_ES2::resetCurrentProgram();
    // Takes the first name in commonShaderNames() to be the program with these uniforms; the
    // findUniform assertions stop the test if it is not.
    ShaderGL_ES2* overlay = programs[0];
    u32 index = 0;
    ASSERT_TRUE(overlay->findUniform("u_texture0", &index));
    overlay->bind();
    overlay->bindUniformTextures(index, 1, &texture, nullptr, 1);
    const f32 range[2] = {0.0f, 1.0f};
    ASSERT_TRUE(overlay->findUniform("u_minAlpha", &index));
    overlay->setUniformFloats(index, 1, &range[0], 1);
    ASSERT_TRUE(overlay->findUniform("u_maxAlpha", &index));
    overlay->setUniformFloats(index, 1, &range[1], 1);
    m_device->applyRenderState(&defaultRenderState);
    m_device->setViewport(RenderRect{0, 0, 64, 64}, true);
    m_device->drawFullscreenQuad();
    const std::vector<unsigned char> pixels = test::readPixels(0, 0, 64, 64);
    std::ofstream(dir + "/pixels-" + std::getenv(kPhaseVariable) + ".bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
    m_device->destroyTexture(texture);
    for (ShaderGL_ES2* program : programs) {
        m_device->destroyShader(program);
    }
    // The stop comes while the engine object is still the instance, since the cleanup needs its
    // directory. The instance is cleared last because the engine is a local that dies with this
    // function.
    m_device->stop();
    delete m_device;
    m_device = nullptr;
    EngineCore::setInstance(nullptr);
}

// Splits at whitespace and then at the first '=', so "compiles=10 loads=0" gives two entries and a
// value may itself contain '='. Words without a key are dropped, and a repeated key keeps its last
// value. A printed path must not contain spaces, or it would be cut short.
std::map<std::string, std::string> reportOf(const std::string& output) {
    std::map<std::string, std::string> values;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            const size_t eq = word.find('=');
            if (eq != std::string::npos && eq > 0) {
                values[word.substr(0, eq)] = word.substr(eq + 1);
            }
        }
    }
    return values;
}

class ProgramCacheRoundTrip : public test::TempDirTest {
protected:
    // Runs one child to completion and returns its report. Both cache folders live under this
    // test's temporary directory, so the phases share them and other tests don't.
    std::map<std::string, std::string> runPhase(const char* phase) {
        std::string output;
        const int status = test::runSelf({std::string(kPhaseVariable) + "=" + phase,
                                          std::string(kDirVariable) + "=" + tempDir() + "/blobs",
                                          "MESA_SHADER_CACHE_DISABLE=false",
                                          "MESA_SHADER_CACHE_DIR=" + tempDir() + "/mesa",
                                          // The leak checker's exit scan can crash its own tracer
                                          // among llvmpipe's exiting threads; this process's scan
                                          // stays on.
                                          "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"},
                                         {"--gtest_filter=ProgramCacheChild.*", "--gtest_color=no"}, &output);
        EXPECT_EQ(status, 0) << output;
        // A skipped test also exits with 0, so the status alone would not show that the child did
        // any work. Colour is off because escape codes would break up the searched text.
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
        return reportOf(output);
    }
};

// With five programs, for example, the first phase makes 10 compiles and no loads, the second no
// compiles and 5 loads, and the third, after one file is damaged, 2 compiles and 4 loads. A key
// absent from a report reads as an empty string and fails its comparison.
TEST_F(ProgramCacheRoundTrip, TheSecondRunLoadsEveryProgramAndDrawsTheSamePixels) {
    fs::create_directories(tempDir() + "/blobs");
    std::map<std::string, std::string> first = runPhase("1");
    const size_t programs = test::commonShaderNames().size();
    EXPECT_EQ(first["formats"], "1");
    EXPECT_EQ(first["compiles"], std::to_string(2 * programs));
    EXPECT_EQ(first["loads"], "0");
    EXPECT_EQ(filesIn(tempDir() + "/blobs", ".shaderblob").size(), programs) << "one file per distinct program";
    for (const std::string& name : filesIn(tempDir() + "/blobs", ".shaderblob")) {
        // More than the header alone, so each file really carries a binary.
        EXPECT_GT(fs::file_size(tempDir() + "/blobs/" + name), 8u);
    }

    std::map<std::string, std::string> second = runPhase("2");
    EXPECT_EQ(second["compiles"], "0") << "no glCompileShader in the second process";
    EXPECT_EQ(second["loads"], std::to_string(programs));
    EXPECT_EQ(second["saves"], "0");
    const std::string pixels1 = test::fileBytes(tempDir() + "/blobs/pixels-1.bin");
    // Guards the comparison below, since two missing or empty pictures could otherwise pass as
    // equal.
    EXPECT_EQ(pixels1.size(), 64u * 64u * 4u);
    EXPECT_EQ(test::fileBytes(tempDir() + "/blobs/pixels-2.bin"), pixels1);

    // Flipped bytes in one file: that program is rebuilt and its file rewritten.
    const std::string path = second["passthru"];
    ASSERT_FALSE(path.empty());
    std::string bytes = test::fileBytes(path);
    ASSERT_GT(bytes.size(), 64u);
    // Starting at 16 leaves the 8-byte header and the first 8 bytes of the binary intact, so
    // format and size still agree and it is left to the driver to refuse the contents. XOR with a
    // nonzero value changes every byte it touches, at least seven of them given the size check
    // above.
    for (size_t i = 16; i < bytes.size(); i += 7) {
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
    }
    ASSERT_TRUE(writeBytes(path, bytes));
    std::map<std::string, std::string> third = runPhase("3");
    EXPECT_EQ(third["compiles"], "2");
    EXPECT_EQ(third["rejected"], "1");
    EXPECT_EQ(third["saves"], "1");
    // The refused file counts under rejected and not under loads, hence one fewer than in the
    // second phase.
    EXPECT_EQ(third["loads"], std::to_string(programs - 1));
    EXPECT_NE(test::fileBytes(path), bytes);
    EXPECT_EQ(test::fileBytes(tempDir() + "/blobs/pixels-3.bin"), pixels1);
}

} // namespace
} // namespace kelvo
