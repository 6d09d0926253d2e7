/*
 * Looks up value sizes in two fixed tables, so type 4 gives 12 bytes and an index outside them
 * gives 0.
 */
#include "engine/animation/animtypes.h"

namespace kelvo {

namespace {
constexpr u8 kTypeSizes[7] = {4, 4, 4, 8, 12, 16, 16};
constexpr u8 kRoleSizes[4] = {12, 16, 12, 4};
} // namespace

u32 animChannelDataTypeSize(i32 type) {
    return type >= 0 && type <= 6 ? kTypeSizes[type] : 0;
}

u32 animBoneChannelRoleSize(u32 channelIndex) {
    return channelIndex < 4 ? kRoleSizes[channelIndex] : 0;
}

} // namespace kelvo
