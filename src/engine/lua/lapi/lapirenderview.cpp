/*
 * Lets Lua scripts drive a render view: its camera, targets, post effects, material overrides,
 * picking and stereo settings. Short methods go through luaMethod, which pairs the script
 * arguments with a lambda working on the engine object. The three that take a description table
 * (setRenderTarget, addPostEffect, setMaterialOverrides) read the whole table with the field
 * helpers first, then resolve the view, and only then change it. Targets, textures and passes
 * handed back to scripts get handles made under the view's handle, so they go when destroy
 * releases it. The method table at the end ties the script names to these functions.
 */
#include "engine/lua/lapi/lapirenderview.h"

#include "engine/core/log.h"
#include "engine/filesystem/uri.h"
#include "engine/lua/application_base.h"
#include "engine/lua/lapi/lapicamera.h"
#include "engine/lua/lapi/lapimaterial.h"
#include "engine/lua/lapi/lapirendergraph.h"
#include "engine/lua/lapi/lapitransform.h"
#include "engine/lua/lua_binding.h"
#include "engine/render/camera.h"
#include "engine/render/material.h"
#include "engine/render/pixel_format.h"
#include "engine/render/post_effect.h"
#include "engine/render/render_device.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_target.h"
#include "engine/render/render_view.h"
#include "engine/render/shader.h"
#include "engine/resource/posteffect_resource.h"
#include "engine/resource/resource_manager.h"
#include "engine/resource/shader_resource.h"
#include "engine/scene/sg_camera.h"
#include "engine/scene/sg_node.h"

namespace kelvo {

// The string doubles as the script class name: luaPushRenderView passes it to pushScriptObject
// through the type record's name().
KELVO_DEFINE_TYPE(LApiRenderView, "LApiRenderView", LApiObject::typeRecord())

void luaPushRenderView(lua_State* L, RenderView* view, const LApiObject& parent) {
    // A null view becomes nil in the script, so callers can push the result of a lookup without
    // testing it first.
    if (view == nullptr) {
        lua_pushnil(L);
        return;
    }
    // The handle is made under parent, which ties its life to the parent's: releasing a handle
    // releases those made under it too.
    const HandleNode node = getHandle(view, LApiRenderView::typeRecord(), parent);
    pushScriptObject(L, node.handle, LApiRenderView::typeRecord()->name());
}

namespace {

// ---------------------------------------------------------------- table fields
// On the table on the top (which stays): nil keeps the default, another
// type raises.

u32 uintField(lua_State* L, const char* key, u32 fallback) {
    // The value is read signed and then cast, so -1 in a script arrives as 0xFFFFFFFF.
    // setRenderTarget uses that same number as its "not given" mark, so a format of -1 acts like a
    // missing one.
    i32 v = 0;
    return luaGetIntField(L, key, &v) ? static_cast<u32>(v) : fallback;
}

// Pushes the field when it is a table (true); nil pushes nothing (false);
// anything else raises.
bool tableField(lua_State* L, const char* key) {
    // Index -1 is the outer table here; after this push it is the field itself. On true the field
    // stays on top for the nested reads, and the caller must pop it before reading the outer table
    // again.
    lua_getfield(L, -1, key);
    if (lua_istable(L, -1)) {
        return true;
    }
    if (!lua_isnil(L, -1)) {
        // luaL_error does not return, so the pop below is reached only with nil on the top.
        luaL_error(L, "field \"%s\": table expected, got %s", key, luaL_typename(L, -1));
    }
    lua_pop(L, 1);
    return false;
}

// Element i of the array on the top as an integer (nil keeps fallback).
u32 uintAt(lua_State* L, int i, u32 fallback) {
    // The read is raw, so metamethods of the array are not run. Both exits have to leave the array
    // on the top again, since callers read several elements in a row.
    lua_rawgeti(L, -1, i);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        return fallback;
    }
    return static_cast<u32>(luaPopInteger(L));
}

// The string counterpart of uintAt: a nil element gives an empty string, with the array left on
// the top.
String stringAt(lua_State* L, int i) {
    String s;
    lua_rawgeti(L, -1, i);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        return s;
    }
    luaPopString(L, &s);
    return s;
}

