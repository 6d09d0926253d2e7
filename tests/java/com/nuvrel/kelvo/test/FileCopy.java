package com.nuvrel.kelvo.test;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;

/**
 * The downloader's file:// path copying a file by itself: the same 64 KiB
 * direct buffer filled from a FileChannel, written to a FileChannel in Java.
 * The baseline of the file-download benchmark.
 */
public final class FileCopy {
    private FileCopy() {
    }

    /** Bytes copied, or -1 on failure. */
    public static long copy(String source, String target) {
        ByteBuffer buffer = ByteBuffer.allocateDirect(64 * 1024);
        long total = 0;
        try (FileChannel in = FileChannel.open(Path.of(source), StandardOpenOption.READ);
             FileChannel out = FileChannel.open(Path.of(target), StandardOpenOption.WRITE,
                     StandardOpenOption.CREATE, StandardOpenOption.TRUNCATE_EXISTING)) {
            while (true) {
                buffer.clear();
                int n = in.read(buffer);
                if (n < 0) {
                    break;
                }
                buffer.flip();
                while (buffer.hasRemaining()) {
                    out.write(buffer);
                }
                total += n;
            }
        } catch (IOException e) {
            return -1;
        }
        return total;
    }
}
