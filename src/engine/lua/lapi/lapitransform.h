#pragma once
// Script classes of scene transforms and triggers: their reference classes and
// method tables ({name, function} pairs ending with an empty pair), and the
// checks every binding that moves a node between parents shares.

#include "engine/core/types.h"
#include "engine/lua/lua_class.h"

namespace kelvo {

class SGNode;

KELVO_LAPI_REFERENCE(LApiTransform);
KELVO_LAPI_REFERENCE(LApiTrigger);

extern const luaL_Reg kTransformMethods[];
extern const luaL_Reg kTriggerMethods[];

// The deepest a script may build a tree: levels below the topmost ancestor
// (the root, for a node in a scene). The scene passes recurse once a level.
constexpr u32 kMaxTreeDepth = 1000;

// Whether a binding may move node under newParent at all: both exist, node
// is not newParent or one of its ancestors (a loop), and both belong to the
// same scene (a node keeps its scene for its late updates and removal, so a
// node under another scene's tree would outlive the scene it names; a
// scene's root is never under another scene). A refused move changes
// nothing.
bool canMoveUnder(const SGNode* newParent, const SGNode* node);
// Levels of node's subtree below node (0 for a leaf), found with an explicit
// work list, so any depth is measured without recursion.
u32 subtreeHeight(const SGNode* node);
// Levels of node below its topmost ancestor (0 for a node without parent).
u32 depthBelowTop(const SGNode* node);
// True when node placed levels below newParent (1: a direct child; 2: under
// an attachment proxy) keeps every node of its subtree within kMaxTreeDepth
// of newParent's topmost ancestor.
bool moveDepthFits(const SGNode* newParent, const SGNode* node, u32 levels);
// Raises a Lua error naming the limit ("<what>: the tree would be more than
// 1000 levels deep") unless moveDepthFits; call before anything changes.
void luaCheckMoveDepth(lua_State* L, const char* what, const SGNode* newParent, const SGNode* node, u32 levels);
// A node a binding moves away from oldParent leaves the child list of
// oldParent's handle (found by pointer), so that releasing that handle no
// longer stales the node; the node's own handle and its scene's list stay.
// Nothing when either has no live handle. Call with the old parent before
// the move.
void leaveParentHandle(const SGNode* oldParent, const SGNode* node);
// Appends node's handle to newParent's handle child list when both are live
// (releasing newParent's handle then releases node's).
void joinParentHandle(const SGNode* newParent, const SGNode* node);

} // namespace kelvo
