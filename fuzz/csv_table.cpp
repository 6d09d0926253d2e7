// Table files come from disk (replays, statistics, story content): any bytes
// go through the loader's parsing, then every cell is read back.

#include "engine/core/stats.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFFFFFFu) {
        return 0;
    }
    kelvo::CsvTable table;
    table.loadFromMemory(reinterpret_cast<const char*>(data), static_cast<kelvo::u32>(size));
    char text[kelvo::Variant::kMaxCsvText + 1];
    for (kelvo::u32 c = 0; c < table.columnCount(); ++c) {
        for (kelvo::u32 r = 0; r < table.rowCount(c); ++r) {
            kelvo::Variant& cell = table.cell(c, r);
            if (cell.kind() > kelvo::Variant::Text || strlen(cell.text()) > kelvo::Variant::kMaxText) {
                __builtin_trap();
            }
            if (cell.writeCsv(text, sizeof text) > kelvo::Variant::kMaxCsvText) {
                __builtin_trap();
            }
        }
    }
    // Past the end: the shared empty cell.
    if (table.cell(table.columnCount(), 0).kind() != kelvo::Variant::Empty) {
        __builtin_trap();
    }
    return 0;
}
