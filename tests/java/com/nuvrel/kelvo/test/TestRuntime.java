package com.nuvrel.kelvo.test;

import java.lang.management.ManagementFactory;

/** What the native test harness asks of the JVM it starts. */
public final class TestRuntime {
    private TestRuntime() {
    }

    /**
     * Loads the engine library named by "kelvo.library" through the system class
     * loader, so the natives of the host classes resolve to the copy the test
     * executable is linked with.
     */
    public static void loadEngine() {
        System.load(System.getProperty("kelvo.library"));
    }

    /** Live JVM threads, attached native threads included. */
    public static int liveThreadCount() {
        return ManagementFactory.getThreadMXBean().getThreadCount();
    }
}
