/*
 * Builds type records and answers ancestry questions by walking up the parent links.
 */
#include "engine/core/typerecord.h"

#include "engine/core/hash.h"

namespace kelvo {

void TypeRecord::init(const char* name, const TypeRecord* parent) {
    // Only the pointer is kept, so the characters must live as long as the record.
    m_name = name;
    m_hash = fnv1aHash(name);
    m_parent = parent;
}

bool TypeRecord::isA(const TypeRecord* record, const TypeRecord* target) {
    if (target == nullptr) {
        return false;
    }
    for (const TypeRecord* r = record; r != nullptr; r = r->m_parent) {
        if (r->m_hash == target->m_hash) {
            return true;
        }
    }
    return false;
}

} // namespace kelvo
