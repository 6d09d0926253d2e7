/*
 * Drives OpenGL ES through one device object: init adopts the host's current surface and context,
 * makes shared contexts for worker threads and fills records of what GL has bound, which later
 * calls compare with to skip repeated GL calls. Those records describe the main context alone, so
 * the binding methods first ask whether it is current and otherwise go straight to GL. Text and
 * overlay drawing are built on the same binding and state methods. Screenshots read pixels on the
 * calling thread and can leave the file writing to a queue, whose finished jobs update deletes. GL
 * objects are freed before the contexts, which fixes the order inside stop.
 */
#include "engine/render/render_device.h"

#include "engine/core/engine_core.h"
#include "engine/core/log.h"
#include "engine/core/stats.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/local_filesystem.h"
#include "engine/filesystem/stream.h"
#include "engine/lua/application_base.h"
#include "engine/render/egl_wrappers.h"
#include "engine/render/font.h"
#include "engine/render/gl_dispatch.h"
#include "engine/render/graphics_caps.h"
#include "engine/render/native_texture.h"
#include "engine/render/automatic_uniforms.h"
#include "engine/render/shader.h"
#include "engine/render/text_layout.h"
#include "engine/render/texture.h"
#include "engine/render/camera.h"
#include "engine/render/display_device.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_target.h"
#include "engine/render/vertex_stream_set.h"
#include "platform/android/device_caps.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kelvo {

KELVO_DEFINE_TYPE(RenderDevice, "RenderDevice", IService::typeRecord())

TextureGL* g_defaultTexture = nullptr;

namespace {

// Serves as a buffer name no record should match, so the next bind reaches GL, and as an attribute
// mask with all bits set, so each array not wanted counts as possibly enabled.
constexpr u32 kUnknownBinding = 0xFFFFFFFFu;
constexpr u32 kSharedPbufferSize = 4;

// The uniform setters, each of the one shape the table holds.
void uniform1iv(GLint location, GLsizei count, const void* values) {
    g_gl.glUniform1iv(location, count, static_cast<const GLint*>(values));
}
// The transpose argument stays GL_FALSE, the one value ES 2 accepts, so matrices must arrive in
// column order.
void uniformMatrix4fv(GLint location, GLsizei count, const void* values) {
    g_gl.glUniformMatrix4fv(location, count, GL_FALSE, static_cast<const GLfloat*>(values));
}
void uniform4fv(GLint location, GLsizei count, const void* values) {
    g_gl.glUniform4fv(location, count, static_cast<const GLfloat*>(values));
}
void uniform3fv(GLint location, GLsizei count, const void* values) {
    g_gl.glUniform3fv(location, count, static_cast<const GLfloat*>(values));
}
void uniform2fv(GLint location, GLsizei count, const void* values) {
    g_gl.glUniform2fv(location, count, static_cast<const GLfloat*>(values));
}
void uniform1fv(GLint location, GLsizei count, const void* values) {
    g_gl.glUniform1fv(location, count, static_cast<const GLfloat*>(values));
}

const char* glText(GLenum name) {
    return reinterpret_cast<const char*>(g_gl.glGetString(name));
}

// Next multiple of four: 5 becomes 8, while 8 stays 8. Values within three of the u32 limit would
// wrap to 0; screenshot refuses sides above 0xFFFF long before that.
u32 roundUp4(u32 value) { return (value + 3u) & ~3u; }

// Every attribute below count.
u32 attributeMaskBelow(u32 count) { return count >= 32 ? 0xFFFFFFFFu : (1u << count) - 1u; }

// Whether the application's option asks for vertical sync; on unless the
// command line gave "-vsync" with another word than "on" (or no application
// exists).
u8 applicationVsync() { return g_application == nullptr || g_application->m_vsync != 0 ? 1 : 0; }

// The current display's answer; the frame end must not create the render
// manager, so without one (or without a current display) the answer is no.
bool displayWantsNoSwapInterval() {
    RenderManager* manager = findRenderManager();
    DisplayDevice* display = manager != nullptr ? manager->getCurrentDisplay() : nullptr;
    return display != nullptr && display->wantsNoSwapInterval();
}

// Runs on the screenshot queue after every capture submitted before it, so
// that stop can wait for the queue to catch up.
class ScreenshotBarrier : public Job {
public:
    ScreenshotBarrier() { m_done.init(0); }
    u32 execute(u64) override {
        m_done.post();
        return 0;
    }
    void complete(u32) override {}
    // A cancelled barrier posts as well, otherwise wait would block on a job that is never going
    // to run.
    void cancel() override { m_done.post(); }
    void wait() { m_done.wait(); }

private:
    Semaphore m_done;
};

} // namespace

// The entries are null until RenderDevice::init fills them.
UniformSetter g_uniformSetters[kUniformSetterCount] = {};

// Makes no GL calls, so it can run on the queue's thread as well as directly on the caller's, as
// screenshot and finishScreenshots do. The result is 0 even without a file system; that failure
// shows in the log alone.
u32 ScreenshotJob::execute(u64) {
    FileSystem* fs = FileSystemRegistry::findByType(LocalFileSystem::typeRecord());
    if (fs == nullptr) {
        logError("screenshot: no local file system to write \"%s\"\n", m_path.text());
        return 0;
    }
    m_image.save(fs, m_path.text());
    return 0;
}

// Makes no GL call; everything that needs a current context waits for init. The three states start
// from the defaults so that they hold defined values before that.
RenderDevice::RenderDevice() : m_screenshotQueue("KL_SCREENSHOT_Q", true) {
    m_mutex.init(false);
    m_stateCache = defaultRenderState;
    m_overlayState = defaultRenderState;
    m_textState = defaultRenderState;
}

// Stops the device unless that was done already. The global is cleared only when it points here,
// so deleting a device that failed in createRenderDevice leaves another one registered.
RenderDevice::~RenderDevice() {
    if (m_stopped == 0) {
        stop();
    }
    m_screenshotQueue.stop();
    if (g_renderDevice == this) {
        g_renderDevice = nullptr;
    }
}

// Deletes captures that have been written. When no completion was drained no job changed state, so
// the list is left as it is.
void RenderDevice::update() {
    if (m_screenshotQueue.drainCompletions() == 0) {
        return;
    }
    Array<ScreenshotJob*> waiting;
    for (u32 i = m_pendingScreenshots.count(); i > 0; --i) {
        ScreenshotJob* job = m_pendingScreenshots[i - 1];
        if (job->state() == Job::stateDone) {
            delete job;
        } else {
            // The walk runs backwards, so survivors change order: with A, B, C pending and B done,
            // the list becomes C, A. Nothing may take this list for submission order.
            waiting.pushBack(job);
        }
    }
    m_pendingScreenshots = waiting;
}

// Blocks until the pending captures are on their way to disk no longer, then ends the queue. The
// queue is stopped on both paths, so no capture can be queued after this.
void RenderDevice::finishScreenshots() {
    if (m_pendingScreenshots.isEmpty()) {
        m_screenshotQueue.stop();
        return;
    }
    // Jobs run in submission order: once the barrier ran, every capture
    // before it was written.
    ScreenshotBarrier barrier;
    // The barrier lives on this stack frame, so waiting, draining and stopping the queue all have
    // to come before the return. A refused submit skips the wait, which nothing would end.
    if (m_screenshotQueue.submit(&barrier, 0, false, false)) {
        barrier.wait();
    }
    m_screenshotQueue.drainCompletions();
    m_screenshotQueue.stop();
    for (ScreenshotJob* job : m_pendingScreenshots) {
        // A job the queue dropped has not run: write it here.
        if (job->state() == Job::stateNew) {
            job->execute(0);
        }
        delete job;
    }
    m_pendingScreenshots.release();
}

// Clearing the pointers matters as much as the deletes: addToStat takes null as a sign to count
// nothing, and init can call this before making new statistics.
void RenderDevice::releaseStats() {
    delete m_statFrames;
    delete m_statDrawCalls;
    delete m_statTriangles;
    m_statFrames = nullptr;
    m_statDrawCalls = nullptr;
    m_statTriangles = nullptr;
}

// Everything that owns GL objects goes before releaseContexts, because GL deletes need a live
// context. The flag is set first so that the destructor does not run the sequence a second time.
bool RenderDevice::stop() {
    m_stopped = 1;
    finishScreenshots();
    attachmentPool().destroyObjects(this, true);
    multisamplePool().destroyObjects(this, true);
    m_programCache.cleanup(false);
    releaseTextStreams();
    releaseStats();
    releaseOverlayShaders();
    releaseDefaultTexture(this);
    releaseContexts();
    return true;
}

