/*
 * Lets Lua scripts drive materials, textures, post effects, flipbook samplers and texture
 * animations. Most bindings pass a lambda to luaMethod, which reads the typed arguments and hands
 * over the engine object behind the script's handle. Samplers are the stateful part: they are
 * created here, kept in one static list until deleted, and remember which actor or model their
 * material came from, so that they can drop it once its owner is gone. Material tables take two
 * steps: luaReadMaterialTable checks a table into plain values, and applyMaterialTable writes
 * those into a pass.
 */
#include "engine/lua/lapi/lapimaterial.h"

#include "engine/animation/flipbook_sampler.h"
#include "engine/animation/texture_animation_manager.h"
#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/filesystem/uri.h"
#include "engine/lua/lapi/lapiactor.h"
#include "engine/lua/lapi/lapianimation.h"
#include "engine/lua/lua_binding.h"
#include "engine/render/material.h"
#include "engine/render/material_parameter.h"
#include "engine/render/post_effect.h"
#include "engine/render/render_target.h"
#include "engine/render/shader.h"
#include "engine/render/texture.h"
#include "engine/resource/flipbook_resource.h"
#include "engine/resource/model_resource.h"
#include "engine/resource/resource_manager.h"
#include "engine/resource/texture_resource.h"
#include "engine/scene/sg_model_instance.h"

#include <cstdint>
#include <cstring>

namespace kelvo {

// The quoted string is also the name pushScriptObject is given to turn a handle into a script
// object of the right class, so it must agree with the name the class is registered under. The
// profiler derives from LApi, not LApiObject, because its functions take no object handle.
KELVO_DEFINE_TYPE(LApiMaterial, "LApiMaterial", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiTextureAnimationManager, "LApiTextureAnimationManager", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiTexture, "LApiTexture", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiPostEffect, "LApiPostEffect", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiFlipbookSampler, "LApiFlipbookSampler", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiProfiler, "LApiProfiler", LApi::typeRecord())

void luaPushTexture(lua_State* L, void* texture, const LApiObject& parent) {
    // The script object carries the handle, not the pointer. As a child of parent's handle it goes
    // when the parent's is released, so a script that keeps the texture object longer finds
    // nothing behind it.
    const HandleNode node = getHandle(texture, LApiTexture::typeRecord(), parent);
    pushScriptObject(L, node.handle, LApiTexture::typeRecord()->name());
}

namespace {

// ---------------------------------------------------------------- colours

// One channel as the scripts' colours store it: clamped, times 255, truncated.
u32 channelByte(f32 v) {
    // Written as a negated comparison so that NaN, which fails every comparison, lands here and
    // becomes 255 instead of reaching the cast, where its conversion to an integer would be
    // undefined.
    if (!(v < 1.0f)) {
        return 255;
    }
    if (v < 0.0f) {
        return 0;
    }
    return static_cast<u32>(v * 255.0f);
}

// Rounds each channel down to a step of 1/255, the precision of a packed colour: 0.5 gives 127.5,
// truncated to 127, and comes back as about 0.498.
void quantise(const f32 in[4], f32 out[4]) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<f32>(channelByte(in[i])) / 255.0f;
    }
}

// Red sits in the top byte and alpha in the lowest, the order getParameterColor packs in. For
// 0xFF800000 the shifts 24, 16, 8 and 0 give 255, 128, 0 and 0, so out is 1, about 0.502, 0 and 0.
void unpack(u32 rgba, f32 out[4]) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<f32>((rgba >> (24 - 8 * i)) & 255u) / 255.0f;
    }
}

// ---------------------------------------------------------------- table reader

// A number field of the table on the top, 0 when missing; another type raises.
f32 numberOr0(lua_State* L, const char* key) {
    // The initial 0 is what remains when luaGetFloatField finds no such key.
    f32 v = 0.0f;
    luaGetFloatField(L, key, &v);
    return v;
}

// ---------------------------------------------------------------- Material

// The value parameter (pass, param) of an instance, or null.
MaterialParameter* instanceParameter(Material* m, i32 pass, i32 param, u16 type) {
    // Negative indices must be refused before the casts below, which would turn -1 into
    // 4294967295. This also lets a script pass on the -1 of getIndexOfParameter without harm: the
    // setters do nothing and the getters return no value.
    if (m->source() == nullptr || pass < 0 || param < 0) {
        return nullptr;
    }
    MaterialPass* p = m->getPass(static_cast<u32>(pass));
    MaterialParameter* parameter = p != nullptr ? p->getParameter(static_cast<u32>(param)) : nullptr;
    // The type test is what makes the callers' static_casts valid, since value and texture
    // parameters share one index range. A parameter of another kind counts as missing.
    return parameter != nullptr && parameter->type == type ? parameter : nullptr;
}

