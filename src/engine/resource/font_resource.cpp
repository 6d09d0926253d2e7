#include "engine/resource/font_resource.h"

#include "engine/core/log.h"
#include "engine/core/service.h"
#include "engine/render/font.h"
#include "engine/render/render_device.h"

namespace kelvo {

KELVO_DEFINE_TYPE(FontResource, "FontResource", Resource::typeRecord())

namespace {

// The started device, never made here: a font needs its GL context.
RenderDevice* runningDevice() {
    return static_cast<RenderDevice*>(ServiceRegistry::find(RenderDevice::typeRecord()->hash()));
}

} // namespace

bool FontResource::load(const char* path, u32) {
    // A table or font left from an earlier load would be lost or dangle.
    unload();
    FontGlyphTable* glyphs = new FontGlyphTable();
    if (!glyphs->load(path)) {
        delete glyphs;
        return false;
    }
    if (glyphs->atlasBitsPerPixel() != 32) {
        logError("FontResource: \"%s\" has a %u-bit atlas; only 32-bit RGBA atlases are drawn\n", path,
                 glyphs->atlasBitsPerPixel());
        delete glyphs;
        return false;
    }
    RenderDevice* device = runningDevice();
    Font* font = device != nullptr ? device->createFont(glyphs) : nullptr;
    if (font == nullptr) {
        logError("FontResource: no device font for \"%s\"\n", path);
        delete glyphs;
        return false;
    }
    m_glyphs = glyphs;
    m_font = font;
    return true;
}

void FontResource::unload() {
    if (m_font != nullptr) {
        RenderDevice* device = runningDevice();
        if (device != nullptr) {
            device->destroyFont(m_font);
        } else {
            // The device went first: its GL objects are gone with it.
            delete m_font;
        }
        m_font = nullptr;
    }
    delete m_glyphs;
    m_glyphs = nullptr;
}

FontResource* FontResource::fromHandle(const ResourceHandle& handle, bool loadNow) {
    return handle.acquireAs<FontResource>(loadNow);
}

} // namespace kelvo
