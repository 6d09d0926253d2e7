#pragma once
// The list of playing video nodes, so that the player's pause and resume
// reach them. Registered under the record of "IService" itself. It owns
// nothing: a node leaves the list when it stops, closes or is destroyed.
//
// Render thread only.

#include "engine/core/array.h"
#include "engine/core/service.h"

namespace kelvo {

class SGVideo360Player;

class VideoPlayerRegistry : public IService {
public:
    KELVO_DECLARE_TYPE();

    VideoPlayerRegistry() = default;
    ~VideoPlayerRegistry() override;

    // Listed once: a node already present leaves its place (the last entry
    // fills it) and goes to the end.
    void registerPlayer(SGVideo360Player* node);
    void unregisterPlayer(SGVideo360Player* node);
    bool isRegistered(const SGVideo360Player* node) const;
    u32 count() const { return m_players.count(); }

    // pause / play of every listed node, in order.
    void pauseAll();
    void resumeAll();
    // Before the script's render: the frame upload of every node of kind 2
    // (no such class exists, so nothing happens).
    void onRender();
    // After the script's render: nothing to do.
    void onPostRender() {}

private:
    Array<SGVideo360Player*> m_players;
};

// Get-or-create, under the record of "IService".
VideoPlayerRegistry* getVideoPlayerRegistry();
// The registered list, or null; never creates one.
VideoPlayerRegistry* findVideoPlayerRegistry();

} // namespace kelvo
