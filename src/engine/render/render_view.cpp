#include "engine/render/render_view.h"

#include "engine/render/camera.h"

namespace kelvo {

RenderView::RenderView(RenderDevice* device, const char* name) : m_device(device), m_name(name) {}

RenderView::~RenderView() {
    setStereoCamera(nullptr, false);
    delete[] m_materialOverrides;
}

Camera* RenderView::getCamera() const {
    if (m_eyeIndex == -1 || m_stereoCamera == nullptr) {
        return m_camera;
    }
    return m_eyeIndex == 0 ? m_stereoCamera->getLeftCamera() : m_stereoCamera->getRightCamera();
}

void RenderView::setStereoCamera(StereoViewCamera* stereo, bool owned) {
    if (m_ownsStereoCamera != 0 && m_stereoCamera != stereo) {
        delete m_stereoCamera;
    }
    m_stereoCamera = stereo;
    m_ownsStereoCamera = owned && stereo != nullptr ? 1 : 0;
}

void RenderView::setMaterialOverrides(Material* const* materials, u32 count) {
    if (count > m_overrideCapacity) {
        delete[] m_materialOverrides;
        m_materialOverrides = new Material*[count];
        m_overrideCapacity = count;
    }
    for (u32 i = 0; i < count; ++i) {
        m_materialOverrides[i] = materials != nullptr ? materials[i] : nullptr;
    }
    m_overrideCount = count;
}

} // namespace kelvo
