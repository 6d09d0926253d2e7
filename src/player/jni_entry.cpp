/*
 * Bridges Java calls to the engine's C API. loadKelvo binds the engine and installs the listener
 * and host references; the calls that drive or query the player then test isBound() and answer
 * false, null or 0, or do nothing, while no engine is bound. prepareStory hands the engine
 * onStoryStateCallback, which carries notifications back to the Java listener. Shared state is the
 * reference pair, guarded by listenerLock(), and the alternate library directory, which
 * setAlternateLibDirectory stores for a later loadKelvo to use.
 */
#include "player/jni_entry.h"

#include "engine/core/thread.h"
#include "platform/android/jni_helpers.h"
#include "platform/android/texture_stream.h"
#include "platform/linux/android_log.h"
#include "player/message_records.h"

#include <cstring>

namespace kelvo {

namespace {

const char* const kTag = "KELVO";
const char* const kConvertFailed = "%s: Failed to convert jstring";

// Builds the exported name as a string for log lines. Its prefix has to stay the same as the one
// in KELVO_NATIVEV2, or the log would name functions that do not exist.
#define KELVO_JNI_NAME(name) "Java_com_nuvrel_android_kelvo_common_NativeV2_" #name

// The alternate library directory keeps at most this many bytes.
constexpr u32 kAlternateDirectoryMax = 127;

// The listener and the host object: global references, swapped under the
// lock so that a notification on the prepare thread never reads one that
// loadKelvo is replacing.
Mutex& listenerLock() {
    // Allocated on first use and never deleted, so the lock still exists if a notification arrives
    // while static objects are being destroyed. The language runs the initializer once even if two
    // threads get here together.
    static Mutex* mutex = [] {
        Mutex* m = new Mutex;
        m->init(false);
        return m;
    }();
    return *mutex;
}

// Both are owned here and stay null until loadKelvo sets them. swapReferences is the one place
// that writes them.
jobject g_listener = nullptr;
jobject g_hostObject = nullptr;

// GL thread only.
char g_alternateDirectory[kAlternateDirectoryMax + 1] = {};
// Stays set across loads unless g_alternateOnce is set too; then the first load that reaches the
// bind clears both.
bool g_alternateInUse = false;
bool g_alternateOnce = false;
// Assigned just before the bind is tried, so after a failed load it holds the directory that
// failed.
String g_lastLibraryDirectory;

bool isBound() { return getLoadedApiVersion() != -1; }

// Replaces both references; the ones held before are deleted.
void swapReferences(JNIEnv* env, jobject listener, jobject hostObject) {
    // The old references are taken out under the lock and deleted after it is released. By then no
    // reader can find them in the globals, and a callback that read one earlier already holds its
    // own local reference. With a null env the globals are still replaced but nothing is deleted.
    jobject oldListener = nullptr;
    jobject oldHost = nullptr;
    {
        MutexLock lock(listenerLock());
        oldListener = g_listener;
        oldHost = g_hostObject;
        g_listener = listener;
        g_hostObject = hostObject;
    }
    if (env != nullptr) {
        if (oldListener != nullptr) {
            env->DeleteGlobalRef(oldListener);
        }
        if (oldHost != nullptr) {
            env->DeleteGlobalRef(oldHost);
        }
    }
}

// Returns null for a null object and also when the VM throws; the exception is cleared so that
// later JNI calls can run. loadKelvo carries on with a null listener, and notifications are then
// dropped.
jobject makeGlobal(JNIEnv* env, jobject object) {
    if (object == nullptr) {
        return nullptr;
    }
    jobject global = env->NewGlobalRef(object);
    if (clearJniException(env, "loadKelvo", nullptr, "NewGlobalRef")) {
        return nullptr;
    }
    return global;
}

// A Java string as engine text. Null, or text that cannot be read, logs the
// conversion failure under the method's exported name.
bool convert(JNIEnv* env, jstring string, String* out, const char* method) {
    if (string != nullptr && readJavaString(env, string, out)) {
        return true;
    }
    __android_log_print(ANDROID_LOG_ERROR, kTag, kConvertFailed, method);
    return false;
}

// Cuts text to at most max bytes without splitting a UTF-8 sequence.
u32 safeCutLength(const char* text, u32 max) {
    u32 length = static_cast<u32>(std::strlen(text));
    if (length <= max) {
        return length;
    }
    // With max 127 and a three-byte character at bytes 126 to 128, text[127] is a continuation
    // byte, so cut moves to 126, where the lead byte stops it. The whole character is left out. If
    // a character starts exactly at 127, cut stays there.
    u32 cut = max;
    // Back off over continuation bytes to the start of the sequence at cut.
    while (cut > 0 && (static_cast<u8>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return cut;
}

jboolean toJava(bool value) { return value ? JNI_TRUE : JNI_FALSE; }

} // namespace

void onStoryStateCallback(u32 code, u32 sub, const char* message, void* /*user*/, StoryManager* /*manager*/) {
    JNIEnv* env = getJniEnv();
    if (env == nullptr) {
        return;
    }
    jobject listener = nullptr;
    {
        MutexLock lock(listenerLock());
        if (g_listener != nullptr) {
            // The local reference keeps the listener alive after the lock is released, even if
            // loadKelvo deletes the global one during the Java call.
            listener = env->NewLocalRef(g_listener);
        }
    }
    // Reached with no listener set or when NewLocalRef failed, hence the exception check before
    // leaving.
    if (listener == nullptr) {
        clearJniException(env, "onStoryState", nullptr, "NewLocalRef");
        return;
    }
    jstring text = nullptr;
    if (newJavaString(&text, message != nullptr ? message : "") != nullptr) {
        callVoidMethodByName(listener, "onStoryState", "(IILjava/lang/String;)V", static_cast<jint>(code),
                             static_cast<jint>(sub), text);
        deleteLocalRef(&text);
    }
    // Deleted by hand because a native thread attached to the VM has no Java frame to return to,
    // and its local references would otherwise pile up until it detaches.
    deleteLocalRef(&listener);
}

String lastLibraryDirectory() { return g_lastLibraryDirectory; }

} // namespace kelvo

using namespace kelvo;

extern "C" {

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* /*vm*/, void* /*reserved*/) { return JNI_VERSION_1_6; }

JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(loadKelvo)(JNIEnv* env, jclass, jstring appVersionName,
                                                     jint appVersionCode, jobject context, jobject listener,
                                                     jint apiVersion, jstring libraryDirectory, jstring text1,
                                                     jstring text2, jstring tempDir) {
    // Done before the version test, so a repeated load with the same version still replaces the
    // listener and the host object.
    swapReferences(env, makeGlobal(env, listener), makeGlobal(env, context));

    // The requested engine is already bound: the strings are not read and the alternate directory
    // is not consumed.
    if (apiVersion == getLoadedApiVersion()) {
        return JNI_TRUE;
    }
    if (isBound()) {
        unbindEngineApi();
    }

    const char* name = KELVO_JNI_NAME(loadKelvo);
    String versionName;
    String directory;
    String first;
    String second;
    String temp;
    // The engine was unbound above, so a string that fails here leaves nothing bound, while the
    // new references stay in place. The chain stops at the first failure and logs once; none of
    // the five strings may be null.
    if (!convert(env, appVersionName, &versionName, name) || !convert(env, libraryDirectory, &directory, name) ||
        !convert(env, text1, &first, name) || !convert(env, text2, &second, name) ||
        !convert(env, tempDir, &temp, name)) {
        return JNI_FALSE;
    }

    JavaVM* vm = nullptr;
    if (env->GetJavaVM(&vm) != JNI_OK) {
        vm = nullptr;
    }
    jobject hostObject = nullptr;
    {
        MutexLock lock(listenerLock());
        hostObject = g_hostObject;
    }

    // The text pointers below borrow from the local Strings, which therefore have to outlive the
    // bindEngineApi call.
    EngineInitRecord record = {};
    record.unused = nullptr;
    record.text1 = first.text();
    record.text2 = second.text();
    record.tempDir = temp.text();
    record.javaVm = vm;
    record.context = hostObject;
    record.appVersionCode = appVersionCode;
    record.appVersionName = versionName.text();
    SurfaceFactory* factory = new SurfaceFactory();
    record.surfaceFactory = factory;

    const char* bindDirectory = directory.text();
    String alternate;
    if (g_alternateInUse) {
        // The copy is a local that lasts until the function returns, so bindDirectory stays valid
        // through the bind. A one-time directory is used up here, before the result is known, so a
        // failed bind consumes it as well.
        alternate.assign(g_alternateDirectory);
        bindDirectory = alternate.text();
        if (g_alternateOnce) {
            g_alternateInUse = false;
            g_alternateOnce = false;
        }
    }
    g_lastLibraryDirectory.assign(bindDirectory);

    const bool bound = bindEngineApi(static_cast<uint32_t>(apiVersion), bindDirectory, &record);
    if (!bound) {
        // The engine never saw the record, so the factory is still ours.
        delete factory;
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s: One or more libraries failed to load", name);
        unbindEngineApi();
    }
    return toJava(bound);
}

JNIEXPORT void JNICALL KELVO_NATIVEV2(unloadKelvo)(JNIEnv* env, jclass) {
    // The engine was given the host object as its context, so it is unbound before that reference
    // is deleted.
    unbindEngineApi();
    swapReferences(env, nullptr, nullptr);
}

JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(setAlternateLibDirectory)(JNIEnv* env, jclass, jstring directory,
                                                                    jboolean once) {
    String text;
    if (!convert(env, directory, &text, KELVO_JNI_NAME(setAlternateLibDirectory))) {
        return JNI_FALSE;
    }
    // The buffer holds 128 bytes. A directory of 130 ASCII characters is cut to 127, and the
    // terminator goes to index 127.
    const u32 length = safeCutLength(text.text(), kAlternateDirectoryMax);
    std::memcpy(g_alternateDirectory, text.text(), length);
    g_alternateDirectory[length] = 0;
    g_alternateInUse = true;
    g_alternateOnce = once == JNI_TRUE;
    return JNI_TRUE;
}

JNIEXPORT jstring JNICALL KELVO_NATIVEV2(getVersionString)(JNIEnv* env, jclass) {
    if (!isBound()) {
        return nullptr;
    }
    jstring text = makeJavaString(env, getEngineApi()->getVersionString());
    return text;
}

JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(prepareStory)(JNIEnv* env, jclass, jstring text, jstring commandLine,
                                                        jlong hostValue) {
    if (!isBound()) {
        return JNI_FALSE;
    }
    const char* name = KELVO_JNI_NAME(prepareStory);
    String carried;
    String words;
    if (!convert(env, text, &carried, name) || !convert(env, commandLine, &words, name)) {
        return JNI_FALSE;
    }
    // The user pointer is null because the callback finds its listener through g_listener.
    return toJava(postPrepareStory(carried.text(), words.text(), static_cast<uint64_t>(hostValue),
                                   onStoryStateCallback, nullptr));
}

JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(playStory)(JNIEnv*, jclass) {
    // The && keeps the command from being posted while unbound. The other commands below work the
    // same way.
    return toJava(isBound() && postPlayStory());
}

JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(pauseStory)(JNIEnv*, jclass) {
    return toJava(isBound() && postPauseStory());
}

JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(resumeStory)(JNIEnv*, jclass) {
    return toJava(isBound() && postResumeStory());
}

JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(stopStory)(JNIEnv*, jclass) {
    return toJava(isBound() && postStopStory());
}

JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(clearStory)(JNIEnv*, jclass) {
    return toJava(isBound() && postClearStory());
}

JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(setStereoDisplay)(JNIEnv*, jclass, jboolean on) {
    return toJava(isBound() && postStereoDisplay(on == JNI_TRUE));
}

JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(downloadStory)(JNIEnv* env, jclass, jstring url, jstring directory,
                                                         jboolean isConfig) {
    if (!isBound()) {
        return JNI_FALSE;
    }
    const char* name = KELVO_JNI_NAME(downloadStory);
    String address;
    String folder;
    if (!convert(env, url, &address, name) || !convert(env, directory, &folder, name)) {
        return JNI_FALSE;
    }
    return toJava(postDownloadStory(address.text(), folder.text(), isConfig == JNI_TRUE));
}

JNIEXPORT jstring JNICALL KELVO_NATIVEV2(getCompatibleManifest)(JNIEnv* env, jclass, jstring configXml) {
    if (!isBound()) {
        return nullptr;
    }
    String config;
    if (!convert(env, configXml, &config, KELVO_JNI_NAME(getCompatibleManifest))) {
        return nullptr;
    }
    char* manifest = queryCompatibleManifest(config.text());
    if (manifest == nullptr) {
        return nullptr;
    }
    jstring result = makeJavaString(env, manifest);
    // The text belongs to the engine and goes back through its own free function, after the Java
    // string has been made from it.
    freeEngineText(manifest);
    return result;
}

JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(drawWindow)(JNIEnv*, jclass) {
    if (!isBound()) {
        return JNI_FALSE;
    }
    // In any other state nothing is posted and the answer is still true, so false means unbound or
    // a failed post.
    if (isPlayerPlaying() || isPlayerPaused()) {
        return toJava(postDraw());
    }
    return JNI_TRUE;
}

JNIEXPORT void JNICALL KELVO_NATIVEV2(reshapeWindow)(JNIEnv*, jclass, jint a, jint b, jint width, jint height) {
    if (isBound()) {
        postReshape(a, b, width, height);
    }
}

JNIEXPORT void JNICALL KELVO_NATIVEV2(setDeviceRotation)(JNIEnv*, jclass, jint degrees) {
    if (isBound()) {
        postRotation(degrees);
    }
}

namespace {

jboolean postTouchIfPlaying(u32 action, jint pointerId, jlong timeMs, jfloat x, jfloat y) {
    if (!isBound() || !(isPlayerPlaying() || isPlayerPaused())) {
        return JNI_FALSE;
    }
    // Milliseconds become microseconds, widened to 64 bits first: 1500 is sent as 1500000. The
    // return value says only that the touch was passed on.
    postTouch(action, static_cast<uint32_t>(pointerId), static_cast<int64_t>(timeMs) * 1000, x, y);
    return JNI_TRUE;
}

} // namespace

JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(onTouchDown)(JNIEnv*, jclass, jint pointerId, jlong timeMs, jfloat x,
                                                       jfloat y) {
    return postTouchIfPlaying(kelvo::kTouchDown, pointerId, timeMs, x, y);
}

JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(onTouchUp)(JNIEnv*, jclass, jint pointerId, jlong timeMs, jfloat x,
                                                     jfloat y) {
    return postTouchIfPlaying(kelvo::kTouchUp, pointerId, timeMs, x, y);
}

JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(onTouchMove)(JNIEnv*, jclass, jint pointerId, jlong timeMs, jfloat x,
                                                       jfloat y) {
    return postTouchIfPlaying(kelvo::kTouchMove, pointerId, timeMs, x, y);
}

JNIEXPORT jint JNICALL KELVO_NATIVEV2(getPlayerState)(JNIEnv*, jclass) {
    return isBound() ? static_cast<jint>(queryPlayerState()) : 0;
}

JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(isPlayerIdle)(JNIEnv*, jclass) {
    // The inner call reaches the engine query, not this function, whose real name carries the long
    // prefix. While unbound, all five state tests answer false.
    return toJava(isBound() && isPlayerIdle());
}

JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(isPlayerPreparing)(JNIEnv*, jclass) {
    return toJava(isBound() && isPlayerPreparing());
}

JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(isPlayerReady)(JNIEnv*, jclass) {
    return toJava(isBound() && isPlayerReady());
}

JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(isPlayerPlaying)(JNIEnv*, jclass) {
    return toJava(isBound() && isPlayerPlaying());
}

JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(isPlayerPaused)(JNIEnv*, jclass) {
    return toJava(isBound() && isPlayerPaused());
}

} // extern "C"
