#pragma once
// The player: turns the host's commands into the engine's lifecycle. It
// prepares a story on its own thread "KL_PLAYER_PREP", starts and stops the
// engine's services around play and stop, runs one frame per draw, pauses,
// resumes and clears, keeps a local copy of a story and answers the manifest
// choice of a story configuration. Everything it tells the host goes through
// one notification path (code, sub-code, message) that ends in the host's
// listener.
//
// One static Player lives from library load to unload, beside the global
// application. Threads: commands, draws and state queries come on the host's
// GL thread; the prepare thread writes the state and sends its own
// notifications. The state is atomic; the notification pair is copied out
// under a small lock and called outside it. The prepare thread is always
// joined: by play, by clear, by the next prepare and by the destructor.

#include "engine/core/array.h"
#include "engine/core/string.h"
#include "engine/core/thread.h"
#include "engine/core/types.h"
#include "player/engine_message.h"
#include "player/story/story_manager.h"

#include <atomic>

namespace kelvo {

enum PlayerState : u32 {
    kPlayerIdle = 0,
    kPlayerPreparing = 1,
    kPlayerReady = 2,
    kPlayerPlaying = 3,
    kPlayerPaused = 4,
};

class Player {
public:
    // Longest notification text, in characters.
    static constexpr u32 kNotifyTextMax = 254;

    // The first Player constructed is the global one.
    Player();
    // Raises the story manager's cancel flag and joins a prepare thread.
    virtual ~Player();

    // The global player, or null.
    static Player* instance();

    // A player command (class 5) by its sub-type. Subs 0 to 6 answer true
    // after their handler ran; 7 answers the download's result; anything
    // else, or a null record, false.
    bool onCommand(const EngineCommandMessage* record);
    // The per-frame step of a draw: false unless playing or paused.
    bool frame();
    // The manifest this device gets from a story configuration (XML text): a
    // copy made with new[] (the caller deletes it), or null.
    char* getCompatibleManifest(const char* configXml);

    // Formats (printf rules, at most kNotifyTextMax characters) into a
    // buffer of this call and hands (code, sub, text) to the story manager.
    // A null format sends a null message. format is always one of the
    // player's own texts; outside text goes as a "%s" argument.
    void notify(u32 code, u32 sub, const char* format, ...) __attribute__((format(printf, 4, 5)));

    PlayerState state() const { return static_cast<PlayerState>(m_state.load(std::memory_order_acquire)); }
    StoryManager& storyManager() { return m_storyManager; }

    // The command handlers, as onCommand runs them.
    bool prepare(const PreparePayload* payload);
    bool play();
    bool pause();
    bool resume();
    bool stop();
    bool clear();
    bool setStereoDisplay(bool on);
    bool downloadStory(const DownloadPayload* payload);

    // Ends a prepare: raises the cancel flag and joins the prepare thread,
    // running or finished.
    void cancelPrepare();

    // The prepare command line as words: split at blanks (spaces and tabs),
    // empty words dropped, then every double quote removed from each word.
    // Null reads as "". Appends to words; returns how many were appended.
    static u32 splitCommandLine(const char* commandLine, Array<String>* words);

    // Microseconds to the next subtitles poll.
    i64 subtitlesCountdown() const { return m_subtitlesCountdown; }

    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

private:
    u64 prepareThreadMain();
    void setState(PlayerState state) { m_state.store(state, std::memory_order_release); }
    void joinPrepareThread();
    static bool isPlayingQuery(void* user);

    std::atomic<u32> m_state{kPlayerIdle};
    Thread* m_prepareThread = nullptr; // GL thread only; set while a prepare thread is to be joined
    i64 m_subtitlesCountdown = 0;

    // The notification pair as the prepare command gave it.
    Mutex m_callbackLock;
    StoryNotifyCallback m_callback = nullptr;
    void* m_callbackUser = nullptr;

    StoryManager m_storyManager;
};

} // namespace kelvo