// Wraps an engine object for the script. The same record supplies the handle's type and the script
// class name, so the two cannot disagree. The object must not be null: callers test for that first
// and return no value instead.
template <typename T>
void pushChild(lua_State* L, T* object, const TypeRecord* record, const LApiObject& parent) {
    const HandleNode node = getHandle(object, record, parent);
    pushScriptObject(L, node.handle, record->name());
}

// A missing application and a count of 0 both give 1, so the device is never asked for a target
// with zero samples.
u32 applicationSamples() {
    return g_application != nullptr && g_application->m_sampleCount != 0 ? g_application->m_sampleCount : 1;
}

// The view's camera reshaped to its viewport, or null (never given one, or
// its camera went).
Camera* viewCamera(RenderView* view) {
    // The reshape writes to the view's own camera on every call, so project, unproject and hitTest
    // work with the current viewport even just after a resize.
    Camera* camera = view->getCamera();
    if (camera != nullptr) {
        camera->reshape(view->getViewport());
    }
    return camera;
}

// ---------------------------------------------------------------- methods

int setFlags(lua_State* L) {
    // The pattern of the short methods: the template lists the script class, the engine class and
    // the argument types in script order. A lambda without a result returns nothing to Lua; one
    // that pushes values returns how many it pushed.
    return luaMethod<LApiRenderView, RenderView, u32>(L, [](RenderView* v, u32 flags) { v->setFlags(flags); });
}

int setClearBits(lua_State* L) {
    return luaMethod<LApiRenderView, RenderView, u32>(L, [](RenderView* v, u32 bits) { v->setClearBits(bits); });
}

// The colour pointer refers to the lambda's own parameter, so it is valid only during the call.
int setClearColor(lua_State* L) {
    return luaMethod<LApiRenderView, RenderView, LuaColor>(L, [](RenderView* v, LuaColor c) { v->setClearColor(&c.rgba); });
}

// The view is given the address of the camera held inside the scene node, not the node. If the
// node no longer resolves, the view keeps the camera it had.
int setCamera(lua_State* L) {
    return luaMethod<LApiRenderView, RenderView, LApiCamera>(L, [](RenderView* v, LApiCamera& c) {
        if (SGCamera* camera = resolveAs<SGCamera>(c)) {
            v->setCamera(&camera->camera());
        }
    });
}

// Compares addresses, so two cameras with equal settings are still different. A camera that no
// longer resolves gives no value, which a script reads as nil rather than false.
int isActiveCamera(lua_State* L) {
    return luaMethod<LApiRenderView, RenderView, LApiCamera>(L, [L](RenderView* v, LApiCamera& c) {
        SGCamera* camera = resolveAs<SGCamera>(c);
        if (camera == nullptr) {
            return 0;
        }
        lua_pushboolean(L, v->getCamera() == &camera->camera() ? 1 : 0);
        return 1;
    });
}

// Reads nothing: the rate has no effect.
int noEffect(lua_State* L) {
    return luaMethod<LApiRenderView, RenderView>(L, [](RenderView*) {});
}

int setRenderTargetScale(lua_State* L) {
    return luaMethod<LApiRenderView, RenderView, f32>(L, [](RenderView* v, f32 s) { v->setRenderTargetScale(s); });
}

