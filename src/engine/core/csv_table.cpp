/*
 * Keeps a table as one heap-allocated array of cells per column and moves it to and from
 * comma-separated text. For writing, open names the file and sets up the columns, addValue fills
 * them left to right, row by row, and full batches are appended by flush. For reading, load takes
 * a whole file into memory and loadFromMemory splits it into cells, which setCell stores. Both
 * paths share m_data, while m_header holds just the column names. Destruction frees the cells
 * without writing them, so the last rows need an explicit flush.
 */
#include "engine/core/log.h"
#include "engine/core/stats.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace kelvo {

CsvTable::CsvTable() = default;

CsvTable::~CsvTable() {
    clearColumns(m_data);
    clearColumns(m_header);
}

void CsvTable::clearColumns(Columns& columns) {
    for (Column* column : columns) {
        delete column;
    }
    columns.release();
}

// Keeps the column objects and drops just their cells, so m_data still has its column count and
// addValue can carry on after a flush.
void CsvTable::emptyColumns(Columns& columns) {
    for (Column* column : columns) {
        column->release();
    }
}

bool CsvTable::open(const char* path, const char* const* names, u32 columns, u32 rowsPerFlush) {
    // The old state goes first: when a check below fails, the empty path makes addValue and flush
    // return early.
    m_path[0] = 0;
    m_columnCursor = 0;
    m_rowsPerFlush = 0;
    clearColumns(m_data);
    clearColumns(m_header);
    if (path == nullptr || path[0] == 0) {
        logError("CsvTable: table file without a name\n");
        return false;
    }
    if (strlen(path) > kMaxPath) {
        // A cut path would name another file.
        logError("CsvTable: table file name longer than %u characters: '%.64s...'\n",
                 kMaxPath, path);
        return false;
    }
    memcpy(m_path, path, strlen(path) + 1);
    m_rowsPerFlush = rowsPerFlush;
    for (u32 c = 0; c < columns; ++c) {
        m_data.pushBack(new Column());
    }
    // Without names no file is created here; the first flush finds none and creates it.
    if (names == nullptr) {
        return true;
    }
    for (u32 c = 0; c < columns; ++c) {
        Column* column = new Column();
        Variant name;
        name.setString(names[c]);
        column->pushBack(name);
        m_header.pushBack(column);
    }
    // Replaces an existing file of that name. If this fails, the path and columns stay set, so a
    // later flush tries to create the file again.
    bool written = write(m_header, m_path, false);
    emptyColumns(m_data);
    if (!written) {
        logError("CsvTable: cannot write the table file '%s'\n",
                 m_path);
    }
    return written;
}

// The list ends at a null entry or after kMaxNames names. A null list gives zero columns, and
// addValue then ignores its values.
bool CsvTable::open(const char* path, const char* const* names, u32 rowsPerFlush) {
    u32 count = 0;
    while (names != nullptr && count < kMaxNames && names[count] != nullptr) {
        ++count;
    }
    return open(path, names, count, rowsPerFlush);
}

void CsvTable::addValue(const Variant& value) {
    u32 columns = m_data.count();
    if (m_path[0] == 0 || m_rowsPerFlush == 0 || columns == 0) {
        return;
    }
    // The wrap is handled when the next row's first value arrives, so a flush sees whole rows.
    // With 3 columns and 2 rows per flush, the seventh value finds 2 rows stored, writes them, and
    // then starts the emptied table. If that flush fails, the rows stay and each later row start
    // tries again.
    if (m_columnCursor >= columns) {
        m_columnCursor = 0;
        if (m_data[0]->count() >= m_rowsPerFlush) {
            flush();
        }
    }
    m_data[m_columnCursor]->pushBack(value);
    ++m_columnCursor;
}

void CsvTable::addValues5(const Variant& a, const Variant& b, const Variant& c, const Variant& d,
                          const Variant& e) {
    addValue(a);
    addValue(b);
    addValue(c);
    addValue(d);
    addValue(e);
}

bool CsvTable::flush() {
    if (m_path[0] == 0) {
        return false;
    }
    // A file removed since open is started again with its header line before rows are appended.
    if (access(m_path, F_OK) != 0 && !write(m_header, m_path, false)) {
        return false;
    }
    if (!write(m_data, m_path, true)) {
        return false; // the rows stay for the next try
    }
    emptyColumns(m_data);
    return true;
}

bool CsvTable::write(const Columns& table, const char* path, bool append) {
    if (path == nullptr || path[0] == 0) {
        return false;
    }
    FILE* file = fopen(path, append ? "a" : "w");
    if (file == nullptr) {
        return false;
    }
    // The longest column sets the line count; shorter ones leave empty fields but keep their
    // commas. Columns of 2 and 1 cells give a second line ending in a comma.
    u32 rows = 0;
    for (const Column* column : table) {
        if (column->count() > rows) {
            rows = column->count();
        }
    }
    char text[Variant::kMaxCsvText + 1];
    for (u32 r = 0; r < rows; ++r) {
        for (u32 c = 0; c < table.count(); ++c) {
            if (c > 0) {
                fputc(',', file);
            }
            const Column* column = table[c];
            if (r < column->count()) {
                (*column)[r].writeCsv(text, sizeof text);
                fputs(text, file);
            }
        }
        fputc('\n', file);
    }
    bool ok = ferror(file) == 0;
    // The call stands before "&& ok" so that it runs even after an earlier error; the same order
    // below makes sure the file gets closed.
    ok = fflush(file) == 0 && ok;
    ok = fclose(file) == 0 && ok;
    return ok;
}

