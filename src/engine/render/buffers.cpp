/*
 * Translates the engine's own numbers for vertex formats and primitives into what GL expects. Both
 * tables are indexed directly by the engine's number, and makeVertexAttribute combines a format
 * row with the caller's slot, stride and pointer into one binding.
 */
#include "engine/render/buffers.h"

#include "engine/render/gl_dispatch.h"

namespace kelvo {

namespace {

// Each row holds components, GL type, the normalised flag and the size in bytes. The row index is
// the kind: kind 9 is two normalised shorts in 4 bytes.
const VertexElementKind kKinds[kVertexElementKindCount] = {
    {4, GL_BYTE, 0, 4},
    {4, GL_BYTE, 1, 4},
    {4, GL_UNSIGNED_BYTE, 0, 4},
    {4, GL_UNSIGNED_BYTE, 1, 4},
    {1, GL_SHORT, 0, 2},
    {1, GL_SHORT, 1, 2},
    {1, GL_UNSIGNED_SHORT, 0, 2},
    {1, GL_UNSIGNED_SHORT, 1, 2},
    {2, GL_SHORT, 0, 4},
    {2, GL_SHORT, 1, 4},
    {2, GL_UNSIGNED_SHORT, 0, 4},
    {2, GL_UNSIGNED_SHORT, 1, 4},
    {3, GL_SHORT, 0, 6},
    {3, GL_SHORT, 1, 6},
    {3, GL_UNSIGNED_SHORT, 0, 6},
    {3, GL_UNSIGNED_SHORT, 1, 6},
    // 16 to 19 run short, unsigned short, normalised short, normalised
    // unsigned short: not the order of 8 to 15.
    {4, GL_SHORT, 0, 8},
    {4, GL_UNSIGNED_SHORT, 0, 8},
    {4, GL_SHORT, 1, 8},
    {4, GL_UNSIGNED_SHORT, 1, 8},
    {1, GL_FLOAT, 0, 4},
    {2, GL_FLOAT, 0, 8},
    {3, GL_FLOAT, 0, 12},
    {4, GL_FLOAT, 0, 16},
};

// In the order of PrimitiveKind, which is the index.
const u32 kPrimitives[PRIM_COUNT] = {
    GL_TRIANGLES, GL_TRIANGLE_STRIP, GL_TRIANGLE_FAN, GL_LINES, GL_LINE_LOOP, GL_LINE_STRIP, GL_POINTS,
};

} // namespace

KELVO_DEFINE_TYPE(BufferObject, "BufferObject", nullptr)
KELVO_DEFINE_TYPE(VertexBuffer, "VertexBuffer", BufferObject::typeRecord())
KELVO_DEFINE_TYPE(IndexBuffer, "IndexBuffer", BufferObject::typeRecord())

const VertexElementKind* vertexElementKind(u32 kind) {
    return kind < kVertexElementKindCount ? &kKinds[kind] : nullptr;
}

// The results index kKinds: 22 is three floats, 21 two floats and 23 four floats, so moving rows
// there changes these defaults.
u32 defaultVertexElementKind(u32 attribute) {
    switch (attribute) {
    case VA_POSITION:
    case VA_NORMAL:
    case VA_TANGENT:
        return 22;
    case VA_TEXCOORD:
    case VA_TEXCOORD1:
    case VA_TEXCOORD2:
    case VA_TEXCOORD3:
        return 21;
    default:
        return 23;
    }
}

// The slot comes from the attribute argument; element.attribute is not read. For an invalid kind,
// slot, stride and pointer are already written while the format fields keep their old contents, so
// out must not be used after false.
bool makeVertexAttribute(VertexAttributeBinding* out, const VertexElement& element, u32 attribute,
                         u32 stride, const void* pointer) {
    if (out == nullptr) {
        return false;
    }
    out->attribute = attribute;
    out->stride = static_cast<i32>(stride);
    out->pointer = pointer;
    const VertexElementKind* kind = vertexElementKind(element.kind);
    if (kind == nullptr) {
        return false;
    }
    out->components = kind->components;
    out->glType = kind->glType;
    out->normalised = kind->normalised;
    out->elementSize = kind->bytes;
    return true;
}

u32 primitiveKindToGl(u32 kind) { return kind < PRIM_COUNT ? kPrimitives[kind] : GL_TRIANGLES; }

} // namespace kelvo
