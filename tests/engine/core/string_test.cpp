/*
 * Checks the String class and the free text helpers, above all where a text is stored: nowhere, in
 * the inline buffer of 96, or in a larger block. Constructing from a null pointer is how the tests
 * reach the state without a buffer. They compare buffer pointers and capacities to tell whether an
 * operation moved the text, and use std::string as the independent reference for long contents.
 * Tests of the live count compare with a starting value, since the counter is global.
 */
#include "engine/core/string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kelvo {

namespace {
std::string repeat(char c, u32 n) { return std::string(n, c); }
} // namespace

TEST(String, ConstructionGivesInlineOrNoBuffer) {
    String empty;
    EXPECT_TRUE(empty.usesInlineBuffer());
    EXPECT_EQ(empty.capacity(), 96u);
    EXPECT_STREQ(empty.text(), "");

    String nul('\0');
    EXPECT_TRUE(nul.usesInlineBuffer());
    EXPECT_STREQ(nul.text(), "");
    String c('q');
    EXPECT_STREQ(c.text(), "q");

    // Null gives a String without a buffer, while "" gives an empty one with it. Reading works for
    // both, as text() returns "" and not null.
    String fromNull(static_cast<const char*>(nullptr));
    EXPECT_FALSE(fromNull.hasBuffer());
    EXPECT_EQ(fromNull.capacity(), 0u);
    EXPECT_STREQ(fromNull.text(), "");
    EXPECT_EQ(fromNull.length(), 0u);

    String copyOfNull(fromNull);
    EXPECT_FALSE(copyOfNull.hasBuffer());

    String fromEmpty("");
    EXPECT_TRUE(fromEmpty.usesInlineBuffer());
}

TEST(String, GrowthFollowsInlineThenPowersOfTwo) {
    struct Case {
        bool startWithoutBuffer;
        u32 length;
        bool inlineBuffer;
        u32 capacity;
    };
    // A text needs its length plus one byte. The inline buffer, once in use, takes a need of
    // exactly 96, so 95 characters stay. A String without a buffer takes it only for less than 96,
    // so the same 95 go to a block of 128. Beyond that the need is rounded up to a power of two:
    // 128 characters need 129 and get 256.
    const Case cases[] = {
        {true, 94, true, 96},    {true, 95, false, 128},  {false, 95, true, 96},
        {false, 96, false, 128}, {false, 127, false, 128}, {false, 128, false, 256},
        {true, 300, false, 512},
    };
    for (const Case& c : cases) {
        String s = c.startWithoutBuffer ? String(static_cast<const char*>(nullptr)) : String();
        std::string text = repeat('x', c.length);
        s.assign(text.c_str());
        EXPECT_EQ(s.usesInlineBuffer(), c.inlineBuffer) << c.length;
        EXPECT_EQ(s.capacity(), c.capacity) << c.length;
        EXPECT_EQ(std::string(s.text()), text);
    }
}

TEST(String, ReserveRoundsUpAndNeverShrinks) {
    String a;
    a.reserve(96);
    EXPECT_TRUE(a.usesInlineBuffer());
    a.reserve(128);
    EXPECT_EQ(a.capacity(), 128u);
    String b("keep");
    // The request is rounded up from 129 to 256, and the text moves along with the buffer.
    b.reserve(129);
    EXPECT_EQ(b.capacity(), 256u);
    EXPECT_STREQ(b.text(), "keep");
    // Smaller requests and shorter texts keep the large block, so a String does not return to its
    // inline buffer here.
    b.reserve(10);
    b.assign("short");
    EXPECT_EQ(b.capacity(), 256u);
    EXPECT_FALSE(b.usesInlineBuffer());

    String none(static_cast<const char*>(nullptr));
    none.reserve(0);
    EXPECT_FALSE(none.hasBuffer());
}

TEST(String, NullAssignAndEmptyAppendChangeNothing) {
    String s("abc");
    const char* before = s.buffer();
    // Assigning a null pointer is ignored and does not clear the text. Assigning a String that has
    // no buffer does clear it, as the assignment test shows.
    s.assign(nullptr);
    s.append("");
    s.append(static_cast<const char*>(nullptr));
    s.append(String(static_cast<const char*>(nullptr)));
    EXPECT_EQ(s.buffer(), before);
    EXPECT_STREQ(s.text(), "abc");

    // Neither call creates a buffer where there was none.
    String none(static_cast<const char*>(nullptr));
    none.append("");
    none.assign(nullptr);
    EXPECT_FALSE(none.hasBuffer());
}

