#pragma once
// A story's description of how a frame is made: an ordered node list for
// each of six display kinds ("branches"), of which the current one renders
// each frame. Scene nodes render a scene through a render view with their
// own queue; image nodes draw a post-effect material full screen from up to
// eight input textures into their own target. The last node either draws
// straight to the screen or hands its target to the display device.
//
// Besides the story's nodes a graph keeps an overlay pass (a colour over the
// whole frame), a downsample pass (supersampled rendering), thumbnails and
// frame capture to image files.
//
// Graphs are owned by the render manager. Render thread only; the registry
// of image passes is process-wide and unlocked for the same reason.

#include "engine/core/array.h"
#include "engine/core/string.h"
#include "engine/core/types.h"
#include "engine/resource/resource.h"

namespace kelvo {

class DisplayDevice;
class Material;
class RenderDevice;
class RenderQueue;
class RenderTarget;
class SGRenderGraph;
class RenderView;
class Scene;
class SGCamera;
class TextureGL;
class RGImagePassData;

// The branch (display-kind) names, index 0 to 5.
constexpr u32 kRenderGraphBranchCount = 6;
const char* renderGraphBranchName(u32 branch);

enum RGNodeKind : u32 {
    RGK_SCENE = 0,
    RGK_IMAGE = 1,
};

// Where an image pass input comes from.
enum RGInputType : u32 {
    RGI_ATTACHMENT = 0, // the input target's attachment `attachment`
    RGI_IMAGE_PASS = 1, // another image pass's output, by name
    RGI_INPUT = 2,      // the input target's first texture
    RGI_TEXTURE = 3,    // a texture resource at arg0
    RGI_TARGET = 4,     // target (or view's current target), attachment
    RGI_VIEW = 5,
    RGI_NODE = 6,
};

constexpr u32 kRGMaxInputs = 8;

struct RGImageInput {
    u32 type = RGI_ATTACHMENT;
    String arg0;
    // Type 1: the pass bound to; null while unbound (also once that pass
    // left the registry).
    RGImagePassData* pass = nullptr;
    ResourceHandle texture;
    u32 sampler = 0x40AB; // the packed default sampler state
    RenderTarget* target = nullptr;
    RenderView* view = nullptr;
    u32 attachment = 0;
};

// What the description reader hands addNode.
struct RGNodeDesc {
    u32 branch = 0;
    u32 type = RGK_SCENE; // 1 image node, anything else a scene node
    String name;
    String pfx;
    String materialName;
    u32 sizeDivisorX = 1;
    u32 sizeDivisorY = 1;
    u32 pixelFormat = 0xFFFFFFFFu;
    u32 mipCount = 1;
    String globalSampler;
    u32 inputCount = 0;
    RGImageInput inputs[kRGMaxInputs];
    RenderView* view = nullptr;
    SGCamera* camera = nullptr;
    Scene* scene = nullptr;
    u8 isMainView = 0;
    // Handles that keep the view's override bundles alive; copied.
    const ResourceHandle* overrideResources = nullptr;
    u32 overrideResourceCount = 0;
    f32 passId = -1.0f;
};

class RGNode {
public:
    RGNode(u32 kind, const char* name);
    virtual ~RGNode();

    virtual RenderTarget* render(RenderTarget* input, bool isLast) = 0;
    virtual void resize(u32 w, u32 h) = 0;
    virtual RenderTarget* getOutput() = 0;
    virtual bool isFullSize() = 0;

    // render, and null instead when the last node drew to the screen.
    static RenderTarget* renderNode(RGNode* node, RenderTarget* input, bool isLast);

    u32 kind() const { return m_kind; }
    const String& name() const { return m_name; }
    u32 nameHash() const { return m_nameHash; }
    f32 passId() const { return m_passId; }
    void setPassId(f32 id) { m_passId = id; }
    u32 globalSampler() const { return m_globalSampler; }
    void setGlobalSampler(u32 hash) { m_globalSampler = hash; }
    bool enabled() const { return m_enabled != 0; }
    void setEnabled(bool on) { m_enabled = on ? 1 : 0; }
    bool renderToScreen() const { return m_renderToScreen != 0; }
    void setRenderToScreen(bool on) { m_renderToScreen = on ? 1 : 0; }
    RenderTarget* overrideTarget() const { return m_overrideTarget; }
    void setOverrideTarget(RenderTarget* target) { m_overrideTarget = target; }

