package com.nuvrel.android.kelvo.common;

/**
 * The engine's entry points as the host app declares them. Every method is a
 * native of libkelvo.so (loaded by the host with System.load); call them on
 * the one thread that owns the GL context and draws.
 *
 * Player states: 0 idle, 1 preparing, 2 ready, 3 playing, 4 paused. While the
 * engine is not loaded every method but loadKelvo, unloadKelvo and
 * setAlternateLibDirectory answers false, null, 0 or nothing.
 */
public final class NativeV2 {
    private NativeV2() {
    }

    /**
     * Loads the engine (API version 0 takes whatever version the library has).
     * The listener receives onStoryState(int code, int sub, String message).
     */
    public static native boolean loadKelvo(String appVersionName, int appVersionCode, Object context,
            Object listener, int apiVersion, String libraryDirectory, String text1, String text2, String tempDir);

    public static native void unloadKelvo();

    public static native boolean setAlternateLibDirectory(String directory, boolean once);

    public static native String getVersionString();

    /** Prepares a story; the command line carries the option words. The third value is not read. */
    public static native boolean prepareStory(String text, String commandLine, long hostValue);

    public static native boolean playStory();

    public static native boolean pauseStory();

    public static native boolean resumeStory();

    public static native boolean stopStory();

    public static native boolean clearStory();

    public static native boolean downloadStory(String url, String directory, boolean isConfig);

    public static native String getCompatibleManifest(String configXml);

    /** One frame while playing or paused; the host presents it afterwards. */
    public static native boolean drawWindow();

    public static native void reshapeWindow(int a, int b, int width, int height);

    public static native void setDeviceRotation(int degrees);

    public static native boolean setStereoDisplay(boolean on);

    public static native boolean onTouchDown(int pointerId, long timeMs, float x, float y);

    public static native boolean onTouchUp(int pointerId, long timeMs, float x, float y);

    public static native boolean onTouchMove(int pointerId, long timeMs, float x, float y);

    public static native int getPlayerState();

    public static native boolean isPlayerIdle();

    public static native boolean isPlayerPreparing();

    public static native boolean isPlayerReady();

    public static native boolean isPlayerPlaying();

    public static native boolean isPlayerPaused();
}