// Null when the material has no source, an index is out of range or the parameter is not a value,
// so callers must test the result.
MaterialValueParameter* valueParameter(Material* m, i32 pass, i32 param) {
    return static_cast<MaterialValueParameter*>(instanceParameter(m, pass, param, MaterialParameter::typeValue));
}

// The size is in bytes, not floats: 16 for four components, 4 for a scalar. A parameter that
// cannot be found is skipped silently.
void setValues(Material* m, i32 pass, i32 param, const f32* values, u32 size) {
    if (MaterialValueParameter* p = valueParameter(m, pass, param)) {
        p->set(values, size);
    }
}

// The first n floats of the value (missing ones 0), or false.
bool getValues(Material* m, i32 pass, i32 param, f32* out, u32 n) {
    MaterialValueParameter* p = valueParameter(m, pass, param);
    if (p == nullptr) {
        return false;
    }
    const f32* data = static_cast<const f32*>(p->getData());
    // The data size is in bytes, so this is the number of floats stored. A two-float value read
    // with n = 4 has have = 2 and gives x, y, 0, 0, without reading past its end.
    const u32 have = p->getDataSize() / 4;
    for (u32 i = 0; i < n; ++i) {
        out[i] = data != nullptr && i < have ? data[i] : 0.0f;
    }
    return true;
}

// Initialises the instance again from the source it already has. A material without a source is
// not an instance and stays as it is.
int materialReset(lua_State* L) {
    return luaMethod<LApiMaterial, Material>(L, [](Material* m) {
        if (m->source() != nullptr) {
            m->initInstance(m->source());
        }
    });
}

// The colour arrives as packed bytes and is stored as four floats from 0 to 1, so getParameterVec4
// can read the same parameter.
int setParameterColor(lua_State* L) {
    return luaMethod<LApiMaterial, Material, i32, i32, LuaColor>(L, [](Material* m, i32 pass, i32 param, LuaColor& c) {
        f32 v[4];
        unpack(c.rgba, v);
        setValues(m, pass, param, v, 16);
    });
}

// Missing fields are 0 (the vectors' defaults).
int setParameterVec4(lua_State* L) {
    return luaMethod<LApiMaterial, Material, i32, i32, Vector4>(L, [](Material* m, i32 pass, i32 param, Vector4& v) {
        const f32 values[4] = {v.x, v.y, v.z, v.w};
        setValues(m, pass, param, values, 16);
    });
}

// Writes 12 bytes, three tightly packed floats with no padding for a fourth.
int setParameterVec3(lua_State* L) {
    return luaMethod<LApiMaterial, Material, i32, i32, Vector3>(L, [](Material* m, i32 pass, i32 param, Vector3& v) {
        const f32 values[3] = {v.x, v.y, v.z};
        setValues(m, pass, param, values, 12);
    });
}

int setParameterVec2(lua_State* L) {
    return luaMethod<LApiMaterial, Material, i32, i32, Vector2>(L, [](Material* m, i32 pass, i32 param, Vector2& v) {
        const f32 values[2] = {v.x, v.y};
        setValues(m, pass, param, values, 8);
    });
}

int setParameterScalar(lua_State* L) {
    return luaMethod<LApiMaterial, Material, i32, i32, f32>(
        L, [](Material* m, i32 pass, i32 param, f32 v) { setValues(m, pass, param, &v, 4); });
}

// The extension of an address's path: after the last '.' that stands at
// least one character from either end (the whole text without a ':').
bool isFlipbookPath(const char* text) {
    // Only the first ':' splits off the scheme; a later one belongs to the path.
    const char* colon = std::strchr(text, ':');
    const char* path = colon != nullptr ? colon + 1 : text;
    const size_t n = std::strlen(path);
    // Walks back from the last character and stops at index 1, so a leading dot is not looked at.
    // "a:fx/fire.kfb" has the path "fx/fire.kfb", whose last dot is followed by "kfb", and gives
    // true; ".kfb" gives false.
    for (size_t i = n; i-- > 1;) {
        if (path[i] == '.') {
            return i + 1 < n && std::strcmp(path + i + 1, "kfb") == 0;
        }
    }
    return false;
}

