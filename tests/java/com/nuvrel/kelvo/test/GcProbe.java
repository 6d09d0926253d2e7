package com.nuvrel.kelvo.test;

import java.lang.ref.WeakReference;

/** Whether the engine still holds an object: weak references cleared by collection. */
public final class GcProbe {
    private GcProbe() {
    }

    public static WeakReference<Object> watch(Object object) {
        return new WeakReference<>(object);
    }

    /** True once the object is gone; collects a few times first. */
    public static boolean collected(WeakReference<Object> ref) throws InterruptedException {
        for (int i = 0; i < 20 && ref.get() != null; ++i) {
            System.gc();
            Thread.sleep(20);
        }
        return ref.get() == null;
    }
}