    RGNode(const RGNode&) = delete;
    RGNode& operator=(const RGNode&) = delete;

protected:
    u32 m_kind;
    String m_name;
    u32 m_nameHash;
    f32 m_passId = -1.0f;
    u32 m_globalSampler = 0xFFFFFFFFu;
    u8 m_enabled = 1;
    u8 m_renderToScreen = 0;
    RenderTarget* m_overrideTarget = nullptr;
};

class RGSceneNode : public RGNode {
public:
    RGSceneNode(const char* name, RenderDevice* device);
    ~RGSceneNode() override;

    RenderTarget* render(RenderTarget* input, bool isLast) override;
    void resize(u32 w, u32 h) override;
    // The view's target of the node's eye.
    RenderTarget* getOutput() override;
    bool isFullSize() override { return true; }

    // Once per frame (per face on the cube display): queues and sorts the
    // scene for the view.
    void prepare();

    RenderView* view() const { return m_view; }
    // Not owned (the render manager's).
    void setView(RenderView* view) { m_view = view; }
    Scene* scene() const { return m_scene; }
    void setScene(Scene* scene) { m_scene = scene; }
    SGCamera* cameraNode() const { return m_cameraNode; }
    void setCameraNode(SGCamera* camera) { m_cameraNode = camera; }
    i32 eyeIndex() const { return m_eyeIndex; }
    void setEyeIndex(i32 eye) { m_eyeIndex = eye; }
    RenderQueue* queue() const { return m_queue; }
    Array<ResourceHandle>& overrideResources() { return m_overrideResources; }

private:
    RenderView* m_view = nullptr;
    Scene* m_scene = nullptr;
    SGCamera* m_cameraNode = nullptr;
    i32 m_eyeIndex = -1;
    RenderQueue* m_queue = nullptr;
    Array<ResourceHandle> m_overrideResources;
};

// One image pass: its material, its own target and its inputs.
class RGImagePassData {
public:
    RGImagePassData();
    // Leaves the registry; every input bound to it becomes unbound.
    ~RGImagePassData();

    // Eight empty inputs with the default sampler and a new serial.
    void init();
    // Inputs, target and name from the description; false (nothing kept)
    // without a device, for a by-name input that matches no pass or a
    // texture input that does not load. Joins the registry on success.
    bool build(RenderDevice* device, u32 width, u32 height, const RGNodeDesc& desc);
    // The uniform indices of the material's first pass's program.
    void bindShader();
    // The pass of an overlay or downsample node: one input (the incoming
    // frame), the material and target given; not registered by name.
    void makeEffect(RenderDevice* device, Material* material, RenderTarget* target, const char* name);
    // Null unless built and with a material.
    RenderTarget* render(RenderTarget* input, u32 w, u32 h, bool toScreen, bool isLast, RenderTarget* override);

    Material* material() const { return m_material; }
    void setMaterial(Material* material) { m_material = material; }
    RenderTarget* target() const { return m_target; }
    u32 nameHash() const { return m_nameHash; }
    bool enabled() const { return m_enabled != 0; }
    u32 sizeDivisorX() const { return m_sizeDivisorX; }
    u32 sizeDivisorY() const { return m_sizeDivisorY; }
    u32 inputCount() const { return m_inputCount; }
    RGImageInput& input(u32 i) { return m_inputs[i < kRGMaxInputs ? i : kRGMaxInputs - 1]; }
    const RGImageInput& input(u32 i) const { return m_inputs[i < kRGMaxInputs ? i : kRGMaxInputs - 1]; }
    u32 serial() const { return m_serial; }
    i32 textureLocation(u32 i) const { return i < kRGMaxInputs ? m_textureLocations[i] : -1; }
    i32 textureSizeLocation() const { return m_textureSizeLocation; }
    i32 texelSizeLocation() const { return m_texelSizeLocation; }
    // What the last render bound to slot i (null when unbound).
    TextureGL* boundTexture(u32 i) const { return i < kRGMaxInputs ? m_bound[i] : nullptr; }

    // Every input of every registered pass, and of the given passes, that
    // points at the view or one of its targets (or at the target) is unbound.
    static void unbindView(RenderView* view);
    static void unbindTarget(RenderTarget* target);

    // The registry, in build order.
    static u32 registeredCount();
    static RGImagePassData* registered(u32 i);
    // The first registered pass of the name hash, or null.
    static RGImagePassData* findRegistered(u32 nameHash);

    RGImagePassData(const RGImagePassData&) = delete;
    RGImagePassData& operator=(const RGImagePassData&) = delete;

private:
    void leaveRegistry();
    void destroyTargetOwned();
    TextureGL* inputTexture(const RGImageInput& in, RenderTarget* input) const;