// The value may be nil or missing (clears the texture), a string (an address to load from) or a
// Texture object. The kind is settled by hand before luaMethod runs, because each form needs its
// own list of argument types.
int setParameterTexture(lua_State* L) {
    const int top = lua_gettop(L);
    if (top >= 4 && lua_isnil(L, 4)) {
        // Drops the nil and anything after it, so that the three arguments the lambda expects are
        // the top ones.
        lua_settop(L, 3);
        return luaMethod<LApiMaterial, Material, i32, i32>(L, [](Material* m, i32 pass, i32 param) {
            auto* p = static_cast<MaterialTextureParameter*>(instanceParameter(m, pass, param, MaterialParameter::typeTexture));
            if (p != nullptr) {
                p->set(nullptr, 1);
            }
        });
    }
    if (top == 3) {
        // The value is nil as a missing fourth argument.
        return luaMethod<LApiMaterial, Material, i32, i32>(L, [](Material* m, i32 pass, i32 param) {
            auto* p = static_cast<MaterialTextureParameter*>(instanceParameter(m, pass, param, MaterialParameter::typeTexture));
            if (p != nullptr) {
                p->set(nullptr, 1);
            }
        });
    }
    if (top < 4) {
        luaArgumentCountError(L, 4);
    }
    // Extra arguments are cut off because arguments are read from the top of the stack down; a
    // fifth one would otherwise be taken for the value.
    lua_settop(L, 4);
    // Tests the exact type, as lua_isstring would accept numbers too. Anything that is not a
    // string goes on to the Texture form below.
    if (lua_type(L, 4) == LUA_TSTRING) {
        return luaMethod<LApiMaterial, Material, i32, i32, String>(L, [](Material* m, i32 pass, i32 param, String& address) {
            auto* p = static_cast<MaterialTextureParameter*>(instanceParameter(m, pass, param, MaterialParameter::typeTexture));
            if (p == nullptr) {
                return;
            }
            const Uri uri(address.text());
            // Setting the address the parameter already has is a no-op, so a script may repeat the
            // call each frame without another resource lookup.
            if (uri.hash() == p->sourceUri().hash()) {
                return;
            }
            // The extension picks both the kind of source and the resource type looked up, and the
            // two must agree: a flipbook address is searched among flipbook resources, any other
            // among textures.
            const bool flipbook = isFlipbookPath(address.text());
            p->setSource(uri, flipbook ? MaterialTextureParameter::sourceFlipbook : MaterialTextureParameter::sourceTexture,
                         lookupMaterialResource(uri, flipbook ? flipbookResourceTypeHash() : TextureResource::typeRecord()->hash()),
                         fnv1aHash(address.text()));
        });
    }
    return luaMethod<LApiMaterial, Material, i32, i32, LApiTexture>(L, [](Material* m, i32 pass, i32 param, LApiTexture& t) {
        auto* p = static_cast<MaterialTextureParameter*>(instanceParameter(m, pass, param, MaterialParameter::typeTexture));
        TextureGL* texture = resolveAs<TextureGL>(t);
        // A Texture object whose texture is gone leaves the parameter unchanged; only nil or a
        // missing value clears it.
        if (p != nullptr && texture != nullptr) {
            p->set(texture, 1);
        }
    });
}

int setRenderGroup(lua_State* L) {
    return luaMethod<LApiMaterial, Material, i32, i32>(L, [](Material* m, i32 pass, i32 group) {
        if (m->source() == nullptr || pass < 0) {
            return;
        }
        if (MaterialPass* p = m->getPass(static_cast<u32>(pass))) {
            // Keeps the low 16 bits, the width of renderGroup: 65537 becomes 1 and -1 becomes
            // 65535.
            p->renderGroup = static_cast<u16>(static_cast<u32>(group) & 0xFFFFu);
        }
    });
}

int getIndexOfParameter(lua_State* L) {
    return luaMethod<LApiMaterial, Material, i32, String>(L, [L](Material* m, i32 pass, String& name) {
        MaterialPass* p = pass >= 0 ? m->getPass(static_cast<u32>(pass)) : nullptr;
        i32 index = -1;
        if (p != nullptr) {
            const u32 found = p->getParameterIndex(name.text());
            // The engine reports a missing name as 0xFFFFFFFF. Scripts get -1 for that, and also
            // for a negative or unknown pass, so the result is a number in each of these cases.
            index = found == 0xFFFFFFFFu ? -1 : static_cast<i32>(found);
        }
        lua_pushnumber(L, index);
        return 1;
    });
}

