#include "player/player.h"

#include "engine/audio/audio_manager.h"
#include "engine/core/engine_core.h"
#include "engine/render/render_debug.h"
#include "engine/core/log.h"
#include "engine/core/service.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/nested_filesystem.h"
#include "engine/filesystem/network_filesystem.h"
#include "engine/filesystem/stream.h"
#include "engine/filesystem/uri.h"
#include "engine/lua/lapplication.h"
#include "engine/render/display_device.h"
#include "engine/render/render_device.h"
#include "engine/render/render_manager.h"
#include "engine/scene/video_player_registry.h"
#include "platform/android/device_caps.h"
#include "platform/android/http_downloader.h"
#include "platform/android/jni_helpers.h"
#include "platform/android/subtitles_bridge.h"
#include "player/story/story_config.h"
#include "player/story/story_manifest.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kelvo {

namespace {

Player* s_player = nullptr;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The record chain of fs holds exactly this record (not only its hash).
bool holdsRecord(const FileSystem* fs, const TypeRecord* record) {
    for (const TypeRecord* r = fs != nullptr ? fs->getType() : nullptr; r != nullptr; r = r->parent()) {
        if (r == record) {
            return true;
        }
    }
    return false;
}

// The NetworkFileSystem under the default file system, when the default is
// a NestedFileSystem over one.
NetworkFileSystem* storyNetworkFileSystem() {
    FileSystem* fs = FileSystemRegistry::getDefault();
    if (!holdsRecord(fs, NestedFileSystem::typeRecord())) {
        return nullptr;
    }
    FileSystem* primary = static_cast<NestedFileSystem*>(fs)->primary();
    return holdsRecord(primary, NetworkFileSystem::typeRecord()) ? static_cast<NetworkFileSystem*>(primary)
                                                                   : nullptr;
}

// The text of a downloaded buffer, terminated.
const char* terminatedText(Buffer& buffer) {
    if (!buffer.reserveAppend(0)) {
        return nullptr;
    }
    buffer.data()[buffer.size()] = 0;
    return reinterpret_cast<const char*>(buffer.data());
}

// The first compatible manifest of a configuration text into out.
bool chooseManifest(const char* configText, String* out) {
    StoryConfig config;
    if (configText == nullptr || !config.parse(configText) || config.manifestCount() == 0) {
        return false;
    }
    *out = config.manifest(0);
    return !out->isEmpty();
}

} // namespace

Player::Player() {
    if (s_player == nullptr) {
        s_player = this;
    }
    m_callbackLock.init();
    m_storyManager.setPlayingQuery(&Player::isPlayingQuery, this);
}

Player::~Player() {
    cancelPrepare();
    if (s_player == this) {
        s_player = nullptr;
    }
}

Player* Player::instance() { return s_player; }

bool Player::isPlayingQuery(void* user) {
    return user != nullptr && static_cast<Player*>(user)->state() == kPlayerPlaying;
}

bool Player::onCommand(const EngineCommandMessage* record) {
    if (record == nullptr) {
        return false;
    }
    const u32 sub = record->sub;
    const u64 payload = record->payload;
    switch (sub) {
    case kCommandPrepare:
        prepare(reinterpret_cast<const PreparePayload*>(static_cast<uintptr_t>(payload)));
        return true;
    case kCommandPlay:
        play();
        return true;
    case kCommandPause:
        pause();
        return true;
    case kCommandResume:
        resume();
        return true;
    case kCommandStop:
        stop();
        return true;
    case kCommandClear:
        clear();
        return true;
    case kCommandStereoDisplay:
        setStereoDisplay((payload & 0xFF) != 0);
        return true;
    case kCommandDownloadStory:
        return downloadStory(reinterpret_cast<const DownloadPayload*>(static_cast<uintptr_t>(payload)));
    default:
        return false;
    }
}