TEST(String, AppendGrowsAsNeeded) {
    String s(static_cast<const char*>(nullptr));
    s.append("ab");
    EXPECT_TRUE(s.usesInlineBuffer());
    std::string expected = "ab";
    for (int i = 0; i < 20; ++i) {
        s.append("0123456789");
        expected += "0123456789";
    }
    EXPECT_EQ(std::string(s.text()), expected);
    // The text has 202 characters and needs 203 bytes, which rounds up to 256.
    EXPECT_EQ(s.capacity(), 256u);
    // Exactly filling the capacity keeps the block: the terminator has its byte.
    String full;
    // Append lets the characters alone fill the 96, whereas assigning 96 characters at once moves
    // to a block of 128.
    full.assign(repeat('a', 90).c_str());
    full.append("bbbbbb");
    EXPECT_TRUE(full.usesInlineBuffer());
    EXPECT_EQ(full.length(), 96u);
}

TEST(String, AssignmentReadsAsTheOtherText) {
    String a("x");
    String b(static_cast<const char*>(nullptr));
    // The source has no buffer and reads as "", so the target must read the same instead of
    // keeping "x".
    a = b;
    EXPECT_STREQ(a.text(), "");
    EXPECT_TRUE(a.isEmpty());

    String c("hello");
    a = c;
    EXPECT_STREQ(a.text(), "hello");
    String& same = a;
    a = same;
    EXPECT_STREQ(a.text(), "hello");
    String copy(c);
    EXPECT_STREQ(copy.text(), "hello");
    // A copy has a buffer of its own, so changing one text leaves the other alone.
    EXPECT_NE(copy.buffer(), c.buffer());
}

// Each of these read a freed block when the String moved before reading its
// argument; ASan reports it.
TEST(String, ArgumentsInsideTheOwnTextSurviveAMove) {
    // 100 characters get a block of 128. Doubling them needs 201 bytes and forces a move to 256
    // while the argument still points into the old block.
    std::string hundred = repeat('h', 100);
    String s(hundred.c_str());
    ASSERT_EQ(s.capacity(), 128u);
    s.append(s);
    EXPECT_EQ(s.capacity(), 256u);
    EXPECT_EQ(std::string(s.text()), hundred + hundred);

    String t(hundred.c_str());
    // The argument starts in the middle of the text, so comparing it with the start of the buffer
    // would not reveal that it belongs to the String.
    t.append(t.text() + 50);
    EXPECT_EQ(std::string(t.text()), hundred + repeat('h', 50));

    String f(hundred.c_str());
    // Here the own text arrives through the variable arguments, where the String cannot see the
    // pointers before they are printed.
    ASSERT_TRUE(f.format("%s%s", f.text(), f.text()));
    EXPECT_EQ(std::string(f.text()), hundred + hundred);

    // Printing over its own source without moving.
    String g("abc");
    // The second %s reads the source after output has begun. Printing straight into the buffer
    // would have overwritten the terminator of "abc" by then.
    ASSERT_TRUE(g.format("%s/x/%s", g.text(), g.text()));
    EXPECT_STREQ(g.text(), "abc/x/abc");

    // A text filling its block, assigned to itself, asks for one more byte.
    std::string full = repeat('f', 128);
    // Assigning 128 characters directly would take a block of 256. Starting with 127 and appending
    // one fills the block of 128 to the last character.
    String a(repeat('f', 127).c_str());
    a.append("f");
    ASSERT_EQ(a.capacity(), 128u);
    a.assign(a.text());
    EXPECT_EQ(std::string(a.text()), full);

    String part("0123456789");
    // Source and target overlap, so the characters must be moved in a way that allows for it.
    part.assign(part.text() + 3);
    EXPECT_STREQ(part.text(), "3456789");

    String big(hundred.c_str());
    big.format("%s-%d-%s", big.text(), 7, big.text() + 90);
    EXPECT_EQ(std::string(big.text()), hundred + "-7-" + repeat('h', 10));
}

TEST(String, FormatPrintsShortAndLongTexts) {
    String s;
    EXPECT_TRUE(s.format("%d:%s", 42, "x"));
    EXPECT_STREQ(s.text(), "42:x");
    std::string longText = repeat('L', 1000);
    EXPECT_TRUE(s.format("<%s>", longText.c_str()));
    EXPECT_EQ(std::string(s.text()), "<" + longText + ">");
    // The text has 1002 characters and needs 1003 bytes, rounded up to 1024.
    EXPECT_EQ(s.capacity(), 1024u);

    String keep("keep");
    // A null format is reported as failure and leaves the text as it was.
    EXPECT_FALSE(keep.format(nullptr));
    EXPECT_STREQ(keep.text(), "keep");
    // Outside text goes in as an argument, never as the format.
    EXPECT_TRUE(keep.format("%s", "%n%s%x"));
    EXPECT_STREQ(keep.text(), "%n%s%x");
}

