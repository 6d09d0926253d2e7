/*
 * Keeps zero-terminated text in a buffer inside the object or in a heap block, with m_text
 * pointing at the one in use, and adds helpers for plain C strings. Changes that may lengthen the
 * text, apart from replaceAll, go through grow, which hands back the heap block it replaces so
 * that the source of a copy may still lie in it. Formatting ends in assignRange and joining in
 * append. The length is not stored but measured from the terminator. Constructors and the
 * destructor adjust one atomic count shared by all threads.
 */
#include "engine/core/string.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace kelvo {

namespace {

// Constant-initialised, so Strings built by any static initialiser, on any
// thread, or during shutdown are counted without touching another object.
constinit std::atomic<i32> s_liveStrings{0};

// Texts at or above this length are refused: their capacity would not fit
// the u32 power-of-two growth.
constexpr u32 kMaxLength = 0x7FFFFFFEu;

// Relaxed order is enough because the count guards no other data; each constructor must call this
// once to balance the destructor.
void countOne() { s_liveStrings.fetch_add(1, std::memory_order_relaxed); }
void uncountOne() { s_liveStrings.fetch_sub(1, std::memory_order_relaxed); }

// Rounds up, so 100 gives 128, and 0 gives 1. n must not exceed 0x80000000: beyond that the shift
// would reach 0 and the loop would never end. grow checks its limit first.
u32 powerOfTwoAtLeast(u32 n) {
    u32 capacity = 1;
    while (capacity < n) {
        capacity <<= 1;
    }
    return capacity;
}

// Leaves *out untouched when the text is too long, so callers must test the result before using
// it.
bool lengthOf(const char* text, u32* out) {
    size_t length = std::strlen(text);
    if (length > kMaxLength) {
        return false;
    }
    *out = static_cast<u32>(length);
    return true;
}

} // namespace

i32 liveStringCount() { return s_liveStrings.load(std::memory_order_relaxed); }

String::String() : m_text(m_inline), m_capacity(kInlineCapacity) {
    m_inline[0] = 0;
    countOne();
}

String::String(char c) : m_text(m_inline), m_capacity(kInlineCapacity) {
    m_inline[0] = c;
    m_inline[1] = 0;
    countOne();
}

String::String(const char* text) {
    countOne();
    initFrom(text);
}

bool String::operator==(const String& other) const { return std::strcmp(text(), other.text()) == 0; }

String::String(const String& other) {
    countOne();
    initFrom(other.m_text);
}

// Null keeps the object empty without touching m_text or m_capacity.
void String::initFrom(const char* text) {
    m_inline[0] = 0;
    if (text == nullptr) {
        return;
    }
    size_t length = std::strlen(text);
    // What assign would do for a short text, without its checks.
    if (length + 1 < kInlineCapacity) {
        std::memcpy(m_inline, text, length + 1);
        m_text = m_inline;
        m_capacity = kInlineCapacity;
        return;
    }
    assign(text);
}

String::~String() {
    // The inline buffer is part of the object, so only a separate block may be deleted.
    if (m_text != m_inline) {
        delete[] m_text;
    }
    uncountOne();
}

String& String::operator=(const String& other) {
    if (this == &other) {
        return *this;
    }
    // assign ignores null, so a source without text needs clear to empty this String.
    if (other.m_text == nullptr) {
        clear();
    } else {
        assign(other.m_text);
    }
    return *this;
}

// Makes room for n characters while keeping the current text. On success *oldBlock is the replaced
// heap block, or null, and the caller deletes it after its last read of the source. False means n
// is too large and nothing has changed.
bool String::grow(u32 n, char** oldBlock) {
    *oldBlock = nullptr;
    if (n == 0) {
        return true;
    }
    // m_text may still be null here; a small request then starts on the inline buffer instead of
    // the heap.
    if (m_text == nullptr && n < kInlineCapacity) {
        m_text = m_inline;
        m_capacity = kInlineCapacity;
        m_inline[0] = 0;
        return true;
    }
    if (n <= m_capacity) {
        return true;
    }
    if (n > kMaxLength + 1) {
        return false;
    }
    u32 capacity = powerOfTwoAtLeast(n);
    // One byte more than m_capacity is allocated; replaceAll keeps the same relation for its own
    // block.
    char* block = new char[static_cast<size_t>(capacity) + 1];
    if (m_text != nullptr) {
        std::memcpy(block, m_text, std::strlen(m_text) + 1);
    } else {
        block[0] = 0;
    }
    if (m_text != m_inline) {
        *oldBlock = m_text;
    }
    m_text = block;
    m_capacity = capacity;
    return true;
}

// A request above the limit is silently ignored, leaving text and capacity as they were.
void String::reserve(u32 n) {
    char* old = nullptr;
    grow(n, &old);
    delete[] old;
}

