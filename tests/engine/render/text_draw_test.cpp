// RenderDevice::drawText: the GL calls it makes (stream sets in turn, the
// flush of each round, scissors, batches of long strings) and the pictures
// it draws with the packed text program, on ES 3 and, in a child process,
// on ES 2.

#include "engine/filesystem/filesystem.h"
#include "engine/render/automatic_uniforms.h"
#include "engine/render/font.h"
#include "engine/render/gl_dispatch.h"
#include "engine/render/render_device.h"
#include "engine/render/shader.h"
#include "engine/render/text_layout.h"
#include "engine/render/texture.h"
#include "engine/render/vertex_stream_set.h"
#include "support/gl_recorder.h"
#include "support/image_compare.h"
#include "support/render_fixture.h"
#include "support/shader_fixture.h"
#include "support/text_fonts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

using test::GlCallRecorder;

const u8 kRed[4] = {255, 0, 0, 255};

// What the fakes saw: the array buffer of each vertex upload, glScissor
// boxes and the index counts drawn.
struct Seen {
    GLuint arrayBuffer = 0;
    // The fake records every glBufferSubData whatever its target, so an upload to an index buffer
    // would add an entry here too.
    std::vector<GLuint> uploads;
    std::vector<std::vector<GLint>> scissors;
    std::vector<GLsizei> drawn;
    // The scissor at each draw: enabled, then the box.
    std::vector<std::vector<GLint>> scissorAtDraw;
};
// Global because the fakes are lambdas stored as plain function pointers, which cannot capture
// anything.
Seen s_seen;
// The table the fakes went over (a live recorder's counters included).
GlDispatch s_next;

// Replaces four entries of g_gl with fakes that note the call and pass it on through s_next. A
// GlCallRecorder that should count the passed-on calls has to exist before this runs. The table
// must not hold the fakes already: s_next would then point back at them and each would call itself
// without end.
void installFakes() {
    s_seen = Seen();
    s_next = g_gl;
    GLint bound = 0;
    // A buffer bound before the fakes went in would otherwise go unseen, and the first upload
    // would be noted under name 0.
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &bound);
    s_seen.arrayBuffer = static_cast<GLuint>(bound);
    g_gl.glBindBuffer = [](GLenum target, GLuint name) {
        if (target == GL_ARRAY_BUFFER) {
            s_seen.arrayBuffer = name;
        }
        s_next.glBindBuffer(target, name);
    };
    g_gl.glBufferSubData = [](GLenum target, GLintptr offset, GLsizeiptr size, const void* data) {
        s_seen.uploads.push_back(s_seen.arrayBuffer);
        s_next.glBufferSubData(target, offset, size, data);
    };
    g_gl.glScissor = [](GLint x, GLint y, GLsizei w, GLsizei h) {
        s_seen.scissors.push_back({x, y, w, h});
        s_next.glScissor(x, y, w, h);
    };
    g_gl.glDrawElements = [](GLenum mode, GLsizei count, GLenum type, const void* offset) {
        s_seen.drawn.push_back(count);
        GLint box[4] = {};
        // The scissor is read straight from GL, not through g_gl, so a recorder does not count the
        // queries. It is read before the draw is passed on and so shows the state the draw runs
        // under.
        glGetIntegerv(GL_SCISSOR_BOX, box);
        s_seen.scissorAtDraw.push_back({glIsEnabled(GL_SCISSOR_TEST), box[0], box[1], box[2], box[3]});
        s_next.glDrawElements(mode, count, type, offset);
    };
}

