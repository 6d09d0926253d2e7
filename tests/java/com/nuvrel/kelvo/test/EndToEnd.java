package com.nuvrel.kelvo.test;

import com.nuvrel.android.kelvo.common.NativeV2;
import com.nuvrel.kelvo.host.DesktopHost;
import com.nuvrel.kelvo.host.FrameWriter;
import com.nuvrel.kelvo.host.GlContext;
import com.nuvrel.kelvo.host.StateReporter;
import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpServer;
import java.io.IOException;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Comparator;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;

/**
 * The engine on the real JVM path, as the app drives it: the device probe the
 * desktop host runs at start, then the demo story served over HTTP by a server
 * of this test, prepared from a configuration whose first manifest asks for a
 * graphics capability (only the probe has it before the first play) and whose
 * second the server does not have, played, paused, touched, stopped, played again,
 * cleared, a failing prepare, and the unload. The story's chunk holds only
 * story/ files: the engine's own shaders come from the host's asset package.
 * Run by CTest with the java
 * launcher and -Xcheck:jni; exit status 0 when every check held.
 *
 *   EndToEnd --library LIBKELVO --gl-helper LIBHELPER --demo DEMO_BUILD_DIR
 */
public final class EndToEnd {
    private static final int WIDTH = 320;
    private static final int HEIGHT = 240;

    private int failures;
    private int frameIndex;
    private final ByteBuffer pixels = ByteBuffer.allocateDirect(WIDTH * HEIGHT * 4).order(ByteOrder.nativeOrder());
    private Path frames;

    public static void main(String[] args) throws Exception {
        System.setProperty("java.awt.headless", "true");
        String library = null;
        String helper = null;
        String demo = null;
        for (int i = 0; i + 1 < args.length; i += 2) {
            switch (args[i]) {
                case "--library":
                    library = args[i + 1];
                    break;
                case "--gl-helper":
                    helper = args[i + 1];
                    break;
                case "--demo":
                    demo = args[i + 1];
                    break;
                default:
                    throw new IllegalArgumentException(args[i]);
            }
        }
        if (library == null || helper == null || demo == null) {
            System.err.println("usage: EndToEnd --library LIBKELVO --gl-helper LIBHELPER --demo DEMO_BUILD_DIR");
            System.exit(2);
        }
        int failures = new EndToEnd().run(Path.of(library), Path.of(helper), Path.of(demo));
        System.out.println(failures == 0 ? "end to end: passed" : "end to end: " + failures + " check(s) failed");
        System.exit(failures == 0 ? 0 : 1);
    }

    private void check(boolean ok, String what) {
        if (!ok) {
            ++failures;
            System.out.println("FAILED: " + what);
        }
    }

    private void checkEquals(Object expected, Object actual, String what) {
        check(expected.equals(actual), what + ": expected " + expected + ", got " + actual);
    }

