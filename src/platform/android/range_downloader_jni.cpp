// The Java side of the range downloader: the class bound once, the link the
// process's peer calls Java through, the one live peer the natives accept,
// and the four natives.

#include "engine/core/log.h"
#include "platform/android/jni_helpers.h"
#include "platform/android/range_downloader_peer.h"

namespace kelvo {

namespace {

// FindClass takes this slash form of the name. The exported natives at the end spell the same path
// with underscores, so moving the Java class means changing both.
constexpr const char* kRangeClass = "com/nuvrel/android/kelvo/common/RangeDownloader";

// A non-null cls is the mark of being bound. The method IDs stay valid while the class is loaded,
// and the global reference keeps it loaded.
struct RangeBridge {
    jclass cls = nullptr; // global reference
    jmethodID configure = nullptr;
    jmethodID cancel = nullptr;
    jmethodID get = nullptr;
    jmethodID executeCallback = nullptr;
};

// The bridge, the live peer and the count of natives inside it. Ready on
// first use and never destroyed: Java threads may call in during exit.
struct RangeState {
    // Guards the fields below. No Java method and no peer handler is called while it is held, so a
    // native entered from Java can take it.
    Mutex lock;
    CondVar idle;
    RangeBridge bridge;
    RangeDownloaderPeer* live = nullptr;
    // Counts the LivePeer objects that hold the peer. unbindRangeDownloader deletes the peer after
    // this has dropped to 0.
    u32 inside = 0;
    RangeState() {
        lock.init(false);
        idle.init(&lock);
    }
};

RangeState& state() {
    static RangeState* s = new RangeState;
    return *s;
}

// The bridge with its class as a local reference of env's thread.
bool snapshot(JNIEnv* env, RangeBridge* out) {
    RangeState& s = state();
    MutexLock lock(s.lock);
    if (s.bridge.cls == nullptr) {
        return false;
    }
    *out = s.bridge;
    // Taken under the lock, so an unbind that deletes the global reference right afterwards cannot
    // invalidate the caller's class. On success the caller must delete this local reference.
    out->cls = static_cast<jclass>(env->NewLocalRef(s.bridge.cls));
    return out->cls != nullptr;
}

// Holds no state, so one instance serves every peer. Each call works on its own snapshot and
// deletes its local references itself: on an attached native thread there may be no return to Java
// that would free them.
class JniRangeLink : public RangeDownloaderLink {
public:
    // The peer's address goes to Java as a plain number. The natives take such a number as their
    // peer argument, and LivePeer matches it against the live peer.
    void configure(u64 peer, const char* url) override {
        JNIEnv* env = getJniEnv();
        RangeBridge b;
        if (env == nullptr || !snapshot(env, &b)) {
            return;
        }
        jstring text = makeJavaString(env, url);
        if (text != nullptr) {
            env->CallStaticVoidMethod(b.cls, b.configure, static_cast<jlong>(peer), text);
            clearJniException(env, "RangeDownloader", kRangeClass, "configure");
            env->DeleteLocalRef(text);
        }
        env->DeleteLocalRef(b.cls);
    }

    void cancel() override { callVoid(&RangeBridge::cancel, "cancel"); }

    // pairs holds offset and length in turn, so 3 ranges make an array of 6 longs. False means
    // that the request did not go out, and start then ends the list.
    bool get(const i64* pairs, u32 count) override {
        JNIEnv* env = getJniEnv();
        RangeBridge b;
        if (env == nullptr || !snapshot(env, &b)) {
            return false;
        }
        bool sent = false;
        jlongArray array = env->NewLongArray(static_cast<jsize>(2 * count));
        // A pending exception has to be cleared before most further JNI calls, hence the check
        // after each step.
        if (!clearJniException(env, "RangeDownloader", kRangeClass, "get") && array != nullptr) {
            env->SetLongArrayRegion(array, 0, static_cast<jsize>(2 * count), reinterpret_cast<const jlong*>(pairs));
            if (!clearJniException(env, "RangeDownloader", kRangeClass, "get")) {
                env->CallStaticVoidMethod(b.cls, b.get, array);
                // The Java method returns nothing, so an exception is the one sign of failure.
                sent = !clearJniException(env, "RangeDownloader", kRangeClass, "get");
            }
            env->DeleteLocalRef(array);
        }
        env->DeleteLocalRef(b.cls);
        return sent;
    }

