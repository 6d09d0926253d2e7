#pragma once
// Fog: SGFog nodes carry fog settings, an SGAtmospherics node gathers them
// into the render manager's fog state when it renders (the last of its list
// wins; the default fog's values without one). Each fog knows the
// atmospherics node that lists it, so whichever of the two goes first, the
// list never keeps a pointer to a destroyed fog.

#include "engine/core/array.h"
#include "engine/render/automatic_uniforms.h"
#include "engine/scene/sg_custom_animator.h"
#include "engine/scene/sg_node.h"

namespace kelvo {

class SGAtmospherics;

// The animated fields, in one record the animator's offsets count from.
struct FogFields {
    u32 fogType = 0;
    f32 fogColor[3] = {0.0f, 0.0f, 0.0f};
    f32 fogStart = 10000.0f;
    f32 fogEnd = 10000.0f;
};

class SGFog : public SGTransform {
public:
    KELVO_DECLARE_TYPE();

    // Type 0, colour (0, 0, 0), start and end 10000; the fog animator attached.
    SGFog();
    // Leaves the atmospherics node that lists it.
    ~SGFog() override;

    static SGFog* cast(SGNode* node);

    FogFields& fields() { return m_fields; }
    const FogFields& fields() const { return m_fields; }
    void setFogType(u32 type) { m_fields.fogType = type; }
    void setFogColor(f32 r, f32 g, f32 b);
    void setFogStart(f32 start) { m_fields.fogStart = start; }
    void setFogEnd(f32 end) { m_fields.fogEnd = end; }
    // Colour, start and end, as the renderer takes them.
    FogDescription description() const;

    // The atmospherics node that lists this fog, or null.
    SGAtmospherics* atmospherics() const { return m_atmospherics; }

    // The values of a fog before any is set, used by atmospherics nodes that
    // list none; it lives for the whole process.
    static const FogFields& defaultFog();

private:
    friend class SGAtmospherics;
    FogFields m_fields;
    SGAtmospherics* m_atmospherics = nullptr; // not owning
};

class SGAtmospherics : public SGTransform {
public:
    KELVO_DECLARE_TYPE();

    SGAtmospherics() = default;
    // Its fogs forget it.
    ~SGAtmospherics() override;

    static SGAtmospherics* cast(SGNode* node);

    // Appends; a fog listed by another atmospherics node leaves that one
    // first (a fog has one atmospherics node). Null is ignored.
    void addFog(SGFog* fog);
    // Every entry of that fog.
    void removeFog(SGFog* fog);
    const Array<SGFog*>& fogs() const { return m_fogs; }

    // The fogs' values in order into the render manager's fog state (the
    // default fog's without one), then the transform's render.
    void renderNode(RenderView* view, u32 flags) override;

private:
    Array<SGFog*> m_fogs; // not owning, in insertion order
};

// "fogType", "fogColor", "fogStart", "fogEnd" of a fog at an animated bone.
class SGFogAnimator : public SGCustomAnimator {
public:
    KELVO_DECLARE_TYPE();

    SGFogAnimator() = default;
    void attach(SGNode* node) override;
    void* propertyTarget() const override;
};

} // namespace kelvo