bool CsvTable::load(const char* path) {
    FILE* file = path != nullptr ? fopen(path, "rb") : nullptr;
    if (file == nullptr) {
        logError("CsvTable: cannot open the table file '%s'\n",
                 path != nullptr ? path : "");
        return false;
    }
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0) {
        size = ftell(file);
    }
    // The upper bound keeps the later cast to u32 exact; a negative size means that seeking or
    // ftell failed.
    if (size < 0 || size > 0x7FFFFFFFL || fseek(file, 0, SEEK_SET) != 0) {
        fclose(file);
        logError("CsvTable: cannot size the table file '%s'\n",
                 path);
        return false;
    }
    char* bytes = new char[size > 0 ? size : 1];
    size_t read = fread(bytes, 1, static_cast<size_t>(size), file);
    fclose(file);
    if (read != static_cast<size_t>(size)) {
        delete[] bytes;
        logError("CsvTable: cannot read the table file '%s'\n",
                 path);
        return false;
    }
    // The old cells are replaced only from here on, so a failed load leaves the table as it was.
    loadFromMemory(bytes, static_cast<u32>(size));
    delete[] bytes;
    return true;
}

void CsvTable::loadFromMemory(const char* data, u32 size) {
    clearColumns(m_data);
    if (data == nullptr || size == 0) {
        return;
    }
    // Room for the columns of the first line (never more than its bytes).
    // Rows grow as cells arrive, so a file can never ask for more cells than
    // it holds.
    u32 columns = 1;
    bool inQuotes = false;
    for (u32 i = 0; i < size && data[i] != '\n'; ++i) {
        if (data[i] == '"') {
            inQuotes = !inQuotes;
        } else if (!inQuotes && data[i] == ',') {
            ++columns;
        } else if (!inQuotes && data[i] == '\r') {
            break;
        }
    }
    for (u32 c = 0; c < columns; ++c) {
        m_data.pushBack(new Column());
    }

    char cell[kMaxCell + 1];
    u32 length = 0;
    u32 column = 0;
    u32 row = 0;
    bool quoted = false;
    bool lineDone = false; // a '\r' ended the line's cells
    // A cell far down a column that was short pads it with empty cells, so
    // ragged rows could ask for rows x columns cells from a few bytes. The
    // cells, padding included, stay within a budget of the bytes.
    const u64 budget = static_cast<u64>(size) * kCellsPerByte + kCellsAnyway;
    u64 cells = 0;
    bool full = false;
    auto emit = [&]() {
        cell[length] = 0;
        length = 0;
        if (full) {
            return;
        }
        u32 have = column < m_data.count() ? m_data[column]->count() : 0;
        // Counts the cell and the padding setCell will add before it. With 1 cell in the column
        // and row 4, that is 5 - 1 = 4; overwriting a present cell costs 0.
        u64 added = row >= have ? static_cast<u64>(row) + 1 - have : 0;
        if (cells + added > budget) {
            logError("CsvTable: rows too uneven for %u bytes; the cells from line %u, column %u on are dropped\n",
                     size, row + 1, column + 1);
            full = true;
            return;
        }
        cells += added;
        setCell(column, row, Variant::parse(cell));
    };
    for (u32 i = 0; i < size && !full; ++i) {
        char c = data[i];
        // A newline ends the row even inside quotes, so an unclosed quote cannot swallow the
        // following lines.
        if (c == '\n') {
            if (!lineDone) {
                emit();
            }
            ++row;
            column = 0;
            length = 0;
            quoted = false;
            lineDone = false;
            continue;
        }
        if (lineDone) {
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == ',') {
            emit();
            ++column;
        } else if (!quoted && c == '\r') {
            emit();
            // Characters beyond kMaxCell are dropped, which leaves room for the terminator emit
            // writes.
            lineDone = true;
        } else if (length < kMaxCell) {
            cell[length++] = c;
        }
    }
    // A last line without a newline still has its final cell pending.
    if (data[size - 1] != '\n' && !lineDone) {
        emit();
    }
}

Variant& CsvTable::cell(u32 column, u32 row) {
    if (column < m_data.count() && row < m_data[column]->count()) {
        return (*m_data[column])[row];
    }
    // Shared stand-in; reset so that a caller's write does not stick.
    static thread_local Variant s_empty;
    s_empty = Variant();
    return s_empty;
}

u32 CsvTable::rowCount(u32 column) const {
    return column < m_data.count() ? m_data[column]->count() : 0;
}

// Only the addressed column gets padded, so columns may differ in length. On an empty table,
// column 2, row 3 creates three columns, the last with 4 cells and the others with none.
void CsvTable::setCell(u32 column, u32 row, const Variant& value) {
    while (m_data.count() <= column) {
        m_data.pushBack(new Column());
    }
    Column* cells = m_data[column];
    while (cells->count() <= row) {
        cells->pushBack(Variant());
    }
    (*cells)[row] = value;
}

} // namespace kelvo
