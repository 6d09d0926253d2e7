package com.nuvrel.android.kelvo.common;

import java.util.ArrayList;
import java.util.List;

/**
 * Desktop version of the host's subtitles singleton: nothing is shown. It
 * records every call as "name arg arg ..." and answers update with the delay
 * to the next poll, set by setUpdateDelay (250000 microseconds by default).
 */
public final class SubtitlesManager {
    private static final SubtitlesManager INSTANCE = new SubtitlesManager();

    private final List<String> calls = new ArrayList<>();
    private long updateDelay = 250000L;

    private SubtitlesManager() {
    }

    public static SubtitlesManager getInstance() {
        return INSTANCE;
    }

    private synchronized void record(String call) {
        calls.add(call);
    }

    public void add(String name, String text) {
        record("add " + name + " " + text);
    }

    public void remove(String name) {
        record("remove " + name);
    }

    public void pause(String name) {
        record("pause " + name);
    }

    public void stop(String name) {
        record("stop " + name);
    }

    public void seek(String name, long position) {
        record("seek " + name + " " + position);
    }

    public void loop(String name, boolean loop) {
        record("loop " + name + " " + loop);
    }

    public void play(String name, long totalMicroseconds) {
        record("play " + name + " " + totalMicroseconds);
    }

    public synchronized long update(long totalMicroseconds) {
        calls.add("update " + totalMicroseconds);
        return updateDelay;
    }

    public synchronized void setUpdateDelay(long microseconds) {
        updateDelay = microseconds;
    }

    public synchronized List<String> calls() {
        return new ArrayList<>(calls);
    }

    public synchronized String callsText() {
        return String.join("\u0001", calls);
    }

    public synchronized void clearRecords() {
        calls.clear();
        updateDelay = 250000L;
    }
}