// view:setRenderTarget(desc): a new main target from {width, height,
// surfaces}; nil changes nothing.
int setRenderTarget(lua_State* L) {
    // An explicit nil counts as an argument, so setRenderTarget(nil) passes this test and returns
    // quietly below, while a call with no argument raises.
    if (lua_gettop(L) < 2) {
        luaArgumentCountError(L, 2);
    }
    // Drops surplus arguments so that the description is on the top, where the field helpers look
    // for it.
    lua_settop(L, 2);
    if (lua_isnil(L, 2)) {
        return 0;
    }
    if (!lua_istable(L, 2)) {
        luaKindError(L, 2, "table");
    }
    // Every field read before anything is made, so a bad one leaks nothing.
    struct Surface {
        u32 attachment, kind, format, mips;
    };
    Array<Surface> surfaces;
    // Both sizes are optional. A missing one is 0, which is still passed to createRenderTarget but
    // keeps the view from being resized at the end.
    const u32 width = uintField(L, "width", 0);
    const u32 height = uintField(L, "height", 0);
    if (tableField(L, "surfaces")) {
        const int n = static_cast<int>(lua_objlen(L, -1));
        for (int i = 1; i <= n; ++i) {
            lua_rawgeti(L, -1, i);
            if (!lua_istable(L, -1)) {
                luaL_error(L, "surface %d: table expected, got %s", i, luaL_typename(L, -1));
            }
            // The defaults here are marks, resolved when the surface is attached: 0xFFFFFFFF for
            // no format and 0 for no type. An entry of just {attachment = 0} ends up as PF_RGBA8,
            // AK_TEXTURE_2D and one mip level.
            Surface s{uintField(L, "attachment", 0xFFFFFFFFu), uintField(L, "type", 0), uintField(L, "format", 0xFFFFFFFFu),
                      uintField(L, "mipCount", 1)};
            // Read for its type check only: a sampleCount of the wrong type still raises, and the
            // number is dropped.
            uintField(L, "sampleCount", 1); // the application's count is used
            lua_pop(L, 1);
            surfaces.pushBack(s);
        }
        lua_pop(L, 1);
    }
    // Leaves the view object alone on the stack, on the top where popFromLua takes it.
    lua_settop(L, 1);
    const LApiRenderView self = LApiRenderView::popFromLua(L);
    RenderView* view = resolveAs<RenderView>(self);
    RenderManager* manager = findRenderManager();
    RenderDevice* device = manager != nullptr ? manager->device() : nullptr;
    // A stale view gets no target at all: none is made for it to leak.
    if (view == nullptr || device == nullptr) {
        return 0;
    }
    RenderTarget* target = device->createRenderTarget(width, height, false, applicationSamples());
    if (target == nullptr) {
        return 0;
    }
    for (const Surface& s : surfaces) {
        target->attach(static_cast<i32>(s.attachment), s.format == 0xFFFFFFFFu ? static_cast<u32>(PF_RGBA8) : s.format,
                       s.kind == 0 ? static_cast<u32>(AK_TEXTURE_2D) : s.kind, s.mips);
    }
    view->replaceMainRenderTarget(target);
    // Resizes the view only when both sides are known; with a width of 512 and no height, the view
    // keeps its size.
    if (width != 0 && height != 0) {
        view->resize(width, height);
    }
    return 0;
}

// Without a target the script gets no value. The handle is made under the view's, so it is
// released together with the view.
int getRenderTarget(lua_State* L) {
    return luaMethod<LApiRenderView, RenderView>(L, [L](RenderView* v) {
        RenderTarget* target = v->getRenderTarget(-1);
        if (target == nullptr) {
            return 0;
        }
        pushChild(L, target, LApiRenderTarget::typeRecord(), LApiObject(findHandle(v)));
        return 1;
    });
}

// The texture belongs to the engine and may be absent, in which case nothing is pushed. Its handle
// is made under the view's, and clearPostEffects releases such texture handles before the passes
// go.
int getPostOutputTexture(lua_State* L) {
    return luaMethod<LApiRenderView, RenderView>(L, [L](RenderView* v) {
        TextureGL* texture = v->getOutputTexture();
        if (texture == nullptr) {
            return 0;
        }
        luaPushTexture(L, texture, LApiObject(findHandle(v)));
        return 1;
    });
}

// One "inputBindings" entry (the array on the top) into binding.
void readPostInput(lua_State* L, PostEffectBinding* binding) {
    // Element 1 picks the kind, and the meaning of the later elements depends on it. An empty
    // entry {} takes PEI_PREVIOUS and reads nothing more.
    binding->type = uintAt(L, 1, PEI_PREVIOUS);
    switch (binding->type) {
    case PEI_INPUT_ATTACHMENT:
        binding->attachment = uintAt(L, 2, 0);
        break;
    case PEI_PASS:
    case PEI_TEXTURE_RESOURCE:
        // Both kinds name their source by a string in element 2; a missing one leaves the name
        // empty rather than raising.
        binding->arg0 = stringAt(L, 2);
        break;
    case PEI_TARGET_ATTACHMENT: {
        lua_rawgeti(L, -1, 2);
        const LApiRenderTarget target(toScriptHandle(L, LApiRenderTarget::typeRecord()->name()));
        // The handle is resolved now, not when the pass draws. One that no longer resolves leaves
        // a null target, the same state addPostEffect gives to slots that no entry filled.
        binding->target = resolveAs<RenderTarget>(target);
        binding->attachment = uintAt(L, 3, 0);
        break;
    }
    default:
        break;
    }
}

