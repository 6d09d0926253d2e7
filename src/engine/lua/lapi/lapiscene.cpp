#include "engine/lua/lapi/lapiscene.h"

#include "engine/core/engine_core.h"
#include "engine/lua/lapi/lapicamera.h"
#include "engine/lua/lua_binding.h"
#include "engine/scene/scene.h"
#include "engine/scene/sg_camera.h"

#include <cstdio>

namespace kelvo {

KELVO_DEFINE_TYPE(LApiScene, "LApiScene", LApiObject::typeRecord())

namespace {

// Names of cameras created without one: "unnamed%d", counted for the run.
u32 s_cameraNames = 0;

void nameOrCount(String* name, u32* counter) {
    if (name->isEmpty()) {
        char text[24];
        std::snprintf(text, sizeof(text), "unnamed%u", (*counter)++);
        name->assign(text);
    }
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

// scene:createCamera(name): an SGCamera under the root, looking from its
// world transform at once; its handle is a child of the scene's.
int createCamera(lua_State* L) {
    if (lua_gettop(L) < 2) {
        luaArgumentCountError(L, 2);
    }
    String name;
    luaPopString(L, &name);
    const LApiScene self = LApiScene::popFromLua(L);
    Scene* scene = resolveAs<Scene>(self);
    if (scene == nullptr || scene->getRoot() == nullptr) {
        return 0;
    }
    nameOrCount(&name, &s_cameraNames);
    SGCamera* camera = new SGCamera();
    camera->setName(name.text());
    scene->attachNode(camera, false);
    scene->getRoot()->addChild(camera);
    camera->updateView();
    const HandleNode node = getHandle(camera, LApiCamera::typeRecord(), self);
    pushScriptObject(L, node.handle, LApiCamera::typeRecord()->name());
    return 1;
}

} // namespace

const luaL_Reg kSceneMethods[] = {
    {"create", create},
    {"createCamera", createCamera},
    {nullptr, nullptr},
};

} // namespace kelvo
