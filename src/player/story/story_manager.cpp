/*
 * Loads a story, brings in its content and switches its state machines, reporting to the host
 * through notify. Content comes in one of two ways: loadManifest sets up chunk archives that are
 * mounted in a NetworkFileSystem, while loadPackage opens one package, whose entries a planner
 * selects when it is remote. m_packageMode and m_localPackage tell the later calls which way
 * applies; both are 0 for chunks. In chunk mode update has to be called regularly, since it turns
 * finished downloads into mounted archives. m_plannerLock guards the planner and its sets, which
 * the package's progress callback also uses, and an atomic flag carries cancellation into the
 * waiting loops.
 */
#include "player/story/story_manager.h"

#include "engine/audio/audio_manager.h"
#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/core/service.h"
#include "engine/core/timer.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/nested_filesystem.h"
#include "engine/filesystem/network_filesystem.h"
#include "engine/filesystem/package_filesystem.h"
#include "engine/filesystem/stream.h"
#include "engine/lua/application_base.h"
#include "platform/android/http_downloader.h"
#include "player/story/binary_manifest.h"
#include "player/story/story_config.h"

#include <sched.h>
#include <unistd.h>

#include <cstring>

namespace kelvo {

namespace {

constexpr u32 kBufferCapacity = 128;
constexpr u32 kKeyMax = 255; // characters of a root state's key that are read

void pollPause() {
    ::usleep(StoryManager::kPollMicroseconds);
}

// The address up to its last '/'; empty without one.
String baseAddress(const char* url) {
    String base;
    // The slash itself is dropped: "stories/one/config.xml" gives "stories/one".
    const char* slash = std::strrchr(url, '/');
    if (slash != nullptr) {
        base.format("%.*s", static_cast<int>(slash - url), url);
    }
    return base;
}

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// A text of at most max characters from a fixed-size name field.
String boundedText(const char* text, u32 max) {
    // A name that fills its whole field has no NUL. strnlen stops at max, and the precision keeps
    // the format from reading further.
    String out;
    out.format("%.*s", static_cast<int>(::strnlen(text, max)), text);
    return out;
}

// Package paths have '/' where manifest entry names have ':'.
u32 entryPathHash(const char* name) {
    String path = boundedText(name, BinaryManifest::kNameSize);
    path.replaceChar(':', '/');
    return fnv1aHash(path.text());
}

// Starts the download of a small text (a configuration or a manifest) into
// buffer, which it gives room for one first.
u32 startTextDownload(const String& url, Buffer* buffer) {
    // The request keeps a pointer to buffer, so buffer has to outlive the download. The request is
    // only started here; callers follow it with waitForDownload.
    buffer->reserve(kBufferCapacity);
    HttpDownloadDesc desc;
    desc.url = url;
    desc.mode = kHttpDownloadToMemory;
    desc.buffer = buffer;
    return HttpDownloadManager::instance().add(desc, false);
}

// Ends a downloaded text with a NUL past its size, for the parsers.
bool terminateText(Buffer* buffer) {
    // The NUL goes one past the size, which relies on reserveAppend leaving room there. The size
    // stays unchanged, so a reader that goes by it does not see the extra byte.
    if (!buffer->reserveAppend(0)) {
        return false;
    }
    buffer->data()[buffer->size()] = 0;
    return true;
}

// Null when the service is not registered, which callers have to check. The cast rests on the
// registry being keyed by the hash of T's own type record.
template <typename T>
T* findService() {
    return static_cast<T*>(ServiceRegistry::find(T::typeRecord()->hash()));
}

} // namespace

// StoryFSM

StoryFSM::StoryFSM(const StateMachine* machine, const State* current) : m_machine(machine), m_current(current) {}

// Used for packages, which have no StateMachine objects: the name and the current state are kept
// as text. With m_machine null, getName, getState and the state methods take their other branch.
StoryFSM::StoryFSM(const char* name, const char* current) : m_name(name), m_currentName(current) {}

const char* StoryFSM::getName() const {
    return m_machine != nullptr ? m_machine->name().text() : m_name.text();
}

// A machine without a current state answers with an empty text, not null, so callers can compare
// the result directly.
const char* StoryFSM::getState() const {
    if (m_machine != nullptr) {
        return m_current != nullptr ? m_current->name().text() : "";
    }
    return m_currentName.text();
}

// StoryManager

StoryManager::StoryManager() = default;

StoryManager::~StoryManager() {
    clearFsms();
}

void StoryManager::setCallback(StoryNotifyCallback callback, void* user) {
    MutexLock lock(m_callbackLock);
    m_callback = callback;
    m_callbackUser = user;
}

void StoryManager::setPlayingQuery(StoryPlayingQuery query, void* user) {
    m_playingQuery = query;
    m_playingUser = user;
}

void StoryManager::notify(u32 code, u32 sub, const char* message) {
    StoryNotifyCallback callback;
    void* user;
    {
        // The pair is copied under the lock so that callback and user belong together. The call is
        // made after the lock is released, so a callback may itself call setCallback.
        MutexLock lock(m_callbackLock);
        callback = m_callback;
        user = m_callbackUser;
    }
    if (callback != nullptr) {
        callback(code, sub, message, user, this);
    }
}

// Forgetting the requested segments lets prefetchSegment ask for a key again.
void StoryManager::reset() {
    m_requestedSegments.release();
    m_cancel.store(0, std::memory_order_release);
}

void StoryManager::cancel() {
    // The flag ends the loops that poll isCancelled. Waits inside the package do not read it, so
    // the package is told separately.
    m_cancel.store(1, std::memory_order_release);
    if (PackageFileSystem* package = packageFileSystem()) {
        package->cancelRequests(nullptr);
    }
}

void StoryManager::clear() {
    // The downloads are reset before the chunk records and the counter, so completions counted up
    // to then do not carry over to the next story.
    HttpDownloadManager::instance().reset();
    if (PackageFileSystem* package = packageFileSystem()) {
        package->close();
    }
    // Set directly, not through endBuffering: no code 8 is sent, and the timer and audio output
    // are left as they are.
    m_buffering = 0;
    m_manifest.clear();
    forgetLoadedStory();
    m_finishedDownloads.store(0, std::memory_order_release);
    setCallback(nullptr, nullptr);
    m_cancel.store(0, std::memory_order_release);
}

// Shared by clear and by both loaders, which call it before they build anything. It leaves
// m_manifest alone, and with both mode flags at 0 the manager is back in chunk mode.
void StoryManager::forgetLoadedStory() {
    m_chunks.release();
    m_chunkMap.release();
    clearFsms();
    m_localPackage = 0;
    m_packageMode = 0;
    // The package's progress callback uses the planner and these sets, so they are emptied under
    // its lock.
    MutexLock lock(m_plannerLock);
    m_planner.clear();
    m_fetchSet.release();
    m_keepSet.release();
    m_fetchList.release();
}

void StoryManager::clearFsms() {
    for (StoryFSM* fsm : m_fsms) {
        delete fsm;
    }
    m_fsms.release();
}

PackageFileSystem* StoryManager::packageFileSystem() const {
    return static_cast<PackageFileSystem*>(FileSystemRegistry::findByType(PackageFileSystem::typeRecord()));
}

// Prefers the network file system that the default one reads through first. Only when the default
// is not nested, or its primary is of another type, does the registry's lookup by type decide. The
// result can be null.
NetworkFileSystem* StoryManager::networkFileSystem() const {
    FileSystem* fs = FileSystemRegistry::getDefault();
    if (fs != nullptr && TypeRecord::isA(fs->getType(), NestedFileSystem::typeRecord())) {
        FileSystem* primary = static_cast<NestedFileSystem*>(fs)->primary();
        if (primary != nullptr && TypeRecord::isA(primary->getType(), NetworkFileSystem::typeRecord())) {
            return static_cast<NetworkFileSystem*>(primary);
        }
    }
    return static_cast<NetworkFileSystem*>(FileSystemRegistry::findByType(NetworkFileSystem::typeRecord()));
}

// Downloads

bool StoryManager::download(const char* url, const char* path, Buffer* buffer) {
    return download(HttpDownloadManager::instance(), url, path, buffer);
}

bool StoryManager::download(HttpDownloadManager& manager, const char* url, const char* path, Buffer* buffer) {
    HttpDownloadDesc desc;
    desc.url = url != nullptr ? url : "";
    // path wins when both targets are given.
    if (path != nullptr) {
        desc.mode = kHttpDownloadToFile;
        desc.path = path;
    } else if (buffer != nullptr) {
        desc.mode = kHttpDownloadToMemory;
        desc.buffer = buffer;
    } else {
        logError("StoryManager::download: no target for %s\n", desc.url.text());
        return false;
    }
    // The status is read once, with no polling, so this relies on add with true returning only
    // when the download has ended.
    u32 id = manager.add(desc, true);
    u32 status = manager.getStatus(id);
    if (status != kHttpStatusDone) {
        logError("StoryManager::download: %s did not finish (status %u, code %u)\n", desc.url.text(), status,
                 manager.getCode(id));
        return false;
    }
    return true;
}

// True means that the download ended, not that it succeeded: callers still have to compare the
// status with kHttpStatusDone. False means cancelled, which callers pass on without a
// notification.
bool StoryManager::waitForDownload(u32 requestId) {
    HttpDownloadManager& downloads = HttpDownloadManager::instance();
    while (downloads.getStatus(requestId) <= kHttpStatusStarted) {
        if (isCancelled()) {
            downloads.cancel(requestId);
            return false;
        }
        pollPause();
        sched_yield();
    }
    // A cancel that came while the download ended still abandons the step.
    return !isCancelled();
}

bool StoryManager::loadConfig(const String& configUrl, String* manifestUrl) {
    Buffer buffer;
    HttpDownloadManager& downloads = HttpDownloadManager::instance();
    u32 id = startTextDownload(configUrl, &buffer);
    if (!waitForDownload(id)) {
        return false;
    }
    if (downloads.getStatus(id) != kHttpStatusDone) {
        logError("StoryManager: the configuration %s did not download (code %u)\n", configUrl.text(),
                 downloads.getCode(id));
        notify(10, downloads.getCode(id), "Failed to download config");
        return false;
    }
    if (!terminateText(&buffer)) {
        notify(10, 1, "Invalid story config");
        return false;
    }
    StoryConfig config;
    if (!config.parse(reinterpret_cast<const char*>(buffer.data()))) {
        logError("StoryManager: %s is not a story configuration\n", configUrl.text());
        notify(10, 1, "Invalid story config");
        return false;
    }
    // The configuration was readable but offers this device nothing. The sub code is then
    // StoryConfig's result, 5 or 6, with the matching text.
    if (config.manifestCount() == 0) {
        notify(10, config.result(), config.resultText());
        return false;
    }
    // When several manifests match, the first in document order is taken, so the order in the
    // configuration is a ranking.
    String chosen = config.manifest(0);
    String base = baseAddress(configUrl.text());
    // The chosen address is checked against the configuration's own directory before it is handed
    // on, so a rejected one is never downloaded.
    if (!checkContentUrl(chosen.text(), base.text())) {
        logError("StoryManager: the configuration %s may not name the manifest %s\n", configUrl.text(),
                 chosen.text());
        notify(10, 1, "Invalid story config");
        return false;
    }
    if (manifestUrl != nullptr) {
        *manifestUrl = chosen;
    }
    return true;
}

bool StoryManager::loadManifest(const String& manifestUrl) {
    // The application's -debug option; without an application, no line.
    if (g_application != nullptr && g_application->m_debug != 0) {
        logMessage("[MSG][ %s ][ %s : %d ]: Kelvo engine version: %d.%d.%d; Content URL = %s\n", logTimeText(),
                   "story_manager", 342, 2, 0, 8, manifestUrl.text());
    }
    // A prepare that failed is not cleared before the next one, and reading
    // the manifest frees the machines and states the old records point at.
    forgetLoadedStory();
    Buffer buffer;
    HttpDownloadManager& downloads = HttpDownloadManager::instance();
    u32 id = startTextDownload(manifestUrl, &buffer);
    if (!waitForDownload(id)) {
        return false;
    }
    if (downloads.getStatus(id) != kHttpStatusDone) {
        logError("StoryManager: the manifest %s did not download (code %u)\n", manifestUrl.text(),
                 downloads.getCode(id));
        pollPause();
        sched_yield();
        notify(10, downloads.getCode(id), "Failed to download manifest");
        return false;
    }
    if (!terminateText(&buffer)) {
        notify(10, 1, "Invalid story manifest");
        return false;
    }
    String base = baseAddress(manifestUrl.text());
    if (!m_manifest.read(buffer, base)) {
        logError("StoryManager: %s is not a story manifest\n", manifestUrl.text());
        notify(10, 1, "Invalid story manifest");
        return false;
    }

    NetworkFileSystem* network = networkFileSystem();
    if (network == nullptr) {
        logError("StoryManager: no NetworkFileSystem to register %s with\n", manifestUrl.text());
        notify(10, 1, "Mount error");
        return false;
    }
    // Every resource is registered with its chunk number before any archive is mounted. failChunk
    // later uses the same names to remove the files of a chunk that cannot arrive.
    for (u32 i = 0; i < m_manifest.resourceCount(); ++i) {
        const ManifestResource& resource = m_manifest.resource(i);
        network->addFile(resource.name.text(), resource.sizeInBytes, resource.chunkId);
    }
    for (u32 i = 0; i < m_manifest.stateMachineCount(); ++i) {
        const StateMachine* machine = m_manifest.stateMachine(i);
        // Each record borrows its machine and root state from m_manifest but is itself owned by
        // m_fsms and deleted in clearFsms.
        m_fsms.pushBack(new StoryFSM(machine, machine->root()));
    }

    FileSystem* local = FileSystemRegistry::findLocalFileSystem();
    for (u32 id = 0; id < m_manifest.chunkCount(); ++id) {
        const ManifestChunk* chunk = m_manifest.findChunk(id);
        if (chunk == nullptr) {
            // The reader guarantees IDs 0 to n - 1.
            logError("StoryManager: the manifest has no chunk %u\n", id);
            notify(10, 1, "Invalid story manifest");
            return false;
        }
        ChunkState state;
        state.id = id;
        const char* url = chunk->url.text();
        const char* path = url + 7;
        if (startsWith(url, "file://") && local != nullptr && local->pathType(path) == 1 &&
            local->fileSize(path) == chunk->size) {
            state.localPath.assign(path);
            if (!network->mount(path, id, false)) {
                state.state = ChunkState::kFailed;
                // The failed chunk is still recorded, so that chunk and isChunkDone can find it
                // after this return.
                m_chunkMap.insert(id, m_chunks.count());
                m_chunks.pushBack(state);
                notify(10, 1, "Mount error");
                return false;
            }
            state.state = ChunkState::kMounted;
        } else {
            // Chunk 7 becomes "archive_007.zip". Nothing is downloaded yet.
            state.localPath.format("archive_%03u.zip", id);
        }
        // count() is the index the record is about to take, so the map entry has to be made before
        // pushBack: with three records held, the new one is at 3.
        m_chunkMap.insert(id, m_chunks.count());
        m_chunks.pushBack(state);
    }
    return true;
}

// Packages

bool StoryManager::loadPackage(const String& packageUrl, const String& manifestEntry) {
    forgetLoadedStory();
    PackageFileSystem* package = packageFileSystem();
    if (package == nullptr) {
        logError("StoryManager: no PackageFileSystem to open %s\n", packageUrl.text());
        notify(10, 2, "No Network");
        return false;
    }
    // A package a failed prepare left open goes first: begin starts nothing
    // while one is active.
    package->close();
    package->begin();
    // A cancel that came before begin found the package inactive; one after
    // it stays on the package (cancelRequests), so neither is lost.
    if (isCancelled()) {
        return false;
    }
    const char* url = packageUrl.text();
    if (!startsWith(url, "http")) {
        const char* path = startsWith(url, "file://") ? url + 7 : url;
        if (!package->openLocal(path)) {
            return false;
        }
        // The planner stays unloaded and m_packageMode stays 0 for a local package. Its content is
        // all there, so waitForChunk and canPrefetch answer true at once.
        m_localPackage = 1;
        return true;
    }

    if (!package->openRemote(url)) {
        if (!isCancelled()) {
            notify(10, 2, "No Network");
        }
        return false;
    }
    u32 entryHash = fnv1aHash(manifestEntry.text());
    // The planner loads its manifest by entry name from the package, so this entry has to arrive
    // before load is called below.
    bool fetched = package->requestEntry(entryHash) && package->waitForEntry(entryHash);
    if (isCancelled()) {
        return false;
    }
    if (!fetched) {
        logError("StoryManager: the entry %s of %s did not arrive\n", manifestEntry.text(), url);
        notify(10, 2, "Network connection lost");
        return false;
    }
    {
        MutexLock lock(m_plannerLock);
        if (!m_planner.load(manifestEntry.text(), 0, 0.0f) || !m_planner.plan()) {
            m_planner.clear();
            notify(10, 1, "Failed to read story manifest (KQM)");
            return false;
        }
        const BinaryManifest* binary = m_planner.manifest();
        for (u32 i = 0; i < binary->rootCount(); ++i) {
            String key = boundedText(binary->stateName(binary->root(i)), kKeyMax);
            // A root key has the form "machine:state" and is split at the first colon:
            // "main:intro" gives the machine "main" in state "intro". Without a colon the whole
            // key is the name and the state is empty. setFsmState joins the two in the same form.
            const char* colon = std::strchr(key.text(), ':');
            String name;
            String state;
            if (colon != nullptr) {
                name.format("%.*s", static_cast<int>(colon - key.text()), key.text());
                state.assign(colon + 1);
            } else {
                name = key;
            }
            m_fsms.pushBack(new StoryFSM(name.text(), state.text()));
        }
    }
    // Set last, so a load that fails on the way leaves both mode flags at 0.
    m_packageMode = 1;
    m_localPackage = 0;
    return true;
}

// Blocks until the content is there, in a way that depends on the mode. With a remote package
// chunkId plays no part: the planned entries are requested and the wait is for the package to go
// idle.
bool StoryManager::waitForChunk(u32 chunkId) {
    if (m_localPackage != 0) {
        return true;
    }
    if (m_packageMode != 0) {
        PackageFileSystem* package = packageFileSystem();
        {
            // The lock covers only the request. Held across waitIdle, it would block the progress
            // callback, which needs the same lock.
            MutexLock lock(m_plannerLock);
            requestPlannedEntriesLocked();
        }
        bool idle = package->waitIdle();
        if (isCancelled()) {
            return false;
        }
        if (!idle) {
            // Closed or failed: what update would report at the next frame.
            notify(10, 2, "Network error");
        }
        return idle;
    }

    u32 request = requestChunk(chunkId);
    if (request == kNoRequest) {
        return false;
    }
    // This loop calls update itself, because a finished download counts as done only after update
    // has mounted it. A chunk that is already mounted or failed skips the loop.
    while (!isChunkDone(chunkId)) {
        if (isCancelled()) {
            HttpDownloadManager::instance().cancel(request);
            return false;
        }
        pollPause();
        // update answers false when any chunk fails in that pass, so another chunk's failure ends
        // this wait too.
        if (!update()) {
            return false;
        }
        const ChunkState* state = chunk(chunkId);
        if (state == nullptr || state->state == ChunkState::kNotRequested) {
            // The engine dropped the download (a stop): nothing will finish it.
            return false;
        }
        sched_yield();
    }
    // Done includes failed, so the state is looked at once more: only a mounted chunk counts as
    // success.
    const ChunkState* state = chunk(chunkId);
    return state != nullptr && state->state == ChunkState::kMounted;
}

// Chunks

const ChunkState* StoryManager::chunk(u32 chunkId) const {
    u32 index = 0;
    // False also for an index past the array, so callers get null and not a stray record.
    if (!m_chunkMap.find(chunkId, &index) || index >= m_chunks.count()) {
        return nullptr;
    }
    return &m_chunks[index];
}

ChunkState* StoryManager::findChunk(u32 chunkId) {
    return const_cast<ChunkState*>(static_cast<const StoryManager*>(this)->chunk(chunkId));
}

// Only counts. The chunk records are left to update, so the downloader's callback needs no access
// to m_chunks.
void StoryManager::onChunkFinished(u32, void* user) {
    static_cast<StoryManager*>(user)->m_finishedDownloads.fetch_add(1, std::memory_order_acq_rel);
}

// Returns 0 for a chunk that is already mounted, the request's ID for one that is downloading or
// has failed, and kNoRequest when there is no such chunk, the story is a package or the download
// was refused. Repeated calls start no second download.
u32 StoryManager::requestChunk(u32 chunkId) {
    if (m_packageMode != 0 || m_localPackage != 0) {
        return kNoRequest;
    }
    ChunkState* state = findChunk(chunkId);
    if (state == nullptr) {
        return kNoRequest;
    }
    switch (state->state) {
    case ChunkState::kMounted:
        return 0;
    case ChunkState::kDownloading:
    // A failed chunk keeps its old request and is not tried again. Only one that update has put
    // back to kNotRequested is downloaded anew.
    case ChunkState::kFailed:
        return state->requestId;
    default:
        break;
    }
    const ManifestChunk* manifestChunk = m_manifest.findChunk(chunkId);
    HttpDownloadDesc desc;
    desc.url = manifestChunk != nullptr ? manifestChunk->url : String();
    desc.onFinished = &StoryManager::onChunkFinished;
    desc.finishedUser = this;
    desc.mode = kHttpDownloadToFile;
    desc.path = state->localPath;
    // Should the finish callback run before add returns, nothing is lost: it touches only the
    // counter, and update reads requestId later.
    state->requestId = HttpDownloadManager::instance().add(desc, false);
    state->state = ChunkState::kDownloading;
    if (state->requestId == kNoRequest) {
        // Refused: nothing will ever fill the archive.
        logError("StoryManager: the download of chunk %u (%s) was refused\n", chunkId, desc.url.text());
        failChunk(state, 0, "Network error");
    }
    return state->requestId;
}

// Failure counts as done, so whoever waits for a chunk stops waiting when it cannot come.
bool StoryManager::isChunkDone(u32 chunkId) const {
    const ChunkState* state = chunk(chunkId);
    return state != nullptr && (state->state == ChunkState::kMounted || state->state == ChunkState::kFailed);
}

void StoryManager::failChunk(ChunkState* chunk, u32 sub, const char* message) {
    // Loads of its files would otherwise wait for an archive that never comes.
    chunk->state = ChunkState::kFailed;
    if (NetworkFileSystem* network = networkFileSystem()) {
        for (u32 i = 0; i < m_manifest.resourceCount(); ++i) {
            const ManifestResource& resource = m_manifest.resource(i);
            if (resource.chunkId == chunk->id) {
                network->removeFile(resource.name.text());
            }
        }
    }
    // Sent last, so the host hears of the failure when the state is set and the files are already
    // removed.
    notify(10, sub, message);
}

// Handles finished chunk downloads and answers false when one of them failed in this pass. In
// package mode there are no chunks to handle: it reports a closed package and always answers
// false.
bool StoryManager::update() {
    if (m_packageMode != 0) {
        PackageFileSystem* package = packageFileSystem();
        if (package != nullptr && package->state() == PackageFileSystem::kClosed) {
            notify(10, 2, "Network error");
        }
        return false;
    }
    // The counter holds finished downloads not yet handled, so a frame in which nothing ended
    // costs a single load.
    if (m_finishedDownloads.load(std::memory_order_acquire) == 0) {
        return true;
    }
    HttpDownloadManager& downloads = HttpDownloadManager::instance();
    bool ok = true;
    for (ChunkState& chunk : m_chunks) {
        if (chunk.state != ChunkState::kDownloading) {
            continue;
        }
        u32 status = downloads.getStatus(chunk.requestId);
        if (status <= kHttpStatusStarted) {
            continue;
        }
        if (status == kHttpStatusDone) {
            NetworkFileSystem* network = networkFileSystem();
            if (network != nullptr && network->mount(chunk.localPath.text(), chunk.id, true)) {
                chunk.state = ChunkState::kMounted;
            } else {
                failChunk(&chunk, 0, "Mount error");
                ok = false;
            }
        } else if (downloads.isCancelled(chunk.requestId)) {
            // The engine dropped it (a stop): the next request downloads it again.
            chunk.state = ChunkState::kNotRequested;
            // With the ID forgotten and the state back at kNotRequested, requestChunk treats the
            // chunk like one it has never seen.
            chunk.requestId = kNoRequest;
        } else {
            failChunk(&chunk, downloads.getCode(chunk.requestId), "Network error");
            ok = false;
        }
        // Taken off one at a time, not zeroed: if two downloads are handled and a third ends after
        // its turn in the loop, the count stays at 1 and the next update picks it up.
        m_finishedDownloads.fetch_sub(1, std::memory_order_acq_rel);
    }
    return ok;
}

// State machines

StoryFSM* StoryManager::findFsm(const char* name) const {
    if (name == nullptr) {
        return nullptr;
    }
    for (StoryFSM* fsm : m_fsms) {
        if (std::strcmp(fsm->getName(), name) == 0) {
            return fsm;
        }
    }
    return nullptr;
}

bool StoryManager::canPrefetch(const char* key) {
    // A local package never loads the planner, so this has to be answered before asking it.
    if (m_localPackage != 0) {
        return true;
    }
    MutexLock lock(m_plannerLock);
    return m_planner.canPrefetch(key != nullptr ? key : "");
}

void StoryManager::prefetchSegment(const char* key) {
    if (m_packageMode == 0 || m_localPackage != 0 || key == nullptr) {
        return;
    }
    {
        MutexLock lock(m_plannerLock);
        // Done before the check for repeats, so the planner follows the current segment even when
        // its key was requested earlier.
        m_planner.setCurrent(key);
    }
    u32 hash = fnv1aHash(key);
    if (m_requestedSegments.find(hash, nullptr)) {
        return;
    }
    // Only the first request of a key goes on to ask for the progress callback, where the planning
    // and the requests take place.
    m_requestedSegments.insert(hash, 1);
    PackageFileSystem* package = packageFileSystem();
    if (package == nullptr) {
        return;
    }
    package->setProgressCallback(&StoryManager::onPackageProgress, this);
    package->requestProgressCallback();
}

void StoryManager::onPackageProgress(void* user) {
    StoryManager* self = static_cast<StoryManager*>(user);
    // One lock covers planning and requesting, so the entries requested come from the plan just
    // made.
    MutexLock lock(self->m_plannerLock);
    self->m_planner.configure(1, kSegmentHorizon);
    self->m_planner.plan();
    self->requestPlannedEntriesLocked();
}

// The caller holds m_plannerLock. Translates the plan from entry numbers into path hashes, which
// are what the package works with: an entry "img:hero.png" is requested as the hash of
// "img/hero.png".
void StoryManager::requestPlannedEntriesLocked() {
    // Only a remote package loads the planner; a callback that outlived the
    // story finds it cleared. (The flags are the render thread's: not read.)
    if (!m_planner.isLoaded()) {
        return;
    }
    PackageFileSystem* package = packageFileSystem();
    if (package == nullptr) {
        return;
    }
    m_fetchSet.release();
    m_fetchList.release();
    for (u32 entry : m_planner.plannedEntries()) {
        u32 hash = entryPathHash(m_planner.entryName(entry));
        // Two planned entries can share a path. The set keeps the hash from being listed twice,
        // while the list preserves the planner's order.
        if (m_fetchSet.find(hash, nullptr)) {
            continue;
        }
        m_fetchSet.insert(hash, 1);
        m_fetchList.pushBack(hash);
    }
    m_keepSet.release();
    for (u32 entry : m_planner.keepEntries()) {
        m_keepSet.insert(entryPathHash(m_planner.entryName(entry)), 1);
    }
    package->releaseEntries(&m_keepSet);
    package->requestEntries(m_fetchList, &m_fetchSet);
}

// True once the machine is in the requested state. False means that the state is unknown or that
// its content is still on the way; in the second case buffering has begun, and the caller has to
// ask again later.
bool StoryManager::setFsmState(StoryFSM* fsm, const char* state) {
    if (fsm == nullptr || state == nullptr) {
        return false;
    }
    if (m_packageMode != 0 || m_localPackage != 0) {
        String key;
        key.format("%s:%s", fsm->getName(), state);
        // A local package has no planner to look the state up in, so a state name is accepted
        // there unchecked.
        if (m_localPackage == 0) {
            // The lock ends with this block, because canPrefetch below takes it again.
            MutexLock lock(m_plannerLock);
            if (m_planner.findState(key.text()) == PrefetchPlanner::kNone) {
                return false;
            }
        }
        if (canPrefetch(key.text())) {
            fsm->m_currentName.assign(state);
            endBuffering();
            return true;
        }
        beginBuffering();
        return false;
    }

    if (fsm->m_machine == nullptr) {
        return false;
    }
    const State* target = fsm->m_machine->findState(state);
    if (target == nullptr) {
        return false;
    }
    if (target == fsm->m_current) {
        return true;
    }
    // Stops at the first unfinished chunk. With chunks 4 and 5, the second is requested only by a
    // call that finds 4 done; downloadFsmState requests them all at once.
    for (u32 chunkId : target->chunkIds()) {
        requestChunk(chunkId);
        // A failed chunk counts as done, so the switch goes ahead without it and does not buffer
        // forever.
        if (!isChunkDone(chunkId)) {
            beginBuffering();
            return false;
        }
    }
    endBuffering();
    fsm->m_current = target;
    return true;
}

// Starts the downloads ahead of time without changing the state or the buffering. Machines from a
// package have no m_machine, so for them it does nothing.
void StoryManager::downloadFsmState(StoryFSM* fsm, const char* state) {
    if (fsm == nullptr || state == nullptr || fsm->m_machine == nullptr) {
        return;
    }
    const State* target = fsm->m_machine->findState(state);
    if (target == nullptr) {
        return;
    }
    for (u32 chunkId : target->chunkIds()) {
        requestChunk(chunkId);
    }
}

// Answers whether setFsmState would find the content ready, without its side effects: it requests
// nothing and does not start buffering.
bool StoryManager::canPrefetchFsmState(StoryFSM* fsm, const char* state) {
    if (fsm == nullptr || state == nullptr) {
        return false;
    }
    if (m_packageMode != 0 || m_localPackage != 0) {
        String key;
        key.format("%s:%s", fsm->getName(), state);
        return canPrefetch(key.text());
    }
    if (fsm->m_machine == nullptr) {
        return false;
    }
    const State* target = fsm->m_machine->findState(state);
    if (target == nullptr) {
        return false;
    }
    for (u32 chunkId : target->chunkIds()) {
        if (!isChunkDone(chunkId)) {
            return false;
        }
    }
    return true;
}

// Buffering

void StoryManager::beginBuffering() {
    // setFsmState is called repeatedly while content is missing. This check makes that one pause
    // and one code 7 per buffering phase.
    if (m_buffering != 0) {
        return;
    }
    if (GlobalTime* time = findService<GlobalTime>()) {
        time->mainTimer()->pause();
    }
    if (AudioManager* audio = findService<AudioManager>()) {
        audio->pauseOutput();
    }
    m_buffering = 1;
    notify(7, 0, nullptr);
}

void StoryManager::endBuffering() {
    if (m_buffering == 0) {
        return;
    }
    // The host may have paused the story while it was buffering, so time and sound go on only if
    // the query says that it is playing. Without a query they stay paused; buffering ends and code
    // 8 is sent either way.
    if (m_playingQuery != nullptr && m_playingQuery(m_playingUser)) {
        if (GlobalTime* time = findService<GlobalTime>()) {
            time->mainTimer()->resume();
        }
        if (AudioManager* audio = findService<AudioManager>()) {
            audio->resumeOutput();
        }
    }
    m_buffering = 0;
    notify(8, 0, nullptr);
}

// Script events

bool StoryManager::sendEvent(const char* event, const char* message) {
    // Maps a script's event name to the codes notify takes: "STORY_STATE_ERROR" becomes code 10
    // with sub code 1. Several names may share a code, as the two with code 4 do.
    struct Event {
        const char* name;
        u32 code;
        u32 sub;
    };
    // In this order: the first match decides.
    static const Event kEvents[] = {
        {"STORY_STATE_STOPPED", 6, 0},
        {"STORY_STATE_FIN", 6, 0},
        {"STORY_STATE_ERROR", 10, 1},
        {"STORY_STATE_READY_FOR_DISPLAY", 4, 0},
        {"STORY_STATE_FIRST_FRAME", 4, 0},
        {"STORY_STATE_SEGMENT_START", 9, 0},
    };
    if (event == nullptr) {
        return false;
    }
    for (const Event& e : kEvents) {
        if (std::strcmp(event, e.name) == 0) {
            notify(e.code, e.sub, message);
            return true;
        }
    }
    // An unknown name reaches no callback; the caller learns of it only from this result.
    return false;
}

} // namespace kelvo
