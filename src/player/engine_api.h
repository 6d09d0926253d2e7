#pragma once
// The engine C API: a table of seven C functions through which the JNI layer
// (or any native host, or a test) drives the engine, the record handed to its
// initialise, the binding, and the small client functions that build and post
// each message record. With javaVm null no Java bridge is bound and no
// surface factory is taken, so a native host needs no JVM.
//
// Threads: initialise, shut down and every post run on the one thread that
// owns the GL context and draws (the host's GL thread); the engine side
// takes no lock on them. The loader mutex is held by unbindEngineApi around
// the engine's shutdown, and every client callback of a Java download runs
// under it, so no callback runs while the engine is being taken down.

#include <jni.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
namespace kelvo {
class SurfaceFactory;
class StoryManager;
} // namespace kelvo
typedef kelvo::SurfaceFactory KelvoSurfaceFactory;
typedef kelvo::StoryManager KelvoStoryManager;
#else
typedef struct KelvoSurfaceFactory KelvoSurfaceFactory;
typedef struct KelvoStoryManager KelvoStoryManager;
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The API version the engine answers, and its text.
#define KELVO_ENGINE_API_VERSION 2u
#define KELVO_ENGINE_VERSION_STRING "v2.0b8p0"

// Player states as getPlayerState answers them.
enum {
    KELVO_PLAYER_IDLE = 0,
    KELVO_PLAYER_PREPARING = 1,
    KELVO_PLAYER_READY = 2,
    KELVO_PLAYER_PLAYING = 3,
    KELVO_PLAYER_PAUSED = 4,
};

// Read only during initialize; the texts need not outlive the call.
typedef struct EngineInitRecord {
    const char* unused;         // not read (null from the JNI layer)
    const char* text1;          // carried, not read
    const char* text2;          // carried, not read
    const char* tempDir;        // temporary and cache files; null or "" means "."
    uint64_t reserved[2];       // 0
    JavaVM* javaVm;             // null: no Java bridges, no surface factory taken
    jobject context;            // global reference to the host's context object
    int32_t appVersionCode;
    const char* appVersionName;
    // Owned by the engine from here on: the first initialise keeps it (with a
    // Java VM); every other initialise deletes it.
    KelvoSurfaceFactory* surfaceFactory;
} EngineInitRecord;

// The player's notification callback: (code, sub-code, message or null,
// user pointer, story manager). Runs on the GL thread or on "KL_PLAYER_PREP".
typedef void (*EngineNotifyCallback)(uint32_t code, uint32_t sub, const char* message, void* user,
                                     KelvoStoryManager* manager);

// The seven operations, in table order.
typedef struct EngineApi {
    uint32_t (*getVersion)(void);
    const char* (*getVersionString)(void);
    bool (*initialize)(const EngineInitRecord* record);
    void (*shutdown)(void);
    bool (*postMessage)(uint32_t messageClass, const void* message);
    uint32_t (*getPlayerState)(void);
    // Allocated with array new; the caller frees it (freeEngineText). Null when none.
    char* (*getCompatibleManifest)(const char* configXml);
} EngineApi;

// Only while nothing is bound: fills the table, checks the version (0 skips
// the check), initialises the engine with record and records the loaded
// version. False leaves nothing bound (and the engine never saw the record).
// The library directory has no effect.
bool bindEngineApi(uint32_t requestedVersion, const char* libraryDirectory, const EngineInitRecord* record);
// Under the loader mutex: when bound, shuts the engine down, clears the
// loaded version and the table.
void unbindEngineApi(void);
// The bound API version, or -1 when nothing is bound. Every JNI entry point
// tests it first.
int32_t getLoadedApiVersion(void);
// The table (every entry null while unbound).
const EngineApi* getEngineApi(void);

// Client functions: each calls through the table and none checks the
// loaded version; the caller does.
uint32_t queryPlayerState(void);
bool isPlayerIdle(void);
bool isPlayerPreparing(void);
bool isPlayerReady(void);
bool isPlayerPlaying(void);
bool isPlayerPaused(void);

bool postPlayerCommand(uint32_t sub);
bool postPlayStory(void);
bool postPauseStory(void);
bool postResumeStory(void);
bool postStopStory(void);
bool postClearStory(void);
bool postPrepareStory(const char* carriedText, const char* commandLine, uint64_t hostValue,
                      EngineNotifyCallback callback, void* user);
bool postStereoDisplay(bool on);
bool postDownloadStory(const char* url, const char* directory, bool isConfig);

bool postTouch(uint32_t action, uint32_t pointerId, int64_t timeMicroseconds, float x, float y);
bool postTouchDown(uint32_t pointerId, int64_t timeMicroseconds, float x, float y);
bool postTouchUp(uint32_t pointerId, int64_t timeMicroseconds, float x, float y);
bool postTouchMove(uint32_t pointerId, int64_t timeMicroseconds, float x, float y);

// These three do nothing (postDraw: false) while the postMessage entry is null.
bool postDraw(void);
void postReshape(int32_t a, int32_t b, int32_t width, int32_t height);
void postRotation(int32_t degrees);

// Entry 6 itself; free the answer with freeEngineText.
char* queryCompatibleManifest(const char* configXml);
void freeEngineText(char* text);

#ifdef __cplusplus
} // extern "C"

#include "engine/core/thread.h"
#include "engine/core/types.h"

namespace kelvo {

// Set by binding (the version getVersion answered) and by unbinding (-1);
// tests set it to let the Java download callbacks run without a table.
void setLoadedApiVersion(i32 version);

// The plain, non-recursive loader mutex. Ready from its first use on and never
// destroyed, so Java threads may still take it while the process exits.
Mutex& loaderMutex();

// The quarter turns of a rotation in degrees (truncated toward zero).
inline i32 degreesToQuarterTurns(i32 degrees) { return degrees / 90; }

} // namespace kelvo
#endif
