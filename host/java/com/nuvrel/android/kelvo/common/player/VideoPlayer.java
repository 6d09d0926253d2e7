package com.nuvrel.android.kelvo.common.player;

import android.graphics.SurfaceTexture;
import android.view.Surface;
import java.util.ArrayList;
import java.util.List;

/**
 * Desktop version of the host's video player singleton. Nothing is decoded:
 * the video is generated, 30 frames a second, each frame one colour whose
 * green and blue bytes hold the frame number (red 200, alpha 255). Its
 * duration is the system property "kelvo.video.durationMs" (10000 by
 * default), its size "kelvo.video.width" x "kelvo.video.height" (64 x 32).
 *
 * bindTexture posts the current frame to the native window of this player's
 * Surface and latches it into an external texture that it binds on the
 * calling thread's active texture unit, as a surface texture's latch does on
 * a device. Every call is recorded, as "name arg arg ...".
 */
public final class VideoPlayer {
    private static final VideoPlayer INSTANCE = new VideoPlayer();

    private final List<String> calls = new ArrayList<>();
    private long positionMs;
    private int frame;
    private int texName;
    private SurfaceTexture texture;
    private Surface surface;

    private VideoPlayer() {
    }

    public static VideoPlayer getInstance() {
        return INSTANCE;
    }

    private synchronized void record(String call) {
        calls.add(call);
    }

    public void open(String path, String mimeType) {
        record("open " + path + " " + mimeType);
    }

    public void play(long startMs, long endMs, boolean loop) {
        record("play " + startMs + " " + endMs + " " + loop);
    }

    public void stop() {
        record("stop");
    }

    public void pause() {
        record("pause");
    }

    public void resume() {
        record("resume");
    }

    public void seek(long ms) {
        record("seek " + ms);
    }

    public void close() {
        record("close");
    }

    /** A new frame is ready when the time reaches another frame number. */
    public synchronized boolean update(long ms) {
        calls.add("update " + ms);
        positionMs = ms;
        int next = (int) Math.min(Integer.MAX_VALUE, Math.max(0, ms) * 30 / 1000);
        boolean fresh = next != frame;
        frame = next;
        return fresh;
    }

    public long getDuration() {
        record("getDuration");
        return Long.getLong("kelvo.video.durationMs", 10000L);
    }

    /**
     * The identity, or the system property "kelvo.video.transform": "null"
     * for no matrix, else comma-separated floats (any count).
     */
    public float[] getTransformMatrix() {
        record("getTransformMatrix");
        String text = System.getProperty("kelvo.video.transform");
        if (text == null || text.isEmpty()) {
            float[] m = new float[16];
            for (int i = 0; i < 16; i += 5) {
                m[i] = 1.0f;
            }
            return m;
        }
        if (text.equals("null")) {
            return null;
        }
        String[] parts = text.split(",");
        float[] m = new float[parts.length];
        for (int i = 0; i < parts.length; ++i) {
            m[i] = Float.parseFloat(parts[i].trim());
        }
        return m;
    }

    public void bindTexture() {
        int current;
        synchronized (this) {
            calls.add("bindTexture");
            current = frame;
            if (texName == 0) {
                texName = nativeCreateTexture();
                texture = new SurfaceTexture(texName);
                texture.setDefaultBufferSize(Integer.getInteger("kelvo.video.width", 64),
                                             Integer.getInteger("kelvo.video.height", 32));
                surface = new Surface(texture);
            }
        }
        nativeBindFrame(texture, surface, texName, current);
    }

    /** Every call so far, in order. callsText joins them with U+0001. */
    public synchronized List<String> calls() {
        return new ArrayList<>(calls);
    }

    public synchronized String callsText() {
        return String.join("\u0001", calls);
    }

    public synchronized long positionMs() {
        return positionMs;
    }

    public synchronized int frame() {
        return frame;
    }

    /** Forgets the calls, the position and the texture (whose context may be gone). */
    public synchronized void clearRecords() {
        calls.clear();
        positionMs = 0;
        frame = 0;
        texName = 0;
        if (surface != null) {
            surface.release();
        }
        surface = null;
        texture = null;
    }

    private static native int nativeCreateTexture();

    private static native boolean nativeBindFrame(SurfaceTexture texture, Surface surface, int texName, int frame);
}
