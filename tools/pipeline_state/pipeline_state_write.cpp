// pipeline_state_write OUT [-s TEXT]... [-r COUNT]: writes a pipeline state
// file with the given strings and COUNT copies of the default render state.
#include "pipeline_state/pipeline_state_writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace kelvo;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: pipeline_state_write OUT [-s TEXT]... [-r COUNT]\n");
        return 2;
    }
    tools::PipelineStateSpec spec;
    for (int i = 2; i < argc; ++i) {
        // An option needs a following argument, so a trailing -s or -r falls through to the
        // unknown argument message.
        if (std::strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
            // The file stores a string's length in 16 bits; 65536 would be written as 0.
            if (std::strlen(argv[i + 1]) > 65535) {
                std::fprintf(stderr, "pipeline_state_write: a string is at most 65535 bytes\n");
                return 2;
            }
            spec.strings.emplace_back(argv[++i]);
        } else if (std::strcmp(argv[i], "-r") == 0 && i + 1 < argc) {
            char* end = nullptr;
            const unsigned long count = std::strtoul(argv[++i], &end, 10);
            // No digits leaves end at the start, and trailing text such as "12x" leaves it before
            // the terminator. strtoul turns "-1" into a huge value, which the upper bound rejects.
            if (end == argv[i] || *end != '\0' || count > 4096) {
                std::fprintf(stderr, "pipeline_state_write: COUNT must be 0 to 4096\n");
                return 2;
            }
            // assign replaces the list, so the last -r counts, while repeated -s options add up.
            spec.states.assign(count, defaultRenderState);
        } else {
            std::fprintf(stderr, "pipeline_state_write: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    const std::vector<u8> bytes = tools::writePipelineState(spec);
    FILE* file = std::fopen(argv[1], "wb");
    if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        std::fprintf(stderr, "pipeline_state_write: cannot write %s\n", argv[1]);
        if (file != nullptr) {
            std::fclose(file);
        }
        return 1;
    }
    // fclose flushes what is still buffered, so a failure here is also a failed write.
    return std::fclose(file) == 0 ? 0 : 1;
}
