#pragma once
// Statistics, their typed values and comma-separated tables.
//
// A Stat is a named value ("graphics::numFrames") known to the process-wide
// StatRegistry. Scripts make StatLoggers that sample chosen statistics into a
// CsvTable file; the same table records and plays back camera replays.
//
// No locks: loggers, tables and the registry are used on the render thread.
// "memory::numStrings" reads the String module's atomic counter, so Strings
// built on any thread never touch the registry.

#include "engine/core/array.h"
#include "engine/core/service.h"
#include "engine/core/types.h"

namespace kelvo {

// A small typed value: up to four booleans, floats, signed or unsigned
// integers, or a text of up to 95 characters.
class Variant {
public:
    enum Kind : u32 {
        Empty = 0,
        Bool4 = 1,
        Bool3 = 2,
        Bool2 = 3,
        Bool1 = 4,
        Float4 = 5,
        Float3 = 6,
        Float2 = 7,
        Float1 = 8,
        Int4 = 9,
        Int3 = 10,
        Int2 = 11,
        Int1 = 12,
        Uint4 = 13,
        Uint3 = 14,
        Uint2 = 15,
        Uint1 = 16,
        Text = 17,
    };
    static constexpr u32 kMaxText = 95;
    // Longest text form writeCsv can produce, without the terminator.
    static constexpr u32 kMaxCsvText = 4 * 48 + 5;

    Variant();
    explicit Variant(i32 value);
    Variant(const Variant& other);
    // Copies the kind and the part of the payload that the kind uses.
    Variant& operator=(const Variant& other);

    void setInt(i32 value);
    void setFloat(f32 value);
    void setFloat3(f32 x, f32 y, f32 z);
    void setFloat4(f32 x, f32 y, f32 z, f32 w);
    // Null or "" gives the empty text; longer texts are cut to 95 characters.
    void setString(const char* text);
    // count 1 to 4 values of one family (kinds 4..1, 12..9, 16..13, 8..5);
    // nothing for another count.
    void setBools(const bool* values, u32 count);
    void setInts(const i32* values, u32 count);
    void setUints(const u32* values, u32 count);
    void setFloats(const f32* values, u32 count);

    // Add or subtract one for kinds 12 and 16; other kinds stay as they are.
    void increment();
    void decrement();

    u32 kind() const { return m_kind; }
    // Values per kind: 1 to 4 for the vector kinds, 0 for empty and text.
    u32 count() const;
    // Component i of a value of the asked family; 0 / false otherwise.
    bool boolAt(u32 i) const;
    i32 intAt(u32 i) const;
    u32 uintAt(u32 i) const;
    f32 floatAt(u32 i) const;
    // The text of kind 17, "" for every other kind.
    const char* text() const;

    // Writes the value's CSV cell text (vectors quoted, text unquoted, empty
    // as nothing) into out, cut to size - 1 characters; returns the length
    // of the whole text form.
    u32 writeCsv(char* out, u32 size) const;

    // A cell text back to a value: "true"/"false" in any case gives kind 4;
    // up to four comma-separated integers kinds 12..9; otherwise up to four
    // numbers kinds 8..5 (five or more keep only the first); otherwise a
    // non-empty text kind 17 (cut), the empty text kind 0. Numbers outside
    // the i32 range are not integers; numbers outside the f32 range are text.
    static Variant parse(const char* text);

private:
    u32 m_kind;
    union {
        u8 m_bools[4];
        i32 m_ints[4];
        u32 m_uints[4];
        f32 m_floats[4];
        char m_text[kMaxText + 1];
    };
};

class StatRegistry;

// A named statistic. Scripts see it as the class "Stat".
class Stat {
public:
    static constexpr u32 kMaxName = 127;

    // value = resetValue = initial; texts cut to 127 characters. Registers
    // itself unless a statistic of that name (case-free) is registered.
    Stat(const char* name, const Variant& initial, bool resetEachFrame,
         const char* description);
    // An integer statistic whose value is read from counter every time it is
    // read; not reset per frame.
    Stat(const char* name, i32 (*counter)(), const char* description);
    // Leaves the registry's list, and every logger that samples it.
    ~Stat();

    // Applies the reset rule of a new registry frame, then gives the value.
    Variant& value();
    // value() (the reset check), then assigns; counts one change.
    void setValue(const Variant& value);

    const char* name() const { return m_name; }
    const char* description() const { return m_description; }
    u32 frame() const { return m_frame; }
    const Variant& resetValue() const { return m_resetValue; }
    bool resetEachFrame() const { return m_resetEachFrame != 0; }
    u32 changeCount() const { return m_changeCount; }

    Stat(const Stat&) = delete;
    Stat& operator=(const Stat&) = delete;

private:
    void init(const char* name, const Variant& initial, bool resetEachFrame,
              const char* description);

    char m_name[kMaxName + 1];
    char m_description[kMaxName + 1];
    u32 m_frame = 0;
    Variant m_value;
    Variant m_resetValue;
    u8 m_resetEachFrame = 0;
    u32 m_changeCount = 0;
    i32 (*m_counter)() = nullptr;
};

// A comma-separated table held by columns. Rows are buffered and appended to
// the file in blocks; load reads a whole file back into cells.
class CsvTable {
public:
    using Column = Array<Variant>;
    using Columns = Array<Column*>; // owned by the table
    static constexpr u32 kMaxPath = 255;
    static constexpr u32 kMaxCell = 255;
    static constexpr u32 kMaxNames = 16;
    // The cells a load may make, padding included: this many per byte read,
    // plus a few for the smallest tables.
    static constexpr u32 kCellsPerByte = 2;
    static constexpr u32 kCellsAnyway = 1024;

    CsvTable();
    ~CsvTable();

