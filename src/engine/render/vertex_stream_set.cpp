/*
 * Keeps a mesh's vertex attributes in one GL buffer, a separate block for each stream, with an
 * optional index buffer. create lays out the blocks and makes the buffer, the upload methods fill
 * it after a range check, and bind makes the attributes that a program wants current. Where the
 * device uses vertex arrays, bind caches one for each combination of attributes; otherwise it sets
 * the attributes directly. Create the index buffer before the first bind, since a cached vertex
 * array is made with the index buffer of that moment. destroy needs the device to delete the GL
 * objects.
 */
#include "engine/render/vertex_stream_set.h"

#include "engine/core/log.h"
#include "engine/render/gl_dispatch.h"
#include "engine/render/render_device.h"
#include "engine/render/shader.h"

namespace kelvo {

VertexStreamSet::VertexStreamSet() {
    // -1 marks an attribute without an element, because 0 is a valid element index.
    for (i32& e : m_attributeToElement) {
        e = -1;
    }
}

const char* VertexStreamSet::attributeName(u32 attribute) { return vertexAttributeName(attribute); }

// Null for an attribute out of range as well as for one the set lacks. The pointer is into
// m_elements and ends with the layout.
const VertexAttributeBinding* VertexStreamSet::elementOf(u32 attribute) const {
    if (attribute >= VA_COUNT || m_attributeToElement[attribute] < 0) {
        return nullptr;
    }
    return &m_elements[m_attributeToElement[attribute]];
}

// Frees only the arrays in memory. The GL vertex arrays named in the cache must be deleted before,
// as destroy does, because their names are lost here.
void VertexStreamSet::freeLayout() {
    delete[] m_elements;
    m_elements = nullptr;
    delete[] m_vaoCache;
    m_vaoCache = nullptr;
    m_elementCount = 0;
    m_vaoCacheSize = 0;
    m_attributeMask = 0;
    m_vertexStride = 0;
    for (i32& e : m_attributeToElement) {
        e = -1;
    }
}

bool VertexStreamSet::create(RenderDevice* device, const Stream* streams, u32 n, u32 vertexCount, bool dynamic) {
    // Zero streams may come with a null pointer; more than VA_COUNT would have to contain a
    // duplicate.
    if (device == nullptr || (n != 0 && streams == nullptr) || n > VA_COUNT) {
        return false;
    }
    freeLayout();
    m_vertexCount = vertexCount;
    // Room for the three texture-coordinate aliases.
    m_elements = new VertexAttributeBinding[n + 3];
    u64 offset = 0;
    for (u32 i = 0; i < n; ++i) {
        const u32 attribute = streams[i].attribute;
        VertexAttributeBinding& e = m_elements[i];
        // The range test comes first because the attribute indexes the map next; an entry already
        // set there means the stream is a duplicate. The running offset is stored as a pointer,
        // which GL reads as a position in the bound buffer.
        if (attribute >= VA_COUNT || m_attributeToElement[attribute] >= 0 ||
            !makeVertexAttribute(&e, VertexElement{attribute, streams[i].formatKind}, attribute, 0,
                                 reinterpret_cast<const void*>(static_cast<uintptr_t>(offset)))) {
            logError("VertexStreamSet: stream %u (attribute %u, format %u) refused\n", i, attribute,
                     streams[i].formatKind);
            freeLayout();
            return false;
        }
        m_attributeMask |= 1u << attribute;
        // Each block holds the attribute for all vertices before the next block starts. With 100
        // vertices and elements of 12 and 4 bytes the blocks start at 0 and 1200, the buffer takes
        // 1600 bytes and m_vertexStride is 16.
        offset += static_cast<u64>(vertexCount) * e.elementSize;
        m_vertexStride += e.elementSize;
        m_attributeToElement[attribute] = static_cast<i32>(i);
        m_elementCount = i + 1;
    }
    // The total is kept in 64 bits so that it cannot wrap before this test. Below the limit each
    // block's offset also fits the 32-bit arithmetic of uploadVertices.
    if (offset > 0x7FFFFFFFu) {
        logError("VertexStreamSet: %u vertices of %u bytes are too many\n", vertexCount, m_vertexStride);
        freeLayout();
        return false;
    }
    const i32 texcoord = m_attributeToElement[VA_TEXCOORD];
    // Further texture-coordinate attributes without a stream of their own read the block of the
    // first one. They add no bytes to the buffer, and an upload to an alias writes the shared
    // block.
    if (texcoord >= 0) {
        for (u32 alias = VA_TEXCOORD1; alias <= VA_TEXCOORD3; ++alias) {
            if (m_attributeToElement[alias] < 0) {
                VertexAttributeBinding copy = m_elements[texcoord];
                copy.attribute = alias;
                m_elements[m_elementCount] = copy;
                m_attributeToElement[alias] = static_cast<i32>(m_elementCount);
                m_attributeMask |= 1u << alias;
                ++m_elementCount;
            }
        }
    }
    m_vertexBuffer = device->createVertexBuffer(nullptr, m_vertexStride, vertexCount, dynamic);
    if (m_vertexBuffer == nullptr || m_vertexBuffer->m_name == 0) {
        // A buffer GL did not name would turn offsets into client pointers.
        logError("VertexStreamSet: no vertex buffer for %u vertices\n", vertexCount);
        device->destroyVertexBuffer(m_vertexBuffer);
        m_vertexBuffer = nullptr;
        freeLayout();
        return false;
    }
    // One entry per combination of the elements other than positions.
    u32 others = 0;
    for (u32 i = 0; i < m_elementCount; ++i) {
        if (m_elements[i].attribute != VA_POSITION) {
            ++others;
        }
    }
    // Each element other than the position doubles the cache: colour, one texture coordinate and
    // its three aliases are 5 elements, so 32 entries.
    m_vaoCacheSize = 1u << others;
    // The parentheses zero the array; 0 means that no vertex array has been made for the entry
    // yet.
    m_vaoCache = new u32[m_vaoCacheSize]();
    // Mask 0 belongs to entry 0, just as cacheIndex answers, so the shortcut in bind holds from
    // the first call.
    m_lastMask = 0;
    m_lastCacheIndex = 0;
    return true;
}

bool VertexStreamSet::createWithDefaultFormats(RenderDevice* device, u32 attributeMask, u32 vertexCount,
                                               bool dynamic) {
    Stream streams[VA_COUNT];
    u32 n = 0;
    // Streams come out in ascending attribute order, which fixes the order of the blocks; mask
    // bits at VA_COUNT and above are ignored.
    for (u32 a = 0; a < VA_COUNT; ++a) {
        if ((attributeMask & (1u << a)) != 0) {
            streams[n++] = Stream{a, defaultVertexElementKind(a)};
        }
    }
    return create(device, streams, n, vertexCount, dynamic);
}

bool VertexStreamSet::createIndexBuffer(RenderDevice* device, u32 indexSize, u32 count, bool dynamic) {
    m_indexSize = indexSize;
    m_indexCount = count;
    // A set without indices is a valid one, so a count of 0 succeeds without making a buffer.
    if (count == 0) {
        return true;
    }
    if (device == nullptr) {
        return false;
    }
    if (m_indexBuffer != nullptr) {
        device->destroyIndexBuffer(m_indexBuffer);
    }
    m_indexBuffer = device->createIndexBuffer(nullptr, indexSize, count, dynamic);
    // A buffer object that GL gave no name counts as a failure and is destroyed, so a non-null
    // m_indexBuffer has a name that can be bound.
    if (m_indexBuffer != nullptr && m_indexBuffer->m_name == 0) {
        logError("VertexStreamSet: no index buffer for %u indices\n", count);
        device->destroyIndexBuffer(m_indexBuffer);
        m_indexBuffer = nullptr;
    }
    return m_indexBuffer != nullptr;
}

// byteOffset counts from the start of the attribute's own block, not of the buffer. Missing data,
// attribute or buffer makes the call do nothing.
void VertexStreamSet::uploadVertices(RenderDevice* device, u32 attribute, const void* data, u32 count,
                                     u32 byteOffset) {
    const VertexAttributeBinding* e = elementOf(attribute);
    if (data == nullptr || e == nullptr || device == nullptr || m_vertexBuffer == nullptr) {
        return;
    }
    const u64 block = static_cast<u64>(m_vertexCount) * e->elementSize;
    const u64 size = static_cast<u64>(count) * e->elementSize;
    // The first test keeps the subtraction from wrapping. In a block of 1200 bytes with 12-byte
    // elements, 50 vertices at offset 600 just fit and 51 are refused, so an upload cannot run
    // into the next attribute's block.
    if (byteOffset > block || size > block - byteOffset) {
        logError("VertexStreamSet: %u vertices at %u overrun attribute %u\n", count, byteOffset, attribute);
        return;
    }
    // The element's pointer is the offset of its block, so a block at 1200 and a byteOffset of 24
    // write from byte 1224.
    const u32 base = static_cast<u32>(reinterpret_cast<uintptr_t>(e->pointer));
    device->updateVertexBuffer(m_vertexBuffer, base + byteOffset, static_cast<u32>(size), data);
}

void VertexStreamSet::uploadIndices(RenderDevice* device, const void* data, u32 count, u32 byteOffset) {
    if (m_indexBuffer == nullptr || device == nullptr || data == nullptr) {
        return;
    }
    const u64 total = static_cast<u64>(m_indexCount) * m_indexSize;
    const u64 size = static_cast<u64>(count) * m_indexSize;
    // The offset is in bytes although count is in indices: 300 indices of 2 bytes make 600 bytes,
    // and at offset 594 there is room for 3.
    if (byteOffset > total || size > total - byteOffset) {
        logError("VertexStreamSet: %u indices at %u overrun the index buffer\n", count, byteOffset);
        return;
    }
    device->updateIndexBuffer(m_indexBuffer, byteOffset, static_cast<u32>(size), data);
}

// Numbers the elements other than the position in layout order and sets one bit for each requested
// one. With position, colour and texture coordinate laid out in that order, colour is bit 0 and
// the texture coordinate bit 1, so asking for the latter alone gives index 2.
u32 VertexStreamSet::cacheIndex(u32 mask) const {
    if (m_vaoCache == nullptr) {
        return kNoCacheIndex;
    }
    u32 request = mask & ~(1u << VA_POSITION);
    if (request == 0) {
        return 0;
    }
    u32 bits = 0;
    u32 number = 0;
    for (u32 i = 0; i < m_elementCount; ++i) {
        const u32 attribute = m_elements[i].attribute;
        if (attribute == VA_POSITION) {
            continue;
        }
        if ((request & (1u << attribute)) != 0) {
            bits |= 1u << number;
            // Found attributes are struck off the request, so the loop can stop early, and
            // whatever is left at the end is something the set lacks.
            request &= ~(1u << attribute);
            if (request == 0) {
                return bits;
            }
        }
        ++number;
    }
    return kNoCacheIndex;
}

bool VertexStreamSet::bind(RenderDevice* device, u32 programMask) {
    if (m_vertexBuffer == nullptr || device == nullptr) {
        return false;
    }
    // Attributes the program reads but the set lacks are dropped from the mask; bind still
    // succeeds without them.
    const u32 want = programMask & m_attributeMask;
    if (device->usesVertexArrays()) {
        // A request the set cannot meet in full has no cached object.
        const u32 index = (programMask & ~m_attributeMask) != 0 ? kNoCacheIndex
                          : want == m_lastMask                 ? m_lastCacheIndex
                                                               : cacheIndex(want);
        if (index != kNoCacheIndex && index < m_vaoCacheSize) {
            // Vertex arrays are made on first use. After a failure the entry stays 0, so the next
            // bind tries again.
            if (m_vaoCache[index] == 0) {
                m_vaoCache[index] = device->createVertexArray(
                    m_vertexBuffer->m_name, m_indexBuffer != nullptr ? m_indexBuffer->m_name : 0, m_elements,
                    m_elementCount, want);
                if (m_vaoCache[index] == 0) {
                    return false;
                }
            }
            // The array buffer binding is not part of a vertex array's state in GL, so it is set
            // separately.
            device->bindArrayBuffer(m_vertexBuffer->m_name);
            device->bindVertexArray(m_vaoCache[index]);
            // Remembered so that the next bind with the same mask skips the search in cacheIndex.
            m_lastMask = want;
            m_lastCacheIndex = index;
            return true;
        }
        // Attribute settings go into whichever vertex array is bound, so a cached one must not be
        // current during the direct path below.
        device->bindVertexArray(0);
    }
    device->setVertexAttributes(m_vertexBuffer->m_name, m_elements, m_elementCount, want);
    // Only the direct path binds the index buffer here; on the cached path its name was handed
    // over when the vertex array was created.
    if (m_indexBuffer != nullptr) {
        device->bindElementBuffer(m_indexBuffer->m_name);
    }
    return true;
}

void VertexStreamSet::destroy(RenderDevice* device) {
    if (device != nullptr) {
        device->destroyVertexBuffer(m_vertexBuffer);
        device->destroyIndexBuffer(m_indexBuffer);
        // The cached names are deleted while the cache still exists; freeLayout at the end
        // discards the array and its size.
        if (m_vaoCache != nullptr) {
            device->bindVertexArray(0);
            for (u32 i = 0; i < m_vaoCacheSize; ++i) {
                device->deleteVertexArray(m_vaoCache[i]);
            }
        }
    }
    m_vertexBuffer = nullptr;
    m_indexBuffer = nullptr;
    m_vertexCount = 0;
    m_indexSize = 0;
    m_indexCount = 0;
    m_lastMask = 0;
    m_lastCacheIndex = 0;
    freeLayout();
}

// Points the current program's attributes at interleaved vertices in buffer, finding each location
// by name. It keeps no state and caches nothing, so program and locations are queried on each
// call.
void bindAttributesByName(RenderDevice* device, const NamedAttribute* attributes, i32 count, u32 stride,
                          u32 buffer, uintptr_t baseOffset) {
    if (device == nullptr || attributes == nullptr || count <= 0) {
        return;
    }
    GLint program = 0;
    g_gl.glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    VertexAttributeBinding elements[16];
    u32 found = 0;
    u32 mask = 0;
    uintptr_t offset = baseOffset;
    // The local array has 16 elements; attributes beyond that are ignored.
    const i32 n = count < 16 ? count : 16;
    for (i32 i = 0; i < n; ++i) {
        const NamedAttribute& a = attributes[i];
        if (a.name == nullptr || program == 0) {
            continue;
        }
        const GLint location = g_gl.glGetAttribLocation(static_cast<GLuint>(program), a.name);
        // GL answers -1 for a name the program does not use. The upper bound keeps the shift that
        // builds the mask within 32 bits.
        if (location < 0 || location >= 32) {
            continue;
        }
        VertexAttributeBinding& e = elements[found++];
        e.attribute = static_cast<u32>(location);
        e.components = a.components;
        e.glType = a.typeIndex == 1 ? GL_UNSIGNED_BYTE : GL_FLOAT;
        e.normalised = a.normalised != 0 ? 1 : 0;
        e.stride = static_cast<i32>(stride);
        // Three components of 4 bytes make 12, so the next attribute found starts 12 bytes further
        // into the vertex.
        e.elementSize = static_cast<u32>(a.components) * a.componentSize;
        e.pointer = reinterpret_cast<const void*>(offset);
        mask |= 1u << location;
        offset += e.elementSize;
    }
    // Unbinds any vertex array first, so these settings do not overwrite one cached by a
    // VertexStreamSet.
    device->bindVertexArray(0);
    device->setVertexAttributes(buffer, elements, found, mask);
}

} // namespace kelvo
