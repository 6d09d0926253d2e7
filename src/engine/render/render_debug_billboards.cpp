// Retained billboards of the debug drawing: one point sprite each, sized and
// coloured by its own pass, optionally textured.

#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/path_confine.h"
#include "engine/render/buffers.h"
#include "engine/render/camera.h"
#include "engine/render/material.h"
#include "engine/render/material_parameter.h"
#include "engine/render/render_commands.h"
#include "engine/render/render_debug.h"
#include "engine/render/render_debug_geometry.h"
#include "engine/render/render_device.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_queue.h"
#include "engine/render/render_view.h"
#include "engine/render/shader.h"
#include "engine/render/texture.h"
#include "engine/render/vertex_stream_set.h"
#include "engine/resource/image.h"

#include <cstdio>

namespace kelvo {

namespace {

// The vertex only feeds the stream formats: billboard() uploads zeros for all three attributes,
// and the real place, size and colour come from the world matrix and the pass parameters.
constexpr u32 kBillboardMask = (1u << VA_POSITION) | (1u << VA_NORMAL) | (1u << VA_COLOR);
constexpr u32 kBillboardSampler = 0x40ABu;

} // namespace

// Returns early only when both the remembered program and the pass's own program match, so a
// change on either side locates the parameters again. billboard() may pass a null program before
// the shaders are loaded. Nothing happens then, and submitBillboards() tries again at each scene
// pass.
void RenderDebug::locateBillboardParameters(DebugBillboard& b, ShaderGL_ES2* program) {
    if (b.pass == nullptr || program == nullptr || (b.locatedOn == program && b.pass->program() == program)) {
        return;
    }
    // Located again on the program that draws: two programs need not list
    // their uniforms in one order.
    b.pass->clearParameters();
    b.pass->setProgram(program, false);
    b.pass->addParameter(MaterialParameter::typeValue, "Size", "u_size");
    b.pass->addParameter(MaterialParameter::typeValue, "Color", "u_color");
    if (b.texture != nullptr) {
        MaterialParameter* t = b.pass->addParameter(MaterialParameter::typeTexture, "Texture", "u_texture");
        if (t != nullptr) {
            const u32 sampler = kBillboardSampler;
            static_cast<MaterialTextureParameter*>(t)->setSamplerStates(&sampler, 1);
        }
    }
    // Remembered even when a parameter could not be added, so the lookup is not repeated at every
    // pass. Submission therefore tests each findParameter() result for null.
    b.locatedOn = program;
}

// Records one billboard and keeps it whatever fails on the way: a null position or colour leaves
// the defaults of DebugBillboard, and missing streams or a missing texture leave null pointers
// that submission handles. The struct has no destructor, so the copy pushed at the end takes over
// the raw pointers and the local one must not free them.
void RenderDebug::billboard(const Vector3* position, const f32 colour[4], const char* texturePath, f32 size) {
    DebugBillboard b;
    if (position != nullptr) {
        b.position = *position;
    }
    if (colour != nullptr) {
        for (u32 i = 0; i < 4; ++i) {
            b.colour[i] = colour[i];
        }
    }
    b.size = size;
    if (m_device != nullptr) {
        b.streams = new VertexStreamSet();
        const f32 zeros[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        const u16 index = 0;
        // Both buffers are needed, since the draw is indexed. If either fails, the half-made set
        // is destroyed and nulled, and submitBillboards() then skips this billboard.
        if (b.streams->createWithDefaultFormats(m_device, kBillboardMask, 1, false) &&
            b.streams->createIndexBuffer(m_device, 2, 1, false)) {
            // The single vertex sits at the origin. The world matrix moves it at submission, so
            // these buffers need no upload after this one.
            b.streams->uploadVertices(m_device, VA_POSITION, zeros, 1, 0);
            b.streams->uploadVertices(m_device, VA_NORMAL, zeros, 1, 0);
            b.streams->uploadVertices(m_device, VA_COLOR, zeros, 1, 0);
            b.streams->uploadIndices(m_device, &index, 1, 0);
        } else {
            b.streams->destroy(m_device);
            delete b.streams;
            b.streams = nullptr;
        }
    }
    // Made without a device too, so that CPU-only use still records a complete entry. The pass
    // belongs to the material, and b.pass is only a shortcut to it.
    b.material = new Material();
    b.material->setPassCount(1);
    b.pass = b.material->getPass(0);

    // A refused path, a missing file system or a failed load leaves b.texture null. The billboard
    // is still recorded and then uses the untextured program.
    if (texturePath != nullptr && texturePath[0] != 0) {
        // The path comes from a script: only files inside the working folder.
        FileSystem* fs = FileSystemRegistry::findLocalFileSystem();
        if (!isConfinedPath(texturePath)) {
            logError("RenderDebug: billboard texture \"%s\" is refused: not a relative path inside the story\n",
                     texturePath);
        } else if (fs == nullptr) {
            logError("RenderDebug: no local file system for the billboard texture \"%s\"\n", texturePath);
        } else if (m_device != nullptr) {
            Image image;
            if (image.load(fs, texturePath)) {
                std::puts("Texture created!");
                if (image.type() != Image::Type2D) {
                    std::puts("Texture is not 2D!!!");
                }
                std::fflush(stdout);
                b.texture = m_device->createTexture(image);
            }
        }
    }
    // The choice of program follows the texture that was really made, not the path that was asked
    // for.
    locateBillboardParameters(b, b.texture != nullptr ? m_texturedBillboardProgram : m_billboardProgram);
    m_billboards.pushBack(b);
}

void RenderDebug::renderBillboards(RenderView* view, Camera* camera, const Matrix4* viewMatrix,
                                   const Matrix4* projection) {
    // Tested before the program, so that a play without billboards prints no message about the
    // shader.
    if (m_billboards.isEmpty()) {
        return;
    }
    if (m_billboardProgram == nullptr || !m_billboardProgram->isLinked()) {
        std::puts("No billboard shader :-(");
        std::fflush(stdout);
        return;
    }
    submitBillboards(view, camera, viewMatrix, projection);
}

void RenderDebug::submitBillboards(RenderView* view, Camera* camera, const Matrix4* viewMatrix,
                                   const Matrix4* projection) {
    if (m_device == nullptr) {
        return;
    }
    m_device->setBillboardMode(true);
    RenderManager* manager = findRenderManager();
    RenderQueue* queue = manager != nullptr ? manager->getCurrentQueue() : nullptr;
    if (queue == nullptr) {
        return;
    }
    // A null matrix falls back to a default-constructed one, which lets callers leave out either
    // argument.
    const Matrix4 v = viewMatrix != nullptr ? *viewMatrix : Matrix4{};
    const Matrix4 p = projection != nullptr ? *projection : Matrix4{};
    RenderCommandRecorder recorder(&queue->arena());
    RenderState state = defaultRenderState;
    // Culling is off and the depth test on. The blend is source alpha over the target: with alpha
    // 0.25 a pixel takes a quarter of the billboard's colour and three quarters of what is already
    // there.
    state.cullingEnable = 0;
    state.depthEnable = 1;
    state.blendEnable = 1;
    state.blendSrcRGB = RSV_SRC_ALPHA;
    state.blendDstRGB = RSV_ONE_MINUS_SRC_ALPHA;
    const u32 viewVersion = camera != nullptr ? camera->version() : 0;
    // Taken by reference because locateBillboardParameters() writes locatedOn. On a copy that note
    // would be lost and the parameters located again at every pass.
    for (DebugBillboard& b : m_billboards) {
        // Chosen anew at each pass, since the programs may have been loaded after the billboard
        // was recorded.
        ShaderGL_ES2* program = b.texture != nullptr ? m_texturedBillboardProgram : m_billboardProgram;
        if (program == nullptr || b.streams == nullptr || b.pass == nullptr) {
            continue;
        }
        locateBillboardParameters(b, program);
        b.pass->renderState = state;
        MaterialParameter* size = b.pass->findParameter("Size");
        if (size != nullptr) {
            static_cast<MaterialValueParameter*>(size)->set(&b.size, sizeof(b.size));
        }
        MaterialParameter* colour = b.pass->findParameter("Color");
        if (colour != nullptr) {
            static_cast<MaterialValueParameter*>(colour)->set(b.colour, sizeof(b.colour));
        }
        MaterialParameter* texture = b.texture != nullptr ? b.pass->findParameter("Texture") : nullptr;
        if (texture != nullptr) {
            MaterialTextureParameter* t = static_cast<MaterialTextureParameter*>(texture);
            t->set(b.texture, 1);
            const u32 sampler = kBillboardSampler;
            t->setSamplerStates(&sampler, 1);
        }

        Matrix4 world;
        // Elements 3, 7 and 11 hold the translation. No rotation or scale is written, as the size
        // travels in its own parameter.
        world[3] = b.position.x;
        world[7] = b.position.y;
        world[11] = b.position.z;
        Matrix4 mv, mvp, normal;
        debugObjectMatrices(world, v, p, &mv, &mvp, &normal);
        TransformsCommand tc{};
        tc.view = view;
        tc.pass = b.pass;
        tc.world = world;
        // One number per billboard, shared by both eyes, because each has its own world matrix.
        // The view version stays the same through the loop.
        const u32 objectVersion = m_device->nextUniformGeneration();
        // Both eyes get the same matrices, as the caller gives a single view and projection.
        for (u32 e = 0; e < 2; ++e) {
            tc.eyeView[e] = v;
            tc.projection[e] = p;
            tc.worldView[e] = mv;
            tc.worldViewProjection[e] = mvp;
            tc.normal[e] = normal;
            tc.objectVersion[e] = objectVersion;
            tc.viewVersion[e] = viewVersion;
        }
        // The draw comes last because it depends on the pass, transforms and streams recorded
        // before it.
        recorder.record(RC_APPLY_PASS, ApplyPassCommand{b.material, b.pass});
        recorder.record(RC_TRANSFORMS, tc);
        recorder.record(RC_VERTEX_STREAMS, VertexStreamsCommand{b.pass, b.streams});
        recorder.record(RC_DRAW, DrawCommand{PRIM_POINTS, b.streams->indexBuffer(), 0, b.streams->indexCount()});
        // The sort key joins the pass with the depth of the billboard's own position, so it is
        // worked out per billboard.
        queue->submit(RenderQueue::makeSortKeyForPass(b.pass, debugObjectDepth(v, b.position, camera)), recorder);
    }
}

} // namespace kelvo
