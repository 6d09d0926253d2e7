/*
 * Holds the frame tables of a flipbook and resolves a frame number to a picture of its image. load
 * parses the file through read, then asks the resource manager for the image by the address read
 * and the type's hash. The embedded sampler draws on that image's records, so unload and the
 * destructor empty it before the handle goes.
 */
#include "engine/resource/flipbook_resource.h"

#include "engine/core/log.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/stream.h"
#include "engine/resource/flipbook_image.h"
#include "engine/resource/resource_manager.h"

#include <cmath>
#include <cstring>

namespace kelvo {

KELVO_DEFINE_TYPE(FlipbookResource, "FlipbookResource", Resource::typeRecord())

FlipbookResource::FlipbookResource() {
    std::memcpy(m_header, "FLIP", 4);
    const u32 version = kFlipbookVersion;
    std::memcpy(m_header + 4, &version, 4);
}

FlipbookResource::~FlipbookResource() {
    // The stream's slots point into the image's records.
    m_sampler.releaseImage();
}

bool FlipbookResource::read(Stream& stream, const char* path) {
    const char* name = path != nullptr ? path : "";
    m_imageFrames.release();
    m_secondTable.release();
    m_imageUri = Uri();
    u8 header[kFlipbookHeaderSize];
    if (stream.read(header, 1, kFlipbookHeaderSize) != kFlipbookHeaderSize) {
        logError("FlipbookResource: %s is shorter than its header\n", name);
        return false;
    }
    if (!m_imageUri.read(stream)) {
        logError("FlipbookResource: %s: cannot read its image address\n", name);
        m_imageUri = Uri();
        return false;
    }
    u32 count = 0;
    // The count sits at byte 28, after the 4-byte tag, the 4-byte version and 20 further bytes;
    // the rate follows at 32.
    std::memcpy(&count, header + 28, 4);
    // Two tables of 4-byte entries follow the address, hence 8 bytes a frame: 10 frames need 80.
    if (static_cast<u64>(count) * 8 > stream.bytesLeft()) {
        logError("FlipbookResource: %s names %u frames it does not hold\n", name, count);
        m_imageUri = Uri();
        return false;
    }
    if (count > 0) {
        if (!m_imageFrames.resize(count) || !m_secondTable.resize(count) ||
            readU32Array(stream, m_imageFrames.data(), count) != count ||
            readU32Array(stream, m_secondTable.data(), count) != count) {
            logError("FlipbookResource: %s: cannot read its frame tables\n", name);
            m_imageFrames.release();
            m_secondTable.release();
            m_imageUri = Uri();
            return false;
        }
    }
    // Copied only once all else has been read, so after a failure header and frame rate are still
    // the earlier ones, while tables and address are empty.
    std::memcpy(m_header, header, kFlipbookHeaderSize);
    return true;
}

bool FlipbookResource::load(const char* path, u32 /*groupId*/) {
    MemoryStream stream;
    if (!stream.load(FileSystemRegistry::getDefault(), path)) {
        logError("FlipbookResource: cannot read %s\n", path);
        return false;
    }
    if (!read(stream, path)) {
        return false;
    }
    ResourceManager* manager = getResourceManager();
    m_image.release();
    // Without a manager the load still succeeds, with the handle left released.
    if (manager != nullptr) {
        m_image = manager->getResource(m_imageUri, FBImageResource::typeRecord()->hash());
        m_image.acquire(false);
    }
    return true;
}

void FlipbookResource::unload() {
    // Held or not, the records the stream points into go with the image.
    m_sampler.releaseImage();
    m_image.release();
    m_imageFrames.release();
    m_secondTable.release();
}

u32 FlipbookResource::getImageFrame(i32 frame, bool loop) const {
    const u32 f = frame < 0 ? 0u : static_cast<u32>(frame);
    const u32 count = m_imageFrames.count();
    // Tested first, since a count of 0 would break the modulo and wrap count - 1. With 4 entries,
    // frame 6 reads entry 2 when looping, else entry 3.
    if (count == 0) {
        return f;
    }
    if (f >= count) {
        return m_imageFrames[loop ? f % count : count - 1];
    }
    return m_imageFrames[f];
}

f32 FlipbookResource::getFrameRate() const {
    f32 rate = 0.0f;
    std::memcpy(&rate, m_header + 32, 4);
    return rate;
}

FBImageResource* FlipbookResource::getImage() const {
    return m_image.acquireAs<FBImageResource>(false);
}

TextureGL* FlipbookResource::getCurrentTexture() {
    return m_sampler.getFrameStream()->getTexture(m_sampler.getFrame());
}

} // namespace kelvo
