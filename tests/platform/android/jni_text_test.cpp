/*
 * Checks the two UTF conversions on plain buffers, with no JVM. Each table row goes through a
 * wrapper that asks for the capacity, converts and trims to the returned length, and is compared
 * with the exact expected units or bytes.
 */
#include "platform/android/jni_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

std::vector<u16> toUtf16(const std::string& in) {
    // The extra unit keeps data() pointing at real storage when the input is empty.
    std::vector<u16> out(utf8ToUtf16Capacity(static_cast<u32>(in.size())) + 1);
    out.resize(utf8ToUtf16(in.data(), static_cast<u32>(in.size()), out.data()));
    return out;
}

std::string toUtf8(const std::vector<u16>& in) {
    // Sized for the worst case first, then cut to what was written.
    std::string out(utf16ToUtf8Capacity(static_cast<u32>(in.size())) + 1, 0);
    out.resize(utf16ToUtf8(in.data(), static_cast<u32>(in.size()), out.data()));
    return out;
}

// One U+FFFD stands for the longest valid start of a character. E6 BC at the end is such a start
// and gives one. In E0 80 AF the 80 may not follow E0, so each byte is replaced alone and gives
// three.
TEST(JniText, Utf8BecomesUtf16WithBrokenSequencesReplaced) {
    struct Case {
        const char* label;
        std::string in;
        std::vector<u16> out;
    } cases[] = {
        {"ascii", "ab", {'a', 'b'}},
        {"two, three and four bytes", "\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x8E\xAC", {0xE9, 0x6F22, 0xD83C, 0xDFAC}},
        {"U+0000 inside", std::string("a\0b", 3), {'a', 0, 'b'}},
        {"a lone continuation byte", "\x80x", {0xFFFD, 'x'}},
        {"a truncated sequence at the end", "a\xE6\xBC", {'a', 0xFFFD}},
        {"a sequence cut by ascii", "\xE6(x", {0xFFFD, '(', 'x'}},
        {"an overlong form", "\xC0\xAF", {0xFFFD, 0xFFFD}},
        {"an overlong three-byte form", "\xE0\x80\xAF", {0xFFFD, 0xFFFD, 0xFFFD}},
        {"an encoded surrogate", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
        {"the highest character", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
        {"bytes that never start anything", "\xFE\xFF", {0xFFFD, 0xFFFD}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(toUtf16(c.in), c.out);
    }
}

// With D800 D800 DC00 the first unit is replaced alone and the second still pairs with DC00,
// giving U+10000, or F0 90 80 80.
TEST(JniText, Utf16BecomesStandardUtf8WithLoneSurrogatesReplaced) {
    struct Case {
        const char* label;
        std::vector<u16> in;
        std::string out;
    } cases[] = {
        {"a pair is one four-byte character", {0xD83C, 0xDFAC}, "\xF0\x9F\x8E\xAC"},
        {"U+0000 is one zero byte", {'a', 0, 'b'}, std::string("a\0b", 3)},
        {"a lone high surrogate at the end", {'a', 0xD800}, "a\xEF\xBF\xBD"},
        {"a lone low surrogate", {0xDC00, 'b'}, "\xEF\xBF\xBD" "b"},
        {"two high surrogates", {0xD800, 0xD800, 0xDC00}, "\xEF\xBF\xBD\xF0\x90\x80\x80"},
        {"the largest unit", {0xFFFF}, "\xEF\xBF\xBF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(toUtf8(c.in), c.out);
    }
}

} // namespace
} // namespace kelvo
