/*
 * Parses short command lines and checks the records, counts, error codes and messages that result,
 * then exercises the word readers and the word cursor directly. Two fixtures each build a small
 * option table and keep it beside a parser, so that a test parses a line and then queries by
 * option name, occurrence and argument index. Values come back as untyped pointers, and the caller
 * casts them to the type the table declares: const char* for strings, u8 for Bool, f32 for
 * numbers. Tests that loop over many lines make a new parser for each, so records from one line
 * cannot satisfy a check on the next.
 */
#include "engine/core/options.h"
#include "engine/core/option_words.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace kelvo {
namespace {

// The one-option table that capability overrides use.
class CapOptionsTest : public ::testing::Test {
protected:
    CapOptionsTest() {
        OptionArg arg = OptionArg::makeString("");
        m_table[0] = OptionSpec::make("cap", nullptr, &arg, 1, "-cap <capability>: required");
        // The end entry must come last: parse() gets a bare pointer without a length, so the table
        // has to mark its own end.
        m_table[1] = OptionSpec::end();
    }

    // Gives argument 0 of one occurrence, where occurrence 0 is the newest. The result may be
    // null, which EXPECT_STREQ reports as a mismatch but strlen does not accept.
    const char* value(u32 occurrence) const {
        return static_cast<const char*>(m_parser.getValue("cap", occurrence, 0));
    }

    OptionSpec m_table[2];
    OptionParser m_parser;
};

TEST_F(CapOptionsTest, OccurrencesAreKeptNewestFirst) {
    ASSERT_TRUE(m_parser.parse(m_table, "-cap A=1 -cap B=2"));
    EXPECT_TRUE(m_parser.isSet("cap"));
    EXPECT_EQ(m_parser.count("cap"), 2u);
    EXPECT_EQ(m_parser.matchCount(), 2u);
    EXPECT_STREQ(value(0), "B=2");
    EXPECT_STREQ(value(1), "A=1");
    // Out of range: no record, no argument.
    EXPECT_EQ(m_parser.getValue("cap", 2, 0), nullptr);
    // The option declares one argument, so index 1 is already out of range although the occurrence
    // exists.
    EXPECT_EQ(m_parser.getValue("cap", 0, 1), nullptr);
    EXPECT_EQ(m_parser.getValue("other", 0, 0), nullptr);
}

// Case is ignored while parsing but not while querying, so code that asks for an option must spell
// its name as the table does.
TEST_F(CapOptionsTest, NamesMatchWithoutCaseAndAreStoredUnderTheTableName) {
    ASSERT_TRUE(m_parser.parse(m_table, "-CAP X=1"));
    EXPECT_TRUE(m_parser.isSet("cap"));
    EXPECT_STREQ(value(0), "X=1");
    // Queries go by the hash of the name as passed.
    EXPECT_EQ(m_parser.count("CAP"), 0u);
}

TEST_F(CapOptionsTest, MissingArgumentFailsWithCode3AndKeepsEarlierRecords) {
    EXPECT_FALSE(m_parser.parse(m_table, "-cap"));
    EXPECT_EQ(m_parser.errorCode(), 3u);
    EXPECT_STREQ(m_parser.errorText(),
                 "command-line error: option 'cap' - too few arguments, expected 1.\n");
    EXPECT_FALSE(m_parser.isSet("cap"));

    // The first -cap takes A=1 and is recorded. The second finds no word after it and fails the
    // whole parse, yet the earlier record can still be read.
    EXPECT_FALSE(m_parser.parse(m_table, "-cap A=1 -cap"));
    EXPECT_EQ(m_parser.errorCode(), 3u);
    EXPECT_TRUE(m_parser.isSet("cap"));
    EXPECT_EQ(m_parser.count("cap"), 1u);
    EXPECT_STREQ(value(0), "A=1");
}

TEST_F(CapOptionsTest, WordSplitting) {
    struct Case {
        const char* line;
        const char* argument;
    };
    const Case cases[] = {
        {"-cap \"A=x y\"", "A=x y"},        // a quoted word keeps its blanks
        {"-cap \"A=x y", "A=x y"},          // an unclosed quote runs to the end
        {"-cap \"\"A=x\"tail z", "A=x"},    // leading quotes skipped, the tail dropped
        {"-cap \"A=\\\"q\\\"\"", "A=\\\"q\\\""}, // \" stays as two characters
        {"-cap a\"b", "a\"b"},              // a quote inside a word is ordinary
        {"\t-cap\t\tA=1\t", "A=1"},         // tabs separate words too
        {"-cap -cap", "-cap"},              // an argument is still examined as an option
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        OptionParser parser;
        // The result is not checked because the last line is meant to fail: its second -cap serves
        // as the argument of the first and is then examined as an option with no argument of its
        // own.
        parser.parse(m_table, c.line);
        // Records are kept newest first, so count - 1 selects the first occurrence on the line.
        const char* got = static_cast<const char*>(parser.getValue("cap", parser.count("cap") - 1, 0));
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, c.argument);
    }
}