    // Stores the path and rowsPerFlush and makes `columns` empty columns.
    // With names (columns of them) it writes them as the header row, creating
    // or truncating the file; false when that fails. A path longer than 255
    // characters is refused (false, error line, nothing stored).
    bool open(const char* path, const char* const* names, u32 columns, u32 rowsPerFlush);
    // The same with a null-ended list of names, of which at most 16 are taken.
    bool open(const char* path, const char* const* names, u32 rowsPerFlush);

    // Appends a value to the current row; a value past the last column starts
    // a new row, which first flushes when rowsPerFlush rows are buffered.
    // Nothing without a path, a column or a rowsPerFlush.
    void addValue(const Variant& value);
    void addValues5(const Variant& a, const Variant& b, const Variant& c, const Variant& d,
                    const Variant& e);

    // Writes the header when the file does not exist yet, then appends the
    // buffered rows and empties them. A failed append keeps the rows.
    bool flush();

    // One line per row, cells separated by ','; a column shorter than the row
    // gives an empty cell. False for an empty path or a file that cannot be
    // opened ("a" when appending, else "w").
    static bool write(const Columns& table, const char* path, bool append);

    // Replaces the cells with those of a file; false when it cannot be read.
    bool load(const char* path);
    // The same parsing over bytes in memory. A double quote toggles a quoted
    // section and is dropped; outside one, ',' ends a cell and '\r' ends the
    // line's cells; '\n' always ends the line. Cells keep at most 255
    // characters. Any bytes are accepted; once the cells (the empty ones that
    // pad a short column included) would pass kCellsPerByte per byte plus
    // kCellsAnyway, the rest is dropped with an error.
    void loadFromMemory(const char* data, u32 size);

    // The cell, or an empty Variant (reset on every such call) out of range.
    Variant& cell(u32 column, u32 row);
    // Values in a column; 0 out of range.
    u32 rowCount(u32 column) const;
    u32 columnCount() const { return m_data.count(); }
    // Grows columns and rows as needed, then assigns.
    void setCell(u32 column, u32 row, const Variant& value);

    const char* path() const { return m_path; }
    const Columns& data() const { return m_data; }
    const Columns& header() const { return m_header; }

    CsvTable(const CsvTable&) = delete;
    CsvTable& operator=(const CsvTable&) = delete;

private:
    static void clearColumns(Columns& columns);
    static void emptyColumns(Columns& columns);

    char m_path[kMaxPath + 1] = {};
    Columns m_data;
    Columns m_header;
    u32 m_columnCursor = 0;
    u32 m_rowsPerFlush = 0;
};

// Samples up to 16 statistics into a CsvTable. Scripts see it as "StatLogger".
class StatLogger {
public:
    static constexpr u32 kMaxStats = 16;

    StatLogger();
    // Flushes the table and leaves the registry's list.
    virtual ~StatLogger();

    // Adds one row of the statistics' values unless less than the interval
    // (milliseconds of the monotonic clock) has passed since the last one.
    virtual void sample();

    // The path comes from a story script: it is a name under the engine's
    // temporary directory ("." without one); absolute names and ".." are
    // refused (false, error line, nothing recorded). Otherwise opens the table
    // with the names (null-ended, at most 16) as columns, finds each statistic
    // ("ERR" stands in for a name not found) and joins the registry. False
    // also when the file could not be written; the logger then keeps its rows.
    bool setup(const char* path, const char* const* names, u32 interval, u32 rowsPerFlush);

    const CsvTable& table() const { return m_table; }
    u32 statCount() const { return m_stats.count(); }
    const Stat* stat(u32 i) const { return i < m_stats.count() ? m_stats[i] : nullptr; }

    StatLogger(const StatLogger&) = delete;
    StatLogger& operator=(const StatLogger&) = delete;

private:
    friend class Stat;
    // Puts the stand-in in place of a statistic that is going away.
    void forget(const Stat* stat);

    CsvTable m_table;
    Array<Stat*> m_stats;
    u32 m_lastSample = 0;
    u32 m_interval = 0;
    Stat m_err;
};

// Every statistic by name, and the loggers. One per process, built on first use.
class StatRegistry {
public:
    static StatRegistry* instance();
    // Deletes every logger (each flushes), the statistics the registry made,
    // and the registry; the next instance() starts again at frame 1.
    static void destroy();

    // By name, case-free; null when none.
    Stat* findStat(const char* name) const;
    // The statistic of that name, or a new one that the registry owns.
    Stat* createStat(const char* name, const Variant& initial, bool resetEachFrame,
                     const char* description);
    // Deletes a statistic the registry made; others are left alone.
    void destroyStat(const char* name);
    // Every logger samples, then the frame advances.
    void tick();

    u32 frame() const { return m_frame; }
    u32 statCount() const { return m_registered.count(); }
    u32 loggerCount() const { return m_loggers.count(); }

    StatRegistry(const StatRegistry&) = delete;
    StatRegistry& operator=(const StatRegistry&) = delete;

private:
    friend class Stat;
    friend class StatLogger;

    StatRegistry() = default;
    ~StatRegistry() = default;
    // The registry if one exists; never builds one.
    static StatRegistry* existing();

    Array<StatLogger*> m_loggers;
    Array<Stat*> m_registered;
    Array<Stat*> m_owned;
    u32 m_frame = 1;
};

// The statistics service. Its stop ticks the registry when the engine's
// statistics flag is set.
class StatManager : public IService {
public:
    KELVO_DECLARE_TYPE();

    StatManager();
    ~StatManager() override;
    bool stop() override;

    // Construction count, for tests that check a fresh service set.
    static u32 constructionCount();
};

StatManager* getStatManager();

} // namespace kelvo
