#pragma once
// Flipbooks: a frame-by-frame texture animation. The file maps each frame
// onto a picture of a flipbook image, gives the frame rate and names the
// image. Every flipbook embeds the sampler that flipbook animations drive and
// that a material showing the flipbook as a texture takes its frames from.
//
// File (little-endian): "FLIP", u32 version, 20 bytes, u32 frame count N,
// f32 frames per second; the image address in its binary form; N u32 image
// frames; N u32 entries of a second table.
#include "engine/animation/flipbook_sampler.h"
#include "engine/core/array.h"
#include "engine/filesystem/uri.h"
#include "engine/resource/resource.h"

namespace kelvo {

class FBImageResource;
class Stream;
class TextureGL;

constexpr u32 kFlipbookVersion = 0x40000u;
constexpr u32 kFlipbookHeaderSize = 36;

class FlipbookResource : public Resource {
public:
    KELVO_DECLARE_TYPE();

    FlipbookResource();
    ~FlipbookResource() override;

    bool load(const char* path, u32 groupId) override;
    // Empties the embedded sampler's stream, then lets the image go.
    void unload() override;

    // The file without the image lookup; false (logged, naming path) on a
    // cut or malformed file.
    bool read(Stream& stream, const char* path);

    // The table entry of frame: a negative frame is 0; one at or past the
    // count is frame mod count when looping, else the last; with an empty
    // table the frame itself.
    u32 getImageFrame(i32 frame, bool loop) const;
    u32 getNumFrames() const { return m_imageFrames.count(); }
    f32 getFrameRate() const;
    // The image when the handle is an FBImageResource's (loaded if needed).
    FBImageResource* getImage() const;
    // The embedded sampler's texture of its current frame.
    TextureGL* getCurrentTexture();
    AnimationFlipbookSampler& sampler() { return m_sampler; }

    const Uri& imageUri() const { return m_imageUri; }
    const ResourceHandle& imageHandle() const { return m_image; }
    const Array<u32>& imageFrames() const { return m_imageFrames; }
    const Array<u32>& secondTable() const { return m_secondTable; }
    const u8* header() const { return m_header; }

private:
    Array<u32> m_imageFrames;
    Array<u32> m_secondTable;
    Uri m_imageUri;
    ResourceHandle m_image;
    AnimationFlipbookSampler m_sampler;
    u8 m_header[kFlipbookHeaderSize] = {};
};

} // namespace kelvo
