package com.nuvrel.kelvo.host;

import java.awt.image.BufferedImage;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.file.Path;
import javax.imageio.ImageIO;

/** Writes frames read back from GL as PNG files (javax.imageio, headless). */
public final class FrameWriter {
    private FrameWriter() {
    }

    /**
     * Writes width x height RGBA bytes, bottom row first as GL reads them, as
     * an opaque PNG (top row first, as a screen shows it).
     */
    public static void writePng(ByteBuffer rgba, int width, int height, Path file) throws IOException {
        BufferedImage image = new BufferedImage(width, height, BufferedImage.TYPE_INT_RGB);
        int[] row = new int[width];
        for (int y = 0; y < height; ++y) {
            int base = (height - 1 - y) * width * 4;
            for (int x = 0; x < width; ++x) {
                int p = base + x * 4;
                int r = rgba.get(p) & 0xff;
                int g = rgba.get(p + 1) & 0xff;
                int b = rgba.get(p + 2) & 0xff;
                row[x] = (r << 16) | (g << 8) | b;
            }
            image.setRGB(0, y, width, 1, row, 0, width);
        }
        if (!ImageIO.write(image, "png", file.toFile())) {
            throw new IOException("no PNG writer");
        }
    }

    /** The size of a PNG file, as {width, height}. */
    public static int[] pngSize(Path file) throws IOException {
        BufferedImage image = ImageIO.read(file.toFile());
        if (image == null) {
            throw new IOException(file + " is not an image");
        }
        return new int[] {image.getWidth(), image.getHeight()};
    }
}
