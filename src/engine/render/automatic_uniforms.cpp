/*
 * Holds the values the engine feeds to shader uniforms and answers two questions for a program:
 * which id a uniform name has, and which value and version belong to that id. The name table and
 * the value block are built together on first use. Setters write into the one shared block and
 * raise the change counter of their group; getValue hands out a pointer into the block with that
 * counter, so a caller can skip what it has already sent. Within a view, setViewValues comes first
 * because it empties the projector list, then addProjector, then setProjectorObject.
 */
#include "engine/render/automatic_uniforms.h"

#include "engine/core/hash.h"
#include "engine/core/hashmap.h"
#include "engine/core/service.h"
#include "engine/core/timer.h"
#include "engine/render/camera.h"
#include "engine/render/display_device.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_target.h"
#include "engine/render/render_view.h"
#include "engine/render/shader.h"
#include "engine/scene/sg_fog.h"
#include "platform/android/input_manager.h"
#include "platform/android/sensor_manager.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

namespace kelvo {

namespace {

// The position in the list is the id: buildTable stores each index under the hash of its name, so
// the order must match AutomaticUniformId. u_time sits at index 13 and AU_TIME is 13.
constexpr const char* kNames[AU_COUNT] = {
    "u_worldMatrix",
    "u_invWorldMatrix",
    "u_viewMatrix",
    "u_invViewMatrix",
    "u_projMatrix",
    "u_invProjMatrix",
    "u_worldViewMatrix",
    "u_invWorldViewMatrix",
    "u_worldViewProjMatrix",
    "u_invWorldViewProjMatrix",
    "u_normalMatrix",
    "u_invNormalMatrix",
    "u_blendPalette",
    "u_time",
    "u_screenSize",
    "u_aspectRatio",
    "u_gamma",
    "u_invGamma",
    "u_viewIndex",
    "u_viewMid",
    "u_lightCount",
    "u_lightPosition",
    "u_lightDirection",
    "u_lightRangeSpotAngle",
    "u_lightColor",
    "u_projectorCount",
    "u_projectorViewMatrix",
    "u_projectorWVPMatrix",
    "u_projectorColor",
    "u_projectorMap",
    "u_animatedAttributeTime_PNC",
    "u_animatedAttributeTime_TC",
    "u_textureTransform",
    "u_fogColor",
    "u_fogStart",
    "u_fogEnd",
    "u_lastPass",
    "u_passId",
    "u_mouse",
    "u_sensorAccel",
    "u_sensorOrientation",
};

// The value behind every automatic id from 13 on.
struct Values {
    f32 time = 0.0f;
    f32 screenSize[2] = {0.0f, 0.0f};
    f32 aspectRatio = 0.0f;
    f32 gamma = 2.2f;
    f32 invGamma = 1.0f / 2.2f;
    i32 viewIndex = -1;
    f32 viewMid[2] = {0.0f, 0.0f};
    LightSet lights;
    ProjectorBlock projectors;
    f32 animatedTimePnc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    f32 animatedTimeTc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // Two rows of three floats per unit: 4 x 6 floats are 96 bytes, the 8 elements of 12 bytes
    // that kShapes gives for id 32.
    f32 textureTransforms[4][6] = {};
    // 1 while a unit's rows come from setTextureTransform, 0 while they are the identity.
    u8 transformed[4] = {};
    FogState fog;
    f32 passId = -1.0f;
    f32 mouse[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    f32 sensorAccel[3] = {0.0f, 0.0f, 0.0f};
    f32 sensorOrientation[9] = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
};

// One counter for each group of values that changes together, so new fog does not make the lights
// look changed. kProjectorObject stands apart from kProjector because the combined matrices change
// with the drawn object while colours and maps stay. Values outside these groups are versioned by
// s_viewVersion.
enum Counter : u32 { kLight, kProjector, kProjectorObject, kTexture, kFog, kPass, kGlobal, kCounterCount };

std::once_flag s_tableOnce;
// Written once under the flag, read-only afterwards.
HashMap<u32>* s_table = nullptr;
// Counts changes and orders no other memory, so relaxed access is enough.
std::atomic<u32> s_viewVersion{0};
// Render thread only, like the values.
u32 s_counters[kCounterCount] = {};
Values* s_values = nullptr;
HashMap<TextureGL*>* s_globalTextures = nullptr;
bool s_hasGlobalTextures = false;

const f32 kIdentityRows[6] = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};

// The kind and size each id's value has: what a parameter must fit.
constexpr AutomaticValueShape kShapes[AU_COUNT] = {
    {SPK_FLOAT, 64, 1}, {SPK_FLOAT, 64, 1}, {SPK_FLOAT, 64, 1}, {SPK_FLOAT, 64, 1}, {SPK_FLOAT, 64, 1},
    {SPK_FLOAT, 64, 1}, {SPK_FLOAT, 64, 1}, {SPK_FLOAT, 64, 1}, {SPK_FLOAT, 64, 1}, {SPK_FLOAT, 64, 1},
    {SPK_FLOAT, 64, 1}, {SPK_FLOAT, 64, 1}, {SPK_FLOAT, 64, 256},
    {SPK_FLOAT, 4, 1},         // 13 time
    {SPK_FLOAT, 8, 1},         // 14 screen size
    {SPK_FLOAT, 4, 1},         // 15 aspect
    {SPK_FLOAT, 4, 1},         // 16 gamma
    {SPK_FLOAT, 4, 1},         // 17 inverse gamma
    {SPK_INT, 4, 1},           // 18 view index
    {SPK_FLOAT, 8, 1},         // 19 view mid
    {SPK_INT, 4, 1},           // 20 light count
    {SPK_FLOAT, 16, 4},        // 21 light position
    {SPK_FLOAT, 16, 4},        // 22 light direction
    {SPK_FLOAT, 16, 4},        // 23 range and spot angle
    {SPK_FLOAT, 16, 4},        // 24 light colour
    {SPK_INT, 4, 1},           // 25 projector count
    {SPK_FLOAT, 64, 4},        // 26 projector view
    {SPK_FLOAT, 64, 4},        // 27 projector world-view-projection
    {SPK_FLOAT, 16, 4},        // 28 projector colour
    {SPK_SAMPLER_2D, 0, 4},    // 29 projector map
    {SPK_FLOAT, 16, 1},        // 30
    {SPK_FLOAT, 16, 1},        // 31
    {SPK_FLOAT, 12, 8},        // 32 texture transforms: 2 rows x 4 units
    {SPK_FLOAT, 16, 1},        // 33 fog colour
    {SPK_FLOAT, 4, 1},         // 34 fog start
    {SPK_FLOAT, 4, 1},         // 35 fog end
    {SPK_FLOAT, 0, 0},         // 36 last pass: no value
    {SPK_FLOAT, 4, 1},         // 37 pass id
    {SPK_FLOAT, 16, 1},        // 38 mouse
    {SPK_FLOAT, 12, 1},        // 39 sensor acceleration
    {SPK_FLOAT, 12, 3},        // 40 sensor orientation, rows as vec3 name[3]
};

void initValues(Values* v) {
    *v = Values();
    // A default Values has all-zero rows, which would map every texture coordinate to (0, 0).
    for (f32* rows : v->textureTransforms) {
        std::memcpy(rows, kIdentityRows, sizeof(kIdentityRows));
    }
}

// Runs only under s_tableOnce. The values are created here too, which is why values() can
// dereference s_values right after ensureTable.
void buildTable() {
    HashMap<u32>* table = new HashMap<u32>(kDefaultBucketCount);
    for (u32 id = 0; id < AU_COUNT; ++id) {
        table->insert(fnv1aHash(kNames[id]), id);
    }
    s_values = new Values();
    initValues(s_values);
    s_table = table;
}

Values& values() {
    AutomaticUniforms::ensureTable();
    return *s_values;
}

u32 bump(Counter c) { return ++s_counters[c]; }

// Looks a service up by the hash of T's type record. The cast is unchecked, so the entry under
// that hash must really be a T; callers have to test for null.
template <typename T>
T* findService() {
    return static_cast<T*>(ServiceRegistry::find(T::typeRecord()->hash()));
}

} // namespace

void AutomaticUniforms::ensureTable() { std::call_once(s_tableOnce, buildTable); }

// Matches on the hash alone. A miss leaves id untouched, and a null id makes the call a plain
// membership test.
bool AutomaticUniforms::findIdByHash(u32 nameHash, u32* id) {
    ensureTable();
    const u32* found = s_table->findValue(nameHash);
    if (found == nullptr) {
        return false;
    }
    if (id != nullptr) {
        *id = *found;
    }
    return true;
}

bool AutomaticUniforms::findId(const char* name, u32* id) {
    return name != nullptr && findIdByHash(fnv1aHash(name), id);
}

const char* AutomaticUniforms::name(u32 id) { return id < AU_COUNT ? kNames[id] : nullptr; }

u32 AutomaticUniforms::viewVersion() { return s_viewVersion.load(std::memory_order_relaxed); }

void AutomaticUniforms::bumpViewVersion() { s_viewVersion.fetch_add(1, std::memory_order_relaxed); }

// Ids 0 to 12 have no value in this block, so they answer null although kShapes has rows for them;
// those rows keep the index equal to the id.
const AutomaticValueShape* AutomaticUniforms::valueShape(u32 id) {
    if (id < AU_TIME || id >= AU_COUNT || id == AU_LAST_PASS) {
        return nullptr;
    }
    return &kShapes[id];
}

// The pointer leads into the shared block: it stays valid, but its contents change with the next
// setter. An id without a case returns null and leaves version as it was. What the pointer means
// depends on the id: floats, integers or, for AU_PROJECTOR_MAP, a SamplerBlock.
const void* AutomaticUniforms::getValue(u32 id, u32* version) {
    Values& v = values();
    const void* value = nullptr;
    u32 counter = viewVersion();
    switch (id) {
    case AU_TIME: value = &v.time; break;
    case AU_SCREEN_SIZE: value = v.screenSize; break;
    case AU_ASPECT_RATIO: value = &v.aspectRatio; break;
    case AU_GAMMA: value = &v.gamma; break;
    case AU_INV_GAMMA: value = &v.invGamma; break;
    case AU_VIEW_INDEX: value = &v.viewIndex; break;
    case AU_VIEW_MID: value = v.viewMid; break;
    case AU_LIGHT_COUNT: value = &v.lights.count; counter = s_counters[kLight]; break;
    case AU_LIGHT_POSITION: value = v.lights.position; counter = s_counters[kLight]; break;
    case AU_LIGHT_DIRECTION: value = v.lights.direction; counter = s_counters[kLight]; break;
    case AU_LIGHT_RANGE_SPOT_ANGLE: value = v.lights.rangeSpotAngle; counter = s_counters[kLight]; break;
    case AU_LIGHT_COLOR: value = v.lights.color; counter = s_counters[kLight]; break;
    case AU_PROJECTOR_COUNT: value = &v.projectors.count; counter = s_counters[kProjector]; break;
    case AU_PROJECTOR_VIEW_MATRIX: value = v.projectors.view; counter = s_counters[kProjector]; break;
    // Follows kProjectorObject, which addProjector does not raise: new matrices show up only after
    // setProjectorObject.
    case AU_PROJECTOR_WVP_MATRIX:
        value = v.projectors.worldViewProjection;
        counter = s_counters[kProjectorObject];
        break;
    case AU_PROJECTOR_COLOR: value = v.projectors.color; counter = s_counters[kProjector]; break;
    case AU_PROJECTOR_MAP: value = &v.projectors.samplers; counter = s_counters[kProjector]; break;
    case AU_ANIMATED_ATTRIBUTE_TIME_PNC: value = v.animatedTimePnc; counter = s_counters[kTexture]; break;
    case AU_ANIMATED_ATTRIBUTE_TIME_TC: value = v.animatedTimeTc; counter = s_counters[kTexture]; break;
    case AU_TEXTURE_TRANSFORM: value = v.textureTransforms; counter = s_counters[kTexture]; break;
    case AU_FOG_COLOR: value = v.fog.color; counter = s_counters[kFog]; break;
    case AU_FOG_START: value = &v.fog.start; counter = s_counters[kFog]; break;
    case AU_FOG_END: value = &v.fog.end; counter = s_counters[kFog]; break;
    case AU_PASS_ID: value = &v.passId; counter = s_counters[kPass]; break;
    case AU_MOUSE: value = v.mouse; break;
    case AU_SENSOR_ACCEL: value = v.sensorAccel; break;
    case AU_SENSOR_ORIENTATION: value = v.sensorOrientation; break;
    default: return nullptr;
    }
    if (version != nullptr) {
        *version = counter;
    }
    return value;
}

// Raises the view counter even when no number changed, so the per-view uniforms count as new after
// each call. A null view changes nothing. Missing services are tolerated: time falls to 0, while
// pointer and sensor values keep what an earlier call stored.
void AutomaticUniforms::setViewValues(RenderView* view) {
    Values& v = values();
    if (view == nullptr) {
        return;
    }
    RenderRect size = view->getViewport();
    StereoViewCamera* stereo = view->getStereoCamera();
    // In a stereo mode each eye has its own viewport, and size and aspect come from that one: two
    // eyes side by side on 1600 x 800 get 800 x 800 each, so the aspect is 1 and not 2.
    if (stereo != nullptr && stereo->mode() != 0) {
        size = view->getEyeIndex() == 0 ? stereo->getLeftViewport() : stereo->getRightViewport();
    }
    const f32 width = static_cast<f32>(size.width);
    const f32 height = static_cast<f32>(size.height);
    v.screenSize[0] = width;
    v.screenSize[1] = height;
    v.aspectRatio = height != 0.0f ? width / height : 0.0f;
    // Projectors do not carry over to the next view and must be added again after this call. The
    // counter moves only if there were some to drop.
    if (v.projectors.count != 0) {
        v.projectors.count = 0;
        v.projectors.samplers.count = 0;
        bump(kProjector);
    }
    GlobalTime* time = findService<GlobalTime>();
    v.time = time != nullptr ? time->mainTimer()->seconds() : 0.0f;
    v.gamma = 2.2f;
    v.invGamma = 1.0f / 2.2f;
    v.viewIndex = view->getEyeIndex();
    RenderManager* manager = findRenderManager();
    DisplayDevice* display = manager != nullptr ? manager->getCurrentDisplay() : nullptr;
    const Vector2 mid = display != nullptr ? display->getLensCenter(view->getEyeIndex()) : Vector2{};
    v.viewMid[0] = mid.x;
    v.viewMid[1] = mid.y;
    InputManager* input = findService<InputManager>();
    if (input != nullptr) {
        f32 x = 0.0f;
        f32 y = 0.0f;
        input->getMousePosition(&x, &y);
        // Maps 0..width to -1..1 and flips y so that up is positive: at 800 x 600 the point (600,
        // 150) gives x = 1200 / 800 - 1 = 0.5 and y = -300 / 600 + 1 = 0.5.
        v.mouse[0] = width != 0.0f ? 2.0f * x / width - 1.0f : 0.0f;
        v.mouse[1] = height != 0.0f ? -2.0f * y / height + 1.0f : 0.0f;
        v.mouse[2] = input->getMouseButton(0) != 0 ? 1.0f : 0.0f;
        v.mouse[3] = input->getMouseButton(2) != 0 ? 1.0f : 0.0f;
    }
    SensorManager* sensors = findService<SensorManager>();
    if (sensors != nullptr) {
        if (sensors->getSensorFusionEnabled()) {
            Matrix4 rotation;
            quatToMatrix4(sensors->getSensorFusionOrientation(), &rotation);
            // Takes the upper left 3 x 3 of the 4 x 4 rotation: row 1, column 2 is read from index
            // 6 and stored at 5.
            for (u32 row = 0; row < 3; ++row) {
                for (u32 column = 0; column < 3; ++column) {
                    v.sensorOrientation[row * 3 + column] = rotation[row * 4 + column];
                }
            }
        }
        if (sensors->isActive(kSensorAcceleration)) {
            const SensorSample* sample = sensors->getSample(kSensorAcceleration);
            if (sample != nullptr) {
                std::memcpy(v.sensorAccel, sample->values, sizeof(v.sensorAccel));
            }
        }
    }
    bumpViewVersion();
}

// Replaces the size and aspect from setViewValues, whose next call puts the viewport's size back.
// The size shares the view counter, so time and pointer count as changed too.
void AutomaticUniforms::setTargetSize(const RenderTarget* target) {
    Values& v = values();
    if (target == nullptr) {
        return;
    }
    const f32 width = static_cast<f32>(target->getWidth());
    const f32 height = static_cast<f32>(target->getHeight());
    v.screenSize[0] = width;
    v.screenSize[1] = height;
    v.aspectRatio = height != 0.0f ? width / height : 0.0f;
    bumpViewVersion();
}

void AutomaticUniforms::setFog(const FogState& fog) {
    values().fog = fog;
    bump(kFog);
}

void AutomaticUniforms::fogFromNode(FogState* out, const SGFog& node) { fogFromNode(out, node.description()); }

// Only fills out; the fog reaches the uniforms when the result is passed to setFog.
void AutomaticUniforms::fogFromNode(FogState* out, const FogDescription& node) {
    if (out == nullptr) {
        return;
    }
    out->color[0] = node.color[0];
    out->color[1] = node.color[1];
    out->color[2] = node.color[2];
    out->color[3] = 1.0f;
    out->start = node.start;
    out->end = node.end;
}

void AutomaticUniforms::setPassId(f32 id) {
    values().passId = id;
    bump(kPass);
}

// Lights beyond kMaxDrawLights are dropped. Slots past the count are zeroed because the arrays are
// handed out whole: going from three lights to one would otherwise leave two old lights in slots 1
// and 2.
void AutomaticUniforms::setLights(const LightSet& lights) {
    LightSet& target = values().lights;
    const u32 count = lights.count < kMaxDrawLights ? lights.count : kMaxDrawLights;
    target.count = count;
    for (u32 i = 0; i < kMaxDrawLights; ++i) {
        if (i < count) {
            target.position[i] = lights.position[i];
            target.direction[i] = lights.direction[i];
            target.rangeSpotAngle[i] = lights.rangeSpotAngle[i];
            target.color[i] = lights.color[i];
        } else {
            target.position[i] = Vector4{};
            target.direction[i] = Vector4{};
            target.rangeSpotAngle[i] = Vector4{};
            target.color[i] = Vector4{};
        }
    }
    bump(kLight);
}

// Fills the next free slot. p.count and p.samplers.count must stay equal, since one goes out as
// the projector count and the other with the maps. The slot's worldViewProjection holds old data
// until setProjectorObject runs.
void AutomaticUniforms::addProjector(const Vector4& color, const Matrix4& view, const Matrix4& projection,
                                     TextureGL* texture, u32 samplerState) {
    ProjectorBlock& p = values().projectors;
    if (p.count >= 4) {
        return;
    }
    const u32 i = p.count;
    p.color[i] = color;
    p.view[i] = view;
    p.projection[i] = projection;
    p.samplers.textures[i] = texture;
    p.samplers.samplerStates[i] = samplerState;
    p.count = i + 1;
    p.samplers.count = i + 1;
    bump(kProjector);
}

// Builds projection x view x world for each projector in use, so it has to run again for each
// object with another world matrix.
void AutomaticUniforms::setProjectorObject(const Matrix4& world) {
    ProjectorBlock& p = values().projectors;
    if (p.count > 4) {
        p.count = 4;
    }
    for (u32 i = 0; i < p.count; ++i) {
        // mat4Multiply(out, a, b) gives b x a.
        Matrix4 viewWorld;
        mat4Multiply(&viewWorld, world, p.view[i]);
        mat4Multiply(&p.worldViewProjection[i], viewWorld, p.projection[i]);
    }
    bump(kProjectorObject);
}

// Scales, then rotates by a in radians, then offsets: u' = su * c * u + sv * s * v + ou and v' =
// -su * s * u + sv * c * v + ov. With su = 2, sv = 1 and a quarter turn, (u, v) goes to about (v +
// ou, -2u + ov). Units past 3 are ignored.
void AutomaticUniforms::setTextureTransform(u32 unit, f32 su, f32 sv, f32 ou, f32 ov, f32 a) {
    if (unit >= 4) {
        return;
    }
    Values& v = values();
    const f32 c = std::cos(a);
    const f32 s = std::sin(a);
    f32* rows = v.textureTransforms[unit];
    rows[0] = su * c;
    rows[1] = sv * s;
    rows[2] = ou;
    rows[3] = -su * s;
    rows[4] = sv * c;
    rows[5] = ov;
    v.transformed[unit] = 1;
    bump(kTexture);
}

void AutomaticUniforms::resetTextureTransform(u32 unit) {
    if (unit >= 4) {
        return;
    }
    Values& v = values();
    // The rows are already the identity, and leaving the counter alone spares an upload.
    if (v.transformed[unit] == 0) {
        return;
    }
    v.transformed[unit] = 0;
    std::memcpy(v.textureTransforms[unit], kIdentityRows, sizeof(kIdentityRows));
    bump(kTexture);
}

const f32* AutomaticUniforms::textureTransform(u32 unit) {
    return unit < 4 ? values().textureTransforms[unit] : nullptr;
}

// The map keeps a plain pointer and nothing here frees it, so the texture must live until its
// entry is gone.
void AutomaticUniforms::setGlobalTexture(u32 nameHash, TextureGL* texture) {
    ensureTable();
    if (s_globalTextures == nullptr) {
        s_globalTextures = new HashMap<TextureGL*>(kDefaultBucketCount);
    }
    s_globalTextures->insert(nameHash, texture);
    s_hasGlobalTextures = true;
}

void AutomaticUniforms::clearGlobalTextures() {
    if (s_globalTextures != nullptr) {
        s_globalTextures->initBuckets(kDefaultBucketCount);
    }
    s_hasGlobalTextures = false;
}

bool AutomaticUniforms::hasGlobalTextures() { return s_hasGlobalTextures; }

// Raises kGlobal only when the caller asks for a version and the name is found.
TextureGL* AutomaticUniforms::findGlobalTexture(u32 nameHash, u32* version) {
    if (!s_hasGlobalTextures || s_globalTextures == nullptr) {
        return nullptr;
    }
    TextureGL* const* found = s_globalTextures->findValue(nameHash);
    if (found == nullptr) {
        return nullptr;
    }
    if (version != nullptr) {
        *version = bump(kGlobal);
    }
    return *found;
}

// Overwrites the block in place, so pointers from getValue stay valid and read the defaults.
void AutomaticUniforms::resetValues() {
    initValues(&values());
    clearGlobalTextures();
    // Counters move on rather than back, so no program mistakes a new value
    // for one it sent.
    for (u32 i = 0; i < kCounterCount; ++i) {
        bump(static_cast<Counter>(i));
    }
    bumpViewVersion();
}

} // namespace kelvo
