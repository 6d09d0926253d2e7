// The render graph's own passes and outputs: the overlay tint, the
// downsample pass of supersampled rendering, thumbnails and frame capture.

#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/filesystem/local_filesystem.h"
#include "engine/filesystem/uri.h"
#include "engine/lua/application_base.h"
#include "engine/render/display_device.h"
#include "engine/render/material.h"
#include "engine/render/material_parameter.h"
#include "engine/render/pixel_format.h"
#include "engine/render/render_device.h"
#include "engine/render/render_graph.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_target.h"
#include "engine/render/render_view.h"
#include "engine/resource/posteffect_resource.h"
#include "engine/resource/resource_manager.h"

#include <cstdio>
#include <cstring>

namespace kelvo {

namespace {

const char* const kEffectsBundle = "common:shaders/posteffects/effects.pfb";
// Indexed by s_captureFaceCounter, which setCaptureCounters and captureFrame keep in 0 to 6 by a
// modulo of 7. A change to the number of entries must be matched in both places and in the
// division by 7 that numbers the 360 frames.
const char* const kFaceNames[7] = {"posx", "posx", "negx", "posy", "negy", "posz", "negz"};

// One node for all graphs, created by the first captureThumbnail that needs it, on that graph's
// device. Being in no branch, it runs only when finishFrame renders it by hand.
RGImageNode* s_sharedThumbnailNode = nullptr;
// Shared by every graph and kept between captures: only startCaptureAt and setCaptureCounters set
// it from outside captureFrame.
u32 s_captureFrameCounter = 0;
u32 s_captureFaceCounter = 0;

DisplayDevice* currentDisplay() {
    RenderManager* m = findRenderManager();
    return m != nullptr ? m->getCurrentDisplay() : nullptr;
}

// No application, or a sample count of 0, reads as 1, so the result can go straight to
// createRenderTarget.
u32 applicationSamples() {
    return g_application != nullptr && g_application->m_sampleCount != 0 ? g_application->m_sampleCount : 1;
}

// Creates the directory and its parents; false (logged) when it cannot.
bool makeDirectories(const String& path) {
    if (path.isEmpty() || std::strcmp(path.text(), ".") == 0) {
        return true;
    }
    LocalFileSystem local;
    // makeDirs runs only when the path type is not 2. Callers ignore a false result: the pattern
    // is still built, and the failure shows up only in the log.
    if (local.pathType(path.text()) == 2 || local.makeDirs(path.text())) {
        return true;
    }
    logError("RenderGraph: cannot create the capture directory %s\n", path.text());
    return false;
}

} // namespace

// ---------------------------------------------------------------- capture patterns

String CapturePattern::text() const {
    String out(before);
    if (hasNumber != 0) {
        // Here snprintf writes a format as text: "%%" leaves one percent sign, so digits 5 gives
        // "%05d", or "_eye%d_%05d" for stereo, and 4 digits in dot form give "%.4d". Even a
        // ten-digit count needs only 21 bytes with the terminator.
        char number[40];
        if (stereo != 0) {
            std::snprintf(number, sizeof(number), dotForm != 0 ? "_eye%%d_%%.%ud" : "_eye%%d_%%0%ud", digits);
        } else {
            std::snprintf(number, sizeof(number), dotForm != 0 ? "%%.%ud" : "%%0%ud", digits);
        }
        out.append(number);
    }
    out.append(after);
    return out;
}

String CapturePattern::name(u32 eye, u32 frame) const {
    String out(before);
    if (hasNumber != 0) {
        char number[64];
        // The precision pads with zeros but never cuts: with 5 digits, frame 42 becomes "00042"
        // and frame 123456 keeps all six digits. dotForm plays no part here, since it only changes
        // how text() reads.
        const int precision = static_cast<int>(digits);
        const int value = static_cast<int>(frame);
        if (stereo != 0) {
            std::snprintf(number, sizeof(number), "_eye%d_%.*d", static_cast<int>(eye), precision, value);
        } else {
            std::snprintf(number, sizeof(number), "%.*d", precision, value);
        }
        out.append(number);
    }
    out.append(after);
    return out;
}

CapturePattern buildCapturePattern(const String& path, u32 displayType) {
    CapturePattern pattern;
    if (path.isEmpty()) {
        return pattern;
    }
    const char* text = path.text();
    const char* open = std::strchr(text, '[');
    // The closing bracket is searched from the opening one onwards, so "a]b[" or a lone '[' counts
    // as having no brackets and is taken as a directory.
    const char* close = open != nullptr ? std::strchr(open, ']') : nullptr;
    if (open == nullptr || close == nullptr || std::strchr(text, ']') == nullptr) {
        // A directory: it receives the files, so it is made itself.
        makeDirectories(path);
        pattern.before.assign(text);
        // hasNumber stays 0 on the 360 display because captureFrame inserts its own frame number
        // and face name before the extension.
        if (displayType == DT_MONO_360) {
            pattern.before.append("/screenshot.tga");
            return pattern;
        }
        // The stereo form leaves out the underscore because name() starts its number with "_eye".
        // For the directory "caps" and frame 7 this gives "caps/screenshot_00007.tga", or
        // "caps/screenshot_eye1_00007.tga" for eye 1.
        pattern.before.append(displayType == DT_LENS_STEREO ? "/screenshot" : "/screenshot_");
        pattern.hasNumber = 1;
        pattern.stereo = displayType == DT_LENS_STEREO ? 1 : 0;
        pattern.digits = 5;
        pattern.after.assign(".tga");
        return pattern;
    }
    {
        const u32 n = static_cast<u32>(open - text);
        char* copy = new char[n + 1];
        std::memcpy(copy, text, n);
        copy[n] = 0;
        pattern.before.assign(copy);
        delete[] copy;
    }
    u32 hashes = 0;
    // Characters other than '#' between the brackets are dropped without counting, so "[##x#]"
    // means three digits. Brackets without any '#' give 0, which means no padding.
    for (const char* c = open + 1; c < close; ++c) {
        hashes += *c == '#' ? 1u : 0u;
    }
    pattern.hasNumber = 1;
    pattern.dotForm = 1;
    pattern.stereo = displayType == DT_LENS_STEREO ? 1 : 0;
    // The cap keeps name() within its 64-byte buffer: "_eye", an eye of up to 11 characters, an
    // underscore and a signed 32-digit number come to 49.
    pattern.digits = hashes > 32 ? 32 : hashes;
    pattern.after.assign(close + 1);
    // The directory part of the path.
    const char* slash = std::strrchr(pattern.before.text(), '/');
    // Only the text before the bracket is searched: "out/a/frame_[##].tga" creates "out/a".
    // Without a slash there is nothing to create, and a slash in first place gives an empty path,
    // which makeDirectories accepts.
    if (slash != nullptr) {
        const u32 n = static_cast<u32>(slash - pattern.before.text());
        char* dir = new char[n + 1];
        std::memcpy(dir, pattern.before.text(), n);
        dir[n] = 0;
        makeDirectories(String(dir));
        delete[] dir;
    }
    return pattern;
}

// ---------------------------------------------------------------- effect nodes

void RGImagePassData::makeEffect(RenderDevice* device, Material* material, RenderTarget* target, const char* name) {
    // Comes first because it empties all the inputs, including the one filled in below.
    init();
    m_device = device;
    m_material = material;
    // Must run before m_target is overwritten, while the pass still knows its earlier target.
    destroyTargetOwned();
    m_target = target;
    m_inputs[0].type = RGI_INPUT;
    m_inputs[0].sampler = SamplerState::kDefault;
    m_nameHash = fnv1aHash(name != nullptr ? name : "");
    m_enabled = 1;
    m_inputCount = 1;
    m_sizeDivisorX = 1;
    m_sizeDivisorY = 1;
    // Comes last because it looks up uniforms in the program of the material set above.
    bindShader();
}

// Returns a disabled node that belongs to no branch, or null without a device or when the effect
// is not found. The caller owns the node and has to store it; the enable functions put it into the
// branches.
RGImageNode* RenderGraph::createEffectNode(const char* nodeName, const char* effect, u32 w, u32 h, bool overlay) {
    if (m_device == nullptr) {
        return nullptr;
    }
    RGImageNode* node = new RGImageNode(nodeName, m_device);
    RGImagePassData* data = new RGImagePassData();
    // From here the node owns the data, so the single delete on the failure path releases both.
    node->setPassData(data);
    ResourceManager* resources = getResourceManager();
    if (resources != nullptr) {
        Uri uri(kEffectsBundle);
        // The handle stays in the node because the material found below comes out of this bundle.
        node->bundle() = resources->getResource(uri, PosteffectResource::typeRecord()->hash());
    }
    PosteffectResource* bundle = PosteffectResource::fromHandle(node->bundle(), true);
    Material* material = nullptr;
    if (bundle != nullptr) {
        bundle->prepareMaterials();
        material = bundle->findEffect(effect);
    }
    MaterialPass* pass = material != nullptr ? material->getPass(0) : nullptr;
    if (pass == nullptr) {
        logError("RenderGraph: %s: no effect %s in %s\n", m_name.text(), effect, kEffectsBundle);
        delete node;
        return nullptr;
    }
    if (overlay) {
        // Set even when the parameter already exists, since each graph keeps its own copy of the
        // hash and setOverlayColor looks the parameter up by it.
        m_overlayColorHash = fnv1aHash("u_overlayColor");
        // The bundle's material is shared by every graph: one parameter.
        if (pass->findParameterByHash(m_overlayColorHash) == nullptr) {
            pass->addParameter(MaterialParameter::typeValue, "u_overlayColor", "u_overlayColor");
        }
    }
    // A size of 0 becomes 1, so a node can be made before the real size is known: captureThumbnail
    // passes 0 by 0 and resizes afterwards.
    RenderTarget* target = m_device->createRenderTarget(w != 0 ? w : 1, h != 0 ? h : 1, false, applicationSamples());
    if (target != nullptr) {
        target->attach(0, PF_RGBA8, AK_TEXTURE_2D, 1);
    }
    data->makeEffect(m_device, material, target, nodeName);
    if (overlay) {
        // Half-transparent black in the graph's own copy only; the material gets no colour until
        // setOverlayColor.
        m_overlayColor[0] = 0.0f;
        m_overlayColor[1] = 0.0f;
        m_overlayColor[2] = 0.0f;
        m_overlayColor[3] = 0.5f;
    }
    // setOverlayColor relies on this: it adds the overlay to the branches only when it finds the
    // node disabled.
    node->setEnabled(false);
    return node;
}

RGImageNode* RenderGraph::createOverlayNode() {
    return createEffectNode("_kelvo_overlay", "overlay", m_width, m_height, true);
}

RGImageNode* RenderGraph::createDownsampleNode(u32 w, u32 h) {
    return createEffectNode("_kelvo_downsample", "downsample", w, h, false);
}

void RenderGraph::destroyEffectNode(RGImageNode*& node) {
    if (node == nullptr) {
        return;
    }
    node->setEnabled(false);
    // Must come before the delete, or the branches would keep a pointer to a dead node. The
    // pointer is passed by reference so that the graph's member ends up null too.
    removeFromBranches(node);
    delete node;
    node = nullptr;
}

bool RenderGraph::branchHas(u32 branch, const RGNode* node) const {
    for (const RGNode* n : m_branches[branch]) {
        if (n == node) {
            return true;
        }
    }
    return false;
}

void RenderGraph::appendToNonEmptyBranches(RGNode* node) {
    for (u32 b = 0; b < kRenderGraphBranchCount; ++b) {
        // An empty branch stays empty, since an effect pass needs an incoming frame. In the others
        // the node goes to the end, so with both effects on, the one enabled later runs last.
        if (!m_branches[b].isEmpty() && !branchHas(b, node)) {
            m_branches[b].pushBack(node);
        }
    }
}

void RenderGraph::removeFromBranches(RGNode* node) {
    for (Array<RGNode*>& branch : m_branches) {
        // Runs backwards so that removing an element does not shift an unvisited one past the
        // index.
        for (u32 i = branch.count(); i-- > 0;) {
            if (branch[i] == node) {
                branch.removeAt(i);
            }
        }
    }
}

void RenderGraph::setOverlayColor(u32 c) {
    if (m_overlayNode == nullptr || m_overlayNode->passData() == nullptr) {
        return;
    }
    // The top byte is the first component and the lowest the alpha: 0xFF000080 gives 1, 0, 0 and
    // 128/255, about 0.502.
    m_overlayColor[0] = static_cast<f32>((c >> 24) & 255u) / 255.0f;
    m_overlayColor[1] = static_cast<f32>((c >> 16) & 255u) / 255.0f;
    m_overlayColor[2] = static_cast<f32>((c >> 8) & 255u) / 255.0f;
    m_overlayColor[3] = static_cast<f32>(c & 255u) / 255.0f;
    Material* material = m_overlayNode->material();
    MaterialPass* pass = material != nullptr ? material->getPass(0) : nullptr;
    MaterialParameter* parameter = pass != nullptr ? pass->findParameterByHash(m_overlayColorHash) : nullptr;
    if (parameter != nullptr && parameter->type == MaterialParameter::typeValue) {
        // Through set: a program without the uniform leaves it empty.
        static_cast<MaterialValueParameter*>(parameter)->set(m_overlayColor, sizeof(m_overlayColor));
    }
    // Only the switch from off to on changes the branches; later calls just update the colour. The
    // resize catches up with size changes made while the node was in no branch.
    if (!m_overlayNode->enabled()) {
        appendToNonEmptyBranches(m_overlayNode);
        m_overlayNode->resize(m_width, m_height);
        m_overlayNode->setEnabled(true);
    }
}

void RenderGraph::disableOverlay() {
    if (m_overlayNode == nullptr) {
        return;
    }
    // The node and its target are kept, so the next setOverlayColor can bring the overlay back
    // without creating anything.
    m_overlayNode->setEnabled(false);
    removeFromBranches(m_overlayNode);
}

void RenderGraph::enableDownsample() {
    if (m_downsampleNode == nullptr || m_downsampleNode->passData() == nullptr) {
        return;
    }
    for (Array<RGNode*>& branch : m_branches) {
        for (RGNode* node : branch) {
            RenderView* view = node->kind() == RGK_SCENE ? static_cast<RGSceneNode*>(node)->view() : nullptr;
            if (view != nullptr) {
                // The scale is set before the resize so that the resize already works with it.
                // disableDownsample keeps the same order to go back to 1.
                view->setRenderTargetScale(2.0f);
                view->resize(m_width, m_height);
            }
        }
    }
    m_downsampleNode->setEnabled(true);
    // Once: a second copy would read its own target while drawing into it.
    appendToNonEmptyBranches(m_downsampleNode);
    // The pass gets the graph's plain size while the views are scaled by 2, and that difference is
    // what makes it reduce the image.
    m_downsampleNode->resize(m_width, m_height);
}

void RenderGraph::disableDownsample() {
    if (m_downsampleNode == nullptr) {
        return;
    }
    for (Array<RGNode*>& branch : m_branches) {
        for (RGNode* node : branch) {
            RenderView* view = node->kind() == RGK_SCENE ? static_cast<RGSceneNode*>(node)->view() : nullptr;
            if (view != nullptr) {
                view->setRenderTargetScale(1.0f);
                view->resize(m_width, m_height);
            }
        }
    }
    m_downsampleNode->setEnabled(false);
    removeFromBranches(m_downsampleNode);
}

// ---------------------------------------------------------------- thumbnails

RGImageNode* RenderGraph::sharedThumbnailNode() { return s_sharedThumbnailNode; }

void RenderGraph::ensureSharedThumbnailNode(u32 w, u32 h) {
    // The size counts only on creation; an existing node is left as it is. After a failed creation
    // the pointer stays null, so the next call tries again.
    if (s_sharedThumbnailNode == nullptr) {
        s_sharedThumbnailNode = createDownsampleNode(w, h);
    }
}

void RenderGraph::destroySharedThumbnailNode() {
    delete s_sharedThumbnailNode;
    s_sharedThumbnailNode = nullptr;
}

void RenderGraph::captureThumbnail(const String& path, f32 scale) {
    // Recorded before the node is ensured: if the node cannot be made, the request stays pending
    // and finishFrame skips it until a node exists. A second request before the next frame
    // replaces the path and scale of the first.
    m_thumbnailPending = 1;
    m_thumbnailPath = path;
    m_thumbnailScale = scale;
    ensureSharedThumbnailNode(0, 0);
    if (s_sharedThumbnailNode == nullptr) {
        return;
    }
    s_sharedThumbnailNode->setScale(scale);
    u32 w = m_display != nullptr ? m_display->width() : 0;
    u32 h = m_display != nullptr ? m_display->height() : 0;
    // Width and height fall back separately, so a missing or zero-sized display gives 1280 by 800.
    s_sharedThumbnailNode->resize(w < 1 ? 1280 : w, h < 1 ? 800 : h);
}

void RenderGraph::saveThumbnail(TextureGL* texture) {
    if (m_device != nullptr) {
        m_device->screenshot(m_thumbnailPath, texture, true);
    }
}

// ---------------------------------------------------------------- frame capture

u32 RenderGraph::captureFrameCounter() { return s_captureFrameCounter; }

u32 RenderGraph::captureFaceCounter() { return s_captureFaceCounter; }

void RenderGraph::setCaptureCounters(u32 frame, u32 face) {
    s_captureFrameCounter = frame;
    // Keeps the counter a valid index into kFaceNames: 9 becomes 2.
    s_captureFaceCounter = face % 7;
}

void RenderGraph::startCapture(const CapturePattern& pattern) {
    // The frame counter is left alone, so a second capture continues the numbering of the first
    // unless startCaptureAt is used.
    m_capturePattern = pattern;
    m_capturing = 1;
}

void RenderGraph::startCaptureAt(const CapturePattern& pattern, u32 firstFrame) {
    startCapture(pattern);
    s_captureFrameCounter = firstFrame;
}

void RenderGraph::captureFrame(TextureGL* texture, u32 e) {
    DisplayDevice* display = currentDisplay();
    if (display == nullptr) {
        display = m_display;
    }
    const u32 type = display != nullptr ? display->getType() : DT_MONO;
    String name;
    bool advance = true;
    switch (type) {
    case DT_LENS_STEREO:
        name = m_capturePattern.name(e, s_captureFrameCounter);
        // Both eyes of one frame share its number.
        advance = e + 1 >= display->getViewCount();
        break;
    case DT_CUBE: {
        // The call that finds the counter at 0 saves nothing and only sets it to 1. Later saves
        // use the counter minus 1, so the first file still gets number 0.
        if (s_captureFrameCounter == 0) {
            s_captureFrameCounter = 1;
            return;
        }
        // The lat-long image covers the whole cube, so it is saved once per round of faces, at
        // face 0, and takes the place of the texture passed in.
        if (e != 0) {
            return;
        }
        name = m_capturePattern.name(0, s_captureFrameCounter - 1);
        RenderTarget* latLong = static_cast<CubeDisplay*>(display)->latLongTarget();
        texture = latLong != nullptr ? latLong->getTexture(0) : nullptr;
        break;
    }
    case DT_MONO_360: {
        const String text = m_capturePattern.text();
        const char* dot = std::strrchr(text.text(), '.');
        const String ext(dot != nullptr ? dot : "");
        char suffix[96];
        // Every call on this display advances the frame counter, so seven calls share one number.
        // With the frame counter at 15 and the face counter at 1, "caps/screenshot.tga" becomes
        // "caps/screenshot_000002_posx.tga".
        std::snprintf(suffix, sizeof(suffix), "_%06u_%s%s", s_captureFrameCounter / 7, kFaceNames[s_captureFaceCounter],
                      ext.text());
        name = text;
        // Without an extension there is no text to replace, so the suffix goes at the end.
        if (ext.isEmpty()) {
            name.append(suffix);
        } else {
            name.replaceAll(ext.text(), suffix);
        }
        s_captureFaceCounter = (s_captureFaceCounter + 1) % 7;
        break;
    }
    default:
        name = m_capturePattern.name(0, s_captureFrameCounter);
        break;
    }
    if (m_device != nullptr) {
        m_device->screenshot(name, texture, false);
    }
    if (advance) {
        ++s_captureFrameCounter;
    }
}

void RenderGraph::finishFrame(RenderTarget* out, u32 e) {
    if (m_capturing != 0 || m_screenshotPending != 0) {
        // A screenshot request lasts for one call, while m_capturing keeps going until
        // stopCapture. Both take their file name from m_capturePattern.
        m_screenshotPending = 0;
        captureFrame(out != nullptr ? out->getTexture(0) : nullptr, e);
    }
    // A frame that went straight to the screen has no output to shrink, so the request waits for a
    // later frame that has one.
    if (m_thumbnailPending != 0 && out != nullptr && s_sharedThumbnailNode != nullptr) {
        // The pass is run as not the last one, so that its target comes back to be saved instead
        // of the image going to the screen.
        RenderTarget* thumb = RGNode::renderNode(s_sharedThumbnailNode, out, false);
        m_thumbnailPending = 0;
        saveThumbnail(thumb != nullptr ? thumb->getTexture(0) : nullptr);
    }
}

} // namespace kelvo
