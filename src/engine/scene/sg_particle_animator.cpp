/*
 * Maps 42 named settings to byte ranges of the particle settings record, so that a bone's animated
 * attributes can drive them. The table is built on first use, and attach hands its rows to the
 * base class as properties once the node proves to be an emitter. Rows hold offsets and not
 * addresses, so one registration serves whichever system the emitter binds later. The record
 * itself is looked up through the node at each copy.
 */
#include "engine/scene/sg_particle_animator.h"

#include "engine/scene/particle_settings.h"
#include "engine/scene/sg_particle_emitter.h"

namespace kelvo {

KELVO_DEFINE_TYPE(SGParticleAnimator, "SGParticleAnimator", SGCustomAnimator::typeRecord())

namespace {

// One row of the table. The offset counts bytes from the start of ParticleSettings, and extent is
// how many bytes may be reached from there, so the two together must stay inside the field or its
// key array. The emissive row has extent 12, room for three f32 values.
struct PropertySpec {
    const char* name;
    u32 offset;
    AnimPropertyKind kind;
    u32 extent;
};

// Measures the distance between two addresses in one live record, so s must be the object that
// contains field. The field may be an array element: colorCurve[4] lies four f32 values, 16 bytes,
// past colorCurve[0], which leaves colorCurve1 48 of the 64 bytes.
template <typename T>
u32 offsetIn(const ParticleSettings& s, const T& field) {
    return static_cast<u32>(reinterpret_cast<const u8*>(&field) - reinterpret_cast<const u8*>(&s));
}

// The 42 animated settings in registration order. The colour and size keys
// that have names reach to the end of their key arrays, as an element index
// of the file may address a later key.
const PropertySpec* propertySpecs() {
    static PropertySpec s_specs[SGParticleAnimator::kPropertyCount];
    // The initializer of a function-local static runs once, so later calls return the filled
    // table. A new row needs kPropertyCount raised with it; a count above the number of rows would
    // leave entries with a null name.
    static bool s_built = [] {
        // Only addresses inside the default record are used; its values play no part in the table.
        const ParticleSettings& s = defaultParticleSettings();
        constexpr AnimPropertyKind F = AnimPropertyKind::f32Value;
        constexpr AnimPropertyKind U = AnimPropertyKind::u32Value;
        constexpr AnimPropertyKind B = AnimPropertyKind::u8Value;
        const PropertySpec specs[SGParticleAnimator::kPropertyCount] = {
            {"lifeSpan", offsetIn(s, s.lifeSpan), F, 8},
            {"emitRate", offsetIn(s, s.emitRate), F, 4},
            {"emitTime", offsetIn(s, s.emitTime), F, 4},
            {"initialNumParticles", offsetIn(s, s.initialNumParticles), U, 4},
            {"maxParticles", offsetIn(s, s.maxParticles), U, 4},
            {"curvature", offsetIn(s, s.curvature), F, 4},
            {"emissive", offsetIn(s, s.emissive), F, 12},
            {"evalColorCurve", offsetIn(s, s.evalColorCurve), B, 1},
            {"colorCurve0", offsetIn(s, s.colorCurve[0]), F, 64},
            {"colorCurve1", offsetIn(s, s.colorCurve[4]), F, 48},
            {"evalSizeScaleCurve", offsetIn(s, s.evalSizeScaleCurve), B, 1},
            {"sizeScaleCurve0", offsetIn(s, s.sizeScaleCurve[0]), F, 32},
            {"sizeScaleCurve1", offsetIn(s, s.sizeScaleCurve[2]), F, 24},
            {"sizeScaleCurve2", offsetIn(s, s.sizeScaleCurve[4]), F, 16},
            {"sizeScaleCurve3", offsetIn(s, s.sizeScaleCurve[6]), F, 8},
            {"evalRotationCurve", offsetIn(s, s.evalRotationCurve), B, 1},
            {"rotationCurve", offsetIn(s, s.rotationCurve), F, 16},
            {"velocityAligned", offsetIn(s, s.velocityAligned), B, 1},
            {"initialLife", offsetIn(s, s.initialLife), F, 8},
            {"initialColor0", offsetIn(s, s.initialColor0), F, 16},
            {"initialColor1", offsetIn(s, s.initialColor1), F, 16},
            {"initialSize0", offsetIn(s, s.initialSize0), F, 8},
            {"initialSize1", offsetIn(s, s.initialSize1), F, 8},
            {"initialRotation", offsetIn(s, s.initialRotation), F, 8},
            {"initialVelocity0", offsetIn(s, s.initialVelocity0), F, 12},
            {"initialVelocity1", offsetIn(s, s.initialVelocity1), F, 12},
            {"initialSpeed", offsetIn(s, s.initialSpeed), F, 8},
            {"mass", offsetIn(s, s.mass), F, 8},
            {"drag", offsetIn(s, s.drag), F, 8},
            {"initialPos0", offsetIn(s, s.initialPos0), F, 12},
            {"initialPos1", offsetIn(s, s.initialPos1), F, 12},
            {"minRadius", offsetIn(s, s.minRadius), F, 4},
            {"maxRadius", offsetIn(s, s.maxRadius), F, 4},
            {"frameSize0", offsetIn(s, s.frameSize0), U, 4},
            {"frameSize1", offsetIn(s, s.frameSize1), U, 4},
            {"numFrames", offsetIn(s, s.numFrames), U, 4},
            {"frameRate", offsetIn(s, s.frameRate), F, 4},
            {"initialFrame0", offsetIn(s, s.initialFrame0), U, 4},
            {"initialFrame1", offsetIn(s, s.initialFrame1), U, 4},
            {"frameLoop", offsetIn(s, s.frameLoop), B, 1},
            {"worldSpace", offsetIn(s, s.worldSpace), B, 1},
            {"useLighting", offsetIn(s, s.useLighting), B, 1},
        };
        for (u32 i = 0; i < SGParticleAnimator::kPropertyCount; ++i) {
            s_specs[i] = specs[i];
        }
        return true;
    }();
    (void)s_built;
    return s_specs;
}

} // namespace

// An index of 42 or more gives null, so the names can be walked until null comes back.
const char* SGParticleAnimator::propertyName(u32 i) { return i < kPropertyCount ? propertySpecs()[i].name : nullptr; }

SGParticleEmitter* SGParticleAnimator::emitter() const {
    // Testing the type on each call is what makes the static_cast below valid.
    if (m_node == nullptr || !m_node->isA(SGParticleEmitter::typeRecord())) {
        return nullptr;
    }
    return static_cast<SGParticleEmitter*>(m_node);
}

void SGParticleAnimator::attach(SGNode* node) {
    if (node == nullptr || !node->isA(SGParticleEmitter::typeRecord())) {
        m_node = nullptr;
        return;
    }
    // attach(null) clears m_node but leaves the properties registered, so a later attach finds the
    // count at 42 and only stores the node. Without the count test, detaching and attaching again
    // would register them twice.
    const bool first = m_node == nullptr && getNumProperties() == 0;
    m_node = node;
    if (first) {
        const PropertySpec* specs = propertySpecs();
        for (u32 i = 0; i < kPropertyCount; ++i) {
            registerProperty(specs[i].name, specs[i].offset, specs[i].kind, specs[i].extent);
        }
    }
}

void* SGParticleAnimator::propertyTarget() const {
    // Without a system nothing is written, least of all the defaults.
    SGParticleEmitter* node = emitter();
    return node != nullptr ? node->boundSettings() : nullptr;
}

// The target is resolved before the call, so copyFromSet receives null while no system is bound.
void SGParticleAnimator::copyFrom(AnimationSet& set, u32 boneIndex) { copyFromSet(set, boneIndex, propertyTarget()); }

} // namespace kelvo