// Can run again on the same device: old statistics, contexts, indices and text streams are
// released before new ones are made. It fails only when the host's surface or context is missing;
// later failures leave empty slots that the users of those slots test for.
bool RenderDevice::init() {
    m_stopped = 0;
    // 1. Statistics.
    releaseStats();
    m_statFrames = new Stat("graphics::numFrames", Variant(0), true, "Number of Frames Rendered");
    m_statDrawCalls = new Stat("graphics::numDrawCalls", Variant(0), true, "Number of Primitives Rendered");
    m_statTriangles = new Stat("graphics::numTriangles", Variant(0), true, "Number of Triangles Rendered");

    // 2. The host's surface and context, the shared contexts, the extension
    // entry points, the swap interval and the uniform setters.
    releaseContexts();
    m_windowSurface = EglWindowSurface::createCurrent();
    m_mainContext = EglCurrentContext::createCurrent(m_windowSurface);
    if (m_windowSurface == nullptr || m_mainContext == nullptr) {
        releaseContexts();
        return false;
    }
    // Each worker context shares objects with the main one and gets a pbuffer of its own to be
    // current on. A failure leaves both slots null and the loop goes on, so
    // makeSharedContextCurrent returns false for that index while the others work.
    for (u32 i = 0; i < 3; ++i) {
        EglPbufferSurface* pbuffer =
            EglPbufferSurface::createLike(m_windowSurface, kSharedPbufferSize, kSharedPbufferSize);
        EglOwnedContext* context = pbuffer != nullptr ? EglOwnedContext::create(pbuffer, m_mainContext) : nullptr;
        if (context == nullptr) {
            delete pbuffer;
            continue;
        }
        m_sharedSurfaces[i] = pbuffer;
        m_sharedContexts[i] = context;
    }
    GLESExtLib::load();
    m_windowSurface->setSwapInterval(1);
    // Mirrors the interval last given to the surface, so that endFrame calls EGL only when the
    // wanted value changes.
    m_swapInterval = 1;
    g_uniformSetters[0] = uniform1iv;
    g_uniformSetters[1] = uniform1iv;
    g_uniformSetters[2] = uniform1iv;
    g_uniformSetters[3] = uniformMatrix4fv;
    g_uniformSetters[4] = uniform4fv;
    g_uniformSetters[5] = uniform3fv;
    g_uniformSetters[6] = uniform2fv;
    g_uniformSetters[7] = uniform1fv;
    g_uniformSetters[8] = uniform1iv;

    // 3. The pixel formats (every row stays unsupported when the version
    // does not parse), and 4. the capability probe.
    clearPixelFormats();
    u32 major = 0;
    u32 minor = 0;
    // Everything that depends on the version sits in this branch. If the string does not parse,
    // m_glMajor is not set here, the formats stay cleared and no capability is probed.
    if (parseGlVersion(glText(GL_VERSION), &major, &minor)) {
        const char* extensions = glText(GL_EXTENSIONS);
        // Worked out once and handed to both the format table and the probe, so the two cannot
        // disagree about compressed formats.
        const u32 families = queryCompressedFamilies(major, extensions);
        setupPixelFormats(major, minor, extensions, families);
        m_programCache.setUseCoreEntryPoints(major >= 3);
        if (DeviceCaps::instance() != nullptr) {
            probeGraphicsCaps(DeviceCaps::instance(), major, minor, families);
        }
    }

    // 5. Vertex attribute arrays.
    GLint value = 0;
    // GL writes nothing when a query fails, so the zero set beforehand stands and the loop below
    // disables no arrays.
    g_gl.glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &value);
    m_maxVertexAttribs = value > 0 ? static_cast<u32>(value) : 0;
    // Arrays enabled before this point are turned off in GL, which makes the zero masks recorded
    // below true.
    for (u32 i = 0; i < m_maxVertexAttribs; ++i) {
        g_gl.glDisableVertexAttribArray(i);
    }
    m_enabledAttributes = 0;
    m_vaoAttributes = 0;

    // 6. Texture units: records exist for the first 16; the capability keeps
    // what GL reports.
    value = 0;
    g_gl.glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &value);
    m_textureUnits = value > 0 ? static_cast<u32>(value) : 0;
    if (m_textureUnits > kMaxTextureUnits) {
        m_textureUnits = kMaxTextureUnits;
    }
    m_boundTextureMask = 0;
    for (u32 unit = 0; unit < kMaxTextureUnits; ++unit) {
        m_boundTextures[unit] = 0;
    }
    for (u32 unit = 0; unit < m_textureUnits; ++unit) {
        g_gl.glActiveTexture(GL_TEXTURE0 + unit);
        g_gl.glBindTexture(GL_TEXTURE_2D, 0);
    }
    // The loop leaves the last unit selected. Unit 0 is selected again because m_activeUnit has to
    // name the unit GL really has active.
    g_gl.glActiveTexture(GL_TEXTURE0);
    m_activeUnit = 0;

    // 7. Buffers.
    g_gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
    g_gl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    m_arrayBuffer = 0;
    m_elementBuffer = 0;
    m_vertexArray = 0;

    // 8. Vertex array objects.
    m_useVertexArrays = useVertexArrayObjects(glText(GL_VENDOR), DeviceCaps::instance()) &&
                                g_gl.glBindVertexArray != nullptr && g_gl.glGenVertexArrays != nullptr &&
                                g_gl.glDeleteVertexArrays != nullptr
                            ? 1
                            : 0;
    // With vertex arrays off, bindVertexArray returns at once and m_vertexArray stays 0, so
    // setVertexAttributes keeps working with the record for object 0.
    if (m_useVertexArrays != 0) {
        g_gl.glBindVertexArray(0);
    }

    // 9. The render state, and the overlay and text states.
    commitRenderState(&defaultRenderState, nullptr);
    // The commit above was given no cache to update, so the record is brought in line by hand.
    m_stateCache = defaultRenderState;
    m_overlayState = defaultRenderState;
    m_overlayState.blendEnable = 0;
    m_overlayState.cullingEnable = 0;
    m_overlayState.ditherEnable = 0;
    m_overlayState.depthEnable = 0;
    m_overlayState.depthWrite = 0;
    m_overlayState.scissorEnable = 0;
    m_textState = m_overlayState;
    m_textState.blendEnable = 1;
    m_textState.blendSrcRGB = RSV_SRC_ALPHA;
    m_textState.blendDstRGB = RSV_ONE_MINUS_SRC_ALPHA;
    // Colour is mixed as source times alpha plus destination times one minus alpha, while these
    // two factors keep the destination's alpha. Half-transparent text over an opaque pixel blends
    // the colours equally and leaves alpha at 1.
    m_textState.blendSrcAlpha = RSV_ZERO;
    m_textState.blendDstAlpha = RSV_ONE;

    // 10, 11. The quad indices that text batches draw with, and the text
    // stream sets (positions, texture coordinates, colours), each with its
    // own copy of the quad indices.
    m_quadIndices.release();
    for (u32 k = 0; k < kQuadCount; ++k) {
        // Four vertices and six indices a quad, as two triangles sharing corners 0 and 2. Quad 1
        // has base 4 and yields 4, 5, 6, 4, 7, 6. The last base plus 3 must fit in 16 bits.
        const u16 base = static_cast<u16>(4 * k);
        const u16 quad[6] = {base, static_cast<u16>(base + 1), static_cast<u16>(base + 2),
                             base, static_cast<u16>(base + 3), static_cast<u16>(base + 2)};
        for (u16 index : quad) {
            m_quadIndices.pushBack(index);
        }
    }
    releaseTextStreams();
    for (u32 i = 0; i < kTextStreamSetCount; ++i) {
        VertexStreamSet* set = new VertexStreamSet();
        if (!set->createWithDefaultFormats(this, kTextStreamMask, kTextStreamVertices, true) ||
            !set->createIndexBuffer(this, 2, m_quadIndices.count(), false)) {
            // A set that is only half built is destroyed and its slot stays null. drawText tests
            // the slot and skips the batch that falls on it.
            set->destroy(this);
            delete set;
            continue;
        }
        set->uploadIndices(this, m_quadIndices.data(), m_quadIndices.count(), 0);
        m_textStreams[i] = set;
    }
    // The batch arrays text layout writes into.
    m_textPositions.resize(kTextStreamVertices * 3);
    // Three floats, two floats and four colour bytes a vertex. drawText checks the size of the
    // position array alone, as a sign that init came this far.
    m_textTexCoords.resize(kTextStreamVertices * 2);
    m_textColors.resize(kTextStreamVertices * 4);
    return true;
}

