package com.nuvrel.kelvo.host;

import java.util.function.LongSupplier;

/**
 * Frame pacing: frame i is released no earlier than i / fps seconds after
 * frame 0, and at once when it is already late (a slow frame is never made
 * up by drawing later ones early). An fps of 0 releases every frame at once.
 * The clock and the sleep are replaceable, so a test can move time itself.
 */
public final class FramePacer {
    /** Sleeps for about the given nanoseconds (may return early). */
    public interface Sleeper {
        void sleepNanos(long nanos) throws InterruptedException;
    }

    private final int fps;
    private final LongSupplier clock;
    private final Sleeper sleeper;
    private long start;
    private boolean started;

    public FramePacer(int fps) {
        this(fps, System::nanoTime, nanos -> Thread.sleep(nanos / 1_000_000L, (int) (nanos % 1_000_000L)));
    }

    public FramePacer(int fps, LongSupplier clock, Sleeper sleeper) {
        this.fps = fps;
        this.clock = clock;
        this.sleeper = sleeper;
    }

    /** The clock time frame i is due at, relative to frame 0's release. */
    public long dueNanos(int frame) {
        return fps == 0 ? 0 : (long) frame * 1_000_000_000L / fps;
    }

    /** Waits until frame i is due; frame 0 starts the count. */
    public void awaitFrame(int frame) throws InterruptedException {
        if (fps == 0) {
            return;
        }
        if (!started) {
            start = clock.getAsLong();
            started = true;
        }
        final long due = start + dueNanos(frame);
        for (long now = clock.getAsLong(); now - due < 0; now = clock.getAsLong()) {
            sleeper.sleepNanos(due - now);
        }
    }
}
