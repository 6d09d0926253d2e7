#pragma once
// The render device service: owns the GL state of the host's current EGL
// context. It wraps the host's surface and context, makes three shared
// contexts for worker threads, probes what the GPU can do, builds the
// pixel-format table, caches bound objects and the render state so that
// redundant GL calls are skipped, creates buffers and textures, draws, takes
// screenshots on its own job queue and counts frames, draws and triangles.
//
// Threads: everything runs on the render thread except the shared-context
// operations, the buffer and texture creation and uploads a worker makes on
// its shared context, and the lock. The binding, state and viewport caches
// are used only while the device's main context is current on the calling
// thread; on any other context every call goes to GL.

#include "engine/core/array.h"
#include "engine/core/job_queue.h"
#include "engine/core/math.h"
#include "engine/core/service.h"
#include "engine/core/string.h"
#include "engine/core/thread.h"
#include "engine/render/buffers.h"
#include "engine/render/egl_wrappers.h"
#include "engine/render/pixel_format.h"
#include "engine/render/program_binary_cache.h"
#include "engine/render/render_state.h"
#include "engine/resource/image.h"

namespace kelvo {


class EglContext;
class EglSurface;
class Font;
class FontGlyphTable;
class RenderTarget;
class ShaderGL_ES2;
class Camera;
class Stat;
class TextureGL;
class VertexStreamSet;
struct Ray;
struct Vector2;
struct Vector3;

// {x, y, width, height} in GL window coordinates.
struct RenderRect {
    i32 x = 0;
    i32 y = 0;
    i32 width = 0;
    i32 height = 0;

    bool operator==(const RenderRect& o) const {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
    bool operator!=(const RenderRect& o) const { return !(*this == o); }
};

// Uniform uploads of shader parameters and render commands, all of one
// shape; the matrix entry passes transpose GL_FALSE.
using UniformSetter = void (*)(i32 location, i32 count, const void* values);
constexpr u32 kUniformSetterCount = 9;
// glUniform1iv x 3, glUniformMatrix4fv, glUniform4fv, 3fv, 2fv, 1fv, glUniform1iv.
extern UniformSetter g_uniformSetters[kUniformSetterCount];

// A capture waiting for its file: the path and the picture.
class ScreenshotJob : public Job {
public:
    explicit ScreenshotJob(const String& path) : m_path(path) {}
    // Saves the picture through the registered LocalFileSystem; 0.
    u32 execute(u64 arg) override;
    void complete(u32) override {}

    String m_path;
    Image m_image;
};

class RenderDevice : public IService {
public:
    KELVO_DECLARE_TYPE();

    // Texture units with binding records; binds to higher units are refused.
    static constexpr u32 kMaxTextureUnits = 16;
    static constexpr u32 kQuadCount = 256;

    // Makes no GL call.
    RenderDevice();
    // Stops first when stop was not called; clears the global device pointer
    // when it is this device.
    ~RenderDevice() override;

    // The 76 operations, in slot order (getType and the destructors first).
    bool start() override { return true; }
    // Deletes the screenshot jobs that finished.
    void update() override;
    bool pause() override { return false; }
    bool resume() override { return false; }
    // Writes every pending screenshot, then releases everything; true.
    bool stop() override;

    // With the host's context current: false when no display, draw surface
    // or context is current (nothing else is done then).
    virtual bool init();
    // Deletes the shared contexts, the main wrappers and the quad indices;
    // harmless when repeated.
    virtual void releaseContexts();

    virtual void setClearColor(f32 r, f32 g, f32 b, f32 a);
    virtual void setClearColorv(const f32* rgba);
    virtual void setClearDepth(f32 depth);
    virtual void setClearStencil(i32 stencil);
    virtual const f32* getClearColor() const { return m_clearColor; }
    // Bit 0 colour, bit 1 depth, bit 2 stencil; one glClear.
    virtual void clear(u32 flags);
    virtual void setViewport(const RenderRect& rect, bool force);

    // Shared context n current on the calling thread; false when it does not
    // exist or EGL refuses.
    virtual bool makeSharedContextCurrent1();
    virtual bool makeSharedContextCurrent2();
    virtual bool makeSharedContextCurrent3();

    virtual void finish();
    virtual void flush();
    virtual void lock();
    virtual void unlock();
    virtual void lockAndFlush();
    virtual void flushAndUnlock();

    // What is set on the main context.
    virtual const RenderState* getRenderState() const { return &m_stateCache; }
    virtual void applyRenderState(const RenderState* state);
    virtual void readRenderState(RenderState* out);

