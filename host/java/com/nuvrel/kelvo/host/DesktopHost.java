package com.nuvrel.kelvo.host;

import com.nuvrel.android.kelvo.common.NativeV2;
import com.nuvrel.android.orvanestories.api.OVNative;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * The desktop host: does on one thread what the Android app does on its GL
 * thread. It loads libkelvo.so, makes a GL context current through its native
 * helper, probes the device once on a surface of its window's size (as an
 * Android host does at start-up, so the first prepare sees the graphics
 * capabilities), loads the engine, prepares a story, waits until it is ready,
 * reshapes, plays, draws one frame after another (each written as a PNG),
 * then stops, clears and unloads. Frames are paced at --fps, with one fixed
 * story step each, and --touch puts a finger down around chosen frames. Every onStoryState report goes to standard
 * output; the engine's own log goes to standard error.
 *
 * Exit status: 0 when every frame was drawn, 1 when loading, preparing,
 * playing or drawing failed, 2 for bad arguments.
 */
public final class DesktopHost {
    static final int API_VERSION = 2;

    private final PrintStream out = System.out;
    private final PrintStream err = System.err;

    private String library;
    private String glHelper;
    private String demoConfig;
    private String story;
    private int frames = 60;
    private boolean framesGiven;
    private int fps = 30;
    private final TouchPlan touches = new TouchPlan();
    private int width = 1280;
    private int height = 720;
    private String outDir = "play-out";
    private final List<String> extraWords = new ArrayList<>();
    private String sensors;
    private int timeoutSeconds = 60;

    public static void main(String[] args) {
        System.setProperty("java.awt.headless", "true");
        DesktopHost host = new DesktopHost();
        int status;
        try {
            status = host.parse(args) ? host.run() : 2;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            status = 1;
        }
        System.exit(status);
    }

    private static void usage(PrintStream err) {
        err.println("usage: DesktopHost --library LIBKELVO --gl-helper LIBHELPER [--demo-config FILE] [STORY]");
        err.println("       [--frames N] [--size WxH] [--out DIR] [--args \"WORDS\"] [--sensors FILE]");
        err.println("       [--timeout SECONDS] [--fps N] [--touch F:X,Y|none]...");
    }

    private boolean parse(String[] args) {
        try {
            for (int i = 0; i < args.length; ++i) {
                String a = args[i];
                switch (a) {
                    case "--library":
                        library = args[++i];
                        break;
                    case "--gl-helper":
                        glHelper = args[++i];
                        break;
                    case "--demo-config":
                        demoConfig = args[++i];
                        break;
                    case "--frames":
                        frames = Integer.parseInt(args[++i]);
                        framesGiven = true;
                        break;
                    case "--fps":
                        fps = Integer.parseInt(args[++i]);
                        break;
                    case "--touch":
                        touches.add(args[++i]);
                        break;
                    case "--size": {
                        String[] parts = args[++i].toLowerCase(java.util.Locale.ROOT).split("x");
                        if (parts.length != 2) {
                            throw new IllegalArgumentException("--size takes WxH");
                        }
                        width = Integer.parseInt(parts[0]);
                        height = Integer.parseInt(parts[1]);
                        break;
                    }
                    case "--out":
                        outDir = args[++i];
                        break;
                    case "--args":
                        for (String w : args[++i].trim().split("\\s+")) {
                            if (!w.isEmpty()) {
                                extraWords.add(w);
                            }
                        }
                        break;
                    case "--sensors":
                        sensors = args[++i];
                        break;
                    case "--timeout":
                        timeoutSeconds = Integer.parseInt(args[++i]);
                        break;
                    default:
                        if (a.startsWith("--") || story != null) {
                            throw new IllegalArgumentException("unexpected argument " + a);
                        }
                        story = a;
                        break;
                }
            }
        } catch (ArrayIndexOutOfBoundsException e) {
            err.println("kelvo play: an option is missing its value");
            usage(err);
            return false;
        } catch (IllegalArgumentException e) {
            err.println("kelvo play: " + e.getMessage());
            usage(err);
            return false;
        }
        if (library == null || glHelper == null || (story == null && demoConfig == null)) {
            usage(err);
            return false;
        }
        if (frames < 0 || width <= 0 || height <= 0 || timeoutSeconds <= 0) {
            err.println("kelvo play: frames, size and time-out must be positive");
            usage(err);
            return false;
        }
        if (fps < 0 || fps > 240) {
            err.println("kelvo play: --fps takes 0 to 240, not " + fps);
            usage(err);
            return false;
        }
        if (story == null) {
            demoDefaults();
        }
        String touchError = touches.check(frames, width, height);
        if (touchError != null) {
            err.println("kelvo play: " + touchError);
            usage(err);
            return false;
        }
        return true;
    }

