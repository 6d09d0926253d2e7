package com.nuvrel.android.kelvo.common;

import java.io.IOException;
import java.io.InputStream;
import java.net.HttpURLConnection;
import java.net.URI;
import java.net.URISyntaxException;
import java.net.URLConnection;
import java.nio.ByteBuffer;
import java.nio.channels.Channels;
import java.nio.channels.FileChannel;
import java.nio.channels.ReadableByteChannel;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.ReentrantLock;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Desktop version of the host's range downloader: fetches byte ranges of one
 * http:// or file:// address with java.net and hands the answers to the
 * engine's peer through its natives.
 *
 * One request per get, with every range in its Range header. A 206 with one
 * range, or a 200 (the ranges ignored), is cut into one single-range response
 * per requested range it covers; ranges such a body cannot give (an overlap
 * whose bytes have passed, or ranges outside the one range the server chose)
 * are asked for again in a further request. A 206 multipart/byteranges body
 * passes through as it comes. Any other status, or a broken connection, is
 * nativeHttp2OnStatus 2. A file:// address answers one single-range response
 * per range. When every response of a get has been delivered the engine
 * hears nativeHttp2OnStatus 0.
 *
 * One response at a time on one worker thread, in order. Bytes the engine
 * did not consume come again with the next data, but only within their
 * response. get and executeCallback return at once, from any thread (also
 * from a native callback on the worker). Every native call of a get is made
 * under one reentrant lock after checking the get's generation; cancel takes
 * the same lock and moves the generation on, so once it returns no callback
 * of an earlier get runs elsewhere or will start. It never waits for network
 * I/O: closing the connection is handed to another thread.
 *
 * The system property "kelvo.range.deliverySize" (bytes, at least 1) splits
 * deliveries for tests; "kelvo.http.connectTimeoutMs" and
 * "kelvo.http.readTimeoutMs" set the time-outs.
 */
public final class RangeDownloader {
    static final int STATUS_ANSWER_ENDED = 0;
    static final int STATUS_FAILED = 2;
    /** Room for one delivery plus a header line the engine is still waiting to see whole. */
    static final int CHUNK_SIZE = 64 * 1024;
    static final int LINE_ROOM = 16 * 1024;

    private static final ReentrantLock CALLBACKS = new ReentrantLock();
    private static final AtomicLong GENERATION = new AtomicLong();
    private static volatile long peer;
    private static volatile String address = "";
    /** What the worker reads from now; closed by cancel to end a blocked read. */
    private static volatile AutoCloseable source;

    private static final ThreadPoolExecutor WORKER = singleThread("KelvoRange");
    private static final ThreadPoolExecutor EXECUTE = singleThread("KelvoRangeExecute");
    private static final ThreadPoolExecutor CLOSER = singleThread("KelvoRangeClose");

    private static final Pattern CONTENT_RANGE =
            Pattern.compile("\\s*bytes\\s+(\\d+)-(\\d+)/(\\d+|\\*)\\s*", Pattern.CASE_INSENSITIVE);

    private RangeDownloader() {
    }

    public static void configure(long nativePeer, String url) {
        peer = nativePeer;
        address = url != null ? url : "";
    }

    public static void cancel() {
        CALLBACKS.lock();
        try {
            GENERATION.incrementAndGet();
            AutoCloseable s = source;
            if (s != null) {
                try {
                    CLOSER.execute(() -> closeQuietly(s));
                } catch (RejectedExecutionException e) {
                    // The worker sees the new generation at its next call.
                }
            }
        } finally {
            CALLBACKS.unlock();
        }
    }

    /** ranges: {offset, length} pairs. */
    public static void get(long[] ranges) {
        long[] pairs = ranges != null ? Arrays.copyOf(ranges, ranges.length & ~1) : new long[0];
        Request r = new Request(GENERATION.get(), peer, address, pairs, deliverySize());
        try {
            WORKER.execute(() -> run(r));
        } catch (RejectedExecutionException e) {
            // No worker: nothing will answer, as with a broken connection.
        }
    }

    public static void executeCallback() {
        long p = peer;
        try {
            EXECUTE.execute(() -> nativeOnExecute(p));
        } catch (RejectedExecutionException e) {
            // Nothing to run it on.
        }
    }

    static native void nativeHttp2OnResponse(long peer, int stream, String headers, long offset, long length);

    static native int nativeHttp2OnRead(long peer, ByteBuffer buffer, int start, int end);

    static native void nativeHttp2OnStatus(long peer, int status);

    static native void nativeOnExecute(long peer);

    private static final class Request {
        final long generation;
        final long peer;
        final String url;
        final long[] pairs;
        final int deliverySize;
        final ByteBuffer buffer = ByteBuffer.allocateDirect(CHUNK_SIZE + LINE_ROOM);
        int pending;

        Request(long generation, long peer, String url, long[] pairs, int deliverySize) {
            this.generation = generation;
            this.peer = peer;
            this.url = url;
            this.pairs = pairs;
            this.deliverySize = deliverySize;
        }

        int count() {
            return pairs.length / 2;
        }

