#pragma once
// The global string table: entries by index, with a u32 -> u32 index map.
// Nothing adds entries, so every lookup yields the shared empty String.

#include "engine/core/array.h"
#include "engine/core/hashmap.h"
#include "engine/core/string.h"

namespace kelvo {

class StringTable {
public:
    StringTable();

    // The entry at index, or the shared empty String when out of range.
    const String& get(u32 index) const;
    u32 count() const { return m_entries.count(); }

    // The one table, built by static initialisation at library load.
    static StringTable& instance();

private:
    Array<String> m_entries;
    HashMap<u32> m_index;
    String m_empty;
};

} // namespace kelvo
