package com.nuvrel.kelvo.test;

/** Live JVM threads by name, for tests that check a worker has ended. */
public final class ThreadNames {
    private ThreadNames() {
    }

    public static int countStartingWith(String prefix) {
        int n = 0;
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            if (t.isAlive() && t.getName().startsWith(prefix)) {
                n++;
            }
        }
        return n;
    }
}
