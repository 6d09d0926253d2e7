// kqp_pack: makes a ".kqp" story package from a directory.
//
//   kqp_pack [options] STORY_DIR OUT.kqp
//
// Every regular file under STORY_DIR is packed under its path relative to
// STORY_DIR (so STORY_DIR/story/scripts/app.lua is found as
// "story/scripts/app.lua"). The first --store, --deflate or --lz4 pattern that
// matches a path picks its storage; the rest get --default.

#include "package/package_writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: kqp_pack [options] STORY_DIR OUT.kqp\n"
                 "  --store PATTERN         keep matching files as they are\n"
                 "  --deflate PATTERN       deflate matching files\n"
                 "  --lz4 PATTERN           compress matching files as LZ4 frames\n"
                 "  --default KIND          stored (default), deflate or lz4 for the rest\n"
                 "  --prefix DIR            put every path under DIR/\n"
                 "  --gzip | --zlib         deflate wrapper (zlib by default)\n"
                 "  --level N               deflate level 0-9 (6)\n"
                 "  --flush-every N         deflate: full flush every N input bytes\n"
                 "  --lz4-block SIZE        64K (default), 256K, 1M or 4M\n"
                 "  --lz4-independent       LZ4 blocks without links between them\n"
                 "  --lz4-no-content-size   leave the content size out of the frame\n"
                 "  --lz4-block-checksum    checksum every LZ4 block\n"
                 "  --lz4-content-checksum  checksum the whole LZ4 content\n"
                 "  --lz4-level N           LZ4 compression level (0 fast)\n"
                 "Patterns are shell patterns on the packed path; '*' also matches '/'.\n");
}

// Returns false for an unknown word and leaves *out as it was, so a caller must either test the
// result or set the storage itself.
bool parseKind(const char* text, kelvo::u32* out) {
    if (std::strcmp(text, "stored") == 0) {
        *out = kelvo::tools::kStorageStored;
    } else if (std::strcmp(text, "deflate") == 0) {
        *out = kelvo::tools::kStorageDeflate;
    } else if (std::strcmp(text, "lz4") == 0) {
        *out = kelvo::tools::kStorageLz4;
    } else {
        return false;
    }
    return true;
}

// Accepts a whole decimal number from 0 to max and nothing else: end == text catches text without
// digits, and *end != 0 catches trailing characters. With max 9, "6" gives 6, while "", "6x", "-1"
// and "10" are refused. *out is written only on success.
bool parseNumber(const char* text, long max, long* out) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != 0 || value < 0 || value > max) {
        return false;
    }
    *out = value;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    using namespace kelvo::tools;
    // The loop below only gathers settings; files are added after it ends. An option therefore
    // applies to the whole package wherever it stands on the command line. A repeated
    // single-valued option keeps its last value, whereas storage rules pile up in the order given.
    PackageWriter writer;
    std::vector<StorageRule> rules;
    kelvo::u32 defaultStorage = kStorageStored;
    std::string prefix;
    std::vector<std::string> positional;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        long number = 0;
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // read it again as an option. Any text is taken, even with a leading dash: "--prefix
        // --gzip" sets the prefix to "--gzip". A missing value ends the program here, so the code
        // after a call can print value without testing for null.
        auto needValue = [&]() {
            if (value == nullptr) {
                std::fprintf(stderr, "kqp_pack: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            ++i;
            return value;
        };
        if (arg == "--store" || arg == "--deflate" || arg == "--lz4") {
            StorageRule rule;
            rule.pattern = needValue();
            // The option name without its two dashes serves as the kind, so "--lz4" gives "lz4".
            // "--store" gives "store", which parseKind does not know because its word is "stored";
            // the test below sets that storage by hand.
            parseKind(arg.c_str() + 2, &rule.storage);
            if (arg == "--store") {
                rule.storage = kStorageStored;
            }
            rules.push_back(rule);
        } else if (arg == "--default") {
            // Takes the full words of parseKind, so "stored" is valid here and "store" is not.
            if (!parseKind(needValue(), &defaultStorage)) {
                std::fprintf(stderr, "kqp_pack: unknown storage %s\n", value);
                return 2;
            }
        } else if (arg == "--prefix") {
            prefix = needValue();
        } else if (arg == "--gzip") {
            writer.deflateOptions.gzip = true;
        } else if (arg == "--zlib") {
            writer.deflateOptions.gzip = false;
        } else if (arg == "--level") {
            if (!parseNumber(needValue(), 9, &number)) {
                std::fprintf(stderr, "kqp_pack: bad level %s\n", value);
                return 2;
            }
            writer.deflateOptions.level = static_cast<int>(number);
        } else if (arg == "--flush-every") {
            // The upper limit keeps the later cast to u32 exact. Zero is allowed and means no
            // intermediate flushes, since deflateBytes tests for it.
            if (!parseNumber(needValue(), 0x7FFFFFFF, &number)) {
                std::fprintf(stderr, "kqp_pack: bad flush interval %s\n", value);
                return 2;
            }
            writer.deflateOptions.fullFlushEvery = static_cast<kelvo::u32>(number);
        } else if (arg == "--lz4-block") {
            // The numbers 4 to 7 are the LZ4 frame format's own block size identifiers, not byte
            // counts; lz4FrameBytes casts them straight to the library's enum.
            std::string size = needValue();
            if (size == "64K") {
                writer.lz4Options.blockSize = 4;
            } else if (size == "256K") {
                writer.lz4Options.blockSize = 5;
            } else if (size == "1M") {
                writer.lz4Options.blockSize = 6;
            } else if (size == "4M") {
                writer.lz4Options.blockSize = 7;
            } else {
                std::fprintf(stderr, "kqp_pack: bad LZ4 block size %s\n", size.c_str());
                return 2;
            }
        } else if (arg == "--lz4-independent") {
            writer.lz4Options.linked = false;
        } else if (arg == "--lz4-no-content-size") {
            writer.lz4Options.contentSize = false;
        } else if (arg == "--lz4-block-checksum") {
            writer.lz4Options.blockChecksum = true;
        } else if (arg == "--lz4-content-checksum") {
            writer.lz4Options.contentChecksum = true;
        } else if (arg == "--lz4-level") {
            if (!parseNumber(needValue(), 12, &number)) {
                std::fprintf(stderr, "kqp_pack: bad LZ4 level %s\n", value);
                return 2;
            }
            writer.lz4Options.level = static_cast<int>(number);
        } else if (arg == "-h" || arg == "--help") {
            usage();
            // This test must come after every known option, or it would refuse them. A lone "-" is
            // refused too, so a directory whose name starts with a dash has to be given as
            // "./-name".
            return 0;
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "kqp_pack: unknown option %s\n", arg.c_str());
            usage();
            return 2;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) {
        usage();
        return 2;
    }
    std::string error;
    // The || order matters: when reading the directory fails, writeFile is not called and the
    // output path stays untouched. Either call fills error before it returns false. Failures here
    // exit with 1, command-line mistakes with 2.
    if (!writer.addDirectory(positional[0], prefix, rules, defaultStorage, &error) ||
        !writer.writeFile(positional[1], &error)) {
        std::fprintf(stderr, "kqp_pack: %s\n", error.c_str());
        return 1;
    }
    std::printf("kqp_pack: %zu files into %s\n", writer.fileCount(), positional[1].c_str());
    return 0;
}
