/*
 * Builds one complete environment for the bindings and tears it down again. start() makes the GL
 * context current, writes the content files into a fresh temporary directory, creates the engine,
 * sends the player a prepare command, waits for it, sends play and registers an address for each
 * content file. A step that fails returns false at once, so later steps can rely on the earlier
 * ones. The prepare payload points into the host object, and its callback counts into m_ends,
 * which the wait in start() polls. Once start() has returned true, state() gives the Lua state to
 * run on; stop() then releases things in roughly the reverse order.
 */
#pragma once
// The once-per-process set-up of fuzz/lua_bindings: a headless GL context,
// the engine object with its services, and the library's own player playing
// a small story whose script defines the value-type globals, with a small
// model (one triangle drawn by its own program, and a three-bone model), a
// clip and a particle system beside it, all written by the writers of
// tools/ into a temporary directory (the working directory is never changed).
// The bindings then run on the story's Lua state, as a story's scripts would.

#include "support/egl_context.h"

#include "anim_writer.h"
#include "flipbook/flipbook_writer.h"
#include "model_writer.h"
#include "particle_writer.h"
#include "shader_packer.h"

#include "engine/core/engine_core.h"
#include "engine/core/log.h"
#include "engine/filesystem/stream.h"
#include "engine/filesystem/uri.h"
#include "engine/lua/lapplication.h"
#include "engine/lua/lua_environment.h"
#include "engine/render/material.h"
#include "engine/render/shader.h"
#include "platform/android/device_caps.h"
#include "player/engine_message.h"
#include "player/player.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace kelvo::fuzz {

// Each value-type table is its own __index, so a value that has it as metatable finds its methods
// there. An existing Log table is kept and only its debug function is silenced. The script merely
// defines fuzzGraph; nothing in it calls the function. Its copy pass names a common: address,
// which pointAddresses() registers at the end of start().
inline const char* const kHostScript = R"lua(
local function valueType(name) local T = {} T.__index = T _G[name] = T end
for _, n in ipairs({"Vector2", "Vector3", "Vector4", "Quaternion", "Color", "Matrix4", "SRT", "Bounds"}) do
    valueType(n)
end
Log = Log or {}
Log.debug = function() end
-- A graph drawing "mainview" (64 x 64) for the render bindings, made again
-- at the start of each input.
def = { renderviews = { mainview = { clearcolor = { r = 0.2, g = 0.4, b = 0.6, a = 1 }, width = 64, height = 64,
                                     surfaces = { { attachment = 0 } } } } }
function fuzzGraph()
  local scene = Scene.create()
  scene:createCamera("eye")
  RenderManager.createRenderGraph(scene, { name = "fuzz", rendergraph = {
    { type = 0, name = "scene", camera = "eye", inputBindings = { { type = 5, arg0 = "mainview" } } },
    { type = 1, name = "copy", material = { pfx = "common:shaders/posteffects/effects.pfb",
      materialName = "downsample" }, inputBindings = { { type = 2 } } } } })
end
Application = {}
function Application.onInitialize() return true end
)lua";

// The text names a material but no shader; model() assigns one after parsing.
inline const char* const kHostTriangle = "material flat\ntransform root -1\nmesh 0\nv 0 0 0\nv 1 0 0\nv 0 1 0\n"
                                         "i 0 1 2\nrange 0 0 3\n";
// Names here are tied to kHostClip: its track is called b1 and its attribute line names m0, so
// renaming either one means changing both texts.
inline const char* const kHostBones = "material m0\nmaterial m1\ntransform root -1\ntransform b1 0 0 1 0\n"
                                      "transform b2 1 0 1 0\ntransform bones|RootNode 0 0 3 0\n"
                                      "mesh 1\nv 0 0 0\nv 1 0 0\nv 0 1 0\ni 0 1 2\nrange 0 0 3\n"
                                      "mesh 2\nv 0 0 0\nv 1 0 0\nv 0 1 0\ni 0 1 2\nrange 1 0 3\n";