    /**
     * The demo's own play, each part replaced by its option: 150 frames, the
     * head movement of its sensor stream, and a touch at the window's centre
     * half-way through (none in a shorter play).
     */
    private void demoDefaults() {
        if (!framesGiven) {
            frames = 150;
        }
        if (sensors == null) {
            Path stream = Path.of(demoConfig).toAbsolutePath().getParent().resolve("sensors.csv");
            if (Files.isRegularFile(stream)) {
                sensors = stream.toString();
            }
        }
        if (!touches.isGiven() && frames > 75) {
            touches.addDefault(75, width / 2.0f, height / 2.0f);
        }
    }

    /** A touch's time: its frame's story time in milliseconds (the frame number at --fps 0). */
    public static long touchTimeMs(int frame, int fps) {
        return fps == 0 ? frame : (long) frame * 1000L / fps;
    }

    /** The prepare command line: the story word, the package, the root, then the user's words. */
    static String commandLine(StoryLocation location, Path out, List<String> extraWords, int fps) {
        List<String> words = new ArrayList<>();
        words.add(location.optionWord());
        words.add(location.url);
        if (location.isXml() && !extraWords.contains("-package")) {
            words.add("-package");
            words.add("story");
        }
        words.add("-root");
        words.add(out.toString());
        // One fixed step a frame, so story time follows the frames; the user's own step wins.
        if (fps > 0 && !extraWords.contains("-fixedtimestep")) {
            words.add("-fixedtimestep");
            words.add(String.format(java.util.Locale.ROOT, "%.6f", 1000.0 / fps));
        }
        words.addAll(extraWords);
        return String.join(" ", words);
    }

    private int run() throws InterruptedException {
        Path outPath = Path.of(outDir).toAbsolutePath().normalize();
        try {
            Files.createDirectories(outPath);
        } catch (IOException e) {
            err.println("kelvo play: cannot create " + outPath + ": " + e.getMessage());
            return 1;
        }
        StoryLocation location = StoryLocation.resolve(story != null ? story : demoConfig);
        String words = commandLine(location, outPath, extraWords, fps);

        GlContext.load(Path.of(glHelper).toAbsolutePath().toString());
        if (sensors != null) {
            GlContext.setEnvironment("KELVO_SENSOR_STREAM", Path.of(sensors).toAbsolutePath().toString());
        }
        // The mix goes to sound.wav beside the frames, paced by the story's time.
        GlContext.setEnvironment("KELVO_AUDIO_WAV", outPath.resolve("sound.wav").toString());
        GlContext.setEnvironment("KELVO_AUDIO_PACE", "story");
        String libraryPath = Path.of(library).toAbsolutePath().toString();
        // Every path is absolute from here on: the engine's "log.txt" lands in the output folder.
        GlContext.changeDirectory(outPath.toString());
        System.load(libraryPath);
        if (!GlContext.create(width, height)) {
            err.println("kelvo play: no GL context: " + GlContext.lastError());
            return 1;
        }

        out.println("kelvo play: " + (story != null ? story : "the demo story") + ", " + frames + " frames of "
                + width + "x" + height + (fps > 0 ? " at " + fps + " frames a second" : " as fast as it draws")
                + " into " + outPath);
        out.println("kelvo play: prepare " + words);
        StateReporter reporter = new StateReporter(this.out);
        String libraryDir = Path.of(libraryPath).getParent().toString();
        android.content.Context context = new android.content.Context();
        if (!probeDevice(context, width, height, "desktop", 1)) {
            err.println("kelvo play: the device probe did not run");
        }
        if (!NativeV2.loadKelvo("desktop", 1, context, reporter, API_VERSION, libraryDir, "desktop",
                "desktop", outPath.toString())) {
            err.println("kelvo play: the engine did not load");
            GlContext.destroy();
            return 1;
        }
        int status = play(reporter, words, outPath);
        NativeV2.stopStory();
        NativeV2.clearStory();
        NativeV2.unloadKelvo();
        GlContext.destroy();
        return status;
    }