// Returns nothing when there is no such value parameter, which a script sees as nil. Values
// outside 0 to 1 are clamped on the way, so a colour read here can differ from what
// getParameterVec4 gives.
int getParameterColor(lua_State* L) {
    return luaMethod<LApiMaterial, Material, i32, i32>(L, [L](Material* m, i32 pass, i32 param) {
        f32 v[4];
        if (!getValues(m, pass, param, v, 4)) {
            return 0;
        }
        f32 q[4];
        quantise(v, q);
        // Packs red highest and alpha lowest, matching unpack.
        const u32 rgba = channelByte(q[0]) << 24 | channelByte(q[1]) << 16 | channelByte(q[2]) << 8 | channelByte(q[3]);
        luaPushColor(L, rgba);
        return 1;
    });
}

// Gives the stored floats as they are, neither clamped nor rounded. A parameter with fewer than
// four floats is filled up with zeros.
int getParameterVec4(lua_State* L) {
    return luaMethod<LApiMaterial, Material, i32, i32>(L, [L](Material* m, i32 pass, i32 param) {
        f32 v[4];
        if (!getValues(m, pass, param, v, 4)) {
            return 0;
        }
        luaPushVector4(L, Vector4{v[0], v[1], v[2], v[3]});
        return 1;
    });
}

int getParameterVec3(lua_State* L) {
    return luaMethod<LApiMaterial, Material, i32, i32>(L, [L](Material* m, i32 pass, i32 param) {
        f32 v[3];
        if (!getValues(m, pass, param, v, 3)) {
            return 0;
        }
        luaPushVector3(L, Vector3{v[0], v[1], v[2]});
        return 1;
    });
}

int getParameterVec2(lua_State* L) {
    return luaMethod<LApiMaterial, Material, i32, i32>(L, [L](Material* m, i32 pass, i32 param) {
        f32 v[2];
        if (!getValues(m, pass, param, v, 2)) {
            return 0;
        }
        luaPushVector2(L, Vector2{v[0], v[1]});
        return 1;
    });
}

// Takes the first float only, so on a vector parameter it gives the x component.
int getParameterScalar(lua_State* L) {
    return luaMethod<LApiMaterial, Material, i32, i32>(L, [L](Material* m, i32 pass, i32 param) {
        f32 v = 0.0f;
        if (!getValues(m, pass, param, &v, 1)) {
            return 0;
        }
        lua_pushnumber(L, v);
        return 1;
    });
}

// ---------------------------------------------------------------- Texture, PostEffect

int textureDestroy(lua_State* L) {
    // Releases the handle registered for this texture; the lambda does not delete the texture
    // itself.
    return luaMethod<LApiTexture, TextureGL>(L, [](TextureGL* t) { releaseHandle(findHandle(t)); });
}

int postGetTexture(lua_State* L) {
    return luaMethod<LApiPostEffect, PostEffectPass, i32>(L, [L](PostEffectPass* pass, i32 index) {
        TextureGL* texture = pass->target != nullptr ? pass->target->getTexture(index) : nullptr;
        if (texture == nullptr) {
            return 0;
        }
        // The texture's handle hangs under the pass's own, so postDestroy, which releases the
        // pass's handle, ends the textures fetched through it as well.
        luaPushTexture(L, texture, LApiObject(findHandle(pass)));
        return 1;
    });
}

// Reads its arguments; post effects take their parameters when added.
int postSetParameters(lua_State* L) {
    if (lua_gettop(L) < 2) {
        luaArgumentCountError(L, 2);
    }
    return 0;
}

int postSetEnabled(lua_State* L) {
    return luaMethod<LApiPostEffect, PostEffectPass, bool>(L, [](PostEffectPass* pass, bool on) { pass->enabled = on ? 1 : 0; });
}

int postDestroy(lua_State* L) {
    return luaMethod<LApiPostEffect, PostEffectPass>(L, [](PostEffectPass* pass) { releaseHandle(findHandle(pass)); });
}

// ---------------------------------------------------------------- FlipbookSampler

// A script's sampler with what keeps its flipbook and material alive: the
// flipbook's handle, and the actor whose material it shows (for the model's
// own material, the model's handle too).
class ScriptFlipbookSampler : public FlipbookSampler {
public:
    ResourceHandle flipbook;
    ResourceHandle model;
    ScriptHandle actor = 0;
    // True only while the material is one of the actor's own instances. For the model's shared
    // material it stays false and the model handle keeps the material loaded instead.
    bool boundInstance = false;

    // A material instance whose actor went was freed with it: let it go
    // untouched.
    void checkMaterial() {
        // Must run before any call that may write to the material. The actor's handle is the only
        // sign that the instance still exists, since the sampler holds a bare pointer to it.
        if (boundInstance && resolveHandle(LApiActor(actor)) == nullptr) {
            forgetMaterial();
            boundInstance = false;
            actor = 0;
        }
    }
    void unbind() {
        // Comes first because setMaterial(nullptr) may still touch the old material, which must
        // not happen once its actor has gone. The model handle is released last for the same
        // reason: it keeps a shared material alive until the sampler has let go of it.
        checkMaterial();
        setMaterial(nullptr);
        boundInstance = false;
        actor = 0;
        model.release();
    }
};

