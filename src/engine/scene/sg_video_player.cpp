/*
 * Plays 360-degree video in step with a sound: it derives a playback position from the main timer,
 * feeds it to the platform player and draws the picture behind the scene. open creates the player
 * and must come before play, which starts the clock and lists the node with the registry.
 * updateNode combines elapsed time, seek offset, sound offset and output latency into the
 * position. renderNode only queues a command; draw does the GL work when that command runs. play,
 * seek and the sound correction all shift the same few clock fields, so a change to one must be
 * checked against updateNode.
 */
#include "engine/scene/sg_video_player.h"

#include "engine/audio/audio_device.h"
#include "engine/audio/audio_manager.h"
#include "engine/audio/sound_clock.h"
#include "engine/core/engine_core.h"
#include "engine/core/log.h"
#include "engine/core/service.h"
#include "engine/core/timer.h"
#include "engine/filesystem/uri.h"
#include "engine/render/camera.h"
#include "engine/render/gl_dispatch.h"
#include "engine/render/render_device.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_queue.h"
#include "engine/render/render_view.h"
#include "engine/render/shader.h"
#include "engine/resource/resource_manager.h"
#include "engine/resource/shader_resource.h"
#include "engine/scene/video_player_registry.h"
#include "platform/android/video_player_bridge.h"

#include <cmath>
#include <strings.h>

