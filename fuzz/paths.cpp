// Splits the input as a path and confines it under a root. Checks that the
// parts put back together give the working text, that pathDirectory gives a
// prefix, and that an accepted confined path is relative with no ".."
// component, refused exactly when an independent reading says so.

#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/path_confine.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace kelvo;

namespace {

#define check(ok) checkAt(ok, __LINE__)
void checkAt(bool ok, int line) {
    if (!ok) {
        std::fprintf(stderr, "check failed at line %d\n", line);
        std::abort();
    }
}

bool escapes(const std::string& path) {
    if (path.empty() || path[0] == '/' || path[0] == '\\') {
        return true;
    }
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The text up to the first zero byte, as a C string would be.
    std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));

    PathParts parts(text.c_str());
    std::string working = text.find('/') == std::string::npos ? "./" + text : text;
    check(parts.fullPath() != nullptr && working == parts.fullPath());
    check(parts.directory() != nullptr && parts.baseName() != nullptr);
    check(std::strchr(parts.baseName(), '/') == nullptr);
    std::string joined = std::string(parts.directory()) + "/" + parts.baseName();
    if (parts.extension() != nullptr) {
        check(std::strchr(parts.extension(), '.') == nullptr && std::strchr(parts.extension(), '/') == nullptr);
        joined += std::string(".") + parts.extension();
    }
    check(joined == working);

    String directory = pathDirectory(String(text.c_str()));
    std::string dir = directory.text();
    size_t slash = text.rfind('/');
    check(slash == std::string::npos ? dir == text : dir == text.substr(0, slash));

    String out("stale");
    bool accepted = confinePath(&out, "root", text.c_str());
    check(accepted == isConfinedPath(text.c_str()));
    check(accepted == !escapes(text));
    if (accepted) {
        std::string result = out.text();
        check(result == "root/" + text);
        check(!escapes(result.substr(5)));
    } else {
        check(out.text()[0] == 0);
    }
    return 0;
}