    void executeCallback() override { callVoid(&RangeBridge::executeCallback, "executeCallback"); }

private:
    // The pointer to member selects the method ID from the snapshot, not from the shared bridge,
    // which another thread may be resetting.
    static void callVoid(jmethodID RangeBridge::*method, const char* name) {
        JNIEnv* env = getJniEnv();
        RangeBridge b;
        if (env == nullptr || !snapshot(env, &b)) {
            return;
        }
        env->CallStaticVoidMethod(b.cls, b.*method);
        clearJniException(env, "RangeDownloader", kRangeClass, name);
        env->DeleteLocalRef(b.cls);
    }
};

// Keeps the live peer alive while a native works in it. Any other address,
// or none, gives no peer.
class LivePeer {
public:
    // The address is compared, never followed. Comparing and counting share one locked section, so
    // an unbind either clears live first and this finds no peer, or sees the count and waits.
    explicit LivePeer(jlong address) {
        RangeState& s = state();
        MutexLock lock(s.lock);
        if (s.live != nullptr && reinterpret_cast<jlong>(s.live) == address) {
            m_peer = s.live;
            ++s.inside;
        }
    }
    ~LivePeer() {
        if (m_peer == nullptr) {
            return;
        }
        RangeState& s = state();
        MutexLock lock(s.lock);
        if (--s.inside == 0) {
            s.idle.signal();
        }
    }
    RangeDownloaderPeer* get() const { return m_peer; }

    // A copy would lower the count a second time for one increment.
    LivePeer(const LivePeer&) = delete;
    LivePeer& operator=(const LivePeer&) = delete;

private:
    RangeDownloaderPeer* m_peer = nullptr;
};

} // namespace

// Gives null until the class is bound. The peer is made on first use under the lock, so two
// threads cannot make two. The link is made once and shared by peers created after a later bind.
RangeDownloaderPeer* RangeDownloaderPeer::instance() {
    static JniRangeLink* link = new JniRangeLink;
    RangeState& s = state();
    MutexLock lock(s.lock);
    if (s.bridge.cls == nullptr) {
        return nullptr;
    }
    if (s.live == nullptr) {
        s.live = new RangeDownloaderPeer(link);
    }
    return s.live;
}

// May be called again: once bound, it returns true without another lookup. FindClass searches the
// calling Java code's class loader, so a thread attached from native code would normally not find
// an application class.
bool bindRangeDownloader(JNIEnv* env) {
    if (isRangeDownloaderBound() || env == nullptr) {
        return isRangeDownloaderBound();
    }
    RangeBridge bridge;
    jclass local = env->FindClass(kRangeClass);
    if (clearJniException(env, "bindRangeDownloader", kRangeClass, nullptr) || local == nullptr) {
        logWarning("RangeDownloader: the Java class is missing; remote packages are off\n");
        return false;
    }
    struct Lookup {
        jmethodID* id;
        const char* name;
        const char* signature;
    } lookups[] = {
        {&bridge.configure, "configure", "(JLjava/lang/String;)V"},
        {&bridge.cancel, "cancel", "()V"},
        {&bridge.get, "get", "([J)V"},
        {&bridge.executeCallback, "executeCallback", "()V"},
    };
    bool complete = true;
    // A failed lookup throws in Java. It is cleared within each round so that the next lookup
    // starts without a pending exception.
    for (const Lookup& l : lookups) {
        *l.id = env->GetStaticMethodID(local, l.name, l.signature);
        if (clearJniException(env, "bindRangeDownloader", kRangeClass, l.name) || *l.id == nullptr) {
            *l.id = nullptr;
            complete = false;
        }
    }
    if (complete) {
        // FindClass returns a local reference, which does not outlive the native call, while the
        // bridge is used later and on other threads.
        bridge.cls = static_cast<jclass>(env->NewGlobalRef(local));
        if (clearJniException(env, "bindRangeDownloader", kRangeClass, nullptr)) {
            bridge.cls = nullptr;
        }
    }
    env->DeleteLocalRef(local);
    if (bridge.cls == nullptr) {
        logWarning("RangeDownloader: the Java class is incomplete; remote packages are off\n");
        return false;
    }
    // The lookups ran without the lock, so the bound state has to be tested again before the
    // bridge is stored.
    RangeState& s = state();
    MutexLock lock(s.lock);
    if (s.bridge.cls != nullptr) {
        // Bound meanwhile by another thread.
        env->DeleteGlobalRef(bridge.cls);
        return true;
    }
    s.bridge = bridge;
    return true;
}

// The order matters: hide the peer, cancel, wait for natives inside, delete, and drop the bridge
// last, because cancel and the peer's destructor both reach Java through it. Must not be called
// from within a native, whose own count would keep the wait from ending.
void unbindRangeDownloader() {
    RangeState& s = state();
    RangeDownloaderPeer* peer;
    {
        MutexLock lock(s.lock);
        peer = s.live;
        s.live = nullptr; // natives find no peer from here on
    }
    // The state lock is free here because cancel reaches snapshot, which takes it.
    if (peer != nullptr) {
        // Java's cancel returns once no callback for an earlier get runs.
        peer->cancel();
        {
            MutexLock lock(s.lock);
            while (s.inside > 0) {
                s.idle.wait();
            }
        }
        delete peer;
    }
    jclass old;
    {
        MutexLock lock(s.lock);
        // Threads that already took a snapshot hold their own local reference and can finish their
        // call.
        old = s.bridge.cls;
        s.bridge = RangeBridge();
    }
    if (old != nullptr) {
        JNIEnv* env = getJniEnv();
        if (env != nullptr) {
            env->DeleteGlobalRef(old);
        }
    }
}

bool isRangeDownloaderBound() {
    RangeState& s = state();
    MutexLock lock(s.lock);
    return s.bridge.cls != nullptr;
}

} // namespace kelvo