    /**
     * The device probe an Android host runs once at start, before the engine
     * loads: OVNative.nInitialize with a surface of the window's size, on
     * which the probe makes a context of its own to read the graphics
     * capabilities. The surface is the host's to release afterwards.
     */
    public static boolean probeDevice(Object context, int width, int height, String versionName, int versionCode) {
        android.graphics.SurfaceTexture texture = new android.graphics.SurfaceTexture(0);
        texture.setDefaultBufferSize(width, height);
        android.view.Surface surface = new android.view.Surface(texture);
        try {
            return OVNative.nInitialize(context, surface, versionName, versionCode);
        } finally {
            surface.release();
            texture.release();
        }
    }

    private int play(StateReporter reporter, String words, Path out) throws InterruptedException {
        int mark = reporter.count();
        NativeV2.prepareStory("", words, 0L);
        StateReporter.Report done = reporter.waitFor(mark, timeoutSeconds, TimeUnit.SECONDS, 2, 0);
        if (done == null) {
            err.println("kelvo play: the story was not ready within " + timeoutSeconds + " s");
            return 1;
        }
        if (done.code == 0) {
            err.println("kelvo play: the story did not prepare");
            return 1;
        }
        NativeV2.reshapeWindow(0, 0, width, height);
        NativeV2.playStory();
        if (!NativeV2.isPlayerPlaying()) {
            err.println("kelvo play: the story did not start playing");
            return 1;
        }
        ByteBuffer pixels = ByteBuffer.allocateDirect(width * height * 4).order(ByteOrder.nativeOrder());
        int drawn = 0;
        FramePacer pacer = new FramePacer(fps);
        for (int i = 0; i < frames; ++i) {
            pacer.awaitFrame(i);
            List<TouchPlan.Touch> touchesNow = touches.at(i);
            for (TouchPlan.Touch t : touchesNow) {
                NativeV2.onTouchDown(0, touchTimeMs(i, fps), t.x, t.y);
            }
            if (!NativeV2.drawWindow()) {
                err.println("kelvo play: frame " + i + " was not drawn");
                break;
            }
            GlContext.swapBuffers();
            SoundPacer.pull();
            pixels.clear();
            if (!GlContext.readPixels(pixels)) {
                err.println("kelvo play: frame " + i + " could not be read: " + GlContext.lastError());
                break;
            }
            Path file = out.resolve(String.format("frame_%05d.png", i));
            try {
                FrameWriter.writePng(pixels, width, height, file);
            } catch (IOException e) {
                err.println("kelvo play: cannot write " + file + ": " + e.getMessage());
                break;
            }
            for (TouchPlan.Touch t : touchesNow) {
                NativeV2.onTouchUp(0, touchTimeMs(i, fps), t.x, t.y);
            }
            ++drawn;
            if (drawn % 10 == 0 || drawn == frames) {
                this.out.println("kelvo play: " + drawn + "/" + frames + " frames");
            }
        }
        if (drawn != frames) {
            return 1;
        }
        this.out.println("kelvo play: " + drawn + " frames written to " + out);
        return 0;
    }
}