// The loop variable is a reference, so the slot itself is nulled and a second call finds nothing
// to free. destroy needs the device and a live context, hence its place before releaseContexts.
void RenderDevice::releaseTextStreams() {
    for (VertexStreamSet*& set : m_textStreams) {
        if (set != nullptr) {
            set->destroy(this);
            delete set;
            set = nullptr;
        }
    }
}

Vector3 RenderDevice::project(const Camera& camera, const Vector3& world) const {
    return cameraProject(camera, world);
}

Ray RenderDevice::unproject(const Camera& camera, const RenderRect& viewport, const Vector2& screen) const {
    return cameraUnproject(camera, viewport, screen);
}

// ES 3 has both features in its core, so the extension string decides only for ES 2. The two flags
// steer the choice of storage in createRenderbuffer.
void RenderDevice::setupPixelFormats(u32 major, u32 minor, const char* extensions, u32 families) {
    m_glMajor = major;
    m_glMinor = minor;
    m_hasDepth24 = major >= 3 || hasGlExtension(extensions, "GL_OES_depth24") ? 1 : 0;
    m_hasRgb8Rgba8 = major >= 3 || hasGlExtension(extensions, "GL_OES_rgb8_rgba8") ? 1 : 0;
    setPixelFormats(major, extensions, families);
}

// Undoes init backwards: each context goes before the surface it is used with, and the shared ones
// go before the main one. Null slots are harmless, so init also calls this after a partial start.
void RenderDevice::releaseContexts() {
    for (u32 i = 3; i > 0; --i) {
        delete m_sharedContexts[i - 1];
        m_sharedContexts[i - 1] = nullptr;
        delete m_sharedSurfaces[i - 1];
        m_sharedSurfaces[i - 1] = nullptr;
    }
    delete m_mainContext;
    m_mainContext = nullptr;
    delete m_windowSurface;
    m_windowSurface = nullptr;
    m_quadIndices.release();
}

// Indices count from 1: index 1 is slot 0, index 3 is slot 2, while 0 and 4 give null.
EglContext* RenderDevice::sharedContext(u32 index) const {
    return index >= 1 && index <= 3 ? m_sharedContexts[index - 1] : nullptr;
}

// Clears, viewport, contexts, locks.

void RenderDevice::setClearColor(f32 r, f32 g, f32 b, f32 a) {
    m_clearColor[0] = r;
    m_clearColor[1] = g;
    m_clearColor[2] = b;
    m_clearColor[3] = a;
    g_gl.glClearColor(r, g, b, a);
}

void RenderDevice::setClearColorv(const f32* rgba) {
    if (rgba != nullptr) {
        setClearColor(rgba[0], rgba[1], rgba[2], rgba[3]);
    }
}

void RenderDevice::setClearDepth(f32 depth) { g_gl.glClearDepthf(depth); }

void RenderDevice::setClearStencil(i32 stencil) { g_gl.glClearStencil(stencil); }

// Bit 1 is colour, 2 depth and 4 stencil, so 5 clears colour and stencil; other bits are ignored.
// GL applies the scissor and the write masks to clears, so with depth writes off the depth buffer
// keeps its contents.
void RenderDevice::clear(u32 flags) {
    GLbitfield bits = 0;
    if ((flags & 1u) != 0) {
        bits |= GL_COLOR_BUFFER_BIT;
    }
    if ((flags & 2u) != 0) {
        bits |= GL_DEPTH_BUFFER_BIT;
    }
    if ((flags & 4u) != 0) {
        bits |= GL_STENCIL_BUFFER_BIT;
    }
    g_gl.glClear(bits);
}

// force skips the comparison, which is needed once GL's viewport was moved without passing through
// here. The recorded rectangle is also the area screenshot reads when it is given no texture.
void RenderDevice::setViewport(const RenderRect& rect, bool force) {
    // The cache describes the main context only.
    if (!isMainContextCurrent()) {
        g_gl.glViewport(rect.x, rect.y, rect.width, rect.height);
        return;
    }
    if (!force && rect == m_viewport) {
        return;
    }
    g_gl.glViewport(rect.x, rect.y, rect.width, rect.height);
    m_viewport = rect;
}

// Returns false for an index out of range or a context init could not make. EGL lets a context be
// current on one thread at a time, so a worker has to give it back with releaseSharedContext
// before another thread can take it.
bool RenderDevice::makeSharedContextCurrent(u32 index) {
    EglContext* context = sharedContext(index);
    return context != nullptr && context->makeCurrent();
}

bool RenderDevice::makeSharedContextCurrent1() { return makeSharedContextCurrent(1); }
bool RenderDevice::makeSharedContextCurrent2() { return makeSharedContextCurrent(2); }
bool RenderDevice::makeSharedContextCurrent3() { return makeSharedContextCurrent(3); }

// A thread has at most one current context, so the search ends at the first match. The main
// context is not in this list and is never released here.
void RenderDevice::releaseSharedContext() {
    for (EglContext* context : m_sharedContexts) {
        if (context != nullptr && context->isCurrent()) {
            context->releaseCurrent();
            return;
        }
    }
}

void RenderDevice::finish() { g_gl.glFinish(); }
void RenderDevice::flush() { g_gl.glFlush(); }
void RenderDevice::lock() { m_mutex.lock(); }
void RenderDevice::unlock() { m_mutex.unlock(); }

void RenderDevice::lockAndFlush() {
    lock();
    g_gl.glFlush();
}

// The flush precedes the unlock so that commands issued under the lock are submitted before
// another thread can take it and use the same objects from its own context.
void RenderDevice::flushAndUnlock() {
    g_gl.glFlush();
    unlock();
}

// Render state.

void RenderDevice::commitRenderState(const RenderState* state, RenderState* cache) {
    if (state != nullptr) {
        kelvo::commitRenderState(*state, cache);
    }
}

// Elsewhere than on the main context the commit gets no cache, so a worker's state never enters
// the main context's record.
void RenderDevice::applyRenderState(const RenderState* state) {
    commitRenderState(state, isMainContextCurrent() ? &m_stateCache : nullptr);
}

void RenderDevice::readRenderState(RenderState* out) { kelvo::readRenderState(out); }

// Textures.

TextureGL* RenderDevice::createTexture(const Image& image) {
    // Native images go first, before the format lookup, so a format without a table row does not
    // stop them.
    if (image.type() == Image::TypeNative) {
        return createNativeTexture(this, image);
    }
    // A format this GL does not support has no row, and the caller gets null instead of a texture.
    const PixelFormat* row = getPixelFormat(image.format());
    if (row == nullptr) {
        return nullptr;
    }
    switch (image.type()) {
    case Image::Type2D:
        return Texture2D::create(this, image, *row);
    case Image::TypeCube:
        return TextureCube::create(this, image, *row);
    case Image::TypeLayered:
        // Layered textures are bound as GL_TEXTURE_2D_ARRAY, a target that exists from ES 3 on.
        if (m_glMajor < 3) {
            return nullptr;
        }
        return Texture3D::create(this, image, *row);
    default:
        return nullptr;
    }
}

// Replaces the pixels of a 2D texture at level 0 or of a native frame. Cube and layered textures
// fall through both tests and stay unchanged.
void RenderDevice::uploadTextureImage(TextureGL* texture, const Image& image) {
    if (texture == nullptr) {
        return;
    }
    if (texture->getType() == TEXTURE_2D) {
        texture->upload(image.data(), image.dataSize(), 0);
    } else if (texture->getType() == TEXTURE_NATIVE) {
        // The write reads the texture's layout at the image's size.
        const u64 needed = imageByteSize64(image.width(), image.height(), image.format());
        // The image's format and the texture's can differ in size. A 64 x 64 image at 2 bytes a
        // pixel holds 8192 bytes, but a 4-byte native layout would read 16384, so the data has to
        // cover both amounts.
        const u64 written = imageByteSize64(image.width(), image.height(), texture->getFormat());
        // The limit on the sides protects the casts to i32 below, where a larger value would turn
        // negative.
        if (image.data() == nullptr || image.dataSize() < needed || image.dataSize() < written ||
            image.width() > 0x7FFFFFFFu || image.height() > 0x7FFFFFFFu) {
            logError("uploadTextureImage: %u bytes of pixels for a %u x %u native frame; nothing written\n",
                     image.dataSize(), image.width(), image.height());
            return;
        }
        static_cast<NativeTexture*>(texture)->write(image.data(), 0, static_cast<i32>(image.width()),
                                                     static_cast<i32>(image.height()));
    }
}

