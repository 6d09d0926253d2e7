#pragma once
// One place to render a scene into. So far only what the scene's render pass
// reads: the layer flags, the camera and stereo camera, the eye and pass
// indices and the material overrides. Targets, clears, post effects and the
// final blit come with the render manager's views.

#include "engine/core/string.h"
#include "engine/core/types.h"
#include "engine/render/render_device.h"

namespace kelvo {

class Camera;
class Material;
class RenderDevice;
class StereoViewCamera;

class RenderView {
public:
    RenderView() = default;
    RenderView(RenderDevice* device, const char* name);
    // Deletes the stereo camera when the view made it, and the override copy.
    ~RenderView();

    RenderDevice* device() const { return m_device; }
    const char* getName() const { return m_name.text(); }

    // Layer mask: nodes draw into the view only when they share a bit with it.
    u32 getFlags() const { return m_flags; }
    void setFlags(u32 flags) { m_flags = flags; }

    // Not owned.
    void setCamera(Camera* camera) { m_camera = camera; }
    // Eye -1: the view's camera; eye 0: the stereo camera's left camera; any
    // other eye: its right camera (the view's own without a stereo camera).
    Camera* getCamera() const;
    StereoViewCamera* getStereoCamera() const { return m_stereoCamera; }
    // owned: the view deletes it (with itself or when replaced).
    void setStereoCamera(StereoViewCamera* stereo, bool owned);

    i32 getEyeIndex() const { return m_eyeIndex; }
    void setEyeIndex(i32 eye) { m_eyeIndex = eye; }
    // The view's size in pixels; the viewport is {0, 0, width, height}.
    u32 width() const { return m_width; }
    u32 height() const { return m_height; }
    void setSize(u32 width, u32 height) {
        m_width = width;
        m_height = height;
    }
    RenderRect getViewport() const {
        return RenderRect{0, 0, static_cast<i32>(m_width), static_cast<i32>(m_height)};
    }

    u32 getPassId() const { return m_passId; }
    void setPassId(u32 id) { m_passId = id; }

    // Copies count pointers into the view's own array (grown when count
    // exceeds its capacity). A count of 0 leaves the view without overrides.
    void setMaterialOverrides(Material* const* materials, u32 count);
    // Null when unset.
    Material* const* getMaterialOverrides() const { return m_overrideCount != 0 ? m_materialOverrides : nullptr; }
    u32 getMaterialOverrideCount() const { return m_overrideCount; }

    RenderView(const RenderView&) = delete;
    RenderView& operator=(const RenderView&) = delete;

private:
    RenderDevice* m_device = nullptr;
    String m_name;
    u32 m_flags = 1;
    Camera* m_camera = nullptr;
    StereoViewCamera* m_stereoCamera = nullptr;
    u8 m_ownsStereoCamera = 0;
    Material** m_materialOverrides = nullptr;
    u32 m_overrideCount = 0;
    u32 m_overrideCapacity = 0;
    i32 m_eyeIndex = -1;
    u32 m_width = 0;
    u32 m_height = 0;
    u32 m_passId = 0;
};

} // namespace kelvo
