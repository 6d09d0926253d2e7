package com.nuvrel.kelvo.test;

import com.nuvrel.kelvo.host.DesktopHost;
import com.nuvrel.kelvo.host.FramePacer;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

/**
 * The desktop host's pacing and touch options: the frame pacer on a clock the
 * test moves, then the host itself in child processes (as ./kelvo play runs
 * it) for usage errors and a scripted touch that reaches the demo story.
 *
 *   HostOptions --java JAVA --host-jar JAR --library LIBKELVO --gl-helper LIBHELPER
 *               --demo-config CONFIG --work DIR
 */
public final class HostOptions {
    private int failures;
    private final List<String> host = new ArrayList<>();
    private Path work;

    public static void main(String[] args) throws Exception {
        HostOptions test = new HostOptions();
        test.parse(args);
        test.pacing();
        test.usageErrors();
        test.touchReachesTheStory();
        System.out.println(test.failures == 0 ? "host options: all checks passed" : "host options: " + test.failures + " failed");
        System.exit(test.failures == 0 ? 0 : 1);
    }

    private void parse(String[] args) {
        String java = null, jar = null, library = null, helper = null, config = null;
        for (int i = 0; i + 1 < args.length; i += 2) {
            switch (args[i]) {
                case "--java": java = args[i + 1]; break;
                case "--host-jar": jar = args[i + 1]; break;
                case "--library": library = args[i + 1]; break;
                case "--gl-helper": helper = args[i + 1]; break;
                case "--demo-config": config = args[i + 1]; break;
                case "--work": work = Path.of(args[i + 1]); break;
                default: throw new IllegalArgumentException(args[i]);
            }
        }
        host.addAll(Arrays.asList(java, "-Djava.awt.headless=true", "-cp", jar, "com.nuvrel.kelvo.host.DesktopHost",
                "--library", library, "--gl-helper", helper, "--demo-config", config));
    }

    private void check(boolean ok, String what) {
        if (!ok) {
            ++failures;
            System.out.println("FAILED: " + what);
        }
    }

    private void pacing() throws InterruptedException {
        final long[] now = {5_000_000_000L};
        final List<Long> sleeps = new ArrayList<>();
        FramePacer pacer = new FramePacer(30, () -> now[0], nanos -> {
            sleeps.add(nanos);
            now[0] += Math.min(nanos, 7_000_000L); // sleeps may end early
        });
        final long start = now[0];
        for (int i = 0; i < 6; ++i) {
            pacer.awaitFrame(i);
            long due = start + (long) i * 1_000_000_000L / 30;
            check(now[0] >= due, "frame " + i + " released before its time");
            check(now[0] < due + 7_000_000L, "frame " + i + " released late");
        }
        // A late frame goes at once; the ones after keep their own times.
        now[0] = start + 1_000_000_000L;
        sleeps.clear();
        pacer.awaitFrame(10);
        check(sleeps.isEmpty(), "a late frame waits");
        pacer.awaitFrame(31);
        check(now[0] >= start + 31L * 1_000_000_000L / 30, "the frame after a late one comes early");

        FramePacer free = new FramePacer(0, () -> now[0], nanos -> sleeps.add(nanos));
        sleeps.clear();
        for (int i = 0; i < 3; ++i) {
            free.awaitFrame(i);
        }
        check(sleeps.isEmpty(), "--fps 0 waits");
        check(DesktopHost.touchTimeMs(3, 30) == 100 && DesktopHost.touchTimeMs(3, 0) == 3
                && DesktopHost.touchTimeMs(75, 240) == 312, "touch times");
    }

    private static final class Run {
        int status;
        String output;
    }

    private Run run(Path out, String... args) throws IOException, InterruptedException {
        List<String> command = new ArrayList<>(host);
        command.add("--out");
        command.add(out.toString());
        command.addAll(Arrays.asList(args));
        Path log = Files.createTempFile(work, "host", ".log");
        Process process = new ProcessBuilder(command).redirectErrorStream(true).redirectOutput(log.toFile()).start();
        Run run = new Run();
        if (!process.waitFor(240, TimeUnit.SECONDS)) {
            process.destroyForcibly();
            run.status = -1;
        } else {
            run.status = process.exitValue();
        }
        run.output = Files.readString(log, StandardCharsets.UTF_8);
        return run;
    }

    private static boolean hasFrames(Path out) throws IOException {
        if (!Files.isDirectory(out)) {
            return false;
        }
        try (Stream<Path> files = Files.list(out)) {
            return files.anyMatch(p -> p.getFileName().toString().endsWith(".png"));
        }
    }

    private void usageErrors() throws IOException, InterruptedException {
        String[][] cases = {
            {"--fps", "241"},
            {"--fps", "-1"},
            {"--fps", "thirty"},
            {"--frames", "5", "--touch", "5:1,1"},
            {"--frames", "5", "--touch", "-1:1,1"},
            {"--frames", "5", "--size", "320x240", "--touch", "1:320,10"},
            {"--frames", "5", "--touch", "1:10"},
            {"--frames", "5", "--touch", "1:x,2"},
        };
        int n = 0;
        for (String[] c : cases) {
            Path out = work.resolve("usage" + n++);
            Run run = run(out, c);
            check(run.status == 2, String.join(" ", c) + " exits " + run.status + ", not 2:\n" + run.output);
            check(!hasFrames(out), String.join(" ", c) + " drew frames");
        }
    }

    private void touchReachesTheStory() throws IOException, InterruptedException {
        Path out = work.resolve("touch");
        Run run = run(out, "--frames", "5", "--size", "320x240", "--touch", "3:10,20");
        check(run.status == 0, "the touched play exits " + run.status + ":\n" + run.output);
        check(run.output.contains("-fixedtimestep 33.333333"), "one fixed step a frame:\n" + run.output);
        Path persistFile = out.resolve("persist.lua");
        String persist = Files.isRegularFile(persistFile) ? Files.readString(persistFile) : "";
        check(persist.contains("touches = 1,"), "one touch in " + persist);
        check(persist.contains("touch = { pointer = 0, x = 10, y = 20, time = 100,"), "the touch in " + persist);

        // The user's own step wins.
        Path own = work.resolve("own-step");
        run = run(own, "--frames", "2", "--size", "320x240", "--args", "-fixedtimestep 16.666666");
        check(run.status == 0, "the play with its own step exits " + run.status + ":\n" + run.output);
        check(run.output.contains("-fixedtimestep 16.666666") && !run.output.contains("33.333333"),
                "the given step is kept:\n" + run.output);
    }
}
