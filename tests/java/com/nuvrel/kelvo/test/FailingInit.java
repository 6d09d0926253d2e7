package com.nuvrel.kelvo.test;

/** A class whose initialisation throws: every static lookup on it raises an error. */
public final class FailingInit {
    public static Object staticObject = make();

    private FailingInit() {
    }

    private static Object make() {
        throw new IllegalStateException("probe init");
    }

    public static void staticVoid() {
    }
}