        long offset(int i) {
            return pairs[2 * i];
        }

        long length(int i) {
            return pairs[2 * i + 1];
        }
    }

    /** A get that was cancelled or replaced: it ends without another call. */
    private static final class Abandoned extends Exception {
        private static final long serialVersionUID = 1L;

        Abandoned() {
            super(null, null, false, false);
        }
    }

    private static ThreadPoolExecutor singleThread(String name) {
        AtomicInteger n = new AtomicInteger();
        ThreadFactory factory = runnable -> {
            Thread t = new Thread(runnable, name + "-" + n.incrementAndGet());
            t.setDaemon(true);
            return t;
        };
        // The thread ends when idle, so nothing outlives its work.
        ThreadPoolExecutor pool =
                new ThreadPoolExecutor(1, 1, 1, TimeUnit.SECONDS, new LinkedBlockingQueue<>(), factory);
        pool.allowCoreThreadTimeOut(true);
        return pool;
    }

    private static int deliverySize() {
        try {
            int size = Integer.parseInt(System.getProperty("kelvo.range.deliverySize", "" + CHUNK_SIZE));
            return Math.max(1, Math.min(size, CHUNK_SIZE));
        } catch (NumberFormatException e) {
            return CHUNK_SIZE;
        }
    }

    private static int timeout(String property, int fallback) {
        try {
            return Integer.parseInt(System.getProperty(property, "" + fallback));
        } catch (NumberFormatException e) {
            return fallback;
        }
    }

    private static void closeQuietly(AutoCloseable s) {
        try {
            s.close();
        } catch (Exception e) {
            // Closing only ends a read that is still blocked.
        }
    }

    // The guarded calls: each checks the get's generation under the lock.

    private static void enter(Request r) throws Abandoned {
        CALLBACKS.lock();
        if (GENERATION.get() != r.generation) {
            CALLBACKS.unlock();
            throw new Abandoned();
        }
    }

    private static void response(Request r, String headers, long offset, long length) throws Abandoned {
        enter(r);
        try {
            nativeHttp2OnResponse(r.peer, 0, headers, offset, length);
        } finally {
            CALLBACKS.unlock();
        }
    }

    private static int read(Request r, int end) throws Abandoned {
        enter(r);
        try {
            return nativeHttp2OnRead(r.peer, r.buffer, 0, end);
        } finally {
            CALLBACKS.unlock();
        }
    }

    private static void status(Request r, int status) {
        try {
            enter(r);
        } catch (Abandoned a) {
            return;
        }
        try {
            nativeHttp2OnStatus(r.peer, status);
        } finally {
            CALLBACKS.unlock();
        }
    }

    private static void run(Request r) {
        if (GENERATION.get() != r.generation) {
            return;
        }
        URI uri;
        try {
            uri = new URI(r.url);
        } catch (URISyntaxException e) {
            status(r, STATUS_FAILED);
            return;
        }
        String scheme = uri.getScheme() != null ? uri.getScheme().toLowerCase(Locale.ROOT) : "";
        try {
            boolean complete;
            if (scheme.equals("file")) {
                complete = serveFile(r, uri);
            } else if (scheme.equals("http") || scheme.equals("https")) {
                complete = serveHttp(r, uri);
            } else {
                complete = false;
            }
            status(r, complete ? STATUS_ANSWER_ENDED : STATUS_FAILED);
        } catch (Abandoned a) {
            // Cancelled or replaced: say nothing more.
        } catch (IOException | RuntimeException e) {
            status(r, STATUS_FAILED);
        } finally {
            AutoCloseable s = source;
            source = null;
            if (s != null) {
                closeQuietly(s);
            }
        }
    }

    private static boolean serveFile(Request r, URI uri) throws IOException, Abandoned {
        Path path;
        try {
            path = Path.of(uri);
        } catch (IllegalArgumentException e) {
            return false;
        }
        try (FileChannel channel = FileChannel.open(path, StandardOpenOption.READ)) {
            source = channel;
            long size = channel.size();
            for (int i = 0; i < r.count(); i++) {
                long offset = r.offset(i);
                long end = Math.min(size, offset + r.length(i));
                long length = Math.max(0, end - offset);
                String headers = "Content-Type: application/octet-stream\r\n"
                        + "Content-Range: bytes " + offset + "-" + (offset + length - 1) + "/" + size + "\r\n";
                response(r, headers, offset, length);
                if (length > 0) {
                    channel.position(offset);
                    pump(r, channel, length);
                }
            }
        }
        return true;
    }

    /**
     * Asks for every range, then again for those a cut answer could not give
     * (overlapping ones, or ranges outside a single range the server chose),
     * until all came or one answer gave none of them.
     */
    private static boolean serveHttp(Request r, URI uri) throws IOException, Abandoned {
        long[] wanted = r.pairs;
        while (wanted.length > 0) {
            long[] left = serveHttpOnce(r, uri, wanted);
            if (left == null || left.length == wanted.length) {
                return false;
            }
            wanted = left;
        }
        return true;
    }