    // By the image's type: 1 Texture2D, 3 TextureCube, 5 NativeTexture
    // (PF_RGBA8, PF_YV12 or PF_YUV420, over a stream of the engine's surface
    // factory), 6 Texture3D (ES 3 with glTexImage3D and glTexSubImage3D
    // only); null for other types, an unsupported format, or levels that do
    // not fit the image's data (logged).
    virtual TextureGL* createTexture(const Image& image);
    // 2-D textures: level 0; native textures: the whole frame, refused
    // (logged) when the image's data is shorter than its size and format
    // need. Other kinds: nothing.
    virtual void uploadTextureImage(TextureGL* texture, const Image& image);
    virtual void uploadTextureRegion(TextureGL* texture, const void* data, u32 size, u32 level, u32 x,
                                     u32 y, u32 width, u32 height);
    // Also forgets the texture in the binding records.
    virtual void destroyTexture(TextureGL* texture);
    virtual TextureGL* createRenderbuffer(const Image& description);
    virtual void destroyRenderbuffer(TextureGL* renderbuffer);

    // Targets build at their first bind from the attachment pools;
    // releasePooledAttachments destroys the objects no target uses.
    virtual RenderTarget* createRenderTarget(u32 width, u32 height, bool multisample, u32 samples);
    virtual void destroyRenderTarget(RenderTarget* target);
    virtual void releasePooledAttachments();

    // data may be null; null for an index size other than 2 or 4.
    virtual VertexBuffer* createVertexBuffer(const void* data, u32 stride, u32 count, bool dynamic);
    virtual void updateVertexBuffer(VertexBuffer* buffer, u32 offset, u32 size, const void* data);
    virtual void destroyVertexBuffer(VertexBuffer* buffer);
    virtual IndexBuffer* createIndexBuffer(const void* data, u32 indexSize, u32 count, bool dynamic);
    virtual void updateIndexBuffer(IndexBuffer* buffer, u32 offset, u32 size, const void* data);
    virtual void destroyIndexBuffer(IndexBuffer* buffer);

    // A font over the table (which stays its owner's): the atlas becomes a
    // 2-D RGBA texture over the table's pixels, not copied. Null for a null
    // table; the font's texture is null when the atlas is not 32 bits a
    // pixel or GL refused it.
    virtual Font* createFont(FontGlyphTable* glyphs);
    // Destroys the font's texture and the font; the table stays. Null: nothing.
    virtual void destroyFont(Font* font);

    // Draws count indices from first (count 0: all of the buffer's), never
    // past the buffer's end; without indices, count vertices from first.
    // Counts one draw call and the triangles in every case.
    virtual void draw(u32 primitive, const IndexBuffer* indices, u32 first, u32 count);
    // Nothing without the text program, a font, a glyph table or text. The
    // characters start to start + length (0: to the end; the terminating
    // zero ends the text in any case) in batches of at most 256 glyphs, one
    // draw each on the next text stream set, the pen running on; the
    // position is the pen's start in viewport pixels, y downwards. A scissor
    // of non-zero width and height (top-left origin) clips the text.
    virtual void drawText(const RenderRect& viewport, i32 x, i32 y, Font* font, const char* text,
                          u32 start, u32 length, const u8* rgba, u32 scissorX, u32 scissorY,
                          u32 scissorWidth, u32 scissorHeight, f32 rotation, f32 scale);

    virtual void reservedHookA() {}
    virtual void reservedHookB() {}
    virtual void setBillboardMode(bool) {}
    virtual void setHighQualityMode(bool) {}
    virtual void reservedHookC() {}

    // The overlay draws: nothing without the overlay program.
    virtual void drawOverlay(TextureGL* texture, f32 minAlpha, f32 maxAlpha);
    // Immediate triangle strips of client-memory positions (z 0).
    virtual void drawRect(f32 x0, f32 y0, f32 x1, f32 y1);
    virtual void drawQuad(const f32* p0, const f32* p1, const f32* p2, const f32* p3);
    virtual void drawFullscreen(const RenderRect* scissor);
    // Depth meshes are not drawn by this device.
    virtual void drawDepthMesh(VertexStreamSet*, bool) {}

    // Captures the cached viewport (or the texture) as an RGB8 picture whose
    // size is rounded up to multiples of 4 (zero padding) and saves it as a
    // TGA file: at once, or on "KL_SCREENSHOT_Q" when async.
    virtual void screenshot(const String& path, TextureGL* texture, bool async);
    virtual void endFrame();