// An overlong word is shortened, not refused: the parse succeeds and 255 of the 1000 characters
// remain. The ASSERT matters, since strlen needs a record to read.
TEST_F(CapOptionsTest, LongWordsAreCutTo255Characters) {
    std::string word(1000, 'x');
    std::string line = "-cap " + word;
    ASSERT_TRUE(m_parser.parse(m_table, line.c_str()));
    EXPECT_EQ(strlen(value(0)), 255u);
}

// Unknown options and loose words do not fail the parse. The default record makes count() 1 for an
// option that was not given, so presence must be tested with isSet().
TEST_F(CapOptionsTest, OptionNotGivenHasOneDefaultRecord) {
    ASSERT_TRUE(m_parser.parse(m_table, "-other 1 word"));
    EXPECT_FALSE(m_parser.isSet("cap"));
    EXPECT_EQ(m_parser.count("cap"), 1u);
    EXPECT_STREQ(value(0), "");
}

// Blank text succeeds but does not even create the default record, so count() is 0 here and 1
// after a line that has words without the option.
TEST_F(CapOptionsTest, TextWithoutWordsStoresNothing) {
    for (const char* line : {"", "   ", " \t "}) {
        SCOPED_TRACE(line);
        OptionParser parser;
        EXPECT_TRUE(parser.parse(m_table, line));
        EXPECT_EQ(parser.count("cap"), 0u);
        EXPECT_EQ(parser.errorCode(), 0u);
    }
}

TEST_F(CapOptionsTest, NullTextOrTableFails) {
    EXPECT_FALSE(m_parser.parse(m_table, nullptr));
    EXPECT_FALSE(m_parser.parse(nullptr, "-cap A=1"));
}

TEST_F(CapOptionsTest, HelpListsEveryEntry) {
    // help() takes no table, so a parse has to come first to supply the entries. The word itself
    // does not matter.
    ASSERT_TRUE(m_parser.parse(m_table, "x"));
    EXPECT_STREQ(m_parser.help().text(), "\noptions:\n\t-cap <capability>: required\n");
}

// A table with every argument type, a second name and a required option.
class TypedOptionsTest : public ::testing::Test {
protected:
    // The entries stand in a deliberate order, because some tests depend on which one is processed
    // before another. The size entry mixes a string with a number to check that each argument is
    // read by its own type.
    TypedOptionsTest() {
        OptionArg flag = OptionArg::makeBool(true);
        OptionArg number = OptionArg::makeNumber(2.5f);
        OptionArg pair[2] = {OptionArg::makeString("w"), OptionArg::makeNumber(0.0f)};
        m_table[0] = OptionSpec::make("flag", "f", &flag, 1, "-flag <Bool>");
        m_table[1] = OptionSpec::make("scale", nullptr, &number, 1, "-scale <number>");
        m_table[2] = OptionSpec::make("size", nullptr, pair, 2, "-size <name> <number>");
        m_table[3] = OptionSpec::make("must", nullptr, nullptr, 0, "-must");
        // Set on the finished entry. From here on a line without -must fails with code 1, which is
        // why lines meant to succeed include it.
        m_table[3].m_required = 1;
        m_table[4] = OptionSpec::end();
    }

    // Dereferences without a null check, so call it only when the flag has a record, given or
    // default.
    u8 flag(u32 occurrence = 0) const {
        return *static_cast<const u8*>(m_parser.getValue("flag", occurrence, 0));
    }