// Owns the samplers scripts created: samplerCreate adds one, deleteSampler takes it out. What is
// left at shutdown is deleted by destroyScriptFlipbookSamplers.
Array<ScriptFlipbookSampler*>& liveSamplers() {
    static Array<ScriptFlipbookSampler*> samplers;
    return samplers;
}

// Ends one sampler: out of the list, off its material, off its flipbook, then freed. The flipbook
// handle is a member and so lasts until the delete, after the sampler has stopped using the
// flipbook. Script handles are left to the caller.
void deleteSampler(ScriptFlipbookSampler* s) {
    Array<ScriptFlipbookSampler*>& all = liveSamplers();
    for (u32 i = 0; i < all.count(); ++i) {
        if (all[i] == s) {
            all.removeAt(i);
            break;
        }
    }
    s->unbind();
    s->setFlipbook(nullptr);
    delete s;
}

int samplerCreate(lua_State* L) {
    auto* s = new ScriptFlipbookSampler();
    liveSamplers().pushBack(s);
    // With a null parent the handle depends on no other object, so the sampler lasts until destroy
    // or shutdown, even if the script drops its table.
    const HandleNode node = getHandle(s, LApiFlipbookSampler::typeRecord(), LApiObject::nullReference());
    pushScriptObject(L, node.handle, LApiFlipbookSampler::typeRecord()->name());
    return 1;
}

int samplerDestroy(lua_State* L) {
    return luaMethod<LApiFlipbookSampler, ScriptFlipbookSampler>(L, [](ScriptFlipbookSampler* s) {
        // The handle is looked up by the sampler's address, so it is released while the sampler
        // still exists; afterwards no handle is left pointing at freed memory.
        releaseHandle(findHandle(s));
        deleteSampler(s);
    });
}

int samplerSetFlipbook(lua_State* L) {
    return luaMethod<LApiFlipbookSampler, ScriptFlipbookSampler, String>(L, [](ScriptFlipbookSampler* s, String& address) {
        s->checkMaterial();
        ResourceManager* resources = getResourceManager();
        ResourceHandle handle = resources != nullptr
                                    ? resources->getResource(Uri(address.text()), FlipbookResource::typeRecord()->hash())
                                    : ResourceHandle();
        FlipbookResource* flipbook = handle.acquireAs<FlipbookResource>(true);
        // The sampler switches to the new flipbook before the handle below is replaced, so the old
        // flipbook stays held while it is still in use. If nothing could be acquired, the sampler
        // is cleared and holds no handle.
        s->setFlipbook(flipbook);
        // Held while the sampler shows it, so a collection cannot unload it.
        s->flipbook = flipbook != nullptr ? handle : ResourceHandle();
    });
}

int samplerSetFrame(lua_State* L) {
    return luaMethod<LApiFlipbookSampler, ScriptFlipbookSampler, i32>(L, [](ScriptFlipbookSampler* s, i32 frame) {
        // Showing another frame may write to the bound material, so one that died with its actor
        // is dropped first. setTime and startPlayingFrom do the same.
        s->checkMaterial();
        s->setFrame(frame);
    });
}

int samplerSetTime(lua_State* L) {
    return luaMethod<LApiFlipbookSampler, ScriptFlipbookSampler, f32>(L, [](ScriptFlipbookSampler* s, f32 t) {
        s->checkMaterial();
        s->setTime(t);
    });
}

int samplerGetExposureFrame(lua_State* L) {
    return luaMethod<LApiFlipbookSampler, ScriptFlipbookSampler>(L, [L](ScriptFlipbookSampler* s) {
        // A negative frame is reported as 0, so scripts do not see one.
        lua_pushnumber(L, s->getFrame() < 0 ? 0 : s->getFrame());
        return 1;
    });
}

int samplerGetNumFrames(lua_State* L) {
    return luaMethod<LApiFlipbookSampler, ScriptFlipbookSampler>(L, [L](ScriptFlipbookSampler* s) {
        lua_pushnumber(L, s->getFlipbook() != nullptr ? s->getFlipbook()->getNumFrames() : 0);
        return 1;
    });
}

int samplerSetLooping(lua_State* L) {
    return luaMethod<LApiFlipbookSampler, ScriptFlipbookSampler, bool>(
        L, [](ScriptFlipbookSampler* s, bool looping) { s->getFrameStream()->setLooping(looping); });
}

