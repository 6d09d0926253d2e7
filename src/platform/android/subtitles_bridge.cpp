/*
 * Each request becomes one method call on the Java singleton, found by name and signature.
 * withManager does the shared work: it fetches the singleton, makes the Java name and passes both
 * to a lambda, which makes the call while the references are still alive. Play and poll also read
 * the main timer and give Java its total. When the environment, the singleton or the string can't
 * be had, the request is dropped and the caller isn't told.
 */
#include "platform/android/subtitles_bridge.h"

#include "engine/core/service.h"
#include "engine/core/timer.h"
#include "platform/android/jni_helpers.h"

namespace kelvo {

namespace {

const char* const kSubtitlesClass = "com/nuvrel/android/kelvo/common/SubtitlesManager";
const char* const kInstanceSignature = "()Lcom/nuvrel/android/kelvo/common/SubtitlesManager;";

// The main timer, without creating the time service.
Timer* mainTimer() {
    // The lookup goes by type hash and the result is cast down unchecked, so that hash must belong
    // to GlobalTime alone. Callers must accept null.
    IService* service = ServiceRegistry::find(GlobalTime::typeRecord()->hash());
    return service != nullptr ? static_cast<GlobalTime*>(service)->mainTimer() : nullptr;
}

// Runs call(manager, name) with the singleton and the name as a Java
// string; both references are dropped after.
template <typename F>
void withManager(const char* name, F call) {
    if (getJniEnv() == nullptr) {
        return;
    }
    jobject manager = callStaticObjectMethodByName(kSubtitlesClass, "getInstance", kInstanceSignature);
    if (manager == nullptr) {
        return;
    }
    jstring text = nullptr;
    // A failed string skips the call but not the two deletes below, so the manager reference is
    // dropped on this path too.
    if (newJavaString(&text, name != nullptr ? name : "") != nullptr) {
        call(manager, text);
    }
    deleteLocalRef(&text);
    deleteLocalRef(&manager);
}

} // namespace

void subtitlesAdd(const char* name, String* out) {
    String track("WEBVTT\n\n 00:00.000 --> 05:00.000 \nPlaying: ");
    track.append(name != nullptr ? name : "");
    // Filled before any JNI work, so the caller gets the track text even when Java can't be
    // reached.
    if (out != nullptr) {
        out->assign(track.text());
    }
    withManager(name, [&](jobject manager, jstring jname) {
        jstring jtrack = nullptr;
        if (newJavaString(&jtrack, track.text()) != nullptr) {
            callVoidMethodByName(manager, "add", "(Ljava/lang/String;Ljava/lang/String;)V", jname, jtrack);
        }
        deleteLocalRef(&jtrack);
    });
}

void subtitlesRemove(const char* name) {
    withManager(name, [](jobject manager, jstring jname) {
        callVoidMethodByName(manager, "remove", "(Ljava/lang/String;)V", jname);
    });
}

void subtitlesPause(const char* name) {
    withManager(name, [](jobject manager, jstring jname) {
        callVoidMethodByName(manager, "pause", "(Ljava/lang/String;)V", jname);
    });
}

void subtitlesStop(const char* name) {
    withManager(name, [](jobject manager, jstring jname) {
        callVoidMethodByName(manager, "stop", "(Ljava/lang/String;)V", jname);
    });
}

void subtitlesSeek(const char* name, u32 position) {
    withManager(name, [&](jobject manager, jstring jname) {
        callVoidMethodByName(manager, "seek", "(Ljava/lang/String;J)V", jname, static_cast<jlong>(position));
    });
}

void subtitlesLoop(const char* name, bool loop) {
    withManager(name, [&](jobject manager, jstring jname) {
        callVoidMethodByName(manager, "loop", "(Ljava/lang/String;Z)V", jname, loop ? JNI_TRUE : JNI_FALSE);
    });
}

void subtitlesPlay(const char* name) {
    Timer* timer = mainTimer();
    const u64 total = timer != nullptr ? timer->totalMicroseconds() : 0;
    withManager(name, [&](jobject manager, jstring jname) {
        callVoidMethodByName(manager, "play", "(Ljava/lang/String;J)V", jname, static_cast<jlong>(total));
    });
}

void subtitlesPoll(i64* countdown) {
    if (countdown == nullptr) {
        return;
    }
    Timer* timer = mainTimer();
    // Without a timer the countdown stands still. With 16000 left and a step of 16667 it falls to
    // -667 and Java is asked; the overshoot is not carried into the next delay.
    if (timer != nullptr) {
        *countdown -= static_cast<i64>(timer->deltaMicroseconds());
    }
    if (*countdown > 0) {
        return;
    }
    const u64 total = timer != nullptr ? timer->totalMicroseconds() : 0;
    // Stays 0 when Java can't be reached, so the next call polls again. The cut to a signed 32-bit
    // value below can also give a negative delay, which has the same effect.
    jlong answer = 0;
    if (getJniEnv() != nullptr) {
        jobject manager = callStaticObjectMethodByName(kSubtitlesClass, "getInstance", kInstanceSignature);
        if (manager != nullptr) {
            answer = callLongMethodByName(manager, "update", "(J)J", static_cast<jlong>(total));
            deleteLocalRef(&manager);
        }
    }
    *countdown = static_cast<i32>(static_cast<u32>(static_cast<u64>(answer)));
}

} // namespace kelvo
