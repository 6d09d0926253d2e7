// The binding of the engine C API and its client functions (the JNI side).
// The engine's own seven operations are in engine_entry.cpp.

#include "player/engine_api.h"

#include "player/engine_entry.h"
#include "player/engine_message.h"
#include "player/message_records.h"

#include <atomic>

namespace kelvo {

namespace {

// -1 means nothing is bound. The release store in setLoadedApiVersion pairs with the acquire load
// in getLoadedApiVersion, because Java callbacks read the value from other threads.
std::atomic<i32> g_loadedApiVersion{-1};

// Entries are written by bind and unbind on the host's GL thread and read by
// the client functions on the same thread; Java callbacks only read the
// loaded version.
EngineApi g_api = {};

void clearTable() { g_api = EngineApi{}; }

// Window events and player commands share the 36-byte record.
bool postWindowRecord(u32 messageClass, u32 sub, u64 payload) {
    // The record lives on this stack frame, so postMessage has to finish reading it before it
    // returns.
    EngineCommandMessage message = makePlayerCommand(sub, payload);
    return g_api.postMessage(messageClass, &message);
}

} // namespace

void setLoadedApiVersion(i32 version) { g_loadedApiVersion.store(version, std::memory_order_release); }

// The local static is built once even if two threads arrive together. The mutex is not recursive:
// a thread that already holds it would block itself by calling unbindEngineApi.
Mutex& loaderMutex() {
    // Never destroyed: a Java callback may still take it during exit.
    static Mutex* mutex = [] {
        Mutex* m = new Mutex;
        m->init(false);
        return m;
    }();
    return *mutex;
}

} // namespace kelvo

using namespace kelvo;

