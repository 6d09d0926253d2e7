/*
 * Builds render graphs from Lua description tables and gives scripts handles to graphs, nodes,
 * views and scene instances. createRenderGraph makes an empty graph and lets readDescription walk
 * the table down through node lists, nodes, inputs and views. These readers share one convention:
 * the table being read is on the top of the Lua stack and is there again when they return, so
 * pushes and pops must balance on every path that does not raise. Inputs name nodes already added
 * to the graph, which makes the order of nodes matter. Script objects come back through resolveAs,
 * whose result is tested for null before use.
 */
#include "engine/lua/lapi/lapirendergraph.h"

#include "engine/core/engine_core.h"
#include "engine/core/log.h"
#include "engine/filesystem/uri.h"
#include "engine/lua/application_base.h"
#include "engine/lua/lapi/lapianimation.h"
#include "engine/lua/lapi/lapirenderview.h"
#include "engine/lua/lapi/lapiscene.h"
#include "engine/lua/lapi/lapitransform.h"
#include "engine/lua/lua_binding.h"
#include "engine/render/material.h"
#include "engine/render/pixel_format.h"
#include "engine/render/render_device.h"
#include "engine/render/render_graph.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_target.h"
#include "engine/render/render_view.h"
#include "engine/resource/posteffect_resource.h"
#include "engine/resource/resource_manager.h"
#include "engine/scene/scene.h"
#include "engine/scene/sg_camera.h"
#include "engine/scene/sg_render_graph.h"

#include <cstdio>
#include <cstring>

