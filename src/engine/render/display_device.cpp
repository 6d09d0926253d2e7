/*
 * Puts rendered images on the window: straight through for mono, through a lens-warped grid per
 * eye for stereo, and by way of one latitude-longitude image for the six cube faces. A display
 * gets its render device in init; the cube and lens displays also need activate, which creates the
 * latitude-longitude target or fills the eye meshes that present draws. The two pass classes each
 * own a shader program and a render state, and tag their uniforms with a version number, so a
 * changed texture has to come with a changed version. Sizes, lens centres and fields of view flow
 * from the head-mounted handler into the viewports and meshes.
 */
#include "engine/render/display_device.h"

#include "engine/filesystem/uri.h"
#include "engine/lua/application_base.h"
#include "engine/render/automatic_uniforms.h"
#include "engine/render/buffers.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_target.h"
#include "engine/render/shader.h"
#include "engine/render/vertex_stream_set.h"
#include "engine/scene/sg_node.h"
#include "platform/android/head_mounted_display_handler.h"

#include <cmath>
#include <cstring>

namespace kelvo {

namespace {

// Linear min, mag and mip, clamp on all three axes, anisotropy 8.
constexpr u32 kCompositeSampler = 0x7u | (1u << 3) | (1u << 5) | (1u << 7) | ((8u * 32u) << 9);

// One counter for all composite passes. It is raised before use, so the first bind works with
// version 1.
u32 s_compositeVersion = 0;

bool finite(f32 v) { return std::isfinite(v); }

// A lens centre the handler could not compute counts as the middle.
f32 saneCentre(f32 v) { return finite(v) ? v : 0.5f; }

// Starting state of both passes. They draw flat geometry over a target, so winding and depth must
// not reject any of it; the scissor starts off and is switched on per bind by applyScissor.
RenderState passState() {
    RenderState state = defaultRenderState;
    state.blendEnable = 0;
    state.cullingEnable = 0;
    state.ditherEnable = 0;
    state.depthEnable = 0;
    state.depthWrite = 0;
    state.scissorEnable = 0;
    return state;
}

// Resolves the address through the URI manager and loads the program from the path found. A
// missing device, manager or record, or an empty path, gives null, and the passes then skip their
// binding. The calling pass keeps the result and deletes it.
ShaderGL_ES2* loadPassProgram(RenderDevice* device, const char* address) {
    if (device == nullptr || address == nullptr) {
        return nullptr;
    }
    UriManager* uris = getUriManager();
    UriRecord* record = uris != nullptr ? uris->registerOrFind(Uri(address)) : nullptr;
    if (record == nullptr || record->path.isEmpty()) {
        return nullptr;
    }
    return device->loadShader(record->path.text(), true);
}

// A null rectangle leaves the state untouched instead of switching the scissor off; that is left
// to each pass's unbind.
void applyScissor(RenderState* state, const RenderRect* scissor) {
    if (scissor != nullptr) {
        state->scissorEnable = 1;
        state->scissorX = scissor->x;
        state->scissorY = scissor->y;
        state->scissorWidth = scissor->width;
        state->scissorHeight = scissor->height;
    }
}

TextureGL* colourTexture(RenderTarget* target) { return target != nullptr ? target->getTexture(0) : nullptr; }

} // namespace

// Computes r * (c[1] * r^4 + c[2] * r^2 + c[3]) with few multiplications. With c = {0, 0.2626,
// 0.2679, 1}, r = 0.5 gives about 0.5417 and r = 1 gives 1.5305, so the stretch grows towards the
// rim.
f32 lensDistort(const f32 c[4], f32 r) {
    const f32 r2 = r * r;
    return r * ((c[1] * r2 + c[2]) * r2 + c[3]);
}

// Inverts lensDistort by the secant method, from two guesses on either side of r. With c = {0, 0,
// 0, 1} and r = 1 the guesses are 1.111 and 0.9 with errors 0.111 and -0.1; the first step lands
// on 1 and the second moves by almost nothing and ends the search. With maxSteps 0 there is no
// step limit, only the two tests in the loop.
f32 lensUndistort(const f32 c[4], f32 r, u32 maxSteps) {
    f32 x0 = r / 0.9f;
    f32 x1 = r * 0.9f;
    f32 y0 = lensDistort(c, x0) - r;
    for (u32 step = 0; maxSteps == 0 || step < maxSteps; ++step) {
        const f32 y1 = lensDistort(c, x1) - r;
        const f32 slope = y1 - y0;
        // Guards the division below. For r = 0 both guesses and both errors are 0, so the slope is
        // 0 and the result is 0.
        if (slope == 0.0f || !finite(slope)) {
            break;
        }
        const f32 x2 = x1 - y1 * (x1 - x0) / slope;
        const f32 delta = std::fabs(x2 - x1);
        x0 = x1;
        y0 = y1;
        x1 = x2;
        // Written as a negation so that a NaN step ends the loop too; a plain "delta <= 0.0001f"
        // would let it run on.
        if (!(delta > 0.0001f)) {
            break;
        }
    }
    return x1;
}

// Passes.

DisplayBlitPass::DisplayBlitPass() : m_state(passState()) {}

DisplayBlitPass::~DisplayBlitPass() { delete m_program; }

// May be called again: the earlier program is deleted first. On failure m_program is null, which
// bind tests before it touches anything.
bool DisplayBlitPass::init(RenderDevice* device, const char* address) {
    m_device = device;
    delete m_program;
    m_program = loadPassProgram(device, address);
    if (m_program == nullptr) {
        return false;
    }
    m_program->findUniform("u_texture0", &m_texture);
    m_program->findUniform("u_minAlpha", &m_minAlpha);
    m_program->findUniform("u_maxAlpha", &m_maxAlpha);
    return true;
}

// The program is bound before its uniforms are set. The version is the shared view counter, so a
// caller that draws twice with different textures has to raise that counter in between, as
// LensStereoDisplay::present does.
void DisplayBlitPass::bind(const Params& params) {
    if (m_program == nullptr || m_device == nullptr) {
        return;
    }
    m_program->bind();
    // The view counter: an unchanged view sends nothing again.
    const u32 version = AutomaticUniforms::viewVersion();
    TextureGL* texture = params.texture;
    const u32 sampler = m_sampler.word;
    m_program->bindUniformTextures(m_texture, version, &texture, &sampler, 1);
    m_program->setUniformFloats(m_minAlpha, version, &params.minAlpha, 1);
    m_program->setUniformFloats(m_maxAlpha, version, &params.maxAlpha, 1);
    applyScissor(&m_state, params.scissor);
    m_device->applyRenderState(&m_state);
}

// Clears the flag only in the pass's own copy of the state, so that a later bind without a
// rectangle does not inherit this one's scissor. Nothing is sent to the device here.
void DisplayBlitPass::unbind() { m_state.scissorEnable = 0; }

// Turns blending back on after passState switched it off, because the six faces are drawn one
// after another over the same target. Colour and alpha have separate factors.
CubeCompositePass::CubeCompositePass() : m_state(passState()) {
    m_sampler.word = kCompositeSampler;
    m_state.blendEnable = 1;
    m_state.blendSrcRGB = 3;
    m_state.blendDstRGB = 7;
    m_state.blendSrcAlpha = 0;
    m_state.blendDstAlpha = 1;
}

CubeCompositePass::~CubeCompositePass() { delete m_program; }

bool CubeCompositePass::init(RenderDevice* device, const char* address) {
    m_device = device;
    delete m_program;
    m_program = loadPassProgram(device, address);
    if (m_program == nullptr) {
        return false;
    }
    m_program->findUniform("u_cubeFace", &m_cubeFace);
    m_program->findUniform("u_faceDir", &m_faceDir);
    return true;
}

// The version used by the latest bind of any composite pass; 0 before the first.
u32 CubeCompositePass::version() { return s_compositeVersion; }

void CubeCompositePass::bind(const Params& params) {
    // A version of its own, raised at every bind: each face uploads anew.
    const u32 version = ++s_compositeVersion;
    if (m_program == nullptr || m_device == nullptr) {
        return;
    }
    m_program->bind();
    TextureGL* texture = params.face;
    const u32 sampler = m_sampler.word;
    m_program->bindUniformTextures(m_cubeFace, version, &texture, &sampler, 1);
    const f32 direction[3] = {params.direction.x, params.direction.y, params.direction.z};
    m_program->setUniformFloats(m_faceDir, version, direction, 1);
    applyScissor(&m_state, params.scissor);
    m_device->applyRenderState(&m_state);
}

void CubeCompositePass::unbind() { m_state.scissorEnable = 0; }

// The base: mono.

DisplayDevice::DisplayDevice(const DisplayDescription& description)
    : m_width(description.width), m_height(description.height), m_divisor(description.divisor) {}

DisplayDevice::~DisplayDevice() = default;

bool DisplayDevice::init(RenderDevice* device) {
    m_device = device;
    m_presentPass.init(device, "common:shaders/ui/passthru.shd");
    resize(static_cast<i32>(m_width), static_cast<i32>(m_height));
    return true;
}

// Keeps the full size but shows the image in a viewport of size / divisor, rounded towards zero:
// 1920 x 1080 with divisor 2 gives 960 x 540 at the origin. A divisor of 0 gives an empty viewport
// instead of a division by zero.
void DisplayDevice::resize(i32 width, i32 height) {
    m_width = static_cast<u32>(width);
    m_height = static_cast<u32>(height);
    if (m_divisor == 0) {
        m_viewport = RenderRect{0, 0, 0, 0};
    } else {
        m_viewport = RenderRect{0, 0, width / m_divisor, height / m_divisor};
    }
}

// In coordinates from -1 to 1, so zero is the middle; a display without lenses has no offset.
Vector2 DisplayDevice::getLensCenter(i32) { return Vector2{0.0f, 0.0f}; }

// Draws the texture over the viewport that resize computed. The default framebuffer is bound
// before the viewport is set and the rectangle drawn, since a render target may still be bound
// from earlier work.
void DisplayDevice::blitToWindow(TextureGL* texture) {
    if (m_device == nullptr) {
        return;
    }
    DisplayBlitPass::Params params;
    params.texture = texture;
    m_presentPass.bind(params);
    m_device->bindDefaultFramebuffer();
    m_device->setViewport(m_viewport, false);
    m_device->drawRect(-1.0f, 1.0f, 1.0f, -1.0f);
    m_presentPass.unbind();
}

// Only the first target is shown, however many are passed.
void DisplayDevice::present(u32 count, RenderTarget* const* targets) {
    if (count == 0 || targets == nullptr) {
        return;
    }
    blitToWindow(colourTexture(targets[0]));
}

// Cube.

CubeDisplay::~CubeDisplay() { deactivate(); }

bool CubeDisplay::init(RenderDevice* device) {
    DisplayDevice::init(device);
    m_composite.init(device, "common:shaders/ui/compositecubetolatlong.shd");
    return true;
}

// Creates the image that the faces are gathered in, at the application's window size or, without
// an application, at the display's own. The old target is destroyed first, so repeated activation
// does not pile up targets. Until this succeeds, compositeCubeFace and present do nothing.
bool CubeDisplay::activate() {
    if (m_device == nullptr) {
        return false;
    }
    deactivate();
    const u32 w = g_application != nullptr ? g_application->m_windowWidth : m_width;
    const u32 h = g_application != nullptr ? g_application->m_windowHeight : m_height;
    m_latLong = m_device->createRenderTarget(w, h, false, 1);
    if (m_latLong == nullptr) {
        return false;
    }
    m_latLong->attach(0, PF_RGBA8, AK_TEXTURE_2D, 1);
    m_latLongWidth = w;
    m_latLongHeight = h;
    return true;
}

bool CubeDisplay::deactivate() {
    if (m_latLong != nullptr && m_device != nullptr) {
        m_device->destroyRenderTarget(m_latLong);
    }
    m_latLong = nullptr;
    return true;
}

// Replaces the transform's local rotation, so any earlier one is lost. The face index is the one
// compositeCubeFace takes; an index above 5 or a null transform changes nothing.
void CubeDisplay::setupCubeFace(u32 face, SGTransform* cameraTransform) {
    // The angles as they have always been: 1.57 and 3.14, not pi/2 and pi.
    static const struct {
        Vector3 axis;
        f32 angle;
    } kFaces[6] = {
        {{0.0f, 1.0f, 0.0f}, -1.57f}, {{0.0f, 1.0f, 0.0f}, 1.57f}, {{1.0f, 0.0f, 0.0f}, 1.57f},
        {{1.0f, 0.0f, 0.0f}, -1.57f}, {{0.0f, 1.0f, 0.0f}, 0.0f},  {{0.0f, 1.0f, 0.0f}, 3.14f},
    };
    if (face > 5 || cameraTransform == nullptr) {
        return;
    }
    Quaternion rotation;
    quatFromAxisAngle(&rotation, kFaces[face].axis, kFaces[face].angle);
    cameraTransform->setLocalRotation(rotation);
}

Vector3 CubeDisplay::faceDirection(u32 face) {
    static const Vector3 kDirections[6] = {{1.0f, 0.0f, 0.0f},  {-1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f},
                                           {0.0f, -1.0f, 0.0f}, {0.0f, 0.0f, 1.0f},  {0.0f, 0.0f, -1.0f}};
    return face < 6 ? kDirections[face] : Vector3{};
}

// Adds one rendered face to the latitude-longitude image by drawing over the whole of it, with the
// face's direction passed to the shader. Face 0 has to come first in each round, because it alone
// clears the image: a face drawn before it would be wiped.
void CubeDisplay::compositeCubeFace(u32 face, RenderTarget* faceTarget) {
    if (m_device == nullptr || m_latLong == nullptr || faceTarget == nullptr || face > 5) {
        return;
    }
    m_latLong->bind();
    if (face == 0) {
        f32 saved[4];
        // The device's clear colour is copied out before it is replaced and put back after the
        // clear, so that later clears elsewhere keep their colour.
        std::memcpy(saved, m_device->getClearColor(), sizeof(saved));
        m_device->setClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        m_device->clear(1);
        m_device->setClearColorv(saved);
    }
    CubeCompositePass::Params params;
    params.face = colourTexture(faceTarget);
    params.direction = faceDirection(face);
    m_composite.bind(params);
    m_device->setViewport(
        RenderRect{0, 0, static_cast<i32>(m_latLongWidth), static_cast<i32>(m_latLongHeight)}, false);
    m_device->drawRect(-1.0f, 1.0f, 1.0f, -1.0f);
    m_composite.unbind();
    m_latLong->discard(false);
}

// The targets passed in are ignored: their content has already been gathered by compositeCubeFace.
void CubeDisplay::present(u32, RenderTarget* const*) {
    if (m_latLong != nullptr) {
        blitToWindow(colourTexture(m_latLong));
    }
}

// Lens stereo.

LensStereoDisplay::LensStereoDisplay(const DisplayDescription& description) : DisplayDevice(description) {
    // Starting values only; activate passes this array to the handler before it builds the meshes.
    std::memcpy(m_coefficients, description.coefficients, sizeof(m_coefficients));
    m_ipd = description.interpupillaryDistance;
}

// The GPU buffers go back through the device that created them, while the staging array and the
// handler belong to this object and are deleted directly.
LensStereoDisplay::~LensStereoDisplay() {
    if (m_device != nullptr) {
        for (VertexBuffer*& buffer : m_vertexBuffers) {
            if (buffer != nullptr) {
                m_device->destroyVertexBuffer(buffer);
            }
            buffer = nullptr;
        }
        if (m_indexBuffer != nullptr) {
            m_device->destroyIndexBuffer(m_indexBuffer);
        }
    }
    delete[] m_staging;
    delete m_handler;
}

// The order matters at the end: resize may call activate when this display is the current one, and
// that needs the handler, the vertex buffers and the staging array in place.
bool LensStereoDisplay::init(RenderDevice* device) {
    m_device = device;
    delete m_handler;
    m_handler = createHeadMountedDisplayHandler();
    m_stereoPass.init(device, "common:shaders/ui/rgstereopassthru2.shd");
    // Loaded for stories that expect it; present does not use it.
    m_passthroughPass.init(device, "common:shaders/ui/passthru.shd");
    for (u32 eye = 0; eye < 2; ++eye) {
        m_eyeViewports[eye] = RenderRect{m_handler->getViewportX(eye, false), m_handler->getViewportY(eye, false),
                                         m_handler->getViewportWidth(eye, false),
                                         m_handler->getViewportHeight(eye, false)};
    }
    // computeMesh steps by m_gridSize while the indices and the array sizes use kGridSize; the two
    // must be equal, or the mesh would not match its indices or would overrun the staging array.
    m_gridSize = kGridSize;
    if (device != nullptr) {
        u16 indices[kIndexCount];
        computeIndices(indices);
        m_indexBuffer = device->createIndexBuffer(indices, 2, kIndexCount, false);
        for (VertexBuffer*& buffer : m_vertexBuffers) {
            // Created without data; buildMeshes fills both buffers on activation.
            buffer = device->createVertexBuffer(nullptr, sizeof(MeshVertex), kGridVertices, true);
        }
    }
    delete[] m_staging;
    m_staging = new MeshVertex[kGridVertices];
    resize(static_cast<i32>(m_width), static_cast<i32>(m_height));
    return true;
}

bool LensStereoDisplay::isCurrent() {
    RenderManager* manager = findRenderManager();
    return manager != nullptr && manager->getCurrentDisplay() == this;
}

// Asks the handler for its values again and derives the eye viewports from them. If the display is
// in use it is restarted, because the meshes depend on the orientation and the lens values and
// would otherwise stay as they were.
void LensStereoDisplay::resize(i32 width, i32 height) {
    m_width = static_cast<u32>(width);
    m_height = static_cast<u32>(height);
    if (m_handler == nullptr) {
        return;
    }
    m_handler->queryDisplay();
    // A height of 0 counts as landscape, as it does in computeMesh, and avoids the division.
    const f32 aspect = height == 0 ? 2.0f : static_cast<f32>(width) / static_cast<f32>(height);
    for (u32 eye = 0; eye < 2; ++eye) {
        if (aspect > 1.0f) {
            m_eyeViewports[eye] = RenderRect{m_handler->getViewportX(eye, false), m_handler->getViewportY(eye, false),
                                             m_handler->getViewportWidth(eye, false),
                                             m_handler->getViewportHeight(eye, false)};
        } else {
            // Portrait: the other eye's values, turned a quarter.
            const u32 other = 1 - eye;
            // Example: if the other eye's viewport is x 960, y 0, 960 wide and 1080 high, this eye
            // gets x 0, y 960, 1080 wide and 960 high.
            m_eyeViewports[eye] =
                RenderRect{m_handler->getViewportY(other, false), m_handler->getViewportX(other, false),
                           m_handler->getViewportHeight(other, false), m_handler->getViewportWidth(other, false)};
        }
    }
    if (isCurrent()) {
        deactivate();
        activate();
    }
}

// The coefficients are fetched before the meshes because computeMesh reads them. Head tracking
// starts only once the meshes are built, and only if it is not already running.
bool LensStereoDisplay::activate() {
    if (m_handler == nullptr) {
        return false;
    }
    m_handler->getDistortionCoefficients(m_coefficients);
    const bool built = buildMeshes();
    if (built && m_handler->hasHeadTracking() && !m_handler->isHeadTrackingActive()) {
        m_handler->startHeadTracking();
    }
    return built;
}

// Stops head tracking only. The buffers stay allocated, and the next activate refills them.
bool LensStereoDisplay::deactivate() {
    if (m_handler != nullptr && m_handler->hasHeadTracking() && m_handler->isHeadTrackingActive()) {
        m_handler->stopHeadTracking();
    }
    return true;
}

// Two triangles per grid cell, sharing the diagonal from v00 to v11. The first cell gives 0, row,
// row + 1, row + 1, 1, 0. The numbering must agree with computeMesh, which stores column j of line
// i at j + (n + 1) * i, and the vertex count must fit 16-bit indices.
void LensStereoDisplay::computeIndices(u16* out) {
    const u32 row = kGridSize + 1;
    u32 k = 0;
    for (u32 b = 0; b < kGridSize; ++b) {
        for (u32 a = 0; a < kGridSize; ++a) {
            const u16 v00 = static_cast<u16>(a + row * b);
            const u16 v01 = static_cast<u16>(a + row * (b + 1));
            const u16 v11 = static_cast<u16>(a + 1 + row * (b + 1));
            const u16 v10 = static_cast<u16>(a + 1 + row * b);
            out[k++] = v00;
            out[k++] = v01;
            out[k++] = v11;
            out[k++] = v11;
            out[k++] = v10;
            out[k++] = v00;
        }
    }
}

// Places a regular grid on the screen and bends its texture coordinates instead of its positions.
// The s centre is the lens centre in the rendered image, the e centre the one on the screen. With
// both centres at 0.5, tx = 1 and c = {0, 0.2626, 0.2679, 1}, the point u = 0.5, v = 0 reads the
// image at about 0.677 instead of 0.75, while u = 1 still reads it at 1.
void LensStereoDisplay::computeMesh(u32 eye, MeshVertex* out) {
    const f32 rawSx = getLensCenterX(eye, true);
    const f32 rawSy = getLensCenterY(eye, true);
    const f32 rawEx = getLensCenterX(eye, false);
    const f32 rawEy = getLensCenterY(eye, false);
    const f32 sx = saneCentre(rawSx);
    const f32 sy = saneCentre(rawSy);
    const f32 ex = saneCentre(rawEx);
    const f32 ey = saneCentre(rawEy);
    const FieldOfView fov = getEyeFov(eye, false);
    const f32 s = m_fovScale;
    // The larger tangent of left and right, then of up and down, so that an uneven field of view
    // is covered on its wider side.
    const f32 tx = std::fmax(std::tan(fov.angles[2]), std::tan(fov.angles[3])) / s;
    const f32 ty = std::fmax(std::tan(fov.angles[0]), std::tan(fov.angles[1])) / s;
    // The stretch at the edge of the field. Dividing by it later brings a point at distance tx on
    // the axis back to the edge of the image.
    const f32 scaleX = lensDistort(m_coefficients, tx) / tx;
    const f32 scaleY = lensDistort(m_coefficients, ty) / ty;
    // Without viewer data (zero fields) the distortion divides by zero:
    // such an eye keeps the plain mapping.
    auto usable = [](f32 v) { return finite(v) && v > 0.0f; };
    const bool distort = usable(tx) && usable(ty) && usable(scaleX) && usable(scaleY) && finite(rawSx) &&
                         finite(rawSy) && finite(rawEx) && finite(rawEy);
    const bool landscape = m_height == 0 || static_cast<f32>(m_width) / static_cast<f32>(m_height) >= 1.0f;
    const u32 n = m_gridSize;
    for (u32 i = 0; i <= n; ++i) {
        for (u32 j = 0; j <= n; ++j) {
            MeshVertex& vertex = out[j + (n + 1) * i];
            const f32 u = 2.0f * static_cast<f32>(j) / static_cast<f32>(n) - 1.0f;
            const f32 v = 2.0f * static_cast<f32>(i) / static_cast<f32>(n) - 1.0f;
            if (landscape) {
                vertex.position[0] = u;
                vertex.position[1] = v;
            } else {
                // Portrait turns the positions a quarter clockwise, so u = 1, v = 0 lands at (0,
                // -1). The texture coordinates still come from the unturned u and v, so the image
                // turns with the grid.
                vertex.position[0] = v;
                vertex.position[1] = -u;
            }
            vertex.position[2] = 0.0f;
            if (distort) {
                // Distance from the lens centre in tangent units. The divisor is the distance from
                // the centre to the farther edge: for ex = 0.6 the centre lies at 0.2, the divisor
                // is 1.2, and u = -1 gives exactly -tx.
                const f32 px = (u - (2.0f * ex - 1.0f)) * tx / (2.0f * std::fabs(ex - 0.5f) + 1.0f);
                const f32 py = (v - (2.0f * ey - 1.0f)) * ty / (2.0f * std::fabs(ey - 0.5f) + 1.0f);
                const f32 r = std::sqrt(px * px + py * py);
                // At the lens centre the ratio would be 0 / 0; there px and py are almost 0, so
                // the factor hardly matters.
                const f32 k = r < 1.1920929e-7f ? 1.0f : lensDistort(m_coefficients, r) / r;
                // The same mapping backwards, around the rendered image's lens centre, and then
                // from the range -1 to 1 into 0 to 1.
                vertex.texcoord[0] =
                    ((px * k) / scaleX / (tx / (2.0f * std::fabs(sx - 0.5f) + 1.0f)) + 2.0f * sx - 1.0f) * 0.5f +
                    0.5f;
                vertex.texcoord[1] =
                    ((py * k) / scaleY / (ty / (2.0f * std::fabs(sy - 0.5f) + 1.0f)) + 2.0f * sy - 1.0f) * 0.5f +
                    0.5f;
            } else {
                vertex.texcoord[0] = u * 0.5f + 0.5f;
                vertex.texcoord[1] = v * 0.5f + 0.5f;
            }
            for (f32& c : vertex.color) {
                c = 1.0f;
            }
        }
    }
}

// One staging array serves both eyes, so each eye must be uploaded before the next is computed.
bool LensStereoDisplay::buildMeshes() {
    if (m_device == nullptr || m_staging == nullptr || m_vertexBuffers[0] == nullptr ||
        m_vertexBuffers[1] == nullptr) {
        return false;
    }
    for (u32 eye = 0; eye < 2; ++eye) {
        computeMesh(eye, m_staging);
        m_device->updateVertexBuffer(m_vertexBuffers[eye], 0, kGridVertices * sizeof(MeshVertex), m_staging);
    }
    return true;
}

// The flag selects the centre in the rendered image (true) or on the screen (false). Without a
// handler the centre is the middle, 0.5.
f32 LensStereoDisplay::getLensCenterX(u32 eye, bool renderTarget) {
    return m_handler != nullptr ? m_handler->getLensCenterX(eye, renderTarget) : 0.5f;
}

f32 LensStereoDisplay::getLensCenterY(u32 eye, bool renderTarget) {
    return m_handler != nullptr ? m_handler->getLensCenterY(eye, renderTarget) : 0.5f;
}

FieldOfView LensStereoDisplay::getEyeFov(u32 eye, bool renderTarget) {
    return m_handler != nullptr ? m_handler->getEyeFov(eye, renderTarget) : FieldOfView();
}

// Maps the centre from the range 0 to 1 into -1 to 1: 0.6 becomes 0.2, and a centre that is not
// finite becomes 0. A negative eye counts as eye 0.
Vector2 LensStereoDisplay::getLensCenter(i32 eye) {
    const u32 e = eye < 0 ? 0u : static_cast<u32>(eye);
    const f32 lx = saneCentre(getLensCenterX(e, true));
    const f32 ly = saneCentre(getLensCenterY(e, true));
    return Vector2{2.0f * lx - 1.0f, 2.0f * ly - 1.0f};
}

// In portrait, a quarter turn about z in the same sense as the turned mesh. Otherwise it answers
// false and leaves the output alone.
bool LensStereoDisplay::getSensorRotation(Quaternion* out) {
    if (!isPortrait() || out == nullptr) {
        return false;
    }
    quatFromAxisAngle(out, Vector3{0.0f, 0.0f, 1.0f}, -1.5707964f);
    return true;
}

bool LensStereoDisplay::hasSensorFusionOrientation() {
    return m_handler != nullptr && m_handler->isHeadTrackingActive();
}

// Takes the pose of eye 0 and turns it into a unit quaternion. The handler needs no check of its
// own here, since hasSensorFusionOrientation is false without one.
bool LensStereoDisplay::getSensorFusionOrientation(Quaternion* out) {
    if (out == nullptr || !hasSensorFusionOrientation()) {
        return false;
    }
    const Matrix4 pose = m_handler->getEyeTransform(0);
    quatFromMatrix4(out, pose);
    const f32 length = std::sqrt(out->x * out->x + out->y * out->y + out->z * out->z + out->w * out->w);
    // A zero-length quaternion cannot be normalised without dividing by zero, so it is passed on
    // as it is.
    if (length > 0.0f) {
        quatNormalize(out);
    }
    return true;
}

bool LensStereoDisplay::hasFixedRenderSize() { return m_handler != nullptr && m_handler->hasFixedRenderSize(); }

namespace {
// Zero, negative and NaN scales count as 1, because the comparison fails for each of them.
f32 supersampleFactor() {
    const f32 f = g_application != nullptr ? g_application->m_supersampleScale : 1.0f;
    return f > 0.0f ? f : 1.0f;
}
} // namespace

// The fraction is cut off: 1001 at a scale of 1.5 gives 1501. Without a handler the width is 0.
i32 LensStereoDisplay::getRenderWidth() {
    return m_handler != nullptr ? static_cast<i32>(static_cast<f32>(m_handler->getRenderTargetWidth()) *
                                                   supersampleFactor())
                                : 0;
}

i32 LensStereoDisplay::getRenderHeight() {
    return m_handler != nullptr ? static_cast<i32>(static_cast<f32>(m_handler->getRenderTargetHeight()) *
                                                   supersampleFactor())
                                : 0;
}

// Draws each eye's image through its own mesh into its own viewport, after clearing the window to
// black. An eye without a target is still drawn, with a null texture.
void LensStereoDisplay::present(u32 count, RenderTarget* const* targets) {
    if (m_device == nullptr) {
        return;
    }
    TextureGL* textures[2] = {nullptr, nullptr};
    if (targets != nullptr && count >= 1) {
        textures[0] = colourTexture(targets[0]);
    }
    if (targets != nullptr && count >= 2) {
        textures[1] = colourTexture(targets[1]);
    }
    m_device->bindDefaultFramebuffer();
    m_device->setClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    m_device->clear(7);
    static const NamedAttribute kAttributes[3] = {
        {0, 0, "a_position", 3, 4, 0},
        {0, 0, "a_texcoord", 2, 4, 0},
        {0, 0, "a_color", 4, 4, 0},
    };
    for (u32 eye = 0; eye < 2; ++eye) {
        // The stereo pass uploads under the view version. Without a new one, the second eye's
        // texture would count as unchanged and the first eye's image would appear twice.
        AutomaticUniforms::bumpViewVersion();
        DisplayBlitPass::Params params;
        params.texture = textures[eye];
        m_stereoPass.bind(params);
        m_device->setViewport(m_eyeViewports[eye], true);
        if (m_vertexBuffers[eye] != nullptr) {
            bindAttributesByName(m_device, kAttributes, 3, sizeof(MeshVertex), m_vertexBuffers[eye]->m_name, 0);
        }
        if (m_stereoPass.program() != nullptr) {
            m_stereoPass.program()->applyAutomaticUniforms();
        }
        // Both eyes share the index buffer, since their grids differ only in vertex data.
        m_device->draw(PRIM_TRIANGLES, m_indexBuffer, 0, kIndexCount);
        m_stereoPass.unbind();
    }
}

// The caller owns the new display and must call init to give it a render device. An unlisted type
// gives null.
DisplayDevice* createDisplayDevice(const DisplayDescription& description) {
    switch (description.type) {
    case DT_MONO:
        return new MonoDisplay(description);
    case DT_LENS_STEREO:
        return new LensStereoDisplay(description);
    case DT_MONO_360:
        return new Mono360Display(description);
    case DT_CUBE:
        return new CubeDisplay(description);
    default:
        return nullptr;
    }
}

} // namespace kelvo