int samplerGetAlphaCropping(lua_State* L) {
    return luaMethod<LApiFlipbookSampler, ScriptFlipbookSampler>(L, [L](ScriptFlipbookSampler*) {
        luaPushVector4(L, Vector4{0.0f, 0.0f, 0.0f, 0.0f});
        return 1;
    });
}

int samplerStartPlayingFrom(lua_State* L) {
    return luaMethod<LApiFlipbookSampler, ScriptFlipbookSampler, i32>(L, [](ScriptFlipbookSampler* s, i32 frame) {
        s->checkMaterial();
        // A negative start means the first frame; cast directly, -1 would become frame 4294967295.
        s->startPlayingFrom(frame < 0 ? 0u : static_cast<u32>(frame));
    });
}

int samplerSetMaterial(lua_State* L) {
    return luaMethod<LApiFlipbookSampler, ScriptFlipbookSampler, LApiActor, String>(
        L, [](ScriptFlipbookSampler* s, LApiActor& actorRef, String& name) {
            // The old binding is dropped before anything is looked up, so an actor that is gone or
            // a name the model lacks leaves the sampler with no material rather than the previous
            // one.
            s->unbind();
            SGModelInstance* actor = resolveAs<SGModelInstance>(actorRef);
            if (actor == nullptr) {
                return;
            }
            ResourceHandle handle = actor->modelHandle();
            ModelResource* model = handle.acquireAs<ModelResource>(true);
            // Materials are found by the hash of their name. The index counts for both the model's
            // materials and the actor's instances.
            const i32 index = model != nullptr ? model->findMaterial(fnv1aHash(name.text())) : -1;
            if (index < 0) {
                return;
            }
            const u32 i = static_cast<u32>(index);
            // The actor's own instance is preferred, as changing it affects this actor alone. Its
            // lifetime is the actor's, so the actor's handle is kept for checkMaterial to test.
            if (i < actor->materialInstances.count() && actor->materialInstances[i] != nullptr) {
                s->setMaterial(actor->materialInstances[i]);
                s->boundInstance = true;
                s->actor = actorRef.handle();
            } else if (i < model->materials.count()) {
                // Without an instance the model's shared material is used, and other actors
                // showing it change too. It lives as long as the model, so the model's handle is
                // kept.
                s->setMaterial(model->materials[i]);
                s->model = handle;
            }
        });
}

int stub(lua_State*) { return 0; }

// ---------------------------------------------------------------- TextureAnimationManager

// An id: light userdata, or a string hashed; number (where allowed) itself.
u32 popId(lua_State* L, bool numbers) {
    // Stands for "no id", and is the result for any type not accepted, including a number when
    // numbers is false. The value is popped in every case, so callers can read several ids in a
    // row.
    u32 id = 0xFFFFFFFFu;
    if (lua_type(L, -1) == LUA_TLIGHTUSERDATA) {
        id = static_cast<u32>(reinterpret_cast<uintptr_t>(lua_touserdata(L, -1)));
    } else if (lua_type(L, -1) == LUA_TSTRING) {
        id = fnv1aHash(lua_tostring(L, -1));
    } else if (numbers && lua_type(L, -1) == LUA_TNUMBER) {
        id = static_cast<u32>(luaNumberToInt(lua_tonumber(L, -1)));
    }
    lua_pop(L, 1);
    return id;
}

// The id travels as the pointer's value and is not an address: 42 is pushed as pointer 42, and
// popId turns it back into 42.
void pushId(lua_State* L, u32 id) { lua_pushlightuserdata(L, reinterpret_cast<void*>(static_cast<uintptr_t>(id))); }

// Returns three values: the set's id, the name's id and the animation object, or nil if there is
// no clip. The last bool is read but not used.
int addFlipbook(lua_State* L) {
    return luaFunction<String, String, i32, i32, bool, bool>(
        L, [L](String& name, String& address, i32 first, i32 last, bool loop, bool) {
            TextureAnimationManager* manager = getTextureAnimationManager();
            const u32 id = manager->addFlipbook(name.text(), Uri(address.text()), first, last, loop);
            // The same hash popId takes of a string, so a script may give playFlipbook either this
            // id or the plain name.
            const u32 nameId = fnv1aHash(name.text());
            pushId(L, id);
            pushId(L, nameId);
            AnimationInstance* clip = manager->getFlipbookAnimation(id, nameId);
            if (clip == nullptr) {
                lua_pushnil(L);
            } else {
                const HandleNode node = getHandle(clip, LApiAnimation::typeRecord(), LApiObject::nullReference());
                pushScriptObject(L, node.handle, LApiAnimation::typeRecord()->name());
            }
            return 3;
        });
}