// Takes length characters and writes the terminator itself, so text need not end there; split
// relies on this to copy tokens out of the middle of a text.
void String::assignRange(const char* text, u32 length) {
    char* old = nullptr;
    if (!grow(length + 1, &old)) {
        return;
    }
    // text may lie in the old block (still alive) or overlap the buffer.
    std::memmove(m_text, text, length);
    m_text[length] = 0;
    delete[] old;
}

// Null or an overlong text leaves the current content in place rather than emptying it.
void String::assign(const char* text) {
    u32 length = 0;
    if (text == nullptr || !lengthOf(text, &length)) {
        return;
    }
    assignRange(text, length);
}

void String::append(const char* text) {
    u32 added = 0;
    if (text == nullptr || text[0] == 0 || !lengthOf(text, &added)) {
        return;
    }
    u32 current = length();
    // Subtracting from the limit avoids the u32 overflow that testing current + added could hit.
    if (added > kMaxLength - current) {
        return;
    }
    char* old = nullptr;
    if (!grow(current + added, &old)) {
        return;
    }
    // The source may be this String's own text: "ab" appended to itself copies two characters to
    // index 2, then ends the text at index 4.
    std::memmove(m_text + current, text, added);
    m_text[current + added] = 0;
    delete[] old;
}

void String::append(const String& other) { append(other.m_text); }

void String::clear() {
    if (m_text != nullptr) {
        m_text[0] = 0;
    }
}

bool String::format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    bool ok = formatV(fmt, args);
    va_end(args);
    return ok;
}

// Tries a stack buffer first and prints a second time only for longer results: 255 characters fit,
// 256 take a heap block. On false the old text remains.
bool String::formatV(const char* fmt, va_list args) {
    if (fmt == nullptr) {
        return false;
    }
    // Print into a separate block first: the arguments may point into this
    // String, and printing over a source is undefined.
    char small[256];
    va_list copy;
    // Printing consumes an argument list, so each pass works on its own copy and args stays unread
    // for the second one.
    va_copy(copy, args);
    int length = std::vsnprintf(small, sizeof(small), fmt, copy);
    va_end(copy);
    if (length < 0 || static_cast<u32>(length) > kMaxLength) {
        return false;
    }
    if (static_cast<size_t>(length) < sizeof(small)) {
        assignRange(small, static_cast<u32>(length));
        return true;
    }
    char* block = new char[static_cast<size_t>(length) + 1];
    va_copy(copy, args);
    std::vsnprintf(block, static_cast<size_t>(length) + 1, fmt, copy);
    va_end(copy);
    assignRange(block, static_cast<u32>(length));
    delete[] block;
    return true;
}

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// stay intact.
void String::toLower() {
    if (m_text == nullptr) {
        return;
    }
    for (char* p = m_text; *p != 0; ++p) {
        if (*p >= 'A' && *p <= 'Z') {
            *p = static_cast<char>(*p - 'A' + 'a');
        }
    }
}

// A from of 0 is refused since the terminator is not text; a to of 0 ends the text at the first
// match.
void String::replaceChar(char from, char to) {
    if (m_text == nullptr || from == 0) {
        return;
    }
    for (char* p = m_text; *p != 0; ++p) {
        if (*p == from) {
            *p = to;
        }
    }
}

void String::replaceAll(const char* find, const char* replace) {
    if (m_text == nullptr || find == nullptr || find[0] == 0) {
        return;
    }
    if (replace == nullptr) {
        replace = "";
    }
    size_t findLength = std::strlen(find);
    size_t replaceLength = std::strlen(replace);
    size_t matches = 0;
    // Matches are counted left to right without overlap, so "aaa" holds "aa" once. The copy loop
    // below steps the same way, which makes the computed size exact.
    for (const char* p = std::strstr(m_text, find); p != nullptr; p = std::strstr(p + findLength, find)) {
        ++matches;
    }
    if (matches == 0) {
        return;
    }
    size_t oldLength = std::strlen(m_text);
    size_t newLength = oldLength - matches * findLength;
    // Dividing instead of multiplying keeps the limit test from overflowing. For "a-b-c" with "-"
    // replaced by "--", 5 - 2 leaves 3, and 2 * 2 more gives 7.
    if (replaceLength > 0 && matches > (kMaxLength - newLength) / replaceLength) {
        return;
    }
    newLength += matches * replaceLength;
    // find and replace may point into the old text: read it all before freeing.
    char* block = new char[newLength + 2];
    char* out = block;
    const char* in = m_text;
    // The search continues in the old text after each hit, so inserted replacements are never
    // searched again.
    for (const char* hit = std::strstr(in, find); hit != nullptr; hit = std::strstr(in, find)) {
        size_t segment = static_cast<size_t>(hit - in);
        std::memcpy(out, in, segment);
        out += segment;
        std::memcpy(out, replace, replaceLength);
        out += replaceLength;
        in = hit + findLength;
    }
    size_t rest = std::strlen(in);
    std::memcpy(out, in, rest + 1);
    if (m_text != m_inline) {
        delete[] m_text;
    }
    m_text = block;
    m_capacity = static_cast<u32>(newLength + 1);
}