    // A ".shd" file of the default file system, compiled when asked; null
    // for a file that does not open or does not read (logged).
    virtual ShaderGL_ES2* loadShader(const char* path, bool compile);
    // Deletes the program object and its GL program; null does nothing.
    virtual void destroyShader(ShaderGL_ES2* program);
    // The text program unless loaded, then the overlay program unless loaded,
    // with its "u_texture0", "u_minAlpha" and "u_maxAlpha" parameters.
    virtual void loadOverlayShaders(const char* overlayPath, const char* textPath);
    virtual void releaseOverlayShaders();
    virtual void reservedHookD() {}

    // glBindFramebuffer(0), and the back buffer as draw buffer where
    // multiple render targets exist; 0.
    virtual u32 bindDefaultFramebuffer();
    virtual void bindTexture2D(u32 unit, const TextureGL* texture);
    virtual void bindTexture3D(u32 unit, const TextureGL* texture);
    virtual void bindTextureCube(u32 unit, const TextureGL* texture);
    virtual void unbindTextures(u32 unitMask);
    // Parameters of the texture bound to the kind's target on the active
    // unit (the texture argument is not used).
    virtual void applySampler2D(const TextureGL* texture, SamplerState sampler, u32 mipCount);
    virtual void applySampler3D(const TextureGL* texture, SamplerState sampler, u32 mipCount);
    virtual void applySamplerCube(const TextureGL* texture, SamplerState sampler, u32 mipCount);
    virtual RenderTarget* createDefaultRenderTarget();
    virtual void drawFullscreenQuad();
    // Fetches a shader's info log and discards it.
    virtual void printShaderInfoLog(u32 shader);

    // Not in the slot table.

    // The version of uniforms set per draw (model-view, normal matrix, the
    // particle uniforms): a new number each call, never 0xFFFFFFFF, which a
    // parameter holds while it was never uploaded.
    u32 nextUniformGeneration() {
        if (++m_uniformGeneration == 0xFFFFFFFFu) {
            m_uniformGeneration = 0;
        }
        return m_uniformGeneration;
    }

    // Normalised device coordinates of a world point.
    Vector3 project(const Camera& camera, const Vector3& world) const;
    // The world ray through a screen point (y grows downwards).
    Ray unproject(const Camera& camera, const RenderRect& viewport, const Vector2& screen) const;

    // The text stream sets: positions, texture coordinates and colours of
    // 1024 vertices, each with a 16-bit index buffer of the quad indices.
    static constexpr u32 kTextStreamSetCount = 8;
    static constexpr u32 kTextStreamMask = 137;
    static constexpr u32 kTextStreamVertices = 1024;
    VertexStreamSet* textStreamSet(u32 i) const { return i < kTextStreamSetCount ? m_textStreams[i] : nullptr; }
    const Array<u16>& quadIndices() const { return m_quadIndices; }

    // Builds the pixel-format table and records what later creation needs of
    // the context (initialisation step 3, also for tests without a context).
    void setupPixelFormats(u32 major, u32 minor, const char* extensions, u32 compressedFamilies);
    u32 glMajor() const { return m_glMajor; }
    u32 glMinor() const { return m_glMinor; }

    void commitRenderState(const RenderState* state, RenderState* cache);
    // No main context wrapper, or its context current on the calling thread
    // (as the calling thread last saw it through the EGL wrappers).
    bool isMainContextCurrent() const {
        return m_mainContext == nullptr || m_mainContext->isCurrentCached();
    }
    // Releases whichever shared context is current on the calling thread,
    // with its own display; worker threads call it before they end.
    void releaseSharedContext();

    // Client memory when the buffer name is 0. Returns the requested
    // attributes no binding provided.
    u32 setVertexAttributes(u32 buffer, const VertexAttributeBinding* bindings, u32 count, u32 mask);
    void bindVertexArray(u32 name);
    // glActiveTexture, kept in the unit record: for code that binds through
    // other means (a Java surface texture) on the active unit.
    void setActiveTextureUnit(u32 unit);
    u32 createVertexArray(u32 buffer, u32 indexBuffer, const VertexAttributeBinding* bindings, u32 count,
                          u32 mask);
    void deleteVertexArray(u32 name);
    void bindArrayBuffer(u32 name);
    void bindElementBuffer(u32 name);

    bool usesVertexArrays() const { return m_useVertexArrays != 0; }
    ProgramBinaryCache& programBinaryCache() { return m_programCache; }
    ShaderGL_ES2* overlayProgram() const { return m_overlayProgram; }
    ShaderGL_ES2* textProgram() const { return m_textProgram; }
    // min(GL_MAX_TEXTURE_IMAGE_UNITS, 16).
    u32 textureUnitCount() const { return m_textureUnits; }
    const RenderRect& viewport() const { return m_viewport; }
    bool swapIntervalFlag() const { return m_swapInterval != 0; }
    EglSurface* windowSurface() const { return m_windowSurface; }
    EglContext* mainContext() const { return m_mainContext; }
    EglContext* sharedContext(u32 index) const; // 1 to 3
    u32 pendingScreenshots() const { return m_pendingScreenshots.count(); }

