#include "engine/lua/lapi/lapirenderdebug.h"

#include "engine/audio/audio_manager.h"
#include "engine/core/engine_core.h"
#include "engine/core/timer.h"
#include "engine/filesystem/uri.h"
#include "engine/lua/lapi/lapirenderview.h"
#include "engine/lua/lua_binding.h"
#include "engine/render/camera.h"
#include "engine/render/render_debug.h"
#include "engine/render/render_device.h"
#include "engine/render/render_graph.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_queue.h"
#include "engine/render/render_view.h"
#include "engine/resource/model_render_limit.h"

namespace kelvo {

KELVO_DEFINE_TYPE(LApiRenderer, "LApiRenderer", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiRenderDebug, "LApiRenderDebug", LApi::typeRecord())

const char* const kDebugDefaultFont = "common:fonts/arial_default_24.fnt";

void luaPopTextStyle(lua_State* L, DebugTextStyle* style, String* font, bool withAlign) {
    *style = DebugTextStyle();
    font->assign(kDebugDefaultFont);
    if (lua_gettop(L) < 1) {
        luaArgumentCountError(L, 1);
    }
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    if (!lua_istable(L, -1)) {
        luaKindError(L, -1, "table");
    }
    luaGetStringField(L, "font", font);
    lua_getfield(L, -1, "color");
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
    } else {
        luaPopColor(L, &style->colour);
    }
    luaGetFloatField(L, "scale", &style->scale);
    luaGetFloatField(L, "rotation", &style->rotation);
    if (withAlign) {
        i32 align = 0;
        if (luaGetIntField(L, "align", &align)) {
            style->align = static_cast<u32>(align);
        }
    }
    lua_pop(L, 1);
}

