package com.nuvrel.android.kelvo.common;

import java.util.ArrayList;
import java.util.List;

/**
 * Desktop version of the host's viewer class: a viewer of fixed geometry, a
 * 0.11 x 0.062 m screen, lenses 0.04 m from it and 0.06 m apart, their
 * centres 0.031 m above the bottom edge, no distortion and 60 degrees of
 * field on every side. Each value is the system property
 * "kelvo.hmd.<method>" when set (floats; "a,b,c,d" for arrays, "null" for no
 * array). Head-tracking calls are recorded.
 */
public final class HeadMountedDisplayHandler {
    private static final List<String> calls = new ArrayList<>();
    private static boolean tracking;

    private HeadMountedDisplayHandler() {
    }

    private static float value(String method, float fallback) {
        String text = System.getProperty("kelvo.hmd." + method);
        return text == null || text.isEmpty() ? fallback : Float.parseFloat(text.trim());
    }

    private static float[] array(String method, float[] fallback) {
        String text = System.getProperty("kelvo.hmd." + method);
        if (text == null || text.isEmpty()) {
            return fallback;
        }
        if (text.equals("null")) {
            return null;
        }
        String[] parts = text.split(",");
        float[] out = new float[parts.length];
        for (int i = 0; i < parts.length; ++i) {
            out[i] = Float.parseFloat(parts[i].trim());
        }
        return out;
    }

    public static boolean queryDisplay() {
        return !"false".equals(System.getProperty("kelvo.hmd.queryDisplay"));
    }

    public static String getDeviceName() {
        return System.getProperty("kelvo.hmd.getDeviceName", "Desktop viewer");
    }

    public static float getScreenWidthInMeters() {
        return value("getScreenWidthInMeters", 0.11f);
    }

    public static float getScreenHeightInMeters() {
        return value("getScreenHeightInMeters", 0.062f);
    }

    public static float getVerticalLensOffsetInMeters() {
        return value("getVerticalLensOffsetInMeters", 0.031f);
    }

    public static float getVerticalDistanceToLensCenter() {
        return value("getVerticalDistanceToLensCenter", 0.031f);
    }

    public static float getScreenToLensDistance() {
        return value("getScreenToLensDistance", 0.04f);
    }

    public static float getInterLensDistance() {
        return value("getInterLensDistance", 0.06f);
    }

    public static float[] getDistortionCoefficients() {
        return array("getDistortionCoefficients", new float[] {0.0f, 0.0f, 0.0f, 1.0f});
    }

    /** Up, down, left, right in radians. */
    public static float[] getEyeMaxFOV(int eye) {
        float a = (float) Math.toRadians(60.0);
        return array("getEyeMaxFOV", new float[] {a, a, a, a});
    }

    /** Row by row: element (r, c) is 100 x eye + 4 r + c, unless set. */
    public static float[] getEyeProjection(int eye, float near, float far) {
        float[] m = new float[16];
        for (int i = 0; i < 16; ++i) {
            m[i] = 100.0f * eye + i;
        }
        return array("getEyeProjection", m);
    }

    public static synchronized boolean hasHeadTracking() {
        return !"false".equals(System.getProperty("kelvo.hmd.hasHeadTracking"));
    }

    public static synchronized void startHeadTracking() {
        calls.add("startHeadTracking");
        tracking = true;
    }

    public static synchronized boolean isHeadTrackingActive() {
        return tracking;
    }

    public static synchronized void stopHeadTracking() {
        calls.add("stopHeadTracking");
        tracking = false;
    }

    public static synchronized String callsText() {
        return String.join("\u0001", calls);
    }

    public static synchronized void clearRecords() {
        calls.clear();
        tracking = false;
    }
}