    RenderDevice* m_device = nullptr;
    Material* m_material = nullptr;
    RenderTarget* m_target = nullptr;
    u32 m_nameHash = 0;
    u8 m_enabled = 0;
    u8 m_registered = 0;
    u32 m_sizeDivisorX = 1;
    u32 m_sizeDivisorY = 1;
    u32 m_inputCount = 0;
    RGImageInput m_inputs[kRGMaxInputs];
    i32 m_textureSizeLocation = -1;
    i32 m_texelSizeLocation = -1;
    i32 m_textureLocations[kRGMaxInputs] = {-1, -1, -1, -1, -1, -1, -1, -1};
    u32 m_samplers[kRGMaxInputs] = {};
    TextureGL* m_bound[kRGMaxInputs] = {};
    u32 m_serial = 0;
};

class RGImageNode : public RGNode {
public:
    RGImageNode(const char* name, RenderDevice* device);
    ~RGImageNode() override;

    RenderTarget* render(RenderTarget* input, bool isLast) override;
    void resize(u32 w, u32 h) override;
    RenderTarget* getOutput() override;
    // Divisors (1, 1) and scale 1.
    bool isFullSize() override;

    RenderDevice* device() const { return m_device; }
    RGImagePassData* passData() const { return m_passData; }
    // Owned.
    void setPassData(RGImagePassData* data);
    u32 width() const { return m_width; }
    u32 height() const { return m_height; }
    f32 scale() const { return m_scale; }
    void setScale(f32 scale) { m_scale = scale; }
    ResourceHandle& bundle() { return m_bundle; }
    // The material of the pass, or null.
    Material* material() const;

private:
    RenderDevice* m_device = nullptr;
    RGImagePassData* m_passData = nullptr;
    u32 m_width = 0;
    u32 m_height = 0;
    f32 m_scale = 1.0f;
    ResourceHandle m_bundle;
};

// A capture pattern kept in parts so that no script text is ever used as a
// format: the file name of frame n is before + n (zero padded to digits,
// after the eye for stereo) + after.
struct CapturePattern {
    String before;
    String after;
    u8 hasNumber = 0;
    u8 stereo = 0;   // the number takes the eye first: "_eye<e>_<n>"
    u32 digits = 0;  // the frame number's least digits (zero padded)
    u8 dotForm = 0;  // the text of the number format reads "%.Nd", not "%0Nd"

    bool isEmpty() const { return before.isEmpty() && hasNumber == 0 && after.isEmpty(); }
    // The three parts joined (for logs and the 360 names).
    String text() const;
    // The file name of a frame (and eye).
    String name(u32 eye, u32 frame) const;
};

// The pattern of a capture path for a display type: an empty path gives an
// empty pattern. Without brackets the path is a directory (created with its
// parents when missing) and frames are "screenshot_%05d.tga" in it
// ("screenshot_eye%d_%05d.tga" on the stereo display, one "screenshot.tga"
// on the 360 display); "dir/frame_[####].tga" numbers frames with as many
// digits as there are '#', its directory part created when missing.
CapturePattern buildCapturePattern(const String& path, u32 displayType);


class RenderGraph {
public:
    static constexpr u32 kEyeTargetCount = 8;

    RenderGraph(const char* name, RenderDevice* device, DisplayDevice* display);
    // Eye targets, the overlay and downsample nodes, the shared thumbnail
    // node and every node of every branch. Views are the manager's.
    ~RenderGraph();

    // Null (nothing added) when an image pass cannot be built.
    RGNode* addNode(const RGNodeDesc* desc);
    // Once every node of a description was added.
    void init();
    void activate();
    void deactivate();
    void setBranch(u32 branch);
    void selectBranch();
    u32 chooseBranch();
    void resize(u32 w, u32 h);
    void setSceneSampleCount(u32 samples);
    // e: the eye (stereo), the face (cube) or 0. Null when the frame went
    // straight to the screen or nothing rendered.
    RenderTarget* renderFrame(u32 eyeOrFace);

    // In the current branch.
    u32 getNodeCount() const;
    RGNode* getNode(i32 i) const;
    RGNode* findNodeByName(const String& name) const;
    // Of any branch; null out of range.
    u32 getBranchNodeCount(u32 branch) const;
    RGNode* getBranchNode(u32 branch, u32 i) const;
    // The image nodes of the current branch, in order, with their materials
    // (a node's material may be null).
    u32 getImageNodeCount() const;
    RGImageNode* getImageNode(u32 i) const;

