#pragma once
// A compiled shader program, loaded and destroyed through the render device.

#include "engine/resource/resource.h"

namespace kelvo {

class ShaderGL_ES2;

class ShaderResource : public Resource {
public:
    KELVO_DECLARE_TYPE();

    ShaderResource() = default;
    ~ShaderResource() override;

    // False for a null path; RenderDevice::loadShader with compilation; true
    // when a program came back.
    bool load(const char* path, u32 groupId) override;
    // The program goes to RenderDevice::destroyShader, which deletes it.
    void unload() override;

    ShaderGL_ES2* program() const { return m_program; }
    static ShaderResource* fromHandle(const ResourceHandle& handle, bool loadNow = true);

private:
    ShaderGL_ES2* m_program = nullptr;
};

} // namespace kelvo
