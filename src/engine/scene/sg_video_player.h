#pragma once
// 360-degree video nodes. SGVideo360Player holds what every video node
// shares (the sound it follows, the tint, its clock) and records the node's
// draw into the render queue; SGVideoLatLongPlayer owns a platform video
// player and draws its equirectangular frame as a full-screen background:
// every pixel's view ray, reconstructed from the camera, samples the frame.
//
// A node is listed with the video-player registry while it plays (play to
// stop), so the player's pause and resume reach it. Times are the main
// timer's total microseconds.
//
// Render thread only.

#include "engine/audio/sound_clock.h"
#include "engine/core/types.h"
#include "engine/render/render_state.h"
#include "engine/resource/resource.h"
#include "engine/scene/sg_node.h"

namespace kelvo {

class RenderDevice;
class ShaderGL_ES2;
class Uri;
class VideoPlayerBridge;

class SGVideo360Player : public SGTransform, public SoundClockFollower {
public:
    KELVO_DECLARE_TYPE();

    // Leaves the registry (found, never created) and the sound followers.
    ~SGVideo360Player() override;

    // 0 the equirectangular player; 2 would be the tiled cube player.
    virtual u32 getKind() const = 0;
    // The platform player opens the address's path with the MIME type
    // (options); its answer.
    virtual bool open(const Uri& uri, const char* options) = 0;
    virtual void close() = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    virtual void seek(f32 seconds) = 0;
    virtual void skip(f32 seconds) = 0;
    virtual bool isPlaying() const = 0;
    virtual bool isPaused() const = 0;
    virtual f32 getDuration() const = 0;
    // The render queue's video command runs it.
    virtual void draw(RenderDevice* device, RenderView* view) = 0;

    // One video command {this, view} with the all-zero key into the current
    // queue: no frustum test (the picture fills the view) and no children.
    void renderNode(RenderView* view, u32 flags) override;

    // Not owned; null clears it. The clock follows its voice. A sound that
    // is destroyed clears itself first (soundClockGone).
    void setSound(SoundClock* sound);
    SoundClock* sound() const { return m_sound; }
    void soundClockGone(const SoundClock* sound) override;
    void setLooping(bool looping) { m_looping = looping ? 1 : 0; }
    bool looping() const { return m_looping != 0; }
    void setColor(f32 r, f32 g, f32 b, f32 a) {
        m_color[0] = r;
        m_color[1] = g;
        m_color[2] = b;
        m_color[3] = a;
    }
    const f32* getColor() const { return m_color; }
    u32 getFrame() const { return m_frame; }
    // The video time in milliseconds as of the last update.
    i64 position() const { return m_position; }

protected:
    SGVideo360Player() = default;

    SoundClock* m_sound = nullptr;
    f32 m_color[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    u64 m_startTime = 0;
    u64 m_pauseTime = 0;
    i64 m_soundOffset = 0;
    f32 m_seekOffset = 0.0f;
    i64 m_position = 0;
    u32 m_frame = 0;
    u8 m_looping = 0;
};

class SGVideoLatLongPlayer final : public SGVideo360Player {
public:
    KELVO_DECLARE_TYPE();

    // Acquires the lat-long program, loaded now on this thread, and looks
    // its uniforms up.
    SGVideoLatLongPlayer();
    // Stops (leaving the registry), closes and frees the platform player.
    ~SGVideoLatLongPlayer() override;

    u32 getKind() const override { return 0; }
    bool open(const Uri& uri, const char* options) override;
    void close() override;
    // Starts a stopped video from 0, or resumes a paused one where it was;
    // a video playing unpaused is left alone.
    void play() override;
    // A pause while paused keeps the first pause time.
    void pause() override;
    void stop() override;
    // Clamped to [0, duration].
    void seek(f32 seconds) override;
    void skip(f32 seconds) override;
    bool isPlaying() const override;
    bool isPaused() const override;
    f32 getDuration() const override;
    void draw(RenderDevice* device, RenderView* view) override;

    // The clock step, then the children.
    void updateNode(u32 flags) override;

    VideoPlayerBridge* platformPlayer() const { return m_player; }
    ShaderGL_ES2* program() const { return m_program; }
    const RenderState& renderState() const { return m_renderState; }
    u32 renderStateWord() const { return m_renderStateWord; }
    // The audio output latency taken at the last play, in seconds.
    f32 audioLatency() const { return m_audioLatency; }

    static constexpr u32 kUniformCount = 9;
    // "u_viewMatrix", "u_projWidthHeightDepth", "u_invProjMatrix",
    // "u_envSamplerY", "u_envSamplerUV", "u_envSamplerRGB", "u_yuv2rgb",
    // "u_texcMatrix", "u_tintMatrix".
    static const char* const kUniformNames[kUniformCount];
    i32 uniformLocation(u32 i) const { return i < kUniformCount ? m_locations[i] : -1; }

    // The drift in milliseconds beyond which the clock jumps to the sound.
    static constexpr i64 kMaxDriftMs = 120;
    static constexpr u32 kFramesPerSecond = 30;
    static constexpr const char* kProgramPath = "common:shaders/misc/videolatlongandroid.shd";

private:
    VideoPlayerBridge* m_player = nullptr;
    ResourceHandle m_programHandle;
    ShaderGL_ES2* m_program = nullptr;
    u32 m_renderStateWord = 0x000040ABu;
    RenderState m_renderState;
    i32 m_locations[kUniformCount] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
    f32 m_audioLatency = 0.0f;
};

} // namespace kelvo
