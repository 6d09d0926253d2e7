// Shader programs on llvmpipe.
//
// Material uniforms carry versions: applying 16 unchanged values must cost
// at most a fifth of uploading them every time.
//
// Programs come from the program-binary cache when the driver gives
// binaries: loading one from its file must be no slower than compiling and
// linking its sources (each compile gets a fresh "#define" line, so Mesa's
// own cache cannot answer it).

#include "engine/core/engine_core.h"
#include "engine/render/program_binary_cache.h"
#include "engine/render/render_device.h"
#include "engine/render/shader.h"
#include "platform/android/device_caps.h"
#include "shader_packer.h"
#include "support/gl_context.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace kelvo;

// Two costs are measured on one shared fixture: setting uniforms with unchanged versions against
// new ones, and building a program from its cached binary against building it from source. The
// fixture prepares a private folder, the GL context, the engine and the device, then compiles one
// program, which also shows whether the driver gives binaries. The uniform pair works on that
// bound program. The other pair builds a new program in each iteration and turns the binary
// capability on or off to choose the path. A benchmark whose needs are not met reports an error.
constexpr u32 kUniforms = 16;

// BM_ProgramFromSources puts a line in front of this text, so it must not begin with a #version
// directive, which GLSL wants first.
const char* const kVertex = "attribute vec3 a_position;\nattribute vec2 a_texcoord;\nvarying vec2 v_uv;\n"
                            "uniform mat4 u_worldViewProjMatrix;\n"
                            "void main() { v_uv = a_texcoord; gl_Position = vec4(a_position, 1.0) * "
                            "u_worldViewProjMatrix; }\n";

std::string fragmentSource() {
    std::string text = "precision mediump float;\nvarying vec2 v_uv;\nuniform sampler2D u_texture0;\n";
    std::string sum = "texture2D(u_texture0, v_uv)";
    // Every value enters the sum, so the linker cannot drop any of the 16 as inactive.
    for (u32 i = 0; i < kUniforms; ++i) {
        text += "uniform vec4 u_value" + std::to_string(i) + ";\n";
        sum += " + u_value" + std::to_string(i);
    }
    return text + "void main() { gl_FragColor = " + sum + "; }\n";
}

// The benchmark's folder of cache files, removed at exit.
std::string s_folder;

// Runs at exit, where an exception would end the process abnormally; the error_code form reports a
// failure without throwing.
void removeFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(s_folder, ignored);
}

// A null program means that setup stopped early, and the benchmarks test for it. binaries is a
// separate condition, needed only by the two that build programs.
struct Fixture {
    RenderDevice* device = nullptr;
    EngineCore* engine = nullptr;
    ShaderGL_ES2* program = nullptr;
    std::string cached; // a program whose file the cache holds
    bool binaries = false;
};

Fixture& fixture() {
    static Fixture s_fixture = []() {
        Fixture f;
        // Mesa hands out program binaries only with its cache on.
        char pattern[] = "/tmp/kelvo-bench-shader-XXXXXX";
        if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) {
            return f;
        }
        // The path is stored before the handler that reads it is registered.
        s_folder = pattern;
        std::atexit(removeFolder);
        // The variables are set before the context is made, so that the driver finds them when it
        // starts. The final 1 replaces values already in the environment.
        setenv("MESA_SHADER_CACHE_DISABLE", "false", 1);
        setenv("MESA_SHADER_CACHE_DIR", (std::string(pattern) + "/mesa").c_str(), 1);
        if (!bench::makeBenchGlContext()) {
            return f;
        }
        DeviceCaps::create();
        f.engine = new EngineCore();
        EngineCore::setInstance(f.engine);
        // The temporary folder is set before the device exists, and so before the first program is
        // compiled.
        f.engine->m_tempDir.assign(pattern);
        f.device = createRenderDevice();
        if (f.device == nullptr) {
            return f;
        }
        f.program = new ShaderGL_ES2();
        std::string error;
        // compile runs only if the scan succeeded. On either failure the program is deleted and
        // set to null, the sign for the benchmarks to skip.
        if (!tools::scanShader(kVertex, fragmentSource(), "bench:uniforms.shd", 0, f.program, &error) ||
            !f.program->compile()) {
            delete f.program;
            f.program = nullptr;
            return f;
        }
        // GL sets uniforms on the program in use, and the uniform benchmarks do not bind one
        // themselves, so they rely on this call.
        f.program->bind();
        f.cached = tools::shaderFileBytes(*f.program);
        // Read after compile, because only that can have saved a binary.
        f.binaries = f.device->programBinaryCache().saveCount() > 0;
        return f;
    }();
    return s_fixture;
}

