#include "engine/lua/lapi/lapiparticle.h"

#include "engine/lua/lapi/lapiactor.h"
#include "engine/lua/lapi/lapimaterial.h"
#include "engine/lua/lapi/lapitransform.h"
#include "engine/lua/lua_binding.h"
#include "engine/scene/enable_manager.h"
#include "engine/scene/sg_particle_emitter.h"

namespace kelvo {

KELVO_DEFINE_TYPE(LApiParticleEmitter, "LApiParticleEmitter", LApiTransform::typeRecord())

namespace {

using Emitter = SGParticleEmitter;

// Without a particle system the script still gets a Material, one whose
// methods find nothing: a fresh table of the null handle, not cached, since
// the null handle's one cached table may carry another class's metatable.
void pushNullMaterial(lua_State* L) {
    lua_createtable(L, 0, 1);
    lua_pushlightuserdata(L, nullptr);
    lua_setfield(L, -2, "__object");
    luaL_getmetatable(L, LApiMaterial::typeRecord()->name());
    lua_setmetatable(L, -2);
}

int getMaterial(lua_State* L) {
    if (lua_gettop(L) < 1) {
        luaArgumentCountError(L, 1);
    }
    const LApiParticleEmitter self = LApiParticleEmitter::popFromLua(L);
    Emitter* emitter = resolveAs<Emitter>(self);
    if (emitter == nullptr) {
        return 0;
    }
    if (pushMaterialObject(L, emitter->system() != nullptr ? emitter->getMaterial() : nullptr, self) == 0) {
        pushNullMaterial(L);
    }
    return 1;
}

int setEmitRate(lua_State* L) {
    return luaMethod<LApiParticleEmitter, Emitter, f32>(L, [](Emitter* e, f32 rate) { e->setEmitRate(rate); });
}

int getEmitRate(lua_State* L) {
    return luaMethod<LApiParticleEmitter, Emitter>(L, [L](Emitter* e) {
        lua_pushnumber(L, e->getEmitRate());
        return 1;
    });
}

int setTimeScale(lua_State* L) {
    return luaMethod<LApiParticleEmitter, Emitter, f32>(L, [](Emitter* e, f32 scale) { e->setTimeScale(scale); });
}

int getTimeScale(lua_State* L) {
    return luaMethod<LApiParticleEmitter, Emitter>(L, [L](Emitter* e) {
        lua_pushnumber(L, e->getTimeScale());
        return 1;
    });
}

// A key missing from the table keeps that channel of the current colour.
int setColor(lua_State* L) {
    if (lua_gettop(L) < 2) {
        luaArgumentCountError(L, 2);
    }
    // Read the table before self (last argument first), into the current
    // colour once self is known; so copy it aside and read it twice.
    lua_pushvalue(L, -1);
    Vector4 probe{0.0f, 0.0f, 0.0f, 0.0f};
    luaPopVector4(L, &probe);
    lua_insert(L, -2);
    const LApiParticleEmitter self = LApiParticleEmitter::popFromLua(L);
    Emitter* emitter = resolveAs<Emitter>(self);
    if (emitter == nullptr) {
        lua_pop(L, 1);
        return 0;
    }
    const f32* c = emitter->getColor();
    Vector4 colour{c[0], c[1], c[2], c[3]};
    luaPopVector4(L, &colour);
    emitter->setColor(colour.x, colour.y, colour.z, colour.w);
    return 0;
}

int getColor(lua_State* L) {
    return luaMethod<LApiParticleEmitter, Emitter>(L, [L](Emitter* e) {
        const f32* c = e->getColor();
        luaPushVector4(L, Vector4{c[0], c[1], c[2], c[3]});
        return 1;
    });
}

int reset(lua_State* L) {
    return luaMethod<LApiParticleEmitter, Emitter>(L, [](Emitter* e) { e->reset(); });
}

// The scene takes the node out after its next update; the handle, and those
// made under it, go now.
int destroy(lua_State* L) {
    if (lua_gettop(L) < 1) {
        luaArgumentCountError(L, 1);
    }
    const LApiParticleEmitter self = LApiParticleEmitter::popFromLua(L);
    Emitter* emitter = resolveAs<Emitter>(self);
    if (emitter == nullptr) {
        return 0;
    }
    emitter->setDestroyPending(true);
    releaseHandle(self.handle());
    return 0;
}

// One value, the last argument: a function and a method alike.
int setParticleEnable(lua_State* L) {
    return luaFunction<bool>(L, [](bool on) {
        if (EnableManager* switches = getEnableManager()) {
            switches->setEnabled(EnableManager::kParticles, on);
        }
    });
}

int getParticleEnable(lua_State* L) {
    EnableManager* switches = getEnableManager();
    lua_pushboolean(L, switches != nullptr && switches->isEnabled(EnableManager::kParticles));
    return 1;
}

} // namespace

const luaL_Reg kParticleEmitterMethods[] = {
    {"getMaterial", getMaterial},
    {"setEmitRate", setEmitRate},
    {"getEmitRate", getEmitRate},
    {"setTimeScale", setTimeScale},
    {"getTimeScale", getTimeScale},
    {"setColor", setColor},
    {"getColor", getColor},
    {"reset", reset},
    {"destroy", destroy},
    {"setParticleEnable", setParticleEnable},
    {"getParticleEnable", getParticleEnable},
    {nullptr, nullptr},
};

} // namespace kelvo
