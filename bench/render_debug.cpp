// Debug lines on llvmpipe: 4000 queued segments (8000 vertices) drawn by
// RenderDebug::render in one batch, against the same segments drawn one draw
// per segment with the same program and stream set, each round ended by
// glFinish; the batch must be at least 5 times faster.

#include "engine/core/math.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/stream.h"
#include "engine/render/automatic_uniforms.h"
#include "engine/render/buffers.h"
#include "engine/render/gl_dispatch.h"
#include "engine/render/render_debug.h"
#include "engine/render/render_device.h"
#include "engine/render/shader.h"
#include "engine/render/vertex_stream_set.h"
#include "support/gl_context.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace kelvo;

// Both benchmarks draw the same queue of debug lines, which fixture() fills once, on its first
// call. It sets up GL, writes the lines program to a temporary file, has RenderDebug load it and
// then queues the segments. BM_RenderDebugLines8000 hands the whole queue to render, while
// BM_LinesOneDrawPerSegment borrows the program, streams and vertex arrays of the same RenderDebug
// and sends two vertices at a time. If a setup step leaves the fixture unready, both benchmarks
// report an error in place of a time.
constexpr u32 kSegments = 4000;

// A file that cannot be opened gives an empty string; nothing is reported here.
std::string sourceFile(const char* name) {
    std::ifstream in(std::string(KELVO_SOURCE_DIR) + "/stories/common/shaders/ui/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines program from its sources, with the parameters the shader packer
// gives it.
ShaderGL_ES2* linesProgram() {
    // The caller owns the program; fixture() deletes it once it is written to the file.
    ShaderGL_ES2* p = new ShaderGL_ES2();
    p->setSources(sourceFile("lines.vert").c_str(), sourceFile("lines.frag").c_str());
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
    p->setAttributeMask(1u << VA_POSITION | 1u << VA_COLOR);
    return p;
}

// ready stays false on every early return of fixture(), so the benchmarks must test it before they
// touch debug. The object is never deleted, so device and debug last until the process ends.
struct Fixture {
    RenderDevice* device = nullptr;
    RenderDebug* debug = nullptr;
    bool ready = false;
};

// The service loads its programs by address from "common/shaders/ui/" of the
// working directory: the program is written to a temporary tree and the
// service loads it there.
Fixture& fixture() {
    static Fixture* f = []() {
        Fixture* s = new Fixture();
        if (!bench::makeBenchGlContext()) {
            return s;
        }
        s->device = createRenderDevice();
        if (s->device == nullptr) {
            return s;
        }
        FileSystemRegistry::createDefaults();
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp replaces the six X's inside this string, so the
        // paths below can be built only after it has run.
        std::string dir = std::string(tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp") + "/kelvo_bench_lines_XXXXXX";
        if (mkdtemp(dir.data()) == nullptr) {
            return s;
        }
        const std::string ui = dir + "/common/shaders/ui";
        mkdir((dir + "/common").c_str(), 0755);
        mkdir((dir + "/common/shaders").c_str(), 0755);
        mkdir(ui.c_str(), 0755);
        const std::string file = ui + "/lines.shd";
        {
            ShaderGL_ES2* program = linesProgram();
            // The stream lives only in this block, so it is gone before loadShaders opens the same
            // file.
            FileStream out(FileSystemRegistry::getDefault(), file.c_str(), "wb");
            if (out.isOpen()) {
                program->write(out);
            }
            delete program;
        }
        char cwd[4096];
        // The old directory is saved before the change, so it can be restored. If either call
        // fails, debug stays null and the fixture is not ready.
        if (getcwd(cwd, sizeof(cwd)) != nullptr && chdir(dir.c_str()) == 0) {
            s->debug = new RenderDebug(s->device);
            s->debug->init();
            s->debug->loadShaders();
            if (chdir(cwd) != 0) {
                std::perror("chdir");
            }
        }
        // rmdir takes only empty directories, so the file goes first and then the folders from the
        // innermost outwards. By now loadShaders has returned.
        std::remove(file.c_str());
        rmdir(ui.c_str());
        rmdir((dir + "/common/shaders").c_str());
        rmdir((dir + "/common").c_str());
        rmdir(dir.c_str());
        s->ready = s->debug != nullptr && s->debug->linesProgram() != nullptr && s->debug->linesProgram()->isLinked();
        if (s->ready) {
            s->debug->setEnabled(true);
            const u32 colour = 0xFF8040FFu;
            for (u32 i = 0; i < kSegments; ++i) {
                // x runs from -0.5 for i = 0 to 0.49975 for i = 3999, in steps of 0.00025.
                const f32 x = static_cast<f32>(i) / kSegments - 0.5f;
                // Short segments: the batching is measured, not the rasteriser.
                const Vector3 a{x, 0.0f, 0.0f};
                const Vector3 b{x + 0.001f, 0.001f, 0.0f};
                s->debug->line(&a, &b, &colour);
            }
        }
        return s;
    }();
    return *f;
}

void BM_RenderDebugLines8000(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ready) {
        state.SkipWithError("no GL context or lines program");
        return;
    }
    for (auto _ : state) {
        f.debug->render(nullptr, false);
        // glFinish returns only when the drawing is done, so the time covers the rasteriser's work
        // and not just the submission.
        g_gl.glFinish();
    }
}
BENCHMARK(BM_RenderDebugLines8000);

void BM_LinesOneDrawPerSegment(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ready) {
        state.SkipWithError("no GL context or lines program");
        return;
    }
    ShaderGL_ES2* program = f.debug->linesProgram();
    VertexStreamSet* streams = f.debug->lineStreams();
    const Vector3* positions = f.debug->linePositions().data();
    const Vector4* colours = f.debug->lineColours().data();
    // This counts vertices, two for each segment, which is why the loop below advances by 2.
    const u32 n = f.debug->linePositions().count();
    // The version rises once per round, so no round passes the matrices under the version of the
    // round before.
    u32 version = 0x40000000u;
    for (auto _ : state) {
        program->bind();
        program->setAutomaticValue(AU_PROJ_MATRIX, version, mat4Identity().m);
        program->setAutomaticValue(AU_WORLD_VIEW_MATRIX, version, mat4Identity().m);
        ++version;
        for (u32 i = 0; i < n; i += 2) {
            // Each turn sends one segment: i = 0 takes vertices 0 and 1, and i = 7998 takes the
            // last two, 7998 and 7999.
            streams->uploadVertices(f.device, VA_POSITION, positions + i, 2, 0);
            streams->uploadVertices(f.device, VA_COLOR, colours + i, 2, 0);
            program->bindVertexStreams(streams);
            f.device->draw(PRIM_LINES, streams->indexBuffer(), 0, 2);
        }
        g_gl.glFinish();
    }
}
BENCHMARK(BM_LinesOneDrawPerSegment);

} // namespace

// The limit is the first time divided by the second: if the single draws take 10 ms, the batch may
// take 2 ms.
KELVO_BENCH_RATIO(RenderDebugLines, "BM_RenderDebugLines8000", "BM_LinesOneDrawPerSegment", 0.2);
