// story_xml: writes the XML files of a story delivered as zip chunk archives.
//
//   story_xml manifest CHUNK_DIR LISTING OUT.xml [--machines FILE]
//       CHUNK_DIR holds archive_000.zip, archive_001.zip, ... (named in the
//       manifest by their file names, so they resolve beside it); LISTING is
//       the chunk writer's standard output ("<name>\t<size>\t<archive id>");
//       FILE describes the story's state machines (see parseMachines).
//   story_xml config MANIFEST_URL OUT.xml
//       a configuration that gives every device MANIFEST_URL, as written.

#include "story_xml.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

void usage() {
    std::fprintf(stderr, "usage: story_xml manifest CHUNK_DIR LISTING OUT.xml [--machines FILE]\n"
                         "       story_xml config MANIFEST_URL OUT.xml\n");
}

} // namespace

int main(int argc, char** argv) {
    using namespace kelvo::tools;
    std::string error;
    const bool machines = argc == 7 && std::strcmp(argv[5], "--machines") == 0;
    if ((argc == 5 || machines) && std::strcmp(argv[1], "manifest") == 0) {
        std::ifstream listingFile(argv[3], std::ios::binary);
        if (!listingFile) {
            std::fprintf(stderr, "story_xml: cannot read %s\n", argv[3]);
            return 1;
        }
        std::stringstream listing;
        listing << listingFile.rdbuf();
        ManifestDescription description;
        if (!collectChunks(argv[2], &description.chunks, &error) ||
            !parseChunkListing(listing.str(), &description.files, &error)) {
            std::fprintf(stderr, "story_xml: %s\n", error.c_str());
            return 1;
        }
        if (machines) {
            std::ifstream machinesFile(argv[6], std::ios::binary);
            if (!machinesFile) {
                std::fprintf(stderr, "story_xml: cannot read %s\n", argv[6]);
                return 1;
            }
            std::stringstream text;
            text << machinesFile.rdbuf();
            if (!parseMachines(argv[6], text.str(), static_cast<uint32_t>(description.chunks.size()),
                               &description.machines, &error)) {
                std::fprintf(stderr, "story_xml: %s\n", error.c_str());
                return 1;
            }
        }
        if (!writeTextFile(argv[4], manifestXml(description), &error)) {
            std::fprintf(stderr, "story_xml: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "config") == 0) {
        if (!writeTextFile(argv[3], configXml(argv[2]), &error)) {
            std::fprintf(stderr, "story_xml: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    usage();
    return 2;
}