    OptionSpec m_table[5];
    OptionParser m_parser;
};

TEST_F(TypedOptionsTest, BoolArguments) {
    struct Case {
        const char* word;
        bool ok;
        u8 value;
    };
    // A word that is neither a known name nor a number, such as yes, gives 0 without an error,
    // while a leading nonzero number is enough for 1, as in 1x. Negative numbers are refused, even
    // one far too long for an integer type.
    const Case cases[] = {
        {"yes", true, 0}, {"false", true, 0}, {"off", true, 0},  {"0", true, 0},
        {"on", true, 1},  {"TRUE", true, 1},  {"5", true, 1},    {"1x", true, 1},
        {"-1", false, 0}, {"-99999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        std::string line = std::string("-must -flag ") + c.word;
        OptionParser parser;
        EXPECT_EQ(parser.parse(m_table, line.c_str()), c.ok);
        if (c.ok) {
            EXPECT_EQ(*static_cast<const u8*>(parser.getValue("flag", 0, 0)), c.value);
        } else {
            // The message counts arguments from 1, while getValue() counts from 0: #1 here is
            // index 0.
            EXPECT_EQ(parser.errorCode(), 2u);
            EXPECT_STREQ(parser.errorText(),
                         "command-line error: option 'flag' - invalid argument (#1), expected Bool.\n");
        }
    }
}

TEST_F(TypedOptionsTest, NumberArguments) {
    ASSERT_TRUE(m_parser.parse(m_table, "-must -scale 1.5 -size big 1e3"));
    EXPECT_FLOAT_EQ(*static_cast<const f32*>(m_parser.getValue("scale", 0, 0)), 1.5f);
    EXPECT_STREQ(static_cast<const char*>(m_parser.getValue("size", 0, 0)), "big");
    EXPECT_FLOAT_EQ(*static_cast<const f32*>(m_parser.getValue("size", 0, 1)), 1000.0f);

    // A number followed by other characters is refused by the parser, although readOptionFloat()
    // accepts the same word and returns 1.5.
    OptionParser bad;
    EXPECT_FALSE(bad.parse(m_table, "-must -size big 1.5x"));
    EXPECT_EQ(bad.errorCode(), 2u);
    EXPECT_STREQ(bad.errorText(),
                 "command-line error: option 'size' - invalid argument (#2), expected number.\n");
    // Entries before the failing one keep their records, later ones have none.
    EXPECT_EQ(bad.count("scale"), 1u);
    // Records follow the order of the table, not of the line: -must is written first but stands
    // after size in the table, so the failure at size leaves it without a record. The scale entry
    // comes earlier and has its default.
    EXPECT_EQ(bad.count("must"), 0u);

    // 1e300 is a valid number beyond the range of f32, so it becomes infinity and the parse still
    // succeeds.
    OptionParser huge;
    ASSERT_TRUE(huge.parse(m_table, "-must -scale 1e300"));
    EXPECT_TRUE(std::isinf(*static_cast<const f32*>(huge.getValue("scale", 0, 0))));
}

TEST_F(TypedOptionsTest, SecondNameAndDefaults) {
    ASSERT_TRUE(m_parser.parse(m_table, "-f off -must"));
    EXPECT_EQ(flag(), 0);
    EXPECT_TRUE(m_parser.isSet("f"));
    EXPECT_EQ(*static_cast<const u8*>(m_parser.getValue("f", 0, 0)), 0);
    // Not given: the default record.
    EXPECT_FALSE(m_parser.isSet("scale"));
    EXPECT_FLOAT_EQ(*static_cast<const f32*>(m_parser.getValue("scale", 0, 0)), 2.5f);
    // Counts the two options given, -f and -must. The default record of scale adds nothing.
    EXPECT_EQ(m_parser.matchCount(), 2u);
}

TEST_F(TypedOptionsTest, MissingRequiredOptionFailsWithCode1) {
    EXPECT_FALSE(m_parser.parse(m_table, "-flag on"));
    EXPECT_EQ(m_parser.errorCode(), 1u);
    EXPECT_STREQ(m_parser.errorText(), "command-line error: option 'must' was not specified.\n");
    EXPECT_EQ(m_parser.count("must"), 0u);
    // The flag entry stands before must in the table, so its value was stored before the failure.
    EXPECT_EQ(flag(), 1);
}

// The 400-character name alone would overflow the message, which is cut to 254 characters while
// the error code stays exact.
TEST(OptionParserTest, ErrorTextNeverPasses254Characters) {
    std::string name(400, 'n');
    OptionArg arg = OptionArg::makeNumber(0.0f);
    OptionSpec table[2] = {OptionSpec::make(name.c_str(), nullptr, &arg, 1, ""), OptionSpec::end()};
    OptionParser parser;
    std::string line = "-" + name;
    EXPECT_FALSE(parser.parse(table, line.c_str()));
    EXPECT_EQ(parser.errorCode(), 3u);
    EXPECT_EQ(strlen(parser.errorText()), 254u);
}

// The readers both option passes share: one overflow rule (saturate), one
// answer for words that are not numbers (0).
TEST(OptionWordsTest, NumberReadersSaturateBeyondTheirType) {
    struct UCase {
        const char* word;
        u32 value;
    };
    // 4294967295 is the largest u32. One more gives the same value instead of wrapping to 0, and a
    // negative number gives 0 rather than a huge unsigned one.
    for (const UCase& c : {UCase{"800", 800}, UCase{"12px", 12}, UCase{"wide", 0}, UCase{"-5", 0},
                           UCase{"4294967295", 0xFFFFFFFFu}, UCase{"4294967296", 0xFFFFFFFFu},
                           UCase{"99999999999999999999999", 0xFFFFFFFFu}, UCase{"", 0}}) {
        EXPECT_EQ(readOptionUnsigned(c.word), c.value) << c.word;
    }
    EXPECT_EQ(readOptionUnsigned(nullptr), 0u);
    EXPECT_FLOAT_EQ(readOptionFloat("1.5x"), 1.5f);
    EXPECT_EQ(readOptionFloat("none"), 0.0f);
    // The largest finite f32 is about 3.4e38, so 1e39 saturates to infinity with its sign kept.
    EXPECT_EQ(readOptionFloat("1e39"), INFINITY);
    EXPECT_EQ(readOptionFloat("-1e39"), -INFINITY);
    EXPECT_EQ(readOptionFloat("inf"), INFINITY);
    EXPECT_TRUE(std::isnan(readOptionFloat("nan")));
    // This accepts the word on in either case and nothing else tested here, so 1 is off, unlike in
    // a Bool argument of the parser.
    EXPECT_TRUE(isOptionOn("ON") && isOptionOn("on"));
    EXPECT_FALSE(isOptionOn("1") || isOptionOn("onx") || isOptionOn(nullptr));

    // The parser's numbers follow the same rule.
    OptionArg number = OptionArg::makeNumber(0.0f);
    OptionSpec table[] = {OptionSpec::make("n", nullptr, &number, 1, "-n <number>"), OptionSpec::end()};
    OptionParser parser;
    ASSERT_TRUE(parser.parse(table, "-n 1e39"));
    EXPECT_EQ(*static_cast<const f32*>(parser.getValue("n", 0, 0)), INFINITY);
}

TEST(OptionWordsTest, TheCursorSkipsNullWordsAndStopsAtTheCount) {
    const char* words[] = {nullptr, "-a", nullptr, nullptr, "-b", "v", nullptr, "past"};
    // The count of 7 covers indices 0 to 6 and leaves out the last word. Nulls at the start, in
    // the middle and at the end of that range are passed over.
    OptionWords w(words, 7);
    EXPECT_STREQ(w.peek(), "-a");
    EXPECT_STREQ(w.next(), "-a");
    // A refused value is not consumed: the following next() still returns -b.
    EXPECT_EQ(w.nextValue(), nullptr) << "a word that begins with '-' is not a value";
    EXPECT_STREQ(w.next(), "-b");
    EXPECT_STREQ(w.nextValue(), "v");
    EXPECT_TRUE(w.done()) << "the trailing null word is skipped, the word past the count never read";
    EXPECT_EQ(w.next(), nullptr);
    EXPECT_EQ(w.peek(), nullptr);
    OptionWords none(nullptr, 3);
    EXPECT_TRUE(none.done());
}

} // namespace
} // namespace kelvo
