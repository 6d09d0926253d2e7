package com.nuvrel.kelvo.test;

import java.io.IOException;
import java.io.InputStream;
import java.net.HttpURLConnection;
import java.net.URL;
import java.nio.ByteBuffer;
import java.nio.channels.Channels;
import java.nio.channels.FileChannel;
import java.nio.channels.ReadableByteChannel;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.Arrays;

/**
 * The downloader's http:// path fetching files by itself, one after the
 * other: the same connection settings and 64 KiB direct buffer, the body kept
 * in a growing array or written to a file in Java. The baseline of the
 * story-prepare benchmark.
 */
public final class HttpFetch {
    private HttpFetch() {
    }

    /** Fetches every address in turn (into memory where target is null); bytes in all, or -1. */
    public static long fetchAll(String[] urls, String[] targets) {
        long total = 0;
        for (int i = 0; i < urls.length; ++i) {
            long n = fetch(urls[i], targets[i]);
            if (n < 0) {
                return -1;
            }
            total += n;
        }
        return total;
    }

    private static long fetch(String address, String target) {
        ByteBuffer buffer = ByteBuffer.allocateDirect(64 * 1024);
        byte[] memory = new byte[128];
        long total = 0;
        HttpURLConnection c = null;
        try {
            c = (HttpURLConnection) new URL(address).openConnection();
            c.setConnectTimeout(10_000);
            c.setReadTimeout(30_000);
            c.setUseCaches(false);
            if (c.getResponseCode() != 200) {
                return -1;
            }
            try (InputStream in = c.getInputStream(); ReadableByteChannel channel = Channels.newChannel(in);
                 FileChannel out = target == null ? null : FileChannel.open(Path.of(target),
                         StandardOpenOption.WRITE, StandardOpenOption.CREATE, StandardOpenOption.TRUNCATE_EXISTING)) {
                while (true) {
                    buffer.clear();
                    int n = channel.read(buffer);
                    if (n < 0) {
                        break;
                    }
                    buffer.flip();
                    if (out != null) {
                        while (buffer.hasRemaining()) {
                            out.write(buffer);
                        }
                    } else {
                        if (total + n + 1 > memory.length) {
                            memory = Arrays.copyOf(memory, Integer.highestOneBit((int) (total + n + 1)) * 2);
                        }
                        buffer.get(memory, (int) total, n);
                    }
                    total += n;
                }
            }
        } catch (IOException | RuntimeException e) {
            return -1;
        } finally {
            if (c != null) {
                c.disconnect();
            }
        }
        return total;
    }
}