    /** The ranges still to ask for, or null when the answer failed. */
    private static long[] serveHttpOnce(Request r, URI uri, long[] pairs) throws IOException, Abandoned {
        URLConnection plain = uri.toURL().openConnection();
        if (!(plain instanceof HttpURLConnection)) {
            return null;
        }
        HttpURLConnection c = (HttpURLConnection) plain;
        // Disconnecting also ends a read that is blocked on the socket.
        source = c::disconnect;
        c.setConnectTimeout(timeout("kelvo.http.connectTimeoutMs", 10000));
        c.setReadTimeout(timeout("kelvo.http.readTimeoutMs", 30000));
        c.setUseCaches(false);
        StringBuilder header = new StringBuilder("bytes=");
        for (int i = 0; i < pairs.length / 2; i++) {
            if (i > 0) {
                header.append(',');
            }
            header.append(pairs[2 * i]).append('-').append(pairs[2 * i] + pairs[2 * i + 1] - 1);
        }
        c.setRequestProperty("Range", header.toString());
        c.setRequestProperty("Accept-Encoding", "identity");
        int code = c.getResponseCode();
        if (code != 200 && code != 206) {
            return null;
        }
        String headers = headerText(c);
        try (InputStream in = c.getInputStream(); ReadableByteChannel body = Channels.newChannel(in)) {
            String type = c.getContentType();
            if (code == 206 && type != null && type.toLowerCase(Locale.ROOT).contains("multipart/byteranges")) {
                response(r, headers, 0, c.getContentLengthLong());
                pump(r, body, -1);
                return new long[0];
            }
            long start = 0;
            long end = c.getContentLengthLong() >= 0 ? c.getContentLengthLong() : Long.MAX_VALUE;
            if (code == 206) {
                Matcher m = CONTENT_RANGE.matcher(String.valueOf(c.getHeaderField("Content-Range")));
                if (!m.matches()) {
                    return null;
                }
                start = Long.parseLong(m.group(1));
                end = Long.parseLong(m.group(2)) + 1;
            }
            return cut(r, pairs, body, headers, start, end);
        }
    }

    /**
     * A body holding file bytes [start, end), cut into one response per range
     * it covers, in offset order; the ranges it cannot give.
     */
    private static long[] cut(Request r, long[] pairs, ReadableByteChannel body, String headers, long start,
            long end) throws IOException, Abandoned {
        int n = pairs.length / 2;
        Integer[] order = new Integer[n];
        for (int i = 0; i < n; i++) {
            order[i] = i;
        }
        Arrays.sort(order, (a, b) -> Long.compare(pairs[2 * a], pairs[2 * b]));
        long[] left = new long[pairs.length];
        int leftCount = 0;
        long position = start;
        for (int i : order) {
            long offset = pairs[2 * i];
            long length = pairs[2 * i + 1];
            if (offset < position || offset >= end) {
                // Its first bytes are gone, or not in this body.
                left[leftCount++] = offset;
                left[leftCount++] = length;
                continue;
            }
            skip(body, offset - position);
            long size = Math.min(end, offset + length) - offset;
            response(r, headers, offset, size);
            pump(r, body, size);
            position = offset + size;
        }
        return Arrays.copyOf(left, leftCount);
    }

    private static void skip(ReadableByteChannel body, long count) throws IOException {
        ByteBuffer scratch = ByteBuffer.allocate(8192);
        while (count > 0) {
            scratch.clear();
            scratch.limit((int) Math.min(scratch.capacity(), count));
            int n = body.read(scratch);
            if (n < 0) {
                throw new IOException("body ended");
            }
            count -= n;
        }
    }

    /** Delivers length bytes (-1: up to the end) of one response. */
    private static void pump(Request r, ReadableByteChannel in, long length) throws IOException, Abandoned {
        ByteBuffer b = r.buffer;
        r.pending = 0;
        long left = length;
        while (left != 0) {
            int room = b.capacity() - r.pending;
            if (room == 0) {
                throw new IOException("the engine takes nothing");
            }
            long want = Math.min(room, r.deliverySize);
            if (left > 0) {
                want = Math.min(want, left);
            }
            b.limit(r.pending + (int) want);
            b.position(r.pending);
            int n = in.read(b);
            if (n < 0) {
                if (left > 0) {
                    throw new IOException("body ended");
                }
                break;
            }
            if (n == 0) {
                continue;
            }
            r.pending += n;
            if (left > 0) {
                left -= n;
            }
            int used = read(r, r.pending);
            if (used < 0 || used > r.pending) {
                used = r.pending;
            }
            if (used > 0) {
                b.limit(r.pending);
                b.position(used);
                b.compact();
                r.pending -= used;
            }
        }
        // What the engine left of this response goes with it.
        r.pending = 0;
    }

    private static String headerText(HttpURLConnection c) {
        StringBuilder text = new StringBuilder();
        for (Map.Entry<String, List<String>> e : c.getHeaderFields().entrySet()) {
            if (e.getKey() == null) {
                continue;
            }
            for (String v : e.getValue()) {
                text.append(e.getKey()).append(": ").append(v).append("\r\n");
            }
        }
        return text.toString();
    }
}
