package com.nuvrel.kelvo.test;

import java.awt.image.BufferedImage;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.imageio.ImageIO;

/**
 * The demo story end to end: the desktop host plays it with its own defaults
 * (150 frames at 30 a second, its sensor stream, a touch at frame 75) at
 * 320 x 240, and the frames and the sound are checked against values this
 * program computes from the demo's layout.lua and a few fixed facts (the
 * fixed step of 33333 microseconds, the desktop's 48000 Hz output in 11
 * buffers of 544 frames, and a field of view that spans the window's height).
 *
 *   DemoCheck --java JAVA --host-jar JAR --library LIBKELVO --gl-helper LIBHELPER
 *             --demo-config CONFIG --layout LAYOUT_LUA --work DIR [--es2]
 */
public final class DemoCheck {
    static final int WIDTH = 320;
    static final int HEIGHT = 240;
    static final int FRAMES = 150;
    static final double STEP = 0.033333; // seconds of story time a frame
    static final int RATE = 48000;
    static final int BLOCK = 544;
    static final int BUFFERS = 11;
    static final double HEAD_YAW = 20.0; // degrees to the left once the turn is over

    private int failures;
    private final List<String> host = new ArrayList<>();
    private Path work;
    private Map<String, double[]> layout;
    private boolean es2;

    public static void main(String[] args) throws Exception {
        DemoCheck check = new DemoCheck();
        check.parse(args);
        check.run();
        System.out.println(check.failures == 0 ? "demo: all checks passed" : "demo: " + check.failures + " checks failed");
        System.exit(check.failures == 0 ? 0 : 1);
    }

    private void parse(String[] args) throws IOException {
        String java = null, jar = null, library = null, helper = null, config = null, layoutFile = null;
        for (int i = 0; i < args.length; ++i) {
            switch (args[i]) {
                case "--java": java = args[++i]; break;
                case "--host-jar": jar = args[++i]; break;
                case "--library": library = args[++i]; break;
                case "--gl-helper": helper = args[++i]; break;
                case "--demo-config": config = args[++i]; break;
                case "--layout": layoutFile = args[++i]; break;
                case "--work": work = Path.of(args[++i]); break;
                case "--es2": es2 = true; break;
                default: throw new IllegalArgumentException(args[i]);
            }
        }
        host.addAll(Arrays.asList(java, "-Djava.awt.headless=true", "-cp", jar, "com.nuvrel.kelvo.host.DesktopHost",
                "--library", library, "--gl-helper", helper, "--demo-config", config, "--size", WIDTH + "x" + HEIGHT));
        layout = readLayout(Files.readString(Path.of(layoutFile), StandardCharsets.UTF_8));
    }

    /** Every "name = number" and "name = { numbers }" of layout.lua. */
    static Map<String, double[]> readLayout(String text) {
        Map<String, double[]> out = new HashMap<>();
        Matcher m = Pattern.compile("(?m)^\\s*(\\w+)\\s*=\\s*(\\{([^}]*)\\}|(-?[0-9.]+))").matcher(text);
        while (m.find()) {
            String values = m.group(3) != null ? m.group(3) : m.group(4);
            String[] parts = values.trim().split("\\s*,\\s*");
            List<Double> numbers = new ArrayList<>();
            for (String p : parts) {
                if (!p.isEmpty()) {
                    numbers.add(Double.parseDouble(p));
                }
            }
            double[] v = new double[numbers.size()];
            for (int i = 0; i < v.length; ++i) {
                v[i] = numbers.get(i);
            }
            out.put(m.group(1), v);
        }
        return out;
    }

    private double[] v(String name) {
        double[] value = layout.get(name);
        if (value == null) {
            throw new IllegalStateException("layout.lua has no " + name);
        }
        return value;
    }

    private double n(String name) {
        return v(name)[0];
    }

    private void check(boolean ok, String what) {
        if (!ok) {
            ++failures;
            System.out.println("FAILED: " + what);
        }
    }

