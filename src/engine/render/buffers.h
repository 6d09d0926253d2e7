#pragma once
// GL buffer objects, the vertex element kinds and the attribute bindings made
// from them.

#include "engine/core/typerecord.h"
#include "engine/core/types.h"

namespace kelvo {

// The engine's fixed attribute slots; masks carry bit i for slot i.
enum VertexAttribute : u32 {
    VA_POSITION = 0,
    VA_NORMAL = 1,
    VA_TANGENT = 2,
    VA_TEXCOORD = 3,
    VA_TEXCOORD1 = 4,
    VA_TEXCOORD2 = 5,
    VA_TEXCOORD3 = 6,
    VA_COLOR = 7,
    VA_BLEND_WEIGHTS = 8,
    VA_BLEND_INDICES = 9,
    VA_COUNT = 10,
};

// Primitive kinds of RenderDevice::draw.
enum PrimitiveKind : u32 {
    PRIM_TRIANGLES = 0,
    PRIM_TRIANGLE_STRIP = 1,
    PRIM_TRIANGLE_FAN = 2,
    PRIM_LINES = 3,
    PRIM_LINE_LOOP = 4,
    PRIM_LINE_STRIP = 5,
    PRIM_POINTS = 6,
    PRIM_COUNT = 7,
};

class BufferObject {
public:
    static const TypeRecord* typeRecord();
    virtual const TypeRecord* getType() const { return typeRecord(); }
    virtual ~BufferObject() = default;
};

class VertexBuffer : public BufferObject {
public:
    KELVO_DECLARE_TYPE();
    u32 m_name = 0;   // GL buffer name
    u32 m_stride = 0; // bytes
    u32 m_count = 0;  // vertices
};

class IndexBuffer : public BufferObject {
public:
    KELVO_DECLARE_TYPE();
    u32 m_name = 0;
    u32 m_indexSize = 0; // 2 or 4 bytes
    u32 m_count = 0;     // indices
};

struct VertexElement {
    u32 attribute = 0;
    u32 kind = 0; // 0..23, see vertexElementKind
};

constexpr u32 kVertexElementKindCount = 24;

struct VertexElementKind {
    i32 components;
    u32 glType;
    u8 normalised;
    u32 bytes;
};

// The row of a kind, or null for 24 and above.
const VertexElementKind* vertexElementKind(u32 kind);
// The element kind a stream set uses for an attribute given only by mask.
u32 defaultVertexElementKind(u32 attribute);

struct VertexAttributeBinding {
    u32 attribute = 0;
    i32 components = 0;
    u32 glType = 0;
    u8 normalised = 0;
    i32 stride = 0;      // bytes
    u32 elementSize = 0; // bytes
    const void* pointer = nullptr; // an address in client memory, or an offset into the buffer
};

// Fills out from the kind table; false (out half filled) for an invalid kind.
bool makeVertexAttribute(VertexAttributeBinding* out, const VertexElement& element, u32 attribute,
                         u32 stride, const void* pointer);

// GL enum of a primitive kind; GL_TRIANGLES for an unknown one.
u32 primitiveKindToGl(u32 kind);

} // namespace kelvo