void Player::notify(u32 code, u32 sub, const char* format, ...) {
    if (format == nullptr) {
        m_storyManager.notify(code, sub, nullptr);
        return;
    }
    // A buffer of this call: the prepare thread and the GL thread may both
    // be sending.
    char text[kNotifyTextMax + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    m_storyManager.notify(code, sub, text);
}

u32 Player::splitCommandLine(const char* commandLine, Array<String>* words) {
    if (words == nullptr) {
        return 0;
    }
    const char* p = commandLine != nullptr ? commandLine : "";
    u32 added = 0;
    while (*p != 0) {
        while (isBlank(*p)) {
            ++p;
        }
        if (*p == 0) {
            break;
        }
        const char* start = p;
        while (*p != 0 && !isBlank(*p)) {
            ++p;
        }
        size_t length = static_cast<size_t>(p - start);
        char* text = new char[length + 1];
        size_t kept = 0;
        for (size_t i = 0; i < length; ++i) {
            if (start[i] != '"') {
                text[kept++] = start[i];
            }
        }
        text[kept] = 0;
        words->pushBack(String(text));
        delete[] text;
        ++added;
    }
    return added;
}

bool Player::prepare(const PreparePayload* payload) {
    // 1. In every state.
    StoryNotifyCallback callback = payload != nullptr ? payload->callback : nullptr;
    void* user = payload != nullptr ? payload->user : nullptr;
    {
        MutexLock lock(m_callbackLock);
        m_callback = callback;
        m_callbackUser = user;
    }
    m_storyManager.setCallback(callback, user);
    // 2.
    PlayerState current = state();
    if (current == kPlayerPreparing || current == kPlayerReady) {
        return true;
    }
    if (current != kPlayerIdle) {
        notify(10, 1, "Cannot prepare from the current player state (%i)", static_cast<int>(current));
        return false;
    }
    // An earlier prepare that failed on its thread has only its end left.
    joinPrepareThread();
    setState(kPlayerPreparing);
    const char* commandLine = payload != nullptr && payload->commandLine != nullptr ? payload->commandLine : "";
    // 3.
    applyCapOptions(commandLine);
    // 4.
    Application* app = Application::instance();
    if (app != nullptr) {
        app->m_package.clear();
        app->m_scene.clear();
    }
    // 5.
    Array<String> words;
    u32 count = splitCommandLine(commandLine, &words);
    Array<const char*> pointers;
    for (u32 i = 0; i < count; ++i) {
        pointers.pushBack(words[i].text());
    }
    // 6.
    if (app == nullptr || !app->parseOptions(count > 0 ? &pointers[0] : nullptr, count)) {
        notify(10, 1, "Command line parsing failed");
        setState(kPlayerIdle);
        return false;
    }
    // 7.
    if (!configureStoryFileSystems(app->m_manifestPath.text(), app->m_storyConfigPath.text())) {
        notify(10, 1, "Failed to select file system");
        setState(kPlayerIdle);
        return false;
    }
    // 8.
    m_storyManager.reset();
    // 9.
    m_prepareThread = new Thread("KL_PLAYER_PREP", makeFunctor(this, &Player::prepareThreadMain));
    if (!m_prepareThread->start()) {
        delete m_prepareThread;
        m_prepareThread = nullptr;
        notify(10, 1, "Prepare thread creation failed");
        setState(kPlayerIdle);
        return false;
    }
    return true;
}

u64 Player::prepareThreadMain() {
    // The thread has named itself. Java calls on it need it attached.
    const bool java = getJavaVm() != nullptr;
    if (java) {
        getJniEnv();
    }
    Application* app = Application::instance();
    if (app != nullptr && app->loadStory()) {
        setState(kPlayerReady);
        notify(2, 0, nullptr);
    } else {
        notify(10, 1, "Failed to initialize the application");
        setState(kPlayerIdle);
        notify(0, 0, nullptr);
    }
    if (java) {
        detachJniEnv();
    }
    return 0;
}

void Player::joinPrepareThread() {
    if (m_prepareThread == nullptr) {
        return;
    }
    m_prepareThread->join();
    delete m_prepareThread;
    m_prepareThread = nullptr;
}

void Player::cancelPrepare() {
    if (m_prepareThread == nullptr) {
        return;
    }
    // Raised once: the flag and the package's cancel stay up, so a wait the
    // thread begins after this still ends.
    m_storyManager.cancel();
    joinPrepareThread();
}

bool Player::play() {
    // 1.
    PlayerState current = state();
    if (current == kPlayerPlaying) {
        return true;
    }
    if (current != kPlayerReady) {
        notify(10, 1, "Cannot play from the current player state (%i)", static_cast<int>(current));
        return false;
    }
    // 2.
    cancelPrepare();
    // 3. Names this thread "KL_MAIN_RENDER".
    EngineCore* engine = EngineCore::instance();
    if (engine == nullptr || !engine->start()) {
        notify(10, 1, "Engine reinitialize failed");
        setState(kPlayerReady);
        return false;
    }
    // 4. The overlay shaders, by their resolved paths, then the debug
    // drawing's own programs.
    if (g_renderDevice != nullptr && g_uriManager != nullptr) {
        UriRecord* overlay = g_uriManager->registerOrFind(Uri("common:shaders/ui/passthru.shd"));
        UriRecord* text = g_uriManager->registerOrFind(Uri("common:shaders/ui/glyphvertclr.shd"));
        if (overlay != nullptr && text != nullptr) {
            g_renderDevice->loadOverlayShaders(overlay->path.text(), text->path.text());
            // They come from the host's package assets: say so when it lacks them.
            if (g_renderDevice->overlayProgram() == nullptr) {
                logError("Player: the overlay shader \"%s\" cannot be loaded\n", overlay->path.text());
            }
        }
    }
    if (g_renderDebug != nullptr) {
        g_renderDebug->loadShaders();
    }
    Application* app = Application::instance();
    // 5. The model-report tool mode: nothing is played and nothing sent.
    // The engine goes down again, or every later play would fail.
    if (app != nullptr && !app->m_dumpInfoPath.isEmpty()) {
        app->dumpInfo();
        engine->shutdown();
        setState(kPlayerReady);
        return false;
    }
    // 6. A failed start shuts the engine down (the Lua state goes with the
    // services); Application::stop is not run: onInitialize never completed
    // and a save would overwrite the stored state.
    if (app != nullptr && app->start()) {
        setState(kPlayerPlaying);
        return true;
    }
    engine->shutdown();
    notify(10, 1, "Failed to initialize the application");
    setState(kPlayerReady);
    return false;
}

bool Player::frame() {
    // 1.
    PlayerState current = state();
    if (current != kPlayerPlaying && current != kPlayerPaused) {
        return false;
    }
    // 2.
    m_storyManager.update();
    // 3.
    ServiceRegistry::updateAll();
    // 4. The subtitles poll comes between the application's update and its
    // render.
    if (Application* app = Application::instance()) {
        app->update();
        subtitlesPoll(&m_subtitlesCountdown);
        app->render();
    }
    // The device's once-per-frame step, after the application's render.
    if (g_renderDevice != nullptr) {
        g_renderDevice->endFrame();
    }
    return true;
}

bool Player::pause() {
    PlayerState current = state();
    if (current == kPlayerPaused) {
        return true;
    }
    if (current != kPlayerPlaying) {
        return false;
    }
    setState(kPlayerPaused);
    if (Application* app = Application::instance()) {
        app->pause();
    }
    if (g_audioManager != nullptr) {
        g_audioManager->pauseOutput();
    }
    // The pause tint: only the head-mounted display is dimmed.
    RenderManager* render = findRenderManager();
    if (render != nullptr && render->getDisplayType() == DT_LENS_STEREO) {
        const Application* app = Application::instance();
        const bool pellwick = app != nullptr && std::strcmp(app->m_package.text(), "pellwick") == 0;
        render->setOverlayColor(pellwick ? 0xFFFFFF33u : 0x0000007Fu);
    }
    if (VideoPlayerRegistry* videos = findVideoPlayerRegistry()) {
        videos->pauseAll();
    }
    if (EngineCore* engine = EngineCore::instance()) {
        engine->pause();
    }
    return true;
}

bool Player::resume() {
    PlayerState current = state();
    if (current == kPlayerPlaying) {
        return true;
    }
    if (current != kPlayerPaused) {
        return false;
    }
    if (RenderManager* render = findRenderManager()) {
        render->disableOverlay();
    }
    if (EngineCore* engine = EngineCore::instance()) {
        engine->resume();
    }
    if (g_audioManager != nullptr) {
        g_audioManager->resumeOutput();
    }
    if (VideoPlayerRegistry* videos = findVideoPlayerRegistry()) {
        videos->resumeAll();
    }
    if (Application* app = Application::instance()) {
        app->resume();
    }
    setState(kPlayerPlaying);
    return true;
}

bool Player::stop() {
    PlayerState current = state();
    if (current != kPlayerPlaying && current != kPlayerPaused) {
        return false;
    }
    HttpDownloadManager::instance().resetJavaDownloads();
    if (Application* app = Application::instance()) {
        app->stop();
    }
    if (EngineCore* engine = EngineCore::instance()) {
        engine->shutdown();
    }
    setState(kPlayerReady);
    return true;
}

bool Player::clear() {
    PlayerState current = state();
    if (current == kPlayerPlaying || current == kPlayerPaused) {
        stop();
    }
    // Any prepare thread, running or finished (a failed prepare leaves its
    // thread to be joined while the player is idle).
    cancelPrepare();
    if (NetworkFileSystem* network = storyNetworkFileSystem()) {
        network->unmountAll();
    }
    m_storyManager.clear();
    setState(kPlayerIdle);
    return true;
}

bool Player::setStereoDisplay(bool on) {
    // Before play this makes the render manager ahead of the other services.
    RenderManager* render = getRenderManager();
    render->setDisplayType(on ? DT_LENS_STEREO : DT_MONO);
    if (!on) {
        render->disableOverlay();
    }
    return true;
}

bool Player::downloadStory(const DownloadPayload* payload) {
    if (payload == nullptr || payload->url == nullptr || payload->directory == nullptr) {
        return false;
    }
    // 1.
    String target(payload->url);
    if (payload->isConfig != 0) {
        Buffer config;
        if (!StoryManager::download(payload->url, nullptr, &config)) {
            return false;
        }
        if (!chooseManifest(terminatedText(config), &target)) {
            logError("Player::downloadStory: the configuration %s yields no manifest\n", payload->url);
            return false;
        }
    }
    // 2.
    Buffer text;
    if (!StoryManager::download(target.text(), nullptr, &text)) {
        return false;
    }
    // 3. Chunks are addressed relative to the manifest's own directory.
    String base;
    const char* slash = std::strrchr(target.text(), '/');
    if (slash != nullptr) {
        String whole(target);
        whole.buffer()[slash - target.text()] = 0;
        base.assign(whole.text());
    }
    StoryManifest manifest;
    if (!manifest.read(text, base)) {
        logError("Player::downloadStory: %s is not a story manifest\n", target.text());
        return false;
    }
    // 4.
    return manifest.writeLocalCopy(payload->directory);
}

char* Player::getCompatibleManifest(const char* configXml) {
    String chosen;
    if (!chooseManifest(configXml, &chosen)) {
        return nullptr;
    }
    u32 length = chosen.length();
    char* copy = new char[length + 1];
    std::memcpy(copy, chosen.text(), length + 1);
    return copy;
}

// The library's application and player, built at load in this order and
// destroyed in the reverse one: the player (and its prepare thread) goes
// first.
namespace {
PlatformApplication s_libraryApplication;
Player s_libraryPlayer;
} // namespace

} // namespace kelvo