namespace kelvo {

// The instance record has the transform's record as its parent, unlike the others, because the
// object behind it is an SGRenderGraph, a node in the scene tree.
KELVO_DEFINE_TYPE(LApiRenderTarget, "LApiRenderTarget", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiRenderGraph, "LApiRenderGraph", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiRenderGraphInstance, "LApiRenderGraphInstance", LApiTransform::typeRecord())
KELVO_DEFINE_TYPE(LApiRGSceneNode, "LApiRGSceneNode", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiRenderManager, "LApiRenderManager", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiRGImageNode, "LApiRGImageNode", LApiObject::typeRecord())

namespace {

// ---------------------------------------------------------------- typed fields
// Each reader takes a field of the table on the top (which stays there): a
// nil field keeps the default, a field of another type is a Lua error.

u32 uintField(lua_State* L, const char* key, u32 fallback) {
    // The field is read as signed and kept bit for bit, so -1 becomes 0xFFFFFFFF. Callers that use
    // 0xFFFFFFFF as their fallback therefore treat -1 like an absent field.
    i32 v = 0;
    return luaGetIntField(L, key, &v) ? static_cast<u32>(v) : fallback;
}

// v starts as the fallback, so an absent field needs no test here.
f32 floatField(lua_State* L, const char* key, f32 fallback) {
    f32 v = fallback;
    luaGetFloatField(L, key, &v);
    return v;
}

void stringField(lua_State* L, const char* key, String* out) { luaGetStringField(L, key, out); }

// Pushes the field when it is a table (true); otherwise nothing stays pushed.
// A field that is neither nil nor a table is a Lua error.
bool tableField(lua_State* L, const char* key) {
    // After true the caller must pop the table once it has read it; after false there is nothing
    // to pop. Later reads would otherwise look into the wrong table.
    lua_getfield(L, -1, key);
    if (lua_istable(L, -1)) {
        return true;
    }
    if (!lua_isnil(L, -1)) {
        luaL_error(L, "field \"%s\": table expected, got %s", key, luaL_typename(L, -1));
    }
    lua_pop(L, 1);
    return false;
}

// The packed sampler state of an input table.
u32 samplerOf(lua_State* L) {
    // Packs the state from the low end: min, mag and mip filter in bits 0 to 2, wrapS in 3 and 4,
    // wrapT in 5 and 6, bit 7 set, and the anisotropy steps from bit 9. With no fields given this
    // is 1 + 2 + 8 + 32 + 128 + (32 << 9) = 16555, or 0x40AB.
    u32 wrapS = 1;
    u32 wrapT = 1;
    if (tableField(L, "addressMode")) {
        wrapS = uintField(L, "s", 1);
        wrapT = uintField(L, "t", 1);
        lua_pop(L, 1);
    }
    // The masks keep a value that is too large from spilling into its neighbour's bits; a filter
    // mode of 2 therefore counts as 0.
    const u32 minLinear = uintField(L, "filterModeMin", 1) & 1u;
    const u32 magLinear = uintField(L, "filterModeMag", 1) & 1u;
    const u32 mipLinear = uintField(L, "filterModeMip", 0) & 1u;
    const f32 anisotropy = floatField(L, "maxAnisotropy", 1.0f);
    // Anisotropy is stored in steps of 1/32, so 16 becomes 512. The limit of 1023 fills ten bits
    // and is applied before the cast, since converting a float beyond the range of u32 is
    // undefined. Negative values and NaN meet neither condition and leave 0.
    const f32 steps = anisotropy * 32.0f;
    u32 stepCount = 0;
    if (steps >= 1023.0f) {
        stepCount = 1023;
    } else if (steps > 0.0f) {
        stepCount = static_cast<u32>(steps);
    }
    return minLinear | magLinear << 1 | mipLinear << 2 | (wrapS & 3u) << 3 | (wrapT & 3u) << 5 | 1u << 7 |
           stepCount << 9;
}

// ---------------------------------------------------------------- the node reader

struct NodeContext {
    // What the node readers need besides the Lua table. The pointers are borrowed for the length
    // of one createRenderGraph call.
    RenderManager* manager;
    RenderGraph* graph;
    Scene* scene;
};

// Gives null without a scene, a name or a root. The root is compared first; if it bears the name,
// the cast of the root is the answer and the nodes below it are not searched.
SGCamera* findCamera(Scene* scene, const String& name) {
    if (scene == nullptr || name.isEmpty()) {
        return nullptr;
    }
    SGTransform* root = scene->getRoot();
    if (root == nullptr) {
        return nullptr;
    }
    if (std::strcmp(root->name().text(), name.text()) == 0) {
        return SGCamera::cast(root);
    }
    return root->findCameraByName(name.text());
}

// One input table into slot; the view name of a type-5 input goes to viewName.
void readInput(lua_State* L, const NodeContext& c, RGImageInput* in, String* viewName) {
    in->type = uintField(L, "type", 0);
    in->attachment = 0;
    switch (in->type) {
    case RGI_ATTACHMENT:
        // For this type arg0 is itself the attachment index, not a name or an object.
        in->attachment = uintField(L, "arg0", 0);
        break;
    case RGI_IMAGE_PASS:
    case RGI_TEXTURE:
        stringField(L, "arg0", &in->arg0);
        break;
    case RGI_TARGET: {
        // arg0 is a script object here, not text. The reads after the switch expect the input
        // table on the top again, so the pushed value must be gone by then.
        lua_getfield(L, -1, "arg0");
        const LApiRenderTarget target(toScriptHandle(L, LApiRenderTarget::typeRecord()->name()));
        in->target = resolveAs<RenderTarget>(target);
        break;
    }
    case RGI_VIEW:
        stringField(L, "arg0", &in->arg0);
        viewName->assign(in->arg0.text());
        // The view may not exist yet, which leaves null here; readNode creates it later and fills
        // the input in. With several view inputs the last name is the one kept in viewName.
        in->view = c.manager->findView(in->arg0.text());
        break;
    case RGI_NODE: {
        stringField(L, "arg0", &in->arg0);
        // Finds nodes that are already in the graph, so the description has to list a source node
        // before the node that reads from it. An unknown name is not an error; the input is left
        // without a target.
        RGNode* node = c.graph->findNodeByName(in->arg0);
        if (node != nullptr) {
            in->target = node->getOutput();
            // A scene node's view is passed along with its output. The kind must be tested before
            // the cast, since an image node is not an RGSceneNode.
            if (node->kind() == RGK_SCENE) {
                in->view = static_cast<RGSceneNode*>(node)->view();
            }
        }
        break;
    }
    default:
        break;
    }
    // From RGI_TARGET upwards arg0 says what to read from and arg1 picks the attachment, 0 by
    // default. The test relies on the order of the enum's values, so a new type has to be placed
    // with this in mind.
    if (in->type >= RGI_TARGET) {
        in->attachment = uintField(L, "arg1", 0);
    }
    in->sampler = samplerOf(L);
}

// The targets of a view's "surfaces".
void readSurfaces(lua_State* L, RenderManager* manager, RenderView* view, u32 width, u32 height) {
    // Without a device no targets can be made, and the view is left as it is.
    RenderDevice* device = manager->device();
    if (device == nullptr) {
        return;
    }
    // The application's sample count holds for all three targets; without an application, or with
    // a count of 0, it is 1.
    const u32 samples = g_application != nullptr && g_application->m_sampleCount != 0 ? g_application->m_sampleCount : 1;
    // One target of full size and two that halve the longer side. A 1280 by 720 view gets two of
    // 640 by 720, a 720 by 1280 view two of 720 by 640. A square view has its width halved.
    RenderTarget* targets[3] = {
        device->createRenderTarget(width, height, false, samples),
        device->createRenderTarget(width < height ? width : width / 2, width < height ? height / 2 : height, false,
                                   samples),
        device->createRenderTarget(width < height ? width : width / 2, width < height ? height / 2 : height, false,
                                   samples),
    };
    // Starts at 1. Attachment 4 adds bit 2, giving 3, and attachment 5 sets 7, which a later
    // attachment 4 leaves unchanged, so the order of the surfaces does not affect the result.
    u32 clearBits = 1;
    const int count = static_cast<int>(lua_objlen(L, -1));
    for (int i = 1; i <= count; ++i) {
        lua_rawgeti(L, -1, i);
        if (!lua_istable(L, -1)) {
            luaL_error(L, "surface %d: table expected, got %s", i, luaL_typename(L, -1));
        }
        const u32 attachment = uintField(L, "attachment", 0xFFFFFFFFu);
        const u32 kind = uintField(L, "type", 0);
        const u32 format = uintField(L, "format", 0xFFFFFFFFu);
        const u32 mips = uintField(L, "mipCount", 1);
        // The value is dropped; reading it still raises an error for a field of the wrong type.
        uintField(L, "sampleCount", 1); // the application's count is used
        lua_pop(L, 1);
        // An absent attachment reads as 0xFFFFFFFF and a negative one as a large number, so this
        // one comparison catches both. The surface table is already popped, so continue leaves the
        // stack right for the next entry.
        if (attachment > 5) {
            logError("RenderManager.createRenderGraph: view %s: surface %d names attachment %u, not 0 to 5\n",
                     view->getName(), i, attachment);
            continue;
        }
        for (RenderTarget* t : targets) {
            if (t != nullptr) {
                // The same attachment goes on all three targets so that they match. No format
                // means PF_RGBA8, and type 0 or none means a 2D texture.
                t->attach(static_cast<i32>(attachment), format == 0xFFFFFFFFu ? static_cast<u32>(PF_RGBA8) : format,
                          kind == 0 ? static_cast<u32>(AK_TEXTURE_2D) : kind, mips);
            }
        }
        if (attachment == 4) {
            clearBits |= 2;
        } else if (attachment == 5) {
            clearBits = 7;
        }
    }
    view->setClearBits(clearBits);
    // The full-size target goes to slot -1 and the two halved ones to slots 0 and 1.
    view->setRenderTarget(-1, targets[0]);
    view->setRenderTarget(0, targets[1]);
    view->setRenderTarget(1, targets[2]);
    // A view described without a width or height keeps the size it has.
    if (width != 0 && height != 0) {
        view->resize(width, height);
    }
}

// def.renderviews[name] (the table on the top) into a new view.
void configureView(lua_State* L, RenderManager* manager, RenderView* view, RGNodeDesc* desc, Array<ResourceHandle>* handles,
                   Array<Material*>* overrides) {
    // Expects the view's table on the top and leaves it there. Absent fields mostly set a default,
    // while alpharange, surfaces and materialOverride change the view only when present.
    view->setFlags(uintField(L, "viewFlag", 1));
    u32 colour = 0;
    lua_getfield(L, -1, "clearcolor");
    // luaPopColor takes the value off the stack itself, so the nil branch alone needs a pop.
    // Without the field the clear colour is 0.
    if (!lua_isnil(L, -1)) {
        luaPopColor(L, &colour);
    } else {
        lua_pop(L, 1);
    }
    view->setClearColor(&colour);
    if (tableField(L, "alpharange")) {
        const f32 lo = floatField(L, "min", 1.0f);
        const f32 hi = floatField(L, "max", 1.0f);
        lua_pop(L, 1);
        view->setAlphaRange(lo, hi);
    }
    view->setRenderTargetScale(floatField(L, "scale", 1.0f));
    const u32 width = uintField(L, "width", 0);
    const u32 height = uintField(L, "height", 0);
    if (tableField(L, "surfaces")) {
        // The size was read beforehand because readSurfaces sees the surfaces table on the top,
        // not the view's.
        readSurfaces(L, manager, view, width, height);
        lua_pop(L, 1);
    }
    if (tableField(L, "materialOverride")) {
        const int count = static_cast<int>(lua_objlen(L, -1));
        for (int i = 1; i <= count; ++i) {
            lua_rawgeti(L, -1, i);
            if (!lua_istable(L, -1)) {
                luaL_error(L, "materialOverride %d: table expected, got %s", i, luaL_typename(L, -1));
            }
            String pfx;
            String name;
            stringField(L, "pfx", &pfx);
            stringField(L, "materialName", &name);
            const u32 flag = uintField(L, "overrideFlag", 0);
            lua_pop(L, 1);
            // Stays null when a name is empty, the bundle does not load or it has no such effect.
            // The entry is appended all the same, so the position in overrides matches the
            // position in the script's list.
            Material* material = nullptr;
            ResourceManager* resources = getResourceManager();
            if (!pfx.isEmpty() && !name.isEmpty() && resources != nullptr) {
                ResourceHandle handle = resources->getResource(Uri(pfx.text()), PosteffectResource::typeRecord()->hash());
                // The handle is collected even if no bundle comes of it; readNode passes the list
                // to the graph with the node's description.
                handles->pushBack(handle);
                if (PosteffectResource* bundle = PosteffectResource::fromHandle(handle, true)) {
                    bundle->prepareMaterials();
                    material = bundle->findEffect(name.text());
                    if (material != nullptr) {
                        // The flag is stored on the material itself and not in the view's list.
                        material->overrideMask = flag;
                    }
                }
            }
            overrides->pushBack(material);
        }
        lua_pop(L, 1);
        // The array is a local of readNode, so this pointer is good only until that function
        // returns.
        view->setMaterialOverrides(overrides->data(), overrides->count());
    }
    (void)desc;
}

// One node table (on the top) into the graph's branch; true when added.
bool readNode(lua_State* L, const NodeContext& c, u32 branch) {
    // Gathers the whole node in desc first and adds it last. The view step comes after the inputs
    // because its name is found while reading them.
    RGNodeDesc desc;
    desc.branch = branch;
    desc.scene = c.scene;
    desc.type = uintField(L, "type", 0);
    stringField(L, "name", &desc.name);
    desc.passId = floatField(L, "passId", -1.0f);
    // Any type other than RGK_IMAGE is handled as a scene node, which decides whether a camera and
    // a view are looked up.
    const bool sceneNode = desc.type != RGK_IMAGE;
    String cameraName;
    stringField(L, "camera", &cameraName);
    if (sceneNode) {
        desc.camera = findCamera(c.scene, cameraName);
    }
    if (tableField(L, "material")) {
        stringField(L, "pfx", &desc.pfx);
        stringField(L, "materialName", &desc.materialName);
        lua_pop(L, 1);
    }
    String viewName;
    if (tableField(L, "inputBindings")) {
        // Runs over the fixed number of slots instead of the list's length, so a gap does not end
        // the reading. Lua slot k goes to inputs[k - 1], and an empty slot keeps its default.
        for (int k = 1; k <= static_cast<int>(kRGMaxInputs); ++k) {
            lua_rawgeti(L, -1, k);
            if (lua_isnil(L, -1)) {
                lua_pop(L, 1);
                continue;
            }
            if (!lua_istable(L, -1)) {
                luaL_error(L, "inputBindings[%d]: table expected, got %s", k, luaL_typename(L, -1));
            }
            readInput(L, c, &desc.inputs[k - 1], &viewName);
            lua_pop(L, 1);
            ++desc.inputCount;
        }
        lua_pop(L, 1);
    }
    // Without an outputBinding table, the defaults of RGNodeDesc stand for these fields. When it
    // is present, 0xFFFFFFFF marks a pixel format that was not given.
    if (tableField(L, "outputBinding")) {
        desc.pixelFormat = uintField(L, "pixelFormat", 0xFFFFFFFFu);
        desc.mipCount = uintField(L, "mipCount", 1);
        stringField(L, "globalSampler", &desc.globalSampler);
        if (tableField(L, "sizeDivisor")) {
            desc.sizeDivisorX = uintField(L, "x", 1);
            desc.sizeDivisorY = uintField(L, "y", 1);
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
    }
    Array<ResourceHandle> handles;
    Array<Material*> overrides;
    // The view named by an input is the one this scene node draws into. An existing view is used
    // as it stands; def.renderviews is read only for a view made here.
    if (sceneNode && !viewName.isEmpty()) {
        RenderView* view = c.manager->findView(viewName.text());
        if (view == nullptr) {
            view = c.manager->createView(viewName);
            // Three values are pushed, def, its renderviews and the view's entry, and popped
            // together below. A missing def or renderviews raises an error, while a missing entry
            // leaves the new view with its own settings.
            lua_getglobal(L, "def");
            if (!lua_istable(L, -1)) {
                luaL_error(L, "the global def is not a table (view %s)", viewName.text());
            }
            lua_getfield(L, -1, "renderviews");
            if (!lua_istable(L, -1)) {
                luaL_error(L, "def.renderviews is not a table (view %s)", viewName.text());
            }
            lua_getfield(L, -1, viewName.text());
            if (lua_istable(L, -1)) {
                // The exact name "mainview" marks the node's view as the main one, which
                // getMainRenderview later asks the graph for.
                if (std::strcmp(viewName.text(), "mainview") == 0) {
                    desc.isMainView = 1;
                }
                if (desc.camera != nullptr) {
                    view->setCamera(&desc.camera->camera());
                }
                configureView(L, c.manager, view, &desc, &handles, &overrides);
            }
            lua_pop(L, 3);
        }
        desc.view = view;
        // readInput looked the view up before it was created, so its inputs may still hold null.
        // Every view input visited here gets the one view chosen above.
        for (u32 j = 0; j < desc.inputCount; ++j) {
            if (desc.inputs[j].type == RGI_VIEW) {
                desc.inputs[j].view = view;
            }
        }
    }
    // desc points into the handles array without owning it, so the array must not grow after this
    // and has to outlive addNode, which it does as a local of this function.
    desc.overrideResources = handles.data();
    desc.overrideResourceCount = handles.count();
    if (c.graph->addNode(&desc) == nullptr) {
        logError("RenderManager.createRenderGraph: graph %s: node %s could not be built\n", c.graph->name().text(),
                 desc.name.text());
        return false;
    }
    return true;
}

// Every node table of the list on the top, in its own order; false at the
// first that fails (the rest of the list is not read).
bool readNodeList(lua_State* L, const NodeContext& c, u32 branch) {
    // lua_next needs the previous key on the top, so nil starts the walk and each turn pops the
    // value but keeps the key. readNode must leave both in place.
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        // Entries that are not tables are passed over. This matters for version 1, where the list
        // is the rendergraph table itself and may also hold its version number.
        if (lua_istable(L, -1)) {
            if (!readNode(L, c, branch)) {
                // Key and value are both dropped, which puts the list back on the top for the
                // caller.
                lua_pop(L, 2);
                return false;
            }
        }
        lua_pop(L, 1);
    }
    return true;
}

// The description (on the top) into the graph; true when every node was read.
bool readDescription(lua_State* L, const NodeContext& c) {
    // A description without a rendergraph table counts as success and gives a graph without nodes.
    if (!tableField(L, "rendergraph")) {
        return true;
    }
    // From version 2 on, nodes are grouped under "branches" by branch name. Earlier descriptions,
    // and those without a version, have a single list that goes to branch 0.
    const u32 version = uintField(L, "version", 1);
    bool ok = true;
    if (version >= 2) {
        if (tableField(L, "branches")) {
            for (u32 b = 0; b < kRenderGraphBranchCount; ++b) {
                if (tableField(L, renderGraphBranchName(b))) {
                    // readNodeList stands on the left of && so that the remaining branches are
                    // still read after one has failed; ok then stays false.
                    ok = readNodeList(L, c, b) && ok;
                    lua_pop(L, 1);
                }
            }
            lua_pop(L, 1);
        }
    } else {
        ok = readNodeList(L, c, 0);
    }
    lua_pop(L, 1);
    return ok;
}

// The handle has no parent object, since a graph reached this way is not looked up through another
// script object.
void pushGraph(lua_State* L, RenderGraph* graph) {
    const HandleNode node = getHandle(graph, LApiRenderGraph::typeRecord(), LApiObject::nullReference());
    pushScriptObject(L, node.handle, LApiRenderGraph::typeRecord()->name());
}

// ---------------------------------------------------------------- functions

// RenderManager.createRenderGraph(scene, description)
int createRenderGraph(lua_State* L) {
    if (lua_gettop(L) < 2) {
        luaArgumentCountError(L, 2);
    }
    // Fixes the arguments' absolute positions, because later pushes move what negative indexes
    // refer to. The last two arguments are the ones used.
    const int top = lua_gettop(L);
    const LApiScene sceneRef = [&] {
        // Works on a copy because popFromLua consumes what it reads; the description stays at its
        // index.
        lua_pushvalue(L, top - 1);
        return LApiScene::popFromLua(L);
    }();
    Scene* scene = resolveAs<Scene>(sceneRef);
    // A scene that no longer resolves or a nil description gives no result. A description of
    // another type is an error, but only once the scene has resolved.
    if (scene == nullptr || lua_isnil(L, top)) {
        return 0;
    }
    if (!lua_istable(L, top)) {
        luaL_error(L, "createRenderGraph: description table expected, got %s", luaL_typename(L, top));
    }
    RenderManager* manager = findRenderManager();
    if (manager == nullptr) {
        return 0;
    }
    // The readers want their table on the top, so a copy is pushed and popped again after the
    // walk.
    lua_pushvalue(L, top);
    String name;
    stringField(L, "name", &name);
    RenderGraph* graph = manager->createRenderGraph(name);
    const NodeContext c{manager, graph, scene};
    const bool ok = readDescription(L, c);
    lua_pop(L, 1);
    pushGraph(L, graph);
    // After a failed node the script gets no result and the graph is not initialised.
    if (!ok) {
        lua_pop(L, 1);
        return 0;
    }
    // Comes last so that init sees the complete set of nodes.
    graph->init();
    return 1;
}

// RenderManager.resize(width, height)
int resize(lua_State* L) {
    return luaFunction<u32, u32>(L, [](u32 w, u32 h) {
        RenderManager* manager = findRenderManager();
        if (manager == nullptr) {
            return;
        }
        manager->resize(w, h);
        // The pooled attachments are let go after the manager has taken the new size. Without a
        // device only this step is skipped.
        if (manager->device() != nullptr) {
            manager->device()->releasePooledAttachments();
        }
    });
}

// RenderManager.draw()
int draw(lua_State* L) {
    return luaFunction<>(L, [] {
        if (RenderManager* manager = findRenderManager()) {
            manager->draw();
        }
    });
}

int setupRenderGraphDisplay(lua_State* L) {
    return luaFunction<>(L, [] {});
}

int getRenderGraphByIndex(lua_State* L) {
    return luaFunction<f32>(L, [L](f32 index) {
        RenderManager* manager = findRenderManager();
        // The sign is tested before the conversion, so -0.5 is refused and cannot end up as index
        // 0. An index without a graph gives no result.
        if (manager == nullptr || index < 0.0f) {
            return 0;
        }
        RenderGraph* graph = manager->getRenderGraphByIndex(luaNumberToInt(index));
        if (graph == nullptr) {
            return 0;
        }
        pushGraph(L, graph);
        return 1;
    });
}

int getRenderGraphByName(lua_State* L) {
    return luaFunction<String>(L, [L](String& name) {
        RenderManager* manager = findRenderManager();
        // An empty name is not looked up and gives no result, the same as an unknown one.
        RenderGraph* graph = manager != nullptr && !name.isEmpty() ? manager->getRenderGraphByName(name) : nullptr;
        if (graph == nullptr) {
            return 0;
        }
        pushGraph(L, graph);
        return 1;
    });
}

// The active graph's view marked "mainview".
int getMainRenderview(lua_State* L) {
    return luaFunction<>(L, [L] {
        RenderManager* manager = findRenderManager();
        RenderGraph* graph = manager != nullptr ? manager->getActiveRenderGraph() : nullptr;
        // Gives nothing while no graph is active or the active one has no view marked as main.
        if (graph == nullptr || graph->namedMainView() == nullptr) {
            return 0;
        }
        luaPushRenderView(L, graph->namedMainView(), LApiObject::nullReference());
        return 1;
    });
}

// Instances named without a name: "unnamed%d", counted for the run.
u32 s_instanceNames = 0;

int createRenderGraphInstance(lua_State* L) {
    return luaFunction<LApiScene, String, String>(L, [L](LApiScene& sceneRef, String& graphName, String& name) {
        RenderManager* manager = findRenderManager();
        Scene* scene = resolveAs<Scene>(sceneRef);
        RenderGraph* graph =
            manager != nullptr && !graphName.isEmpty() ? manager->getRenderGraphByName(graphName) : nullptr;
        // Manager, graph, scene and root are settled before anything is created, so this early
        // return has nothing to undo.
        if (graph == nullptr || scene == nullptr || scene->getRoot() == nullptr) {
            return 0;
        }
        // The first unnamed instance becomes "unnamed0", the next "unnamed1". Named instances do
        // not advance the counter. The longest text has 7 letters and 10 digits, which fits the 24
        // bytes.
        if (name.isEmpty()) {
            char text[24];
            std::snprintf(text, sizeof(text), "unnamed%u", s_instanceNames++);
            name.assign(text);
        }
        SGRenderGraph* node = new SGRenderGraph();
        node->setName(name.text());
        // The node joins the scene and hangs under its root before it receives the graph, so
        // setRenderGraph works on a node that is already placed.
        scene->attachNode(node, false);
        scene->getRoot()->addChild(node);
        node->setRenderGraph(graph, graphName.text());
        // The scene's reference is the parent of the new handle, which ties the instance to the
        // scene it was made in.
        const HandleNode handle = getHandle(node, LApiRenderGraphInstance::typeRecord(), sceneRef);
        pushScriptObject(L, handle.handle, LApiRenderGraphInstance::typeRecord()->name());
        return 1;
    });
}

int destroyRenderGraph(lua_State* L) {
    return luaFunction<LApiRenderGraph>(L, [](LApiRenderGraph& ref) {
        RenderManager* manager = findRenderManager();
        RenderGraph* graph = resolveAs<RenderGraph>(ref);
        // A reference that no longer resolves is ignored, so destroying a graph whose handle has
        // lapsed does nothing.
        if (manager != nullptr && graph != nullptr) {
            manager->destroyRenderGraph(graph);
        }
    });
}

int setActiveRenderGraph(lua_State* L) {
    return luaFunction<LApiRenderGraph>(L, [](LApiRenderGraph& ref) {
        RenderManager* manager = findRenderManager();
        RenderGraph* graph = resolveAs<RenderGraph>(ref);
        if (manager != nullptr && graph != nullptr) {
            manager->setActiveRenderGraph(graph);
        }
    });
}

// configureDisplay(flag, number, vector): read, no effect.
int configureDisplay(lua_State* L) {
    // The count is tested first so that index -1 is sure to be an argument. Wrong arguments still
    // raise an error even though the values go unused.
    if (lua_gettop(L) < 3) {
        luaArgumentCountError(L, 3);
    }
    if (!lua_istable(L, -1)) {
        luaKindError(L, lua_gettop(L), "table");
    }
    return luaFunction<bool, f32, Vector4>(L, [](bool, f32, Vector4&) {});
}

// The reshape lock lifted so the script's onReshape sees the size, then set
// again while frames go to disk, so host window changes are ignored.
int enableRenderToDisk(lua_State* L) {
    return luaFunction<bool, String, u32, u32, u32>(L, [](bool enable, String& path, u32 first, u32 w, u32 h) {
        RenderManager* manager = findRenderManager();
        // The reshape happens for enable and disable alike, so the call that stops the recording
        // also sets the size and leaves the lock off. It precedes enableRenderToDisk, so the new
        // size is in place before writing is turned on.
        if (g_application != nullptr) {
            g_application->setReshapeLock(false);
            g_application->reshape(w, h);
            if (enable) {
                g_application->setReshapeLock(true);
            }
        }
        if (manager == nullptr) {
            return;
        }
        if (enable) {
            manager->enableRenderToDisk(path, first);
        } else {
            manager->disableRenderToDisk();
        }
    });
}

int saveScreenshot(lua_State* L) {
    return luaFunction<>(L, [] {
        RenderManager* manager = findRenderManager();
        // Goes to the active graph; without a manager or an active graph the request is dropped.
        if (RenderGraph* graph = manager != nullptr ? manager->getActiveRenderGraph() : nullptr) {
            graph->requestScreenshot();
        }
    });
}

int captureThumbnail(lua_State* L) {
    return luaFunction<String, f32>(L, [](String& path, f32 scale) {
        RenderManager* manager = findRenderManager();
        if (manager == nullptr || path.isEmpty()) {
            return;
        }
        const char* text = path.text();
        const size_t n = std::strlen(text);
        // The length test keeps text + n - 4 inside the string. Just these two spellings count, so
        // "shot.Tga" becomes "shot.Tga.tga".
        const bool tga = n >= 4 && (std::strcmp(text + n - 4, ".tga") == 0 || std::strcmp(text + n - 4, ".TGA") == 0);
        if (!tga) {
            path.append(".tga");
        }
        // path is passed and not text, since append may have moved the characters text pointed to.
        manager->captureThumbnail(path, scale);
    });
}

int getDisplayType(lua_State* L) {
    return luaFunction<>(L, [L] {
        RenderManager* manager = findRenderManager();
        if (manager == nullptr) {
            return 0;
        }
        lua_pushnumber(L, manager->getDisplayType());
        return 1;
    });
}

int setDisplayType(lua_State* L) {
    return luaFunction<f32>(L, [](f32 type) {
        if (RenderManager* manager = findRenderManager()) {
            // The number goes through a signed integer first, so a negative type arrives as a
            // large unsigned one.
            manager->setDisplayType(static_cast<u32>(luaNumberToInt(type)));
        }
    });
}

int managerReset(lua_State* L) {
    return luaFunction<>(L, [] {});
}

// ---------------------------------------------------------------- instance classes

// graph:findNodeByName(name): scene nodes as RGSceneNode, image nodes as
// objects without methods.
int findNodeByName(lua_State* L) {
    // Stricter than Lua's own conversion, which would accept a number as a string. With fewer than
    // two values on the stack the check is left to luaMethod, because the top would then be the
    // graph itself.
    if (lua_gettop(L) >= 2 && lua_type(L, -1) != LUA_TSTRING) {
        luaKindError(L, lua_gettop(L), "string");
    }
    return luaMethod<LApiRenderGraph, RenderGraph, String>(L, [L](RenderGraph* graph, String& name) {
        RGNode* node = name.isEmpty() ? nullptr : graph->findNodeByName(name);
        if (node == nullptr) {
            return 0;
        }
        // The graph's handle becomes the parent of the node's handle, tying the node to the graph
        // it was found in.
        const LApiObject parent(findHandle(graph));
        // The record decides which methods the script object has, so it must follow the node's
        // real kind; getRenderView belongs to scene nodes.
        const TypeRecord* record =
            node->kind() == RGK_SCENE ? LApiRGSceneNode::typeRecord() : LApiRGImageNode::typeRecord();
        const HandleNode handle = getHandle(node, record, parent);
        pushScriptObject(L, handle.handle, record->name());
        return 1;
    });
}

int getRenderView(lua_State* L) {
    return luaMethod<LApiRGSceneNode, RGNode>(L, [L](RGNode* node) {
        // The kind is tested again before the cast because luaMethod delivers a plain RGNode.
        RenderView* view = node->kind() == RGK_SCENE ? static_cast<RGSceneNode*>(node)->view() : nullptr;
        if (view == nullptr) {
            return 0;
        }
        luaPushRenderView(L, view, LApiObject(findHandle(node)));
        return 1;
    });
}

// instance:addAnimation(name, uri, start, end, loop, relative)
int addAnimation(lua_State* L) {
    return luaMethod<LApiRenderGraphInstance, SGRenderGraph, String, String, i32, i32, bool, bool>(
        L, [L](SGRenderGraph* node, String& name, String& uri, i32 start, i32 end, bool loop, bool relative) {
            SGRenderGraphAnimator* animator = node->animator();
            // A name already in the set gives nothing, as for actors.
            if (animator == nullptr || animator->findAnimation(name.text()) != nullptr) {
                return 0;
            }
            AnimationInstance* clip = animator->addAnimation(name.text(), Uri(uri.text()), start, end, loop, relative, node);
            // A clip that could not be made gives no result, so the script sees nil just as it
            // does for a name already taken.
            if (clip == nullptr) {
                return 0;
            }
            // The clip's handle has the instance's handle as its parent.
            const HandleNode handle = getHandle(clip, LApiAnimation::typeRecord(), LApiObject(findHandle(node)));
            pushScriptObject(L, handle.handle, LApiAnimation::typeRecord()->name());
            return 1;
        });
}

// target:destroy(): the handle only; the target stays with its owner.
int targetDestroy(lua_State* L) {
    return luaMethod<LApiRenderTarget, RenderTarget>(L, [](RenderTarget* t) { releaseHandle(findHandle(t)); });
}

} // namespace

// The four tables up to the scene node's hold methods that take the object as their first
// argument, so scripts call them with a colon.
const luaL_Reg kRenderTargetMethods[] = {
    {"destroy", targetDestroy},
    {nullptr, nullptr},
};

const luaL_Reg kRenderGraphMethods[] = {
    {"findNodeByName", findNodeByName},
    {nullptr, nullptr},
};

const luaL_Reg kRenderGraphInstanceMethods[] = {
    {"addAnimation", addAnimation},
    {nullptr, nullptr},
};

const luaL_Reg kRGSceneNodeMethods[] = {
    {"getRenderView", getRenderView},
    {nullptr, nullptr},
};

// Plain functions without a self argument, called with a dot; a colon call would pass the table as
// an extra first argument. The strings are the names scripts use, so renaming one breaks its
// callers.
const luaL_Reg kRenderManagerMethods[] = {
    {"setupRenderGraphDisplay", setupRenderGraphDisplay},
    {"resize", resize},
    {"getRenderGraphByIndex", getRenderGraphByIndex},
    {"getRenderGraphByName", getRenderGraphByName},
    {"getMainRenderview", getMainRenderview},
    {"createRenderGraph", createRenderGraph},
    {"createRenderGraphInstance", createRenderGraphInstance},
    {"destroyRenderGraph", destroyRenderGraph},
    {"setActiveRenderGraph", setActiveRenderGraph},
    {"configureDisplay", configureDisplay},
    {"draw", draw},
    {"enableRenderToDisk", enableRenderToDisk},
    {"saveScreenshot", saveScreenshot},
    {"captureThumbnail", captureThumbnail},
    {"getDisplayType", getDisplayType},
    {"setDisplayType", setDisplayType},
    {"reset", managerReset},
    {nullptr, nullptr},
};

} // namespace kelvo
