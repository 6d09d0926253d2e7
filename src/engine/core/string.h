#pragma once
// The engine's text string: an inline buffer of 96 characters for short texts,
// a heap block of a power-of-two capacity (plus the terminator) beyond that.
// It never shrinks and never moves back to its inline buffer. A String built
// from a null text has no buffer; reading it gives the empty text.
//
// Outside text is never a format: pass it as a "%s" argument to format().
// No lock: one thread at a time, except the live-String count, which is atomic.

#include "engine/core/types.h"

#include <cstdarg>

namespace kelvo {

class String {
public:
    static constexpr u32 kInlineCapacity = 96;

    String();
    explicit String(char c);
    String(const char* text);
    String(const String& other);
    ~String();

    // Afterwards this reads as other's text (the empty text when other has
    // no buffer).
    String& operator=(const String& other);

    // Makes room for n characters (callers count the terminator where they
    // need it); keeps the text.
    void reserve(u32 n);

    // Null leaves the String unchanged. text may point into this String.
    void assign(const char* text);

    // Null or "" does nothing. text may point into this String.
    void append(const char* text);
    void append(const String& other);

    // Empties the text; keeps the buffer.
    void clear();

    // printf into the String. A null fmt, or a format the C library rejects,
    // leaves it unchanged and gives false. Arguments may point into this String.
    bool format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    bool formatV(const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));

    // ASCII 'A'-'Z' to 'a'-'z' in place.
    void toLower();
    // Every occurrence of from becomes to.
    void replaceChar(char from, char to);
    // Replaces every non-overlapping occurrence of find, left to right. No
    // match (or an empty find) keeps the buffer; otherwise the result goes to a
    // new block of exactly its length plus one. A null replace counts as "".
    void replaceAll(const char* find, const char* replace);

    // Splits at runs of the delimiter characters, dropping empty tokens. The
    // tokens go to a new String[] in *out (release with delete[]; allocated
    // even for 0 tokens). Without a buffer: 0, and out is left untouched.
    u32 split(const char* delimiters, String** out) const;

    // Clears, then appends each item's text with separator (when not null)
    // between consecutive items.
    void join(const String* items, u32 count, const char* separator);

    // Never null: the empty text when there is no buffer.
    const char* text() const { return m_text != nullptr ? m_text : ""; }
    // The buffer itself (capacity + 1 bytes), or null without one.
    char* buffer() { return m_text; }
    const char* buffer() const { return m_text; }
    bool hasBuffer() const { return m_text != nullptr; }
    bool usesInlineBuffer() const { return m_text == m_inline; }
    u32 capacity() const { return m_capacity; }
    u32 length() const;
    bool isEmpty() const { return m_text == nullptr || m_text[0] == 0; }
    // The same text (no buffer reads as the empty text).
    bool operator==(const String& other) const;

private:
    // Makes room for n characters without freeing the old heap block: it is
    // handed back in *oldBlock (null when there was none) so that the caller
    // can still read an argument that lay in it. False when n cannot be held.
    bool grow(u32 n, char** oldBlock);
    void assignRange(const char* text, u32 length);
    // Constructor body: no buffer for null, else as assign.
    void initFrom(const char* text);

    char* m_text = nullptr;
    u32 m_capacity = 0;
    char m_inline[kInlineCapacity + 1];
};

// Number of Strings alive in the process (constructions minus destructions).
i32 liveStringCount();

// assign(text) unless the String's buffer already is text.
void assignIfDifferent(String& s, const char* text);

// True for equal pointers (both null included) or equal texts; a null against
// a text is unequal.
bool strEqual(const char* a, const char* b);

// The part after the last '/' or '\\' (the whole text without one); null for null.
const char* pathBaseName(const char* path);

// Copies in without leading and trailing white space into out, at most
// size - 1 characters, terminated. Size 0 writes nothing; null in gives "".
void trimCopy(char* out, u32 size, const char* in);

// "hh:mm:ss:mmm" with the hours taken modulo 100. The text lives in a buffer
// of the calling thread, valid until that thread's next call.
const char* formatMilliseconds(u32 ms);

// The length printf would produce for fmt and args (negative on a format
// error). args is not consumed.
i32 formattedLength(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));

} // namespace kelvo
