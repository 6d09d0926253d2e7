// Text from content and the host goes through the String helpers: split at
// delimiters taken from the input, replace, trim into small buffers, join and
// format as "%s". Results are checked against std::string; the live-String
// count returns to where it started.
//
// Input: [n][n delimiter bytes][f][f find bytes][r][r replace bytes][text...]

#include "engine/core/hash.h"
#include "engine/core/string.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace kelvo;

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

// Takes a length byte (mod limit) and that many bytes, as a C string (inner
// NULs end it early, as they would for any C caller).
std::string take(const uint8_t*& data, size_t& size, size_t limit) {
    if (size == 0) {
        return std::string();
    }
    size_t n = data[0] % limit;
    ++data;
    --size;
    if (n > size) {
        n = size;
    }
    std::string piece(reinterpret_cast<const char*>(data), n);
    data += n;
    size -= n;
    return std::string(piece.c_str());
}

std::string referenceReplaceAll(const std::string& text, const std::string& find, const std::string& replace) {
    if (find.empty()) {
        return text;
    }
    std::string out;
    size_t at = 0;
    for (size_t hit = text.find(find); hit != std::string::npos; hit = text.find(find, at)) {
        out.append(text, at, hit - at);
        out += replace;
        at = hit + find.size();
    }
    out.append(text, at, std::string::npos);
    return out;
}

std::vector<std::string> referenceSplit(const std::string& text, const std::string& delimiters) {
    std::vector<std::string> tokens;
    std::string current;
    for (char c : text) {
        if (delimiters.find(c) != std::string::npos) {
            if (!current.empty()) {
                tokens.push_back(current);
            }
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) {
        tokens.push_back(current);
    }
    return tokens;
}

bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void run(const uint8_t* data, size_t size) {
    std::string delimiters = take(data, size, 5);
    std::string find = take(data, size, 9);
    std::string replace = take(data, size, 17);
    std::string text(reinterpret_cast<const char*>(data), size);
    text = std::string(text.c_str());

    String s(text.c_str());
    check(std::strcmp(s.text(), text.c_str()) == 0);

    // Split and join.
    String* tokens = nullptr;
    u32 count = s.split(delimiters.c_str(), &tokens);
    std::vector<std::string> expected = referenceSplit(text, delimiters);
    check(tokens != nullptr && count == expected.size());
    for (u32 i = 0; i < count; ++i) {
        check(expected[i] == tokens[i].text());
    }
    String joined(static_cast<const char*>(nullptr));
    joined.join(tokens, count, delimiters.empty() ? nullptr : delimiters.c_str());
    delete[] tokens;
    std::string expectedJoin;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (i > 0) {
            expectedJoin += delimiters;
        }
        expectedJoin += expected[i];
    }
    check(expectedJoin == joined.text());

    // Replace, including arguments taken from the String's own text.
    String replaced(s);
    replaced.replaceAll(find.c_str(), replace.c_str());
    check(referenceReplaceAll(text, find, replace) == replaced.text());
    String selfReplaced(s);
    selfReplaced.replaceAll(selfReplaced.text() + text.size() / 2, selfReplaced.text() + text.size() / 4);
    check(referenceReplaceAll(text, text.substr(text.size() / 2), text.substr(text.size() / 4)) ==
          selfReplaced.text());
    if (!delimiters.empty()) {
        String chars(s);
        chars.replaceChar(delimiters[0], '/');
        std::string reference = text;
        for (char& c : reference) {
            if (c == delimiters[0]) {
                c = '/';
            }
        }
        check(reference == chars.text());
    }

    // Trim into buffers of exactly their size, so a write past the end is caught.
    size_t start = 0;
    size_t end = text.size();
    while (start < end && isSpace(static_cast<unsigned char>(text[start]))) {
        ++start;
    }
    while (end > start && isSpace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    std::string trimmed = text.substr(start, end - start);
    for (u32 bufferSize = 1; bufferSize <= 8; ++bufferSize) {
        std::unique_ptr<char[]> out(new char[bufferSize]);
        trimCopy(out.get(), bufferSize, text.c_str());
        check(trimmed.substr(0, bufferSize - 1) == out.get());
    }

    // Outside text only ever as a "%s" argument; also printed over itself.
    String formatted;
    check(formatted.format("%s", text.c_str()));
    check(text == formatted.text());
    check(formatted.format("%s|%s", formatted.text(), formatted.text()));
    check(text + "|" + text == formatted.text());

    // Self-append across a move, lowercase, base name and hashes.
    String grown(s);
    grown.append(grown);
    check(text + text == grown.text());
    grown.toLower();
    const char* base = pathBaseName(text.c_str());
    check(base >= text.c_str() && base <= text.c_str() + text.size());
    (void)fnv1aHash(text.c_str());
    (void)crc32(static_cast<const void*>(text.data()), static_cast<u32>(text.size()), 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    i32 before = liveStringCount();
    run(data, size);
    check(liveStringCount() == before);
    return 0;
}
