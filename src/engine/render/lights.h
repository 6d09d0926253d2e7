#pragma once
// The lights of a frame: each light node adds a record in view space, and
// every draw that asks for lighting takes at most four of them, explicit
// ones first, then by priority and, inside the group that does not fit, by
// an estimate of the light's influence at the object.
//
// Render thread only.

#include "engine/core/array.h"
#include "engine/core/math.h"
#include "engine/core/types.h"

namespace kelvo {

constexpr u32 kMaxDrawLights = 4;

// Type codes of a light description.
enum LightType : u32 {
    LT_DIRECTIONAL = 0,
    LT_POINT = 1,
    LT_SPOT = 2,
    LT_AMBIENT = 3,
};

// What a light node carries (script-set fields: any float may arrive).
struct LightDescription {
    u32 type = LT_POINT;
    f32 wrap = 0.0f;
    f32 range[2] = {0.0f, 1.0f};     // full strength inside [0], none beyond [1]
    f32 spotAngle[2] = {0.0f, 0.0f}; // full inside [0], none beyond [1], radians
    f32 color[3] = {1.0f, 1.0f, 1.0f};
};

// The value block of the light uniforms.
struct LightSet {
    u32 count = 0;
    Vector4 position[kMaxDrawLights];
    Vector4 direction[kMaxDrawLights];
    Vector4 rangeSpotAngle[kMaxDrawLights];
    Vector4 color[kMaxDrawLights];
};

struct LightRecord {
    u32 id = 0;
    u32 priority = 0;
    Vector4 position;       // xyz, type code
    Vector4 direction;      // xyz (local +Z), direction code
    Vector4 rangeSpotAngle; // range first, second, cos angle first, second
    Vector4 color;          // r, g, b, wrap
};

// The frame's lights, kept in ascending priority (stable).
class LightList {
public:
    // The record of a light whose world matrix, brought into view space, is
    // viewSpace (camera view x world).
    void addLight(const LightDescription& light, const Matrix4& viewSpace, u32 id, u32 priority);
    void clear() { m_lights.resize(0); }
    u32 count() const { return m_lights.count(); }
    const LightRecord& operator[](u32 i) const { return m_lights[i]; }
    const LightRecord* findById(u32 id) const;

private:
    Array<LightRecord> m_lights;
};

// A non-negative weight of the light at a point; 0 for a light whose values
// give no number.
f32 lightInfluence(const LightRecord& light, const Vector3& point);

// At most four lights for a draw at point: the first four explicit ids that
// name a light (ids may be null), then, unless explicitOnly, whole priority
// groups while they fit and the best of the group that overflows.
void gatherLights(LightSet* out, const LightList& lights, const Vector3& point, const u32* ids, u32 idCount,
                  bool explicitOnly);

} // namespace kelvo