TEST(String, ToLowerAndReplaceChar) {
    // The two bytes in the middle are a capital letter in UTF-8. Only A to Z are lowered; changing
    // single bytes of a longer sequence could damage it.
    String s("AbC-\xC3\x89Z");
    s.toLower();
    EXPECT_STREQ(s.text(), "abc-\xC3\x89z");

    String path(":a:b");
    path.replaceChar(':', '/');
    EXPECT_STREQ(path.text(), "/a/b");
    // Searching for the zero character must not hit the terminator, or the text would lose its
    // end.
    path.replaceChar('\0', 'x');
    EXPECT_STREQ(path.text(), "/a/b");
}

TEST(String, ReplaceAll) {
    struct Case {
        const char* text;
        const char* find;
        const char* replace;
        const char* expected;
    };
    // The search goes from left to right and continues behind each match: "aaa" with "aa" gives
    // "b" and a remaining "a". Inserted text is not searched again, so replacing "a" by "aa" ends
    // after four matches. A null replacement removes the match.
    const Case cases[] = {
        {"aaa", "aa", "b", "ba"},
        {"a.b.c", ".", "::", "a::b::c"},
        {"xyzxyz", "xyz", "", ""},
        {"abab", "ab", nullptr, ""},
        {"file.ogg", ".ogg", ".kls", "file.kls"},
        {"aaaa", "a", "aa", "aaaaaaaa"},
    };
    for (const Case& c : cases) {
        String s(c.text);
        s.replaceAll(c.find, c.replace);
        EXPECT_STREQ(s.text(), c.expected) << c.text << " " << c.find;
        // After a match the buffer fits the result exactly, without rounding: "a::b::c" has 7
        // characters and gets 8 bytes.
        EXPECT_EQ(s.capacity(), std::string(c.expected).size() + 1) << c.text;
    }
}

TEST(String, ReplaceAllWithoutAMatchKeepsTheBuffer) {
    String s("abc");
    const char* before = s.buffer();
    s.replaceAll("zz", "y");
    // An empty search text matches nothing, so there is no endless loop of insertions.
    s.replaceAll("", "y");
    s.replaceAll(nullptr, "y");
    EXPECT_EQ(s.buffer(), before);
    EXPECT_EQ(s.capacity(), 96u);
    EXPECT_STREQ(s.text(), "abc");

    String none(static_cast<const char*>(nullptr));
    none.replaceAll("a", "b");
    EXPECT_FALSE(none.hasBuffer());

    // Search and replacement texts from the String itself.
    String self("abcabc");
    // The search text is the tail "abc" and the replacement the whole "abcabc". Both matches are
    // replaced, giving 12 characters, so neither argument may be lost while the result is built.
    self.replaceAll(self.text() + 3, self.text());
    EXPECT_STREQ(self.text(), "abcabcabcabc");
}

TEST(String, Split) {
    struct Case {
        const char* text;
        const char* delimiters;
        std::vector<std::string> tokens;
    };
    // Each character of the delimiters separates on its own, and runs of them give no empty
    // tokens. Without delimiters the whole text is one token.
    const Case cases[] = {
        {"  a  b ", " ", {"a", "b"}},
        {"a,b;;c", ",;", {"a", "b", "c"}},
        {"whole", "", {"whole"}},
        {"whole", nullptr, {"whole"}},
        {"", " ", {}},
        {"   ", " ", {}},
    };
    for (const Case& c : cases) {
        String s(c.text);
        String* out = nullptr;
        u32 count = s.split(c.delimiters, &out);
        // The array exists even for zero tokens. It belongs to the caller, who releases it with
        // delete[].
        ASSERT_NE(out, nullptr) << c.text;
        ASSERT_EQ(count, c.tokens.size()) << c.text;
        for (u32 i = 0; i < count; ++i) {
            EXPECT_EQ(std::string(out[i].text()), c.tokens[i]);
        }
        delete[] out;
    }
}

TEST(String, SplitWithoutABufferLeavesOutUntouched) {
    String none(static_cast<const char*>(nullptr));
    String marker("untouched");
    // Pointing at a known object shows whether split writes to the output. Without a buffer it
    // does not, so a caller must set the pointer beforehand or check the count before using it.
    String* out = &marker;
    EXPECT_EQ(none.split(" ", &out), 0u);
    EXPECT_EQ(out, &marker);
}

TEST(String, Join) {
    String items[3] = {String("x"), String("y"), String("z")};
    String s("old");
    // Joining replaces the old text and puts the separator between items, not after the last. A
    // null separator counts as none, and zero items leave an empty text.
    s.join(items, 3, ",");
    EXPECT_STREQ(s.text(), "x,y,z");
    s.join(items, 3, nullptr);
    EXPECT_STREQ(s.text(), "xyz");
    s.join(items, 0, ",");
    EXPECT_STREQ(s.text(), "");
}

