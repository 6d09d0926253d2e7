/*
 * Walks a host's word array with a cursor and turns single words into flags, unsigned integers or
 * floats. The constructor and next() both finish with skipNull(), so the cursor rests on a usable
 * word or at the end, which done() and peek() rely on.
 */
#include "engine/core/option_words.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <strings.h>

namespace kelvo {

OptionWords::OptionWords(const char* const* words, u32 count)
    : m_words(words), m_count(words != nullptr ? count : 0) {
    skipNull();
}

void OptionWords::skipNull() {
    while (m_at < m_count && m_words[m_at] == nullptr) {
        ++m_at;
    }
}

const char* OptionWords::next() {
    if (done()) {
        return nullptr;
    }
    const char* word = m_words[m_at++];
    skipNull();
    return word;
}

const char* OptionWords::nextValue() {
    const char* word = peek();
    // A word such as "-5" stays unconsumed, so the caller can read it as the next option.
    return word != nullptr && word[0] != '-' ? next() : nullptr;
}

bool isOptionOn(const char* word) { return word != nullptr && strcasecmp(word, "on") == 0; }

u32 readOptionUnsigned(const char* word) {
    if (word == nullptr) {
        return 0;
    }
    errno = 0;
    const long long value = std::strtoll(word, nullptr, 10); // LLONG_MAX beyond its range
    // Text without digits also lands here, since strtoll then gives 0; "12abc" gives 12.
    if (value <= 0) {
        return 0;
    }
    return value > static_cast<long long>(UINT_MAX) ? UINT_MAX : static_cast<u32>(value);
}

f32 readOptionFloat(const char* word, const char** end) {
    if (word == nullptr) {
        if (end != nullptr) {
            *end = nullptr;
        }
        return 0.0f;
    }
    char* stop = nullptr;
    double value = std::strtod(word, &stop);
    if (end != nullptr) {
        *end = stop;
    }
    if (stop == word) {
        return 0.0f;
    }
    // A double beyond the f32 range has no f32 value: converting it is undefined.
    if (std::isfinite(value) && std::fabs(value) > FLT_MAX) {
        // For example 1e39 fits a double but not an f32, so it becomes infinity before the cast.
        value = value > 0 ? HUGE_VAL : -HUGE_VAL;
    }
    return static_cast<f32>(value);
}

} // namespace kelvo
