/*
 * Writes small font files and checks what FontResource makes of them: a glyph table from the bytes
 * and a device font that draws from that table and owns a texture. The first two tests call load
 * and unload directly, while the last goes through the resource manager and its factory. A load
 * either gives both parts or leaves both null, and unload clears both. The fixture supplies the GL
 * context, the scratch files and the manager, so the texture checks run against a real context.
 */
#include "engine/resource/font_resource.h"

#include "engine/filesystem/uri.h"
#include "engine/render/font.h"
#include "engine/render/texture.h"
#include "engine/resource/resource_manager.h"
#include "font_writer/font_writer.h"
#include "support/engine_gl_fixture.h"
#include "support/log_capture.h"
#include "support/zip_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

class FontResourceTest : public test::EngineGlTest {
protected:
    // A valid 4 x 4 atlas at four bytes a pixel, 4 x 4 x 4 = 64 bytes, with three glyphs. The
    // other cases are made by damaging this one.
    static tools::FontFileSpec threeGlyphs() {
        tools::FontFileSpec spec;
        spec.glyphs = {{0, 0, 0, 2, 2, 0, 3}, {0, 2, 0, 2, 4, 0, 5}, {0, 1, 3, 3, 1, 0, 4}};
        spec.width = 4;
        spec.height = 4;
        spec.pixels.assign(64, 0xFF);
        return spec;
    }
    bool put(const char* path, const std::vector<u8>& bytes) {
        return writeFile(path, std::string(bytes.begin(), bytes.end()));
    }
};

TEST_F(FontResourceTest, LoadMakesTableAndDeviceFontAndUnloadFreesBoth) {
    ASSERT_TRUE(put("three.fnt", tools::writeFontFile(threeGlyphs())));
    FontResource resource;
    EXPECT_STREQ(resource.getType()->name(), "FontResource");
    ASSERT_TRUE(resource.load("three.fnt", 0));
    ASSERT_NE(resource.glyphTable(), nullptr);
    EXPECT_EQ(resource.glyphTable()->glyphCount(), 3u);
    ASSERT_NE(resource.font(), nullptr);
    EXPECT_EQ(resource.font()->glyphs(), resource.glyphTable());
    ASSERT_NE(resource.font()->texture(), nullptr);
    EXPECT_EQ(resource.font()->texture()->getWidth(), 4u);
    resource.unload();
    EXPECT_EQ(resource.glyphTable(), nullptr);
    EXPECT_EQ(resource.font(), nullptr);
}

TEST_F(FontResourceTest, BadFilesLeaveNeitherTableNorFont) {
    const std::vector<u8> good = tools::writeFontFile(threeGlyphs());
    tools::FontFileSpec eight = threeGlyphs();
    // One byte a pixel needs 4 x 4 = 16 bytes, so the file is well formed and the bit depth alone
    // is the reason for the refusal.
    eight.bitsPerPixel = 8;
    eight.pixels.resize(16);
    struct Case {
        const char* path;
        std::vector<u8> bytes;
        const char* logged;
    };
    const Case cases[] = {
        {"cut.fnt", std::vector<u8>(good.begin(), good.end() - 1), "malformed font file \"cut.fnt\""},
        {"header.fnt", std::vector<u8>(good.begin(), good.begin() + 8), "malformed font file \"header.fnt\""},
        {"eight.fnt", tools::writeFontFile(eight), "\"eight.fnt\" has a 8-bit atlas"},
    };
    for (const Case& k : cases) {
        ASSERT_TRUE(put(k.path, k.bytes));
        test::LogCapture log;
        FontResource resource;
        EXPECT_FALSE(resource.load(k.path, 0)) << k.path;
        EXPECT_EQ(resource.glyphTable(), nullptr) << k.path;
        EXPECT_EQ(resource.font(), nullptr) << k.path;
        // Exactly one line is expected, so a failure must not be reported again by a caller
        // further up.
        EXPECT_EQ(log.countContaining(k.logged), 1u) << k.path;
    }
    FontResource resource;
    EXPECT_FALSE(resource.load("missing.fnt", 0));
    EXPECT_EQ(resource.glyphTable(), nullptr);
}

TEST_F(FontResourceTest, TheFactoryMakesItAndTheManagerLoadsTheDebugFont) {
    // "file:" addresses name files under file/.
    const std::vector<u8> debug = tools::writeFontFile(tools::buildDebugFont(3));
    ASSERT_TRUE(test::writeFileMakingDirs("file/debug.fnt", std::string(debug.begin(), debug.end())));
    // Twenty zero bytes are a file that can be opened but not parsed, which separates a failed
    // parse from a missing file.
    ASSERT_TRUE(put("file/cut.fnt", std::vector<u8>(20, 0)));
    ResourceHandle h = m_manager->getResource(Uri("file:debug.fnt"), FontResource::typeRecord()->hash());
    FontResource* font = FontResource::fromHandle(h, true);
    ASSERT_NE(font, nullptr);
    ASSERT_NE(font->font(), nullptr);
    EXPECT_NE(font->font()->texture(), nullptr);
    EXPECT_EQ(font->glyphTable()->glyphCount(), 95u);

    ResourceHandle bad = m_manager->getResource(Uri("file:cut.fnt"), FontResource::typeRecord()->hash());
    // A failed load gives a null pointer, while the handle stays usable and tells the reason
    // through its state.
    EXPECT_EQ(FontResource::fromHandle(bad, true), nullptr);
    EXPECT_EQ(bad.getState(), Resource::stateFailed);
}

} // namespace
} // namespace kelvo
