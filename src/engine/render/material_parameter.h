#pragma once
// Material parameters as animators see them: a value block that can be
// written in place, its size, and the hash of its current value that tells
// the program when to upload it again.
#include "engine/core/array.h"
#include "engine/core/types.h"

namespace kelvo {

class MaterialParameter {
public:
    enum Type : u16 { typeValue = 0, typeTexture = 1 };

    virtual ~MaterialParameter() = default;
    virtual void* getData() { return nullptr; }
    virtual u32 getDataSize() const { return 0; }
    // Recomputes dataHash from the current value.
    virtual void updateHash() {}

    u32 nameHash = 0;
    u16 type = typeValue;
    u16 uniformIndex = 0;
    u32 byteSize = 0;
    u32 dataHash = 0;
    u32 index = 0xFFFFFFFFu;
    u8 reserved = 0;
};

// A block of floats (or words) for scalar, vector and matrix uniforms.
class MaterialValueParameter : public MaterialParameter {
public:
    MaterialValueParameter() = default;
    // A value of byteSize bytes (rounded down to whole words), zero-filled.
    explicit MaterialValueParameter(u32 nameHash, u32 byteSize);

    void* getData() override { return m_data.isEmpty() ? nullptr : m_data.data(); }
    // The bytes data holds (byteSize rounded down to whole words).
    u32 getDataSize() const override { return m_data.count() * 4; }
    // CRC-32 of the data.
    void updateHash() override;
    // Copies at most the data's size from values, then updates the hash.
    void set(const void* values, u32 size);

private:
    Array<u32> m_data;
};

} // namespace kelvo
