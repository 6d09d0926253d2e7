#include "engine/render/material_parameter.h"

#include "engine/core/hash.h"

#include <cstring>

namespace kelvo {

MaterialValueParameter::MaterialValueParameter(u32 hash, u32 size) {
    nameHash = hash;
    type = typeValue;
    byteSize = size;
    m_data.resize(size / 4);
    updateHash();
}

void MaterialValueParameter::updateHash() {
    dataHash = m_data.isEmpty() ? 0 : crc32(m_data.data(), m_data.count() * 4, 0);
}

void MaterialValueParameter::set(const void* values, u32 size) {
    u32 bytes = m_data.count() * 4;
    if (values != nullptr && bytes > 0) {
        std::memcpy(m_data.data(), values, size < bytes ? size : bytes);
    }
    updateHash();
}

} // namespace kelvo