void RenderDevice::uploadTextureRegion(TextureGL* texture, const void* data, u32 size, u32 level, u32 x,
                                       u32 y, u32 width, u32 height) {
    if (texture != nullptr && texture->getType() == TEXTURE_2D) {
        texture->uploadRegion(data, size, level, x, y, width, height);
    }
}

void RenderDevice::forgetTexture(u32 name) {
    // Only the main context's records; GL may hand the name out again.
    if (name == 0 || !isMainContextCurrent()) {
        return;
    }
    // Deleting a texture makes GL reset the units that held it to 0, and the record must follow.
    // If unit 3 still said 7, a new texture given name 7 would look bound there and bindTexture
    // would skip the call.
    for (u32 unit = 0; unit < kMaxTextureUnits; ++unit) {
        if (m_boundTextures[unit] == name) {
            m_boundTextures[unit] = 0;
            m_boundTextureMask &= ~(1u << unit);
        }
    }
}

// The record is cleared first, while the texture still has its name. The pointer is invalid
// afterwards.
void RenderDevice::destroyTexture(TextureGL* texture) {
    if (texture == nullptr) {
        return;
    }
    forgetTexture(texture->name());
    texture->release();
    delete texture;
}

TextureGL* RenderDevice::createRenderbuffer(const Image& description) {
    const PixelFormat* row = getPixelFormat(description.format());
    if (row == nullptr) {
        return nullptr;
    }
    // The row describes textures, whose internal format may be unsized, whereas renderbuffer
    // storage takes sized formats only. The switch replaces those that would be rejected.
    u32 internalFormat = row->internalFormat;
    switch (description.format()) {
    case PF_DEPTH16:
        internalFormat = GL_DEPTH_COMPONENT16;
        break;
    case PF_DEPTH24:
        // Missing 24-bit support is refused, not lowered to 16 bits, so the caller has to choose
        // another format on null.
        if (m_hasDepth24 == 0) {
            logError("createRenderbuffer: 24-bit depth needs ES 3 or GL_OES_depth24\n");
            return nullptr;
        }
        internalFormat = GL_DEPTH_COMPONENT24;
        break;
    case PF_DEPTH32F:
        if (m_glMajor < 3) {
            logError("createRenderbuffer: 32-bit float depth needs ES 3\n");
            return nullptr;
        }
        internalFormat = GL_DEPTH_COMPONENT32F;
        break;
    default:
        // The unsized packed depth and stencil format becomes its sized form. A format matching
        // none of these branches keeps the value of its row.
        if (internalFormat == GL_DEPTH_STENCIL) {
            internalFormat = GL_DEPTH24_STENCIL8_OES;
        } else if (row->format == GL_RGBA && row->type == GL_UNSIGNED_BYTE &&
                   (internalFormat == GL_RGBA8 || internalFormat == GL_RGBA)) {
            // Without 8-bit storage the precision drops: RGBA falls from 8 bits a channel to 4,
            // and RGB below becomes 5, 6 and 5 bits.
            internalFormat = m_hasRgb8Rgba8 != 0 ? GL_RGBA8 : GL_RGBA4;
        } else if (row->format == GL_RGB && row->type == GL_UNSIGNED_BYTE &&
                   (internalFormat == GL_RGB8 || internalFormat == GL_RGB)) {
            internalFormat = m_hasRgb8Rgba8 != 0 ? GL_RGB8 : GL_RGB565;
        }
        break;
    }
    return Renderbuffer::create(this, description, internalFormat);
}

// Renderbuffers are never bound to texture units, so no record has to be cleared as destroyTexture
// does.
void RenderDevice::destroyRenderbuffer(TextureGL* renderbuffer) {
    if (renderbuffer != nullptr) {
        renderbuffer->release();
        delete renderbuffer;
    }
}

// Without multisampling the sample count is forced to 1, whatever was passed. The caller owns the
// target and hands it back to destroyRenderTarget.
RenderTarget* RenderDevice::createRenderTarget(u32 width, u32 height, bool multisample, u32 samples) {
    return new RenderTarget(this, width, height, multisample, multisample ? samples : 1);
}

void RenderDevice::destroyRenderTarget(RenderTarget* target) {
    if (target != nullptr) {
        target->release();
        delete target;
    }
}

void RenderDevice::releasePooledAttachments() {
    attachmentPool().destroyObjects(this, false);
    multisamplePool().destroyObjects(this, false);
}

RenderTarget* RenderDevice::createDefaultRenderTarget() { return new RenderTarget(this, 0, 0, false, 1); }

void RenderDevice::bindTexture(u32 target, u32 unit, const TextureGL* texture) {
    // The common case first, with nothing else in its way: the unit holds
    // the name already. The record is the main context's: a worker's
    // context (uploads on "KL_LOAD_Q" and "KL_FLIPBOOK_Q") never reads it,
    // or a name that happens to match would leave its own unit unbound.
    const u32 name = texture != nullptr ? texture->name() : 0;
    // The range test comes first because a unit past the end must not index the record. Such a
    // unit goes on to bindTextureName, which refuses it.
    if (unit < kMaxTextureUnits && isMainContextCurrent() && m_boundTextures[unit] == name) {
        return;
    }
    bindTextureName(target, unit, name);
}

void RenderDevice::bindTextureName(u32 target, u32 unit, u32 name) {
    if (unit >= kMaxTextureUnits) {
        // Logged once for the device, since a bad unit in a draw loop would otherwise fill the log
        // each frame.
        if (m_refusedUnitLogged == 0) {
            m_refusedUnitLogged = 1;
            logError("bindTexture: texture unit %u refused (units 0 to %u)\n", unit, kMaxTextureUnits - 1);
        }
        return;
    }
    // There is no record of a worker's active unit, so both calls go out each time.
    if (!isMainContextCurrent()) {
        g_gl.glActiveTexture(GL_TEXTURE0 + unit);
        g_gl.glBindTexture(target, name);
        return;
    }
    // Repeated from bindTexture because unbindTextures comes here directly.
    if (m_boundTextures[unit] == name) {
        return;
    }
    // The unit has to be selected before the bind, which acts on the active unit. Selecting it
    // only when it changes saves a call when the same unit is bound twice in a row.
    if (unit != m_activeUnit) {
        g_gl.glActiveTexture(GL_TEXTURE0 + unit);
        m_activeUnit = unit;
    }
    g_gl.glBindTexture(target, name);
    // A bit in the mask is set exactly when the unit's recorded name is not 0; unbindTextures
    // relies on it to pass over empty units.
    if (name != 0) {
        m_boundTextureMask |= 1u << unit;
    } else {
        m_boundTextureMask &= ~(1u << unit);
    }
    m_boundTextures[unit] = name;
}

void RenderDevice::bindTexture2D(u32 unit, const TextureGL* texture) { bindTexture(GL_TEXTURE_2D, unit, texture); }

void RenderDevice::bindTexture3D(u32 unit, const TextureGL* texture) {
    bindTexture(GL_TEXTURE_2D_ARRAY, unit, texture);
}

void RenderDevice::bindTextureCube(u32 unit, const TextureGL* texture) {
    bindTexture(GL_TEXTURE_CUBE_MAP, unit, texture);
}

// Only units both asked for and in use are touched. A request of binary 101 with 110 in use
// unbinds unit 2 alone.
void RenderDevice::unbindTextures(u32 unitMask) {
    if (!isMainContextCurrent()) {
        return;
    }
    for (u32 unit = 0; unit < m_textureUnits; ++unit) {
        const u32 bit = 1u << unit;
        if ((unitMask & bit) != 0 && (m_boundTextureMask & bit) != 0) {
            bindTextureName(GL_TEXTURE_2D, unit, 0);
        }
    }
}

