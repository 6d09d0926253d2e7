/*
 * Stores fog settings, lets an animator change them and copies them into the render manager's fog
 * state. A fog and the atmospherics node that lists it point at each other, and addFog, removeFog
 * and both destructors keep the two sides in step. The animator writes directly into the fog's
 * field record, so the next render of the atmospherics node takes the animated values.
 */
#include "engine/scene/sg_fog.h"

#include "engine/render/render_manager.h"

#include <cstddef>

namespace kelvo {

KELVO_DEFINE_TYPE(SGFog, "SGFog", SGTransform::typeRecord())
KELVO_DEFINE_TYPE(SGAtmospherics, "SGAtmospherics", SGTransform::typeRecord())
KELVO_DEFINE_TYPE(SGFogAnimator, "SGFogAnimator", SGCustomAnimator::typeRecord())

SGFog::SGFog() { addComponent(new SGFogAnimator()); }

SGFog::~SGFog() {
    if (m_atmospherics != nullptr) {
        m_atmospherics->removeFog(this);
    }
}

SGFog* SGFog::cast(SGNode* node) {
    return node != nullptr && node->isA(typeRecord()) ? static_cast<SGFog*>(node) : nullptr;
}

void SGFog::setFogColor(f32 r, f32 g, f32 b) {
    m_fields.fogColor[0] = r;
    m_fields.fogColor[1] = g;
    m_fields.fogColor[2] = b;
}

FogDescription SGFog::description() const {
    FogDescription d;
    d.color[0] = m_fields.fogColor[0];
    d.color[1] = m_fields.fogColor[1];
    d.color[2] = m_fields.fogColor[2];
    d.start = m_fields.fogStart;
    d.end = m_fields.fogEnd;
    return d;
}

// Built on the first call from the member initialisers of FogFields, the same ones a new SGFog
// starts with, so the two sets of defaults cannot drift apart.
const FogFields& SGFog::defaultFog() {
    static const FogFields s_default;
    return s_default;
}

SGAtmospherics::~SGAtmospherics() {
    for (SGFog* fog : m_fogs) {
        if (fog->m_atmospherics == this) {
            fog->m_atmospherics = nullptr;
        }
    }
}

SGAtmospherics* SGAtmospherics::cast(SGNode* node) {
    return node != nullptr && node->isA(typeRecord()) ? static_cast<SGAtmospherics*>(node) : nullptr;
}

void SGAtmospherics::addFog(SGFog* fog) {
    if (fog == nullptr) {
        return;
    }
    // The old node has to be told while the back pointer still names it; once that is overwritten
    // below, its list would keep an entry nobody removes.
    if (fog->m_atmospherics != nullptr && fog->m_atmospherics != this) {
        fog->m_atmospherics->removeFog(fog);
    }
    // A fog this node already lists gets a second entry, which can change the winner: A, B and
    // then A again leaves A's values last.
    m_fogs.pushBack(fog);
    fog->m_atmospherics = this;
}

void SGAtmospherics::removeFog(SGFog* fog) {
    bool found = false;
    // Going backwards means a removal shifts only entries already visited: from A, B, A index 2
    // goes first, then index 0. An empty list never enters the loop.
    for (u32 i = m_fogs.count(); i-- > 0;) {
        if (m_fogs[i] == fog) {
            m_fogs.removeAt(i);
            found = true;
        }
    }
    // The fog is dereferenced only once it was found, so null, which addFog never lists, changes
    // nothing.
    if (found && fog->m_atmospherics == this) {
        fog->m_atmospherics = nullptr;
    }
}

void SGAtmospherics::renderNode(RenderView* view, u32 flags) {
    RenderManager* manager = findRenderManager();
    if (manager != nullptr) {
        // The defaults are written out so that values from an earlier fog do not stay in force.
        if (m_fogs.count() == 0) {
            const FogFields& d = SGFog::defaultFog();
            FogDescription fog;
            fog.color[0] = d.fogColor[0];
            fog.color[1] = d.fogColor[1];
            fog.color[2] = d.fogColor[2];
            fog.start = d.fogStart;
            fog.end = d.fogEnd;
            AutomaticUniforms::fogFromNode(&manager->fog(), fog);
        }
        for (SGFog* fog : m_fogs) {
            AutomaticUniforms::fogFromNode(&manager->fog(), *fog);
        }
    }
    // Reached without a render manager too, so the transform's own render does not depend on the
    // fog state.
    SGTransform::renderNode(view, flags);
}

void SGFogAnimator::attach(SGNode* node) {
    if (node == nullptr || !node->isA(SGFog::typeRecord())) {
        m_node = nullptr;
        return;
    }
    // Detaching clears m_node but keeps the table, so a later attach finds four properties and
    // does not add them again.
    const bool first = m_node == nullptr && getNumProperties() == 0;
    m_node = node;
    if (first) {
        registerProperty("fogType", offsetof(FogFields, fogType), AnimPropertyKind::u32Value, sizeof(u32));
        registerProperty("fogColor", offsetof(FogFields, fogColor), AnimPropertyKind::f32Value,
                         sizeof(FogFields::fogColor));
        registerProperty("fogStart", offsetof(FogFields, fogStart), AnimPropertyKind::f32Value, sizeof(f32));
        registerProperty("fogEnd", offsetof(FogFields, fogEnd), AnimPropertyKind::f32Value, sizeof(f32));
    }
}

// Must return the record that the offsets in attach are taken from. Null, for an unbound animator,
// makes copyFromSet return at once.
void* SGFogAnimator::propertyTarget() const {
    SGFog* fog = SGFog::cast(m_node);
    return fog != nullptr ? &fog->fields() : nullptr;
}

} // namespace kelvo
