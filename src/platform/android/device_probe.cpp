/*
 * Collects device facts from Java, sysconf and the sensor manager into the capability registry,
 * and separately manages a temporary EGL context and picks a manifest URL. probeDeviceCaps asks
 * its sources in turn, and one that cannot be reached does not stop the next. The sensor and
 * sysconf slots, and the SDK level once there is a JNIEnv, fall back to 0; the others may stay
 * empty. createProbeContext and destroyProbeContext share one surface and one context, so both
 * belong on the same thread.
 */
#include "platform/android/device_probe.h"

#include "engine/core/engine_core.h"
#include "engine/core/log.h"
#include "engine/render/gl_dispatch.h"
#include "platform/android/device_caps.h"
#include "platform/android/jni_helpers.h"
#include "platform/android/sensor_manager.h"
#include "platform/linux/probe_surface.h"
#include "player/story/story_config.h"

#include <unistd.h>

#include <climits>
#include <cstring>

namespace kelvo {

namespace {

// The probe context; only the probe thread touches it.
ProbeSurface g_probeSurface;
EGLContext g_probeContext = EGL_NO_CONTEXT;

// The audio service's property as a number, or false when it cannot be asked.
bool audioProperty(jobject audio, const char* name, i32* out) {
    jstring key = newJavaString(nullptr, name);
    if (key == nullptr) {
        return false;
    }
    String text;
    bool asked = callStringMethodByName(&text, audio, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;", key);
    deleteLocalRef(&key);
    // An answer that is no number still counts as asked: *out becomes 0 and the caller stores that
    // 0 in the slot.
    if (asked) {
        *out = parseDecimalProperty(text.text());
    }
    return asked;
}

void probeHost(DeviceCaps* caps) {
    jobject context = getHostContext();
    if (context == nullptr) {
        return;
    }
    jstring name = newJavaString(nullptr, "audio");
    jobject audio = name != nullptr ? callObjectMethodByName(context, "getSystemService",
                                                             "(Ljava/lang/String;)Ljava/lang/Object;", name)
                                    : nullptr;
    deleteLocalRef(&name);
    if (audio != nullptr) {
        i32 value = 0;
        if (audioProperty(audio, "android.media.property.OUTPUT_SAMPLE_RATE", &value)) {
            caps->setInt(CAP_AUDIO_SAMPLE_RATE, value);
        }
        if (audioProperty(audio, "android.media.property.OUTPUT_FRAMES_PER_BUFFER", &value)) {
            caps->setInt(CAP_AUDIO_FRAMES_PER_BUFFER, value);
        }
        deleteLocalRef(&audio);
    }
    jobject packages = callObjectMethodByName(context, "getPackageManager", "()Landroid/content/pm/PackageManager;");
    if (packages != nullptr) {
        jstring feature = newJavaString(nullptr, "android.hardware.audio.low_latency");
        if (feature != nullptr) {
            // Stored whether true or false, so an empty slot means the question was never asked.
            bool lowLatency =
                callBooleanMethodByName(packages, "hasSystemFeature", "(Ljava/lang/String;)Z", feature);
            caps->setBool(CAP_AUDIO_LOW_LATENCY, lowLatency);
            deleteLocalRef(&feature);
        }
        deleteLocalRef(&packages);
    }
}

// A static String field of android.os.Build into a slot; a null field leaves it empty.
void buildField(JNIEnv* env, DeviceCaps* caps, const char* field, u32 slot) {
    jobject value = getStaticObjectFieldByName("android/os/Build", field, "Ljava/lang/String;");
    if (value == nullptr) {
        return;
    }
    String text;
    if (readJavaString(env, static_cast<jstring>(value), &text)) {
        caps->setString(slot, text);
    }
    deleteLocalRef(&value);
}

i32 sdkLevel(JNIEnv* env) {
    const char* kVersion = "android/os/Build$VERSION";
    jclass cls = env->FindClass(kVersion);
    // A failed FindClass leaves an exception pending, and JNI forbids most calls until it is
    // cleared. The clearing therefore comes first in the condition, before the null test; the
    // field lookup below keeps the same order.
    if (clearJniException(env, "probeDeviceCaps", kVersion, nullptr) || cls == nullptr) {
        return 0;
    }
    i32 level = 0;
    jfieldID field = env->GetStaticFieldID(cls, "SDK_INT", "I");
    if (!clearJniException(env, "probeDeviceCaps", kVersion, "SDK_INT") && field != nullptr) {
        level = env->GetStaticIntField(cls, field);
        if (clearJniException(env, "probeDeviceCaps", kVersion, "SDK_INT")) {
            level = 0;
        }
    }
    env->DeleteLocalRef(cls);
    return level;
}

} // namespace

// Parsing stops at the first character that is no digit: " -12ms" gives -12, "44100.0" gives
// 44100, and "+ 5" gives 0 because a digit must follow the sign directly.
i32 parseDecimalProperty(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') {
        ++text;
    }
    if (*text < '0' || *text > '9') {
        return 0;
    }
    i64 value = 0;
    while (*text >= '0' && *text <= '9') {
        value = value * 10 + (*text - '0');
        // Checked after each digit, so value never exceeds 2147483648 before the next
        // multiplication and the i64 cannot overflow. The extra 1 for negatives lets "-2147483648"
        // through, while "2147483648" gives 0.
        if (value > static_cast<i64>(INT_MAX) + (negative ? 1 : 0)) {
            return 0;
        }
        ++text;
    }
    return static_cast<i32>(negative ? -value : value);
}

void probeDeviceCaps(DeviceCaps* caps) {
    if (caps == nullptr) {
        return;
    }
    JNIEnv* env = getJniEnv();
    // 1. The host's audio output and its low-latency feature.
    if (env != nullptr) {
        probeHost(caps);
    }
    // 2. Sensors.
    SensorManager* sensors = getSensorManager();
    caps->setInt(CAP_SENSOR_TYPE, sensors != nullptr ? static_cast<i32>(sensors->getAvailableSensors()) : 0);
    caps->setInt(CAP_SENSOR_SAMPLE_RATE, sensors != nullptr ? static_cast<i32>(sensors->getSampleRate()) : 0);
    // 3. Processors, clock ticks, memory.
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    caps->setInt(CAP_NUM_CORES, cores > 0 ? static_cast<i32>(cores) : 0);
    long ticks = sysconf(_SC_CLK_TCK);
    caps->setFloat(CAP_CPU_CLOCK_SPEED, ticks > 0 ? static_cast<f32>(ticks) : 0.0f);
    long page = sysconf(_SC_PAGESIZE);
    long pages = sysconf(_SC_AVPHYS_PAGES);
    // Multiplied as f64 because long has 32 bits on 32-bit Android: 4096-byte pages times 1048576
    // pages is 4294967296, too much for it. The f32 slot then keeps about seven significant
    // digits.
    caps->setFloat(CAP_AVAILABLE_RAM,
                   page > 0 && pages > 0 ? static_cast<f32>(static_cast<f64>(page) * static_cast<f64>(pages)) : 0.0f);
    // 4. The build identifiers.
    if (env != nullptr) {
        buildField(env, caps, "DEVICE", CAP_ANDROID_BUILD_DEVICE);
        buildField(env, caps, "BOARD", CAP_ANDROID_BUILD_BOARD);
        buildField(env, caps, "MODEL", CAP_ANDROID_BUILD_MODEL);
        caps->setInt(CAP_ANDROID_BUILD_VERSION_SDK_INT, sdkLevel(env));
    }
    // 5. The host's version, as the engine object was given it.
    EngineCore* engine = EngineCore::instance();
    if (engine != nullptr) {
        caps->setInt(CAP_ANDROID_APK_VERSION_CODE, static_cast<i32>(engine->m_appVersionCode));
        caps->setString(CAP_ANDROID_APK_VERSION_NAME, engine->m_appVersionName);
    }
}

bool createProbeContext(ANativeWindow* window) {
    // Removes what an earlier call left, even a half-made context, before the shared handles are
    // overwritten and their EGL objects lost. A null window thus still ends the old context.
    destroyProbeContext();
    if (window == nullptr || !createProbeSurface(window, &g_probeSurface)) {
        return false;
    }
    const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    // eglCreateContext makes a context for the API bound to the calling thread, so the binding has
    // to come first.
    g_gl.eglBindAPI(EGL_OPENGL_ES_API);
    g_probeContext = g_gl.eglCreateContext(g_probeSurface.display, g_probeSurface.config, EGL_NO_CONTEXT, attributes);
    if (g_probeContext == EGL_NO_CONTEXT) {
        logError("Device probe: no context (0x%x)\n", g_gl.eglGetError());
        return false;
    }
    if (g_gl.eglMakeCurrent(g_probeSurface.display, g_probeSurface.surface, g_probeSurface.surface, g_probeContext) !=
        EGL_TRUE) {
        logError("Device probe: the context cannot be made current (0x%x)\n", g_gl.eglGetError());
        return false;
    }
    return true;
}

void destroyProbeContext() {
    ProbeSurface& p = g_probeSurface;
    if (p.display != EGL_NO_DISPLAY) {
        // The context is released from the thread first, since EGL postpones the destruction of a
        // context or surface that is still current.
        g_gl.eglMakeCurrent(p.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (g_probeContext != EGL_NO_CONTEXT) {
            g_gl.eglDestroyContext(p.display, g_probeContext);
        }
        if (p.surface != EGL_NO_SURFACE) {
            g_gl.eglDestroySurface(p.display, p.surface);
        }
        g_gl.eglReleaseThread();
        // An EGL display is shared by the whole process; terminating one that other code
        // initialised would invalidate that code's contexts and surfaces as well.
        if (p.initialisedDisplay) {
            g_gl.eglTerminate(p.display);
        }
    }
    g_probeContext = EGL_NO_CONTEXT;
    p = ProbeSurface();
}

// The text is copied into its own array because config and url end with this function. Null covers
// missing input, a failed parse and a configuration that offers no manifest.
char* chooseManifest(const char* configXml) {
    if (configXml == nullptr) {
        return nullptr;
    }
    StoryConfig config;
    if (!config.parse(configXml) || config.manifestCount() == 0) {
        return nullptr;
    }
    String url = config.manifest(0);
    u32 length = url.length();
    char* text = new char[length + 1];
    memcpy(text, url.text(), length + 1);
    return text;
}

} // namespace kelvo