class TextDrawTest : public test::RenderDeviceTest {
protected:
    void SetUp() override {
        test::RenderDeviceTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so the failure has to
        // be looked for before the device is used.
        if (HasFatalFailure()) {
            return;
        }
        // The file systems have to exist before the overlay shaders are loaded from their paths
        // below.
        FileSystemRegistry::createDefaults();
        // The current program is static state shared by all tests, so it is forgotten before this
        // fixture loads programs of its own.
        ShaderGL_ES2::resetCurrentProgram();
        m_device->loadOverlayShaders(test::commonShaderPath("ui/passthru").c_str(),
                                     test::commonShaderPath("ui/glyphvertclr").c_str());
        ASSERT_NE(m_device->textProgram(), nullptr);
        ASSERT_TRUE(m_device->textProgram()->isLinked()) << m_device->textProgram()->getErrorText().text();
    }
    void TearDown() override {
        // The font goes while the device that made it still exists. gtest calls TearDown after a
        // failed or skipped SetUp as well, when m_font is still null.
        if (m_font != nullptr) {
            m_device->destroyFont(m_font);
            m_font = nullptr;
        }
        test::RenderDeviceTest::TearDown();
        FileSystemRegistry::destroyAll();
    }

    // Makes the test's one font; a second call would overwrite m_font, and TearDown destroys only
    // the last. It uses EXPECT because ASSERT cannot be used in a function that returns a value,
    // so a caller may get null back.
    Font* makeFont(const tools::FontFileSpec& spec) {
        m_table = test::glyphTable(spec);
        EXPECT_NE(m_table, nullptr);
        m_font = m_table != nullptr ? m_device->createFont(m_table.get()) : nullptr;
        EXPECT_NE(m_font, nullptr);
        return m_font;
    }

    // The stream set whose vertex buffer is name, or -1.
    int setOf(GLuint name) const {
        for (u32 i = 0; i < RenderDevice::kTextStreamSetCount; ++i) {
            const VertexStreamSet* set = m_device->textStreamSet(i);
            // A set may be missing or have no buffer yet, so both are checked before the name is
            // compared.
            if (set != nullptr && set->vertexBuffer() != nullptr && set->vertexBuffer()->m_name == name) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    // Draws the whole string with the test's font, unrotated at scale 1. Start and length 0 mean
    // from the first character to the end, and the default scissor sides of 0 mean no scissor.
    void text(const RenderRect& viewport, i32 x, i32 y, const char* s, const u8* rgba = kRed, u32 sx = 0,
              u32 sy = 0, u32 sw = 0, u32 sh = 0) {
        m_device->drawText(viewport, x, y, m_font, s, 0, 0, rgba, sx, sy, sw, sh, 0.0f, 1.0f);
    }

    // createFont gets only a raw pointer to this table. As a member it outlives the font, which
    // TearDown destroys.
    std::unique_ptr<FontGlyphTable> m_table;
    Font* m_font = nullptr;
};

// Draws 1 and 9 of a frame use set 0 and flush after their uploads; 2 to 8
// do not; after the frame end set 0 comes again.
TEST_F(TextDrawTest, StreamSetsGoRoundAndTheFirstOfEachRoundFlushes) {
    makeFont(test::spaceToZ(4, 6, 5));
    const RenderRect viewport{0, 0, 64, 64};
    // Created before installFakes, so that the fakes pass their calls on to the recorder and the
    // call list below is complete.
    GlCallRecorder gl;
    installFakes();
    std::vector<int> sets;
    std::vector<bool> flushed;
    for (int i = 0; i < 11; ++i) {
        if (i == 10) {
            // Without the frame end, draw 10 would take set 2 and not flush; with it, the round
            // starts again at set 0.
            m_device->endFrame();
        }
        gl.clear();
        s_seen.uploads.clear();
        text(viewport, 2, 2, "AB");
        // setOf reads the entries below, so a wrong count has to stop the test here.
        ASSERT_EQ(s_seen.uploads.size(), 3u) << "positions, texture coordinates, colours";
        sets.push_back(setOf(s_seen.uploads[0]));
        // Colours are uploaded last; finding them in the same buffer as the positions shows that
        // one draw does not spread over two sets.
        EXPECT_EQ(setOf(s_seen.uploads[2]), sets.back());
        const std::vector<std::string> calls = gl.calls();
        size_t lastUpload = 0;
        // The size of the call list stands for "not found", since no index can reach it.
        size_t flush = calls.size();
        size_t drawAt = calls.size();
        // Keeps the last upload but the first flush, so a flush made between two uploads would
        // fail the order check below.
        for (size_t k = 0; k < calls.size(); ++k) {
            if (calls[k] == "glBufferSubData") {
                lastUpload = k;
            } else if (calls[k] == "glFlush" && flush == calls.size()) {
                flush = k;
            } else if (calls[k] == "glDrawElements") {
                drawAt = k;
            }
        }
        flushed.push_back(flush != calls.size());
        if (flushed.back()) {
            EXPECT_GT(flush, lastUpload) << "draw " << i;
            EXPECT_LT(flush, drawAt) << "draw " << i;
        }
    }
    EXPECT_EQ(sets, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 0}));
    EXPECT_EQ(flushed, (std::vector<bool>{true, false, false, false, false, false, false, false, true, false, true}));
}