namespace kelvo {

KELVO_DEFINE_TYPE(SGVideo360Player, "SGVideo360Player", SGTransform::typeRecord())
KELVO_DEFINE_TYPE(SGVideoLatLongPlayer, "SGVideoLatLongPlayer", SGVideo360Player::typeRecord())

const char* const SGVideoLatLongPlayer::kUniformNames[kUniformCount] = {
    "u_viewMatrix",   "u_projWidthHeightDepth", "u_invProjMatrix", "u_envSamplerY", "u_envSamplerUV",
    "u_envSamplerRGB", "u_yuv2rgb",             "u_texcMatrix",    "u_tintMatrix"};

namespace {

// Positions in kUniformNames, and so in m_locations: they must move together with that table.
// Names without an entry here are looked up, but draw has no call for them.
enum UniformIndex : u32 {
    kViewMatrix = 0,
    kProjWidthHeightDepth = 1,
    kInvProjMatrix = 2,
    kEnvSamplerRgb = 5,
    kTexcMatrix = 7,
    kTintMatrix = 8,
};

// g_uniformSetters entries.
constexpr u32 kSetInts = 0;
constexpr u32 kSetMatrix = 3;
constexpr u32 kSetVec4 = 4;

// The main timer's total microseconds, without creating the time service.
u64 now() {
    IService* service = ServiceRegistry::find(GlobalTime::typeRecord()->hash());
    // Without the service the time reads 0, so elapsed times come out zero or negative; updateNode
    // clamps a negative position to 0.
    return service != nullptr ? static_cast<GlobalTime*>(service)->mainTimer()->totalMicroseconds() : 0;
}

// In seconds. Without a manager or a device it is 0, which leaves the video time uncorrected.
f32 outputLatency() {
    AudioDevice* device = g_audioManager != nullptr ? g_audioManager->getDevice() : nullptr;
    return device != nullptr ? device->getOutputLatency() : 0.0f;
}

// Signed: a clock reset may put start after now.
i64 elapsedMicroseconds(u64 start) { return static_cast<i64>(now()) - static_cast<i64>(start); }

// Case does not matter: "HTTP" matches too. A match, "file" included, sends open through the URI
// manager; any other scheme is taken as a folder name.
bool isNetworkScheme(const char* scheme) {
    static const char* const kSchemes[] = {"https", "http", "ftp", "sftp", "file"};
    for (const char* s : kSchemes) {
        if (strcasecmp(scheme, s) == 0) {
            return true;
        }
    }
    return false;
}

// Drops the call when the location is -1, which is also the value left when no lookup ran, or when
// the setter is null. The count passed on is 1, so values must hold one whole element: 16 floats
// for a matrix, 4 for a vector.
void setUniform(u32 setter, i32 location, const void* values) {
    if (location >= 0 && g_uniformSetters[setter] != nullptr) {
        g_uniformSetters[setter](location, 1, values);
    }
}

} // namespace

// SGVideo360Player.

SGVideo360Player::~SGVideo360Player() {
    // Both lists hold bare pointers to this node, so it has to leave them before its memory goes.
    // The derived destructor has already left the registry if it had a player; leaving again
    // changes nothing.
    unfollowSoundClock(this);
    if (VideoPlayerRegistry* registry = findVideoPlayerRegistry()) {
        registry->unregisterPlayer(this);
    }
}

void SGVideo360Player::setSound(SoundClock* sound) {
    struct Change {
        SGVideo360Player* node;
        SoundClock* sound;
    } change{this, sound};
    // Under the followers' lock, so a sound that goes meanwhile is never kept.
    if (sound != nullptr) {
        followSoundClock(this);
    }
    // The lambda captures nothing, so node and sound travel through user. The field is written
    // only if this node is found among the followers, which is why followSoundClock runs first.
    withSoundClockFollowers(
        [](SoundClockFollower* f, void* user) {
            auto* c = static_cast<Change*>(user);
            if (f == c->node) {
                c->node->m_sound = c->sound;
            }
        },
        &change);
    // Unfollowed only after the locked write; the second clear covers a node that was not among
    // the followers.
    if (sound == nullptr) {
        unfollowSoundClock(this);
        m_sound = nullptr;
    }
}

// The comparison keeps a notice about an earlier sound from clearing the one set since.
void SGVideo360Player::soundClockGone(const SoundClock* sound) {
    if (m_sound == sound) {
        m_sound = nullptr;
    }
}

void SGVideo360Player::renderNode(RenderView* view, u32 flags) {
    (void)flags;
    RenderManager* manager = findRenderManager();
    RenderQueue* queue = manager != nullptr ? manager->getCurrentQueue() : nullptr;
    if (queue == nullptr) {
        return;
    }
    // The command carries bare pointers, so node and view must live until the queue has run it. If
    // recording fails, nothing is submitted and the video misses this frame.
    RenderCommandRecorder recorder(&queue->arena());
    const NodeViewCommand command{this, view};
    if (recorder.record(RC_VIDEO, command)) {
        queue->submit(0, recorder);
    }
}

// SGVideoLatLongPlayer.

SGVideoLatLongPlayer::SGVideoLatLongPlayer() {
    // A full-screen background neither tests nor writes depth.
    m_renderState = defaultRenderState;
    m_renderState.depthEnable = 0;
    m_renderState.depthWrite = 0;
    // A missing manager or shader leaves m_program null, and draw then returns early. A missing GL
    // entry point leaves the locations at -1, which setUniform skips.
    ResourceManager* manager = g_resourceManager;
    if (manager != nullptr) {
        m_programHandle = manager->getResource(Uri(kProgramPath), ShaderResource::typeRecord()->hash());
        if (ShaderResource* shader = ShaderResource::fromHandle(m_programHandle, true)) {
            m_program = shader->program();
        }
    }
    if (m_program == nullptr) {
        logWarning("SGVideoLatLongPlayer: no program %s\n", kProgramPath);
        return;
    }
    const u32 name = m_program->program();
    if (name != 0 && g_gl.glGetUniformLocation != nullptr) {
        for (u32 i = 0; i < kUniformCount; ++i) {
            m_locations[i] = g_gl.glGetUniformLocation(name, kUniformNames[i]);
        }
    }
}

SGVideoLatLongPlayer::~SGVideoLatLongPlayer() {
    // A node destroyed while it plays must not stay listed.
    if (m_player != nullptr) {
        // stop comes first: it still needs m_player, and it takes the node off the registry before
        // the player is freed.
        stop();
        m_player->close();
        delete m_player;
        m_player = nullptr;
    }
    // The program pointer is borrowed from the shader resource, so it is cleared before the handle
    // is released.
    m_program = nullptr;
    m_programHandle.release();
}

// The player is made on the first call and kept for later ones, even when the address is then
// refused.
bool SGVideoLatLongPlayer::open(const Uri& uri, const char* options) {
    if (m_player == nullptr) {
        m_player = new VideoPlayerBridge();
    }
    if (!uri.isValid()) {
        logError("SGVideoLatLongPlayer::open: %s is not an address\n", uri.text());
        return false;
    }
    String path;
    if (isNetworkScheme(uri.scheme())) {
        UriRecord* record = g_uriManager != nullptr ? g_uriManager->registerOrFind(uri) : nullptr;
        if (record == nullptr) {
            return false;
        }
        path = record->path;
    } else {
        // The scheme becomes the first folder: scheme "common" with the rest "a/b.mp4" gives
        // "common/a/b.mp4".
        path.assign(uri.scheme());
        path.append("/");
        path.append(uri.rest() != nullptr ? uri.rest() : "");
    }
    return m_player->open(path.text(), options);
}

void SGVideoLatLongPlayer::close() {
    stop();
    if (m_player != nullptr) {
        m_player->close();
    }
}

void SGVideoLatLongPlayer::play() {
    if (m_player == nullptr) {
        return;
    }
    if (m_player->isPlaying()) {
        // Unpaused it plays on: moving the start by now - pauseTime would
        // throw the video time about.
        if (m_player->isPaused()) {
            m_audioLatency = outputLatency();
            m_player->resume();
            // Moves the start forward by the length of the pause. Started at 1,000,000, paused at
            // 4,000,000 and resumed at 9,000,000, the start becomes 6,000,000, so 3 seconds have
            // elapsed, as at the pause.
            m_startTime = m_startTime - m_pauseTime + now();
        }
        return;
    }
    m_audioLatency = outputLatency();
    m_player->play(m_looping != 0, 0.0f, 0.0f);
    getVideoPlayerRegistry()->registerPlayer(this);
    // A fresh start drops the offsets of the previous run, which would otherwise be added to the
    // new position.
    m_seekOffset = 0.0f;
    m_soundOffset = 0;
    m_startTime = now();
}

void SGVideoLatLongPlayer::pause() {
    // Only a playing video pauses, and only once: a second pause would count
    // the time between the two as played.
    if (m_player == nullptr || !m_player->isPlaying() || m_player->isPaused()) {
        return;
    }
    m_player->pause();
    // play needs this moment to take the pause out of the elapsed time.
    m_pauseTime = now();
}

// The node leaves the registry even if it has no player, so close and the destructor can call this
// in any state.
void SGVideoLatLongPlayer::stop() {
    if (VideoPlayerRegistry* registry = findVideoPlayerRegistry()) {
        registry->unregisterPlayer(this);
    }
    if (m_player != nullptr) {
        m_player->stop();
    }
}

void SGVideoLatLongPlayer::seek(f32 seconds) {
    if (m_player == nullptr) {
        return;
    }
    f32 s = seconds > 0.0f ? seconds : 0.0f; // NaN too
    const f32 duration = m_player->getDuration();
    if (s > duration) {
        s = duration;
    }
    m_player->seek(s);
    // The start time stays put and the offset absorbs the jump. With 10 s elapsed, seek(30) in a
    // longer video stores 20, and elapsed plus offset is 30 again.
    m_seekOffset = s - static_cast<f32>(static_cast<f64>(elapsedMicroseconds(m_startTime)) / 1000000.0);
}

void SGVideoLatLongPlayer::skip(f32 seconds) {
    // Elapsed time plus offset is the current time, and seek does the clamping: with 10 s elapsed
    // and an offset of 20, skip(-5) seeks to 25.
    seek(m_seekOffset + static_cast<f32>(static_cast<f64>(elapsedMicroseconds(m_startTime)) / 1000000.0) + seconds);
}

bool SGVideoLatLongPlayer::isPlaying() const { return m_player != nullptr && m_player->isPlaying(); }

bool SGVideoLatLongPlayer::isPaused() const { return m_player != nullptr && m_player->isPaused(); }

f32 SGVideoLatLongPlayer::getDuration() const { return m_player != nullptr ? m_player->getDuration() : 0.0f; }

void SGVideoLatLongPlayer::updateNode(u32 flags) {
    if (m_player != nullptr && m_player->isPlaying()) {
        const i64 latencyMs = static_cast<i64>(m_audioLatency * 1000.0f);
        if (!m_player->isPaused()) {
            // All terms are in milliseconds. With 2,000,000 microseconds elapsed, no sound offset,
            // a latency of 0.25 s and a seek offset of 1.5 s, the position is 2000 - 250 + 1500 =
            // 3250.
            i64 position = elapsedMicroseconds(m_startTime) / 1000 + m_soundOffset - latencyMs +
                           static_cast<i64>(m_seekOffset * 1000.0f);
            m_position = position > 0 ? position : 0;
        }
        u64 soundMs = 0;
        if (m_sound != nullptr && m_sound->soundClockMs(&soundMs)) {
            // Small differences are left alone so the picture does not jerk on every update. A
            // drift of exactly 120 stays; at position 5000 against a sound at 5200 the drift is
            // -200 and the clock jumps.
            const i64 drift = m_position - static_cast<i64>(soundMs);
            if (drift > kMaxDriftMs || drift < -kMaxDriftMs) {
                m_startTime = now();
                m_soundOffset = static_cast<i64>(soundMs);
                m_position = static_cast<i64>(soundMs) - latencyMs;
            }
        }
        const f64 seconds = static_cast<f64>(m_position) / 1000.0;
        // Position 3250 gives 97.5, so frame 97. The bounds matter because converting a negative
        // or too large double to u32 is undefined, and a jump to the sound can leave the position
        // below zero by the latency.
        const f64 frame = std::floor(seconds * kFramesPerSecond);
        m_frame = frame > 0.0 ? (frame < 4294967295.0 ? static_cast<u32>(frame) : 0xFFFFFFFFu) : 0;
        // Runs while paused too, with the position held from before.
        m_player->update(static_cast<f32>(seconds));
    }
    SGGroup::updateNode(flags);
}

void SGVideoLatLongPlayer::draw(RenderDevice* device, RenderView* view) {
    if (m_player == nullptr || m_program == nullptr || device == nullptr) {
        return;
    }
    Camera* camera = view != nullptr ? view->getCamera() : nullptr;
    if (camera == nullptr) {
        return;
    }
    device->applyRenderState(&m_renderState);
    m_program->bind();

    // Uniform values go to the program in use, so these calls must stay after bind.
    setUniform(kSetMatrix, m_locations[kViewMatrix], camera->view().m);
    const Matrix4& projection = camera->projection();
    Matrix4 inverse;
    if (!mat4Inverse(projection, &inverse)) {
        // The shader then builds the rays from the near-plane extents.
        for (f32& v : inverse.m) {
            v = 0.0f;
        }
    }
    setUniform(kSetMatrix, m_locations[kInvProjMatrix], inverse.m);
    const f32 near = camera->nearDistance();
    // For a symmetric perspective these are half the width and height of the near plane: near 1
    // with m[5] = 2 gives 0.5. A zero scale yields 0 instead of a division by zero.
    const f32 extents[4] = {projection.m[0] != 0.0f ? near / projection.m[0] : 0.0f,
                            projection.m[5] != 0.0f ? near / projection.m[5] : 0.0f, -near, 0.0f};
    setUniform(kSetVec4, m_locations[kProjWidthHeightDepth], extents);
    // The colour sits on the diagonal, so the matrix scales each channel by its own factor.
    const f32 tint[16] = {m_color[0], 0.0f, 0.0f, 0.0f, 0.0f, m_color[1], 0.0f, 0.0f,
                          0.0f, 0.0f, m_color[2], 0.0f, 0.0f, 0.0f, 0.0f, m_color[3]};
    setUniform(kSetMatrix, m_locations[kTintMatrix], tint);
    f32 texc[16];
    // On false texc is not filled, so it is not uploaded and the program keeps its previous
    // matrix.
    if (m_player->getTransformMatrix(texc)) {
        setUniform(kSetMatrix, m_locations[kTexcMatrix], texc);
    }
    const i32 unit = 0;
    setUniform(kSetInts, m_locations[kEnvSamplerRgb], &unit);

    m_program->applyAutomaticUniforms();

    // The Java side binds the frame on the active unit, which the sampler
    // reads as unit 0.
    device->setActiveTextureUnit(0);
    // Without a frame to bind, no quad is drawn.
    if (m_player->bindTexture()) {
        device->drawFullscreenQuad();
        device->unbindTextures(3);
    }
}

} // namespace kelvo