// Takes the set's id, the name's id and an optional restart flag, false when left out. They are
// popped last to first, so the order of the pops below must mirror the argument order.
int playFlipbook(lua_State* L) {
    const int top = lua_gettop(L);
    if (top < 2) {
        luaArgumentCountError(L, 2);
    }
    bool restart = false;
    if (top >= 3) {
        lua_settop(L, 3);
        restart = luaPopBool(L);
    }
    const u32 nameId = popId(L, false);
    const u32 setId = popId(L, false);
    getTextureAnimationManager()->playFlipbook(setId, nameId, restart);
    return 0;
}

int updateFlipbooks(lua_State* L) {
    return luaFunction<>(L, [] { getTextureAnimationManager()->updateFlipbooks(); });
}

// removeFlipbook(manager, setId): no script object of the manager exists,
// so any first value stands for the service.
int removeFlipbook(lua_State* L) {
    if (lua_gettop(L) < 2) {
        luaArgumentCountError(L, 2);
    }
    // Leaves the id on top, whatever else was passed. Unlike playFlipbook, this one accepts a
    // plain number as the id.
    lua_settop(L, 2);
    const u32 id = popId(L, true);
    if (TextureAnimationManager* manager = TextureAnimationManager::instance()) {
        manager->removeFlipbook(id);
    }
    return 0;
}

// ---------------------------------------------------------------- Profiler

int profilerSwitch(lua_State* L) {
    return luaFunction<bool>(L, [](bool) {});
}

} // namespace

// Walks the table with lua_next, which needs the key left in place: every way through the loop
// pops just the value. Finding the uniform first gives the kind and size that decide how the value
// is read.
void luaReadMaterialTable(lua_State* L, ShaderGL_ES2* program, Array<MaterialTableValue>* out) {
    if (program == nullptr) {
        return;
    }
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        u32 uniform = 0;
        // The key's type is tested before lua_tostring, which would convert a number key in place
        // and confuse the next lua_next.
        if (lua_type(L, -2) != LUA_TSTRING || !program->findUniform(lua_tostring(L, -2), &uniform)) {
            lua_pop(L, 1);
            continue;
        }
        MaterialTableValue v;
        v.name.assign(lua_tostring(L, -2));
        const u32 kind = program->getUniformKind(uniform);
        // Components of four bytes each: a 12-byte float uniform has width 3.
        const u32 width = program->getUniformByteSize(uniform) / 4;
        const bool vector = (kind == SPK_FLOAT && width >= 2) || kind == SPK_MATRIX4;
        if (vector && !lua_istable(L, -1)) {
            luaL_error(L, "parameter \"%s\": table expected, got %s", v.name.text(), luaL_typename(L, -1));
        }
        if (kind == SPK_INT) {
            // Scalars are lenient where vectors are not: a value of another type counts as 0 and
            // raises nothing. The integer is carried as a float, like the other values.
            v.values[0] = lua_type(L, -1) == LUA_TNUMBER ? static_cast<f32>(luaNumberToInt(lua_tonumber(L, -1))) : 0.0f;
            v.size = 4;
        } else if (kind == SPK_FLOAT && width <= 1) {
            v.values[0] = lua_type(L, -1) == LUA_TNUMBER ? static_cast<f32>(lua_tonumber(L, -1)) : 0.0f;
            v.size = 4;
        } else if (kind == SPK_FLOAT && width == 2) {
            v.values[0] = numberOr0(L, "x");
            v.values[1] = numberOr0(L, "y");
            v.size = 8;
        } else if (kind == SPK_FLOAT && width == 3) {
            v.values[0] = numberOr0(L, "x");
            v.values[1] = numberOr0(L, "y");
            v.values[2] = numberOr0(L, "z");
            v.size = 12;
        } else if (kind == SPK_FLOAT && width == 4) {
            lua_getfield(L, -1, "r");
            // The presence of "r" alone decides between colour and plain vector. {g = 1} is
            // therefore read through x, y, z and w and gives four zeros.
            const bool colour = !lua_isnil(L, -1);
            lua_pop(L, 1);
            const char* keys[4] = {"x", "y", "z", "w"};
            const char* channels[4] = {"r", "g", "b", "a"};
            f32 raw[4];
            for (int i = 0; i < 4; ++i) {
                raw[i] = numberOr0(L, colour ? channels[i] : keys[i]);
            }
            if (colour) {
                // Colours are clamped and rounded as scripts' colours are: {r = 2, g = 0.5}
                // becomes 1, about 0.498, 0, 0, with alpha 0 because it is missing. Plain vectors
                // keep their exact numbers.
                quantise(raw, v.values);
            } else {
                std::memcpy(v.values, raw, sizeof(raw));
            }
            v.size = 16;
        } else if (kind == SPK_MATRIX4) {
            Matrix4 m;
            // luaPopMatrix4 consumes what it reads, so it is given a copy; the original must
            // remain for the lua_pop that ends each round.
            lua_pushvalue(L, -1);
            luaPopMatrix4(L, &m);
            std::memcpy(v.values, &m, sizeof(v.values));
            v.size = 64;
        }
        lua_pop(L, 1);
        // The size is still 0 for kinds no branch handles, such as samplers, and those entries are
        // left out.
        if (v.size != 0) {
            out->pushBack(v);
        }
    }
}