// The natives: each forwards to the live peer only.

extern "C" JNIEXPORT void JNICALL Java_com_nuvrel_android_kelvo_common_RangeDownloader_nativeHttp2OnResponse(
    JNIEnv* env, jclass, jlong peer, jint, jstring headers, jlong offset, jlong length) {
    kelvo::LivePeer live(peer);
    if (live.get() == nullptr) {
        return;
    }
    kelvo::String text;
    // Unreadable headers count as empty. onResponse then finds no multipart type and goes by
    // offset and length alone.
    if (headers != nullptr && !kelvo::readJavaString(env, headers, &text)) {
        text.clear();
    }
    live.get()->onResponse(text.text(), text.length(), static_cast<kelvo::i64>(offset),
                           static_cast<kelvo::i64>(length));
}

extern "C" JNIEXPORT jint JNICALL Java_com_nuvrel_android_kelvo_common_RangeDownloader_nativeHttp2OnRead(
    JNIEnv* env, jclass, jlong peer, jobject buffer, jint start, jint end) {
    kelvo::LivePeer live(peer);
    if (live.get() == nullptr) {
        return 0;
    }
    // For a buffer that is not direct, JNI gives a null address and a capacity of -1, and both are
    // caught below.
    void* address = buffer != nullptr ? env->GetDirectBufferAddress(buffer) : nullptr;
    jlong capacity = buffer != nullptr ? env->GetDirectBufferCapacity(buffer) : -1;
    // Checked before any pointer arithmetic: with a capacity of 20, start 10 and end 30 are
    // refused.
    if (address == nullptr || capacity < 0 || start < 0 || end < 0 || start > end ||
        static_cast<jlong>(end) > capacity) {
        live.get()->onBadRead();
        return start <= end ? end - start : 0;
    }
    kelvo::u64 used = live.get()->onRead(static_cast<const kelvo::u8*>(address) + start,
                                         static_cast<kelvo::u64>(end - start));
    // onRead never returns more than it was given, so the value fits a jint.
    return static_cast<jint>(used);
}

extern "C" JNIEXPORT void JNICALL Java_com_nuvrel_android_kelvo_common_RangeDownloader_nativeHttp2OnStatus(
    JNIEnv*, jclass, jlong peer, jint status) {
    kelvo::LivePeer live(peer);
    if (live.get() != nullptr) {
        live.get()->onStatus(status);
    }
}

extern "C" JNIEXPORT void JNICALL Java_com_nuvrel_android_kelvo_common_RangeDownloader_nativeOnExecute(
    JNIEnv*, jclass, jlong peer) {
    kelvo::LivePeer live(peer);
    if (live.get() != nullptr) {
        live.get()->onExecute();
    }
}
