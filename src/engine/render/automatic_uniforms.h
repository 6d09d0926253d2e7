#pragma once
// The engine-wide table of automatic uniforms: the 41 uniform names that no
// material sets, each with an id (0 to 40). Programs look their uniforms up
// here when they read a shader file; the values and their change counters
// are fed by the views, the render graph and the render commands.
//
// The table is built once, under a once-flag, by whichever thread reads the
// first program (the render thread or the loader thread); lookups only read.
// The values and everything that writes them belong to the render thread.

#include "engine/core/math.h"
#include "engine/core/types.h"
#include "engine/render/lights.h"

namespace kelvo {

class RenderTarget;
class RenderView;
class SGFog;
class TextureGL;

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

// The value of every 2-D sampler automatic uniform.
struct SamplerBlock {
    u32 count = 0;
    TextureGL* textures[4] = {};
    u32 samplerStates[4] = {};
};

struct ProjectorBlock {
    u32 count = 0;
    Matrix4 view[4];
    Matrix4 projection[4];
    Matrix4 worldViewProjection[4];
    Vector4 color[4];
    SamplerBlock samplers;
};

struct FogState {
    f32 color[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    f32 start = 1.0f;
    f32 end = 100000.0f;
};

// What a fog node hands the frame's fog.
struct FogDescription {
    f32 color[3] = {0.0f, 0.0f, 0.0f};
    f32 start = 1.0f;
    f32 end = 100000.0f;
};

// The shape of an automatic value: the parameter kind it fits (SPK_INT,
// SPK_FLOAT for floats and matrices, SPK_SAMPLER_2D), the bytes of one
// element and the elements it holds.
struct AutomaticValueShape {
    u16 kind;
    u16 elementBytes;
    u16 elements;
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

    // The value of ids 13 to 40 and its version; null for other ids and
    // for the id without a value (u_lastPass).
    static const void* getValue(u32 id, u32* version);
    // Null for ids without a value.
    static const AutomaticValueShape* valueShape(u32 id);

    // Per view and eye: size, time, gamma, view index, lens centre, pointer
    // and sensors; bumps the view counter.
    static void setViewValues(RenderView* view);
    static void setTargetSize(const RenderTarget* target);
    static void setFog(const FogState& fog);
    static void fogFromNode(FogState* out, const FogDescription& node);
    // A fog node's colour (alpha 1), start and end; its fog type is not passed on.
    static void fogFromNode(FogState* out, const SGFog& node);
    static void setPassId(f32 id);
    static void setLights(const LightSet& lights);
    // A fifth projector is ignored.
    static void addProjector(const Vector4& color, const Matrix4& view, const Matrix4& projection,
                             TextureGL* texture, u32 samplerState);
    static void setProjectorObject(const Matrix4& world);
    static void setTextureTransform(u32 unit, f32 scaleU, f32 scaleV, f32 offsetU, f32 offsetV, f32 rotation);
    static void resetTextureTransform(u32 unit);
    // The two rows of a unit (6 floats).
    static const f32* textureTransform(u32 unit);

    static void setGlobalTexture(u32 nameHash, TextureGL* texture);
    static void clearGlobalTextures();
    static bool hasGlobalTextures();
    // A fresh version each call, so the unit upload always happens.
    static TextureGL* findGlobalTexture(u32 nameHash, u32* version);

    // The values and counters back to their start (tests).
    static void resetValues();
};

} // namespace kelvo
