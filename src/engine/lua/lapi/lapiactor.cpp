/*
 * Gives scripts the methods of an actor, a model instance in the scene: its materials, bones,
 * animation clips and attachments. A call takes its arguments off the Lua stack, resolves the
 * actor behind the script object, works on its model, animator or bone arrays, and returns how
 * many values it pushed. Methods that hand out a material or clip object pop their arguments by
 * hand, because they need the actor's own handle as the owner of the new one. Indices coming from
 * a script count from 0, while the tables given back count from 1. An unknown name or an index out
 * of range ends in no result, -1 or no change.
 */
#include "engine/lua/lapi/lapiactor.h"

#include "engine/animation/animtypes.h"
#include "engine/animation/skeletal/animation_instance.h"
#include "engine/animation/skeletal/animation_set.h"
#include "engine/animation/skeletal/skeleton.h"
#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/filesystem/uri.h"
#include "engine/lua/lapi/lapi_wide.h"
#include "engine/lua/lapi/lapianimation.h"
#include "engine/lua/lapi/lapimaterial.h"
#include "engine/lua/lapi/lapitransform.h"
#include "engine/lua/lua_binding.h"
#include "engine/render/material.h"
#include "engine/resource/model_resource.h"
#include "engine/scene/scene.h"
#include "engine/scene/sg_model_instance.h"

#include <cstring>

