package com.nuvrel.kelvo.test;

import com.nuvrel.android.kelvo.common.StoryStateListener;
import java.util.ArrayList;
import java.util.List;

/** A listener that keeps every report as "code,sub,message" ("<null>" for a null message). */
public final class RecordingListener implements StoryStateListener {
    private final List<String> reports = new ArrayList<>();
    private final List<String> threads = new ArrayList<>();

    @Override
    public synchronized void onStoryState(int code, int sub, String message) {
        reports.add(code + "," + sub + "," + (message == null ? "<null>" : message));
        threads.add(Thread.currentThread().getName());
        notifyAll();
    }

    public synchronized int count() {
        return reports.size();
    }

    public synchronized String report(int index) {
        return index < reports.size() ? reports.get(index) : null;
    }

    /** The name of the thread that delivered a report. */
    public synchronized String thread(int index) {
        return index < threads.size() ? threads.get(index) : null;
    }

    public synchronized String all() {
        return String.join("|", reports);
    }

    /** Waits until a report from index on starts with "code,"; its index, or -1 after timeoutMs. */
    public synchronized int await(int from, int code, long timeoutMs) throws InterruptedException {
        long deadline = System.currentTimeMillis() + timeoutMs;
        int next = from;
        String prefix = code + ",";
        while (true) {
            for (; next < reports.size(); ++next) {
                if (reports.get(next).startsWith(prefix)) {
                    return next;
                }
            }
            long left = deadline - System.currentTimeMillis();
            if (left <= 0) {
                return -1;
            }
            wait(left);
        }
    }
}
