#pragma once
// The option words a host passes with a prepare, and the readers of their
// values, shared by the platform options and the application options.
//
// Words come from the host: the cursor never reads past count and skips null
// words wherever they are. A number beyond its type saturates (the largest
// u32; an f32 infinity, as OptionParser stores it); a word that is not a
// number reads as 0.

#include "engine/core/types.h"

namespace kelvo {

class OptionWords {
public:
    // Null words (the array) reads as no words.
    OptionWords(const char* const* words, u32 count);

    bool done() const { return m_at >= m_count; }
    // The next word, consumed; null at the end. Never a null word.
    const char* next();
    // The next word without consuming it; null at the end.
    const char* peek() const { return done() ? nullptr : m_words[m_at]; }
    // The next word when there is one that does not begin with '-'.
    const char* nextValue();

private:
    void skipNull();

    const char* const* m_words;
    u32 m_count;
    u32 m_at = 0;
};

// "on" in any case.
bool isOptionOn(const char* word);
// The decimal integer at the start of the word: 0 without one or when it is
// negative, the largest u32 beyond it.
u32 readOptionUnsigned(const char* word);
// The decimal number at the start of the word (strtod's syntax, so "nan" and
// "inf" read as themselves): 0 without one; beyond the f32 range, an
// infinity of its sign. end (when given) gets where the number stopped.
f32 readOptionFloat(const char* word, const char** end = nullptr);

} // namespace kelvo