    const String& name() const { return m_name; }
    u32 nameHash() const { return m_nameHash; }
    RenderDevice* device() const { return m_device; }
    DisplayDevice* display() const { return m_display; }
    void setDisplay(DisplayDevice* display) { m_display = display; }
    u32 width() const { return m_width; }
    u32 height() const { return m_height; }
    RenderView* namedMainView() const { return m_namedMainView; }
    RenderView* mainView() const { return m_mainView; }
    u32 activeBranch() const { return m_activeBranch; }
    // The branch index of `current`.
    u32 currentBranch() const { return m_currentBranch; }
    i32 forcedBranch() const { return m_forcedBranch; }
    void setForcedBranch(i32 branch) { m_forcedBranch = branch; }
    RenderTarget* eyeTarget(u32 i) const { return i < kEyeTargetCount ? m_eyeTargets[i] : nullptr; }
    // Calls of renderFrame so far.
    u32 framesRendered() const { return m_framesRendered; }

    // Render-graph scene nodes bound to this graph; each is unbound (its
    // animator removed, its graph cleared) before the graph goes.
    void bindSceneNode(SGRenderGraph* node);
    void unbindSceneNode(SGRenderGraph* node);
    u32 boundSceneNodeCount() const { return m_sceneNodes.count(); }

    // A view the render manager is destroying: every reference to it (scene
    // nodes, image inputs, the main views) is dropped.
    void forgetView(RenderView* view);
    // A camera node or scene going away: every scene node of every branch
    // drops it (a scene takes its camera node with it).
    void forgetCameraNode(const SGCamera* camera);
    void forgetScene(const Scene* scene);

    // Overlay, downsample, thumbnails and frame capture.
    RGImageNode* createOverlayNode();
    RGImageNode* createDownsampleNode(u32 w, u32 h);
    void setOverlayColor(u32 rgba);
    void disableOverlay();
    void enableDownsample();
    void disableDownsample();
    void captureThumbnail(const String& path, f32 scale);
    void saveThumbnail(TextureGL* texture);
    void startCapture(const CapturePattern& pattern);
    void startCaptureAt(const CapturePattern& pattern, u32 firstFrame);
    void stopCapture() { m_capturing = 0; }
    void captureFrame(TextureGL* texture, u32 eyeOrFace);
    void requestScreenshot() { m_screenshotPending = 1; }

    RGImageNode* overlayNode() const { return m_overlayNode; }
    RGImageNode* downsampleNode() const { return m_downsampleNode; }
    const f32* overlayColor() const { return m_overlayColor; }
    bool capturing() const { return m_capturing != 0; }
    const CapturePattern& capturePattern() const { return m_capturePattern; }
    bool thumbnailPending() const { return m_thumbnailPending != 0; }

    static RGImageNode* sharedThumbnailNode();
    static u32 captureFrameCounter();
    static u32 captureFaceCounter();
    static void setCaptureCounters(u32 frame, u32 face);

    // Set by the debug draw-order mode: scene nodes keep re-executing what
    // their queues last held.
    static void setSceneQueueingSuspended(bool suspended);
    static bool sceneQueueingSuspended();

    RenderGraph(const RenderGraph&) = delete;
    RenderGraph& operator=(const RenderGraph&) = delete;

private:
    void finishFrame(RenderTarget* out, u32 eyeOrFace);
    void ensureSharedThumbnailNode(u32 w, u32 h);
    static void destroySharedThumbnailNode();
    RGImageNode* createEffectNode(const char* nodeName, const char* effect, u32 w, u32 h, bool overlay);
    void destroyEffectNode(RGImageNode*& node);
    void appendToNonEmptyBranches(RGNode* node);
    void removeFromBranches(RGNode* node);
    bool branchHas(u32 branch, const RGNode* node) const;
    u32 displayViewCount() const;
    u32 displayType() const;

    String m_name;
    u32 m_nameHash;
    RenderDevice* m_device;
    DisplayDevice* m_display;
    Array<RGNode*> m_branches[kRenderGraphBranchCount];
    u32 m_currentBranch = 0;
    u32 m_width = 0;
    u32 m_height = 0;
    RenderView* m_namedMainView = nullptr;
    RenderView* m_mainView = nullptr;
    RenderTarget* m_eyeTargets[kEyeTargetCount] = {};
    u32 m_activeBranch = 0;
    i32 m_forcedBranch = -1;
    u32 m_framesRendered = 0;

    Array<SGRenderGraph*> m_sceneNodes;
    RGImageNode* m_overlayNode = nullptr;
    f32 m_overlayColor[4] = {0.0f, 0.0f, 0.0f, 0.5f};
    u32 m_overlayColorHash = 0;
    RGImageNode* m_downsampleNode = nullptr;
    CapturePattern m_capturePattern;
    u8 m_capturing = 0;
    u8 m_screenshotPending = 0;
    String m_thumbnailPath;
    f32 m_thumbnailScale = 1.0f;
    u8 m_thumbnailPending = 0;
};

} // namespace kelvo
