/*
 * Holds the one table that ties the global names scripts use to the method tables and type records
 * of the engine's reference classes, and registers a chosen range of it with a Lua state. A row
 * stores the address of a record function rather than a record, so building the table calls none
 * of them; registerScriptClasses calls them when it runs. It then reads the class name and the
 * parent's name from the record and hands both, with the row's Lua name and methods, to
 * registerClass. Since a parent is passed by name, a range has to be registered after the rows its
 * parents stand in.
 */
#include "engine/lua/lapi/lapi.h"

#include "engine/lua/lapi/lapicore.h"
#include "engine/lua/lapi/lapistat.h"
#include "engine/lua/lapi/lapitransform.h"
#include "engine/lua/lapi/lapiscene.h"
#include "engine/lua/lapi/lapiactor.h"
#include "engine/lua/lapi/lapianimation.h"
#include "engine/lua/lapi/lapiparticle.h"
#include "engine/lua/lapi/lapivideo.h"
#include "engine/lua/lapi/lapicamera.h"
#include "engine/lua/lapi/lapilight.h"
#include "engine/lua/lapi/lapimaterial.h"
#include "engine/lua/lapi/lapiinput.h"
#include "engine/lua/lapi/lapirendergraph.h"
#include "engine/lua/lapi/lapirenderview.h"
#include "engine/lua/lapi/lapirenderdebug.h"
#include "engine/lua/lapi/lapiaudio.h"
#include "engine/lua/lapi/lapistory.h"
#include "engine/lua/lapi/lapiplatform.h"