namespace {

// The service only while it exists: a table function of a state without a
// device still reads its arguments, then does nothing.
RenderDebug* debug() { return g_renderDebug != nullptr ? g_renderDebug : getRenderDebug(); }

const u32* colourOf(const LuaOptional<LuaColor>& c) { return &c.value.rgba; }

// Counts as 16 bits, kept bit for bit; the service bounds them.
i16 count16(i32 v) { return static_cast<i16>(static_cast<u16>(static_cast<u32>(v))); }

// ------------------------------------------------------------ RenderDebug

// RenderDebug.setEnabled(enabled): only the boolean true enables.
int setEnabled(lua_State* L) {
    return luaFunction<bool>(L, [](bool on) {
        if (RenderDebug* d = debug()) {
            d->setEnabled(on);
        }
    });
}

// RenderDebug.isEnabled() -> boolean
int isEnabled(lua_State* L) {
    RenderDebug* d = debug();
    lua_pushboolean(L, d != nullptr && d->isEnabled() ? 1 : 0);
    return 1;
}

// A font for the style's address, or null while it cannot be had.
Font* styleFont(RenderDebug* d, const String& address) {
    const Uri uri(address.text());
    return d->getFont(&uri);
}

// RenderDebug.text(x, y, style, text)
int text(lua_State* L) {
    if (lua_gettop(L) < 4) {
        luaArgumentCountError(L, 4);
    }
    String body;
    luaPopString(L, &body);
    DebugTextStyle style;
    String font;
    luaPopTextStyle(L, &style, &font, false);
    const i32 y = luaPopInteger(L);
    const i32 x = luaPopInteger(L);
    RenderDebug* d = debug();
    if (d == nullptr || !d->isEnabled()) {
        return 0;
    }
    style.font = styleFont(d, font);
    if (style.font == nullptr) {
        return 0;
    }
    d->textPlain(x, y, &style, body.text());
    return 0;
}

// RenderDebug.label(position, style, text)
int label(lua_State* L) {
    if (lua_gettop(L) < 3) {
        luaArgumentCountError(L, 3);
    }
    String body;
    luaPopString(L, &body);
    DebugTextStyle style;
    String font;
    luaPopTextStyle(L, &style, &font, true);
    Vector3 position;
    luaPopVector3(L, &position);
    RenderDebug* d = debug();
    if (d == nullptr || !d->isEnabled()) {
        return 0;
    }
    style.font = styleFont(d, font);
    if (style.font == nullptr) {
        return 0;
    }
    d->labelPlain(&position, &style, body.text());
    return 0;
}

// RenderDebug.point(position, [size], [colour]): two arguments give the
// size, three the size and the colour.
int point(lua_State* L) {
    return luaFunction<Vector3, LuaOptional<f32>, LuaOptional<LuaColor>>(
        L, [](Vector3& p, LuaOptional<f32>& size, LuaOptional<LuaColor>& c) {
            if (RenderDebug* d = debug()) {
                d->point(&p, colourOf(c), size.given ? size.value : 1.0f);
            }
        });
}

// RenderDebug.line(a, b, [colour])
int line(lua_State* L) {
    return luaFunction<Vector3, Vector3, LuaOptional<LuaColor>>(
        L, [](Vector3& a, Vector3& b, LuaOptional<LuaColor>& c) {
            if (RenderDebug* d = debug()) {
                d->line(&a, &b, colourOf(c));
            }
        });
}

// RenderDebug.axes(srt, [length]): the SRT's matrix, one length for all three.
int axes(lua_State* L) {
    return luaFunction<SRT, LuaOptional<f32>>(L, [](SRT& srt, LuaOptional<f32>& length) {
        RenderDebug* d = debug();
        if (d == nullptr) {
            return;
        }
        const f32 l = length.given ? length.value : 1.0f;
        const Matrix4 m = srtToMatrix4(srt);
        const Vector3 lengths{l, l, l};
        d->axes(&m, &lengths);
    });
}

// RenderDebug.plane(position, normal, d, [colour], [size], [divisions],
// [normalLength]): each optional value only when passed.
int plane(lua_State* L) {
    return luaFunction<Vector3, Vector3, f32, LuaOptional<LuaColor>, LuaOptional<f32>, LuaOptional<f32>,
                       LuaOptional<f32>>(L, [](Vector3& p, Vector3& n, f32 dist, LuaOptional<LuaColor>& c,
                                               LuaOptional<f32>& size, LuaOptional<f32>& divisions,
                                               LuaOptional<f32>& normalLength) {
        if (RenderDebug* d = debug()) {
            d->plane(&p, &n, colourOf(c), dist, size.given ? size.value : 10.0f,
                     divisions.given ? divisions.value : 10.0f, normalLength.given ? normalLength.value : 0.0f);
        }
    });
}

// RenderDebug.sphere(centre, radius, [colour])
int sphere(lua_State* L) {
    return luaFunction<Vector3, f32, LuaOptional<LuaColor>>(L, [](Vector3& c, f32 r, LuaOptional<LuaColor>& col) {
        if (RenderDebug* d = debug()) {
            d->sphere(&c, colourOf(col), r);
        }
    });
}

// RenderDebug.circle(centre, radius, normal, [colour])
int circle(lua_State* L) {
    return luaFunction<Vector3, f32, Vector3, LuaOptional<LuaColor>>(
        L, [](Vector3& c, f32 r, Vector3& n, LuaOptional<LuaColor>& col) {
            if (RenderDebug* d = debug()) {
                d->circle(&c, &n, colourOf(col), r);
            }
        });
}

// RenderDebug.reticle(size, [colour])
int reticle(lua_State* L) {
    return luaFunction<f32, LuaOptional<LuaColor>>(L, [](f32 size, LuaOptional<LuaColor>& col) {
        if (RenderDebug* d = debug()) {
            d->reticle(colourOf(col), size);
        }
    });
}

// RenderDebug.solidSphere(centre, radius, rings, segments, [colour])
int solidSphere(lua_State* L) {
    return luaFunction<Vector3, f32, i32, i32, LuaOptional<LuaColor>>(
        L, [](Vector3& c, f32 r, i32 rings, i32 segments, LuaOptional<LuaColor>& col) {
            if (RenderDebug* d = debug()) {
                d->solidSphere(&c, count16(rings), count16(segments), colourOf(col), r);
            }
        });
}

// RenderDebug.solidPlane(position, rotation, scale, [colour])
int solidPlane(lua_State* L) {
    return luaFunction<Vector3, Vector3, Vector3, LuaOptional<LuaColor>>(
        L, [](Vector3& p, Vector3& r, Vector3& s, LuaOptional<LuaColor>& col) {
            if (RenderDebug* d = debug()) {
                d->solidPlane(&p, &r, &s, colourOf(col));
            }
        });
}

// RenderDebug.solidCube(position, rotation, scale, [colour])
int solidCube(lua_State* L) {
    return luaFunction<Vector3, Vector3, Vector3, LuaOptional<LuaColor>>(
        L, [](Vector3& p, Vector3& r, Vector3& s, LuaOptional<LuaColor>& col) {
            if (RenderDebug* d = debug()) {
                d->solidCube(&p, &r, &s, colourOf(col));
            }
        });
}

// RenderDebug.solidTorus(position, rotation, scale, rings, sides, [colour])
int solidTorus(lua_State* L) {
    return luaFunction<Vector3, Vector3, Vector3, i32, i32, LuaOptional<LuaColor>>(
        L, [](Vector3& p, Vector3& r, Vector3& s, i32 rings, i32 sides, LuaOptional<LuaColor>& col) {
            if (RenderDebug* d = debug()) {
                d->solidTorus(&p, &r, &s, count16(rings), count16(sides), colourOf(col));
            }
        });
}

using SegmentedSolid = void (RenderDebug::*)(const Vector3*, const Vector3*, const Vector3*, u32, const u32*);

// The cone, cylinder and capsule: position, rotation, scale, segments,
// [colour].
template <SegmentedSolid Shape>
int segmentedSolid(lua_State* L) {
    return luaFunction<Vector3, Vector3, Vector3, u32, LuaOptional<LuaColor>>(
        L, [](Vector3& p, Vector3& r, Vector3& s, u32 segments, LuaOptional<LuaColor>& col) {
            if (RenderDebug* d = debug()) {
                (d->*Shape)(&p, &r, &s, segments, colourOf(col));
            }
        });
}

// RenderDebug.aabb(box, [colour]): "min" and "max", absent ones (0, 0, 0).
int aabb(lua_State* L) {
    const int top = lua_gettop(L);
    if (top < 1) {
        luaArgumentCountError(L, 1);
    }
    u32 colour = 0xFFFFFFFFu;
    if (top > 1) {
        luaPopColor(L, &colour);
    }
    if (!lua_istable(L, -1)) {
        luaKindError(L, -1, "table");
    }
    Vector3 min;
    Vector3 max;
    luaGetVector3Field(L, "min", &min);
    luaGetVector3Field(L, "max", &max);
    lua_pop(L, 1);
    if (RenderDebug* d = debug()) {
        Box box;
        box.setMinMax(min, max);
        d->aabb(&box, &colour);
    }
    return 0;
}

// RenderDebug.ray(origin, direction, [colour]): origin to origin + direction.
int ray(lua_State* L) {
    return luaFunction<Vector3, Vector3, LuaOptional<LuaColor>>(
        L, [](Vector3& o, Vector3& dir, LuaOptional<LuaColor>& c) {
            if (RenderDebug* d = debug()) {
                const Vector3 end{o.x + dir.x, o.y + dir.y, o.z + dir.z};
                d->line(&o, &end, colourOf(c));
            }
        });
}

// Reads entries first .. first + count - 1 of the array field key of the
// table on the top (which stays) with read; nil entries keep out's value.
// The field must be a table.
template <typename T, typename Read>
void readArrayField(lua_State* L, const char* key, int first, int count, T* out, Read read) {
    if (!luaFieldIsTable(L, key)) {
        luaKindError(L, -1, "table");
    }
    for (int i = 0; i < count; ++i) {
        lua_rawgeti(L, -1, first + i);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
        } else {
            read(L, &out[i]);
        }
    }
    lua_pop(L, 1);
}

