#pragma once
// The render device service: owns the GL state of the host's current EGL
// context. For now it wraps nothing: it exists only when a context and a
// draw surface are current on the thread that creates it.

#include "engine/core/service.h"

namespace kelvo {

class RenderDevice : public IService {
public:
    KELVO_DECLARE_TYPE();

    RenderDevice();
    // Clears the engine's direct pointer when it is this device.
    ~RenderDevice() override;

    bool start() override { return true; }
    bool pause() override { return false; }
    bool resume() override { return false; }
    bool stop() override { return true; }

    // False unless an EGL display, draw surface and context are current on
    // the calling thread.
    bool init();
};

// A new, initialised device, or null when the initialisation failed.
RenderDevice* createRenderDevice();

// Get-or-create: null (and nothing registered) while createRenderDevice fails.
RenderDevice* getRenderDevice();

} // namespace kelvo