// The texture argument is not read, here or in the two variants below, so passing a texture does
// not select the one that is changed.
void RenderDevice::applySampler2D(const TextureGL*, SamplerState sampler, u32 mipCount) {
    applySampler2DState(sampler, mipCount);
}

void RenderDevice::applySampler3D(const TextureGL*, SamplerState sampler, u32 mipCount) {
    applySampler3DState(sampler, mipCount);
}

void RenderDevice::applySamplerCube(const TextureGL*, SamplerState sampler, u32 mipCount) {
    applySamplerCubeState(sampler, mipCount);
}

// The default framebuffer takes GL_BACK as its draw buffer, not a colour attachment. The entry
// point is tested for null because ES 2 does not have it in its core. The result is the bound
// name, 0.
u32 RenderDevice::bindDefaultFramebuffer() {
    g_gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    DeviceCaps* caps = DeviceCaps::instance();
    if (caps != nullptr && caps->getBool(CAP_GRAPHICS_MRT_SUPPORT, false) && g_gl.glDrawBuffers != nullptr) {
        const GLenum back = GL_BACK;
        g_gl.glDrawBuffers(1, &back);
    }
    return 0;
}

// Buffers and vertex arrays.

void RenderDevice::bindArrayBuffer(u32 name) {
    // On the main context a matching name ends the call. After forgetBuffer or a change of vertex
    // array the record is kUnknownBinding, so the bind goes out again.
    if (isMainContextCurrent()) {
        if (m_arrayBuffer == name) {
            return;
        }
        m_arrayBuffer = name;
    }
    g_gl.glBindBuffer(GL_ARRAY_BUFFER, name);
}

// This binding belongs to the bound vertex array object, so binding an index buffer also attaches
// it to that object. For the same reason bindVertexArray voids the record.
void RenderDevice::bindElementBuffer(u32 name) {
    if (isMainContextCurrent()) {
        if (m_elementBuffer == name) {
            return;
        }
        m_elementBuffer = name;
    }
    g_gl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, name);
}

// The record becomes unknown instead of 0. If buffer 5 is deleted and GL hands out 5 again, the
// bind of the new buffer is not mistaken for a repeat.
void RenderDevice::forgetBuffer(u32 name) {
    if (name == 0 || !isMainContextCurrent()) {
        return;
    }
    if (m_arrayBuffer == name) {
        m_arrayBuffer = kUnknownBinding;
    }
    if (m_elementBuffer == name) {
        m_elementBuffer = kUnknownBinding;
    }
}

// Null data reserves the storage without filling it, for later calls of updateVertexBuffer. The
// buffer stays bound on return and belongs to the caller.
VertexBuffer* RenderDevice::createVertexBuffer(const void* data, u32 stride, u32 count, bool dynamic) {
    VertexBuffer* buffer = new VertexBuffer();
    buffer->m_stride = stride;
    buffer->m_count = count;
    GLuint name = 0;
    g_gl.glGenBuffers(1, &name);
    buffer->m_name = name;
    bindArrayBuffer(name);
    g_gl.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(static_cast<u64>(stride) * count), data,
                      dynamic ? GL_DYNAMIC_DRAW : GL_STATIC_DRAW);
    return buffer;
}

// Offset and size are bytes and must lie inside the storage made at creation; GL answers a range
// past its end with an error and writes nothing.
void RenderDevice::updateVertexBuffer(VertexBuffer* buffer, u32 offset, u32 size, const void* data) {
    if (buffer == nullptr) {
        return;
    }
    bindArrayBuffer(buffer->m_name);
    g_gl.glBufferSubData(GL_ARRAY_BUFFER, offset, size, data);
}

void RenderDevice::destroyVertexBuffer(VertexBuffer* buffer) {
    if (buffer == nullptr) {
        return;
    }
    forgetBuffer(buffer->m_name);
    GLuint name = buffer->m_name;
    g_gl.glDeleteBuffers(1, &name);
    delete buffer;
}

IndexBuffer* RenderDevice::createIndexBuffer(const void* data, u32 indexSize, u32 count, bool dynamic) {
    // draw takes 2 bytes as GL_UNSIGNED_SHORT and anything else as GL_UNSIGNED_INT, so no other
    // size may enter a buffer.
    if (indexSize != 2 && indexSize != 4) {
        logError("createIndexBuffer: indices of %u bytes refused\n", indexSize);
        return nullptr;
    }
    IndexBuffer* buffer = new IndexBuffer();
    buffer->m_indexSize = indexSize;
    buffer->m_count = count;
    GLuint name = 0;
    g_gl.glGenBuffers(1, &name);
    buffer->m_name = name;
    bindElementBuffer(name);
    g_gl.glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(static_cast<u64>(indexSize) * count),
                      data, dynamic ? GL_DYNAMIC_DRAW : GL_STATIC_DRAW);
    return buffer;
}

void RenderDevice::updateIndexBuffer(IndexBuffer* buffer, u32 offset, u32 size, const void* data) {
    if (buffer == nullptr) {
        return;
    }
    bindElementBuffer(buffer->m_name);
    g_gl.glBufferSubData(GL_ELEMENT_ARRAY_BUFFER, offset, size, data);
}

void RenderDevice::destroyIndexBuffer(IndexBuffer* buffer) {
    if (buffer == nullptr) {
        return;
    }
    forgetBuffer(buffer->m_name);
    GLuint name = buffer->m_name;
    g_gl.glDeleteBuffers(1, &name);
    delete buffer;
}

// Returns the attributes of the mask that no binding supplied, 0 meaning complete. With mask 111
// and bindings for 0 and 2, those two are enabled and binary 010 comes back. If an attribute is
// listed twice the first entry wins, since its bit is then gone from remaining.
u32 RenderDevice::setVertexAttributes(u32 buffer, const VertexAttributeBinding* bindings, u32 count, u32 mask) {
    // glVertexAttribPointer captures the array buffer bound at that moment, so the bind precedes
    // the loop. With buffer 0 the pointers mean client memory, as drawStrip uses them.
    bindArrayBuffer(buffer);
    u32 remaining = mask;
    for (u32 i = 0; i < count && remaining != 0 && bindings != nullptr; ++i) {
        const VertexAttributeBinding& b = bindings[i];
        // Shifting a 32-bit value by 32 or more is undefined, so such entries are passed over.
        if (b.attribute >= 32) {
            continue;
        }
        const u32 bit = 1u << b.attribute;
        if ((remaining & bit) == 0) {
            continue;
        }
        g_gl.glEnableVertexAttribArray(b.attribute);
        g_gl.glVertexAttribPointer(b.attribute, b.components, b.glType, b.normalised != 0 ? GL_TRUE : GL_FALSE,
                                   b.stride, b.pointer);
        remaining &= ~bit;
    }
    const u32 enabled = mask & ~remaining;
    // Enabled arrays belong to the bound vertex array object: object 0 keeps
    // its own record, and an object whose set is not known (or any other
    // context) has every other array disabled.
    u32* record = nullptr;
    if (isMainContextCurrent()) {
        record = m_vertexArray == 0 ? &m_enabledAttributes : &m_vaoAttributes;
    }
    const u32 previous = record != nullptr ? *record : kUnknownBinding;
    // Arrays left on from an earlier draw that this one does not supply. With 1011 recorded and
    // 0101 enabled now, stale is 1010 and arrays 1 and 3 are disabled. The last mask keeps an
    // unknown record from naming attributes GL does not have.
    const u32 stale = previous & ~enabled & attributeMaskBelow(m_maxVertexAttribs);
    for (u32 i = 0; i < 32; ++i) {
        if ((stale & (1u << i)) != 0) {
            g_gl.glDisableVertexAttribArray(i);
        }
    }
    if (record != nullptr) {
        *record = enabled;
    }
    return remaining;
}

void RenderDevice::bindVertexArray(u32 name) {
    if (m_useVertexArrays == 0) {
        return;
    }
    if (isMainContextCurrent()) {
        if (name == m_vertexArray) {
            return;
        }
        m_vertexArray = name;
        // The element binding changes with the object, so its old record says nothing now. The
        // array binding is voided with it, at the cost of at most one extra bind.
        m_arrayBuffer = kUnknownBinding;
        m_elementBuffer = kUnknownBinding;
        if (name != 0) {
            // Object 0 has its own record in m_enabledAttributes, which stays valid while other
            // objects are bound.
            m_vaoAttributes = kUnknownBinding;
        }
    }
    g_gl.glBindVertexArray(name);
}

