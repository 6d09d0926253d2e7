#pragma once
// The JNI entry points of com.nuvrel.android.kelvo.common.NativeV2 and the
// host listener that receives onStoryState. Each method tests that the engine
// C API is bound (loadKelvo, unloadKelvo and setAlternateLibDirectory always
// run), converts its Java strings and makes one C-API call.
//
// Threads: the host calls every method on its GL thread. The listener
// callback runs there or on "KL_PLAYER_PREP"; it takes its own local
// reference to the listener under a small lock, so loadKelvo may replace the
// listener meanwhile, and calls Java without holding the lock.

#include "engine/core/string.h"
#include "player/engine_api.h"

#include <jni.h>

namespace kelvo {

// The notification callback handed to the player with every prepare.
void onStoryStateCallback(u32 code, u32 sub, const char* message, void* user, StoryManager* manager);

// The library directory the last loadKelvo handed to bindEngineApi (the
// engine reads it no further).
String lastLibraryDirectory();

} // namespace kelvo

extern "C" {

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* reserved);

#define KELVO_NATIVEV2(name) Java_com_nuvrel_android_kelvo_common_NativeV2_##name

JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(loadKelvo)(JNIEnv* env, jclass cls, jstring appVersionName,
                                                     jint appVersionCode, jobject context, jobject listener,
                                                     jint apiVersion, jstring libraryDirectory, jstring text1,
                                                     jstring text2, jstring tempDir);
JNIEXPORT void JNICALL KELVO_NATIVEV2(unloadKelvo)(JNIEnv* env, jclass cls);
JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(setAlternateLibDirectory)(JNIEnv* env, jclass cls, jstring directory,
                                                                    jboolean once);
JNIEXPORT jstring JNICALL KELVO_NATIVEV2(getVersionString)(JNIEnv* env, jclass cls);
JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(prepareStory)(JNIEnv* env, jclass cls, jstring text, jstring commandLine,
                                                        jlong hostValue);
JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(playStory)(JNIEnv* env, jclass cls);
JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(pauseStory)(JNIEnv* env, jclass cls);
JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(resumeStory)(JNIEnv* env, jclass cls);
JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(stopStory)(JNIEnv* env, jclass cls);
JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(clearStory)(JNIEnv* env, jclass cls);
JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(setStereoDisplay)(JNIEnv* env, jclass cls, jboolean on);
JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(downloadStory)(JNIEnv* env, jclass cls, jstring url, jstring directory,
                                                         jboolean isConfig);
JNIEXPORT jstring JNICALL KELVO_NATIVEV2(getCompatibleManifest)(JNIEnv* env, jclass cls, jstring configXml);
JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(drawWindow)(JNIEnv* env, jclass cls);
JNIEXPORT void JNICALL KELVO_NATIVEV2(reshapeWindow)(JNIEnv* env, jclass cls, jint a, jint b, jint width,
                                                     jint height);
JNIEXPORT void JNICALL KELVO_NATIVEV2(setDeviceRotation)(JNIEnv* env, jclass cls, jint degrees);
JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(onTouchDown)(JNIEnv* env, jclass cls, jint pointerId, jlong timeMs,
                                                       jfloat x, jfloat y);
JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(onTouchUp)(JNIEnv* env, jclass cls, jint pointerId, jlong timeMs,
                                                     jfloat x, jfloat y);
JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(onTouchMove)(JNIEnv* env, jclass cls, jint pointerId, jlong timeMs,
                                                       jfloat x, jfloat y);
JNIEXPORT jint JNICALL KELVO_NATIVEV2(getPlayerState)(JNIEnv* env, jclass cls);
JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(isPlayerIdle)(JNIEnv* env, jclass cls);
JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(isPlayerPreparing)(JNIEnv* env, jclass cls);
JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(isPlayerReady)(JNIEnv* env, jclass cls);
JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(isPlayerPlaying)(JNIEnv* env, jclass cls);
JNIEXPORT jboolean JNICALL KELVO_NATIVEV2(isPlayerPaused)(JNIEnv* env, jclass cls);

} // extern "C"