TEST_F(TextDrawTest, ScissorsAreFlippedToGlsOriginAndTurnedOffAfter) {
    makeFont(test::spaceToZ(4, 6, 5));
    installFakes();
    const RenderRect viewport{0, 0, 640, 480};
    text(viewport, 20, 30, "AB", kRed, 10, 20, 100, 30);
    ASSERT_FALSE(s_seen.scissors.empty());
    // GL counts the box from the bottom edge: 480 - 20 - 30 = 430.
    EXPECT_EQ(s_seen.scissors.front(), (std::vector<GLint>{10, 430, 100, 30}));
    ASSERT_EQ(s_seen.scissorAtDraw.size(), 1u);
    EXPECT_EQ(s_seen.scissorAtDraw[0], (std::vector<GLint>{GL_TRUE, 10, 430, 100, 30}));
    // Both the device's own record and GL itself are checked; if they disagreed, a later state
    // change could be skipped wrongly.
    EXPECT_EQ(m_device->getRenderState()->scissorEnable, 0) << "scissoring is off again";
    EXPECT_EQ(glIsEnabled(GL_SCISSOR_TEST), GL_FALSE);
    // One side 0: no scissor at all.
    s_seen.scissors.clear();
    s_seen.scissorAtDraw.clear();
    // Starts counting only now, so the glEnable of the first text is not in it. The fakes still
    // run beneath it, as the one scissorAtDraw entry shows.
    GlCallRecorder gl;
    text(viewport, 20, 30, "AB", kRed, 10, 20, 100, 0);
    EXPECT_TRUE(s_seen.scissors.empty());
    EXPECT_EQ(gl.count("glEnable"), 0u);
    ASSERT_EQ(s_seen.scissorAtDraw.size(), 1u);
    EXPECT_EQ(s_seen.scissorAtDraw[0][0], GL_FALSE);
}

TEST_F(TextDrawTest, NothingToDrawMakesNoGlCall) {
    Font* font = makeFont(test::spaceToZ(4, 6, 5));
    const RenderRect viewport{0, 0, 64, 64};
    GlCallRecorder gl;
    // The five calls are a null font, an empty string, a null string, a start past the end, and a
    // string in which no byte has a glyph. The last one shows that even the uploads wait until
    // there is a quad to draw.
    m_device->drawText(viewport, 0, 0, nullptr, "AB", 0, 0, kRed, 0, 0, 0, 0, 0.0f, 1.0f);
    m_device->drawText(viewport, 0, 0, font, "", 0, 0, kRed, 0, 0, 0, 0, 0.0f, 1.0f);
    m_device->drawText(viewport, 0, 0, font, nullptr, 0, 0, kRed, 0, 0, 0, 0, 0.0f, 1.0f);
    m_device->drawText(viewport, 0, 0, font, "AB", 5, 0, kRed, 0, 0, 0, 0, 0.0f, 1.0f);
    m_device->drawText(viewport, 0, 0, font, "\x01\x02\xC3", 0, 0, kRed, 0, 0, 0, 0, 0.0f, 1.0f);
    EXPECT_EQ(gl.total(), 0u);
    m_device->releaseOverlayShaders();
    // Releasing the shaders may make GL calls of its own, which must not count against the draw
    // that follows.
    gl.clear();
    m_device->drawText(viewport, 0, 0, font, "AB", 0, 0, kRed, 0, 0, 0, 0, 0.0f, 1.0f);
    EXPECT_EQ(gl.total(), 0u) << "no text program";
}

