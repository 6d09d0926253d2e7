#include "engine/lua/lapi/lapitransform.h"

#include "engine/core/array.h"
#include "engine/scene/sg_node.h"

namespace kelvo {

KELVO_DEFINE_TYPE(LApiTransform, "LApiTransform", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiTrigger, "LApiTrigger", LApi::typeRecord())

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

const luaL_Reg kTransformMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kTriggerMethods[] = {
    {nullptr, nullptr},
};

} // namespace kelvo
