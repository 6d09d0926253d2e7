#pragma once
// The story manager gets a story's content onto the device while the story is
// prepared and played.
//
// XML stories: it downloads the story configuration and lets it choose a
// manifest, reads the manifest, registers every resource with the network
// file system and downloads and mounts the zip chunk archives that hold them:
// the first during prepare, the others when a state machine enters a state
// that needs them. Package stories: it opens the ".kqp" package, locally or
// by HTTP byte ranges, reads its binary manifest into the prefetch planner and
// requests the entries the planner chooses.
//
// It owns the story's StoryFSM records that the scripts drive, reports
// buffering while a state waits for content (codes 7 and 8), and forwards
// every notification of the player and of the scripts to the host.
//
// Threads: the prepare thread runs loadConfig, loadManifest, loadPackage and
// waitForChunk; the host's GL thread runs update, the script calls, cancel
// and clear. The two never overlap except for cancel, which only raises an
// atomic flag and cancels the package's range requests. For a remote package
// onPackageProgress runs on the range downloader's thread; the planner lock
// serialises every planner call and the requests made from its lists.
// Lock order: the planner lock before the package's locks; it is never held
// while the package is asked for a progress callback or cancelled.

#include "engine/core/array.h"
#include "engine/core/hashmap.h"
#include "engine/core/string.h"
#include "engine/core/thread.h"
#include "engine/core/types.h"
#include "player/story/prefetch_planner.h"
#include "player/story/story_manifest.h"

#include <atomic>

namespace kelvo {

class Buffer;
class HttpDownloadManager;
class NetworkFileSystem;
class PackageFileSystem;
class StoryManager;

// The host's notification path: (code, sub-code, message, user, manager).
// message may be null; it is never a format.
using StoryNotifyCallback = void (*)(u32 code, u32 sub, const char* message, void* user, StoryManager* manager);

// "Is the player playing": lets buffering that ends resume the main timer and
// the audio only while playing.
using StoryPlayingQuery = bool (*)(void* user);

// One chunk archive of an XML story.
struct ChunkState {
    enum : i32 {
        kNotRequested = 0,
        kDownloading = 1,
        kMounted = 2,
        kFailed = 3,
    };

    u32 id = 0;
    i32 state = kNotRequested;
    u32 requestId = 0xFFFFFFFFu; // no request yet
    String localPath;            // the archive file that is (or will be) mounted
};

// One story state machine, as the scripts see it. XML stories keep the
// manifest's machine and its current state; package stories keep the two
// names. It stays at one address from load to clear: script handles point
// at it.
class StoryFSM {
public:
    StoryFSM(const StateMachine* machine, const State* current);
    StoryFSM(const char* name, const char* current);

    const char* getName() const;
    const char* getState() const;

    const StateMachine* machine() const { return m_machine; }
    const State* current() const { return m_current; }

    StoryFSM(const StoryFSM&) = delete;
    StoryFSM& operator=(const StoryFSM&) = delete;

private:
    friend class StoryManager;

    const StateMachine* m_machine = nullptr; // null in package mode
    const State* m_current = nullptr;        // null in package mode
    String m_name;                           // package mode
    String m_currentName;                    // package mode
};

class StoryManager {
public:
    static constexpr u32 kNoRequest = 0xFFFFFFFFu;
    // Between two polls of a wait.
    static constexpr u32 kPollMicroseconds = 500;
    // The planning horizon of a segment's prefetch, in seconds.
    static constexpr f32 kSegmentHorizon = 15.0f;

    StoryManager();
    ~StoryManager();

    // Player and application.

    void setCallback(StoryNotifyCallback callback, void* user);
    void setPlayingQuery(StoryPlayingQuery query, void* user);
    // Calls the callback with (code, sub, message, user, this) when one is set.
    void notify(u32 code, u32 sub, const char* message);
    // Before a prepare: forgets the requested segments, lowers the cancel flag.
    void reset();
    // Any thread: raises the cancel flag, which ends the prepare thread's
    // waits, and cancels the package's outstanding range requests.
    void cancel();
    // Forgets the story: downloads, package, manifest, chunks, machines,
    // planner, callback.
    void clear();

    // The prepare thread's steps. Every failure sends its notification and
    // answers false; a cancelled wait answers false and sends nothing.
    bool loadConfig(const String& configUrl, String* manifestUrl);
    bool loadManifest(const String& manifestUrl);
    bool loadPackage(const String& packageUrl, const String& manifestEntry);
    bool waitForChunk(u32 chunkId);

    // Once per frame while playing or paused: mounts finished chunk downloads
    // and reports failed ones (false when one failed); reports a closed
    // package (always false in package mode).
    bool update();

    // Downloads url on the calling thread, into the file at path when path is
    // given (absolute, or relative to the local file system's current
    // directory), else into buffer. True only when the download finished
    // (status 3) by the time the call returns; false with neither target.
    // Goes through the process's HttpDownloadManager unless one is given.
    static bool download(const char* url, const char* path, Buffer* buffer);
    static bool download(HttpDownloadManager& manager, const char* url, const char* path, Buffer* buffer);