// One glDrawElements of 6 x quads indices per string of at most 256
// characters; longer ones in batches of 256 on the next sets (fault 2).
TEST_F(TextDrawTest, EachBatchIsOneDrawOfSixIndicesAQuad) {
    makeFont(test::spaceToZ(1, 1, 0));
    installFakes();
    const RenderRect viewport{0, 0, 64, 64};
    const std::string full(256, 'A');
    text(viewport, 0, 0, full.c_str());
    // The literal is split before B because a hex escape takes every hex digit that follows, and B
    // is one. Only A and B have glyphs, hence 2 x 6 = 12 indices.
    text(viewport, 0, 0, "A\x01\xC3" "B");
    EXPECT_EQ(s_seen.drawn, (std::vector<GLsizei>{256 * 6, 2 * 6}));
    s_seen.drawn.clear();
    s_seen.uploads.clear();
    const std::string long600(600, 'C');
    text(viewport, 0, 0, long600.c_str());
    // 600 characters are 256 + 256 + 88, each part a draw of its own.
    EXPECT_EQ(s_seen.drawn, (std::vector<GLsizei>{256 * 6, 256 * 6, 88 * 6}));
    ASSERT_EQ(s_seen.uploads.size(), 9u);
    // The two texts above took sets 0 and 1, so the long one goes on at 2. With three uploads a
    // batch, entries 0, 3 and 6 are the positions of each.
    EXPECT_EQ(setOf(s_seen.uploads[0]), 2);
    EXPECT_EQ(setOf(s_seen.uploads[3]), 3);
    EXPECT_EQ(setOf(s_seen.uploads[6]), 4);
}

// The pictures. "A" is a 4 x 6 opaque white block, "B" the same at alpha
// 128, advance 5; text is drawn in red over a blue clear with source-alpha
// blending, on a 64 x 64 surface.
class TextPixelTest : public TextDrawTest {
protected:
    void SetUp() override {
        TextDrawTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        tools::FontFileSpec spec;
        // Glyphs are indexed by character code minus 32, so the table runs from the space to B;
        // entries left at their defaults cover the characters in between.
        spec.glyphs.assign('B' - 32 + 1, tools::FontGlyphSpec{});
        // The second to fifth numbers are the atlas x, y, width and height, and the last is the
        // advance. A covers columns 2 to 5 of the opaque half, B columns 10 to 13 of the half at
        // alpha 128, so both keep two texels away from the seam at column 8.
        spec.glyphs['A' - 32] = {0, 2, 1, 4, 6, 0, 5};
        spec.glyphs['B' - 32] = {0, 10, 1, 4, 6, 0, 5};
        // Blocks wider than the glyphs, so linear sampling meets the same texels.
        spec.width = 16;
        spec.height = 8;
        for (u32 y = 0; y < 8; ++y) {
            for (u32 x = 0; x < 16; ++x) {
                const u8 texel[4] = {255, 255, 255, static_cast<u8>(x < 8 ? 255 : 128)};
                spec.pixels.insert(spec.pixels.end(), texel, texel + 4);
            }
        }
        makeFont(spec);
    }

    void clearBlue(const RenderRect& viewport) {
        m_device->bindDefaultFramebuffer();
        m_device->setViewport(viewport, true);
        // glClear obeys the scissor and the colour mask, so the default state goes in before the
        // clear; otherwise state left by an earlier draw could keep part of the surface from
        // turning blue.
        m_device->applyRenderState(&defaultRenderState);
        m_device->setClearColor(0.0f, 0.0f, 1.0f, 1.0f);
        m_device->clear(1);
    }

