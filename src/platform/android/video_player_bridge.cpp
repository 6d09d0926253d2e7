/*
 * Forwards video commands to a Java singleton over JNI. Each command fetches the player afresh
 * through withPlayer and calls one Java method by name and signature, with times passed through
 * toMilliseconds first. When no player can be had, the call is skipped without a message and the
 * method still returns its fixed or default result. The playing and paused flags change whether or
 * not Java was reached, so they record what was asked for.
 */
#include "platform/android/video_player_bridge.h"

#include "engine/core/log.h"
#include "engine/core/string.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/path_confine.h"
#include "platform/android/jni_helpers.h"

#include <cmath>
#include <cstring>

namespace kelvo {

namespace {

const char* const kPlayerClass = "com/nuvrel/android/kelvo/common/player/VideoPlayer";
// Spells the class of kPlayerClass again in descriptor form, so the two strings must change
// together.
const char* const kInstanceSignature = "()Lcom/nuvrel/android/kelvo/common/player/VideoPlayer;";
const char* const kDashMime = "application/dash+xml";

// The singleton as a local reference, or null.
jobject instance() {
    if (getJniEnv() == nullptr) {
        return nullptr;
    }
    return callStaticObjectMethodByName(kPlayerClass, "getInstance", kInstanceSignature);
}

// Runs call(player) with the singleton, then drops the reference.
template <typename F>
void withPlayer(F call) {
    // call runs before withPlayer returns, so the lambdas may capture locals by reference. It may
    // also not run at all, so a result variable needs its default before the call.
    jobject player = instance();
    if (player != nullptr) {
        call(player);
        deleteLocalRef(&player);
    }
}

} // namespace

// The product is taken in f64, where an f32 times 1000 is exact. 0.7f is really 0.69999999, which
// gives 699.99999 ms and rounds to 700; truncation would send 699.
i64 VideoPlayerBridge::toMilliseconds(f32 seconds) {
    const f64 ms = static_cast<f64>(seconds) * 1000.0;
    // Written as a negated test because every ordered comparison with NaN is false; ms <= 0.0
    // would let NaN through to llround.
    if (!(ms > 0.0)) {
        return 0; // negative and NaN
    }
    // 2^63 as a double; anything at or beyond it is the end of the range.
    if (ms >= 9223372036854775808.0) {
        return INT64_MAX;
    }
    // To the nearest: most millisecond counts have no exact f32 in seconds.
    return static_cast<i64>(std::llround(ms));
}

bool VideoPlayerBridge::open(const char* path, const char* mimeType) {
    // Comes before any file access. Past this point path is not null, so it can be read and
    // appended without another test.
    if (!isConfinedPath(path)) {
        logError("VideoPlayerBridge::open: refused path %s\n", path != nullptr ? path : "(null)");
        return false;
    }
    const char* mime = mimeType != nullptr ? mimeType : "";
    String argument;
    // An exact, case-sensitive match: the same type with a parameter after it takes the path
    // branch below.
    if (std::strcmp(mime, kDashMime) == 0) {
        FileSystem* fs = FileSystemRegistry::getDefault();
        if (fs == nullptr || !fs->readText(&argument, path)) {
            logError("VideoPlayerBridge::open: the manifest %s cannot be read\n", path);
            return false;
        }
    } else {
        char directory[1024] = {};
        FileSystem* local = FileSystemRegistry::findLocalFileSystem();
        if (local == nullptr || !local->currentDir(directory, sizeof(directory))) {
            directory[0] = 0;
        }
        // With the directory "/data/app" and the path "clips/a.mp4", Java gets
        // "/data/app/clips/a.mp4".
        argument.assign(directory);
        argument.append("/");
        argument.append(path);
    }
    withPlayer([&](jobject player) {
        jstring first = nullptr;
        jstring second = nullptr;
        // The second string is made only once the first exists, and Java is called only with both.
        // The references are dropped on either outcome.
        if (newJavaString(&first, argument.text()) != nullptr && newJavaString(&second, mime) != nullptr) {
            callVoidMethodByName(player, "open", "(Ljava/lang/String;Ljava/lang/String;)V", first, second);
        }
        deleteLocalRef(&first);
        deleteLocalRef(&second);
    });
    // True says that the path was accepted and a manifest was read, not that Java opened the
    // video.
    return true;
}

void VideoPlayerBridge::play(bool loop, f32 startSeconds, f32 endSeconds) {
    withPlayer([&](jobject player) {
        // The arguments follow the signature (JJZ)V, start, end, then loop, which is not this
        // method's own parameter order.
        callVoidMethodByName(player, "play", "(JJZ)V", static_cast<jlong>(toMilliseconds(startSeconds)),
                             static_cast<jlong>(toMilliseconds(endSeconds)), loop ? JNI_TRUE : JNI_FALSE);
    });
    m_playing = 1;
}

bool VideoPlayerBridge::stop() {
    withPlayer([](jobject player) { callVoidMethodByName(player, "stop", "()V"); });
    m_playing = 0;
    m_paused = 0;
    return true;
}

void VideoPlayerBridge::pause() {
    withPlayer([](jobject player) { callVoidMethodByName(player, "pause", "()V"); });
    m_paused = 1;
}

void VideoPlayerBridge::resume() {
    withPlayer([](jobject player) { callVoidMethodByName(player, "resume", "()V"); });
    m_paused = 0;
}

bool VideoPlayerBridge::seek(f32 seconds) {
    withPlayer([&](jobject player) {
        callVoidMethodByName(player, "seek", "(J)V", static_cast<jlong>(toMilliseconds(seconds)));
    });
    return true;
}

void VideoPlayerBridge::close() {
    withPlayer([](jobject player) { callVoidMethodByName(player, "close", "()V"); });
}

bool VideoPlayerBridge::bindTexture() {
    withPlayer([](jobject player) { callVoidMethodByName(player, "bindTexture", "()V"); });
    return true;
}

bool VideoPlayerBridge::update(f32 seconds) {
    bool fresh = false;
    withPlayer([&](jobject player) {
        fresh = callBooleanMethodByName(player, "update", "(J)Z", static_cast<jlong>(toMilliseconds(seconds)));
    });
    return fresh;
}

f32 VideoPlayerBridge::getDuration() {
    jlong ms = 0;
    withPlayer([&](jobject player) { ms = callLongMethodByName(player, "getDuration", "()J"); });
    // The division is done in f64 and only the result narrowed: 90500 ms gives 90.5 s. Durations
    // of 2^32 ms (about 49.7 days) or more wrap around. Without a player the result is 0.
    return static_cast<f32>(static_cast<f64>(static_cast<u32>(static_cast<u64>(ms))) / 1000.0);
}

bool VideoPlayerBridge::getTransformMatrix(f32 out[16]) {
    bool copied = false;
    withPlayer([&](jobject player) {
        jobject array = callObjectMethodByName(player, "getTransformMatrix", "()[F");
        JNIEnv* env = getJniEnv();
        if (array == nullptr || env == nullptr) {
            return;
        }
        jfloatArray floats = static_cast<jfloatArray>(array);
        const jsize length = env->GetArrayLength(floats);
        if (!clearJniException(env, "getTransformMatrix", kPlayerClass, "GetArrayLength") && length >= 16) {
            // The floats land in a local array first, so out keeps its old contents whenever the
            // method returns false. A longer array is accepted and its first 16 floats are used.
            jfloat values[16];
            env->GetFloatArrayRegion(floats, 0, 16, values);
            if (!clearJniException(env, "getTransformMatrix", kPlayerClass, "GetFloatArrayRegion")) {
                for (u32 i = 0; i < 16; ++i) {
                    out[i] = values[i];
                }
                copied = true;
            }
        } else if (length < 16) {
            logWarning("VideoPlayerBridge: a transform of %d floats is ignored\n", static_cast<i32>(length));
        }
        deleteLocalRef(&array);
    });
    return copied;
}

} // namespace kelvo