void BM_MaterialUniformsUnchanged(benchmark::State& state) {
    Fixture& f = fixture();
    if (f.program == nullptr) {
        state.SkipWithError("no GL context");
        return;
    }
    const f32 value[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    for (auto _ : state) {
        for (u32 i = 0; i < kUniforms; ++i) {
            // The version depends only on i: parameter 4 gets version 1003 in every iteration, so
            // after the first one nothing has changed.
            f.program->setUniformFloats(i + 1, 1000 + i, value, 1);
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MaterialUniformsUnchanged);

void BM_MaterialUniformsForced(benchmark::State& state) {
    Fixture& f = fixture();
    if (f.program == nullptr) {
        state.SkipWithError("no GL context");
        return;
    }
    const f32 value[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    u32 version = 0;
    for (auto _ : state) {
        ++version;
        for (u32 i = 0; i < kUniforms; ++i) {
            // Round 1 uses versions 16 to 31 and round 2 uses 32 to 47, so each parameter sees a
            // new version every round although the value is the same.
            f.program->setUniformFloats(i + 1, version * kUniforms + i, value, 1);
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MaterialUniformsForced);

void BM_ProgramFromCacheFile(benchmark::State& state) {
    Fixture& f = fixture();
    if (f.program == nullptr || !f.binaries) {
        state.SkipWithError("no program binaries");
        return;
    }
    DeviceCaps::instance()->setBool(CAP_GRAPHICS_GET_PROGRAM_BINARY_SUPPORT, true);
    for (auto _ : state) {
        // The program is built and destroyed inside the loop, and its sources are scanned there
        // too. Both program benchmarks do this, so the shared cost is on each side of the ratio.
        ShaderGL_ES2 program;
        std::string error;
        tools::scanShader(kVertex, fragmentSource(), "bench:uniforms.shd", 0, &program, &error);
        if (!program.compile()) {
            state.SkipWithError("the cached program did not load");
            return;
        }
    }
    // A running total for the device, not a count for this run alone: the library may call the
    // function several times while it settles the number of iterations.
    state.counters["loads"] = static_cast<double>(f.device->programBinaryCache().loadCount());
}
BENCHMARK(BM_ProgramFromCacheFile)->Unit(benchmark::kMillisecond);

void BM_ProgramFromSources(benchmark::State& state) {
    Fixture& f = fixture();
    if (f.program == nullptr || !f.binaries) {
        state.SkipWithError("no program binaries");
        return;
    }
    // The cache stays out of the baseline.
    DeviceCaps::instance()->setBool(CAP_GRAPHICS_GET_PROGRAM_BINARY_SUPPORT, false);
    u32 counter = 0;
    for (auto _ : state) {
        ShaderGL_ES2 program;
        std::string error;
        const std::string vertex = "#define KELVO_BENCH_COUNTER " + std::to_string(++counter) + "\n" + kVertex;
        tools::scanShader(vertex, fragmentSource(), "bench:uniforms.shd", 0, &program, &error);
        if (!program.compile()) {
            state.SkipWithError("the program did not build");
            // Leaves by break, not return, so that the capability is switched on again below.
            break;
        }
    }
    // The capability is global to the process, so the change must not outlast this benchmark.
    DeviceCaps::instance()->setBool(CAP_GRAPHICS_GET_PROGRAM_BINARY_SUPPORT, true);
}
BENCHMARK(BM_ProgramFromSources)->Unit(benchmark::kMillisecond);

} // namespace

KELVO_BENCH_RATIO(MaterialUniformVersions, "BM_MaterialUniformsUnchanged", "BM_MaterialUniformsForced", 0.2);
// A limit of 1.0 lets the cached load take as long as the build from source, but no longer.
KELVO_BENCH_RATIO(ProgramBinaryCache, "BM_ProgramFromCacheFile", "BM_ProgramFromSources", 1.0);
