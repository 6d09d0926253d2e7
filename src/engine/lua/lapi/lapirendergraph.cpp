#include "engine/lua/lapi/lapirendergraph.h"
#include "engine/lua/lapi/lapitransform.h"

namespace kelvo {

KELVO_DEFINE_TYPE(LApiRenderTarget, "LApiRenderTarget", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiRenderGraph, "LApiRenderGraph", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiRenderGraphInstance, "LApiRenderGraphInstance", LApiTransform::typeRecord())
KELVO_DEFINE_TYPE(LApiRGSceneNode, "LApiRGSceneNode", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiRenderManager, "LApiRenderManager", LApiObject::typeRecord())

const luaL_Reg kRenderTargetMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kRenderGraphMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kRenderGraphInstanceMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kRGSceneNodeMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kRenderManagerMethods[] = {
    {nullptr, nullptr},
};

} // namespace kelvo