// RenderDebug.frustum(frustum, [colour]): the frustum table of cameras,
// corners at "points"[2 .. 9], planes at "planes"[2 .. 7].
int frustum(lua_State* L) {
    const int top = lua_gettop(L);
    if (top < 1) {
        luaArgumentCountError(L, 1);
    }
    u32 colour = 0xFFFFFFFFu;
    if (top > 1) {
        luaPopColor(L, &colour);
    }
    if (!lua_istable(L, -1)) {
        luaKindError(L, -1, "table");
    }
    Frustum f{};
    readArrayField(L, "points", 2, 8, f.corners, luaPopVector3);
    readArrayField(L, "planes", 2, 6, f.planes, luaPopVector4);
    lua_pop(L, 1);
    if (RenderDebug* d = debug()) {
        d->frustum(&f, &colour);
    }
    return 0;
}

// RenderDebug.billboard(position, colour, size, texturePath, [extra]): the
// colour is a Vector4 of r, g, b, a; an extra argument is read and dropped.
int billboard(lua_State* L) {
    return luaFunction<Vector3, Vector4, f32, String, LuaOptional<LuaColor>>(
        L, [](Vector3& p, Vector4& c, f32 size, String& path, LuaOptional<LuaColor>&) {
            if (RenderDebug* d = debug()) {
                const f32 rgba[4] = {c.x, c.y, c.z, c.w};
                d->billboard(&p, rgba, path.text(), size);
            }
        });
}

// RenderDebug.curve(p0, p1, p2, p3, [colour], [segments])
int curve(lua_State* L) {
    return luaFunction<Vector3, Vector3, Vector3, Vector3, LuaOptional<LuaColor>, LuaOptional<u32>>(
        L, [](Vector3& p0, Vector3& p1, Vector3& p2, Vector3& p3, LuaOptional<LuaColor>& c, LuaOptional<u32>& n) {
            if (RenderDebug* d = debug()) {
                d->curve(&p0, &p1, &p2, &p3, colourOf(c), n.given ? n.value : 16u);
            }
        });
}

// RenderDebug.setRenderGroupFilter(min, max) on the current render queue.
int setRenderGroupFilter(lua_State* L) {
    return luaFunction<u32, u32>(L, [](u32 min, u32 max) {
        RenderManager* manager = findRenderManager();
        RenderQueue* queue = manager != nullptr ? manager->getCurrentQueue() : nullptr;
        if (queue != nullptr) {
            queue->setGroupFilter(min, max);
        }
    });
}