    /** Serves the demo's manifest and chunk; everything else is 404. */
    private static HttpServer serve(Path demo) throws IOException {
        HttpServer server = HttpServer.create(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), 0);
        server.createContext("/", (HttpExchange exchange) -> {
            String name = exchange.getRequestURI().getPath().substring(1);
            Path file = demo.resolve(name);
            boolean known = name.equals("manifest.xml") || name.equals("archive_000.zip");
            byte[] body = known && Files.isRegularFile(file) ? Files.readAllBytes(file) : null;
            if (body == null) {
                exchange.sendResponseHeaders(404, -1);
            } else {
                exchange.sendResponseHeaders(200, body.length);
                try (OutputStream out = exchange.getResponseBody()) {
                    out.write(body);
                }
            }
            exchange.close();
        });
        server.start();
        return server;
    }

    private void draw(int count, String when) throws IOException {
        for (int i = 0; i < count; ++i) {
            check(NativeV2.drawWindow(), "drawWindow " + when);
            GlContext.swapBuffers();
            pixels.clear();
            check(GlContext.readPixels(pixels), "frame read back " + when + ": " + GlContext.lastError());
            Path file = frames.resolve(String.format("frame_%05d.png", frameIndex++));
            FrameWriter.writePng(pixels, WIDTH, HEIGHT, file);
            int[] size = FrameWriter.pngSize(file);
            check(size[0] == WIDTH && size[1] == HEIGHT, file + " is " + size[0] + "x" + size[1]);
        }
    }

    /** A number of persist.lua's DemoPersist table, or -1. */
    private static long field(String persist, String name) {
        Matcher m = Pattern.compile("\\b" + name + " = (-?[0-9.]+)").matcher(persist);
        return m.find() ? Math.round(Double.parseDouble(m.group(1))) : -1;
    }

    /** The chunk's entries outside story/. */
    private static List<String> notStoryEntries(Path chunk) throws IOException {
        try (ZipFile zip = new ZipFile(chunk.toFile())) {
            return zip.stream().map(ZipEntry::getName).filter(n -> !n.startsWith("story/")).toList();
        }
    }

    private int run(Path library, Path helper, Path demo) throws Exception {
        checkEquals(List.of(), notStoryEntries(demo.resolve("archive_000.zip")), "the chunk's entries outside story/");
        Path root = Files.createTempDirectory("kelvo_end_to_end");
        frames = Files.createDirectories(root.resolve("frames"));
        HttpServer server = serve(demo);
        String base = "http://127.0.0.1:" + server.getAddress().getPort() + "/";
        try {
            GlContext.load(helper.toAbsolutePath().toString());
            GlContext.changeDirectory(root.toString());
            System.load(library.toAbsolutePath().toString());
            check(GlContext.create(WIDTH, HEIGHT), "GL context: " + GlContext.lastError());
            play(root, base);
            GlContext.destroy();
        } finally {
            server.stop(0);
            try (Stream<Path> walk = Files.walk(root)) {
                walk.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
            }
        }
        return failures;
    }

    private void play(Path root, String base) throws Exception {
        StateReporter reports = new StateReporter(System.out);
        android.content.Context context = new android.content.Context();
        check(DesktopHost.probeDevice(context, WIDTH, HEIGHT, "test", 1), "the device probe");
        check(NativeV2.loadKelvo("test", 1, context, reports, 2, root.toString(), "one", "two", root.toString()),
                "loadKelvo");

        // The graphics filter holds only when the probe filled the graphics
        // capabilities; otherwise the second manifest, which is missing, fails
        // the prepare.
        Path config = root.resolve("config.xml");
        Files.writeString(config, "<StoryConfig><Manifests><Filter URL=\"" + base + "manifest.xml\">"
                + "<Param Name=\"GRAPHICS_MAX_TEXTURE_SIZE\" Min=\"1\"/></Filter>"
                + "<Filter URL=\"" + base + "fallback.xml\"/></Manifests></StoryConfig>\n", StandardCharsets.UTF_8);
        Path out = Files.createDirectories(root.resolve("out"));
        String words = "-storyConfig file://" + config + " -package story -root " + out;
        check(NativeV2.prepareStory("", words, 0L), "prepareStory");
        StateReporter.Report ready = reports.waitFor(0, 30, TimeUnit.SECONDS, 2, 0);
        check(ready != null && ready.code == 2 && ready.sub == 0 && ready.message.equals(""),
                "(2, 0, \"\") after prepare, got " + ready);
        check(NativeV2.isPlayerReady(), "ready");
        check(NativeV2.drawWindow(), "drawWindow while ready is true");

        NativeV2.reshapeWindow(0, 0, WIDTH, HEIGHT);
        check(NativeV2.playStory(), "playStory");
        check(NativeV2.isPlayerPlaying(), "playing");
        draw(10, "while playing");
        check(NativeV2.pauseStory(), "pauseStory");
        check(NativeV2.isPlayerPaused(), "paused");
        draw(3, "while paused");
        check(NativeV2.resumeStory(), "resumeStory");
        draw(5, "after resume");
        check(NativeV2.onTouchDown(1, 1234, 10.5f, 20.5f), "a touch while playing is taken");
        check(NativeV2.stopStory(), "stopStory");
        check(NativeV2.isPlayerReady(), "ready after stop");
        String persist = Files.readString(out.resolve("persist.lua"));
        checkEquals(1L, field(persist, "plays"), "plays after the first stop");
        checkEquals(18L, field(persist, "updates"), "updates of the first play");
        checkEquals((long) WIDTH, field(persist, "width"), "width the script saw");
        checkEquals((long) HEIGHT, field(persist, "height"), "height the script saw");
        check(persist.contains("touch = { pointer = 1, x = 10.5, y = 20.5, time = 1234, phase = 0 }"),
                "the touch in " + persist);

        NativeV2.reshapeWindow(0, 0, WIDTH, HEIGHT);
        check(NativeV2.playStory(), "second playStory");
        draw(5, "in the second play");
        check(NativeV2.stopStory(), "second stopStory");
        persist = Files.readString(out.resolve("persist.lua"));
        checkEquals(2L, field(persist, "plays"), "plays after the second stop");
        checkEquals(5L, field(persist, "updates"), "updates of the second play");

        int before = reports.count();
        check(NativeV2.clearStory(), "clearStory");
        check(NativeV2.isPlayerIdle(), "idle after clear");
        checkEquals(before, reports.count(), "reports sent by clear");

        // A manifest the server does not have.
        int mark = reports.count();
        check(NativeV2.prepareStory("", "-manifest " + base + "missing.xml -package story -root " + out, 0L),
                "prepare of a missing manifest");
        StateReporter.Report failed = reports.waitFor(mark, 30, TimeUnit.SECONDS, 0);
        check(failed != null, "(0, 0, \"\") after a failing prepare");
        List<StateReporter.Report> all = reports.reports();
        int n = all.size();
        check(n - mark >= 2, "at least two reports of the failing prepare");
        if (n - mark >= 2) {
            checkEquals("(10, 1, \"Failed to initialize the application\")", all.get(n - 2).toString(),
                    "second-to-last report");
            checkEquals("(0, 0, \"\")", all.get(n - 1).toString(), "last report");
        }
        check(NativeV2.isPlayerIdle(), "idle after the failing prepare");

        NativeV2.unloadKelvo();
        check(!NativeV2.drawWindow() && !NativeV2.playStory() && !NativeV2.isPlayerIdle()
                && NativeV2.getPlayerState() == 0 && NativeV2.getVersionString() == null
                && !NativeV2.onTouchDown(1, 1, 1, 1) && NativeV2.getCompatibleManifest("<StoryConfig/>") == null
                && !NativeV2.prepareStory("", "", 0L), "every call after unload answers its unbound value");
        checkEquals(23, frameIndex, "frames written");
    }
}
