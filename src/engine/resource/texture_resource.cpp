/*
 * Decodes a picture on the CPU, hands it to the render device and keeps only the resulting GPU
 * texture. The bordered variant reuses the same load and unload and differs in the value its
 * border() override returns. Destruction goes through unload, which clears the pointer so that a
 * repeat does nothing.
 */
#include "engine/resource/texture_resource.h"

#include "engine/core/engine_core.h"
#include "engine/core/log.h"
#include "engine/filesystem/filesystem.h"
#include "engine/render/render_device.h"
#include "engine/render/texture.h"
#include "engine/resource/image.h"

namespace kelvo {

KELVO_DEFINE_TYPE(TextureResource, "TextureResource", Resource::typeRecord())
KELVO_DEFINE_TYPE(BorderPaddedTextureResource, "BorderPaddedTextureResource", TextureResource::typeRecord())

TextureResource::~TextureResource() { TextureResource::unload(); }

bool TextureResource::load(const char* path, u32) {
    RenderDevice* device = g_renderDevice;
    if (device == nullptr) {
        logError("TextureResource: no render device for \"%s\"\n", path != nullptr ? path : "");
        return false;
    }
    Image image;
    // The virtual call picks the border, 4 for the padded type, and has to come before image.load,
    // which decodes with it.
    image.setBorder(border());
    image.load(FileSystemRegistry::getDefault(), path);
    m_texture = device->createTexture(image);
    // Freed before the null check, so the failure path releases the pixels too.
    image.freeData();
    if (m_texture == nullptr) {
        logError("TextureResource: no texture for \"%s\"\n", path != nullptr ? path : "");
        return false;
    }
    return true;
}

void TextureResource::unload() {
    if (m_texture == nullptr) {
        return;
    }
    if (RenderDevice* device = m_texture->device()) {
        device->destroyTexture(m_texture);
    } else {
        delete m_texture;
    }
    m_texture = nullptr;
}

TextureResource* TextureResource::fromHandle(const ResourceHandle& handle, bool loadNow) {
    return handle.acquireAs<TextureResource>(loadNow);
}

BorderPaddedTextureResource::~BorderPaddedTextureResource() { TextureResource::unload(); }

BorderPaddedTextureResource* BorderPaddedTextureResource::fromHandle(const ResourceHandle& handle,
                                                                     bool loadNow) {
    return handle.acquireAs<BorderPaddedTextureResource>(loadNow);
}

} // namespace kelvo
