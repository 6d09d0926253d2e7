/*
 * Turns script calls on scenes into work on a Scene and its tree of nodes. A creator builds a
 * node, names it, attaches it to the scene, puts it under a parent and pushes a script object for
 * its handle. Node handles are children of the scene's handle, so releasing that one handle in
 * destroy cuts off the nodes as well. Methods that need something absent, such as a root or a
 * camera, mostly return no value instead of raising an error. The name counters and the segment
 * hook are shared by all scenes.
 */
#include "engine/lua/lapi/lapiscene.h"

#include "engine/core/engine_core.h"
#include "engine/filesystem/uri.h"
#include "engine/lua/lapi/lapiactor.h"
#include "engine/lua/lapi/lapicamera.h"
#include "engine/lua/lapi/lapilight.h"
#include "engine/lua/lapi/lapiparticle.h"
#include "engine/lua/lapi/lapirenderview.h"
#include "engine/lua/lapi/lapitransform.h"
#include "engine/lua/lapi/lapivideo.h"
#include "engine/lua/lua_binding.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_view.h"
#include "engine/resource/model_resource.h"
#include "engine/resource/particle_system_resource.h"
#include "engine/resource/resource_manager.h"
#include "engine/scene/scene.h"
#include "engine/scene/sg_camera.h"
#include "engine/scene/sg_depth.h"
#include "engine/scene/sg_fog.h"
#include "engine/scene/sg_light.h"
#include "engine/scene/sg_model_instance.h"
#include "engine/scene/sg_particle_emitter.h"
#include "engine/scene/sg_projector.h"
#include "engine/scene/sg_video_player.h"
#include "platform/android/input_manager.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace kelvo {

KELVO_DEFINE_TYPE(LApiScene, "LApiScene", LApiObject::typeRecord())

