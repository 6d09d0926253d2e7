package com.nuvrel.kelvo.host;

import java.nio.ByteBuffer;

/**
 * The desktop host's GL context: a surfaceless EGL pbuffer made current on the
 * calling thread by the host's native helper (its own library, loaded with
 * load before any other call). Use it from the one thread that draws.
 */
public final class GlContext {
    private GlContext() {
    }

    public static void load(String helperLibrary) {
        System.load(helperLibrary);
    }

    /** An RGBA 8/8/8/8 context with depth 24 and stencil 8, OpenGL ES 2 asked, current on this thread. */
    public static native boolean create(int width, int height);

    public static native void destroy();

    public static native boolean swapBuffers();

    /** The frame as RGBA bytes, bottom row first, into a direct buffer of width x height x 4. */
    public static native boolean readPixels(ByteBuffer pixels);

    public static native String lastError();

    /** Sets a variable of the process environment (read by the engine when it loads). */
    public static native boolean setEnvironment(String name, String value);

    /** Changes the process's current directory (where the engine writes "log.txt"). */
    public static native boolean changeDirectory(String path);
}
