#pragma once
// The bridge to the host's video decoder, the Java singleton
// "com/nuvrel/android/kelvo/common/player/VideoPlayer", fetched with its
// getInstance at every call. A 360-degree video node owns one bridge; the
// two flags only mirror the commands sent, the Java player's state is never
// read back.
//
// Times cross in milliseconds: seconds x 1000 to the nearest, a negative or
// NaN time sent as 0 and one beyond the range of Java's long as its largest
// value.
//
// Render thread only.

#include "engine/core/types.h"

namespace kelvo {

class VideoPlayerBridge {
public:
    VideoPlayerBridge() = default;

    bool isPlaying() const { return m_playing != 0; }
    bool isPaused() const { return m_paused != 0; }

    // With the MIME type "application/dash+xml" Java gets the whole text of
    // the manifest at path, read through the default file system; otherwise
    // the local file system's current directory, "/" and path. The second
    // argument is the MIME type ("" for null). False, and no Java call, for
    // a path that is null, absolute or holds a ".." component, or a
    // manifest that cannot be read.
    bool open(const char* path, const char* mimeType);
    void play(bool loop, f32 startSeconds, f32 endSeconds);
    bool stop();
    void pause();
    void resume();
    bool seek(f32 seconds);
    void close();
    // The Java side binds the current frame to the active texture unit.
    bool bindTexture();
    // True when Java reports a new frame for that time.
    bool update(f32 seconds);
    // The low 32 bits of Java's milliseconds, unsigned, in seconds; an
    // unknown duration (-1) reads as 4294967.295 s.
    f32 getDuration();
    // The 16 floats of Java's array in its order; false for no array or a
    // shorter one.
    bool getTransformMatrix(f32 out[16]);
    // Accepted before play and ignored.
    void setOption(bool) {}

    // Seconds as the millisecond count sent to Java.
    static i64 toMilliseconds(f32 seconds);

    VideoPlayerBridge(const VideoPlayerBridge&) = delete;
    VideoPlayerBridge& operator=(const VideoPlayerBridge&) = delete;

private:
    u8 m_playing = 0;
    u8 m_paused = 0;
};

} // namespace kelvo