// Shares m_activeUnit with bindTextureName. A raw glActiveTexture on the main context would leave
// it wrong, and the next bind could land on another unit.
void RenderDevice::setActiveTextureUnit(u32 unit) {
    if (unit >= kMaxTextureUnits) {
        return;
    }
    if (isMainContextCurrent()) {
        if (unit == m_activeUnit) {
            return;
        }
        m_activeUnit = unit;
    }
    g_gl.glActiveTexture(GL_TEXTURE0 + unit);
}

// Records buffers and attributes in a new object, so a later draw needs one bind. It returns 0
// when objects are off, GL gives no name or an attribute is missing.
u32 RenderDevice::createVertexArray(u32 buffer, u32 indexBuffer, const VertexAttributeBinding* bindings, u32 count,
                                    u32 mask) {
    if (m_useVertexArrays == 0) {
        return 0;
    }
    GLuint name = 0;
    g_gl.glGenVertexArrays(1, &name);
    if (name == 0) {
        return 0;
    }
    bindVertexArray(name);
    if (isMainContextCurrent()) {
        m_vaoAttributes = 0; // a new object has every array disabled
    }
    const u32 remaining = setVertexAttributes(buffer, bindings, count, mask);
    // The index buffer must be bound while the new object is, since the object stores it. The
    // switch voided the record, so this bind is certain to reach GL.
    if (indexBuffer != 0) {
        bindElementBuffer(indexBuffer);
    }
    // Leaving object 0 bound keeps later buffer and attribute calls from changing the finished
    // object.
    bindVertexArray(0);
    if (remaining != 0) {
        deleteVertexArray(name);
        return 0;
    }
    return name;
}

void RenderDevice::deleteVertexArray(u32 name) {
    if (m_useVertexArrays == 0 || name == 0) {
        return;
    }
    // GL would fall back to object 0 by itself on deleting the bound one, but m_vertexArray would
    // keep the old name, and a new object given that name would look bound already.
    bindVertexArray(0);
    GLuint n = name;
    g_gl.glDeleteVertexArrays(1, &n);
}

// Draws.

void RenderDevice::addToStat(Stat* stat, u32 amount) {
    if (stat == nullptr) {
        return;
    }
    // Counters wrap around instead of overflowing when no statistics frame
    // resets them.
    const u32 value = static_cast<u32>(stat->value().intAt(0)) + amount;
    // The sum is made in u32 and converted back, so 2147483647 plus 1 is stored as -2147483648.
    stat->setValue(Variant(static_cast<i32>(value)));
}

// With indices, a count of 0 means the whole buffer; without them it draws nothing. An unknown
// primitive draws nothing but still adds to the draw call counter.
void RenderDevice::draw(u32 primitive, const IndexBuffer* indices, u32 first, u32 count) {
    if (primitive < PRIM_COUNT) {
        const GLenum mode = primitiveKindToGl(primitive);
        if (indices != nullptr) {
            const u32 total = indices->m_count;
            // For a buffer of 12 with first at 6 and count 0, count becomes 12 and the limit below
            // cuts it to 6. With first at 12 nothing is available and no GL call is made.
            if (count == 0) {
                count = total;
            }
            // Never past the buffer's end.
            const u32 available = first < total ? total - first : 0;
            if (count > available) {
                count = available;
            }
            if (count > 0 && indices->m_name != 0) {
                bindElementBuffer(indices->m_name);
                // With an element buffer bound, GL reads the pointer argument as a byte offset:
                // first 6 at 2 bytes an index gives 12.
                const u64 offset = static_cast<u64>(indices->m_indexSize) * first;
                g_gl.glDrawElements(mode, static_cast<GLsizei>(count),
                                    indices->m_indexSize == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT,
                                    reinterpret_cast<const void*>(static_cast<uintptr_t>(offset)));
            }
        } else if (count != 0) {
            g_gl.glDrawArrays(mode, static_cast<GLint>(first), static_cast<GLsizei>(count));
        }
    } else {
        count = 0;
    }
    addToStat(m_statDrawCalls, 1);
    // A list makes one triangle of every three vertices and a strip one of each vertex after the
    // second, so 6 vertices count as 2 or as 4. Other primitives add no triangles.
    if (primitive == PRIM_TRIANGLES) {
        addToStat(m_statTriangles, count / 3);
    } else if (primitive == PRIM_TRIANGLE_STRIP && count > 2) {
        addToStat(m_statTriangles, count - 2);
    }
}

// A table without a usable atlas still yields a font, with a null texture, so users of the texture
// have to expect null.
Font* RenderDevice::createFont(FontGlyphTable* glyphs) {
    if (glyphs == nullptr) {
        return nullptr;
    }
    // The device reads the atlas as 4 bytes a pixel; any other depth would
    // send GL past the table's pixels, so it gets no texture.
    TextureGL* texture = nullptr;
    // In 32 bits a 32768 x 32768 atlas would wrap to 0 bytes, so the product is made in 64.
    const u64 bytes = static_cast<u64>(glyphs->atlasWidth()) * glyphs->atlasHeight() * 4;
    if (glyphs->atlasBitsPerPixel() == 32 && glyphs->atlasPixels() != nullptr &&
        bytes == glyphs->atlasByteSize()) {
        Image image(glyphs->atlasWidth(), glyphs->atlasHeight(), 1, PF_RGBA8, Image::Type2D, 1, 1,
                    glyphs->atlasPixels(), glyphs->atlasByteSize());
        texture = createTexture(image);
    }
    return new Font(glyphs, texture);
}

void RenderDevice::destroyFont(Font* font) {
    if (font == nullptr) {
        return;
    }
    if (font->m_texture != nullptr) {
        destroyTexture(font->m_texture);
        font->m_texture = nullptr;
    }
    delete font;
}

