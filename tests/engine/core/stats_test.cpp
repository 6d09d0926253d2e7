/*
 * Tests the statistics code from the bottom up: single values and their text form, the table that
 * buffers rows of values and exchanges them with CSV files, the registry that finds statistics by
 * name, and the logger that samples statistics into a table when the registry ticks. Tests that
 * touch files work on relative paths inside a temporary-directory fixture and compare the exact
 * bytes written. The registry is shared by the whole process, so its fixture destroys it after
 * each test, and logger tests build on that fixture and add a clock they move by hand.
 */
#include "engine/core/engine_core.h"
#include "engine/core/stats.h"
#include "engine/core/string.h"

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// The extra byte holds the terminator, so a form of kMaxCsvText characters is not cut here. The
// result is copied into a std::string because the array ends with the call.
std::string csvText(const Variant& v) {
    char text[Variant::kMaxCsvText + 1];
    v.writeCsv(text, sizeof text);
    return text;
}

// ---------------------------------------------------------------- Variant

TEST(VariantTest, ParseGivesTheKindOfTheText) {
    struct Case {
        const char* text;
        u32 kind;
        std::string form; // the value written back
    };
    // One part with a fraction turns the whole value into floats, as in "1,2.5". A value holds at
    // most four parts: with five, the first alone is kept and sets the kind. 3000000000 is above
    // 2147483647 and falls back to float; it is a multiple of 256, the float step at that size, so
    // it prints without rounding.
    const Case cases[] = {
        {"1,2", Variant::Int2, "\"1,2\""},
        {"1.5", Variant::Float1, "1.500000"},
        {"TRUE", Variant::Bool1, "true"},
        {"false", Variant::Bool1, "false"},
        {"abc", Variant::Text, "abc"},
        {"", Variant::Empty, ""},
        {"1,2,3,4,5", Variant::Int1, "1"},
        {"-3", Variant::Int1, "-3"},
        {"1,2.5", Variant::Float2, "\"1.000000,2.500000\""},
        {"1.5,2,3,4,5", Variant::Float1, "1.500000"},
        {"7,8,9,10", Variant::Int4, "\"7,8,9,10\""},
        {"3000000000", Variant::Float1, "3000000000.000000"}, // beyond i32
        {"1e39", Variant::Text, "1e39"},                      // beyond f32
        {"1x", Variant::Text, "1x"},
        {"trueish", Variant::Text, "trueish"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Variant v = Variant::parse(c.text);
        EXPECT_EQ(v.kind(), c.kind);
        EXPECT_EQ(csvText(v), c.form);
    }
    Variant pair = Variant::parse("1,2");
    EXPECT_EQ(pair.intAt(0), 1);
    EXPECT_EQ(pair.intAt(1), 2);
}

TEST(VariantTest, LongTextsAreCutTo95Characters) {
    std::string text(300, 'a');
    Variant v = Variant::parse(text.c_str());
    EXPECT_EQ(v.kind(), Variant::Text);
    EXPECT_EQ(strlen(v.text()), 95u);
    // A null string gives an empty text, which is still the Text kind and not Empty.
    v.setString(nullptr);
    EXPECT_EQ(v.kind(), Variant::Text);
    EXPECT_STREQ(v.text(), "");
}

TEST(VariantTest, TextForms) {
    Variant v;
    v.setFloat3(1, 2, 3);
    EXPECT_EQ(csvText(v), "\"1.000000,2.000000,3.000000\"");
    // Reading past the components in use gives zero. Index 3 is the fourth component of a
    // three-part value.
    EXPECT_EQ(v.floatAt(3), 0.0f);
    bool bools[4] = {true, false, true, false};
    v.setBools(bools, 4);
    EXPECT_EQ(v.kind(), Variant::Bool4);
    EXPECT_EQ(csvText(v), "\"true,false,true,false\"");
    v.setBools(bools, 2);
    EXPECT_EQ(v.kind(), Variant::Bool2);
    EXPECT_EQ(csvText(v), "\"true,false\"");
    u32 uints[3] = {1, 4000000000u, 3};
    v.setUints(uints, 3);
    EXPECT_EQ(v.kind(), Variant::Uint3);
    EXPECT_EQ(csvText(v), "\"1,4000000000,3\"");
    // One component is written without quotes, and the number is above the i32 range, so printing
    // it as signed would show a negative value.
    v.setUints(uints + 1, 1);
    EXPECT_EQ(csvText(v), "4000000000");
    // The longest form there is: four floats of the largest magnitude.
    v.setFloat4(-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX);
    EXPECT_EQ(v.kind(), Variant::Float4);
    std::string huge = csvText(v);
    // Each number takes a sign, 39 digits, the point and 6 decimals, 47 characters. Four of them
    // with 3 commas and 2 quotes make 193, which must fit the buffer in csvText.
    EXPECT_EQ(huge.size(), 4 * 47 + 3 + 2u);
    EXPECT_EQ(huge.front(), '"');
    EXPECT_EQ(huge.back(), '"');
    v.setString("a,b");
    EXPECT_EQ(csvText(v), "a,b"); // written as it is, without quotes

    // The output is cut to the buffer and the whole length reported.
    char small[5];
    v.setFloat(1.5f);
    // The full form "1.500000" has 8 characters. Five bytes take four of them and the terminator.
    EXPECT_EQ(v.writeCsv(small, sizeof small), 8u);
    EXPECT_STREQ(small, "1.50");
}

TEST(VariantTest, IncrementOnlyTouchesSingleIntegers) {
    Variant v(5);
    v.increment();
    EXPECT_EQ(v.intAt(0), 6);
    v.decrement();
    v.decrement();
    EXPECT_EQ(v.intAt(0), 4);
    // Unsigned values step too, and going below zero wraps to the largest u32.
    u32 zero = 0;
    v.setUints(&zero, 1);
    v.decrement();
    EXPECT_EQ(v.uintAt(0), 0xFFFFFFFFu);
    // A float is left as it is, even when it holds a whole number.
    v.setFloat(1.0f);
    v.increment();
    EXPECT_EQ(v.floatAt(0), 1.0f);
    // The largest i32 plus one must become the smallest. A plain signed addition would be
    // undefined behaviour in C++.
    i32 max = 0x7FFFFFFF;
    v.setInts(&max, 1);
    v.increment(); // wraps, never overflows
    EXPECT_EQ(v.intAt(0), static_cast<i32>(0x80000000u));
}

TEST(VariantTest, AssignmentCopiesKindAndValue) {
    Variant text;
    text.setString("hello");
    Variant number(3);
    number = text;
    EXPECT_EQ(number.kind(), Variant::Text);
    EXPECT_STREQ(number.text(), "hello");
    // The target held "hello" before. Once it takes an integer, its text must read as empty and
    // not show the old characters.
    number = Variant(9);
    EXPECT_EQ(number.intAt(0), 9);
    EXPECT_STREQ(number.text(), "");
}

// ---------------------------------------------------------------- CsvTable

class CsvTableTest : public test::TempDirTest {};

// The last two arguments of open are the number of names and the rows in a block. The header is
// written at once, while values fill a row from left to right and wait in memory.
TEST_F(CsvTableTest, RowsReachTheFileOneBlockAtATime) {
    CsvTable table;
    const char* names[] = {"a", "b"};
    ASSERT_TRUE(table.open("t.csv", names, 2, 2));
    EXPECT_EQ(readFile("t.csv"), "a,b\n");
    // Four values complete two rows, a full block, yet nothing is written. The write happens when
    // the next value has to start a new row.
    for (i32 i = 1; i <= 4; ++i) {
        table.addValue(Variant(i));
        EXPECT_EQ(readFile("t.csv"), "a,b\n") << "after value " << i;
    }
    table.addValue(Variant(5));
    EXPECT_EQ(readFile("t.csv"), "a,b\n1,2\n3,4\n");
    // The table holds just the rows not yet written: after the block went out, the 5 is alone in
    // column 0.
    EXPECT_EQ(table.rowCount(0), 1u);
    EXPECT_EQ(table.rowCount(1), 0u);
    // An explicit flush also writes an unfinished row and leaves its missing cell empty, hence
    // "5,".
    ASSERT_TRUE(table.flush());
    EXPECT_EQ(readFile("t.csv"), "a,b\n1,2\n3,4\n5,\n");
}

TEST_F(CsvTableTest, FlushWritesTheHeaderFirstWhenTheFileIsGone) {
    CsvTable table;
    const char* names[] = {"x", "y", "z", nullptr};
    // The null entry ends the names, so 8 is an upper limit here and the table has three columns.
    ASSERT_TRUE(table.open("t.csv", names, 8));
    EXPECT_EQ(table.columnCount(), 3u);
    // Five values over three columns give one full row and a second one with two cells.
    table.addValues5(Variant(1), Variant(2), Variant(3), Variant(4), Variant(5));
    // The header went out with open and is now lost. The flush must notice that the file is gone
    // and write the header again before the rows, or the first data row would stand in its place.
    ASSERT_EQ(remove("t.csv"), 0);
    ASSERT_TRUE(table.flush());
    EXPECT_EQ(readFile("t.csv"), "x,y,z\n1,2,3\n4,5,\n");
}

TEST_F(CsvTableTest, FailedAppendKeepsTheRows) {
    ASSERT_EQ(mkdir("sub", 0700), 0);
    CsvTable table;
    const char* names[] = {"v"};
    ASSERT_TRUE(table.open("sub/t.csv", names, 1, 1));
    // With the file and its directory gone, an append cannot create the file again, which makes
    // every flush fail until the directory is back.
    ASSERT_EQ(remove("sub/t.csv"), 0);
    ASSERT_EQ(rmdir("sub"), 0);
    table.addValue(Variant(1));
    table.addValue(Variant(2)); // the flush fails: both rows are kept
    EXPECT_FALSE(table.flush());
    EXPECT_EQ(table.rowCount(0), 2u);
    ASSERT_EQ(mkdir("sub", 0700), 0);
    // The same flush succeeds once the directory exists. Header and both rows appear once and in
    // order, so the failed attempts neither lost nor doubled a row.
    ASSERT_TRUE(table.flush());
    EXPECT_EQ(readFile("sub/t.csv"), "v\n1\n2\n");
}

// Columns have their own lengths. Writing runs to the longest one and pads the others, so column 1
// with a single cell gives "1," and "2," in the later rows.
TEST_F(CsvTableTest, WriteFillsShortColumnsWithEmptyCells) {
    CsvTable table;
    for (u32 r = 0; r < 3; ++r) {
        table.setCell(0, r, Variant(static_cast<i32>(r)));
    }
    table.setCell(1, 0, Variant(9));
    ASSERT_TRUE(CsvTable::write(table.data(), "w.csv", false));
    EXPECT_EQ(readFile("w.csv"), "0,9\n1,\n2,\n");
    // The last argument chooses appending. With false the file is replaced.
    ASSERT_TRUE(CsvTable::write(table.data(), "w.csv", true));
    EXPECT_EQ(readFile("w.csv"), "0,9\n1,\n2,\n0,9\n1,\n2,\n");
    // An empty path and a missing directory are both reported as failure; write does not create
    // directories.
    EXPECT_FALSE(CsvTable::write(table.data(), "", false));
    EXPECT_FALSE(CsvTable::write(table.data(), "missing/w.csv", false));
}

// The file stores no kinds, so load has to infer them from the text of each cell. The floats used
// here are exact both in binary and in six decimals, which is why they can be compared for
// equality.
TEST_F(CsvTableTest, WriteAndLoadRoundTrip) {
    CsvTable table;
    Variant text;
    text.setString("name");
    Variant vector;
    vector.setFloat3(1.5f, -2, 3);
    i32 ints[2] = {-7, 8};
    Variant pair;
    pair.setInts(ints, 2);
    // This is the largest unsigned value that still fits an i32. By the parse rules above, a
    // larger one such as 3000000000 would come back as a float.
    u32 big = 0x7FFFFFFFu;
    Variant unsignedValue;
    unsignedValue.setUints(&big, 1);
    bool yes = true;
    Variant flag;
    flag.setBools(&yes, 1);
    const Variant row[] = {text, Variant(42), vector, pair, unsignedValue, flag};
    for (u32 c = 0; c < 6; ++c) {
        table.setCell(c, 0, row[c]);
    }
    Variant half;
    half.setFloat(0.25f);
    // The second row has a cell in column 0 alone, so the other five columns are padded when
    // written.
    table.setCell(0, 1, half);
    ASSERT_TRUE(CsvTable::write(table.data(), "r.csv", false));

    CsvTable back;
    ASSERT_TRUE(back.load("r.csv"));
    EXPECT_EQ(back.columnCount(), 6u);
    EXPECT_STREQ(back.cell(0, 0).text(), "name");
    EXPECT_EQ(back.cell(1, 0).kind(), Variant::Int1);
    EXPECT_EQ(back.cell(1, 0).intAt(0), 42);
    EXPECT_EQ(back.cell(2, 0).kind(), Variant::Float3);
    EXPECT_EQ(back.cell(2, 0).floatAt(0), 1.5f);
    EXPECT_EQ(back.cell(2, 0).floatAt(1), -2.0f);
    EXPECT_EQ(back.cell(3, 0).kind(), Variant::Int2);
    EXPECT_EQ(back.cell(3, 0).intAt(0), -7);
    // Unsigned values below 2^31 come back as the signed kind.
    EXPECT_EQ(back.cell(4, 0).kind(), Variant::Int1);
    EXPECT_EQ(back.cell(4, 0).intAt(0), 0x7FFFFFFF);
    EXPECT_EQ(back.cell(5, 0).kind(), Variant::Bool1);
    EXPECT_TRUE(back.cell(5, 0).boolAt(0));
    EXPECT_EQ(back.cell(0, 1).kind(), Variant::Float1);
    EXPECT_EQ(back.cell(0, 1).floatAt(0), 0.25f);
    // Cells of the shorter row come back empty; out of range is empty too.
    EXPECT_EQ(back.cell(1, 1).kind(), Variant::Empty);
    EXPECT_EQ(back.cell(99, 0).kind(), Variant::Empty);
    EXPECT_EQ(back.rowCount(99), 0u);
    EXPECT_FALSE(back.load("nothing.csv"));
}

// Each case lists the cells expected for its bytes. In the open-quote case the quote protects the
// comma, but the newline closes the cell anyway, so a missing quote cannot swallow the following
// lines.
TEST_F(CsvTableTest, LoadSplitsCells) {
    struct Case {
        const char* bytes;
        std::vector<std::vector<std::string>> rows; // expected cell texts
    };
    const Case cases[] = {
        {"a,b\nc\n", {{"a", "b"}, {"c"}}},
        {"a,b", {{"a", "b"}}},                                 // no final newline
        {"\"x,y\",z\n", {{"x,y", "z"}}},                       // quotes drop, keep the comma
        {"\"open,cell\nnext\n", {{"open,cell"}, {"next"}}},    // a line ends an open quote
        {"a,b\r\nc\r\n", {{"a", "b"}, {"c"}}},                 // CR ends the line's cells
        {"a\rjunk,more\n", {{"a"}}},
        {"\n\n", {{""}, {""}}},                                // blank lines are rows of one
        {",,\n", {{"", "", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        CsvTable table;
        // The length leaves out the terminator, so the loader has to stop by count and must still
        // finish a last line that has no newline.
        table.loadFromMemory(c.bytes, static_cast<u32>(strlen(c.bytes)));
        for (u32 r = 0; r < c.rows.size(); ++r) {
            for (u32 col = 0; col < c.rows[r].size(); ++col) {
                Variant& cell = table.cell(col, r);
                // Text is compared as stored. An empty cell has another kind and goes through its
                // written form, which is "".
                std::string got = cell.kind() == Variant::Text ? cell.text() : csvText(cell);
                EXPECT_EQ(got, c.rows[r][col]) << "row " << r << " column " << col;
            }
        }
        // Looking up the expected cells would not notice surplus ones. The longest column gives
        // the row count and shows that a final newline adds no further row.
        u32 rows = 0;
        for (u32 col = 0; col < table.columnCount(); ++col) {
            rows = std::max(rows, table.rowCount(col));
        }
        EXPECT_EQ(rows, c.rows.size());
    }
}

TEST_F(CsvTableTest, LoadKeepsCellsWithin255Characters) {
    // Both cells are far over the limit. The characters beyond it must be skipped and not start
    // another cell, or the quoted text would not land in column 1.
    std::string line = std::string(5000, '7') + ",\"" + std::string(3000, 'q') + "\n";
    CsvTable table;
    table.loadFromMemory(line.data(), static_cast<u32>(line.size()));
    // 255 digits are no i32 and no f32: text, cut to 95 by the value.
    EXPECT_EQ(table.cell(0, 0).kind(), Variant::Text);
    EXPECT_EQ(strlen(table.cell(0, 0).text()), 95u);
    EXPECT_EQ(strlen(table.cell(1, 0).text()), 95u);
}

// A line of commas announces a huge table; the cells must stay in proportion
// to the bytes.
TEST_F(CsvTableTest, LoadOfAWideFirstLineStaysInProportion) {
    // 100000 commas separate 100001 empty cells. The short lines that follow fill the file up to 1
    // MiB, giving about 474000 rows.
    std::string bytes(100000, ',');
    bytes += "\n";
    while (bytes.size() < (1u << 20)) {
        bytes += "1\n";
    }
    ASSERT_TRUE(writeFile("wide.csv", bytes));
    CsvTable table;
    ASSERT_TRUE(table.load("wide.csv"));
    EXPECT_EQ(table.columnCount(), 100001u);
    EXPECT_GT(table.rowCount(0), 400000u);
    // Short lines add to column 0 alone, and the other columns keep their single cell. Padding
    // them to the full height would need about 47 billion cells.
    EXPECT_EQ(table.rowCount(1), 1u);
    EXPECT_EQ(table.cell(0, 1).intAt(0), 1);
}

// The other way round: short lines first, then a wide one far down, which
// would pad every column to the line's row. The padding counts as cells.
TEST_F(CsvTableTest, LoadOfAWideLineFarDownStaysInProportion) {
    test::LogCapture log;
    // 20000 blank lines give as many rows of one cell, so the wide line lands in row 20000 with
    // 20001 cells. The bytes add up to 20000 + 20000 + 2 = 40002, the number in the log message.
    std::string bytes(20000, '\n');
    bytes += std::string(20000, ',') + "5\n";
    CsvTable table;
    table.loadFromMemory(bytes.data(), static_cast<u32>(bytes.size()));
    u64 cells = 0;
    for (u32 c = 0; c < table.columnCount(); ++c) {
        cells += table.rowCount(c);
    }
    // A column padded down to that line costs 20001 cells. The bound is 81028, so no more than
    // four such columns fit, at 80004 cells.
    EXPECT_LE(cells, 2u * bytes.size() + 1024u) << "not 20001 x 20001";
    EXPECT_EQ(log.countContaining("CsvTable: rows too uneven for 40002 bytes"), 1u);
    EXPECT_EQ(table.rowCount(0), 20001u) << "the line's first cells are kept";
    // The end of the wide line is dropped, its final 5 included.
    EXPECT_EQ(table.cell(20000, 20000).kind(), Variant::Empty);

    // An even table of the same bytes loads whole.
    std::string even;
    while (even.size() < 40000) {
        even += "1,2,3,4\n";
    }
    // Loading again replaces the uneven table. Lines of 8 bytes with 4 cells make 5000 rows and
    // 20000 cells, half the byte count, so no second message is logged.
    table.loadFromMemory(even.data(), static_cast<u32>(even.size()));
    EXPECT_EQ(table.rowCount(3), 5000u);
    EXPECT_EQ(log.countContaining("rows too uneven"), 1u);
}

TEST_F(CsvTableTest, OpenRefusesAPathThatDoesNotFit) {
    test::LogCapture log;
    std::string path(300, 'p');
    CsvTable table;
    const char* names[] = {"a"};
    EXPECT_FALSE(table.open(path.c_str(), names, 1, 1));
    EXPECT_EQ(log.countContaining("longer than 255"), 1u);
    EXPECT_STREQ(table.path(), "");
    // After a refused open the table has no columns to fill, so values added to it are dropped
    // without harm.
    table.addValue(Variant(1));
    EXPECT_EQ(table.rowCount(0), 0u);
    // Neither the path nor its cut form was created.
    EXPECT_FALSE(fileExists(path.substr(0, 255).c_str()));
    // 255 characters still fit.
    std::string fits(255, 'f');
    EXPECT_TRUE(table.open(fits.c_str(), names, 1, 1));
    EXPECT_TRUE(fileExists(fits.c_str()));
}

// ---------------------------------------------------------------- registry

class StatRegistryTest : public test::TempDirTest {
protected:
    // Statistics and loggers local to a test body have ended by now. Destroying the registry here
    // removes the ones it owns and gives the next test a new registry.
    void TearDown() override {
        StatRegistry::destroy();
        test::TempDirTest::TearDown();
    }
};

TEST_F(StatRegistryTest, LiveStringCountIsAStatistic) {
    Stat* strings = StatRegistry::instance()->findStat("memory::numStrings");
    // The statistic is missing from a registry built again after destroy, so this check works only
    // if no earlier test of the process has destroyed the first one.
    if (strings == nullptr) {
        GTEST_SKIP() << "the registry was rebuilt earlier in this process";
    }
    EXPECT_STREQ(strings->description(), "Number of Strings Allocated");
    EXPECT_FALSE(strings->resetEachFrame());
    i32 before = strings->value().intAt(0);
    EXPECT_EQ(before, liveStringCount());
    {
        // Default construction counts as well, so three objects add three. The value is read
        // without a tick in between, so it follows the live count directly.
        String a("a"), b("b"), c;
        EXPECT_EQ(strings->value().intAt(0), before + 3);
        EXPECT_EQ(strings->value().kind(), Variant::Int1);
    }
    EXPECT_EQ(strings->value().intAt(0), before);
}

TEST_F(StatRegistryTest, NamesAreCaseFree) {
    Stat first("test::Counter", Variant(1), false, "first");
    // The name is already taken under case-free comparison. The second object stays usable through
    // its own variable, but lookups keep giving the first.
    Stat second("TEST::counter", Variant(2), false, "second");
    StatRegistry* registry = StatRegistry::instance();
    EXPECT_EQ(registry->findStat("test::counter"), &first);
    // Creating under a taken name returns the statistic already there instead of a new one.
    EXPECT_EQ(registry->createStat("Test::Counter", Variant(3), false, nullptr), &first);
    EXPECT_STREQ(second.description(), "second");
    EXPECT_EQ(second.value().intAt(0), 2);
}

TEST_F(StatRegistryTest, OnlyOwnedStatisticsAreDestroyed) {
    StatRegistry* registry = StatRegistry::instance();
    // The registry may hold statistics of its own, so the checks compare with this count and not
    // with a fixed number.
    u32 before = registry->statCount();
    Stat mine("test::mine", Variant(1), false, "");
    // The object lives on the stack, so the registry must not delete it. It is not even removed
    // from the lookup.
    registry->destroyStat("test::mine");
    EXPECT_EQ(registry->findStat("test::mine"), &mine);

    Stat* owned = registry->createStat("test::owned", Variant(4), false, "owned");
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(registry->statCount(), before + 2);
    registry->destroyStat("TEST::OWNED");
    EXPECT_EQ(registry->findStat("test::owned"), nullptr);
    EXPECT_EQ(registry->statCount(), before + 1);
}

TEST_F(StatRegistryTest, DestroyedStatisticLeavesTheRegistry) {
    StatRegistry* registry = StatRegistry::instance();
    {
        Stat scoped("test::scoped", Variant(1), false, "");
        EXPECT_NE(registry->findStat("test::scoped"), nullptr);
    }
    // The destructor takes the entry out. Otherwise the registry would keep a pointer to an object
    // that has ended.
    EXPECT_EQ(registry->findStat("test::scoped"), nullptr);
}

TEST_F(StatRegistryTest, ResetEachFrameRestoresTheInitialValueAfterATick) {
    Stat perFrame("test::perFrame", Variant(10), true, "");
    Stat kept("test::kept", Variant(10), false, "");
    perFrame.setValue(Variant(15));
    kept.setValue(Variant(15));
    EXPECT_EQ(perFrame.value().intAt(0), 15);
    // The single setValue counts as one change; giving the initial value does not.
    EXPECT_EQ(perFrame.changeCount(), 1u);
    StatRegistry::instance()->tick();
    EXPECT_EQ(perFrame.value().intAt(0), 10);
    EXPECT_EQ(kept.value().intAt(0), 15);
    // The tick advances the registry's frame, and the reset statistic carries the new number.
    EXPECT_EQ(perFrame.frame(), StatRegistry::instance()->frame());
}

TEST_F(StatRegistryTest, DestroyStartsANewRegistryAtFrame1) {
    StatRegistry::instance()->tick();
    StatRegistry::instance()->tick();
    EXPECT_EQ(StatRegistry::instance()->frame(), 3u);
    StatRegistry::instance()->createStat("test::gone", Variant(1), false, "");
    // Pointers from instance() end here, and the next call builds a new registry. That is why this
    // test asks for the instance each time instead of keeping it.
    StatRegistry::destroy();
    EXPECT_EQ(StatRegistry::instance()->frame(), 1u);
    EXPECT_EQ(StatRegistry::instance()->findStat("test::gone"), nullptr);
}

// ---------------------------------------------------------------- logger

class StatLoggerTest : public StatRegistryTest {
protected:
    // As a fixture member the clock exists before the test body starts and is still there while
    // TearDown destroys the registry.
    test::FakeClock m_clock{5000000};
};

TEST_F(StatLoggerTest, UnknownNamesLogZeroAndTheIntervalHolds) {
    Stat frames("test::frames", Variant(7), false, "");
    const char* names[] = {"test::frames", "test::nothing", nullptr};
    // The logger is on the heap so that it can be deleted, and its rows written, before the file
    // is read back.
    StatLogger* logger = new StatLogger();
    ASSERT_TRUE(logger->setup("log.csv", names, 1000, 64));
    EXPECT_EQ(StatRegistry::instance()->loggerCount(), 1u);
    EXPECT_EQ(readFile("log.csv"), "test::frames,test::nothing\n");

    // The first tick logs at once. The interval is in milliseconds: the next tick comes 500 ms
    // later and is skipped, the third comes after 1100 ms and logs the new value 8.
    StatRegistry::instance()->tick();
    m_clock.advanceMicroseconds(500000);
    StatRegistry::instance()->tick(); // within the interval: no row
    m_clock.advanceMicroseconds(600000);
    frames.setValue(Variant(8));
    StatRegistry::instance()->tick();
    delete logger; // flushes
    EXPECT_EQ(readFile("log.csv"), "test::frames,test::nothing\n7,0\n8,0\n");
    EXPECT_EQ(StatRegistry::instance()->loggerCount(), 0u);
}

TEST_F(StatLoggerTest, ALoggerOutlivesTheStatisticsItSamples) {
    StatRegistry* registry = StatRegistry::instance();
    registry->createStat("test::temp", Variant(3), false, "");
    const char* names[] = {"test::temp", nullptr};
    StatLogger logger;
    // With an interval of 0 each tick gives a row even though the clock stands still. The block of
    // 64 rows keeps them in memory, where the row count below can see them.
    ASSERT_TRUE(logger.setup("temp.csv", names, 0, 64));
    registry->tick();
    registry->destroyStat("test::temp");
    // The logger is switched to a placeholder when its statistic goes away, so the next tick has a
    // valid object to read instead of a freed one.
    EXPECT_STREQ(logger.stat(0)->name(), "ERR");
    registry->tick();
    EXPECT_EQ(logger.table().rowCount(0), 2u);
}

TEST_F(StatLoggerTest, ScriptChosenFilesStayInTheTemporaryDirectory) {
    test::LogCapture log;
    const char* names[] = {"x", nullptr};
    // Parent steps, absolute paths and empty names are refused. "a/../../x.csv" begins below the
    // directory and still climbs out, so a look at the first part alone is not enough.
    for (const char* refused : {"../x.csv", "/tmp/x.csv", "a/../../x.csv", ""}) {
        SCOPED_TRACE(refused);
        StatLogger logger;
        // Clearing ties the single message expected below to the path being tried.
        log.clear();
        EXPECT_FALSE(logger.setup(refused, names, 0, 64));
        EXPECT_EQ(log.countContaining("refused"), 1u);
        EXPECT_EQ(StatRegistry::instance()->loggerCount(), 0u);
        EXPECT_STREQ(logger.table().path(), "");
    }
    EXPECT_FALSE(fileExists("../x.csv"));

    // Without an engine object the temporary directory is ".".
    {
        StatLogger logger;
        EXPECT_TRUE(logger.setup("a.csv", names, 0, 64));
    }
    EXPECT_TRUE(fileExists("a.csv"));

    // With one, names resolve under its directory; subdirectories must exist.
    ASSERT_EQ(mkdir("tmp", 0700), 0);
    ASSERT_EQ(mkdir("tmp/stats", 0700), 0);
    EngineCore engine;
    EngineSettings settings;
    settings.m_tempDir = tempDir().c_str();
    settings.m_tempDir.append("/tmp");
    // Assigning the settings configures the engine object. The logger sees its directory once
    // setInstance has made the object current.
    engine = settings;
    EngineCore::setInstance(&engine);
    {
        StatLogger logger;
        EXPECT_TRUE(logger.setup("stats/a.csv", names, 0, 64));
        // A logger can be set up again for another file; the one from the first setup stays on
        // disk.
        EXPECT_TRUE(logger.setup("b.csv", names, 0, 64));
    }
    // The engine is local, so the global pointer must be cleared before the test returns. The
    // checks in between use EXPECT, which carries on after a failure; an ASSERT there would leave
    // the function early and skip this line.
    EngineCore::setInstance(nullptr);
    EXPECT_TRUE(fileExists("tmp/stats/a.csv"));
    EXPECT_TRUE(fileExists("tmp/b.csv"));
    EXPECT_FALSE(fileExists("b.csv"));
}

} // namespace
} // namespace kelvo
