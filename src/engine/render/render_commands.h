#pragma once
// The render commands' payloads as they lie in a queue's arena, shared by
// every recorder (scene, model, particle, debug drawing) and the queue's
// executors. Payloads are only 4-byte aligned in the arena: recorders and
// executors copy them with memcpy, never through a cast pointer.

#include "engine/core/array.h"
#include "engine/core/math.h"
#include "engine/core/types.h"

#include <cstddef>
#include <cstring>

namespace kelvo {

class IndexBuffer;
class Material;
class MaterialPass;
class MeshDeformerInstance;
class RenderView;
class SGNode;
class ShaderGL_ES2;
class TextureGL;
class VertexStreamSet;

enum RenderCommandType : u32 {
    RC_DRAW = 0,
    RC_PARTICLES = 1,
    RC_LIGHT = 2,
    RC_VIDEO = 3,
    RC_PROJECTOR = 4,
    RC_PROJECTOR_OBJECT = 5,
    RC_BONE_PALETTE = 6,
    RC_VERTEX_STREAMS = 7,
    RC_DEFORMED_STREAMS = 8,
    RC_TRANSFORMS = 9,
    RC_APPLY_PASS = 10,
    RC_LIGHTS = 11,
    RC_VALUE_PARAMETERS = 12,
    RC_TEXTURE = 13,
    RC_TWO_VEC2 = 14,
    RC_PROGRAM_STREAMS = 15,
    RC_EYE_MATRIX_FIRST = 16,
    RC_EYE_MATRIX_LAST = 27,
    RC_TYPE_COUNT = 28,
};

struct DrawCommand { // 0
    u32 primitive;
    IndexBuffer* indices;
    u32 first;
    u32 count;
};

struct NodeViewCommand { // 1 particles (emitter), 2 light, 3 video
    SGNode* node;
    RenderView* view;
};

struct ProjectorCommand { // 4
    Matrix4 view; // the projector's inverse world
    Matrix4 projection;
    f32 color[4];
    u32 samplerState;
    TextureGL* texture;
};

struct ProjectorObjectCommand { // 5
    Matrix4 world;
};

constexpr u32 kMaxPaletteBones = 256;

struct BonePaletteCommand { // 6
    MaterialPass* pass;
    Matrix4 bones[kMaxPaletteBones];
    u32 boneCount;
    u32 version;
};

struct VertexStreamsCommand { // 7
    MaterialPass* pass;
    VertexStreamSet* streams;
};

// Flags of a deformed-streams command.
enum DeformedStreamsFlags : u32 {
    DSF_SKIN_ON_CPU = 1,
    DSF_RECORDED = 2,
    DSF_HAS_INSTANCE = 4,
};

struct DeformedStreamsCommand { // 8
    u32 flags;
    MaterialPass* pass;
    MeshDeformerInstance* instance;
    VertexStreamSet* streams; // null when recorded; the resolved set after the first run
};

struct TransformsCommand { // 9
    RenderView* view;
    MaterialPass* pass;
    Matrix4 world;
    Matrix4 eyeView[2];
    Matrix4 projection[2];
    Matrix4 worldView[2];
    Matrix4 worldViewProjection[2];
    Matrix4 normal[2];
    u32 objectVersion[2];
    u32 viewVersion[2];
};

struct ApplyPassCommand { // 10
    Material* material;
    MaterialPass* pass;
};

struct LightsCommand { // 11
    f32 centre[3];
    f32 radius;
    u8 explicitOnly;
    // The object's priority lights: at most the first four ids are used.
    const Array<u32>* lightIds;
};

struct ValueParametersCommand { // 12
    MaterialPass* pass;
    ShaderGL_ES2* program;
    u32 count;
};

struct TextureCommand { // 13
    i32 location;
    u32 unit;
    TextureGL* texture;
    u32 samplerState;
    u32 mipCount;
};

struct TwoVec2Command { // 14
    i32 location;
    f32 values[4];
};

struct ProgramStreamsCommand { // 15
    VertexStreamSet* streams;
    ShaderGL_ES2* program;
};

struct EyeMatrixCommand { // 16 to 27
    Matrix4 matrix[2];
    i32 location;
    RenderView* view;
};

static_assert(sizeof(DrawCommand) == 24 && sizeof(NodeViewCommand) == 16, "payload sizes");
static_assert(sizeof(ProjectorCommand) == 160 && sizeof(ProjectorObjectCommand) == 64, "payload sizes");
static_assert(sizeof(BonePaletteCommand) == 16400 && offsetof(BonePaletteCommand, boneCount) == 16392,
              "payload sizes");
static_assert(sizeof(VertexStreamsCommand) == 16 && sizeof(DeformedStreamsCommand) == 32, "payload sizes");
static_assert(sizeof(TransformsCommand) == 736 && offsetof(TransformsCommand, eyeView) == 80 &&
                  offsetof(TransformsCommand, projection) == 208 && offsetof(TransformsCommand, normal) == 592 &&
                  offsetof(TransformsCommand, objectVersion) == 720 &&
                  offsetof(TransformsCommand, viewVersion) == 728,
              "payload sizes");
static_assert(sizeof(ApplyPassCommand) == 16 && sizeof(LightsCommand) == 32 &&
                  offsetof(LightsCommand, lightIds) == 24,
              "payload sizes");
static_assert(sizeof(BonePaletteCommand) % 4 == 0 && sizeof(ValueParametersCommand) % 4 == 0 &&
                  sizeof(TextureCommand) % 4 == 0 && sizeof(TwoVec2Command) % 4 == 0 &&
                  sizeof(EyeMatrixCommand) % 4 == 0,
              "payload sizes are whole words");

// The payload of a command into its record; false when the payload is
// shorter than the record.
template <typename T>
bool readPayload(const u8* payload, u32 size, T* out) {
    if (payload == nullptr || size < sizeof(T)) {
        return false;
    }
    std::memcpy(static_cast<void*>(out), payload, sizeof(T));
    return true;
}

} // namespace kelvo