// RenderDebug.setMaxRenderModels(count): 0 lifts the limit.
int setMaxRenderModels(lua_State* L) {
    return luaFunction<u32>(L, [](u32 count) { g_maxRenderModels = count; });
}

// Holds or releases the picture: the main timer, the audio output and the
// scene nodes' queueing, whatever their state before.
void drawSortOrder(bool hold) {
    if (GlobalTime* time = getGlobalTime()) {
        if (hold) {
            time->mainTimer()->pause();
        } else {
            time->mainTimer()->resume();
        }
    }
    if (g_audioManager != nullptr) {
        if (hold) {
            g_audioManager->pauseOutput();
        } else {
            g_audioManager->resumeOutput();
        }
    }
    RenderGraph::setSceneQueueingSuspended(hold);
}

int enableDrawSortOrder(lua_State*) {
    drawSortOrder(true);
    return 0;
}

int disableDrawSortOrder(lua_State*) {
    drawSortOrder(false);
    return 0;
}

// ------------------------------------------------------------ Renderer

// Renderer.setClearColor(r, g, b, a): the device's.
int setClearColor(lua_State* L) {
    return luaFunction<f32, f32, f32, f32>(L, [](f32 r, f32 g, f32 b, f32 a) {
        if (g_renderDevice != nullptr) {
            g_renderDevice->setClearColor(r, g, b, a);
        }
    });
}

// Renderer.clear(): colour, depth and stencil.
int clear(lua_State*) {
    if (g_renderDevice != nullptr) {
        g_renderDevice->clear(7);
    }
    return 0;
}

// Renderer.createView(name) -> RenderView, a handle without a parent.
int createView(lua_State* L) {
    return luaFunction<String>(L, [L](String& name) -> int {
        RenderManager* manager = getRenderManager();
        RenderView* view = manager != nullptr ? manager->createView(name) : nullptr;
        if (view == nullptr) {
            return 0;
        }
        const HandleNode node = getHandle(view, LApiRenderView::typeRecord(), LApiObject::nullReference());
        pushScriptObject(L, node.handle, LApiRenderView::typeRecord()->name());
        return 1;
    });
}

// Renderer.display(view): present the view, then the debug lines and text
// over it (emptied after). A view that does not resolve keeps them.
int display(lua_State* L) {
    return luaFunction<LApiRenderView>(L, [](LApiRenderView& ref) {
        RenderView* view = resolveAs<RenderView>(ref);
        if (view == nullptr) {
            return;
        }
        if (Camera* camera = view->getCamera()) {
            camera->reshape(view->getViewport());
        }
        view->present();
        if (RenderDebug* d = debug()) {
            d->render(view, true);
        }
    });
}

int drawText(lua_State*) { return 0; }

// Renderer.setRenderDebug(flag): read, no effect.
int rendererSetRenderDebug(lua_State* L) {
    return luaFunction<bool>(L, [](bool) {});
}

int rendererGetRenderDebug(lua_State* L) {
    lua_pushboolean(L, 0);
    return 1;
}

} // namespace

const luaL_Reg kRendererMethods[] = {
    {"setClearColor", setClearColor},
    {"clear", clear},
    {"createView", createView},
    {"display", display},
    {"drawText", drawText},
    {"setRenderDebug", rendererSetRenderDebug},
    {"getRenderDebug", rendererGetRenderDebug},
    {nullptr, nullptr},
};

const luaL_Reg kRenderDebugMethods[] = {
    {"setEnabled", setEnabled},
    {"isEnabled", isEnabled},
    {"text", text},
    {"label", label},
    {"point", point},
    {"line", line},
    {"axes", axes},
    {"plane", plane},
    {"sphere", sphere},
    {"circle", circle},
    {"reticle", reticle},
    {"solidSphere", solidSphere},
    {"solidPlane", solidPlane},
    {"solidCube", solidCube},
    {"solidTorus", solidTorus},
    {"solidCone", segmentedSolid<&RenderDebug::solidCone>},
    {"solidCylinder", segmentedSolid<&RenderDebug::solidCylinder>},
    {"solidCapsule", segmentedSolid<&RenderDebug::solidCapsule>},
    {"aabb", aabb},
    {"ray", ray},
    {"frustum", frustum},
    {"billboard", billboard},
    {"curve", curve},
    {"setRenderGroupFilter", setRenderGroupFilter},
    {"setMaxRenderModels", setMaxRenderModels},
    {"enableDrawSortOrder", enableDrawSortOrder},
    {"disableDrawSortOrder", disableDrawSortOrder},
    {nullptr, nullptr},
};

} // namespace kelvo