// Creates parameters where needed, unlike the script setters, which only change existing ones. A
// null pass is ignored.
void applyMaterialTable(MaterialPass* pass, const Array<MaterialTableValue>& values) {
    if (pass == nullptr) {
        return;
    }
    for (const MaterialTableValue& v : values) {
        pass->addParameter(MaterialParameter::typeValue, v.name.text(), v.name.text());
        MaterialParameter* p = pass->findParameter(v.name.text());
        // Guards the cast: if the name belongs to a parameter of another kind, that one is left
        // alone.
        if (p != nullptr && p->type == MaterialParameter::typeValue) {
            static_cast<MaterialValueParameter*>(p)->set(v.values, v.size);
        }
    }
}

// Needs the actors' handles to be still resolvable, as unbind uses them to tell a living material
// from a freed one; hence the call before the slots are cleared. The loop ends because each
// deleteSampler removes its entry, and taking the last one avoids shifting the rest.
void destroyScriptFlipbookSamplers() {
    Array<ScriptFlipbookSampler*>& all = liveSamplers();
    while (!all.isEmpty()) {
        deleteSampler(all[all.count() - 1]);
    }
    all.release();
}

const luaL_Reg kMaterialMethods[] = {
    {"reset", materialReset},
    {"setParameterColor", setParameterColor},
    {"setParameterVec4", setParameterVec4},
    {"setParameterVec3", setParameterVec3},
    {"setParameterVec2", setParameterVec2},
    {"setParameterScalar", setParameterScalar},
    {"setParameterTexture", setParameterTexture},
    {"setRenderGroup", setRenderGroup},
    {"getIndexOfParameter", getIndexOfParameter},
    {"getParameterColor", getParameterColor},
    {"getParameterVec4", getParameterVec4},
    {"getParameterVec3", getParameterVec3},
    {"getParameterVec2", getParameterVec2},
    {"getParameterScalar", getParameterScalar},
    {nullptr, nullptr},
};

// Apart from removeFlipbook, which skips its first value, these are plain functions whose
// arguments start with the first real one.
const luaL_Reg kTextureAnimationManagerMethods[] = {
    {"addFlipbook", addFlipbook},
    {"playFlipbook", playFlipbook},
    {"updateFlipbooks", updateFlipbooks},
    {"removeFlipbook", removeFlipbook},
    {nullptr, nullptr},
};

const luaL_Reg kTextureMethods[] = {
    {"destroy", textureDestroy},
    {nullptr, nullptr},
};

const luaL_Reg kPostEffectMethods[] = {
    {"getTexture", postGetTexture},
    {"setParameters", postSetParameters},
    {"setEnabled", postSetEnabled},
    {"destroy", postDestroy},
    {nullptr, nullptr},
};

// create sits beside the methods although it takes no sampler: a script calls it on the class
// table to get one.
const luaL_Reg kFlipbookSamplerMethods[] = {
    {"create", samplerCreate},
    {"destroy", samplerDestroy},
    {"setFlipbook", samplerSetFlipbook},
    {"setFrame", samplerSetFrame},
    {"setTime", samplerSetTime},
    {"getExposureFrame", samplerGetExposureFrame},
    {"getNumFrames", samplerGetNumFrames},
    {"setLooping", samplerSetLooping},
    {"getAlphaCropping", samplerGetAlphaCropping},
    {"startPlayingFrom", samplerStartPlayingFrom},
    {"setMaterial", samplerSetMaterial},
    {"getTexture", stub},
    {"getNumTextures", stub},
    {nullptr, nullptr},
};

const luaL_Reg kProfilerMethods[] = {
    {"enableResourceTiming", profilerSwitch},
    {"enableTimedSampling", profilerSwitch},
    {nullptr, nullptr},
};

} // namespace kelvo