    private int play(Path out, String... args) throws IOException, InterruptedException {
        List<String> command = new ArrayList<>(host);
        command.add("--out");
        command.add(out.toString());
        command.addAll(Arrays.asList(args));
        ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
        if (es2) {
            builder.environment().put("MESA_GLES_VERSION_OVERRIDE", "2.0");
        }
        Path log = out.resolveSibling(out.getFileName() + ".log");
        builder.redirectOutput(log.toFile());
        Process process = builder.start();
        if (!process.waitFor(280, TimeUnit.SECONDS)) {
            process.destroyForcibly();
            System.out.println(Files.readString(log));
            return -1;
        }
        int status = process.exitValue();
        String text = Files.readString(log);
        int firstFrames = text.split("onStoryState\\(4, ", -1).length - 1;
        check(firstFrames == 1, "one first-frame report a play, not " + firstFrames + ":\n" + text);
        if (status != 0) {
            System.out.println(text);
        }
        return status;
    }

    private void run() throws Exception {
        Path out = work.resolve(es2 ? "es2" : "es3");
        int status = play(out);
        check(status == 0, "the demo exits " + status);
        BufferedImage[] frames = new BufferedImage[FRAMES];
        for (int i = 0; i < FRAMES; ++i) {
            Path file = out.resolve(String.format("frame_%05d.png", i));
            frames[i] = Files.isRegularFile(file) ? ImageIO.read(file.toFile()) : null;
            check(frames[i] != null && frames[i].getWidth() == WIDTH && frames[i].getHeight() == HEIGHT,
                    file + " is a " + WIDTH + "x" + HEIGHT + " picture");
        }
        check(!Files.exists(out.resolve(String.format("frame_%05d.png", FRAMES))), "no frame past the last");
        String persist = readOr(out.resolve("persist.lua"));
        check(persist.contains("plays = 1,") && persist.contains("state = \"lit\"") && persist.contains("touches = 1,"),
                "one play, lit, one touch: " + persist);
        if (failures != 0) {
            return;
        }
        checkCorners(frames);
        checkBar(frames);
        checkParticles(frames);
        checkFlipbook(frames);
        if (!es2) {
            checkSound(Files.readAllBytes(out.resolve("sound.wav")));
        }

        // Played again into the same folder: it starts lit.
        status = play(out, "--frames", "5", "--touch", "none");
        check(status == 0, "the second play exits " + status);
        BufferedImage first = ImageIO.read(out.resolve("frame_00000.png").toFile());
        checkCorner(first, tinted(v("litClear")), 1, "frame 0 of the second play");
        persist = readOr(out.resolve("persist.lua"));
        check(persist.contains("plays = 2,") && persist.contains("state = \"lit\""), "two plays, lit: " + persist);
    }

    private static String readOr(Path file) throws IOException {
        return Files.isRegularFile(file) ? Files.readString(file) : "";
    }

    // Colours: a source colour times the tint, as 8-bit channels.
    private int[] tinted(double[] colour) {
        double[] tint = v("tint");
        int[] out = new int[3];
        for (int c = 0; c < 3; ++c) {
            out[c] = (int) Math.round(colour[c] * tint[c] * 255.0);
        }
        return out;
    }

