// Loading a replay-shaped table (10,000 rows of 5 numbers) against reading the
// same file with fgets and strtod into a float array. The loader reads the
// bytes twice and tries integers before floats, so it may take up to 4 times
// as long.

#include "engine/core/stats.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A temporary table is written once, on the first call to tablePath, and both benchmarks then
// parse it from disk in each iteration. Opening and reading the file are therefore part of both
// times. If the file cannot be loaded or opened, the benchmark is skipped with an error instead of
// reporting a time.
const int kRows = 10000;
const int kColumns = 5;

const std::string& tablePath() {
    static std::string path = []() {
        // mkstemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/kelvo_bench_csv_XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0) {
            return std::string();
        }
        FILE* file = fdopen(fd, "w");
        for (int r = 0; r < kRows; ++r) {
            // Four columns have six decimals and the last is a plain integer, so both kinds of
            // number occur. Row 100 reads 1.666600,-50.000000,0.100000,1.001000,2.
            fprintf(file, "%f,%f,%f,%f,%d\n", r * 0.016666, r * 0.5 - 100.0, r * 0.001, 1.0 + r * 1e-5,
                    r % 7);
        }
        fclose(file);
        std::string created = name;
        atexit([]() { unlink(tablePath().c_str()); });
        return created;
    }();
    return path;
}

void BM_CsvTableLoad(benchmark::State& state) {
    const std::string& path = tablePath();
    for (auto _ : state) {
        kelvo::CsvTable table;
        if (!table.load(path.c_str())) {
            state.SkipWithError("load failed");
            return;
        }
        // The column comes first, then the row: this is the last row's integer, 9999 % 7 = 3.
        benchmark::DoNotOptimize(table.cell(4, kRows - 1).intAt(0));
    }
}
BENCHMARK(BM_CsvTableLoad)->Unit(benchmark::kMillisecond);

void BM_FgetsStrtod(benchmark::State& state) {
    const std::string& path = tablePath();
    std::vector<float> values(static_cast<size_t>(kRows) * kColumns);
    for (auto _ : state) {
        FILE* file = fopen(path.c_str(), "r");
        if (file == nullptr) {
            state.SkipWithError("open failed");
            return;
        }
        char line[8192];
        size_t n = 0;
        while (fgets(line, sizeof line, file) != nullptr) {
            char* p = line;
            for (int c = 0; c < kColumns && n < values.size(); ++c) {
                char* end = nullptr;
                values[n++] = static_cast<float>(strtod(p, &end));
                // strtod stops at the comma, which is stepped over; after the fifth number it
                // stops at the line end and the column loop is done.
                p = *end == ',' ? end + 1 : end;
            }
        }
        fclose(file);
        benchmark::DoNotOptimize(values.data());
    }
}
BENCHMARK(BM_FgetsStrtod)->Unit(benchmark::kMillisecond);

KELVO_BENCH_RATIO(CsvTableLoad, "BM_CsvTableLoad", "BM_FgetsStrtod", 4.0);

} // namespace
