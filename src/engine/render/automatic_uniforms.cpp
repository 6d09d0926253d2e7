#include "engine/render/automatic_uniforms.h"

#include "engine/core/hash.h"
#include "engine/core/hashmap.h"

#include <atomic>
#include <mutex>

namespace kelvo {

namespace {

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

std::once_flag s_tableOnce;
// Written once under the flag, read-only afterwards.
HashMap<u32>* s_table = nullptr;
std::atomic<u32> s_viewVersion{0};

void buildTable() {
    HashMap<u32>* table = new HashMap<u32>(kDefaultBucketCount);
    for (u32 id = 0; id < AU_COUNT; ++id) {
        table->insert(fnv1aHash(kNames[id]), id);
    }
    s_table = table;
}

} // namespace

void AutomaticUniforms::ensureTable() { std::call_once(s_tableOnce, buildTable); }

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

} // namespace kelvo