namespace kelvo {

// The parent record makes an actor a kind of transform, so its row in the class table has to come
// after Transform's.
KELVO_DEFINE_TYPE(LApiActor, "LApiActor", LApiTransform::typeRecord())

int pushMaterialObject(lua_State* L, Material* material, const LApiObject& owner) {
    if (material == nullptr) {
        return 0;
    }
    // The handle is made under the owner's, and the script object is pushed under the record's
    // name, the same name the class was registered with.
    const HandleNode node = getHandle(material, LApiMaterial::typeRecord(), owner);
    pushScriptObject(L, node.handle, LApiMaterial::typeRecord()->name());
    return 1;
}

namespace {

using Actor = SGModelInstance;

// The bone count every per-bone array agrees on.
u32 boneCount(const Actor* a) {
    // Takes the smallest of the three counts, so an index below it is valid in all of them: counts
    // of 40, 40 and 38 give 38, and bones 0 to 37 can be used.
    u32 n = a->boneLocal.count();
    n = n < a->boneModel.count() ? n : a->boneModel.count();
    n = n < a->boneLocalVisible.count() ? n : a->boneLocalVisible.count();
    return n;
}

// Compares in 64 bits, so the narrowing to u32 that callers do after this check loses nothing.
bool validBone(const Actor* a, i64 index) { return index >= 0 && index < static_cast<i64>(boneCount(a)); }

// The bone names and per-bone texts come from the geometry source.
ModelResource* geometryOf(const Actor* a) {
    // Null both for an actor without a model and for a model without a geometry source; callers
    // have to check.
    ModelResource* model = a->model();
    return model != nullptr ? model->getGeometrySource() : nullptr;
}

// Looks the name up by its FNV-1a hash. No model gives -1, the same answer callers treat as a name
// that was not found.
i32 materialIndex(const Actor* a, const String& name) {
    ModelResource* model = a->model();
    return model != nullptr ? model->findMaterial(fnv1aHash(name.text())) : -1;
}

// Accepts any index, including the -1 of materialIndex, so the two can be chained without a check
// between them. The slot itself may hold null, so a null result does not prove that the index was
// out of range.
Material* materialAt(const Actor* a, i64 index) {
    ModelResource* model = a->model();
    if (model == nullptr || index < 0 || index >= static_cast<i64>(model->materials.count())) {
        return nullptr;
    }
    return model->materials[static_cast<u32>(index)];
}

// Leaves one table on the stack in every case; without a source list it is an empty table rather
// than nil.
void pushStrings(lua_State* L, const Array<String>* texts) {
    lua_newtable(L);
    if (texts == nullptr) {
        return;
    }
    for (u32 i = 0; i < texts->count(); ++i) {
        luaPushString(L, (*texts)[i]);
        // Lua arrays start at 1, so text 0 goes to key 1. The table is at -2 because the text was
        // just pushed on top of it.
        lua_rawseti(L, -2, static_cast<int>(i) + 1);
    }
}

// Keeps addFlipbook and addFlipbookDriver callable: their arguments are ignored and nothing is
// returned.
int doNothing(lua_State*) { return 0; }

// The script passes the actor, name, uri, start, stop, loop and relative, seven values with the
// actor itself. They are popped from the last to the first, since the last argument is on top of
// the stack; changing the order of the pops changes which value is read as which.
int addAnimation(lua_State* L) {
    if (lua_gettop(L) < 7) {
        luaArgumentCountError(L, 7);
    }
    const bool relative = luaPopBool(L);
    const bool loop = luaPopBool(L);
    const i32 stop = luaPopInteger(L);
    const i32 start = luaPopInteger(L);
    String uri;
    luaPopString(L, &uri);
    String name;
    luaPopString(L, &name);
    const LApiActor self = LApiActor::popFromLua(L);
    Actor* actor = resolveAs<Actor>(self);
    // A stale actor and an actor without an animator are treated alike: the script gets nothing.
    SGAnimator* animator = actor != nullptr ? actor->animator() : nullptr;
    if (animator == nullptr) {
        return 0;
    }
    // The set answers a used name with the clip already there; a script
    // gets nothing for it, and that clip plays on untouched.
    if (animator->findAnimation(name.text()) != nullptr) {
        return 0;
    }
    AnimationInstance* clip =
        animator->addAnimation(name.text(), Uri(uri.text()), start, stop, loop, relative, actor);
    if (clip == nullptr) {
        return 0;
    }
    // Reached for a newly added clip alone, as a name already in use has returned above. The
    // clip's script object is then made with the actor as its owner.
    actor->bindVertexAnimation(clip);
    return pushAnimationObject(L, clip, self);
}

int findMaterial(lua_State* L) {
    if (lua_gettop(L) < 2) {
        luaArgumentCountError(L, 2);
    }
    String name;
    luaPopString(L, &name);
    const LApiActor self = LApiActor::popFromLua(L);
    Actor* actor = resolveAs<Actor>(self);
    if (actor == nullptr) {
        return 0;
    }
    // An unknown name travels through as index -1 and a null material, for which
    // pushMaterialObject pushes nothing and returns 0.
    return pushMaterialObject(L, materialAt(actor, materialIndex(actor, name)), self);
}

int listMaterials(lua_State* L) {
    return luaMethod<LApiActor, Actor>(L, [L](Actor* a) {
        lua_newtable(L);
        ModelResource* model = a->model();
        for (u32 i = 0; model != nullptr && i < model->materials.count(); ++i) {
            const Material* m = model->materials[i];
            // A null slot becomes an empty string instead of being skipped, so positions keep
            // matching: the name at key 3 belongs to material index 2, the number getMaterialName
            // takes.
            luaPushString(L, m != nullptr ? m->name() : String());
            lua_rawseti(L, -2, static_cast<int>(i) + 1);
        }
        return 1;
    });
}

// The second body answers for an actor that no longer resolves, so a script gets the number 0 in
// that case as well as for a missing model.
int getMaterialCount(lua_State* L) {
    return luaMethod<LApiActor, Actor>(
        L,
        [L](Actor* a) {
            ModelResource* model = a->model();
            lua_pushnumber(L, model != nullptr ? model->materials.count() : 0);
            return 1;
        },
        [L] {
            lua_pushnumber(L, 0);
            return 1;
        });
}

int getMaterialName(lua_State* L) {
    return luaMethod<LApiActor, Actor, LuaWide>(L, [L](Actor* a, LuaWide index) {
        const Material* m = materialAt(a, index.value);
        if (m == nullptr) {
            return 0;
        }
        luaPushString(L, m->name());
        return 1;
    });
}

// Finds the slot by name and has the actor make the instance for it; the resulting object is owned
// by this actor's handle.
int createMaterialInstance(lua_State* L) {
    if (lua_gettop(L) < 2) {
        luaArgumentCountError(L, 2);
    }
    String name;
    luaPopString(L, &name);
    const LApiActor self = LApiActor::popFromLua(L);
    Actor* actor = resolveAs<Actor>(self);
    if (actor == nullptr) {
        return 0;
    }
    const i32 index = materialIndex(actor, name);
    // Must come before the cast below, which would turn -1 into 4294967295.
    if (index < 0) {
        return 0;
    }
    return pushMaterialObject(L, actor->createMaterialInstance(static_cast<u32>(index)), self);
}

int createMaterialInstanceByIndex(lua_State* L) {
    if (lua_gettop(L) < 2) {
        luaArgumentCountError(L, 2);
    }
    LuaWide index;
    LuaArgument<LuaWide>::pop(L, index);
    const LApiActor self = LApiActor::popFromLua(L);
    Actor* actor = resolveAs<Actor>(self);
    // The range check is done on the 64-bit value, so the cast below keeps it exact. A slot within
    // range that holds null is refused too.
    if (actor == nullptr || materialAt(actor, index.value) == nullptr) {
        return 0;
    }
    return pushMaterialObject(L, actor->createMaterialInstance(static_cast<u32>(index.value)), self);
}

// The names stand in bone order: inspectSkeleton uses the same array by bone index, so key 1 here
// names bone 0.
int listTransforms(lua_State* L) {
    return luaMethod<LApiActor, Actor>(L, [L](Actor* a) {
        ModelResource* source = geometryOf(a);
        pushStrings(L, source != nullptr ? &source->transformNames : nullptr);
        return 1;
    });
}

int listProperties(lua_State* L) {
    return luaMethod<LApiActor, Actor>(L, [L](Actor* a) {
        ModelResource* source = geometryOf(a);
        pushStrings(L, source != nullptr ? &source->transformProperties : nullptr);
        return 1;
    });
}

// Replaces the bone's local matrix with one built from the script's transform; a bad index changes
// nothing. The boneModel array, which getBoneModel and getBoneWorld read, is not touched here.
int setBoneLocal(lua_State* L) {
    return luaMethod<LApiActor, Actor, LuaWide, SRT>(L, [](Actor* a, LuaWide index, const SRT& srt) {
        if (validBone(a, index.value)) {
            a->boneLocal[static_cast<u32>(index.value)] = srtToMatrix4(srt);
        }
    });
}

// Bone 0 is the model's root: its visibility is not the script's.
int setBoneVisibility(lua_State* L) {
    return luaMethod<LApiActor, Actor, LuaWide, bool>(L, [](Actor* a, LuaWide index, bool visible) {
        if (index.value != 0 && validBone(a, index.value)) {
            a->boneLocalVisible[static_cast<u32>(index.value)] = visible ? 1 : 0;
        }
    });
}

int getBoneVisibility(lua_State* L) {
    return luaMethod<LApiActor, Actor, LuaWide>(L, [L](Actor* a, LuaWide index) {
        // For the root and for a bad index nothing is returned, which a script reads as nil and
        // can tell apart from the false of a hidden bone.
        if (index.value == 0 || !validBone(a, index.value)) {
            return 0;
        }
        lua_pushboolean(L, a->boneLocalVisible[static_cast<u32>(index.value)] != 0);
        return 1;
    });
}

int getBoneLocal(lua_State* L) {
    return luaMethod<LApiActor, Actor, LuaWide>(L, [L](Actor* a, LuaWide index) {
        if (!validBone(a, index.value)) {
            return 0;
        }
        luaPushSRT(L, srtFromMatrix4(a->boneLocal[static_cast<u32>(index.value)]));
        return 1;
    });
}

int getBoneModel(lua_State* L) {
    return luaMethod<LApiActor, Actor, LuaWide>(L, [L](Actor* a, LuaWide index) {
        if (!validBone(a, index.value)) {
            return 0;
        }
        luaPushSRT(L, srtFromMatrix4(a->boneModel[static_cast<u32>(index.value)]));
        return 1;
    });
}

int getBoneWorld(lua_State* L) {
    return luaMethod<LApiActor, Actor, LuaWide>(L, [L](Actor* a, LuaWide index) {
        if (!validBone(a, index.value)) {
            return 0;
        }
        const SRT world = a->worldSrt();
        // The bone's model transform comes first and the actor's world transform second;
        // inspectSkeleton composes in the same order, so both report the same world transform for
        // a bone.
        luaPushSRT(L, srtCompose(srtFromMatrix4(a->boneModel[static_cast<u32>(index.value)]), world));
        return 1;
    });
}

// The pose's custom attribute of that target and key, as its first word
// read as a float; 0 when there is none.
void pushAttribute(lua_State* L, Actor* a, u32 target, u32 key) {
    // The chain from animator to pose to record may end at any link, and each missing link leads
    // to the same 0, so the caller always finds one number on the stack.
    SGAnimator* animator = a->animator();
    Pose* pose = animator != nullptr ? animator->getPose() : nullptr;
    AnimAttribute* record = pose != nullptr ? pose->findAttribute(target, key) : nullptr;
    if (record == nullptr) {
        lua_pushnumber(L, 0);
        return;
    }
    if (record->m_type != ANIMCHANNELDATATYPE_REAL) {
        assertFailed("m_type == ANIMCHANNELDATATYPE_REAL", __FILE__, __LINE__, "");
    }
    // Copying the bytes reads the float without asking for any alignment or type of the stored
    // value.
    f32 value = 0.0f;
    std::memcpy(&value, record->value, sizeof(value));
    lua_pushnumber(L, value);
}

int getCustomAttribute(lua_State* L) {
    return luaMethod<LApiActor, Actor, u32, String, u32, u32>(
        L, [L](Actor* a, u32 target, const String& name, u32 ka, u32 kb) {
            // The key is the name's hash combined by XOR with both numbers, so their order does
            // not matter: 5 and 3 change the hash by 6 either way, and two equal numbers cancel
            // and leave the hash as it is.
            pushAttribute(L, a, target, fnv1aHash(name.text()) ^ ka ^ kb);
            return 1;
        });
}

// Works like getCustomAttribute with a second name mixed into the key. XOR makes the order of the
// two names irrelevant as well.
int getCustomMaterialAttribute(lua_State* L) {
    return luaMethod<LApiActor, Actor, u32, String, String, u32, u32>(
        L, [L](Actor* a, u32 target, const String& first, const String& second, u32 ka, u32 kb) {
            pushAttribute(L, a, target, fnv1aHash(first.text()) ^ fnv1aHash(second.text()) ^ ka ^ kb);
            return 1;
        });
}

// Asks the skeleton when the actor has an animator and searches the geometry's transform names
// when it has none. An animator without a skeleton gives -1; the names are not tried then. The
// script always gets a number, and -1 means not found.
int getBoneIndex(lua_State* L) {
    return luaMethod<LApiActor, Actor, String>(L, [L](Actor* a, const String& name) {
        const u32 hash = fnv1aHash(name.text());
        i64 index = -1;
        SGAnimator* animator = a->animator();
        if (animator != nullptr) {
            const Skeleton* skeleton = animator->getSkeleton();
            const u32 bone = skeleton != nullptr ? skeleton->getBoneIndex(hash) : kNoBone;
            index = bone == kNoBone ? -1 : static_cast<i64>(bone);
        } else if (ModelResource* source = geometryOf(a)) {
            for (u32 b = 0; b < source->transformNames.count(); ++b) {
                // Names are compared by hash, as the skeleton lookup does, and the first match
                // wins if a name occurs twice.
                if (fnv1aHash(source->transformNames[b].text()) == hash) {
                    index = static_cast<i16>(static_cast<u16>(b));
                    break;
                }
            }
        }
        lua_pushnumber(L, static_cast<lua_Number>(index));
        return 1;
    });
}

int setBoneRadius(lua_State* L) {
    // One radius serves the whole actor; inspectSkeleton repeats the same value in the entry of
    // each bone.
    return luaMethod<LApiActor, Actor, f32>(L, [](Actor* a, f32 radius) { a->boneRadius = radius; });
}

int getBoneRadius(lua_State* L) {
    return luaMethod<LApiActor, Actor>(L, [L](Actor* a) {
        lua_pushnumber(L, a->boneRadius);
        return 1;
    });
}

// Hangs a transform on a named bone. The arguments are the actor, the bone's name and the child,
// again popped from the last. A stale object, a missing model, an unknown bone or a move that is
// not allowed leaves the scene as it was.
int addAttachment(lua_State* L) {
    if (lua_gettop(L) < 3) {
        luaArgumentCountError(L, 3);
    }
    const LApiTransform child = LApiTransform::popFromLua(L);
    String bone;
    luaPopString(L, &bone);
    const LApiActor self = LApiActor::popFromLua(L);
    Actor* actor = resolveAs<Actor>(self);
    SGNode* node = resolveAs<SGNode>(child);
    // No loop, and no node of another scene (nor its root).
    if (actor == nullptr || node == nullptr || actor->model() == nullptr || actor->findBoneIndex(bone.text()) < 0 ||
        !canMoveUnder(actor, node)) {
        return 0;
    }
    // The node goes below a new proxy under the actor, and leaves the handle
    // list of the parent it comes from.
    luaCheckMoveDepth(L, "Actor:addAttachment", actor, node, 2);
    // Has to happen before the move, while node->parent() still gives the old parent. A node
    // without a parent has no list to leave.
    if (SGGroup* oldParent = node->parent()) {
        leaveParentHandle(oldParent, node);
    }
    actor->addAttachment(bone.text(), node);
    return 0;
}

// The last node detached has no parent to find it pending: it goes on its
// scene's removal list itself, so the next update releases it and its
// handle. The others stay parentless for the script to add again.
int removeAttachment(lua_State* L) {
    return luaMethod<LApiActor, Actor, String>(L, [](Actor* a, const String& bone) {
        SGNode* last = a->removeAttachment(bone.text());
        if (last == nullptr) {
            return;
        }
        Scene* scene = last->scene();
        // A node outside a scene has no removal list to join, so it is just marked as pending
        // destruction.
        if (scene != nullptr) {
            scene->queueForRemoval(last);
        } else {
            last->setDestroyPending(true);
        }
    });
}

// Builds an array with one table of five fields per bone. Bone 0 is included and sits at key 1, so
// a key is one higher than the index that getBoneLocal and its siblings take.
int inspectSkeleton(lua_State* L) {
    return luaMethod<LApiActor, Actor>(L, [L](Actor* a) {
        // Claims the slots for the nested tables and the values being set before anything is
        // pushed.
        if (lua_checkstack(L, 8) == 0) {
            luaL_error(L, "inspectSkeleton: out of Lua stack");
        }
        const SRT world = a->worldSrt();
        ModelResource* source = geometryOf(a);
        const u32 n = boneCount(a);
        lua_createtable(L, static_cast<int>(n), 0);
        for (u32 b = 0; b < n; ++b) {
            lua_createtable(L, 0, 5);
            // There may be fewer names than bones, so a bone beyond the names, or an actor without
            // geometry, gets an empty name.
            luaPushString(L, source != nullptr && b < source->transformNames.count() ? source->transformNames[b]
                                                                                      : String());
            lua_setfield(L, -2, "name");
            luaPushSRT(L, srtFromMatrix4(a->boneLocal[b]));
            lua_setfield(L, -2, "localTransform");
            luaPushSRT(L, srtCompose(srtFromMatrix4(a->boneModel[b]), world));
            lua_setfield(L, -2, "worldTransform");
            // Visibility goes out as a string: one byte with the stored value, or the empty string
            // for 0. Both count as true in Lua, so a script has to compare with the empty string,
            // unlike the boolean of getBoneVisibility.
            const char visibility = static_cast<char>(a->boneLocalVisible[b]);
            lua_pushlstring(L, &visibility, visibility != 0 ? 1 : 0);
            lua_setfield(L, -2, "visibility");
            lua_pushnumber(L, a->boneRadius);
            lua_setfield(L, -2, "radius");
            lua_rawseti(L, -2, static_cast<int>(b) + 1);
        }
        return 1;
    });
}

int addPriorityLight(lua_State* L) {
    return luaMethod<LApiActor, Actor, u32>(L, [](Actor* a, u32 id) { a->addPriorityLight(id); });
}

int removePriorityLight(lua_State* L) {
    return luaMethod<LApiActor, Actor, u32>(L, [](Actor* a, u32 id) { a->removePriorityLight(id); });
}

} // namespace

// The names scripts call, paired with the functions above. A new method goes before the empty
// pair, which marks the end of the list.
const luaL_Reg kActorMethods[] = {
    {"addFlipbook", doNothing},
    {"addFlipbookDriver", doNothing},
    {"addAnimation", addAnimation},
    {"findMaterial", findMaterial},
    {"listMaterials", listMaterials},
    {"getMaterialCount", getMaterialCount},
    {"getMaterialName", getMaterialName},
    {"createMaterialInstance", createMaterialInstance},
    {"createMaterialInstanceByIndex", createMaterialInstanceByIndex},
    {"listTransforms", listTransforms},
    {"listProperties", listProperties},
    {"setBoneLocal", setBoneLocal},
    {"setBoneVisibility", setBoneVisibility},
    {"getBoneVisibility", getBoneVisibility},
    {"getBoneLocal", getBoneLocal},
    {"getBoneModel", getBoneModel},
    {"getBoneWorld", getBoneWorld},
    {"getCustomAttribute", getCustomAttribute},
    {"getCustomMaterialAttribute", getCustomMaterialAttribute},
    {"getBoneIndex", getBoneIndex},
    {"setBoneRadius", setBoneRadius},
    {"getBoneRadius", getBoneRadius},
    {"addAttachment", addAttachment},
    {"removeAttachment", removeAttachment},
    {"inspectSkeleton", inspectSkeleton},
    {"addPriorityLight", addPriorityLight},
    {"removePriorityLight", removePriorityLight},
    {nullptr, nullptr},
};

} // namespace kelvo
