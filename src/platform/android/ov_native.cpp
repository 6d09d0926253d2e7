// The OVNative interface: a host that does not play probes the device once on
// "KL_DEVICE_CAPS" (with a temporary EGL context on a surface it passes) and
// then asks which manifest of a story configuration suits the device.
//
// Not to be used while an engine is being initialised or shut down: the JNI
// globals change here without a lock.

#include "engine/core/log.h"
#include "engine/core/string.h"
#include "engine/core/thread.h"
#include "engine/render/graphics_caps.h"
#include "platform/android/device_caps.h"
#include "platform/android/device_probe.h"
#include "platform/android/http_downloader.h"
#include "platform/android/jni_helpers.h"
#include "platform/android/range_downloader_peer.h"
#include "platform/android/sensor_manager.h"
#include "platform/linux/native_window.h"

#include <jni.h>

namespace kelvo {

namespace {

// What nInitialize hands its thread.
String g_versionName;
i32 g_versionCode = 0;

class DeviceCapsProbe {
public:
    explicit DeviceCapsProbe(ANativeWindow* window) : m_window(window) {}

    u64 run() {
        getJniEnv();
        SensorManager* sensors = getSensorManager();
        if (sensors != nullptr) {
            sensors->setDevice(nullptr);
        }
        DeviceCaps::create();
        DeviceCaps* caps = DeviceCaps::instance();
        caps->setVersion(kEngineVersionMajor, kEngineVersionMinor, kEngineVersionBuild, kEngineVersionPatch,
                         kEngineApiLevel, String(kEngineVersionName));
        probeDeviceCaps(caps);
        caps->setInt(CAP_ANDROID_APK_VERSION_CODE, g_versionCode);
        caps->setString(CAP_ANDROID_APK_VERSION_NAME, g_versionName);
        if (m_window != nullptr) {
            if (createProbeContext(m_window)) {
                probeGraphicsCaps(caps);
            }
            destroyProbeContext();
        }
        detachJniEnv();
        return 0;
    }

private:
    ANativeWindow* m_window;
};

} // namespace

} // namespace kelvo

extern "C" JNIEXPORT jboolean JNICALL Java_com_nuvrel_android_orvanestories_api_OVNative_nInitialize(
    JNIEnv* env, jclass, jobject context, jobject surface, jstring versionName, jint versionCode) {
    using namespace kelvo;
    // 1. The host's version for the thread; a null name is stored as empty.
    String name;
    if (versionName == nullptr || !readJavaString(env, versionName, &name)) {
        name.clear();
    }
    g_versionName = name;
    g_versionCode = versionCode;
    // 2. Probed already (or an engine is up).
    if (DeviceCaps::instance() != nullptr) {
        return JNI_TRUE;
    }
    jobject hostContext = context != nullptr ? env->NewGlobalRef(context) : nullptr;
    // 3. The JNI globals and the Java bridges for the probe's time.
    JavaVM* vm = nullptr;
    if (env->GetJavaVM(&vm) == JNI_OK) {
        setJavaVm(vm);
    }
    setHostContext(hostContext);
    bindHttpDownloader(env);
    bindRangeDownloader(env);
    createJniEnvKey();
    // 4. The surface's native window.
    ANativeWindow* window = surface != nullptr ? ANativeWindow_fromSurface(env, surface) : nullptr;
    // 5. The probe on its own thread, joined.
    DeviceCapsProbe probe(window);
    Thread thread("KL_DEVICE_CAPS", makeFunctor(&probe, &DeviceCapsProbe::run));
    bool started = thread.start();
    if (started) {
        thread.join();
    } else {
        logError("OVNative: cannot start the probe thread\n");
    }
    // 6. The window and the JNI globals go again.
    if (window != nullptr) {
        ANativeWindow_release(window);
    }
    clearHostContext();
    setJavaVm(nullptr);
    // 7. This call's own reference.
    if (hostContext != nullptr) {
        env->DeleteGlobalRef(hostContext);
    }
    return started ? JNI_TRUE : JNI_FALSE;
}

extern "C" JNIEXPORT void JNICALL Java_com_nuvrel_android_orvanestories_api_OVNative_nDestroy(JNIEnv*, jclass) {
    kelvo::DeviceCaps::destroy();
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_nuvrel_android_orvanestories_api_OVNative_nIsValid(JNIEnv*, jclass) {
    return kelvo::DeviceCaps::instance() != nullptr ? JNI_TRUE : JNI_FALSE;
}

extern "C" JNIEXPORT jstring JNICALL Java_com_nuvrel_android_orvanestories_api_OVNative_nGetVersionString(JNIEnv* env,
                                                                                                         jclass) {
    return kelvo::makeJavaString(env, kelvo::kEngineVersionName);
}

extern "C" JNIEXPORT jint JNICALL Java_com_nuvrel_android_orvanestories_api_OVNative_nGetApiLevel(JNIEnv*, jclass) {
    return kelvo::kEngineApiLevel;
}

extern "C" JNIEXPORT jstring JNICALL Java_com_nuvrel_android_orvanestories_api_OVNative_nGetCompatibleManifest(
    JNIEnv* env, jclass, jstring configXml) {
    using namespace kelvo;
    if (DeviceCaps::instance() == nullptr) {
        return nullptr;
    }
    String text;
    if (configXml == nullptr || !readJavaString(env, configXml, &text)) {
        logError("%s: Failed to convert jstring\n", "Java_com_nuvrel_android_orvanestories_api_OVNative_nGetCompatibleManifest");
        return nullptr;
    }
    char* url = chooseManifest(text.text());
    if (url == nullptr) {
        return nullptr;
    }
    jstring answer = makeJavaString(env, url);
    delete[] url;
    return answer;
}
