// Text drawing on llvmpipe: a 256-character string drawn as one batch,
// against 256 one-character calls placing the same glyphs, each round ended
// by glFinish; the batch must be at least 5 times faster. And the layout of
// 256 rotated characters, against a loop writing the same three arrays from
// corners computed beforehand: at most 3 times the loop's time.

#include "engine/core/math.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/stream.h"
#include "engine/render/automatic_uniforms.h"
#include "engine/render/font.h"
#include "engine/render/gl_dispatch.h"
#include "engine/render/render_device.h"
#include "engine/render/shader.h"
#include "engine/render/text_layout.h"
#include "support/gl_context.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace kelvo;

constexpr u32 kCharacters = 256;
constexpr f32 kRotation = 0.3f;
const u8 kColour[4] = {255, 200, 100, 255};

// A file that cannot be opened gives an empty string and no error here.
std::string sourceFile(const char* name) {
    std::ifstream in(std::string(KELVO_SOURCE_DIR) + "/stories/common/shaders/ui/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text program from its sources, with the parameters the shader packer
// gives it.
ShaderGL_ES2* textProgram() {
    // The caller owns the returned program. It is deleted here only when compiling fails, and the
    // result is then null.
    ShaderGL_ES2* p = new ShaderGL_ES2();
    p->setSources(sourceFile("glyphvertclr.vert").c_str(), sourceFile("glyphvertclr.frag").c_str());
    ShaderParameter* sampler = ShaderParameter::create(SPK_SAMPLER_2D, 0);
    sampler->name.assign("u_texture0");
    sampler->units.pushBack(0);
    p->addUniform(sampler);
    // These two matrices are registered as automatics with an id, unlike the sampler, which is
    // added as a plain uniform on unit 0.
    const struct {
        const char* name;
        u16 id;
    } automatics[] = {{"u_worldViewMatrix", AU_WORLD_VIEW_MATRIX}, {"u_projMatrix", AU_PROJ_MATRIX}};
    for (const auto& a : automatics) {
        ShaderParameter* m = ShaderParameter::create(SPK_MATRIX4, 0);
        m->name.assign(a.name);
        m->automaticId = a.id;
        p->addAutomatic(m);
    }
    p->setAttributeMask(1u << VA_POSITION | 1u << VA_TEXCOORD | 1u << VA_COLOR);
    if (!p->compile()) {
        delete p;
        return nullptr;
    }
    return p;
}

// Characters 32 to 126, each 6 x 8 over a 64 x 64 atlas, advance 0: every
// quad lands on the small surface.
std::vector<u8> fontFile() {
    // The bytes are three 32-bit values, 95 records of seven 16-bit values, three more 32-bit
    // values and the pixels: 12 + 1,330 + 12 + 16,384 = 17,738 bytes. The order must match what
    // FontGlyphTable::parse reads.
    std::vector<u8> file;
    // Writes the lowest byte first whatever the host's byte order: 95 becomes 5F 00 00 00.
    auto u32le = [&](u32 v) {
        for (int i = 0; i < 4; ++i) {
            file.push_back(static_cast<u8>(v >> (8 * i)));
        }
    };
    auto i16le = [&](i16 v) {
        file.push_back(static_cast<u8>(v & 0xFF));
        file.push_back(static_cast<u8>((v >> 8) & 0xFF));
    };
    u32le(8);
    u32le(6);
    u32le(95);
    for (i16 k = 0; k < 95; ++k) {
        // Glyphs lie ten to a row. The last, k = 94, falls in column 4 of row 9, at 24, 54, and
        // its 8 pixels of height end at 62, inside the atlas.
        const i16 record[7] = {0, static_cast<i16>((k % 10) * 6), static_cast<i16>((k / 10) * 6), 6, 8, 0, 0};
        for (i16 v : record) {
            i16le(v);
        }
    }
    u32le(64);
    u32le(64);
    u32le(32);
    file.insert(file.end(), 64 * 64 * 4, 0xFF);
    return file;
}

// The layout benchmarks use only the table and the text, so they do not test ready and can run
// without a GL context. The drawing benchmarks need the device and the font as well.
struct Fixture {
    RenderDevice* device = nullptr;
    FontGlyphTable table;
    Font* font = nullptr;
    std::string text;
    bool ready = false;
};

// Set up once and never deleted, so the table's address given to createFont stays valid until the
// process ends. The table is parsed before the GL context is tried, so it is filled even when that
// fails.
Fixture& fixture() {
    static Fixture* f = []() {
        Fixture* s = new Fixture();
        for (u32 i = 0; i < kCharacters; ++i) {
            // The codes run from 33 to 122 and then start again: i = 90 gives 33 once more, and i
            // = 255 gives 108. All lie within the font's range and none is zero, so c_str() shows
            // the full 256 characters.
            s->text.push_back(static_cast<char>(33 + i % 90));
        }
        const std::vector<u8> file = fontFile();
        if (!s->table.parse(file.data(), file.size()) || !bench::makeBenchGlContext()) {
            return s;
        }
        s->device = createRenderDevice();
        if (s->device == nullptr) {
            return s;
        }
        s->font = s->device->createFont(&s->table);
        s->ready = s->font != nullptr;
        return s;
    }();
    return *f;
}

// The device reads its text program from a ".shd" file: the program made
// above is written to a temporary one and loaded from there.
bool ensureProgram(Fixture& f) {
    if (!f.ready) {
        return false;
    }
    // The work is done only while the device has no text program, so the second drawing benchmark
    // reuses what the first one loaded.
    if (f.device->textProgram() == nullptr) {
        ShaderGL_ES2* program = textProgram();
        if (program == nullptr) {
            return false;
        }
        const char* tmp = std::getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp. The process id keeps programs running at
        // the same time from sharing a file.
        const std::string path = std::string(tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp") + "/kelvo_bench_text_" +
                                 std::to_string(static_cast<long>(getpid())) + ".shd";
        // The default file system has to exist before getDefault is used for the stream below.
        FileSystemRegistry::createDefaults();
        bool written = false;
        {
            // The inner block ends the stream's life before the file is loaded by name and then
            // removed.
            FileStream out(FileSystemRegistry::getDefault(), path.c_str(), "wb");
            if (out.isOpen()) {
                program->write(out);
                written = true;
            }
        }
        delete program;
        if (written) {
            f.device->loadOverlayShaders(path.c_str(), path.c_str());
        }
        std::remove(path.c_str());
    }
    // This check decides the result, so a failed write or load shows up here as a missing or
    // unlinked program.
    return f.device->textProgram() != nullptr && f.device->textProgram()->isLinked();
}

void BM_DrawText256InOneBatch(benchmark::State& state) {
    Fixture& f = fixture();
    if (!ensureProgram(f)) {
        state.SkipWithError("no GL context or text program");
        return;
    }
    const RenderRect viewport{0, 0, 16, 16};
    for (auto _ : state) {
        // The pair 0, 0 after the text takes the whole string, where the other benchmark passes i,
        // 1 for a single character. As the advance is 0, both place every glyph at the same spot.
        f.device->drawText(viewport, 2, 2, f.font, f.text.c_str(), 0, 0, kColour, 0, 0, 0, 0, 0.0f, 1.0f);
        // GL may only queue the draw, so waiting for it inside the loop puts the rendering itself
        // into the measured time.
        g_gl.glFinish();
        f.device->endFrame();
    }
}
BENCHMARK(BM_DrawText256InOneBatch);

void BM_DrawText256OneCallEach(benchmark::State& state) {
    Fixture& f = fixture();
    if (!ensureProgram(f)) {
        state.SkipWithError("no GL context or text program");
        return;
    }
    const RenderRect viewport{0, 0, 16, 16};
    for (auto _ : state) {
        for (u32 i = 0; i < kCharacters; ++i) {
            // The position stays at 2, 2 for each call, which matches the batch because its pen
            // does not move either.
            f.device->drawText(viewport, 2, 2, f.font, f.text.c_str(), i, 1, kColour, 0, 0, 0, 0, 0.0f, 1.0f);
        }
        g_gl.glFinish();
        f.device->endFrame();
    }
}
BENCHMARK(BM_DrawText256OneCallEach);

// Each vertex takes 3 position, 2 texture and 4 colour floats. The copying loop below reaches
// vertex 255 * 4 + 3 = 1023, so kTextBatchVertices must be at least 1024.
struct Arrays {
    std::vector<f32> positions = std::vector<f32>(kTextBatchVertices * 3);
    std::vector<f32> texCoords = std::vector<f32>(kTextBatchVertices * 2);
    std::vector<f32> colors = std::vector<f32>(kTextBatchVertices * 4);
};

void BM_LayoutText256Rotated(benchmark::State& state) {
    Fixture& f = fixture();
    Arrays a;
    TextBatchArrays out;
    out.positions = a.positions.data();
    out.texCoords = a.texCoords.data();
    out.colors = a.colors.data();
    for (auto _ : state) {
        // The pen is passed by address, so it is set again in each iteration to start every layout
        // from the same place.
        f32 pen = 10.0f;
        benchmark::DoNotOptimize(
            layoutText(f.table, f.text.c_str(), 0, 0, &pen, 20.0f, 1.5f, kRotation, kColour, out));
        // Makes the compiler treat the arrays as read, so the writes to them cannot be dropped.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LayoutText256Rotated);

// The same arrays from corners, texture coordinates and colours computed
// once beforehand.
void BM_WriteTextArraysFromCorners(benchmark::State& state) {
    Fixture& f = fixture();
    Arrays precomputed;
    TextBatchArrays out;
    out.positions = precomputed.positions.data();
    out.texCoords = precomputed.texCoords.data();
    out.colors = precomputed.colors.data();
    f32 pen = 10.0f;
    // The arguments equal those of the layout benchmark, so the loop below writes exactly the
    // values that the layout produces.
    layoutText(f.table, f.text.c_str(), 0, 0, &pen, 20.0f, 1.5f, kRotation, kColour, out);
    Arrays a;
    for (auto _ : state) {
        for (u32 q = 0; q < kCharacters; ++q) {
            for (u32 c = 0; c < 4; ++c) {
                // Character 2, corner 1 is vertex 9: positions 27 to 29, texture coordinates 18
                // and 19, colours 36 to 39.
                const u32 v = q * 4 + c;
                a.positions[v * 3 + 0] = precomputed.positions[v * 3 + 0];
                a.positions[v * 3 + 1] = precomputed.positions[v * 3 + 1];
                a.positions[v * 3 + 2] = precomputed.positions[v * 3 + 2];
                a.texCoords[v * 2 + 0] = precomputed.texCoords[v * 2 + 0];
                a.texCoords[v * 2 + 1] = precomputed.texCoords[v * 2 + 1];
                for (u32 k = 0; k < 4; ++k) {
                    a.colors[v * 4 + k] = precomputed.colors[v * 4 + k];
                }
            }
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_WriteTextArraysFromCorners);

} // namespace

// A limit of 0.2 is the factor of five turned round: a batch of 1 ms needs the separate calls to
// take at least 5 ms.
KELVO_BENCH_RATIO(TextDrawBatch, "BM_DrawText256InOneBatch", "BM_DrawText256OneCallEach", 0.2);
KELVO_BENCH_RATIO(TextLayout, "BM_LayoutText256Rotated", "BM_WriteTextArraysFromCorners", 3.0);
