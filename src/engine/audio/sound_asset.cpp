/*
 * Holds one table slot's sound and hands out stream sources through its stored factory; a handle
 * of 0 marks the slot free, which getState reports as kAudioBadHandle and createSource answers
 * with null.
 */
#include "engine/audio/sound_asset.h"

namespace kelvo {

u32 SoundAsset::getState() const { return m_handle == 0 ? kAudioBadHandle : m_preloadPending; }

AudioStreamSource* SoundAsset::createSource(u32) {
    if (m_handle == 0 || !m_factory) {
        return nullptr;
    }
    return m_factory(m_info);
}

void SoundAsset::unload() {
    m_factory = nullptr;
    m_info = AudioFileInfo{};
    m_preloadPending = 0;
    m_handle = 0;
}

void SoundAsset::installForTest(u32 handle, const AudioFileInfo& info, SourceFactory factory) {
    m_handle = handle;
    m_info = info;
    m_preloadPending = 0;
    m_factory = std::move(factory);
}

} // namespace kelvo
