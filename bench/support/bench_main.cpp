/*
 * Runs the registered benchmarks and then turns their times into a pass or fail. Ratios are
 * collected in one shared list before main starts, through static initialisers. During the run the
 * reporter stores times by benchmark name, and main looks up both names of each ratio afterwards.
 * A ratio whose benchmarks were filtered out or failed counts as a miss, and any miss makes the
 * exit code 1.
 */
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kelvo::bench {

// The list lives inside a function because registerRatio is called from static initialisers in
// other source files, whose order is not fixed. It is built on first use, whichever comes first.
static std::vector<RatioTarget>& ratios() {
    static std::vector<RatioTarget> list;
    return list;
}

int registerRatio(const char* candidate, const char* baseline, double maxRatio) {
    ratios().push_back({candidate, baseline, maxRatio});
    return 0;
}

namespace {

// Prints as usual and keeps each run's time per iteration by name.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Failed runs and aggregates such as the mean are left out, so a failed benchmark
            // later shows as not measured.
            if (run.error_occurred || run.run_type != Run::RT_Iteration) {
                continue;
            }
            // With repetitions the name repeats and the last run's time stays. The value is in the
            // benchmark's own time unit, so both sides of a ratio must use the same one.
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace
} // namespace kelvo::bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    kelvo::bench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    int misses = 0;
    std::printf("\n%-40s %10s %10s  %s\n", "ratio", "measured", "target", "result");
    for (const kelvo::bench::RatioTarget& r : kelvo::bench::ratios()) {
        auto c = reporter.times.find(r.candidate);
        auto b = reporter.times.find(r.baseline);
        std::string label = std::string(r.candidate) + " / " + r.baseline;
        if (c == reporter.times.end() || b == reporter.times.end() || b->second <= 0.0) {
            std::printf("%-40s %10s %10.2f  MISS (not measured)\n", label.c_str(), "-", r.maxRatio);
            ++misses;
            continue;
        }
        // For example, 30 over 40 gives 0.75, which passes a limit of 1.0. A ratio equal to the
        // limit passes too.
        double ratio = c->second / b->second;
        bool ok = ratio <= r.maxRatio;
        misses += ok ? 0 : 1;
        std::printf("%-40s %10.2f %10.2f  %s\n", label.c_str(), ratio, r.maxRatio, ok ? "ok" : "MISS");
    }
    return misses == 0 ? 0 : 1;
}