    // The 64 x 64 picture (bottom row first) of the given blocks over blue:
    // {x, y (top-left origin), alpha} of 4 x 6 red blocks, clipped to clip.
    struct Block {
        int x, y, alpha;
    };
    // Every block is blended against the blue alone and overwrites what an earlier block put
    // there, so blocks in one list must not overlap.
    static std::vector<unsigned char> picture(const std::vector<Block>& blocks, int clipX = 0, int clipY = 0,
                                              int clipW = 64, int clipH = 64) {
        std::vector<unsigned char> p(64 * 64 * 4);
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 64; ++x) {
                // y counts from the top, but the pixels read back start with the bottom row, so
                // row 0 goes into row 63.
                unsigned char* q = &p[(static_cast<size_t>(63 - y) * 64 + x) * 4];
                q[0] = 0;
                q[1] = 0;
                q[2] = 255;
                q[3] = 255;
                for (const Block& b : blocks) {
                    const bool inside = x >= b.x && x < b.x + 4 && y >= b.y && y < b.y + 6;
                    const bool clipped = x >= clipX && x < clipX + clipW && y >= clipY && y < clipY + clipH;
                    if (inside && clipped) {
                        // Source-alpha blending of red over blue. For alpha 128 the red becomes
                        // 128 and the blue 127, after adding 0.5 to round.
                        const f32 a = b.alpha / 255.0f;
                        q[0] = static_cast<unsigned char>(255 * a + 0.5f);
                        q[2] = static_cast<unsigned char>(255 * (1 - a) + 0.5f);
                    }
                }
            }
        }
        return p;
    }

    void expectPicture(const std::vector<unsigned char>& expected) {
        std::string message;
        EXPECT_EQ(test::compareImages(expected, test::readPixels(0, 0, 64, 64), 64, 64, {}, &message), 0u)
            << message;
    }

    void drawsTheBlocksAtThePen() {
        const RenderRect viewport{0, 0, 64, 64};
        clearBlue(viewport);
        text(viewport, 8, 8, "AB");
        // B starts at 13, the pen at 8 plus A's advance of 5, which leaves one blue column between
        // the blocks.
        expectPicture(picture({{8, 8, 255}, {13, 8, 128}}));
    }

    void keepsOutsideTheScissor() {
        const RenderRect viewport{0, 0, 64, 64};
        clearBlue(viewport);
        // Top-left (0, 10), 11 x 54: B lies outside, A's right column too.
        text(viewport, 8, 8, "AB", kRed, 0, 10, 11, 54);
        // What remains of A is columns 8 to 10 and rows 10 to 13, twelve pixels in all.
        expectPicture(picture({{8, 8, 255}, {13, 8, 128}}, 0, 10, 11, 54));
    }

    // Two viewports while the view counter stands still: each text reads
    // back where its own projection puts it (fault 4).
    void eachViewportGetsItsOwnProjection() {
        const u32 view = AutomaticUniforms::viewVersion();
        const RenderRect big{0, 0, 64, 64};
        const RenderRect small{0, 0, 32, 32};
        clearBlue(big);
        text(big, 40, 4, "A");
        m_device->setViewport(small, true);
        // With the big viewport's projection still in force, 64 units would be squeezed into 32
        // pixels and this A would come out at half its size.
        text(small, 8, 4, "A");
        // The case only counts if the view counter really stood still; had it moved, a refresh
        // driven by the counter could hide a stale projection.
        ASSERT_EQ(AutomaticUniforms::viewVersion(), view);
        // The small viewport's top is row 32 of the surface (from the top).
        expectPicture(picture({{40, 4, 255}, {8, 32 + 4, 255}}));
    }
};

TEST_F(TextPixelTest, TheBlocksLandAtThePenBlendedBySourceAlpha) { drawsTheBlocksAtThePen(); }
TEST_F(TextPixelTest, PixelsOutsideTheScissorKeepTheClearColour) { keepsOutsideTheScissor(); }
TEST_F(TextPixelTest, EachViewportGetsItsOwnProjection) { eachViewportGetsItsOwnProjection(); }