// Draws nothing until init has sized the arrays and loadOverlayShaders has loaded the text
// program. Position is in pixels of the viewport, which here only shapes the projection and the
// scissor; GL's viewport is not set. The layout arrays belong to the device, so two threads cannot
// draw text at once.
void RenderDevice::drawText(const RenderRect& viewport, i32 x, i32 y, Font* font, const char* text, u32 start,
                            u32 length, const u8* rgba, u32 scissorX, u32 scissorY, u32 scissorWidth,
                            u32 scissorHeight, f32 rotation, f32 scale) {
    if (m_textProgram == nullptr || font == nullptr || font->glyphs() == nullptr || text == nullptr ||
        m_textPositions.count() < kTextStreamVertices * 3) {
        return;
    }
    const TextRun run = textRun(text, start, length);
    if (run.count == 0) {
        return;
    }
    static const u8 kWhite[4] = {255, 255, 255, 255};
    if (rgba == nullptr) {
        rgba = kWhite;
    }

    // (0, 0) top left, y downwards. The projection's upload version is the
    // device's own, new whenever the matrix changes: two views drawn while
    // the view counter stands still still get their own projections.
    Matrix4 projection;
    // Bottom is the height and top is 0, which turns y around: in an 800 x 600 viewport pixel (0,
    // 0) lands at clip (-1, 1) and (800, 600) at (1, -1).
    mat4Ortho(&projection, 0.0f, static_cast<f32>(viewport.width), static_cast<f32>(viewport.height), 0.0f, -1.0f,
              1.0f);
    if (m_textProjectionVersion == 0xFFFFFFFFu ||
        std::memcmp(projection.m, m_textProjection.m, sizeof(projection.m)) != 0) {
        m_textProjection = projection;
        // The all-ones value means no projection was stored yet, so a counter that reaches it goes
        // on at 0.
        if (++m_textProjectionVersion == 0xFFFFFFFFu) {
            m_textProjectionVersion = 0;
        }
    }

    // A width or height of 0 means no clipping, not an empty clip.
    const bool scissored = scissorWidth != 0 && scissorHeight != 0;
    RenderState clipped = m_textState;
    if (scissored) {
        // Given with a top-left origin; GL's is bottom left.
        clipped.scissorEnable = 1;
        clipped.scissorX = static_cast<i32>(scissorX);
        // In a viewport 600 high, a clip starting 10 from the top and 50 high has its lower edge
        // at 600 - 10 - 50 = 540 from the bottom.
        clipped.scissorY = viewport.height - static_cast<i32>(scissorY) - static_cast<i32>(scissorHeight);
        clipped.scissorWidth = static_cast<i32>(scissorWidth);
        clipped.scissorHeight = static_cast<i32>(scissorHeight);
    }
    u32 textureParameter = kNoParameter;
    // The sampler is found by its kind, not by name, and the first one is used. Without one
    // textureParameter keeps kNoParameter and no texture is bound.
    for (u32 i = 0; i < m_textProgram->uniformCount(); ++i) {
        if (m_textProgram->uniform(i)->isSampler()) {
            textureParameter = i;
            break;
        }
    }
    // The font's identity as the texture upload's version.
    u32 fontVersion = static_cast<u32>(reinterpret_cast<uintptr_t>(font));
    if (fontVersion == 0xFFFFFFFFu) {
        fontVersion = 0;
    }
    const Matrix4 identity;

    TextBatchArrays arrays;
    arrays.positions = m_textPositions.data();
    arrays.texCoords = m_textTexCoords.data();
    arrays.colors = m_textColors.data();
    arrays.quadCapacity = kQuadCount;
    f32 pen = static_cast<f32>(x);
    u32 done = 0;
    // Batches of at most 256 glyphs, each its own draw on the next stream
    // set, the pen running on.
    while (done < run.count) {
        // Layout starts at glyph done and moves the pen, so the next batch continues where this
        // one ended on the line.
        const TextLayoutResult laid = layoutText(*font->glyphs(), run.begin, done, run.count - done, &pen,
                                                 static_cast<f32>(y), scale, rotation, rgba, arrays);
        // Without progress the loop would never end.
        if (laid.consumed == 0) {
            break;
        }
        done += laid.consumed;
        // Consumed text that gives no quads has moved the pen but needs no draw, and it takes no
        // stream set from the rotation.
        if (laid.quads == 0) {
            continue;
        }
        // Taking the sets in turn puts distance between an upload and earlier draws the GPU may
        // still be reading. With eight sets batch 9 goes to set 1, after seven other batches since
        // its last use.
        const u32 setIndex = m_textBatches % kTextStreamSetCount;
        ++m_textBatches;
        VertexStreamSet* set = m_textStreams[setIndex];
        if (set == nullptr) {
            continue;
        }
        // Ten glyphs are 40 vertices here and 60 indices in the draw below.
        const u32 vertices = laid.quads * 4;
        set->uploadVertices(this, VA_POSITION, arrays.positions, vertices, 0);
        set->uploadVertices(this, VA_TEXCOORD, arrays.texCoords, vertices, 0);
        set->uploadVertices(this, VA_COLOR, arrays.colors, vertices, 0);
        if (setIndex == 0) {
            // The first batch of each round of eight: the GPU gets going on
            // what the other sets still hold.
            g_gl.glFlush();
        }

        m_textProgram->bind();
        m_textProgram->bindVertexStreams(set);
        if (textureParameter != kNoParameter) {
            TextureGL* texture = font->texture();
            const u32 sampler = m_overlaySampler.word;
            m_textProgram->bindUniformTextures(textureParameter, fontVersion, &texture, &sampler, 1);
        }
        // Layout already placed the vertices in viewport pixels, so the world-view matrix is the
        // identity and the projection does the rest.
        m_textProgram->setAutomaticValue(AU_WORLD_VIEW_MATRIX, AutomaticUniforms::viewVersion(), identity.m);
        m_textProgram->setAutomaticValue(AU_PROJ_MATRIX, m_textProjectionVersion, m_textProjection.m);

        applyRenderState(scissored ? &clipped : &m_textState);
        draw(PRIM_TRIANGLES, set->indexBuffer(), 0, laid.quads * 6);
        // The clip is taken off after each batch so that it does not reach later draws. The text
        // state itself stays in force when this method returns.
        if (scissored) {
            applyRenderState(&m_textState);
        }
    }
}

