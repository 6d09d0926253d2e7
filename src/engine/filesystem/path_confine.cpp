/*
 * Judges a path by its text alone, without touching a file system, then joins it to a root.
 * confinePath runs the check before it builds anything.
 */
#include "engine/filesystem/path_confine.h"

#include <cstring>

namespace kelvo {

namespace {

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

} // namespace

bool isConfinedPath(const char* path) {
    if (path == nullptr || path[0] == 0 || isSeparator(path[0])) {
        return false;
    }
    const char* component = path;
    for (const char* p = path;; ++p) {
        if (*p == 0 || isSeparator(*p)) {
            // Only an exact ".." is refused: in "a/../b" p - component is 2 at the second
            // separator, while "a/..b" ends in a component of 3 and passes.
            if (p - component == 2 && component[0] == '.' && component[1] == '.') {
                return false;
            }
            if (*p == 0) {
                return true;
            }
            component = p + 1;
        }
    }
}

bool confinePath(String* out, const char* root, const char* path) {
    if (out == nullptr) {
        return false;
    }
    if (!isConfinedPath(path)) {
        out->clear();
        return false;
    }
    // Built in a local first, so root or path may point into the text of out.
    String joined(root != nullptr ? root : "");
    size_t rootLength = std::strlen(joined.text());
    if (rootLength > 0 && !isSeparator(joined.text()[rootLength - 1])) {
        joined.append("/");
    }
    joined.append(path);
    *out = joined;
    return true;
}

} // namespace kelvo