// The rotation goes from 0 0 0 1, the identity with w last, to 0 0 0.7071068 0.7071068. Since
// 0.7071068 is both the sine and the cosine of 45 degrees, that is a quarter turn about z between
// keys 0 and 29.
inline const char* const kHostClip = "clip 30 30\ntrack b1\n  position 0  0 1 0\n  rotation 0  0 0 0 1\n"
                                     "  rotation 29 0 0 0.7071068 0.7071068\n"
                                     "  attribute real 0 m0 u_alpha 0 0\n    key 0  0.0\n    key 29 1.0\n";
inline const char* const kHostParticles = "header\nname Puffs\nsettings 749\nset emitRate 40\n"
                                          "set maxParticles 100\nset lifeSpan 1 2\n";

// The object must stay alive at the same address while the player may use the payload, because the
// payload holds both this and a pointer into m_command.
class BindingHost {
public:
    // Everything set up, or a message on standard error and false.
    bool start() {
        // GL calls need a context current on the calling thread, so this precedes everything that
        // may draw or create GL objects. The 64 x 64 size agrees with the -res option below and
        // with the mainview of the script.
        if (!m_context.create(64, 64) || !m_context.makeCurrent()) {
            return fail("no headless GL context");
        }
        char pattern[4096];
        const char* tmp = std::getenv("TMPDIR");
        // An unset or empty TMPDIR means /tmp. With TMPDIR=/var/tmp the pattern is
        // /var/tmp/kelvo-lua-bindings-XXXXXX, and mkdtemp replaces the six X in place. A TMPDIR
        // too long for the buffer cuts the X off, which makes mkdtemp fail.
        std::snprintf(pattern, sizeof pattern, "%s/kelvo-lua-bindings-XXXXXX", tmp != nullptr && *tmp ? tmp : "/tmp");
        if (mkdtemp(pattern) == nullptr) {
            return fail("no temporary directory");
        }
        // Set only once the directory exists, so until then stop() has an empty path and removes
        // nothing.
        m_root = pattern;
        const std::string story = m_root + "/story";
        if (!writeContent(story)) {
            return false;
        }
        // The log file goes beside the content, never into the working directory.
        logOpenAt((m_root + "/log.txt").c_str());
        // Owned by this object. The failing returns further down leave it in m_engine, and stop()
        // is what deletes it.
        m_engine = new EngineCore();
        EngineCore::setInstance(m_engine);
        DeviceCaps::create();
        Application::instance()->parseOptions(nullptr, 0);
        // Persisted script state goes beside the content too.
        m_command = "-package " + story + " -shared " + m_root + " -res 64 64";
        // This points into m_command's own storage, so the string must not be changed while the
        // payload is in use.
        m_payload.commandLine = m_command.c_str();
        m_payload.callback = &BindingHost::notified;
        m_payload.user = this;
        EngineCommandMessage prepare = makePlayerCommand(kCommandPrepare, payloadWord(&m_payload));
        Player* player = Player::instance();
        if (player == nullptr || !player->onCommand(&prepare)) {
            return fail("the prepare command was refused");
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Both conditions must be met before the wait ends early: the player has left the
        // preparing state and notified() has counted an end. A state change seen before its
        // notification therefore keeps the loop going. After 60 seconds the loop gives up, and the
        // state check below decides alone.
        while ((player->state() == kPlayerPreparing || m_ends.load() == 0) &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (player->state() != kPlayerReady) {
            return fail("the story did not prepare");
        }
        EngineCommandMessage play = makePlayerCommand(kCommandPlay, 0);
        // Play is not waited for: the player has to be in the playing state, with a Lua state
        // available, as soon as the command returns.
        if (!player->onCommand(&play) || player->state() != kPlayerPlaying || state() == nullptr) {
            return fail("the story does not play");
        }
        pointAddresses("story", story);
        pointAddresses("common", KELVO_COMMON_DIR);
        return true;
    }

    // The player cleared, the engine shut down and destroyed, as a host ends.
    void stop() {
        // The player is cleared while the engine and the GL context still exist, so whatever it
        // releases can still reach them.
        if (Player* p = Player::instance()) {
            p->clear();
        }
        if (m_engine != nullptr) {
            m_engine->shutdown();
            // The engine shuts down while it is still the registered instance; the pointer is then
            // withdrawn before the delete, so that nobody can fetch a dangling one.
            EngineCore::setInstance(nullptr);
            delete m_engine;
            m_engine = nullptr;
        }
        DeviceCaps::destroy();
        // Destroyed after the engine, whose GL objects need a context to be deleted in.
        m_context.destroy();
        std::error_code ignored;
        // remove_all deletes a symbolic link itself and does not follow it, so the directory
        // behind the common link keeps its files.
        std::filesystem::remove_all(m_root, ignored);
    }

    // Looked up anew on each call, and null while the application has no environment.
    lua_State* state() const {
        LuaEnvironment* env = Application::environment();
        return env != nullptr ? env->state() : nullptr;
    }

    const std::string& root() const { return m_root; }

private:
    // user is the this pointer that start() put in the payload. Codes other than 0 and 2 are not
    // counted. The counter is atomic so that the callback may come from another thread than the
    // one polling it.
    static void notified(u32 code, u32, const char*, void* user, StoryManager*) {
        if (code == 0 || code == 2) {
            ++static_cast<BindingHost*>(user)->m_ends;
        }
    }

    // Addresses name files relative to the working directory, which a fuzz
    // target leaves alone: every file under dir gets its address
    // ("<scheme>:<path below dir>") registered with its absolute path.
    static void pointAddresses(const char* scheme, const std::string& dir) {
        UriManager* uris = getUriManager();
        std::error_code error;
        // Without the follow option the iterator does not descend into linked directories, so the
        // files behind story/common get no story: address, only their common: one. An error while
        // opening or advancing ends the walk quietly, leaving the remaining files unregistered.
        for (auto it = std::filesystem::recursive_directory_iterator(
                 dir, std::filesystem::directory_options::none, error);
             uris != nullptr && !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (!it->is_regular_file(error)) {
                continue;
            }
            // A purely textual step: <dir>/models/tri gives models/tri, and with the scheme story
            // the address becomes story:models/tri.
            const std::string below = it->path().lexically_relative(dir).string();
            const std::string address = std::string(scheme) + ":" + below;
            // A record that already exists is reused and its path overwritten, so the absolute
            // path wins over an earlier one.
            if (UriRecord* record = uris->registerOrFind(Uri(address.c_str()))) {
                record->path.assign(it->path().string().c_str());
            }
        }
    }

    // The result is false in all cases, which lets callers report and leave in one return
    // statement.
    static bool fail(const char* why) {
        std::fprintf(stderr, "lua_bindings set-up: %s\n", why);
        return false;
    }

    static bool put(const std::string& path, const std::string& bytes) {
        // The error is not looked at here: if the directory is missing, the open below fails and
        // the stream state reports it.
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return static_cast<bool>(out) || fail("cannot write content");
    }
    static bool put(const std::string& path, const std::vector<u8>& bytes) {
        return put(path, std::string(bytes.begin(), bytes.end()));
    }

    static bool model(const std::string& path, const char* text, const char* shader) {
        std::string error;
        auto m = tools::parseModelText(text, &error);
        if (m == nullptr) {
            return fail("model text");
        }
        // Pass 0 of each material gets the same shader, so both materials of kHostBones are
        // covered. A null shader leaves the materials as parsed, and a material without a pass 0
        // is skipped.
        for (u32 i = 0; shader != nullptr && i < m->materials.count(); ++i) {
            if (MaterialPass* pass = m->materials[i]->getPass(0)) {
                pass->setShader(Uri(shader), ResourceHandle());
            }
        }
        return put(path, tools::writeModel(*m, 0x2002E));
    }

    static bool writeContent(const std::string& story) {
        std::error_code ignored;
        std::filesystem::create_symlink(KELVO_COMMON_DIR, story + "/../common", ignored);
        std::filesystem::create_directories(story, ignored);
        std::filesystem::create_symlink(KELVO_COMMON_DIR, story + "/common", ignored);
        if (!put(story + "/scripts/app.lua", std::string(kHostScript))) {
            return false;
        }
        // The address given to the scan, the file name under /shaders and the address passed to
        // model() all describe this one shader and have to change together.
        ShaderGL_ES2 program;
        std::string error;
        if (!tools::scanShader("attribute vec4 a_position;\nuniform mat4 u_worldViewProjMatrix;\n"
                               "void main() { gl_Position = u_worldViewProjMatrix * a_position; }\n",
                               "precision mediump float;\nvoid main() { gl_FragColor = vec4(1.0); }\n",
                               "story:shaders/white.shd", 0, &program, &error)) {
            return fail("shader");
        }
        MemoryStream stream;
        program.write(stream);
        if (!put(story + "/shaders/white.shd",
                 std::string(reinterpret_cast<const char*>(stream.buffer().data()), stream.buffer().size()))) {
            return false;
        }
        // An inverting post effect with a uniform of each kind, and a
        // three-frame flipbook.
        ShaderGL_ES2 invert;
        // Positions from -1 to 1 become texture coordinates from 0 to 1: -1 * 0.5 + 0.5 is 0, and
        // 1 gives 1. Adding 0.0 * k uses each uniform without altering the colour, since a GL
        // compiler may drop uniforms that are never used. The inversion includes alpha: an opaque
        // red texel (1, 0, 0, 1) comes out as (0, 1, 1, 0).
        if (!tools::scanShader(
                "attribute vec3 a_position;\nvarying vec2 v_texcoord;\nvoid main() { v_texcoord = a_position.xy * 0.5 + "
                "0.5;\n gl_Position = vec4(a_position.xy, 0.0, 1.0); }\n",
                "precision mediump float;\nuniform sampler2D u_texture0;\nuniform vec4 u_tint;\nuniform float u_f;\n"
                "uniform int u_i;\nuniform vec3 u_v3;\nuniform vec2 u_v2;\nuniform mat4 u_m;\nvarying vec2 v_texcoord;\n"
                "void main() { vec4 k = u_tint + vec4(u_f + float(u_i) + u_v3.x + u_v2.x) + u_m[0];\n"
                " gl_FragColor = vec4(1.0) - texture2D(u_texture0, v_texcoord) + 0.0 * k; }\n",
                "story:shaders/invert.shd", 0, &invert, &error) ||
            !put(story + "/shaders/invert.shd", tools::shaderFileBytes(invert))) {
            return fail("post-effect shader");
        }
        tools::FlipbookImageSpec image;
        image.width = 4;
        image.height = 4;
        const u8 colours[3][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
        // One solid red, green and blue picture, each 4 x 4 to match the image size set above.
        for (const auto& c : colours) {
            tools::FlipbookFrame frame;
            frame.pixels = tools::flipbookSolidPicture(4, 4, 28, c);
            image.frames.push_back(frame);
        }
        tools::FlipbookSpec flipbook;
        // Must agree with the path the image is written to below, /fx/three.kfi under the story.
        flipbook.imageUri = "story:fx/three.kfi";
        flipbook.frames = {0, 1, 2};
        if (!put(story + "/fx/three.kfi", tools::writeFlipbookImage(image, &error)) ||
            !put(story + "/fx/three.kfb", tools::writeFlipbook(flipbook))) {
            return fail("flipbook");
        }
        if (!model(story + "/models/tri", kHostTriangle, "story:shaders/white.shd") ||
            !model(story + "/models/bones", kHostBones, "story:shaders/white.shd")) {
            return false;
        }
        tools::ClipDesc clip;
        std::vector<u8> bytes;
        // The operators run parse, write and put in that order and stop at the first failure. If
        // put() fails, two messages appear: its own and then this one.
        if (!tools::parseClipText(kHostClip, &clip, &error) || !tools::writeClip(clip, &bytes, &error) ||
            !put(story + "/anims/clip", bytes)) {
            return fail("clip");
        }
        tools::ParticleSystemDesc particles;
        // The buffer still holds the clip; clearing it keeps those bytes out of the particle file.
        bytes.clear();
        if (!tools::parseParticleSystem(kHostParticles, &particles, &error) ||
            !tools::writeParticleSystem(particles, &bytes, &error) || !put(story + "/fx/puffs", bytes)) {
            return fail("particle system");
        }
        return true;
    }

    test::TestEglContext m_context;
    EngineCore* m_engine = nullptr;
    std::string m_root;
    std::string m_command;
    PreparePayload m_payload;
    std::atomic<u32> m_ends{0};
};

} // namespace kelvo::fuzz
