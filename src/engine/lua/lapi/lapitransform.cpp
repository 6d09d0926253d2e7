/*
 * Gives Lua scripts access to scene transforms: placement, flags, components, replay and the tree
 * itself, plus a ray test for look-at triggers. The transform calls resolve the self handle to an
 * SGTransform and work on that node. Script handles form a tree of their own beside the scene
 * tree, and releasing a parent handle releases those below it, so a move has to change both. A
 * move first checks canMoveUnder and the depth, then takes the child out of the old parent's
 * handle list, moves the node and joins the new parent's list.
 */
#include "engine/lua/lapi/lapitransform.h"

#include "engine/core/array.h"
#include "engine/core/hash.h"
#include "engine/core/math.h"
#include "engine/lua/lapi/lapiactor.h"
#include "engine/lua/lcomponent.h"
#include "engine/lua/lua_binding.h"
#include "engine/scene/sg_component.h"
#include "engine/scene/sg_factory.h"
#include "engine/scene/sg_model_instance.h"
#include "engine/scene/sg_node.h"
#include "engine/scene/sg_replay.h"

#include <cmath>

namespace kelvo {

KELVO_DEFINE_TYPE(LApiTransform, "LApiTransform", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiTrigger, "LApiTrigger", LApi::typeRecord())

bool canMoveUnder(const SGNode* newParent, const SGNode* node) {
    // A newParent that is not a group fails the cast and is refused before its scene is read.
    // Moving a node under itself or its own descendant would close a loop, and the walks over
    // parents and children below count on there being none.
    const SGGroup* group = SGGroup::cast(newParent);
    return group != nullptr && node != nullptr && !group->wouldCycle(node) && newParent->scene() == node->scene();
}

u32 subtreeHeight(const SGNode* node) {
    if (node == nullptr) {
        return 0;
    }
    struct Entry {
        const SGNode* node;
        u32 depth;
    };
    Array<Entry> work;
    work.pushBack({node, 0});
    u32 height = 0;
    // Last in, first out: each round takes the end entry, records its depth and adds its children
    // one level deeper. For a node with a child and a grandchild the depths seen are 0, 1 and 2,
    // so the height is 2. Only groups have children to add, and null children are skipped.
    while (work.count() > 0) {
        const Entry e = work[work.count() - 1];
        work.removeAt(work.count() - 1);
        height = e.depth > height ? e.depth : height;
        if (const SGGroup* group = SGGroup::cast(e.node)) {
            for (SGNode* child : group->children()) {
                if (child != nullptr) {
                    work.pushBack({child, e.depth + 1});
                }
            }
        }
    }
    return height;
}

u32 depthBelowTop(const SGNode* node) {
    u32 depth = 0;
    // Trees are acyclic (every move asks wouldCycle); the bound only keeps a
    // broken one from hanging.
    for (const SGNode* p = node != nullptr ? node->parent() : nullptr; p != nullptr && depth <= 0xFFFFFFu;
         p = p->parent()) {
        ++depth;
    }
    return depth;
}

bool moveDepthFits(const SGNode* newParent, const SGNode* node, u32 levels) {
    // The sum is the depth of the lowest node after the move. With newParent at depth 998 and
    // levels 1, a subtree of height 1 reaches 1000 and fits, while height 2 reaches 1001 and does
    // not. The u64 first term makes the whole sum 64-bit, so it cannot wrap.
    const u64 deepest = u64(depthBelowTop(newParent)) + levels + subtreeHeight(node);
    return deepest <= kMaxTreeDepth;
}

void luaCheckMoveDepth(lua_State* L, const char* what, const SGNode* newParent, const SGNode* node, u32 levels) {
    if (!moveDepthFits(newParent, node, levels)) {
        luaL_error(L, "%s: the tree would be more than %d levels deep", what, static_cast<int>(kMaxTreeDepth));
    }
}

void leaveParentHandle(const SGNode* oldParent, const SGNode* node) {
    if (oldParent == nullptr || node == nullptr) {
        return;
    }
    const ScriptHandle parent = findHandle(oldParent);
    const ScriptHandle child = findHandle(node);
    if (parent != 0 && child != 0) {
        getObjectManager()->removeChild(parent, child);
    }
}

void joinParentHandle(const SGNode* newParent, const SGNode* node) {
    if (newParent == nullptr || node == nullptr) {
        return;
    }
    const ScriptHandle parent = findHandle(newParent);
    const ScriptHandle child = findHandle(node);
    if (parent != 0 && child != 0) {
        getObjectManager()->appendChild(parent, child);
    }
}

namespace {

using T = SGTransform;

// The setters that keep the node's value for a key the table leaves out:
// self is resolved (one below the value) before the value is read, so the
// reader starts from the current value; a bad value raises before anything
// changes, and a stale self reads the value and changes nothing.
template <typename Value, typename Get, typename Read, typename Set>
int setKeeping(lua_State* L, Get get, Read read, Set set) {
    if (lua_gettop(L) < 2) {
        luaArgumentCountError(L, 2);
    }
    // popFromLua takes the reference from the top of the stack, but the value lies there, so a
    // copy of self is pushed for it to consume. That leaves the value on top for read, with the
    // original self beneath it.
    lua_pushvalue(L, -2);
    const LApiTransform self = LApiTransform::popFromLua(L);
    T* node = resolveAs<T>(self);
    // A stale self still gets a default value, so that read can check and pop the argument and the
    // stack ends the same way in both cases.
    Value value = node != nullptr ? get(node) : Value{};
    read(L, &value);
    lua_pop(L, 1); // self
    if (node != nullptr) {
        set(node, value);
    }
    return 0;
}

int getName(lua_State* L) {
    return luaMethod<LApiTransform, T>(L, [&](T* node) {
        lua_pushstring(L, node->getName());
        return 1;
    });
}

// A table giving only y as 5 turns a position of (1, 2, 3) into (1, 5, 3), because the reader
// starts from the node's present position.
int setTranslation(lua_State* L) {
    return setKeeping<Vector3>(
        L, [](T* n) { return n->localSrt().position; }, luaPopVector3,
        [](T* n, const Vector3& v) { n->setLocalPosition(v); });
}

int getTranslation(lua_State* L) {
    return luaMethod<LApiTransform, T>(L, [&](T* node) {
        luaPushVector3(L, node->localSrt().position);
        return 1;
    });
}

int setRotation(lua_State* L) {
    return setKeeping<Quaternion>(
        L, [](T* n) { return n->localSrt().rotation; }, luaPopQuaternion,
        [](T* n, const Quaternion& q) { n->setLocalRotation(q); });
}

int getRotation(lua_State* L) {
    return luaMethod<LApiTransform, T>(L, [&](T* node) {
        luaPushQuaternion(L, node->localSrt().rotation);
        return 1;
    });
}

// The angle function is a template argument, so each instance keeps the plain lua_CFunction
// signature that the method table needs. The angle is that of the local rotation, not the world
// one.
template <f32 (*Angle)(const Quaternion&)>
int getAngle(lua_State* L) {
    return luaMethod<LApiTransform, T>(L, [&](T* node) {
        lua_pushnumber(L, Angle(node->localSrt().rotation));
        return 1;
    });
}

int setScale(lua_State* L) {
    return setKeeping<Vector3>(
        L, [](T* n) { return n->localSrt().scale; }, luaPopVector3,
        [](T* n, const Vector3& v) { n->setLocalScale(v); });
}

int getScale(lua_State* L) {
    return luaMethod<LApiTransform, T>(L, [&](T* node) {
        luaPushVector3(L, node->localSrt().scale);
        return 1;
    });
}

// Refuses NaN, infinity and four zeros. The length is not limited: (0, 0, 0, 2) passes, (0, 0, 0,
// 0) does not, and -0 counts as zero because it compares equal to it.
bool usableRotation(const Quaternion& q) {
    const f32 c[4] = {q.x, q.y, q.z, q.w};
    bool allZero = true;
    for (f32 v : c) {
        if (!std::isfinite(v)) {
            return false;
        }
        allZero = allZero && v == 0.0f;
    }
    return !allZero;
}

int setLocal(lua_State* L) {
    return luaMethod<LApiTransform, T, SRT>(L, [&](T* node, SRT& srt) {
        // Tested before setLocalSrt so that the error leaves the node as it was.
        if (!usableRotation(srt.rotation)) {
            luaL_error(L, "setLocal: the rotation must be finite and not all zero");
        }
        node->setLocalSrt(srt);
    });
}

int getLocal(lua_State* L) {
    return luaMethod<LApiTransform, T>(L, [&](T* node) {
        luaPushSRT(L, node->localSrt());
        return 1;
    });
}

int setWorld(lua_State* L) {
    return luaMethod<LApiTransform, T, SRT>(L, [](T* node, SRT& srt) { node->setLocalSrt(srt); });
}

int getWorld(lua_State* L) {
    return luaMethod<LApiTransform, T>(L, [&](T* node) {
        // The stored world transform can lag behind the local one, so it is brought up to date
        // before it is read.
        node->updateWorldTransform();
        luaPushSRT(L, node->worldSrt());
        return 1;
    });
}

int getWorldAsArray(lua_State* L) {
    return luaMethod<LApiTransform, T>(L, [&](T* node) {
        node->updateWorldTransform();
        const SRT& w = node->worldSrt();
        // The order is what scripts index by: position in slots 1 to 3, rotation x, y, z, w in 4
        // to 7, scale in 8 to 10. The C index starts at 0 and the Lua one at 1, so values[3], the
        // rotation's x, lands in slot 4.
        const f32 values[10] = {w.position.x, w.position.y, w.position.z, w.rotation.x, w.rotation.y,
                                w.rotation.z, w.rotation.w, w.scale.x,    w.scale.y,    w.scale.z};
        lua_createtable(L, 10, 0);
        for (int i = 0; i < 10; ++i) {
            lua_pushnumber(L, values[i]);
            lua_rawseti(L, -2, i + 1);
        }
        return 1;
    });
}

int getWorldBounds(lua_State* L) {
    return luaMethod<LApiTransform, T>(L, [&](T* node) {
        node->updateWorldBounds();
        luaPushBounds(L, node->worldBounds());
        return 1;
    });
}

int addComponent(lua_State* L) {
    return luaMethod<LApiTransform, T, String>(L, [&](T* node, String& type) {
        SGComponent* component = nullptr;
        // Types are matched by hash. LComponent is built here because it takes the Lua state and
        // the node's own handle, which a factory's create() is not given. A name without a factory
        // leaves component null, and the call then adds nothing and raises nothing.
        const u32 hash = fnv1aHash(type.text());
        if (hash == fnv1aHash("LComponent")) {
            component = new LComponent(L, LApiTransform(findHandle(node)));
        } else if (SGComponentFactoryService* factories = getSGComponentFactoryService()) {
            if (SGComponentFactory* factory = factories->lookup(hash)) {
                component = factory->create();
            }
        }
        if (component != nullptr) {
            node->addComponent(component);
        }
    });
}

// self:addChild(child): the child leaves its old parent (and that parent's
// handle list) and goes last under self. A child that is self or one of its
// ancestors, or of another scene, changes nothing; one that would make the
// tree too deep raises.
int addChild(lua_State* L) {
    return luaMethod<LApiTransform, T, LApiTransform>(L, [&](T* self, LApiTransform& childRef) {
        T* child = resolveAs<T>(childRef);
        // A child already under self stops here, so it keeps its place instead of moving to the
        // end.
        if (child == nullptr || child->parent() == self || !canMoveUnder(self, child)) {
            return;
        }
        // Raises before the child is detached, since an error after that would leave it without a
        // parent. With self at depth 999 a leaf fits at 1000, but a child with children of its own
        // would reach at least 1001.
        luaCheckMoveDepth(L, "addChild", self, child, 1);
        if (SGGroup* old = child->parent()) {
            leaveParentHandle(old, child);
            old->removeChild(child);
        }
        // The handles are joined only once the tree has taken the child, so the handle lists do
        // not name a parent that the scene tree lacks.
        if (self->addChild(child)) {
            joinParentHandle(self, child);
        }
    });
}

int removeChild(lua_State* L) {
    return luaMethod<LApiTransform, T, LApiTransform>(L, [&](T* self, LApiTransform& childRef) {
        T* child = resolveAs<T>(childRef);
        if (child == nullptr) {
            return;
        }
        self->removeChild(child);
        // The handle list has to follow the tree; otherwise releasing self's handle would also
        // make the removed child's handle stale.
        getObjectManager()->removeChild(findHandle(self), childRef.handle());
    });
}

int getNumChildren(lua_State* L) {
    return luaMethod<LApiTransform, T>(L, [&](T* node) {
        lua_pushnumber(L, node->childCount());
        return 1;
    });
}

// The parent, its handle made under self's when it had none. Only a
// transform parent is given out as a Transform.
int getParent(lua_State* L) {
    return luaMethod<LApiTransform, T>(L, [&](T* node) {
        SGTransform* parent = SGTransform::cast(node->parent());
        if (parent == nullptr) {
            return 0;
        }
        const HandleNode handle = getHandle(parent, LApiTransform::typeRecord(), LApiTransform(findHandle(node)));
        pushScriptObject(L, handle.handle, LApiTransform::typeRecord()->name());
        return 1;
    });
}

int setVisibility(lua_State* L) {
    return luaMethod<LApiTransform, T, bool>(L, [](T* node, bool on) { node->setVisible(on); });
}

int isVisible(lua_State* L) {
    return luaMethod<LApiTransform, T>(L, [&](T* node) {
        lua_pushboolean(L, node->visible() != 0);
        return 1;
    });
}

int setActive(lua_State* L) {
    return luaMethod<LApiTransform, T, bool>(L, [](T* node, bool on) { node->setActive(on); });
}

int isActive(lua_State* L) {
    return luaMethod<LApiTransform, T>(L, [&](T* node) {
        lua_pushboolean(L, node->active() != 0);
        return 1;
    });
}

int setViewFlags(lua_State* L) {
    return luaMethod<LApiTransform, T, u32>(L, [](T* node, u32 flags) { node->setViewFlags(flags); });
}

int getViewFlags(lua_State* L) {
    return luaMethod<LApiTransform, T>(L, [&](T* node) {
        lua_pushnumber(L, static_cast<lua_Number>(node->viewFlags()));
        return 1;
    });
}

// Marked for the scene's next update; the handle (and those made under it)
// goes stale at once.
int destroy(lua_State* L) {
    return luaMethod<LApiTransform, T>(L, [](T* node) {
        node->setDestroyPending(true);
        releaseHandle(findHandle(node));
    });
}

int setDrawDebug(lua_State* L) {
    return luaMethod<LApiTransform, T, bool>(L, [](T* node, bool on) { node->setDebugDraw(on); });
}

int forceWorldUpdate(lua_State* L) {
    return luaMethod<LApiTransform, T, LuaOptional<bool>>(L, [](T*, LuaOptional<bool>&) {});
}

int record(lua_State* L) {
    return luaMethod<LApiTransform, T, String>(
        L, [](T* node, String& path) { SGReplay::recordOn(node, path.text()); });
}

int replay(lua_State* L) {
    return luaMethod<LApiTransform, T, String>(
        L, [](T* node, String& path) { SGReplay::replayOn(node, path.text()); });
}

int isRecording(lua_State* L) {
    return luaMethod<LApiTransform, T>(L, [&](T* node) {
        lua_pushboolean(L, SGReplay::isRecording(node));
        return 1;
    });
}

int isReplaying(lua_State* L) {
    return luaMethod<LApiTransform, T>(L, [&](T* node) {
        lua_pushboolean(L, SGReplay::isReplaying(node));
        return 1;
    });
}

int setMarker(lua_State* L) {
    return luaMethod<LApiTransform, T, String>(L, [](T* node, String& text) {
        SGReplay::setMarkerOn(node, text.text());
    });
}

// The ray from origin along direction passes strictly within radius of the
// point placed by space; false when the centre is behind the origin.
bool lookAtHits(const SRT& space, const Vector3& point, f32 radius, const Vector3& origin, const Vector3& direction) {
    Vector3 centre;
    mat34TransformPoint(&centre, srtToMatrix4(space), point);
    const Vector3 d{centre.x - origin.x, centre.y - origin.y, centre.z - origin.z};
    // t is how far along the ray the point nearest to the centre lies. That holds only for a
    // direction of length 1, and the direction is used as given. A t of exactly 0 is not yet
    // behind the origin.
    const f32 t = d.x * direction.x + d.y * direction.y + d.z * direction.z;
    if (t < 0.0f) {
        return false;
    }
    const f32 lengthSquared = d.x * d.x + d.y * d.y + d.z * d.z;
    // By Pythagoras, lengthSquared - t * t is the squared distance from the centre to the ray.
    // With the origin at zero, direction (0, 0, 1) and centre (3, 0, 4), t is 4 and that distance
    // is 25 - 16 = 9. Radius 4 hits with 16 - 9 = 7; radius 3 only touches, gives 0 and misses.
    return radius * radius - (lengthSquared - t * t) > 0.0f;
}

int evaluateLookAtTriggerWithoutParent(lua_State* L) {
    return luaFunction<SRT, Vector3, f32, Vector3, Vector3>(
        L, [&](SRT& space, Vector3& point, f32 radius, Vector3& origin, Vector3& direction) {
            lua_pushboolean(L, lookAtHits(space, point, radius, origin, direction));
            return 1;
        });
}

// A bone index of any number: only one below the instance's bone count
// picks a bone (compared as a number, so no conversion is undefined).
struct BoneIndex {
    lua_Number value = -1;
};

} // namespace

// This stands outside the unnamed namespace because a template can only be specialized in a scope
// that encloses it. It has to come before evaluateLookAtTriggerWithParent, whose use of BoneIndex
// would otherwise pick the general template.
template <>
struct LuaArgument<BoneIndex> {
    static void pop(lua_State* L, BoneIndex& v) {
        // lua_isnumber also accepts a string that converts, so "3" works as 3. Negative,
        // fractional and NaN values pass here and are sorted out where the index is used.
        if (lua_isnumber(L, -1) == 0) {
            luaKindError(L, -1, "number");
        }
        v.value = lua_tonumber(L, -1);
        lua_pop(L, 1);
    }
};

namespace {

int evaluateLookAtTriggerWithParent(lua_State* L) {
    return luaFunction<LApiActor, SRT, Vector3, f32, BoneIndex, Vector3, Vector3>(
        L, [&](LApiActor& actorRef, SRT& space, Vector3& point, f32 radius, BoneIndex& bone, Vector3& origin,
               Vector3& direction) {
            SGModelInstance* actor = resolveAs<SGModelInstance>(actorRef);
            // With a stale actor or an index out of range, the space passed by the script stays in
            // use as the fallback; otherwise the bone's matrix replaces it. NaN fails the first
            // comparison, and 2.7 with three bones passes and is cut to bone 2.
            if (actor != nullptr && bone.value >= 0 &&
                bone.value < static_cast<lua_Number>(actor->boneModel.count())) {
                space = srtFromMatrix4(actor->boneModel[static_cast<u32>(bone.value)]);
            }
            lua_pushboolean(L, lookAtHits(space, point, radius, origin, direction));
            return 1;
        });
}

} // namespace

// setPosition, getPosition and setRenderDebug are second names for the functions listed just above
// them, so a change to one of those functions reaches both names.
const luaL_Reg kTransformMethods[] = {
    {"getName", getName},
    {"setTranslation", setTranslation},
    {"setPosition", setTranslation},
    {"getTranslation", getTranslation},
    {"getPosition", getTranslation},
    {"setRotation", setRotation},
    {"getRotation", getRotation},
    {"getRollAngle", getAngle<quatGetRollAngle>},
    {"getPitchAngle", getAngle<quatGetPitchAngle>},
    {"getYawAngle", getAngle<quatGetYawAngle>},
    {"setScale", setScale},
    {"getScale", getScale},
    {"setLocal", setLocal},
    {"getLocal", getLocal},
    {"setWorld", setWorld},
    {"getWorld", getWorld},
    {"getWorldAsArray", getWorldAsArray},
    {"getWorldBounds", getWorldBounds},
    {"addComponent", addComponent},
    {"addChild", addChild},
    {"removeChild", removeChild},
    {"getNumChildren", getNumChildren},
    {"getParent", getParent},
    {"setVisibility", setVisibility},
    {"isVisible", isVisible},
    {"setActive", setActive},
    {"isActive", isActive},
    {"setViewFlags", setViewFlags},
    {"getViewFlags", getViewFlags},
    {"destroy", destroy},
    {"setDrawDebug", setDrawDebug},
    {"setRenderDebug", setDrawDebug},
    {"forceWorldUpdate", forceWorldUpdate},
    {"record", record},
    {"replay", replay},
    {"isRecording", isRecording},
    {"isReplaying", isReplaying},
    {"setMarker", setMarker},
    {nullptr, nullptr},
};

// Neither function takes a self: the first argument is already the space or the actor. Scripts
// therefore call them with a dot, since a colon would pass the table itself as that argument.
const luaL_Reg kTriggerMethods[] = {
    {"evaluateLookAtTriggerWithoutParent", evaluateLookAtTriggerWithoutParent},
    {"evaluateLookAtTriggerWithParent", evaluateLookAtTriggerWithParent},
    {nullptr, nullptr},
};

} // namespace kelvo
