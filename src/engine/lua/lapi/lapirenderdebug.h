#pragma once
// Script tables of debug drawing (RenderDebug) and of the renderer
// (Renderer): tables of functions, no self. Their method tables are
// {name, function} pairs ending with an empty pair.

#include "engine/core/string.h"
#include "engine/lua/lua_class.h"

namespace kelvo {

struct DebugTextStyle;

KELVO_LAPI_REFERENCE(LApiRenderer);
KELVO_LAPI_REFERENCE(LApiRenderDebug);

extern const luaL_Reg kRendererMethods[];
extern const luaL_Reg kRenderDebugMethods[];

// The font text is drawn with when a style names none.
extern const char* const kDebugDefaultFont;

// Pops a text style: nil, or a table of "font" (into font, default
// kDebugDefaultFont), "color" (a debug colour, default opaque black),
// "scale" (1), "rotation" (0) and, withAlign, "align" (0). style->font is
// left null. Any other value, and fields of the wrong kind, raise.
void luaPopTextStyle(lua_State* L, DebugTextStyle* style, String* font, bool withAlign);

} // namespace kelvo
