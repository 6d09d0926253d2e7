#pragma once
// Benchmarks state their targets as ratios against a baseline measured in the
// same program and run, so that the machine's speed cancels out.
//
//   KELVO_BENCH_RATIO(StringCopy, "BM_KelvoStringCopy", "BM_StdStringCopy", 1.0);
//
// After the run the main prints candidate/baseline (time per iteration) beside
// the target and marks every ratio above it as a miss.

namespace kelvo::bench {

struct RatioTarget {
    const char* candidate;
    const char* baseline;
    double maxRatio;
};

// Registers a ratio; returns a dummy so it can initialise a static.
int registerRatio(const char* candidate, const char* baseline, double maxRatio);

} // namespace kelvo::bench

#define KELVO_BENCH_RATIO(id, candidate, baseline, maxRatio) \
    static const int kelvoBenchRatio_##id = ::kelvo::bench::registerRatio(candidate, baseline, maxRatio)
