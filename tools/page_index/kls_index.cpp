// kls_index [--all | --pages LIST] IN.ogg [OUT.kls]
// Writes the ".kls" companion of an Ogg Vorbis file, beside it unless OUT is
// given. By default it describes the pages a seekable open of the decoder
// reads: the header packets' pages, the audio pages up to the first with a
// granule position, and the last page. --all describes every page; --pages
// takes page numbers (0 is the first page), separated by commas.

#include "page_index.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr, "usage: kls_index [--all | --pages N,N,...] IN.ogg [OUT.kls]\n");
    return 2;
}

bool parseList(const char* text, std::vector<uint32_t>* list) {
    const char* p = text;
    while (*p != '\0') {
        char* end = nullptr;
        unsigned long v = std::strtoul(p, &end, 10);
        if (end == p || v > 0xFFFFFFFFul || (*end != ',' && *end != '\0')) {
            return false;
        }
        list->push_back(static_cast<uint32_t>(v));
        p = *end == ',' ? end + 1 : end;
    }
    return !list->empty();
}

} // namespace

int main(int argc, char** argv) {
    using namespace kelvo::page_index;
    Selection selection = Selection::kDefault;
    std::vector<uint32_t> list;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--all") == 0 && selection == Selection::kDefault) {
            selection = Selection::kAll;
        } else if (std::strcmp(argv[i], "--pages") == 0 && selection == Selection::kDefault && i + 1 < argc) {
            selection = Selection::kList;
            if (!parseList(argv[++i], &list)) {
                std::fprintf(stderr, "kls_index: bad page list \"%s\"\n", argv[i]);
                return 2;
            }
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            return usage();
        } else {
            paths.push_back(argv[i]);
        }
    }
    if (paths.empty() || paths.size() > 2) {
        return usage();
    }
    std::string out = paths.size() == 2 ? paths[1] : companionPath(paths[0]);
    if (out.empty()) {
        std::fprintf(stderr, "kls_index: %s has no \".ogg\" in its name; give OUT.kls\n", paths[0].c_str());
        return 2;
    }
    std::string error;
    if (!writeCompanion(paths[0], out, selection, list, &error)) {
        std::fprintf(stderr, "kls_index: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
