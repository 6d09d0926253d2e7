/*
 * Receives the host's calls and builds, drives and tears down the engine's global objects. A
 * posted record is first decoded, then sent by its class to the touch source and application, the
 * window handler, the rotation setting or the player. A count of initialises governs all of it:
 * the first one builds, later ones only raise the count, and the shutdown that brings it back to
 * zero destroys everything. Objects go in an order that keeps each one alive until whatever points
 * at it is gone, so steps in the shutdown cannot be moved freely.
 */
#include "player/engine_entry.h"

#include "engine/core/engine_core.h"
#include "engine/core/log.h"
#include "engine/core/service.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/nested_filesystem.h"
#include "engine/filesystem/network_filesystem.h"
#include "engine/filesystem/package_filesystem.h"
#include "engine/lua/application_base.h"
#include "platform/android/device_caps.h"
#include "platform/android/device_probe.h"
#include "platform/android/engine_stats.h"
#include "platform/android/http_downloader.h"
#include "platform/android/jni_helpers.h"
#include "platform/android/range_downloader_peer.h"
#include "platform/android/sensor_device.h"
#include "platform/android/sensor_manager.h"
#include "platform/android/texture_stream.h"
#include "platform/android/touch_input.h"
#include "player/message_records.h"
#include "player/player.h"

#include <cstring>