    // XML stories: starts the download of a chunk that was not requested.
    // Answers the request ID: 0 for a mounted chunk, the stored ID for one
    // downloading or failed, kNoRequest for a package story or an unknown ID.
    u32 requestChunk(u32 chunkId);
    // Mounted or failed.
    bool isChunkDone(u32 chunkId) const;

    // Scripts.

    // The first machine whose name equals name, or null.
    StoryFSM* findFsm(const char* name) const;
    // Whether every package entry the state of key ("machine:state") needs is
    // here; true for a local package; false for a key that names no state.
    bool canPrefetch(const char* key);
    // A scene activated a segment (remote packages only): moves the planner's
    // current state and, the first time the key is seen, asks the package to
    // run onPackageProgress.
    void prefetchSegment(const char* key);
    // The script's sendEvent: the event's notification with message as it
    // stands; false (nothing sent) for a name outside the list.
    bool sendEvent(const char* event, const char* message);

    // The current state of fsm becomes state when its content is here (true);
    // otherwise buffering begins (false). An unknown state answers false and
    // sends nothing.
    bool setFsmState(StoryFSM* fsm, const char* state);
    // XML stories: requests every chunk of the state.
    void downloadFsmState(StoryFSM* fsm, const char* state);
    bool canPrefetchFsmState(StoryFSM* fsm, const char* state);

    // The package's progress callback: plans a 15-second horizon one step
    // deep and requests the planned entries. Remote packages call it on the
    // range downloader's thread.
    static void onPackageProgress(void* user);

    // What the manager holds.

    bool isBuffering() const { return m_buffering != 0; }
    bool isCancelled() const { return m_cancel.load(std::memory_order_acquire) != 0; }
    // A binary manifest is loaded (remote package).
    bool isPackageMode() const { return m_packageMode != 0; }
    bool isLocalPackage() const { return m_localPackage != 0; }
    const StoryManifest& manifest() const { return m_manifest; }
    u32 chunkCount() const { return m_chunks.count(); }
    const ChunkState* chunk(u32 chunkId) const;
    u32 finishedDownloads() const { return m_finishedDownloads.load(std::memory_order_acquire); }
    u32 fsmCount() const { return m_fsms.count(); }
    StoryFSM* fsm(u32 i) const { return i < m_fsms.count() ? m_fsms[i] : nullptr; }

    StoryManager(const StoryManager&) = delete;
    StoryManager& operator=(const StoryManager&) = delete;

private:
    static void onChunkFinished(u32 requestId, void* user);

    // Polls until the download ends or the cancel flag rises (then the
    // download is cancelled). False when cancelled.
    bool waitForDownload(u32 requestId);
    // State 3, the chunk's files forgotten, (10, sub, message) sent.
    void failChunk(ChunkState* chunk, u32 sub, const char* message);
    ChunkState* findChunk(u32 chunkId);
    // Builds the fetch and keep sets from the planner's lists and requests
    // them; the planner lock is held.
    void requestPlannedEntriesLocked();
    void beginBuffering();
    void endBuffering();
    // Drops the chunk states and machines of an earlier load.
    void forgetLoadedStory();
    void clearFsms();

    PackageFileSystem* packageFileSystem() const;
    NetworkFileSystem* networkFileSystem() const;

    u8 m_buffering = 0;
    StoryManifest m_manifest;
    Array<ChunkState> m_chunks;        // in chunk ID order
    HashMap<u32> m_chunkMap;           // chunk ID -> index into m_chunks
    // Incremented by the chunk downloads' finished callback on Java threads,
    // decremented as update handles each finished chunk. Wrapping arithmetic:
    // a chunk handled before its callback came is made good when it comes.
    std::atomic<u32> m_finishedDownloads{0};
    Array<StoryFSM*> m_fsms;           // each allocated on its own: scripts hold them
    // The pair is replaced by a prepare on the GL thread while the prepare
    // thread may be notifying: it is written and copied out under the lock,
    // and called outside it.
    Mutex m_callbackLock;
    StoryNotifyCallback m_callback = nullptr;
    void* m_callbackUser = nullptr;
    StoryPlayingQuery m_playingQuery = nullptr;
    void* m_playingUser = nullptr;
    std::atomic<u8> m_cancel{0};

    // Guarded by m_plannerLock.
    Mutex m_plannerLock;
    PrefetchPlanner m_planner;
    HashMap<u32> m_fetchSet;           // FNV-1a of entry paths to fetch
    HashMap<u32> m_keepSet;            // FNV-1a of entry paths to keep
    Array<u32> m_fetchList;            // the same, in the planner's order

    HashMap<u8> m_requestedSegments;   // FNV-1a(segment key) -> 1; GL thread
    u8 m_localPackage = 0;             // a local package: nothing to download
    u8 m_packageMode = 0;              // a remote package's binary manifest is loaded
};

} // namespace kelvo
