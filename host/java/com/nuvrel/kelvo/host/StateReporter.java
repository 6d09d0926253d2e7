package com.nuvrel.kelvo.host;

import com.nuvrel.android.kelvo.common.StoryStateListener;
import java.io.PrintStream;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * The host's listener: prints every report as the terminal shows it,
 * "onStoryState(2, 0, "")  ready", keeps them in order, and lets the GL
 * thread wait for a code. Reports arrive on the GL thread or on the engine's
 * prepare thread.
 */
public final class StateReporter implements StoryStateListener {
    /** One report as it arrived. */
    public static final class Report {
        public final int code;
        public final int sub;
        public final String message;

        Report(int code, int sub, String message) {
            this.code = code;
            this.sub = sub;
            this.message = message;
        }

        @Override
        public String toString() {
            return "(" + code + ", " + sub + ", \"" + message + "\")";
        }
    }

    private final PrintStream out;
    private final List<Report> reports = new ArrayList<>();

    public StateReporter(PrintStream out) {
        this.out = out;
    }

    public static String describe(int code) {
        switch (code) {
            case 0:
                return "prepare failed";
            case 2:
                return "ready";
            case 4:
                return "first frame";
            case 6:
                return "stopped";
            case 7:
                return "buffering";
            case 8:
                return "buffering ended";
            case 9:
                return "segment start";
            case 10:
                return "error";
            default:
                return "";
        }
    }

    @Override
    public void onStoryState(int code, int sub, String message) {
        String text = message == null ? "null" : message;
        if (out != null) {
            out.println("onStoryState(" + code + ", " + sub + ", \"" + text + "\")  " + describe(code));
            out.flush();
        }
        synchronized (this) {
            reports.add(new Report(code, sub, message));
            notifyAll();
        }
    }

    public synchronized List<Report> reports() {
        return new ArrayList<>(reports);
    }

    public synchronized int count() {
        return reports.size();
    }

    /**
     * Waits until a report numbered from or later carries one of the codes;
     * that report, or null after the time-out.
     */
    public synchronized Report waitFor(int from, long timeout, TimeUnit unit, int... codes)
            throws InterruptedException {
        long deadline = System.nanoTime() + unit.toNanos(timeout);
        int next = from;
        while (true) {
            for (; next < reports.size(); ++next) {
                Report report = reports.get(next);
                for (int code : codes) {
                    if (report.code == code) {
                        return report;
                    }
                }
            }
            long left = deadline - System.nanoTime();
            if (left <= 0) {
                return null;
            }
            TimeUnit.NANOSECONDS.timedWait(this, left);
        }
    }
}