extern "C" {

int32_t getLoadedApiVersion(void) { return g_loadedApiVersion.load(std::memory_order_acquire); }

const EngineApi* getEngineApi(void) { return &g_api; }

bool bindEngineApi(uint32_t requestedVersion, const char* /*libraryDirectory*/, const EngineInitRecord* record) {
    if (getLoadedApiVersion() != -1) {
        return false;
    }
    loaderMutex(); // ready before anything can be bound
    g_api = engineApiFunctions();
    // With an engine at version 2, a request for 2 or 0 goes on and a request for 3 stops here.
    // The record has not been read yet, so its surfaceFactory still belongs to the caller.
    if (requestedVersion != 0 && g_api.getVersion() != requestedVersion) {
        unbindEngineApi();
        return false;
    }
    if (!g_api.initialize(record)) {
        // The loaded version is still -1 at this point, so the unbind skips shutdown and only
        // clears the table.
        unbindEngineApi();
        return false;
    }
    // Published last: a thread that reads a version other than -1 knows that initialize has
    // already returned.
    setLoadedApiVersion(static_cast<i32>(g_api.getVersion()));
    return true;
}

void unbindEngineApi(void) {
    // Held across the shutdown and the reset: a callback already inside the lock finishes first,
    // and one that gets it afterwards reads -1.
    MutexLock lock(loaderMutex());
    if (getLoadedApiVersion() != -1) {
        g_api.shutdown();
    }
    setLoadedApiVersion(-1);
    clearTable();
}

// Calls through the table without a null test, so it needs a bound engine. The five tests below
// ask the engine again each time; no state is cached here.
uint32_t queryPlayerState(void) { return g_api.getPlayerState(); }
bool isPlayerIdle(void) { return queryPlayerState() == KELVO_PLAYER_IDLE; }
bool isPlayerPreparing(void) { return queryPlayerState() == KELVO_PLAYER_PREPARING; }
bool isPlayerReady(void) { return queryPlayerState() == KELVO_PLAYER_READY; }
bool isPlayerPlaying(void) { return queryPlayerState() == KELVO_PLAYER_PLAYING; }
bool isPlayerPaused(void) { return queryPlayerState() == KELVO_PLAYER_PAUSED; }

bool postPlayerCommand(uint32_t sub) { return postWindowRecord(kMessagePlayerCommand, sub, 0); }
bool postPlayStory(void) { return postPlayerCommand(kCommandPlay); }
bool postPauseStory(void) { return postPlayerCommand(kCommandPause); }
bool postResumeStory(void) { return postPlayerCommand(kCommandResume); }
bool postStopStory(void) { return postPlayerCommand(kCommandStop); }
bool postClearStory(void) { return postPlayerCommand(kCommandClear); }

bool postPrepareStory(const char* carriedText, const char* commandLine, uint64_t hostValue,
                      EngineNotifyCallback callback, void* user) {
    // The record points at this local payload, which in turn points at the caller's texts. All of
    // it is valid only until the post returns, so anything the engine needs later must be taken
    // during the call.
    PreparePayload payload;
    payload.reserved = 0;
    payload.carried = carriedText;
    payload.commandLine = commandLine;
    payload.hostValue = hostValue;
    payload.callback = callback;
    payload.user = user;
    return postWindowRecord(kMessagePlayerCommand, kCommandPrepare, payloadWord(&payload));
}

bool postDownloadStory(const char* url, const char* directory, bool isConfig) {
    DownloadPayload payload;
    payload.url = url;
    payload.directory = directory;
    payload.isConfig = isConfig ? 1 : 0;
    return postWindowRecord(kMessagePlayerCommand, kCommandDownloadStory, payloadWord(&payload));
}

bool postStereoDisplay(bool on) {
    // The payload word is the value itself here, 1 or 0, and must not be followed as a pointer.
    return postWindowRecord(kMessagePlayerCommand, kCommandStereoDisplay, on ? 1u : 0u);
}

bool postTouch(uint32_t action, uint32_t pointerId, int64_t timeMicroseconds, float x, float y) {
    // Touches have their own record type and do not go through postWindowRecord. The time stays in
    // microseconds here; dispatchTouch turns it into milliseconds.
    TouchMessage message;
    message.size = sizeof(TouchMessage);
    message.time = timeMicroseconds;
    message.action = action;
    message.pointerId = pointerId;
    message.x = x;
    message.y = y;
    return g_api.postMessage(kMessageTouch, &message);
}

bool postTouchDown(uint32_t pointerId, int64_t timeMicroseconds, float x, float y) {
    return postTouch(kTouchDown, pointerId, timeMicroseconds, x, y);
}

bool postTouchUp(uint32_t pointerId, int64_t timeMicroseconds, float x, float y) {
    return postTouch(kTouchUp, pointerId, timeMicroseconds, x, y);
}

bool postTouchMove(uint32_t pointerId, int64_t timeMicroseconds, float x, float y) {
    return postTouch(kTouchMove, pointerId, timeMicroseconds, x, y);
}

bool postDraw(void) {
    // clearTable nulls this entry, so a draw that arrives after an unbind gets false instead of a
    // call through a null pointer.
    if (g_api.postMessage == nullptr) {
        return false;
    }
    return postWindowRecord(kMessageWindow, kWindowDraw, 0);
}

void postReshape(int32_t a, int32_t b, int32_t width, int32_t height) {
    if (g_api.postMessage == nullptr) {
        return;
    }
    // The engine copies all four values during the post but uses only the last two: (0, 0, 1280,
    // 720) reaches the application as a resize to 1280 by 720.
    i32 values[4] = {a, b, width, height};
    postWindowRecord(kMessageWindow, kWindowReshape, reinterpret_cast<u64>(values));
}

void postRotation(int32_t degrees) {
    if (g_api.postMessage == nullptr) {
        return;
    }
    RotationMessage message;
    message.size = sizeof(RotationMessage);
    message.time = 0;
    // Whole quarter turns only, not reduced to one full turn: 270 gives 3, 100 gives 1 and 450
    // gives 5.
    message.quarterTurns = degreesToQuarterTurns(degrees);
    g_api.postMessage(kMessageRotation, &message);
}

char* queryCompatibleManifest(const char* configXml) { return g_api.getCompatibleManifest(configXml); }

// Matches the array new behind the manifest text, which a C caller's free() would not. Null is
// accepted, so an absent manifest needs no test.
void freeEngineText(char* text) { delete[] text; }

} // extern "C"
