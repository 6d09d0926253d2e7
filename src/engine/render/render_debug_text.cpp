// Screen text and world labels of the debug drawing, and its font cache.

#include "engine/filesystem/uri.h"
#include "engine/render/camera.h"
#include "engine/render/font.h"
#include "engine/render/render_debug.h"
#include "engine/render/render_debug_geometry.h"
#include "engine/render/render_device.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_view.h"
#include "engine/resource/font_resource.h"
#include "engine/resource/resource_manager.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

namespace kelvo {

namespace {

// Bytes for a text and its terminator. The public calls cut to 255 characters before the text is
// split, so the limit covers all lines together. DebugTextItem::text has to hold this many bytes.
constexpr u32 kTextBufferSize = 256;

bool isBreak(char c) { return c == '\n' || c == '\r'; }

} // namespace

// Looks a font up by the hash of its uri and asks the resource manager on a miss. Only a font that
// was found is cached, so after a failure the next call asks again.
Font* RenderDebug::getFont(const Uri* uri) {
    if (uri == nullptr) {
        return nullptr;
    }
    Font* font = nullptr;
    if (m_fontCache.find(uri->hash(), &font)) {
        return font;
    }
    ResourceManager* resources = getResourceManager();
    if (resources == nullptr) {
        return nullptr;
    }
    const u32 type = FontResource::typeRecord()->hash();
    ResourceHandle handle = resources->getResource(uri, type);
    m_fontHandles.pushBack(handle);
    // Tested before acquireAs, so that a resource of another type isn't taken for a FontResource.
    if (handle.getTypeHash() != type) {
        return nullptr;
    }
    FontResource* resource = handle.acquireAs<FontResource>(false);
    if (resource == nullptr || resource->font() == nullptr) {
        return nullptr;
    }
    m_fontCache.insert(uri->hash(), resource->font());
    return resource->font();
}

// Queues one item per line, going down from (x, y). The characters and style values are copied, so
// the callers can pass stack buffers, but the font stays a pointer and has to live until the item
// is drawn. Empty text still queues one empty item.
void RenderDebug::queueText(i32 x, i32 y, const DebugTextStyle* style, const char* text) {
    if (style == nullptr || text == nullptr) {
        return;
    }
    // Without a font or glyph table the width, line height and step are all 0, so every line lands
    // on the same y.
    const FontGlyphTable* glyphs = style->font != nullptr ? style->font->glyphs() : nullptr;
    const u32 lineHeight = glyphs != nullptr ? glyphs->lineHeight() : 0;
    const u32 step = debugTextLineStep(lineHeight, style->scale);
    u64 yOffset = 0;
    const char* p = text;
    for (;;) {
        const char* end = p;
        while (*end != 0 && !isBreak(*end)) {
            ++end;
        }
        DebugTextItem item;
        const u64 length = static_cast<u64>(end - p);
        const u32 n = length < kTextBufferSize - 1 ? static_cast<u32>(length) : kTextBufferSize - 1;
        std::memcpy(item.text, p, n);
        item.text[n] = 0;
        // Summed in 64 bits because y plus many steps can pass the i32 range. The offset isn't
        // negative, so only the upper end needs a clamp. With y 10 and a step of 30, lines start
        // at 10, 40 and 70 before alignment.
        const i64 lineY = static_cast<i64>(y) + static_cast<i64>(yOffset);
        item.x = x;
        item.y = lineY > std::numeric_limits<i32>::max() ? std::numeric_limits<i32>::max() : static_cast<i32>(lineY);
        item.colour = style->colour;
        item.scale = style->scale;
        item.rotation = style->rotation;
        item.font = style->font;
        const u32 width = glyphs != nullptr ? glyphs->getTextWidth(item.text, 0, n) : 0;
        alignDebugText(style->align, width, lineHeight, &item.x, &item.y);
        m_textItems.pushBack(item);
        yOffset += step;
        if (*end == 0) {
            break;
        }
        // "\r\n" is one break; any other pair of breaks leaves an empty line.
        if (end[0] == '\r' && end[1] == '\n') {
            ++end;
        }
        // After a break at the very end p points at the terminator, so "a\n" queues a second,
        // empty line.
        p = end + 1;
    }
}

void RenderDebug::textPlain(i32 x, i32 y, const DebugTextStyle* style, const char* text) {
    if (m_enabled == 0 || text == nullptr) {
        return;
    }
    char buffer[kTextBufferSize];
    // Going through "%s" keeps percent signs in the text from being read as conversions.
    std::snprintf(buffer, sizeof(buffer), "%s", text);
    queueText(x, y, style, buffer);
}

void RenderDebug::text(i32 x, i32 y, const DebugTextStyle* style, const char* format, ...) {
    if (m_enabled == 0 || format == nullptr) {
        return;
    }
    char buffer[kTextBufferSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    queueText(x, y, style, buffer);
}

// Projects the point once, during the call, and queues it as screen text; moving the camera
// afterwards doesn't move the label.
void RenderDebug::labelPlain(const Vector3* position, const DebugTextStyle* style, const char* text) {
    if (m_enabled == 0 || position == nullptr || text == nullptr) {
        return;
    }
    RenderManager* manager = findRenderManager();
    RenderView* view = manager != nullptr ? manager->getMainView() : nullptr;
    Camera* camera = debugViewCamera(view);
    if (camera == nullptr) {
        return;
    }
    const RenderRect viewport = view->getViewport();
    // The camera is fitted to the viewport before it projects, so the position agrees with the
    // size passed below.
    camera->reshape(viewport);
    i32 x = 0;
    i32 y = 0;
    // A negative size would become a huge unsigned number, so it counts as 0.
    const u32 w = viewport.width > 0 ? static_cast<u32>(viewport.width) : 0;
    const u32 h = viewport.height > 0 ? static_cast<u32>(viewport.height) : 0;
    if (!debugLabelScreenPosition(*camera, w, h, *position, &x, &y)) {
        return;
    }
    char buffer[kTextBufferSize];
    std::snprintf(buffer, sizeof(buffer), "%s", text);
    queueText(x, y, style, buffer);
}

void RenderDebug::label(const Vector3* position, const DebugTextStyle* style, const char* format, ...) {
    if (m_enabled == 0 || format == nullptr) {
        return;
    }
    char buffer[kTextBufferSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    labelPlain(position, style, buffer);
}

} // namespace kelvo
