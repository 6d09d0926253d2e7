package com.nuvrel.kelvo.test;

/**
 * Targets for the engine's call-by-name helpers: one normal and one throwing
 * method of each kind the helpers call, static and instance.
 */
public final class JniProbe {
    public static volatile int calls;
    public static volatile String lastText;
    public static Object staticObject = "field";
    private static final JniProbe INSTANCE = new JniProbe();

    public static JniProbe getInstance() {
        return INSTANCE;
    }

    public static void reset() {
        calls = 0;
        lastText = null;
    }

    // Static methods.
    public static void staticVoid(String text) {
        calls++;
        lastText = text;
    }

    public static boolean staticBoolean(int value) {
        calls++;
        return value > 0;
    }

    public static float staticFloat(float value) {
        calls++;
        return value * 2f;
    }

    public static Object staticObject() {
        calls++;
        return INSTANCE;
    }

    public static String staticString(String text) {
        calls++;
        lastText = text;
        return text;
    }

    public static String staticNullString() {
        calls++;
        return null;
    }

    public static void staticThrowVoid() {
        throw new IllegalStateException("probe");
    }

    public static boolean staticThrowBoolean() {
        throw new IllegalStateException("probe");
    }

    public static float staticThrowFloat() {
        throw new IllegalStateException("probe");
    }

    public static Object staticThrowObject() {
        throw new IllegalStateException("probe");
    }

    public static String staticThrowString() {
        throw new IllegalStateException("probe");
    }

    // Instance methods.
    public void instanceVoid(String text) {
        calls++;
        lastText = text;
    }

    public long instanceLong(long value) {
        calls++;
        return value + 1;
    }

    public boolean instanceBoolean(boolean value) {
        calls++;
        return !value;
    }

    public Object instanceObject() {
        calls++;
        return this;
    }

    public String instanceString(String text) {
        calls++;
        lastText = text;
        return text;
    }

    public String instanceNullString() {
        calls++;
        return null;
    }

    public void instanceThrowVoid() {
        throw new IllegalStateException("probe");
    }

    public long instanceThrowLong() {
        throw new IllegalStateException("probe");
    }

    public boolean instanceThrowBoolean() {
        throw new IllegalStateException("probe");
    }

    public Object instanceThrowObject() {
        throw new IllegalStateException("probe");
    }

    public String instanceThrowString() {
        throw new IllegalStateException("probe");
    }
}