// view:addPostEffect(desc): a new pass at the end of the view's chain. The
// whole description, parameters included, is read and checked before the
// chain changes, so an error leaves no half-made pass.
int addPostEffect(lua_State* L) {
    if (lua_gettop(L) < 2) {
        luaArgumentCountError(L, 2);
    }
    lua_settop(L, 2);
    if (lua_isnil(L, 2)) {
        return 0;
    }
    if (!lua_istable(L, 2)) {
        luaKindError(L, 2, "table");
    }
    PostEffectDesc desc;
    luaGetStringField(L, "name", &desc.name);
    luaGetStringField(L, "shaderUri", &desc.shaderUri);
    if (tableField(L, "inputBindings")) {
        // Records which slots an entry filled, because lua_next visits keys in no fixed order and
        // inputCount alone cannot tell where the gaps are.
        bool present[kPostEffectMaxInputs] = {};
        lua_pushnil(L);
        while (lua_next(L, -2) != 0) {
            // Accepts whole-number keys from 1 to kPostEffectMaxInputs and skips others without an
            // error: the string "1" fails the type test, and 1.5 fails because it becomes 1 when
            // cast. The range tests come first, since casting a number outside int's range is
            // undefined.
            const bool slot = lua_type(L, -2) == LUA_TNUMBER && lua_tonumber(L, -2) >= 1 &&
                              lua_tonumber(L, -2) <= kPostEffectMaxInputs &&
                              lua_tonumber(L, -2) == static_cast<lua_Number>(static_cast<int>(lua_tonumber(L, -2)));
            if (slot) {
                if (!lua_istable(L, -1)) {
                    luaL_error(L, "inputBindings: table expected, got %s", luaL_typename(L, -1));
                }
                const u32 k = static_cast<u32>(lua_tonumber(L, -2));
                // Script slots count from 1 and the array from 0, so key 1 fills inputs[0]. The
                // range test above keeps k - 1 inside the array.
                readPostInput(L, &desc.inputs[k - 1]);
                present[k - 1] = true;
                ++desc.inputCount;
            }
            // Drops the value but keeps the key, which the next lua_next call needs to carry on.
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        // The count is the number of entries; a slot below it that no entry
        // filled binds nothing (a target input without a target).
        for (u32 j = 0; j < desc.inputCount; ++j) {
            if (!present[j]) {
                desc.inputs[j].type = PEI_TARGET_ATTACHMENT;
                desc.inputs[j].target = nullptr;
            }
        }
    }
    // The fallbacks in this block apply only when outputBinding is given; without it the
    // description keeps the values it was constructed with.
    if (tableField(L, "outputBinding")) {
        desc.pixelFormat = uintField(L, "pixelFormat", kDefaultPassFormat);
        desc.mipCount = uintField(L, "mipCount", 1);
        if (tableField(L, "sizeDivisor")) {
            desc.sizeDivisorX = uintAt(L, 1, 1);
            desc.sizeDivisorY = uintAt(L, 2, 1);
            // Each tableField that returned true needs its own pop: this one uncovers
            // outputBinding, the next the description.
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
    }
    // The shader first: the parameters are checked against its uniforms.
    ResourceManager* resources = getResourceManager();
    const Uri shaderUri(desc.shaderUri.text());
    ResourceHandle shader =
        resources != nullptr ? resources->getResource(shaderUri, ShaderResource::typeRecord()->hash()) : ResourceHandle();
    ShaderResource* shaderResource = ShaderResource::fromHandle(shader, true);
    ShaderGL_ES2* program = shaderResource != nullptr ? shaderResource->program() : nullptr;
    // The program must be linked before the parameters are read, because a GL program's uniforms
    // are known only after linking.
    if (program != nullptr && !program->isLinked()) {
        program->compile();
    }
    Array<MaterialTableValue> parameters;
    if (tableField(L, "parameters")) {
        luaReadMaterialTable(L, program, &parameters);
        lua_pop(L, 1);
    }
    lua_settop(L, 1);
    const LApiRenderView self = LApiRenderView::popFromLua(L);
    RenderView* view = resolveAs<RenderView>(self);
    // A view that no longer resolves ends up here as a null chain. The shader may have been loaded
    // and compiled by then, but no pass has been added.
    PostEffectChain* chain = view != nullptr ? view->getPostEffectChain() : nullptr;
    if (chain == nullptr) {
        return 0;
    }
    PostEffectPass* pass = chain->add(&desc);
    if (pass == nullptr) {
        return 0;
    }
    // From here on the pass is in the chain. Its material is set up in order: one material pass,
    // the shader, prepare, then the parameters already checked against that same shader's program,
    // and last bindShader.
    pass->material.setPassCount(1);
    MaterialPass* materialPass = pass->material.getPass(0);
    materialPass->setShader(shaderUri, shader);
    pass->material.prepare();
    applyMaterialTable(materialPass, parameters);
    PostEffectPass::bindShader(pass);
    pushChild(L, pass, LApiPostEffect::typeRecord(), self);
    return 1;
}

// Releases each pass's handle (and its textures') before the passes go.
int clearPostEffects(lua_State* L) {
    return luaMethod<LApiRenderView, RenderView>(L, [](RenderView* v) {
        PostEffectChain* chain = v->getPostEffectChain();
        if (chain == nullptr) {
            return;
        }
        // Walks the passes while the chain still owns them, since the pass and texture pointers
        // are what the handles are looked up by. clear() must stay after the loop.
        for (u32 i = 0; i < chain->getPassCount(); ++i) {
            PostEffectPass* pass = chain->getPass(i);
            releaseObjectHandle(pass);
            // Texture objects of its target made through the view as well.
            for (i32 a = 0; pass->target != nullptr && a < 6; ++a) {
                releaseObjectHandle(pass->target->getTexture(a));
            }
        }
        chain->clear();
    });
}

int setClipRect(lua_State* L) {
    return luaMethod<LApiRenderView, RenderView, u32, u32, u32, u32>(
        L, [](RenderView* v, u32 x, u32 y, u32 w, u32 h) { v->setClipRect(x, y, w, h); });
}

int getAlphaRange(lua_State* L) {
    return luaMethod<LApiRenderView, RenderView>(L, [L](RenderView* v) {
        // Starting values in case the view leaves them unset; the script receives them as a table
        // with min and max.
        f32 lo = 0.0f;
        f32 hi = 1.0f;
        v->getAlphaRange(&lo, &hi);
        lua_createtable(L, 0, 2);
        luaSetNumberField(L, "min", lo);
        luaSetNumberField(L, "max", hi);
        return 1;
    });
}

int setAlphaRange(lua_State* L) {
    return luaMethod<LApiRenderView, RenderView, f32, f32>(L, [](RenderView* v, f32 lo, f32 hi) { v->setAlphaRange(lo, hi); });
}

// view:setMaterialOverrides(list): the bundles' handles stay with the view,
// so the materials it draws with cannot be unloaded under it.
int setMaterialOverrides(lua_State* L) {
    if (lua_gettop(L) < 2) {
        luaArgumentCountError(L, 2);
    }
    lua_settop(L, 2);
    if (lua_isnil(L, 2)) {
        return 0;
    }
    if (!lua_istable(L, 2)) {
        luaKindError(L, 2, "table");
    }
    struct Entry {
        String pfx;
        String name;
        u32 flag;
    };
    Array<Entry> entries;
    // An empty list is not the same as nil: it goes on to call both setters below with empty
    // arrays, while nil has already returned and left the overrides as they were.
    const int n = static_cast<int>(lua_objlen(L, 2));
    for (int i = 1; i <= n; ++i) {
        lua_rawgeti(L, 2, i);
        if (!lua_istable(L, -1)) {
            luaL_error(L, "override %d: table expected, got %s", i, luaL_typename(L, -1));
        }
        Entry e;
        luaGetStringField(L, "pfx", &e.pfx);
        luaGetStringField(L, "materialName", &e.name);
        e.flag = uintField(L, "overrideflag", 0);
        lua_pop(L, 1);
        entries.pushBack(e);
    }
    lua_settop(L, 1);
    const LApiRenderView self = LApiRenderView::popFromLua(L);
    RenderView* view = resolveAs<RenderView>(self);
    ResourceManager* resources = getResourceManager();
    if (view == nullptr || resources == nullptr) {
        return 0;
    }
    Array<Material*> materials;
    Array<ResourceHandle> handles;
    for (const Entry& e : entries) {
        // Entries that cannot be used are skipped, not raised. Since each one adds to both arrays
        // or to neither, materials[i] always comes from handles[i]: three entries with an unknown
        // bundle in the middle give two of each.
        if (e.pfx.isEmpty() || e.name.isEmpty()) {
            continue;
        }
        ResourceHandle handle = resources->getResource(Uri(e.pfx.text()), PosteffectResource::typeRecord()->hash());
        PosteffectResource* bundle = PosteffectResource::fromHandle(handle, false);
        if (bundle == nullptr) {
            continue;
        }
        // The bundle's materials are prepared before one is looked up by name, so the pointer kept
        // is to a prepared material.
        bundle->prepareMaterials();
        Material* material = bundle->findEffect(e.name.text());
        if (material == nullptr) {
            continue;
        }
        // The flag is written to the bundle's material itself, not stored beside it in the list.
        material->overrideMask = e.flag;
        materials.pushBack(material);
        handles.pushBack(handle);
    }
    view->setMaterialOverrides(materials.data(), materials.count());
    // These handles are what keeps the materials just set loaded, so the two calls must always be
    // made with matching lists.
    view->setOverrideResources(handles);
    return 0;
}

int project(lua_State* L) {
    return luaMethod<LApiRenderView, RenderView, Vector3>(L, [L](RenderView* v, Vector3& point) {
        Camera* camera = viewCamera(v);
        if (camera == nullptr || v->device() == nullptr) {
            return 0;
        }
        const Vector3 p = v->device()->project(*camera, point);
        const RenderRect viewport = v->getViewport();
        // Maps x and y from the -1 to 1 range to pixels, with y turned over so that it grows
        // downwards. In a 1920 by 1080 viewport (0, 0) becomes (960, 540) and y = 1 becomes 0. The
        // viewport's own offset is not added, and z passes through unchanged.
        luaPushVector3(L, Vector3{(p.x * 0.5f + 0.5f) * static_cast<f32>(viewport.width),
                                  (1.0f - (p.y * 0.5f + 0.5f)) * static_cast<f32>(viewport.height), p.z});
        return 1;
    });
}

// The script gets only the ray's direction, scaled to unit length; the origin is not returned.
int unproject(lua_State* L) {
    return luaMethod<LApiRenderView, RenderView, Vector2>(L, [L](RenderView* v, Vector2& point) {
        Camera* camera = viewCamera(v);
        if (camera == nullptr || v->device() == nullptr) {
            return 0;
        }
        Ray ray = v->device()->unproject(*camera, v->getViewport(), point);
        vec3Normalize(&ray.direction);
        luaPushVector3(L, ray.direction);
        return 1;
    });
}

// Tests the ray through the point against the node's world bounding box, not its geometry, so a
// hit beside the visible shape is possible. No value, rather than false, means the test could not
// be made.
int hitTest(lua_State* L) {
    return luaMethod<LApiRenderView, RenderView, LApiTransform, Vector2>(
        L, [L](RenderView* v, LApiTransform& t, Vector2& point) {
            SGTransform* node = resolveAs<SGTransform>(t);
            // The camera is fetched only for a node that resolves, so a stale one does not reshape
            // it.
            Camera* camera = node != nullptr ? viewCamera(v) : nullptr;
            if (camera == nullptr || v->device() == nullptr) {
                return 0;
            }
            const Ray ray = v->device()->unproject(*camera, v->getViewport(), point);
            const Box& bounds = node->worldBounds();
            lua_pushboolean(L, Box::intersectsRay(bounds, ray, nullptr) ? 1 : 0);
            return 1;
        });
}

int saveScreenshot(lua_State* L) {
    return luaMethod<LApiRenderView, RenderView>(L, [](RenderView* v) { v->requestScreenshot(); });
}

int resize(lua_State* L) {
    return luaMethod<LApiRenderView, RenderView, u32, u32>(L, [](RenderView* v, u32 w, u32 h) { v->resize(w, h); });
}

// view:destroy(): the handle (and those made under it), then the view.
int destroy(lua_State* L) {
    return luaMethod<LApiRenderView, RenderView>(L, [](RenderView* v) {
        // The handle is found through the view's address, so this has to come before the view is
        // destroyed. It is released even when there is no render manager.
        releaseHandle(findHandle(v));
        if (RenderManager* manager = findRenderManager()) {
            manager->destroyView(v);
        }
    });
}

int toggleDisplayMode(lua_State* L) {
    return luaMethod<LApiRenderView, RenderView>(L, [](RenderView* v) {
        StereoViewCamera* stereo = v->getStereoCamera();
        if (stereo == nullptr) {
            return;
        }
        // Mode 0 becomes 1 and any other mode becomes 0. The viewports are set again afterwards,
        // from the whole view and its two eyes, to go with the new mode.
        stereo->setMode(stereo->mode() == 0 ? 1 : 0);
        stereo->setViewports(v->getViewport(), v->getEyeViewport(0), v->getEyeViewport(1));
    });
}

// Without a stereo camera the value is dropped, not kept for later, so scripts must set it once
// the view has one. setFocalLength and setLensCorrection act the same way.
int setInterpupillaryDistance(lua_State* L) {
    return luaMethod<LApiRenderView, RenderView, f32>(L, [](RenderView* v, f32 d) {
        if (StereoViewCamera* stereo = v->getStereoCamera()) {
            stereo->setInterpupillaryDistance(d);
        }
    });
}

int setFocalLength(lua_State* L) {
    return luaMethod<LApiRenderView, RenderView, f32>(L, [](RenderView* v, f32 f) {
        if (StereoViewCamera* stereo = v->getStereoCamera()) {
            stereo->setFocalLength(f);
        }
    });
}

int setLensCorrection(lua_State* L) {
    return luaMethod<LApiRenderView, RenderView, Vector4>(L, [](RenderView* v, Vector4& c) {
        if (StereoViewCamera* stereo = v->getStereoCamera()) {
            // Points into the stereo camera, so the four writes change it in place. They signal
            // nothing by themselves, which is why the changed flag is set afterwards.
            f32* lens = stereo->lensCorrection();
            lens[0] = c.x;
            lens[1] = c.y;
            lens[2] = c.z;
            lens[3] = c.w;
            stereo->setLensChanged(true);
        }
    });
}

// The separation is read and has no further effect.
int setLensSeparation(lua_State* L) {
    return luaMethod<LApiRenderView, RenderView, f32>(L, [](RenderView*, f32) {});
}

} // namespace

// The strings are the names scripts call, so renaming one breaks its callers. Three of them share
// noEffect, which lets scripts that call them keep running.
const luaL_Reg kRenderViewMethods[] = {
    {"setFlags", setFlags},
    {"setClearBits", setClearBits},
    {"setClearColor", setClearColor},
    {"setCamera", setCamera},
    {"isActiveCamera", isActiveCamera},
    {"setSuperSampleRate", noEffect},
    {"setRenderTargetScale", setRenderTargetScale},
    {"setRenderTarget", setRenderTarget},
    {"getRenderTarget", getRenderTarget},
    {"getPostOutputTexture", getPostOutputTexture},
    {"addPostEffect", addPostEffect},
    {"clearPostEffects", clearPostEffects},
    {"setClipRect", setClipRect},
    {"getAlphaRange", getAlphaRange},
    {"setAlphaRange", setAlphaRange},
    {"setMaterialOverrides", setMaterialOverrides},
    {"project", project},
    {"unproject", unproject},
    {"hitTest", hitTest},
    {"saveScreenshot", saveScreenshot},
    {"resize", resize},
    {"destroy", destroy},
    {"toggleDisplayMode", toggleDisplayMode},
    {"setInterpupillaryDistance", setInterpupillaryDistance},
    {"setFocalLength", setFocalLength},
    {"setLensCorrection", setLensCorrection},
    {"setInterpupillaryDistanceScalar", noEffect},
    {"setLensSeparation", setLensSeparation},
    {"setFovScalar", noEffect},
    {nullptr, nullptr},
};

} // namespace kelvo