namespace {

ActiveSegmentHook s_segmentHook = nullptr;

// One name counter per created class for the whole run: "unnamed%d".
u32 s_transformNames = 0;
u32 s_cameraNames = 0;
u32 s_actorNames = 0;
u32 s_atmosphericsNames = 0;
u32 s_emitterNames = 0;
u32 s_lightNames = 0;
u32 s_projectorNames = 0;
u32 s_depthNames = 0;
u32 s_videoNames = 0;

// Only an empty name is replaced, and only then does the counter move. Two unnamed lights become
// "unnamed0" and "unnamed1", but the first unnamed camera is "unnamed0" too, because each class
// counts for itself. Names are therefore not unique in a scene.
void nameOrCount(String* name, u32* counter) {
    if (name->isEmpty()) {
        // The longest result is "unnamed4294967295": 17 characters and the terminator, which fit
        // in 24.
        char text[24];
        std::snprintf(text, sizeof(text), "unnamed%u", (*counter)++);
        name->assign(text);
    }
}

// Names the node, registers it with the scene and puts it under parent
// (the root when null); its handle is made under the scene's and pushed.
void adopt(lua_State* L, Scene* scene, const LApiScene& self, SGNode* node, const String& name, SGGroup* parent,
           const TypeRecord* record) {
    node->setName(name.text());
    scene->attachNode(node, false);
    (parent != nullptr ? parent : scene->getRoot())->addChild(node);
    // The scene's own reference is the parent here. Without that link the node's handle would
    // outlive the one that destroy releases.
    const HandleNode handle = getHandle(node, record, self);
    pushScriptObject(L, handle.handle, record->name());
}

// The creators of one name: scene:createX(name).
template <typename Node, typename Reference>
int createNamed(lua_State* L, u32* counter) {
    return luaMethod<LApiScene, Scene, String>(L, [&](Scene* scene, String& name) {
        // Tested before anything is allocated or counted, so a scene without a root leaves no
        // stray node and uses up no number.
        if (scene->getRoot() == nullptr) {
            return 0;
        }
        nameOrCount(&name, counter);
        // Looks up the handle already made for this scene, to serve as the parent of the new
        // node's handle.
        LApiScene self(findHandle(scene));
        adopt(L, scene, self, new Node(), name, nullptr, Reference::typeRecord());
        return 1;
    });
}

// Scene.create(): a new scene whose handle has no parent.
int create(lua_State* L) {
    SceneManager* scenes = g_sceneManager;
    Scene* scene = scenes != nullptr ? scenes->createScene() : nullptr;
    if (scene == nullptr) {
        return 0;
    }
    const HandleNode node = getHandle(scene, LApiScene::typeRecord(), LApiObject::nullReference());
    pushScriptObject(L, node.handle, LApiScene::typeRecord()->name());
    return 1;
}

// scene:destroy(): the handles first (every node object goes stale), then the scene.
int destroy(lua_State* L) {
    return luaMethod<LApiScene, Scene>(L, [](Scene* scene) {
        // The handle is looked up by the scene's address, so this runs while the scene still
        // exists. In the other order a script could still hold a handle to a deleted scene.
        releaseHandle(findHandle(scene));
        if (g_sceneManager != nullptr) {
            g_sceneManager->destroyScene(scene);
        }
    });
}

// Each wrapper ties a node class to the script class it is pushed as and to the counter for its
// unnamed nodes. The two classes must match, since later calls resolve the handle through the
// script class.
int createTransform(lua_State* L) { return createNamed<SGTransform, LApiTransform>(L, &s_transformNames); }
int createLight(lua_State* L) { return createNamed<SGLight, LApiLight>(L, &s_lightNames); }
int createProjector(lua_State* L) { return createNamed<SGProjector, LApiProjector>(L, &s_projectorNames); }
int createDepth(lua_State* L) { return createNamed<SGDepth, LApiDepth>(L, &s_depthNames); }
int createAtmospheric(lua_State* L) { return createNamed<SGAtmospherics, LApiAtmospherics>(L, &s_atmosphericsNames); }
int createVideoCubePlayer(lua_State* L) {
    return createNamed<SGVideoLatLongPlayer, LApiVideoCubePlayer>(L, &s_videoNames);
}

// scene:createCamera(name): an SGCamera under the root, looking from its
// world transform at once.
int createCamera(lua_State* L) {
    return luaMethod<LApiScene, Scene, String>(L, [&](Scene* scene, String& name) {
        if (scene->getRoot() == nullptr) {
            return 0;
        }
        nameOrCount(&name, &s_cameraNames);
        SGCamera* camera = new SGCamera();
        adopt(L, scene, LApiScene(findHandle(scene)), camera, name, nullptr, LApiCamera::typeRecord());
        // Must follow adopt: the world transform depends on the parent, and the camera has none
        // before it is put under the root.
        camera->updateView();
        return 1;
    });
}

// scene:createActor(name, uri): nil for an empty address, whatever the scene.
int createActor(lua_State* L) {
    // The three are the scene, the name and the address. They are popped from the top of the
    // stack, so in reverse order: address, name, scene.
    if (lua_gettop(L) < 3) {
        luaArgumentCountError(L, 3);
    }
    String uri;
    luaPopString(L, &uri);
    if (uri.isEmpty()) {
        // The name and the scene are still on the stack at this point; clearing it leaves nil as
        // the single result.
        lua_settop(L, 0);
        lua_pushnil(L);
        return 1;
    }
    String name;
    luaPopString(L, &name);
    const LApiScene self = LApiScene::popFromLua(L);
    Scene* scene = resolveAs<Scene>(self);
    // A scene that no longer resolves, or has no root, gives no value at all, unlike the explicit
    // nil for an empty address.
    if (scene == nullptr || scene->getRoot() == nullptr) {
        return 0;
    }
    // The same steps as adopt, written out because setModel runs between placing the actor in the
    // tree and making its handle.
    nameOrCount(&name, &s_actorNames);
    SGModelInstance* actor = new SGModelInstance();
    actor->setName(name.text());
    scene->attachNode(actor, false);
    scene->getRoot()->addChild(actor);
    actor->setModel(Uri(uri.text()));
    const HandleNode handle = getHandle(actor, LApiActor::typeRecord(), self);
    pushScriptObject(L, handle.handle, LApiActor::typeRecord()->name());
    return 1;
}

// Returns a node that belongs to no scene yet; the caller has to pass it to adopt. Without a
// resource manager the emitter is still made, just with no particle system set.
SGParticleEmitter* newEmitter(const String& uri) {
    SGParticleEmitter* emitter = new SGParticleEmitter();
    if (ResourceManager* manager = getResourceManager()) {
        const ResourceHandle system =
            manager->getResource(Uri(uri.text()), ParticleSystemResource::typeRecord()->hash());
        emitter->setParticleSystem(system);
    }
    return emitter;
}

// scene:createParticleEmitter(name, uri): under the root.
int createParticleEmitter(lua_State* L) {
    return luaMethod<LApiScene, Scene, String, String>(L, [&](Scene* scene, String& name, String& uri) {
        if (scene->getRoot() == nullptr) {
            return 0;
        }
        nameOrCount(&name, &s_emitterNames);
        adopt(L, scene, LApiScene(findHandle(scene)), newEmitter(uri), name, nullptr,
              LApiParticleEmitter::typeRecord());
        return 1;
    });
}

// The first node named name depth first from the root (the root itself
// first).
SGNode* findFromRoot(Scene* scene, const char* name) {
    SGTransform* root = scene->getRoot();
    if (root == nullptr) {
        return nullptr;
    }
    if (std::strcmp(root->getName(), name) == 0) {
        return root;
    }
    return root->findNodeByName(name);
}

// scene:createParentedParticleEmitter(name, parentName, uri): under the
// model instance of that name, placed at its "<name>|RootNode" bone.
int createParentedParticleEmitter(lua_State* L) {
    return luaMethod<LApiScene, Scene, String, String, String>(
        L, [&](Scene* scene, String& name, String& parentName, String& uri) {
            if (scene->getRoot() == nullptr) {
                return 0;
            }
            // If this ends up null, the emitter is still created: adopt then puts it under the
            // root, and place stays the identity.
            SGModelInstance* parent = SGModelInstance::cast(findFromRoot(scene, parentName.text()));
            Matrix4 place = mat4Identity();
            if (parent != nullptr) {
                // For a parentName of "hero" the bone looked up is "hero|RootNode".
                const std::string bone = std::string(parentName.text()) + "|RootNode";
                const i16 index = parent->findBoneIndex(bone.c_str());
                // The pose arrays are sized at bind; an index beyond them
                // (a model not bound yet) keeps the identity.
                if (index >= 0 && static_cast<u32>(index) < parent->boneModel.count()) {
                    place = parent->boneModel[static_cast<u32>(index)];
                }
            }
            nameOrCount(&name, &s_emitterNames);
            SGParticleEmitter* emitter = newEmitter(uri);
            adopt(L, scene, LApiScene(findHandle(scene)), emitter, name, parent, LApiParticleEmitter::typeRecord());
            // The bone's matrix becomes the emitter's local transform under the model instance. It
            // was read once above, so a later change of the pose is not picked up here.
            emitter->setLocalSrt(srtFromMatrix4(place));
            return 1;
        });
}

// scene:render(view, camera): straight into the view.
int render(lua_State* L) {
    return luaMethod<LApiScene, Scene, LApiRenderView, LApiCamera>(
        L, [](Scene* scene, LApiRenderView& viewRef, LApiCamera& cameraRef) {
            RenderView* view = resolveAs<RenderView>(viewRef);
            SGCamera* camera = resolveAs<SGCamera>(cameraRef);
            // Both references are resolved before beginRender, so this early return cannot leave a
            // begun view without its endRender.
            if (view == nullptr || camera == nullptr) {
                return;
            }
            // The camera argument is brought up to date here and not handed on. The test below
            // looks at the camera the view itself holds, which this method does not set.
            camera->updateView();
            view->beginRender(false);
            view->clear();
            // A view whose camera went away only clears.
            if (view->getCamera() != nullptr) {
                scene->render(view, 0);
            }
            if (RenderManager* manager = getRenderManager()) {
                manager->flush();
            }
            view->endRender(false);
        });
}

int update(lua_State* L) {
    return luaMethod<LApiScene, Scene>(L, [](Scene* scene) { scene->update(0); });
}

// scene:pick(view): the name of the model instance under the pointer.
int pick(lua_State* L) {
    return luaMethod<LApiScene, Scene, LApiRenderView>(L, [&](Scene* scene, LApiRenderView& viewRef) {
        RenderView* view = resolveAs<RenderView>(viewRef);
        Camera* camera = view != nullptr ? view->getCamera() : nullptr;
        InputManager* input = getInputManager();
        // The camera can be non-null only if the view is, so this test also covers the use of
        // view->getViewport() below.
        if (camera == nullptr || input == nullptr) {
            return 0;
        }
        Vector2 pointer{0.0f, 0.0f};
        input->getMousePosition(&pointer.x, &pointer.y);
        SGNode* hit = scene->pick(*camera, view->getViewport(), pointer);
        if (hit == nullptr) {
            return 0;
        }
        lua_pushstring(L, hit->getName());
        return 1;
    });
}

int getRoot(lua_State* L) {
    return luaMethod<LApiScene, Scene>(L, [&](Scene* scene) {
        SGTransform* root = scene->getRoot();
        if (root == nullptr) {
            return 0;
        }
        // The root is pushed as a plain transform, with its handle under the scene's like that of
        // any created node.
        const HandleNode handle = getHandle(root, LApiTransform::typeRecord(), LApiScene(findHandle(scene)));
        pushScriptObject(L, handle.handle, LApiTransform::typeRecord()->name());
        return 1;
    });
}

// Pushes {child name = {...}} for node's children; trees are at most
// kMaxTreeDepth deep, and the Lua stack is checked at each level.
void pushChildren(lua_State* L, const SGNode* node) {
    // Each level keeps its own table on the stack while a child's table is built above it, so the
    // need grows with depth. luaL_checkstack raises a Lua error if the stack cannot grow.
    luaL_checkstack(L, 4, "inspect");
    lua_newtable(L);
    const SGGroup* group = SGGroup::cast(node);
    if (group == nullptr) {
        // The new table stays on the stack, so a node that is not a group shows up as an empty
        // table.
        return;
    }
    for (SGNode* child : group->children()) {
        if (child == nullptr) {
            continue;
        }
        pushChildren(L, child);
        // Pops the child's table and stores it in this level's table, just below it. Siblings of
        // the same name share one key: of two children called "lamp" only the later one remains.
        lua_setfield(L, -2, child->getName());
    }
}

int inspect(lua_State* L) {
    return luaMethod<LApiScene, Scene>(L, [&](Scene* scene) {
        SGTransform* root = scene->getRoot();
        // The outer table holds a single entry, the root's name with its children. A scene without
        // a root gives an empty table, not nil.
        lua_newtable(L);
        if (root != nullptr) {
            pushChildren(L, root);
            lua_setfield(L, -2, root->getName());
        }
        return 1;
    });
}

int find(lua_State* L) {
    return luaMethod<LApiScene, Scene, String>(L, [&](Scene* scene, String& name) {
        // The cast comes after the search. If the first node of that name is not a transform, the
        // result is empty even when a transform with the same name comes later in the tree.
        SGTransform* found = SGTransform::cast(findFromRoot(scene, name.text()));
        if (found == nullptr) {
            return 0;
        }
        const HandleNode handle = getHandle(found, LApiTransform::typeRecord(), LApiScene(findHandle(scene)));
        pushScriptObject(L, handle.handle, LApiTransform::typeRecord()->name());
        return 1;
    });
}

int setLocked(lua_State* L) {
    return luaMethod<LApiScene, Scene, bool>(L, [](Scene* scene, bool locked) { scene->setLocked(locked); });
}

// scene:setActiveSegment(name): the story manager plans the prefetch of a
// remote package from it; the scene is not used.
int setActiveSegment(lua_State* L) {
    if (lua_gettop(L) < 2) {
        luaArgumentCountError(L, 2);
    }
    String name;
    luaPopString(L, &name);
    (void)LApiScene::popFromLua(L);
    // An empty name returns nil and never reaches the hook; any other name returns no value,
    // whether or not a hook is installed.
    if (name.isEmpty()) {
        lua_pushnil(L);
        return 1;
    }
    if (s_segmentHook != nullptr) {
        // The text belongs to the local String and ends with this call, so a hook that needs the
        // name later must copy it.
        s_segmentHook(name.text());
    }
    return 0;
}

} // namespace

// There is one hook for the whole program: a new one replaces the last, and null turns the
// forwarding off.
void setActiveSegmentHook(ActiveSegmentHook hook) { s_segmentHook = hook; }

// create is called on the class and reads no arguments; the other entries expect the scene as
// their first argument.
const luaL_Reg kSceneMethods[] = {
    {"create", create},
    {"destroy", destroy},
    {"createTransform", createTransform},
    {"createActor", createActor},
    {"createCamera", createCamera},
    {"createParticleEmitter", createParticleEmitter},
    {"createParentedParticleEmitter", createParentedParticleEmitter},
    {"createLight", createLight},
    {"createProjector", createProjector},
    {"createDepth", createDepth},
    {"createVideoCubePlayer", createVideoCubePlayer},
    {"createAtmospheric", createAtmospheric},
    {"render", render},
    {"update", update},
    {"pick", pick},
    {"getRoot", getRoot},
    {"inspect", inspect},
    {"find", find},
    {"setLocked", setLocked},
    {"setActiveSegment", setActiveSegment},
    {nullptr, nullptr},
};

} // namespace kelvo