// The same three on an ES 2.0 context, in a child process.
TEST(TextPixelEs2Test, ThePicturesMatchOnEs2) {
    if (test::runningWithEs2Override()) {
        GTEST_SKIP() << "this is the ES 2 process itself";
    }
    std::string output;
    const int status =
        test::runSelf({"MESA_GLES_VERSION_OVERRIDE=2.0"}, {"--gtest_filter=TextPixelEs2Child.*"}, &output);
    EXPECT_EQ(status, 0) << output;
    // An exit status of 0 is not enough: gtest also returns it when the filter matches nothing or
    // every test is skipped. The 3 must follow the number of TextPixelEs2Child tests.
    EXPECT_NE(output.find("[  PASSED  ] 3 tests"), std::string::npos) << output;
}

class TextPixelEs2Child : public TextPixelTest {
protected:
    void SetUp() override {
        if (!test::runningWithEs2Override()) {
            GTEST_SKIP() << "runs in the ES 2 child process";
        }
        TextPixelTest::SetUp();
        if (!HasFatalFailure()) {
            // Makes sure the override took effect; otherwise the pictures would just be drawn on
            // ES 3 a second time.
            ASSERT_EQ(m_device->glMajor(), 2u);
        }
    }
};

TEST_F(TextPixelEs2Child, TheBlocksLandAtThePen) { drawsTheBlocksAtThePen(); }
TEST_F(TextPixelEs2Child, PixelsOutsideTheScissorKeepTheClearColour) { keepsOutsideTheScissor(); }
TEST_F(TextPixelEs2Child, EachViewportGetsItsOwnProjection) { eachViewportGetsItsOwnProjection(); }

// The debug font's "Hello" lies inside the box its width and line height
// give, and fills part of it.
class DebugFontTest : public TextDrawTest {
protected:
    EGLint surfaceWidth() const override { return 160; }
};

TEST_F(DebugFontTest, HelloLiesInsideItsWidthAndLineHeight) {
    // Loads the table from a font file instead of going through makeFont. Storing both in the
    // fixture's members leaves the cleanup to TearDown.
    m_table.reset(new FontGlyphTable());
    const std::string path = test::commonDir() + "/fonts/arial_default_24.fnt";
    ASSERT_TRUE(m_table->load(path.c_str())) << path;
    m_font = m_device->createFont(m_table.get());
    ASSERT_NE(m_font, nullptr);
    ASSERT_NE(m_font->texture(), nullptr);
    const u32 width = m_table->getTextWidth("Hello", 0, 0);
    const u32 height = m_table->lineHeight();
    ASSERT_GT(width, 0u);
    ASSERT_GT(height, 0u);
    // The text starts at 4, 4, so its whole box has to fit on the 160 x 64 surface, or the pixel
    // checks below would see only part of it.
    ASSERT_LE(width + 4, 160u);
    ASSERT_LE(height + 4, 64u);
    const RenderRect viewport{0, 0, 160, 64};
    m_device->bindDefaultFramebuffer();
    m_device->setViewport(viewport, true);
    m_device->setClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    m_device->clear(1);
    const u8 white[4] = {255, 255, 255, 255};
    text(viewport, 4, 4, "Hello", white);
    const std::vector<unsigned char> back = test::readPixels(0, 0, 160, 64);
    u32 lit = 0;
    u32 outside = 0;
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 160; ++x) {
            const unsigned char* p = &back[(static_cast<size_t>(63 - y) * 160 + x) * 4];
            // The text is white on black, so the red channel is enough; the threshold of 8 passes
            // over almost black pixels.
            if (p[0] > 8) {
                ++lit;
                const bool inside = x >= 4 && x < 4 + static_cast<int>(width) && y >= 4 &&
                                    y < 4 + static_cast<int>(height);
                outside += inside ? 0 : 1;
            }
        }
    }
    // A blank picture has nothing outside the box either, so a minimum of lit pixels is asked for
    // as well.
    EXPECT_GT(lit, 50u);
    EXPECT_EQ(outside, 0u);
}

} // namespace
} // namespace kelvo