// Draws four vertices straight from the caller's memory. That needs vertex array object 0 and no
// array buffer, hence the first bind and the 0 below. GL has read the memory when the draw
// returns, so callers can pass a local array. These draws do not enter the statistics.
void RenderDevice::drawStrip(const f32* positions) {
    bindVertexArray(0);
    VertexAttributeBinding binding;
    binding.attribute = VA_POSITION;
    binding.components = 3;
    binding.glType = GL_FLOAT;
    binding.normalised = 0;
    binding.stride = 12;
    binding.elementSize = 12;
    binding.pointer = positions;
    // Position is the whole mask, so arrays left enabled by an earlier draw are disabled here
    // instead of being read with old pointers.
    setVertexAttributes(0, &binding, 1, 1u << VA_POSITION);
    g_gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

void RenderDevice::drawRect(f32 x0, f32 y0, f32 x1, f32 y1) {
    const f32 positions[12] = {x1, y0, 0.0f, x0, y0, 0.0f, x1, y1, 0.0f, x0, y1, 0.0f};
    drawStrip(positions);
}

// Takes the corners in order around the edge and reorders them for a strip as p3, p0, p2, p1,
// giving two triangles that share the diagonal p0 to p2. Only x and y are read.
void RenderDevice::drawQuad(const f32* p0, const f32* p1, const f32* p2, const f32* p3) {
    if (p0 == nullptr || p1 == nullptr || p2 == nullptr || p3 == nullptr) {
        return;
    }
    const f32 positions[12] = {p3[0], p3[1], 0.0f, p0[0], p0[1], 0.0f, p2[0], p2[1], 0.0f, p1[0], p1[1], 0.0f};
    drawStrip(positions);
}

// Clip space from edge to edge. The first triangle runs (1, 1), (-1, 1), (1, -1),
// counter-clockwise, which is GL's default front face; a y0 below y1 would turn it around.
void RenderDevice::drawFullscreenQuad() { drawRect(-1.0f, 1.0f, 1.0f, -1.0f); }

// The scissor is used as given, with GL's bottom-left origin, unlike the top-left one drawText
// takes.
void RenderDevice::drawFullscreen(const RenderRect* scissor) {
    if (m_overlayProgram == nullptr) {
        return;
    }
    m_overlayProgram->bind();
    applyRenderState(&defaultRenderState);
    // Copied after the defaults were applied, so what is put back at the end is the default state
    // and not the caller's.
    RenderState restore = *getRenderState();
    if (scissor != nullptr) {
        RenderState clipped = restore;
        clipped.scissorEnable = 1;
        clipped.scissorX = scissor->x;
        clipped.scissorY = scissor->y;
        clipped.scissorWidth = scissor->width;
        clipped.scissorHeight = scissor->height;
        applyRenderState(&clipped);
    }
    drawFullscreenQuad();
    if (scissor != nullptr) {
        applyRenderState(&restore);
    }
}

void RenderDevice::drawOverlay(TextureGL* texture, f32 minAlpha, f32 maxAlpha) {
    if (m_overlayProgram == nullptr) {
        return;
    }
    m_overlayProgram->bind();
    // The caller's render state is used. The uploads carry the view counter,
    // so an unchanged view sends nothing again.
    const u32 version = AutomaticUniforms::viewVersion();
    // With no texture the sampler uniform is left as it was.
    if (texture != nullptr) {
        const u32 sampler = m_overlaySampler.word;
        m_overlayProgram->bindUniformTextures(m_overlayTexture, version, &texture, &sampler, 1);
    }
    m_overlayProgram->setUniformFloats(m_overlayMinAlpha, version, &minAlpha, 1);
    m_overlayProgram->setUniformFloats(m_overlayMaxAlpha, version, &maxAlpha, 1);
    drawFullscreenQuad();
}

// Screenshots and the frame end.

void RenderDevice::screenshot(const String& path, TextureGL* texture, bool async) {
    // Without a texture the recorded viewport is read from whatever framebuffer is bound. With
    // one, the texture is attached to a temporary framebuffer and its full size is read.
    RenderRect rect = m_viewport;
    GLuint framebuffer = 0;
    if (texture != nullptr) {
        g_gl.glGenFramebuffers(1, &framebuffer);
        g_gl.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        g_gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture->name(), 0);
        rect = {0, 0, static_cast<i32>(texture->getWidth()), static_cast<i32>(texture->getHeight())};
    }
    // Each way out from here on has to call this, or the framebuffer leaks and stays bound. It
    // binds the default framebuffer, not the one bound before.
    auto releaseFramebuffer = [&]() {
        if (texture != nullptr) {
            bindDefaultFramebuffer();
            g_gl.glDeleteFramebuffers(1, &framebuffer);
        }
    };
    if (rect.width <= 0 || rect.height <= 0 || rect.width > 0xFFFF || rect.height > 0xFFFF) {
        logError("screenshot: no picture of %d x %d for \"%s\"\n", rect.width, rect.height, path.text());
        releaseFramebuffer();
        return;
    }
    const u32 width = static_cast<u32>(rect.width);
    const u32 height = static_cast<u32>(rect.height);
    ScreenshotJob* job = new ScreenshotJob(path);
    job->m_image.setup(roundUp4(width), roundUp4(height), 0, PF_RGB8, Image::Type2D, 1, 1, nullptr, 0);
    u8* rgba = static_cast<u8*>(std::malloc(static_cast<size_t>(width) * height * 4));
    // Either allocation may have failed; free accepts null, so one path cleans up both.
    if (!job->m_image.allocate(roundUp4(width), roundUp4(height), PF_RGB8) || rgba == nullptr) {
        logError("screenshot: no memory for a %u x %u picture\n", width, height);
        std::free(rgba);
        delete job;
        releaseFramebuffer();
        return;
    }
    // ES guarantees only RGBA / unsigned byte for reading; the rectangle
    // itself is read, the padding of the picture stays zero.
    clearGlErrors();
    // A row of RGBA bytes is a multiple of four long, so this alignment puts no gap between rows,
    // as the copy below assumes.
    g_gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
    g_gl.glReadPixels(rect.x, rect.y, rect.width, rect.height, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    const GLenum error = g_gl.glGetError();
    // Rows differ in length: a width of 1366 is padded to 1368, so a picture row takes 4104 bytes
    // while a row read from GL takes 5464. Alpha is dropped, and rows keep GL's order, bottom
    // first.
    const u32 stride = job->m_image.width() * 3;
    u8* pixels = job->m_image.ownedData();
    for (u32 y = 0; y < height; ++y) {
        const u8* src = rgba + static_cast<size_t>(y) * width * 4;
        u8* dst = pixels + static_cast<size_t>(y) * stride;
        for (u32 x = 0; x < width; ++x) {
            dst[3 * x] = src[4 * x];
            dst[3 * x + 1] = src[4 * x + 1];
            dst[3 * x + 2] = src[4 * x + 2];
        }
    }
    std::free(rgba);
    releaseFramebuffer();
    // Tested after the clean-up, so the failing path has nothing but the job left to delete.
    // Errors were cleared before the read, so this one belongs to it.
    if (error != GL_NO_ERROR) {
        logError("screenshot: reading the pixels for \"%s\" failed (GL error 0x%x)\n", path.text(), error);
        delete job;
        return;
    }
    // A queued job stays owned by the pending list until update or finishScreenshots deletes it.
    // If the queue refuses it, the picture is written here and the call blocks instead of losing
    // it.
    if (async && m_screenshotQueue.submit(job, 0, false, false)) {
        m_pendingScreenshots.pushBack(job);
        return;
    }
    job->execute(0);
    delete job;
}

// Settles the swap interval and the counters for the next frame; it does not swap buffers itself.
void RenderDevice::endFrame() {
    const bool wantsNoInterval = displayWantsNoSwapInterval();
    // The display's wish comes before the application's vsync option. Once it ends, the branch
    // below sees the recorded 0 and restores the interval if vsync is on.
    if (wantsNoInterval) {
        if (m_swapInterval != 0) {
            m_swapInterval = 0;
            if (m_windowSurface != nullptr) {
                m_windowSurface->setSwapInterval(0);
            }
        }
    } else {
        const u8 vsync = applicationVsync();
        if (vsync != m_swapInterval) {
            m_swapInterval = vsync;
            if (m_windowSurface != nullptr) {
                m_windowSurface->setSwapInterval(vsync);
            }
        }
    }
    // Each frame starts again at stream set 0, whose batch also triggers the flush in drawText.
    m_textBatches = 0;
    addToStat(m_statFrames, 1);
}

// Shaders.

ShaderGL_ES2* RenderDevice::loadShader(const char* path, bool compile) {
    if (path == nullptr || path[0] == 0) {
        return nullptr;
    }
    FileStream stream(FileSystemRegistry::getDefault(), path, "rb");
    if (!stream.isOpen()) {
        return nullptr;
    }
    ShaderGL_ES2* program = new ShaderGL_ES2();
    program->setFileName(path);
    if (!program->read(stream)) {
        delete program;
        return nullptr;
    }
    stream.close();
    // A program that does not build is logged and still returned. Null means an empty path or a
    // file that could not be opened or read.
    if (compile && !program->compile()) {
        logWarning("shader \"%s\" does not build: %s\n", path, program->getErrorText().text());
    }
    return program;
}

// Deleting null does nothing, which releaseOverlayShaders relies on when a program was never
// loaded.
void RenderDevice::destroyShader(ShaderGL_ES2* program) { delete program; }

// Can be called again: a program already loaded is kept and a missing one is tried anew. The text
// program comes first because the test for the overlay program returns early.
void RenderDevice::loadOverlayShaders(const char* overlayPath, const char* textPath) {
    if (m_textProgram == nullptr) {
        m_textProgram = loadShader(textPath, true);
    }
    if (m_overlayProgram != nullptr) {
        return;
    }
    m_overlayProgram = loadShader(overlayPath, true);
    if (m_overlayProgram != nullptr) {
        // A missing uniform is marked kNoParameter, so no index from an earlier program stays
        // behind.
        if (!m_overlayProgram->findUniform("u_texture0", &m_overlayTexture)) {
            m_overlayTexture = kNoParameter;
        }
        if (!m_overlayProgram->findUniform("u_minAlpha", &m_overlayMinAlpha)) {
            m_overlayMinAlpha = kNoParameter;
        }
        if (!m_overlayProgram->findUniform("u_maxAlpha", &m_overlayMaxAlpha)) {
            m_overlayMaxAlpha = kNoParameter;
        }
    }
    m_overlaySampler = SamplerState();
}

// The indices belong to the deleted program and are reset with it, which leaves loadOverlayShaders
// free to load again.
void RenderDevice::releaseOverlayShaders() {
    destroyShader(m_overlayProgram);
    destroyShader(m_textProgram);
    m_overlayProgram = nullptr;
    m_textProgram = nullptr;
    m_overlayTexture = kNoParameter;
    m_overlayMinAlpha = kNoParameter;
    m_overlayMaxAlpha = kNoParameter;
}

void RenderDevice::printShaderInfoLog(u32 shader) {
    GLint length = 0;
    g_gl.glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    if (length <= 0) {
        length = 2048;
    }
    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(length)));
    if (text == nullptr) {
        return;
    }
    GLsizei written = 0;
    g_gl.glGetShaderInfoLog(shader, length, &written, text);
    std::free(text);
}

// Creation.

void releaseDefaultTexture(RenderDevice* device) {
    // Only the device that made it: a device that failed to start, or one
    // made beside the global device, leaves it alone.
    if (g_defaultTexture != nullptr && device != nullptr && g_defaultTexture->device() == device) {
        device->destroyTexture(g_defaultTexture);
        g_defaultTexture = nullptr;
    }
}

// init has to succeed first, since making a texture needs the context and the format table. A
// failed device is deleted here and the globals stay untouched.
RenderDevice* createRenderDevice() {
    RenderDevice* device = new RenderDevice();
    if (!device->init()) {
        delete device;
        return nullptr;
    }
    static const u8 kWhite[4] = {255, 255, 255, 255};
    Image white(1, 1, 0, PF_RGBA8, Image::Type2D, 1, 1, kWhite, sizeof(kWhite));
    // One opaque white texel, which leaves a colour unchanged when multiplied with it. Without a
    // row for PF_RGBA8 the result is null, so a working device does not guarantee this texture.
    g_defaultTexture = device->createTexture(white);
    g_renderDevice = device;
    return device;
}

// Only reads the global: the loader thread reads it too, and only the
// device's creation and destruction write it.
RenderDevice* getRenderDevice() {
    // The first call creates the device, so it must come from the thread on which the host's
    // context is current; later calls return the same one.
    return static_cast<RenderDevice*>(ServiceRegistry::getOrCreate(
        RenderDevice::typeRecord(), []() -> IService* { return createRenderDevice(); }));
}

} // namespace kelvo
