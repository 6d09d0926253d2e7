#pragma once
// The GPU side of one mesh's vertices: one vertex buffer holding each
// attribute as its own packed block (all positions, then all normals ...),
// an optional index buffer, the layout, and a lazy cache of vertex array
// objects, one per attribute combination a program asks for.
//
// Render thread only: vertex array objects belong to the main context.

#include "engine/core/types.h"
#include "engine/render/buffers.h"

namespace kelvo {

class RenderDevice;

class VertexStreamSet {
public:
    struct Stream {
        u32 attribute;
        u32 formatKind;
    };

    VertexStreamSet();
    // Frees nothing: destroy does, through the device.
    ~VertexStreamSet() = default;

    // False (nothing left behind) for an invalid attribute or format kind, or
    // a vertex buffer the device could not make.
    bool create(RenderDevice* device, const Stream* streams, u32 n, u32 vertexCount, bool dynamic);
    bool createWithDefaultFormats(RenderDevice* device, u32 attributeMask, u32 vertexCount, bool dynamic);
    // A count of 0 makes nothing and succeeds.
    bool createIndexBuffer(RenderDevice* device, u32 indexSize, u32 count, bool dynamic);
    // count vertices of one attribute at byteOffset into its block; never past
    // the block's end.
    void uploadVertices(RenderDevice* device, u32 attribute, const void* data, u32 count, u32 byteOffset);
    void uploadIndices(RenderDevice* device, const void* data, u32 count, u32 byteOffset);
    // Binds what the program reads of the set's attributes.
    bool bind(RenderDevice* device, u32 programMask);
    void destroy(RenderDevice* device);

    static const char* attributeName(u32 attribute);

    u32 attributeMask() const { return m_attributeMask; }
    u32 vertexStride() const { return m_vertexStride; }
    u32 vertexCount() const { return m_vertexCount; }
    u32 indexSize() const { return m_indexSize; }
    u32 indexCount() const { return m_indexCount; }
    VertexBuffer* vertexBuffer() const { return m_vertexBuffer; }
    IndexBuffer* indexBuffer() const { return m_indexBuffer; }
    u32 elementCount() const { return m_elementCount; }
    const VertexAttributeBinding* element(u32 i) const { return i < m_elementCount ? &m_elements[i] : nullptr; }
    // The element of an attribute, or null.
    const VertexAttributeBinding* elementOf(u32 attribute) const;
    u32 vaoCacheSize() const { return m_vaoCacheSize; }
    u32 cachedVertexArray(u32 i) const { return i < m_vaoCacheSize ? m_vaoCache[i] : 0; }
    // The cache index of a request, or kNoCacheIndex.
    u32 cacheIndex(u32 mask) const;
    static constexpr u32 kNoCacheIndex = 0xFFFFFFFFu;

    VertexStreamSet(const VertexStreamSet&) = delete;
    VertexStreamSet& operator=(const VertexStreamSet&) = delete;

private:
    void freeLayout();

    u32 m_attributeMask = 0;
    u32 m_vertexStride = 0;
    u32 m_vertexCount = 0;
    u32 m_indexSize = 0;
    u32 m_indexCount = 0;
    VertexBuffer* m_vertexBuffer = nullptr;
    IndexBuffer* m_indexBuffer = nullptr;
    u32 m_elementCount = 0;
    VertexAttributeBinding* m_elements = nullptr;
    i32 m_attributeToElement[VA_COUNT];
    u32 m_vaoCacheSize = 0;
    u32* m_vaoCache = nullptr;
    u32 m_lastMask = 0;
    u32 m_lastCacheIndex = 0;
};

// One client-memory or buffer attribute found by name in the current program.
struct NamedAttribute {
    i32 typeIndex;       // 0 float, 1 unsigned byte
    u32 reserved;
    const char* name;
    i32 components;
    u32 componentSize;
    u32 normalised;
};

// Binds up to 16 named attributes of interleaved vertices (stride bytes,
// starting at baseOffset) on buffer (0: client memory) to the current
// program; attributes the program lacks take no room in the offsets.
void bindAttributesByName(RenderDevice* device, const NamedAttribute* attributes, i32 count, u32 stride,
                          u32 buffer, uintptr_t baseOffset);

} // namespace kelvo
