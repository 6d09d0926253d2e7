package com.nuvrel.android.orvanestories.api;

/**
 * The engine's second host interface: probes the device once (on a surface
 * when one is passed) and answers which manifest of a story configuration
 * suits it. It never plays.
 */
public final class OVNative {
    private OVNative() {
    }

    public static native boolean nInitialize(Object context, Object surface, String versionName, int versionCode);

    public static native void nDestroy();

    public static native boolean nIsValid();

    public static native String nGetVersionString();

    public static native int nGetApiLevel();

    public static native String nGetCompatibleManifest(String configXml);
}