TEST(String, LiveCountFollowsEveryConstruction) {
    i32 start = liveStringCount();
    {
        String a;
        String b('c');
        String c("text");
        String d(static_cast<const char*>(nullptr));
        String e(c);
        EXPECT_EQ(liveStringCount(), start + 5);
        String* tokens = nullptr;
        // The temporary String ends with this statement, so just its three tokens are added to the
        // five above.
        u32 count = String("a b c").split(" ", &tokens);
        EXPECT_EQ(liveStringCount(), start + 5 + static_cast<i32>(count));
        delete[] tokens;
    }
    EXPECT_EQ(liveStringCount(), start);
}

TEST(String, AssignIfDifferent) {
    String s("abc");
    char* own = s.buffer();
    // The argument is the String's own buffer and must leave it in place.
    assignIfDifferent(s, own);
    EXPECT_EQ(s.buffer(), own);
    EXPECT_STREQ(s.text(), "abc");
    assignIfDifferent(s, "other");
    EXPECT_STREQ(s.text(), "other");
}

TEST(StringHelpers, StrEqual) {
    const char* text = "a";
    EXPECT_TRUE(strEqual(nullptr, nullptr));
    EXPECT_TRUE(strEqual(text, text));
    // The copy has another address, so the characters have to be compared and not just the
    // pointers. Null equals null but not the empty text.
    EXPECT_TRUE(strEqual("abc", std::string("abc").c_str()));
    EXPECT_FALSE(strEqual(nullptr, ""));
    EXPECT_FALSE(strEqual("", nullptr));
    EXPECT_FALSE(strEqual("abc", "abd"));
}

TEST(StringHelpers, PathBaseName) {
    // Either kind of slash separates, and the last one counts. A path ending in a slash has an
    // empty base name.
    EXPECT_STREQ(pathBaseName("a/b\\c.txt"), "c.txt");
    EXPECT_STREQ(pathBaseName("file"), "file");
    EXPECT_STREQ(pathBaseName("dir/"), "");
    EXPECT_EQ(pathBaseName(nullptr), nullptr);
}

TEST(StringHelpers, TrimCopy) {
    struct Case {
        const char* in;
        u32 size;
        const char* expected;
    };
    // The size includes the terminator, so 2 leaves room for "a" and 1 for nothing. The bytes from
    // 0x80 up are negative where char is signed and must not be taken for blanks.
    const Case cases[] = {
        {"  ab  ", 8, "ab"}, {"  ab  ", 2, "a"}, {"  ab  ", 1, ""},   {" \t\n ", 8, ""},
        {nullptr, 8, ""},    {"x", 8, "x"},      {"\xA0z\xFF ", 8, "\xA0z\xFF"},
    };
    for (const Case& c : cases) {
        char out[8];
        // The filler makes a missing terminator show up in the comparison.
        std::memset(out, '#', sizeof(out));
        trimCopy(out, c.size, c.in);
        EXPECT_STREQ(out, c.expected) << (c.in ? c.in : "(null)") << " into " << c.size;
    }
    char untouched[2] = {'#', '#'};
    // With a size of 0 there is no room even for the terminator, so nothing may be written.
    trimCopy(untouched, 0, "ab");
    EXPECT_EQ(untouched[0], '#');
}

TEST(StringHelpers, FormatMilliseconds) {
    // 3723004 is 3600000 + 2 * 60000 + 3 * 1000 + 4. Hours have two digits and start again at 100:
    // the largest u32 is 1193 hours and a rest, shown as 93.
    EXPECT_STREQ(formatMilliseconds(3723004), "01:02:03:004");
    EXPECT_STREQ(formatMilliseconds(0), "00:00:00:000");
    EXPECT_STREQ(formatMilliseconds(100u * 3600000u + 1), "00:00:00:001");
    EXPECT_STREQ(formatMilliseconds(0xFFFFFFFFu), "93:02:47:295");
}

namespace {
// formattedLength takes a va_list, so a variadic function is needed to build one. The list is used
// for one call and then ended.
i32 lengthOf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    i32 length = formattedLength(fmt, args);
    va_end(args);
    return length;
}
} // namespace

TEST(StringHelpers, FormattedLength) {
    // "1234-abc" has 8 characters; the terminator is not counted.
    EXPECT_EQ(lengthOf("%d-%s", 1234, "abc"), 8);
    EXPECT_EQ(lengthOf(""), 0);
}

} // namespace kelvo
