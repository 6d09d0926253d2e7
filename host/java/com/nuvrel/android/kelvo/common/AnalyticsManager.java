package com.nuvrel.android.kelvo.common;

import java.util.ArrayList;
import java.util.List;

/**
 * Desktop version of the host's analytics singleton: it reports nowhere and
 * records what the engine told it, so tests and the desktop host can read it.
 */
public final class AnalyticsManager {
    private static final AnalyticsManager INSTANCE = new AnalyticsManager();

    private final List<String> engineStats = new ArrayList<>();
    private final List<String> calls = new ArrayList<>();

    private AnalyticsManager() {
    }

    public static AnalyticsManager getInstance() {
        return INSTANCE;
    }

    /** Called by the engine once per first initialise. */
    public synchronized void setEngineStats(int a, int b, int c, int d, int e, String branch) {
        engineStats.add(a + "," + b + "," + c + "," + d + "," + e + "," + branch);
    }

    /** Each setEngineStats call so far, as "a,b,c,d,e,branch". */
    public synchronized List<String> engineStatsCalls() {
        return new ArrayList<>(engineStats);
    }

    /** A story's analytics session begins. */
    public synchronized void start() {
        calls.add("start");
    }

    /** The session ends. */
    public synchronized void stop() {
        calls.add("stop");
    }

    public synchronized void pushNewDatapoint(String text) {
        calls.add("datapoint:" + text);
    }

    public synchronized void pushNewFsmState(String fsm, String state) {
        calls.add("state:" + fsm + "," + state);
    }

    /** The session calls so far: "start", "stop", "datapoint:TEXT", "state:FSM,STATE". */
    public synchronized List<String> sessionCalls() {
        return new ArrayList<>(calls);
    }

    /** The session calls as one text, entries joined by '|'. */
    public synchronized String sessionCallsText() {
        return String.join("|", calls);
    }

    public synchronized void clearRecords() {
        engineStats.clear();
        calls.clear();
    }
}