namespace kelvo {

namespace {

u32 g_initializeCount = 0;
// Owned here. The engine settings and the sensor manager only borrow the pointer, so it is deleted
// at the very end of the shutdown.
SensorDevice* g_sensorDevice = nullptr;

// The input source is updated before the application hears of the event, so a handler that asks
// the source finds the touch already passed on. Without an application the touch still counts as
// handled; only an unknown sub-type does not.
void dispatchTouch(const DecodedMessage& message, bool* handled) {
    TouchInputSource* touch = TouchInputSource::instance();
    // Microseconds to whole milliseconds, fraction dropped: 16999 becomes 16.
    const i64 timeMs = message.time / 1000;
    const u32 id = message.pointerId;
    *handled = true;
    switch (message.subType) {
    case kTouchDown:
        // A down passes the pointer's id to setOrder and an up passes 0; a move leaves the order
        // as it was.
        touch->setOrder(0, id);
        touch->update(id, timeMs, TouchBegan, message.x, message.y);
        if (g_application != nullptr) {
            g_application->touchDown(id, static_cast<u64>(timeMs), TouchBegan, message.x, message.y);
        }
        break;
    case kTouchUp:
        touch->setOrder(0, 0);
        touch->update(id, timeMs, TouchEnded, message.x, message.y);
        if (g_application != nullptr) {
            g_application->touchUp(id, static_cast<u64>(timeMs), TouchEnded, message.x, message.y);
        }
        break;
    case kTouchMove:
        touch->update(id, timeMs, TouchMoved, message.x, message.y);
        if (g_application != nullptr) {
            g_application->touchMove(id, static_cast<u64>(timeMs), TouchMoved, message.x, message.y);
        }
        break;
    default:
        *handled = false;
        break;
    }
}

bool dispatchWindow(const DecodedMessage& message) {
    switch (message.subType) {
    // Accepted without any effect, so the host sees them as delivered.
    case kWindowEvent0:
    case kWindowEvent1:
        return true;
    case kWindowReshape: {
        if (message.payload == 0) {
            return false;
        }
        i32 values[4];
        // Copied rather than read through a cast pointer, as the payload is only an address with
        // no promise of alignment. The caller's array has to live until this call returns.
        std::memcpy(values, reinterpret_cast<const void*>(message.payload), sizeof(values));
        if (g_application != nullptr) {
            g_application->windowResized(static_cast<u32>(values[2]), static_cast<u32>(values[3]));
        }
        return true;
    }
    case kWindowDraw:
        // True means the message was recognised, not that a frame was drawn: without a player the
        // draw is simply dropped.
        if (Player* player = Player::instance()) {
            player->frame();
        }
        return true;
    default:
        return false;
    }
}

// Drops every mounted chunk archive of a streamed story.
void unmountStoryArchives() {
    // Archives can only be reached through a nested file system whose primary is a network one.
    // Each static_cast is unchecked, so the type test before it is what makes it valid; any other
    // arrangement leaves nothing to unmount.
    FileSystem* fs = FileSystemRegistry::getDefault();
    if (fs == nullptr || !TypeRecord::isA(fs->getType(), NestedFileSystem::typeRecord())) {
        return;
    }
    FileSystem* primary = static_cast<NestedFileSystem*>(fs)->primary();
    if (primary != nullptr && TypeRecord::isA(primary->getType(), NetworkFileSystem::typeRecord())) {
        static_cast<NetworkFileSystem*>(primary)->unmountAll();
    }
}

// Clearing the pointer lets this run repeatedly: the first initialise calls it before making a new
// device, and the last shutdown calls it again.
void deleteSensorDevice() {
    delete g_sensorDevice;
    g_sensorDevice = nullptr;
}

} // namespace

EngineApi engineApiFunctions() {
    // Starts with indeterminate pointers, so an entry added to EngineApi must be assigned here as
    // well. Lambdas without captures convert to the plain function pointers the table holds.
    EngineApi api;
    api.getVersion = [] { return engineGetVersion(); };
    api.getVersionString = [] { return engineGetVersionString(); };
    api.initialize = [](const EngineInitRecord* record) { return engineInitialize(record); };
    api.shutdown = [] { engineShutdown(); };
    api.postMessage = [](uint32_t messageClass, const void* message) {
        return enginePostMessage(messageClass, message);
    };
    api.getPlayerState = [] { return engineGetPlayerState(); };
    api.getCompatibleManifest = [](const char* configXml) { return engineGetCompatibleManifest(configXml); };
    return api;
}

u32 engineGetVersion() { return KELVO_ENGINE_API_VERSION; }

const char* engineGetVersionString() { return KELVO_ENGINE_VERSION_STRING; }

u32 engineInitializeCount() { return g_initializeCount; }

// A null record is accepted: there is then no Java side, no application version is set and the
// temporary directory is ".".
bool engineInitialize(const EngineInitRecord* record) {
    SurfaceFactory* factory = record != nullptr ? record->surfaceFactory : nullptr;
    ++g_initializeCount;
    // Three initialises need three shutdowns. The Java VM, directory and version in a later record
    // are ignored.
    if (g_initializeCount > 1) {
        // The record's factory is the engine's from here on; only the first
        // initialise has a use for it.
        delete factory;
        return true;
    }

    EngineSettings settings;
    settings.m_noGraphics = 0;
    settings.m_noAudio = 0;
    settings.m_inputSource = TouchInputSource::instance();

    deleteSensorDevice();
    g_sensorDevice = new SensorDevice();
    settings.m_sensorDevice = g_sensorDevice;

    if (record != nullptr && record->javaVm != nullptr) {
        setJavaVm(record->javaVm);
        setHostContext(record->context);
        JNIEnv* env = getJniEnv();
        // Without an environment for this thread the two download bridges stay unbound, but the
        // initialise carries on.
        if (env != nullptr) {
            bindHttpDownloader(env);
            bindRangeDownloader(env);
        }
        createJniEnvKey();
        // Ownership moves to the engine through its settings, and the last shutdown deletes the
        // factory. The branch below deletes it at once, so it is taken over on either path.
        settings.m_surfaceFactory = factory;
    } else {
        delete factory;
    }

    if (record != nullptr) {
        settings.m_appVersionCode = static_cast<u32>(record->appVersionCode);
        settings.m_appVersionName.assign(record->appVersionName);
    }
    const char* tempDir = record != nullptr ? record->tempDir : nullptr;
    settings.m_tempDir.assign(tempDir != nullptr && tempDir[0] != 0 ? tempDir : ".");

    EngineCore* engine = new EngineCore();
    // Registered before the settings are assigned, so code that the assignment sets off can
    // already find the engine through instance().
    EngineCore::setInstance(engine);
    *engine = settings;

    // Remote packages fetch through the host's range downloader; without a
    // bound bridge this is null and a remote open fails with its own message.
    // The engine object's deletion closes the package, which detaches from
    // the peer, before shutdown unbinds (and destroys) it.
    if (FileSystem* fs = FileSystemRegistry::findByType(PackageFileSystem::typeRecord())) {
        static_cast<PackageFileSystem*>(fs)->setRangeDownloader(RangeDownloaderPeer::instance());
    }

    SensorManager* sensors = getSensorManager();
    if (sensors != nullptr) {
        sensors->setDevice(g_sensorDevice);
    }

    // The registry must exist before instance() is used below.
    DeviceCaps::create();
    reportEngineStats(2, 2, 0, 8, 0, "K");
    DeviceCaps* caps = DeviceCaps::instance();
    caps->setVersion(kEngineVersionMajor, kEngineVersionMinor, kEngineVersionBuild, kEngineVersionPatch,
                     kEngineApiLevel, kEngineVersionName);
    probeDeviceCaps(caps);
    return true;
}

void engineShutdown() {
    // An unmatched shutdown stops here; otherwise the unsigned count would wrap from 0 to
    // 4294967295. With two initialises, the first shutdown takes the count from 2 to 1 and returns
    // below.
    if (g_initializeCount == 0) {
        return;
    }
    --g_initializeCount;
    if (g_initializeCount > 0) {
        return;
    }

    // Whatever the host left running goes first: a prepare thread or a
    // playing story must not outlive the engine object and the listener.
    if (Player* player = Player::instance()) {
        player->clear();
    }

    // Java downloads are reset while their bridge is still bound, and the archives are unmounted
    // while the engine's file systems still exist.
    HttpDownloadManager::instance().resetJavaDownloads();
    unmountStoryArchives();

    // Fetched before the instance is cleared, since this local pointer is then the only way left
    // to delete the engine here.
    EngineCore* engine = EngineCore::instance();
    EngineCore::setInstance(nullptr);
    if (engine != nullptr) {
        // The factory the first initialise took is the engine's.
        delete engine->m_surfaceFactory;
        // Keeps the engine from holding a dangling pointer while its own destructor runs.
        engine->m_surfaceFactory = nullptr;
    }
    // Deleting the engine object closes the package file system, which
    // detaches from the range downloader peer: the peer is destroyed only
    // after that, by unbindRangeDownloader.
    delete engine;

    DeviceCaps::destroy();

    clearHostContext();
    unbindHttpDownloader();
    unbindRangeDownloader();

    // The sensor manager made by the first initialise is still registered
    // when no play ran (a stop destroys every service): it goes with the
    // engine, before the device it points at.
    if (ServiceRegistry::count() > 0) {
        ServiceRegistry::init();
        destroyServices();
    }
    // Last, because both the engine and the sensor manager were given this pointer.
    deleteSensorDevice();
}

// False covers several refusals: no initialise yet, a record that does not decode, an unknown
// class or sub-type, or a player command that finds no player or is turned down by it.
bool enginePostMessage(u32 messageClass, const void* message) {
    if (g_initializeCount == 0) {
        return false;
    }
    DecodedMessage decoded;
    if (!decodeEngineMessage(messageClass, message, &decoded)) {
        return false;
    }
    switch (messageClass) {
    case kMessageTouch: {
        bool handled = false;
        dispatchTouch(decoded, &handled);
        return handled;
    }
    case kMessageReserved1:
    case kMessageReserved2:
        return true;
    case kMessageWindow:
        return dispatchWindow(decoded);
    case kMessageRotation:
        TouchInputSource::instance()->setRotation(static_cast<u32>(decoded.quarterTurns));
        return true;
    case kMessagePlayerCommand: {
        Player* player = Player::instance();
        // The player gets the raw record, not the decoded copy. The cast relies on the class
        // having been checked by the switch and the record having passed the decoder.
        return player != nullptr && player->onCommand(static_cast<const EngineCommandMessage*>(message));
    }
    default:
        return false;
    }
}

u32 engineGetPlayerState() {
    Player* player = Player::instance();
    // Without a player the answer is 0, the same value as KELVO_PLAYER_IDLE, so the host cannot
    // tell the two apart.
    return player != nullptr ? static_cast<u32>(player->state()) : 0;
}

char* engineGetCompatibleManifest(const char* configXml) {
    Player* player = Player::instance();
    return player != nullptr ? player->getCompatibleManifest(configXml) : nullptr;
}

} // namespace kelvo
