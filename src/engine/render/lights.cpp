/*
 * Keeps lights in priority order and picks a bounded set of them for a point. addLight turns a
 * description and a matrix into a record whose position and direction carry type codes in w, and
 * lightInfluence uses those codes as blend weights. gatherLights takes explicitly named lights
 * first, then fills the free places by priority, and ranks by influence only the group that does
 * not fit. The list has to stay sorted for this, since groups are found as runs of equal priority.
 */
#include "engine/render/lights.h"

#include <algorithm>
#include <cmath>

namespace kelvo {

namespace {

Vector3 normalised(Vector3 v) {
    const f32 length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    // The negated test also catches a NaN length. A zero, NaN or infinite length gives the zero
    // vector instead of a division that would spread NaN.
    if (!(length > 0.0f) || !std::isfinite(length)) {
        return Vector3{0.0f, 0.0f, 0.0f};
    }
    return Vector3{v.x / length, v.y / length, v.z / length};
}

f32 clamp01(f32 v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// lightInfluence reads these codes as numbers. The position code, capped at 1, weighs the vector
// to the light against the light's own axis; a direction code of 1 switches the angle term off.
// Only a spot has position code 3, which the cone test looks for.
void typeCodes(u32 type, f32* positionCode, f32* directionCode) {
    switch (type) {
    case LT_POINT:
        *positionCode = 2.0f;
        *directionCode = 0.0f;
        break;
    case LT_SPOT:
        *positionCode = 3.0f;
        *directionCode = 0.0f;
        break;
    case LT_AMBIENT:
        *positionCode = 1.0f;
        *directionCode = 1.0f;
        break;
    default:
        *positionCode = 0.0f;
        *directionCode = 0.0f;
        break;
    }
}

bool inSet(const LightSet& set, const u32* chosen, u32 id) {
    for (u32 i = 0; i < set.count; ++i) {
        if (chosen[i] == id) {
            return true;
        }
    }
    return false;
}

// Does not check for room: callers make sure count is below kMaxDrawLights. chosen gets the id at
// the same index, which is what inSet searches.
void addToSet(LightSet* set, u32* chosen, const LightRecord& light) {
    const u32 i = set->count++;
    chosen[i] = light.id;
    set->position[i] = light.position;
    set->direction[i] = light.direction;
    set->rangeSpotAngle[i] = light.rangeSpotAngle;
    set->color[i] = light.color;
}

} // namespace

void LightList::addLight(const LightDescription& light, const Matrix4& m, u32 id, u32 priority) {
    LightRecord record;
    record.id = id;
    record.priority = priority;
    f32 positionCode = 0.0f;
    f32 directionCode = 0.0f;
    typeCodes(light.type, &positionCode, &directionCode);
    // The translation is read from elements 3, 7 and 11. The axis is the third column, normalised
    // because the matrix may be scaled.
    record.position = Vector4{m[3], m[7], m[11], positionCode};
    const Vector3 axis = normalised(Vector3{m[2], m[6], m[10]});
    record.direction = Vector4{axis.x, axis.y, axis.z, directionCode};
    // Storing cosines lets lightInfluence compare them directly with a dot product. The angles are
    // in radians, as std::cos expects.
    record.rangeSpotAngle =
        Vector4{light.range[0], light.range[1], std::cos(light.spotAngle[0]), std::cos(light.spotAngle[1])};
    record.color = Vector4{light.color[0], light.color[1], light.color[2], light.wrap};
    m_lights.pushBack(record);
    // Lower numbers come first, and the stable sort keeps the order of adding among equals. Adding
    // may move records, so a pointer from findById holds only until the next addLight.
    std::stable_sort(m_lights.begin(), m_lights.end(),
                     [](const LightRecord& a, const LightRecord& b) { return a.priority < b.priority; });
}

const LightRecord* LightList::findById(u32 id) const {
    for (const LightRecord& light : m_lights) {
        if (light.id == id) {
            return &light;
        }
    }
    return nullptr;
}

f32 lightInfluence(const LightRecord& light, const Vector3& point) {
    const Vector3 toLight{light.position.x - point.x, light.position.y - point.y, light.position.z - point.z};
    const Vector3 d = normalised(toLight);
    // t is 1 for point, spot and ambient lights, so w becomes the vector to the light. For other
    // types t is 0 and w is the stored axis, so distance is the length of that axis.
    const f32 t = std::fmin(light.position.w, 1.0f);
    Vector3 w{t * toLight.x + (1.0f - t) * light.direction.x, t * toLight.y + (1.0f - t) * light.direction.y,
              t * toLight.z + (1.0f - t) * light.direction.z};
    const f32 distance = std::sqrt(w.x * w.x + w.y * w.y + w.z * w.z);
    w = normalised(w);
    // Linear falloff: near 10, far 20 and distance 15 give (20 - 15) / (20 - 10) = 0.5.
    const f32 nearRange = light.rangeSpotAngle.x;
    const f32 farRange = light.rangeSpotAngle.y;
    // Equal ranges (or angles) would divide by zero: a hard edge instead.
    f32 attenuation = farRange != nearRange ? clamp01((farRange - distance) / (farRange - nearRange))
                                            : (distance <= nearRange ? 1.0f : 0.0f);
    if (light.position.w == 3.0f) {
        const f32 cosine = light.direction.x * w.x + light.direction.y * w.y + light.direction.z * w.z;
        // A smooth step across the cone edge: with cosines 0.9 and 0.5 and a measured 0.6, s is
        // 0.1 / 0.4 = 0.25 and the factor 0.0625 * 2.5 = 0.15625.
        const f32 cosFirst = light.rangeSpotAngle.z;
        const f32 cosSecond = light.rangeSpotAngle.w;
        const f32 s = cosFirst != cosSecond ? clamp01((cosine - cosSecond) / (cosFirst - cosSecond))
                                            : (cosine >= cosFirst ? 1.0f : 0.0f);
        attenuation *= s * s * (3.0f - 2.0f * s);
    }
    // Reduces the colour to one brightness; the weights add up to 1.
    attenuation *= 0.3f * light.color.x + 0.59f * light.color.y + 0.11f * light.color.z;
    const f32 k = light.direction.w;
    const f32 result = attenuation * ((1.0f - k) * (d.x * w.x + d.y * w.y + d.z * w.z) + k);
    // Values no number comes from rank as no influence, so the ranking sort
    // always compares numbers.
    return std::isnan(result) ? 0.0f : result;
}

void gatherLights(LightSet* out, const LightList& lights, const Vector3& point, const u32* ids, u32 idCount,
                  bool explicitOnly) {
    LightSet set;
    u32 chosen[kMaxDrawLights] = {};
    if (ids != nullptr) {
        // The cut comes before the lookup, so unknown and repeated ids use up some of the entries
        // that are looked at.
        const u32 n = idCount < kMaxDrawLights ? idCount : kMaxDrawLights;
        for (u32 i = 0; i < n && set.count < kMaxDrawLights; ++i) {
            const LightRecord* light = lights.findById(ids[i]);
            if (light != nullptr && !inSet(set, chosen, light->id)) {
                addToSet(&set, chosen, *light);
            }
        }
    }
    const u32 total = lights.count();
    if (!explicitOnly && total != 0 && set.count < kMaxDrawLights) {
        // With room for the whole list no ranking is needed.
        if (total < kMaxDrawLights - set.count) {
            for (u32 i = 0; i < total; ++i) {
                if (!inSet(set, chosen, lights[i].id)) {
                    addToSet(&set, chosen, lights[i]);
                }
            }
        } else {
            u32 start = 0;
            while (start < total && set.count < kMaxDrawLights) {
                u32 end = start;
                while (end < total && lights[end].priority == lights[start].priority) {
                    ++end;
                }
                struct Candidate {
                    const LightRecord* light;
                    f32 influence;
                };
                Array<Candidate> large;
                u32 groupCount = 0;
                for (u32 i = start; i < end; ++i) {
                    if (inSet(set, chosen, lights[i].id)) {
                        continue;
                    }
                    large.pushBack(Candidate{&lights[i], 0.0f});
                    ++groupCount;
                }
                // With 3 places free, a group of 2 goes in whole and the next group competes for
                // the 1 place left.
                const u32 free = kMaxDrawLights - set.count;
                if (groupCount <= free) {
                    // A group made only of explicit lights adds nothing; the
                    // next priority still gets its turn.
                    for (u32 i = 0; i < groupCount; ++i) {
                        addToSet(&set, chosen, *large[i].light);
                    }
                    start = end;
                    continue;
                }
                // Influence is worked out only here, for the one group that overflows.
                for (Candidate& c : large) {
                    c.influence = lightInfluence(*c.light, point);
                }
                // Strongest first; ties keep list order, so equal lights are chosen the same way
                // on each call.
                std::stable_sort(large.begin(), large.end(),
                                 [](const Candidate& a, const Candidate& b) { return a.influence > b.influence; });
                for (u32 i = 0; i < large.count() && set.count < kMaxDrawLights; ++i) {
                    addToSet(&set, chosen, *large[i].light);
                }
                // The group had more lights than free places, so the set is now full and later
                // priorities get none.
                break;
            }
        }
    }
    *out = set;
}

} // namespace kelvo