namespace kelvo {

namespace {

// The order of the rows is part of the contract: Transform stands before Actor because LApiActor's
// record names LApiTransform as its parent. The number behind a row counts from 1 while the index
// counts from 0, so Query, marked 49, is kClasses[48]. A new row needs kScriptClassCount raised
// with it, and one put among the first 48 also shifts the border given by kEnvironmentClassCount.
// The Lua name need not resemble the record's class: TrackingCamera uses LApiCameraController and
// Avatar uses LApiKelvoRjni.
const ScriptClass kClasses[kScriptClassCount] = {
    {"Object", kObjectMethods, LApiObject::typeRecord}, // 1
    {"Memory", kMemoryMethods, LApiMemory::typeRecord}, // 2
    {"Stat", kStatMethods, LApiStat::typeRecord}, // 3
    {"StatLogger", kStatLoggerMethods, LApiStatLogger::typeRecord}, // 4
    {"System", kSystemMethods, LApiSystem::typeRecord}, // 5
    {"Log", kLogMethods, LApiLog::typeRecord}, // 6
    {"FPS", kFPSMethods, LApiFps::typeRecord}, // 7
    {"Time", kTimeMethods, LApiTime::typeRecord}, // 8
    {"HitchProfiler", kHitchProfilerMethods, LApiHitchProfiler::typeRecord}, // 9
    {"ResourceGroup", kResourceGroupMethods, LApiResourceGroup::typeRecord}, // 10
    {"FileSystem", kFileSystemMethods, LApiFileSystem::typeRecord}, // 11
    {"StoryManager", kStoryManagerMethods, LApiStoryManager::typeRecord}, // 12
    {"StoryFSM", kStoryFSMMethods, LApiStoryFSM::typeRecord}, // 13
    {"Scene", kSceneMethods, LApiScene::typeRecord}, // 14
    {"Transform", kTransformMethods, LApiTransform::typeRecord}, // 15
    {"Actor", kActorMethods, LApiActor::typeRecord}, // 16
    {"Camera", kCameraMethods, LApiCamera::typeRecord}, // 17
    {"Animation", kAnimationMethods, LApiAnimation::typeRecord}, // 18
    {"Material", kMaterialMethods, LApiMaterial::typeRecord}, // 19
    {"Light", kLightMethods, LApiLight::typeRecord}, // 20
    {"Projector", kProjectorMethods, LApiProjector::typeRecord}, // 21
    {"Depth", kDepthMethods, LApiDepth::typeRecord}, // 22
    {"Atmospherics", kAtmosphericsMethods, LApiAtmospherics::typeRecord}, // 23
    {"Fog", kFogMethods, LApiFog::typeRecord}, // 24
    {"TextureAnimationManager", kTextureAnimationManagerMethods, LApiTextureAnimationManager::typeRecord}, // 25
    {"VideoCubePlayer", kVideoCubePlayerMethods, LApiVideoCubePlayer::typeRecord}, // 26
    {"TrackingCamera", kTrackingCameraMethods, LApiCameraController::typeRecord}, // 27
    {"ParticleEmitter", kParticleEmitterMethods, LApiParticleEmitter::typeRecord}, // 28
    {"Texture", kTextureMethods, LApiTexture::typeRecord}, // 29
    {"RenderTarget", kRenderTargetMethods, LApiRenderTarget::typeRecord}, // 30
    {"PostEffect", kPostEffectMethods, LApiPostEffect::typeRecord}, // 31
    {"RenderView", kRenderViewMethods, LApiRenderView::typeRecord}, // 32
    {"Renderer", kRendererMethods, LApiRenderer::typeRecord}, // 33
    {"RenderGraph", kRenderGraphMethods, LApiRenderGraph::typeRecord}, // 34
    {"RenderGraphInstance", kRenderGraphInstanceMethods, LApiRenderGraphInstance::typeRecord}, // 35
    {"RGSceneNode", kRGSceneNodeMethods, LApiRGSceneNode::typeRecord}, // 36
    {"RenderManager", kRenderManagerMethods, LApiRenderManager::typeRecord}, // 37
    {"RenderDebug", kRenderDebugMethods, LApiRenderDebug::typeRecord}, // 38
    {"FlipbookSampler", kFlipbookSamplerMethods, LApiFlipbookSampler::typeRecord}, // 39
    {"DeprecatedSound", kDeprecatedSoundMethods, LApiSound::typeRecord}, // 40
    {"DeprecatedAudioEmitter", kDeprecatedAudioEmitterMethods, LApiAudioEmitter::typeRecord}, // 41
    {"AudioManager", kAudioManagerMethods, LApiAudioManager::typeRecord}, // 42
    {"Input", kInputMethods, LApiInput::typeRecord}, // 43
    {"Sensor", kSensorMethods, LApiSensor::typeRecord}, // 44
    {"DisplayDevice", kDisplayDeviceMethods, LApiDisplayDevice::typeRecord}, // 45
    {"Rpc", kRpcMethods, LApiRPC::typeRecord}, // 46
    {"Profiler", kProfilerMethods, LApiProfiler::typeRecord}, // 47
    {"Trigger", kTriggerMethods, LApiTrigger::typeRecord}, // 48
    {"Query", kQueryMethods, LApiQuery::typeRecord}, // 49
    {"Calendar", kCalendarMethods, LApiCalendar::typeRecord}, // 50
    {"JavaAudio", kJavaAudioMethods, LApiJavaAudio::typeRecord}, // 51
    {"Analytics", kAnalyticsMethods, LApiAnalytics::typeRecord}, // 52
    {"Scheduler", kSchedulerMethods, LApiScheduler::typeRecord}, // 53
    {"PlatformUtils", kPlatformUtilsMethods, LApiPlatformUtils::typeRecord}, // 54
    {"PowerUtils", kPowerUtilsMethods, LApiPowerUtils::typeRecord}, // 55
    {"Avatar", kAvatarMethods, LApiKelvoRjni::typeRecord}, // 56
    {"WifiUtils", kWifiUtilsMethods, LApiWifiUtils::typeRecord}, // 57
};

} // namespace

// The array is static and has no closing empty row, so a caller must take its length from
// kScriptClassCount.
const ScriptClass* scriptClasses() { return kClasses; }

void registerScriptClasses(lua_State* L, u32 first, u32 count) {
    // Set before the loop, so even an empty range installs the hook; a later call for another
    // range sets the same function again.
    setObjectManagerStopHook(destroyScriptFlipbookSamplers);
    // The second condition cuts a range that runs past the table: first 48 with count 20 registers
    // indices 48 to 56 and stops there.
    for (u32 i = first; i < first + count && i < kScriptClassCount; ++i) {
        const TypeRecord* record = kClasses[i].record();
        const TypeRecord* parent = record->parent();
        // Two names go in: the global one scripts write, such as Actor, and the record's own, such
        // as LApiActor, which pushScriptObject is given later to make objects of the class. A
        // record without a parent passes null as the parent name.
        registerClass(L, kClasses[i].luaName, kClasses[i].methods, record->name(),
                      parent != nullptr ? parent->name() : nullptr);
    }
}

} // namespace kelvo