    private static int[] rgb(BufferedImage image, int x, int y) {
        int p = image.getRGB(x, y);
        return new int[] {(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF};
    }

    private static boolean near(int[] a, int[] b, int tolerance) {
        for (int c = 0; c < 3; ++c) {
            if (Math.abs(a[c] - b[c]) > tolerance) {
                return false;
            }
        }
        return true;
    }

    private void checkCorner(BufferedImage image, int[] want, int tolerance, String what) {
        final int size = 12;
        int[][] starts = {{0, 0}, {WIDTH - size, 0}, {0, HEIGHT - size}, {WIDTH - size, HEIGHT - size}};
        for (int[] s : starts) {
            for (int y = s[1]; y < s[1] + size; ++y) {
                for (int x = s[0]; x < s[0] + size; ++x) {
                    int[] got = rgb(image, x, y);
                    if (!near(got, want, tolerance)) {
                        check(false, what + ": pixel (" + x + ", " + y + ") is " + Arrays.toString(got) + ", not "
                                + Arrays.toString(want));
                        return;
                    }
                }
            }
        }
    }

    private void checkCorners(BufferedImage[] frames) {
        int[] idle = tinted(v("idleClear"));
        int[] lit = tinted(v("litClear"));
        for (int f : new int[] {30, 60, 74}) {
            checkCorner(frames[f], idle, 1, "frame " + f + " idle");
        }
        for (int f : new int[] {76, 90, 149}) {
            checkCorner(frames[f], lit, 1, "frame " + f + " lit");
        }
    }

    /** A world point on screen, the head turned by yaw degrees to the left. */
    double[] project(double[] p, double yawDegrees) {
        double yaw = Math.toRadians(yawDegrees);
        // Camera space: the inverse of the turn about +Y.
        double cx = Math.cos(yaw) * p[0] - Math.sin(yaw) * p[2];
        double cz = Math.sin(yaw) * p[0] + Math.cos(yaw) * p[2];
        double cy = p[1];
        double t = Math.tan(Math.toRadians(n("fov")) / 2.0);
        double aspect = (double) WIDTH / HEIGHT;
        double ndcX = (cx / -cz) / (t * aspect);
        double ndcY = (cy / -cz) / t;
        return new double[] {(ndcX + 1.0) * 0.5 * WIDTH, (1.0 - ndcY) * 0.5 * HEIGHT};
    }

    private static double[] add(double[] a, double[] b) {
        return new double[] {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
    }

    /** Pixels of one colour (within tolerance), as {x, y} pairs. */
    private static List<int[]> pixelsOf(BufferedImage image, int[] colour, int tolerance) {
        List<int[]> out = new ArrayList<>();
        for (int y = 0; y < HEIGHT; ++y) {
            for (int x = 0; x < WIDTH; ++x) {
                if (near(rgb(image, x, y), colour, tolerance)) {
                    out.add(new int[] {x, y});
                }
            }
        }
        return out;
    }

    private double[] barTip(double degrees) {
        double bone = n("barBone");
        double a = Math.toRadians(degrees);
        double[] joint = add(v("barRoot"), new double[] {bone, 0, 0});
        return add(joint, new double[] {bone * Math.cos(a), bone * Math.sin(a), 0});
    }

    private void checkTip(BufferedImage image, int frame, double[] want, double tolerance) {
        int[] colour = tinted(v("barColor"));
        double[] root = project(v("barRoot"), HEAD_YAW);
        double[] best = null;
        double bestDistance = -1;
        for (int[] p : pixelsOf(image, colour, 2)) {
            double d = Math.hypot(p[0] + 0.5 - root[0], p[1] + 0.5 - root[1]);
            if (d > bestDistance) {
                bestDistance = d;
                best = new double[] {p[0] + 0.5, p[1] + 0.5};
            }
        }
        if (best == null) {
            check(false, "frame " + frame + " shows no bar");
            return;
        }
        double off = Math.hypot(best[0] - want[0], best[1] - want[1]);
        check(off <= tolerance, "frame " + frame + ": the bar's tip at (" + best[0] + ", " + best[1] + ") is " + off
                + " pixels from (" + want[0] + ", " + want[1] + ")");
    }

    /** The bend angle at a story time, from the clip's keys (linear between keys is enough in the holds). */
    private double bendAt(double seconds) {
        double[] keys = v("bendKeys");
        double[] angles = v("bendAngles");
        double period = keys[keys.length - 1];
        double t = seconds % period;
        for (int i = 0; i + 1 < keys.length; ++i) {
            if (t >= keys[i] && t <= keys[i + 1]) {
                double u = keys[i + 1] > keys[i] ? (t - keys[i]) / (keys[i + 1] - keys[i]) : 0;
                return angles[i] + u * (angles[i + 1] - angles[i]);
            }
        }
        return angles[angles.length - 1];
    }

    private static double storyTime(int frame) {
        return (frame + 1) * STEP; // the timer ticks before each update
    }

    private void checkBar(BufferedImage[] frames) {
        double bent = bendAt(storyTime(40));
        check(bent == v("bendAngles")[2], "frame 40 lies in the bent hold (" + bent + ")");
        check(bendAt(storyTime(62)) == 0, "frame 62 lies in the straight start");
        double[] bentTip = project(barTip(bent), HEAD_YAW);
        checkTip(frames[40], 40, bentTip, 6);
        checkTip(frames[62], 62, project(barTip(0), HEAD_YAW), 6);
        // The next bent hold matches frame 40 closely.
        int[] colour = tinted(v("barColor"));
        List<int[]> a = pixelsOf(frames[40], colour, 2);
        List<int[]> b = pixelsOf(frames[144], colour, 2);
        check(!a.isEmpty() && !b.isEmpty(), "the bar shows at frames 40 and 144");
        if (!a.isEmpty() && !b.isEmpty()) {
            checkTip(frames[144], 144, farthest(a, project(v("barRoot"), HEAD_YAW)), 3);
        }
    }

    private static double[] farthest(List<int[]> pixels, double[] from) {
        double[] best = null;
        double bestDistance = -1;
        for (int[] p : pixels) {
            double d = Math.hypot(p[0] + 0.5 - from[0], p[1] + 0.5 - from[1]);
            if (d > bestDistance) {
                bestDistance = d;
                best = new double[] {p[0] + 0.5, p[1] + 0.5};
            }
        }
        return best;
    }

    private void checkParticles(BufferedImage[] frames) {
        int[] colour = tinted(v("particleColor"));
        check(pixelsOf(frames[5], colour, 2).isEmpty(), "no particles at frame 5");
        double reach = n("particleSpeed") * n("particleLife") + n("particleSize");
        double[] place = v("emitterPlace");
        double minX = Double.MAX_VALUE, maxX = -Double.MAX_VALUE, minY = Double.MAX_VALUE, maxY = -Double.MAX_VALUE;
        for (int dx = -1; dx <= 1; dx += 2) {
            for (int dy = -1; dy <= 1; dy += 2) {
                for (int dz = -1; dz <= 1; dz += 2) {
                    double[] s = project(add(place, new double[] {dx * reach, dy * reach, dz * reach}), HEAD_YAW);
                    minX = Math.min(minX, s[0]);
                    maxX = Math.max(maxX, s[0]);
                    minY = Math.min(minY, s[1]);
                    maxY = Math.max(maxY, s[1]);
                }
            }
        }
        for (int f : new int[] {45, 60}) {
            List<int[]> seen = pixelsOf(frames[f], colour, 2);
            check(!seen.isEmpty(), "particles at frame " + f);
            for (int[] p : seen) {
                if (p[0] < minX - 1 || p[0] > maxX + 1 || p[1] < minY - 1 || p[1] > maxY + 1) {
                    check(false, "frame " + f + ": a particle pixel at (" + p[0] + ", " + p[1]
                            + ") lies outside the emitter's reach");
                    break;
                }
            }
        }
    }

    private void checkFlipbook(BufferedImage[] frames) {
        double[] colours = v("flipbookColors");
        double rate = n("flipbookRate");
        double[] centre = project(v("quadCentre"), HEAD_YAW);
        for (int f : new int[] {37, 52, 67, 82}) {
            int picture = (int) Math.floor(storyTime(f) * rate) % 4;
            double[] c = {colours[picture * 3], colours[picture * 3 + 1], colours[picture * 3 + 2]};
            int[] got = rgb(frames[f], (int) centre[0], (int) centre[1]);
            check(near(got, tinted(c), 2), "frame " + f + ": the quad shows " + Arrays.toString(got) + ", not picture "
                    + picture + " " + Arrays.toString(tinted(c)));
        }
    }

    /** Blocks of the mix: the sum of squares of each channel. */
    private void checkSound(byte[] wav) {
        ByteBuffer b = ByteBuffer.wrap(wav).order(ByteOrder.LITTLE_ENDIAN);
        check(wav.length >= 44 && b.getInt(0) == 0x46464952 && b.getInt(8) == 0x45564157, "sound.wav is RIFF WAVE");
        check(b.getShort(20) == 1 && b.getShort(22) == 2 && b.getInt(24) == RATE && b.getShort(34) == 16,
                "sound.wav is 16-bit stereo PCM at 48000 Hz");
        int blocks = (int) (FRAMES * 33333L * RATE / 1_000_000L / BLOCK);
        check(b.getInt(40) == blocks * BLOCK * 4, "sound.wav holds " + blocks + " blocks, not " + b.getInt(40) / (BLOCK * 4.0));
        if (failures != 0) {
            return;
        }
        double[][] energy = new double[blocks][2];
        for (int k = 0; k < blocks; ++k) {
            for (int i = 0; i < BLOCK; ++i) {
                int at = 44 + (k * BLOCK + i) * 4;
                double l = b.getShort(at);
                double r = b.getShort(at + 2);
                energy[k][0] += l * l;
                energy[k][1] += r * r;
            }
        }
        for (int k = 0; k < BUFFERS; ++k) {
            check(energy[k][0] == 0 && energy[k][1] == 0, "block " + k + " is silent (mixed before the story began)");
        }
        int silentRun = 0;
        for (int k = (int) Math.ceil(0.2 * RATE / BLOCK); k < blocks; ++k) {
            silentRun = energy[k][0] + energy[k][1] == 0 ? silentRun + 1 : 0;
            if (silentRun >= 8) {
                check(false, "8 silent blocks up to block " + k);
                break;
            }
        }
        // Runs of blocks by the emitter's side at their story times.
        int k = BUFFERS;
        int sided = 0;
        while (k < blocks) {
            int side = sideOf(k);
            int end = k;
            double l = 0, r = 0;
            while (end < blocks && sideOf(end) == side) {
                l += energy[end][0];
                r += energy[end][1];
                ++end;
            }
            double db = 10.0 * Math.log10((l + 1) / (r + 1));
            String what = "blocks " + k + " to " + (end - 1) + " (" + db + " dB left over right)";
            sided += side != 0 ? 1 : 0;
            switch (side) {
                case 2: check(db >= 6.0, what + ": the emitter is at the listener's left"); break;
                case -2: check(db <= -6.0, what + ": the emitter is at the listener's right"); break;
                case 1: check(db > 0.0, what + ": the emitter is to the left"); break;
                case -1: check(db < 0.0, what + ": the emitter is to the right"); break;
                default: break;
            }
            k = end;
        }
        check(sided >= 6, "the emitter passes both sides (" + sided + " runs)");
        System.out.println("demo: sound checked over " + sided + " runs of blocks");
    }

    /**
     * The emitter's side for block k: 2 within 30 degrees of the listener's
     * left, -2 of the right, 1 / -1 elsewhere on that side at least 20
     * degrees from ahead and behind, 0 otherwise. Block k is mixed in the
     * pull that completes block k - 11, with the emitter where the update of
     * the frame before that pull put it.
     */
    int sideOf(int k) {
        int frame = 0;
        while ((long) (frame + 1) * 33333L * RATE / 1_000_000L / BLOCK < k - BUFFERS + 1) {
            ++frame;
        }
        double t = storyTime(frame);
        double angle = Math.toDegrees(2 * Math.PI * t / n("orbitPeriod")) % 360.0; // 0 ahead, 90 left
        double fromLeft = Math.abs(angle - 90.0);
        double fromRight = Math.abs(angle - 270.0);
        if (fromLeft <= 30.0) {
            return 2;
        }
        if (fromRight <= 30.0) {
            return -2;
        }
        boolean clear = angle >= 20.0 && angle <= 160.0 || angle >= 200.0 && angle <= 340.0;
        if (!clear) {
            return 0;
        }
        return angle < 180.0 ? 1 : -1;
    }
}
