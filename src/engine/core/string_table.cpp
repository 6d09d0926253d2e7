/*
 * Answers lookups from one process-wide table by reference; the bounds check sends an out-of-range
 * index to a member String instead.
 */
#include "engine/core/string_table.h"

namespace kelvo {

namespace {
StringTable s_stringTable;
} // namespace

StringTable::StringTable() : m_index(kDefaultBucketCount), m_empty("") {}

const String& StringTable::get(u32 index) const {
    if (index >= m_entries.count()) {
        return m_empty;
    }
    return m_entries[index];
}

StringTable& StringTable::instance() { return s_stringTable; }

} // namespace kelvo
