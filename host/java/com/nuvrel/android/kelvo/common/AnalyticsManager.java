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

    public synchronized void clearRecords() {
        engineStats.clear();
    }
}
