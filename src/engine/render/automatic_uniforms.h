#pragma once
// The engine-wide table of automatic uniforms: the 41 uniform names that no
// material sets, each with an id (0 to 40). Programs look their uniforms up
// here when they read a shader file; the values and their change counters
// are fed by the views, the render graph and the render commands.
//
// The table is built once, under a once-flag, by whichever thread reads the
// first program (the render thread or the loader thread); lookups only read.

#include "engine/core/types.h"

namespace kelvo {

enum AutomaticUniformId : u32 {
    AU_WORLD_MATRIX = 0,
    AU_INV_WORLD_MATRIX = 1,
    AU_VIEW_MATRIX = 2,
    AU_INV_VIEW_MATRIX = 3,
    AU_PROJ_MATRIX = 4,
    AU_INV_PROJ_MATRIX = 5,
    AU_WORLD_VIEW_MATRIX = 6,
    AU_INV_WORLD_VIEW_MATRIX = 7,
    AU_WORLD_VIEW_PROJ_MATRIX = 8,
    AU_INV_WORLD_VIEW_PROJ_MATRIX = 9,
    AU_NORMAL_MATRIX = 10,
    AU_INV_NORMAL_MATRIX = 11,
    AU_BLEND_PALETTE = 12,
    AU_TIME = 13,
    AU_SCREEN_SIZE = 14,
    AU_ASPECT_RATIO = 15,
    AU_GAMMA = 16,
    AU_INV_GAMMA = 17,
    AU_VIEW_INDEX = 18,
    AU_VIEW_MID = 19,
    AU_LIGHT_COUNT = 20,
    AU_LIGHT_POSITION = 21,
    AU_LIGHT_DIRECTION = 22,
    AU_LIGHT_RANGE_SPOT_ANGLE = 23,
    AU_LIGHT_COLOR = 24,
    AU_PROJECTOR_COUNT = 25,
    AU_PROJECTOR_VIEW_MATRIX = 26,
    AU_PROJECTOR_WVP_MATRIX = 27,
    AU_PROJECTOR_COLOR = 28,
    AU_PROJECTOR_MAP = 29,
    AU_ANIMATED_ATTRIBUTE_TIME_PNC = 30,
    AU_ANIMATED_ATTRIBUTE_TIME_TC = 31,
    AU_TEXTURE_TRANSFORM = 32,
    AU_FOG_COLOR = 33,
    AU_FOG_START = 34,
    AU_FOG_END = 35,
    AU_LAST_PASS = 36,
    AU_PASS_ID = 37,
    AU_MOUSE = 38,
    AU_SENSOR_ACCEL = 39,
    AU_SENSOR_ORIENTATION = 40,
    AU_COUNT = 41,
};

class AutomaticUniforms {
public:
    // Builds the name table once; safe from any thread.
    static void ensureTable();
    // The id of an automatic uniform's name; false for any other name.
    static bool findId(const char* name, u32* id);
    static bool findIdByHash(u32 nameHash, u32* id);
    // The name of id, or null past the table.
    static const char* name(u32 id);

    // The view counter: the version of every per-view value, and of the
    // device's overlay uploads. The views bump it.
    static u32 viewVersion();
    static void bumpViewVersion();
};

} // namespace kelvo
