package com.nuvrel.kelvo.host;

/**
 * Paces the engine's sound output by the story's time on the desktop: after
 * each drawn frame the output's player finishes the buffers the main timer
 * has reached, so the sound file lasts the frames' story time.
 */
public final class SoundPacer {
    private SoundPacer() {}

    /** Implemented in libkelvo; call on the thread that draws, after each frame. */
    public static native void pull();
}
