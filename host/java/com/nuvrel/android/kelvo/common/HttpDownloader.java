package com.nuvrel.android.kelvo.common;

import java.io.IOException;
import java.io.InputStream;
import java.net.HttpURLConnection;
import java.net.URI;
import java.net.URISyntaxException;
import java.net.URL;
import java.net.URLConnection;
import java.nio.ByteBuffer;
import java.nio.channels.Channels;
import java.nio.channels.FileChannel;
import java.nio.channels.ReadableByteChannel;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Desktop version of the host's whole-file downloader: fetches http(s):// and
 * file:// addresses with java.net and hands the body to the engine through the
 * three natives, one download on one thread, in order.
 *
 * Results reported through nativeOnDownloadFinished: 3 with the HTTP status
 * (200 for file://) on success; 2 with the HTTP status for an HTTP error; 2 with
 * 404 for a missing file; 2 with 0 for a transport failure, a short body, a
 * time-out, a cancel, a reset or a delivery the engine refused.
 *
 * The engine may call cancel and reset while it holds its own locks, so both
 * only mark the download and hand the closing of its connection to another
 * thread; they never wait for a worker.
 */
public final class HttpDownloader {
    /** Largest piece handed to the engine in one call. */
    static final int CHUNK_SIZE = 64 * 1024;
    static final int WORKERS = 4;

    static final int STATUS_FAILED = 2;
    static final int STATUS_DONE = 3;

    private static final HttpDownloader INSTANCE = new HttpDownloader();

    private final AtomicInteger nextId = new AtomicInteger(1);
    private final Map<Integer, Download> live = new ConcurrentHashMap<>();
    private final ExecutorService workers = Executors.newFixedThreadPool(WORKERS, daemonThreads("KelvoHttp"));
    private final ExecutorService closer = Executors.newSingleThreadExecutor(daemonThreads("KelvoHttpClose"));

    public static HttpDownloader getInstance() {
        return INSTANCE;
    }

    /** Starts a download on a worker thread; the identifier, or -1 when the address is refused. */
    public int add(String url, String target, long nativeRequest) {
        Download d = create(url, target, nativeRequest);
        if (d == null) {
            return -1;
        }
        try {
            workers.execute(() -> run(d));
        } catch (RejectedExecutionException e) {
            live.remove(d.id);
            return -1;
        }
        return d.id;
    }

    /** Runs a download on the calling thread and returns after its last callback. */
    public int addSync(String url, String target, long nativeRequest) {
        Download d = create(url, target, nativeRequest);
        if (d == null) {
            return -1;
        }
        run(d);
        return d.id;
    }

    public boolean cancel(int id) {
        Download d = live.get(id);
        if (d == null) {
            return false;
        }
        abort(d);
        return true;
    }

    /** Drops every download in flight. */
    public void reset() {
        for (Download d : live.values()) {
            abort(d);
        }
    }

    static native int nativeOnDataReceived(long nativeRequest, ByteBuffer data, int length, float progress);

    static native int nativeOnProgress(long nativeRequest, float progress);

    static native void nativeOnDownloadFinished(long nativeRequest, int status, int code);

    private static final class Download {
        final int id;
        final URI uri;
        final boolean toFile;
        final long nativeRequest;
        volatile boolean cancelled;
        /** What the worker reads from; closed by abort to end a blocked read. */
        volatile AutoCloseable source;
        volatile HttpURLConnection connection;

        Download(int id, URI uri, boolean toFile, long nativeRequest) {
            this.id = id;
            this.uri = uri;
            this.toFile = toFile;
            this.nativeRequest = nativeRequest;
        }
    }

    /** Thrown inside a download to end it with a given result. */
    private static final class Outcome extends Exception {
        private static final long serialVersionUID = 1L;
        final int status;
        final int code;

        Outcome(int status, int code) {
            super(null, null, false, false);
            this.status = status;
            this.code = code;
        }
    }

    private Download create(String url, String target, long nativeRequest) {
        URI uri = parse(url);
        if (uri == null) {
            return null;
        }
        int id = nextId.getAndIncrement();
        if (id == -1) {
            id = nextId.getAndIncrement();
        }
        Download d = new Download(id, uri, target != null && !target.isEmpty(), nativeRequest);
        live.put(id, d);
        return d;
    }

    private static URI parse(String url) {
        if (url == null || url.isEmpty()) {
            return null;
        }
        try {
            URI uri = new URI(url);
            String scheme = uri.getScheme();
            if (scheme == null) {
                return null;
            }
            switch (scheme.toLowerCase(Locale.ROOT)) {
                case "http":
                case "https":
                    return uri.getHost() == null ? null : uri;
                case "file":
                    return uri.getPath() == null || uri.getPath().isEmpty() ? null : uri;
                default:
                    return null;
            }
        } catch (URISyntaxException e) {
            return null;
        }
    }

    private void abort(Download d) {
        d.cancelled = true;
        try {
            closer.execute(() -> closeQuietly(d));
        } catch (RejectedExecutionException e) {
            // The worker still sees the flag after its current read.
        }
    }

    private static void closeQuietly(Download d) {
        HttpURLConnection c = d.connection;
        if (c != null) {
            c.disconnect();
        }
        AutoCloseable s = d.source;
        if (s != null) {
            try {
                s.close();
            } catch (Exception e) {
                // Closing only ends a read that is still blocked.
            }
        }
    }

    private void run(Download d) {
        int status = STATUS_FAILED;
        int code = 0;
        try {
            if ("file".equalsIgnoreCase(d.uri.getScheme())) {
                code = fetchFile(d);
            } else {
                code = fetchHttp(d);
            }
            status = STATUS_DONE;
        } catch (Outcome o) {
            status = o.status;
            code = o.code;
        } catch (IOException | RuntimeException e) {
            status = STATUS_FAILED;
            code = 0;
        } finally {
            closeQuietly(d);
            live.remove(d.id);
        }
        nativeOnDownloadFinished(d.nativeRequest, status, code);
    }

    private static int fetchFile(Download d) throws IOException, Outcome {
        Path path;
        try {
            path = Path.of(d.uri);
        } catch (IllegalArgumentException e) {
            throw new Outcome(STATUS_FAILED, 404);
        }
        if (!Files.isRegularFile(path)) {
            throw new Outcome(STATUS_FAILED, 404);
        }
        FileChannel channel;
        try {
            channel = FileChannel.open(path, StandardOpenOption.READ);
        } catch (NoSuchFileException e) {
            throw new Outcome(STATUS_FAILED, 404);
        }
        try (FileChannel c = channel) {
            d.source = c;
            deliver(d, c, c.size());
        }
        return 200;
    }

    private static int fetchHttp(Download d) throws IOException, Outcome {
        URL url = d.uri.toURL();
        URLConnection plain = url.openConnection();
        if (!(plain instanceof HttpURLConnection)) {
            throw new Outcome(STATUS_FAILED, 0);
        }
        HttpURLConnection c = (HttpURLConnection) plain;
        d.connection = c;
        c.setConnectTimeout(Integer.getInteger("kelvo.http.connectTimeoutMs", 10_000));
        c.setReadTimeout(Integer.getInteger("kelvo.http.readTimeoutMs", 30_000));
        c.setInstanceFollowRedirects(true);
        c.setUseCaches(false);
        checkCancelled(d);
        int code = c.getResponseCode();
        if (code < 200 || code >= 300) {
            InputStream err = c.getErrorStream();
            if (err != null) {
                err.close();
            }
            throw new Outcome(STATUS_FAILED, code < 0 ? 0 : code);
        }
        try (InputStream in = c.getInputStream(); ReadableByteChannel channel = Channels.newChannel(in)) {
            d.source = channel;
            deliver(d, channel, c.getContentLengthLong());
        }
        return code;
    }

    private static void checkCancelled(Download d) throws Outcome {
        if (d.cancelled) {
            throw new Outcome(STATUS_FAILED, 0);
        }
    }

    /** Hands the body to the engine in pieces through one direct buffer; length < 0 when unknown. */
    private static void deliver(Download d, ReadableByteChannel in, long length) throws IOException, Outcome {
        ByteBuffer buffer = ByteBuffer.allocateDirect(CHUNK_SIZE);
        long total = 0;
        float progress = 0f;
        while (true) {
            checkCancelled(d);
            buffer.clear();
            int n = in.read(buffer);
            if (n < 0) {
                break;
            }
            if (n == 0) {
                continue;
            }
            checkCancelled(d);
            total += n;
            if (length > 0) {
                progress = (float) Math.min(1.0, (double) total / (double) length);
            }
            if (nativeOnDataReceived(d.nativeRequest, buffer, n, progress) == 0) {
                throw new Outcome(STATUS_FAILED, 0);
            }
        }
        if (length >= 0 && total != length) {
            throw new Outcome(STATUS_FAILED, 0);
        }
        checkCancelled(d);
        if (progress < 1f && nativeOnProgress(d.nativeRequest, 1f) == 0) {
            throw new Outcome(STATUS_FAILED, 0);
        }
    }

    private static ThreadFactory daemonThreads(String name) {
        AtomicInteger count = new AtomicInteger();
        return r -> {
            Thread t = new Thread(r, name + "-" + count.incrementAndGet());
            t.setDaemon(true);
            return t;
        };
    }
}
