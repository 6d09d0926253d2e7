/*
 * Keeps the playing video nodes in an array of bare pointers and passes pause and resume on to
 * them. Nodes enter through play and leave through stop or their destructor, so no entry outlives
 * its node. The list is a service found by the IService key, and both lookups check its exact type
 * before casting.
 */
#include "engine/scene/video_player_registry.h"

#include "engine/scene/sg_video_player.h"

namespace kelvo {

KELVO_DEFINE_TYPE(VideoPlayerRegistry, "VideoPlayerRegistry", IService::typeRecord())

VideoPlayerRegistry::~VideoPlayerRegistry() { m_players.release(); }

void VideoPlayerRegistry::registerPlayer(SGVideo360Player* node) {
    if (node == nullptr) {
        return;
    }
    unregisterPlayer(node);
    m_players.pushBack(node);
}

// Stops at the first match, as registerPlayer keeps entries unique. Removing A from A, B, C leaves
// C, B. An absent node changes nothing, so repeated calls are fine.
void VideoPlayerRegistry::unregisterPlayer(SGVideo360Player* node) {
    for (u32 i = 0; i < m_players.count(); ++i) {
        if (m_players[i] == node) {
            m_players.removeSwap(i);
            return;
        }
    }
}

bool VideoPlayerRegistry::isRegistered(const SGVideo360Player* node) const {
    for (u32 i = 0; i < m_players.count(); ++i) {
        if (m_players[i] == node) {
            return true;
        }
    }
    return false;
}

void VideoPlayerRegistry::pauseAll() {
    // A copy: a node's pause may change the list.
    const Array<SGVideo360Player*> players = m_players;
    for (u32 i = 0; i < players.count(); ++i) {
        players[i]->pause();
    }
}

void VideoPlayerRegistry::resumeAll() {
    // play registers a node again if its player is no longer playing, which reorders m_players;
    // the copy still visits each node once.
    const Array<SGVideo360Player*> players = m_players;
    for (u32 i = 0; i < players.count(); ++i) {
        players[i]->play();
    }
}

void VideoPlayerRegistry::onRender() {
    // The frame upload belongs to the tiled cube-map kind (2), which has no
    // class: the equirectangular nodes fetch their frames as they draw.
}

VideoPlayerRegistry* getVideoPlayerRegistry() {
    IService* service =
        ServiceRegistry::getOrCreate(IService::typeRecord(), []() -> IService* { return new VideoPlayerRegistry(); });
    // Another service may hold this key; the result is then null.
    return service != nullptr && service->getType() == VideoPlayerRegistry::typeRecord()
               ? static_cast<VideoPlayerRegistry*>(service)
               : nullptr;
}

VideoPlayerRegistry* findVideoPlayerRegistry() {
    IService* service = ServiceRegistry::find(IService::typeRecord()->hash());
    return service != nullptr && service->getType() == VideoPlayerRegistry::typeRecord()
               ? static_cast<VideoPlayerRegistry*>(service)
               : nullptr;
}

} // namespace kelvo