// Counts the tokens in a first pass and fills an array of that size in a second. Runs of
// delimiters yield no empty tokens: ",a,,b" split at "," gives 2. The caller must release *out
// with delete[]; a null out asks for the count alone, and a String without text returns 0 without
// writing *out.
u32 String::split(const char* delimiters, String** out) const {
    if (m_text == nullptr) {
        return 0;
    }
    if (delimiters == nullptr) {
        delimiters = "";
    }
    // strchr also finds the terminator, so 0 is excluded to keep the skipping loop from running
    // past the end of the text.
    auto isDelimiter = [delimiters](char c) { return c != 0 && std::strchr(delimiters, c) != nullptr; };
    u32 count = 0;
    for (const char* p = m_text; *p != 0;) {
        while (isDelimiter(*p)) {
            ++p;
        }
        if (*p == 0) {
            break;
        }
        ++count;
        while (*p != 0 && !isDelimiter(*p)) {
            ++p;
        }
    }
    if (out == nullptr) {
        return count;
    }
    String* tokens = new String[count];
    u32 index = 0;
    for (const char* p = m_text; *p != 0 && index < count;) {
        while (isDelimiter(*p)) {
            ++p;
        }
        if (*p == 0) {
            break;
        }
        const char* start = p;
        while (*p != 0 && !isDelimiter(*p)) {
            ++p;
        }
        tokens[index++].assignRange(start, static_cast<u32>(p - start));
    }
    *out = tokens;
    return count;
}

void String::join(const String* items, u32 count, const char* separator) {
    // Emptying comes first, so neither the items nor the separator may be this String's own text.
    // Empty items still get separators: "a", "", "b" with "," give "a,,b".
    clear();
    if (items == nullptr) {
        return;
    }
    for (u32 i = 0; i < count; ++i) {
        if (i > 0 && separator != nullptr) {
            append(separator);
        }
        append(items[i]);
    }
}

u32 String::length() const { return m_text != nullptr ? static_cast<u32>(std::strlen(m_text)) : 0; }

void assignIfDifferent(String& s, const char* text) {
    // Compares addresses, not characters: equal text stored elsewhere is still copied.
    if (s.buffer() == text) {
        return;
    }
    s.assign(text);
}

// Two nulls are equal, but null differs from "".
bool strEqual(const char* a, const char* b) {
    if (a == b) {
        return true;
    }
    if (a == nullptr || b == nullptr) {
        return false;
    }
    return std::strcmp(a, b) == 0;
}

// The result points into path and lives as long as it does. Both slash kinds count, and a path
// ending in one gives "".
const char* pathBaseName(const char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    const char* base = path;
    for (const char* p = path; *p != 0; ++p) {
        if (*p == '/' || *p == '\\') {
            base = p + 1;
        }
    }
    return base;
}

void trimCopy(char* out, u32 size, const char* in) {
    if (out == nullptr || size == 0) {
        return;
    }
    if (in == nullptr) {
        out[0] = 0;
        return;
    }
    // The cast matters because isspace is undefined for negative char values.
    while (*in != 0 && std::isspace(static_cast<unsigned char>(*in))) {
        ++in;
    }
    size_t length = std::strlen(in);
    while (length > 0 && std::isspace(static_cast<unsigned char>(in[length - 1]))) {
        --length;
    }
    // Cutting follows trimming, so a cut can end in a space: "ab cd" with size 4 gives "ab ".
    if (length > size - 1) {
        length = size - 1;
    }
    std::memcpy(out, in, length);
    out[length] = 0;
}

// 3723004 gives "01:02:03:004"; hours wrap at 100. The buffer belongs to the thread and is
// overwritten by its next call, so copy the text to keep it.
const char* formatMilliseconds(u32 ms) {
    thread_local char buffer[256];
    std::snprintf(buffer, sizeof(buffer), "%02d:%02d:%02d:%03d", static_cast<int>((ms / 3600000u) % 100u),
                  static_cast<int>((ms / 60000u) % 60u), static_cast<int>((ms / 1000u) % 60u),
                  static_cast<int>(ms % 1000u));
    return buffer;
}

// Measures without writing, terminator excluded, and leaves args usable for the real print.
// Negative means a null format or a formatting error.
i32 formattedLength(const char* fmt, va_list args) {
    if (fmt == nullptr) {
        return -1;
    }
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    return length;
}

} // namespace kelvo