    RenderDevice(const RenderDevice&) = delete;
    RenderDevice& operator=(const RenderDevice&) = delete;

private:
    void bindTexture(u32 target, u32 unit, const TextureGL* texture);
    void bindTextureName(u32 target, u32 unit, u32 name);
    void forgetTexture(u32 name);
    void forgetBuffer(u32 name);
    bool makeSharedContextCurrent(u32 index);
    void drawStrip(const f32* positions);
    void finishScreenshots();
    void releaseStats();
    void releaseTextStreams();
    static void addToStat(Stat* stat, u32 amount);

    // EGL wrappers: the host's surface and context, and three shared
    // contexts, each on its own 4 x 4 pbuffer.
    EglSurface* m_windowSurface = nullptr;
    EglContext* m_mainContext = nullptr;
    EglContext* m_sharedContexts[3] = {};
    EglSurface* m_sharedSurfaces[3] = {};
    u8 m_swapInterval = 1; // the window surface runs with swap interval 1
    Array<u16> m_quadIndices; // 256 quads: 4k, 4k+1, 4k+2, 4k, 4k+3, 4k+2
    VertexStreamSet* m_textStreams[kTextStreamSetCount] = {};
    u32 m_textBatches = 0;    // text draws since the frame ended
    Array<f32> m_textPositions; // the batch arrays: 1024 vertices of 3, 2 and 4 floats
    Array<f32> m_textTexCoords;
    Array<f32> m_textColors;
    Matrix4 m_textProjection;   // the projection last sent to the text program
    u32 m_textProjectionVersion = 0xFFFFFFFFu; // its upload version; none sent yet
    ShaderGL_ES2* m_textProgram = nullptr;
    ShaderGL_ES2* m_overlayProgram = nullptr;
    f32 m_clearColor[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    RenderState m_stateCache;
    JobQueue m_screenshotQueue;
    Array<ScreenshotJob*> m_pendingScreenshots;
    Mutex m_mutex;
    SamplerState m_overlaySampler;
    RenderState m_overlayState;
    RenderState m_textState;
    // Parameter indices of the overlay program; kNoParameter when absent.
    static constexpr u32 kNoParameter = 0xFFFFFFFFu;
    u32 m_overlayTexture = kNoParameter;
    u32 m_overlayMinAlpha = kNoParameter;
    u32 m_overlayMaxAlpha = kNoParameter;
    ProgramBinaryCache m_programCache;

    // Binding records of the main context.
    u32 m_enabledAttributes = 0; // enabled arrays of vertex array object 0
    u32 m_vaoAttributes = 0;     // enabled arrays of the bound object when it is not 0
    u32 m_boundTextureMask = 0;
    u32 m_boundTextures[kMaxTextureUnits] = {};
    u32 m_activeUnit = 0;
    u32 m_arrayBuffer = 0;
    u32 m_elementBuffer = 0;
    u32 m_vertexArray = 0;
    u32 m_textureUnits = 0;
    u32 m_maxVertexAttribs = 16;
    u8 m_useVertexArrays = 0;
    RenderRect m_viewport;

    u32 m_glMajor = 0;
    u32 m_glMinor = 0;
    u32 m_uniformGeneration = 0;
    u8 m_hasDepth24 = 0;    // ES 3 or OES_depth24
    u8 m_hasRgb8Rgba8 = 0;  // ES 3 or OES_rgb8_rgba8
    u8 m_refusedUnitLogged = 0;
    u8 m_stopped = 0;

    Stat* m_statFrames = nullptr;
    Stat* m_statDrawCalls = nullptr;
    Stat* m_statTriangles = nullptr;
};

// Makes and initialises the device with the host's context current, then the
// default white texture; publishes it as the global device. Null (nothing
// left behind) when initialisation fails.
RenderDevice* createRenderDevice();

// Get-or-create: null (and nothing registered) while createRenderDevice fails.
RenderDevice* getRenderDevice();

// The 1 x 1 white texture used wherever a texture is missing; null before
// createRenderDevice and after the device's stop.
extern TextureGL* g_defaultTexture;
// Destroys the default texture through the device that made it; the global
// becomes null. Nothing for another device.
void releaseDefaultTexture(RenderDevice* device);

} // namespace kelvo
