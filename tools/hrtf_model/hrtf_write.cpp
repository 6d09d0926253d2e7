// Writes an HRTF data file from the simple head model.
// Usage: hrtf_write OUT [--rate R] [--grid STEP] [--identity] [--no-magic] [--flag F]

#include "hrtf_model.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: hrtf_write OUT [--rate R] [--grid STEP] [--identity] [--no-magic] [--flag F]\n"
                 "  --rate R     the engine's mixing rate in Hz (48000)\n"
                 "  --grid STEP  a record every STEP degrees of azimuth and elevation\n"
                 "               (default: the engine's four speaker directions)\n"
                 "  --identity   records of gain 1 that pass the sound through\n"
                 "  --no-magic   records only, without the \"HRTF\" header\n"
                 "  --flag F     the header's flag (1)\n");
    return 2;
}

// Accepts the text only if all of it is one finite number, so "48k", "nan" and an empty argument
// fail. On failure *out keeps its value.
bool number(const char* text, double* out) {
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v)) {
        return false;
    }
    *out = v;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // The output path must come first; a leading dash is refused so that an option is not taken
    // for a file name.
    if (argc < 2 || argv[1][0] == '-') {
        return usage();
    }
    std::string out = argv[1];
    double rate = 48000.0;
    // Zero stands for no grid. It cannot come from the command line, since --grid accepts only 1
    // to 180.
    double grid = 0.0;
    bool identity = false;
    bool magic = true;
    // A double holds every 32-bit integer exactly. The range and floor checks below make sure that
    // the later cast to uint32_t loses nothing.
    double flag = 1.0;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        bool hasValue = i + 1 < argc;
        // hasValue must be tested before argv[i + 1] is read. number stores the value before the
        // range is checked, but an out-of-range one falls through to the last branch, which ends
        // the program, so it is not used.
        if (a == "--rate" && hasValue && number(argv[i + 1], &rate) && rate >= 1000.0 && rate <= 384000.0) {
            ++i;
        } else if (a == "--grid" && hasValue && number(argv[i + 1], &grid) && grid >= 1.0 && grid <= 180.0) {
            ++i;
        } else if (a == "--flag" && hasValue && number(argv[i + 1], &flag) && flag >= 0.0 && flag <= 4294967295.0 &&
                   flag == std::floor(flag)) {
            ++i;
        } else if (a == "--identity") {
            identity = true;
        } else if (a == "--no-magic") {
            magic = false;
        } else {
            std::fprintf(stderr, "hrtf_write: bad argument \"%s\"\n", a.c_str());
            return usage();
        }
    }
    // With identity set, the rate has no effect on the records.
    std::vector<kelvo::hrtf::Record> records =
        grid > 0.0 ? kelvo::hrtf::gridRecords(grid, rate, identity) : kelvo::hrtf::speakerRecords(rate, identity);
    std::string bytes = kelvo::hrtf::fileBytes(records, magic, static_cast<uint32_t>(flag));
    if (!kelvo::hrtf::writeFile(out, bytes)) {
        std::fprintf(stderr, "hrtf_write: cannot write \"%s\"\n", out.c_str());
        return 1;
    }
    std::printf("%s: %zu records, %zu bytes\n", out.c_str(), records.size(), bytes.size());
    return 0;
}
