/*
 * Hands whole-file downloads to a Java singleton over JNI and takes the bytes, progress and final
 * status back through three natives that Java calls on its own threads. A download enters the live
 * set first, then goes to Java with its own address as the handle. Each callback looks that
 * address up again before using it, stores under the request's lock, and calls the client only
 * after releasing that lock. The identifier map is filled when the hand-over has returned, and
 * polling and cancelling go through it. The class reference and method IDs sit behind a separate
 * lock, and each Java call works on a copy of them, so binding and unbinding can happen at any
 * time.
 */
#include "platform/android/http_downloader.h"

#include "engine/core/log.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/local_filesystem.h"
#include "engine/filesystem/stream.h"
#include "platform/android/jni_helpers.h"
#include "player/engine_api.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace kelvo {

namespace {

constexpr const char* kDownloaderClass = "com/nuvrel/android/kelvo/common/HttpDownloader";
// Java's answer of -1, seen as a u32.
constexpr u32 kRefused = 0xFFFFFFFFu;
// The limit includes the terminating zero: a buffer holding 0x7FFFFFF0 bytes still takes 15 more
// (the sum with the zero is exactly 0x80000000), while 16 more are refused.
constexpr u64 kMaxBufferBytes = 0x80000000ull;

// Provisional identifiers, shared by every manager of the process.
std::atomic<u32> g_nextIdentifier{1};

u32 nextIdentifier() {
    // Relaxed order is enough: the number only has to differ between threads, and no other data is
    // published through it.
    u32 id = g_nextIdentifier.fetch_add(1, std::memory_order_relaxed);
    if (id == kRefused || id == 0) {
        id = g_nextIdentifier.fetch_add(1, std::memory_order_relaxed);
    }
    return id;
}

// The Java side, bound by bindHttpDownloader.
struct Bridge {
    jclass cls = nullptr; // global reference
    jmethodID getInstance = nullptr;
    jmethodID add = nullptr;
    jmethodID addSync = nullptr;
    jmethodID cancel = nullptr;
    jmethodID reset = nullptr;
};

// Allocated once and never freed, so a Java thread still running at process exit does not meet a
// destroyed mutex. The static initializer runs once even when several threads arrive together.
Mutex& bridgeLock() {
    static Mutex* mutex = [] {
        Mutex* m = new Mutex;
        m->init(false);
        return m;
    }();
    return *mutex;
}

Bridge g_bridge;

// A copy of the bridge whose class is a local reference of env's thread, so
// that an unbind meanwhile cannot pull the class away. False when unbound.
bool snapshotBridge(JNIEnv* env, Bridge* out) {
    MutexLock lock(bridgeLock());
    if (g_bridge.cls == nullptr) {
        return false;
    }
    *out = g_bridge;
    // Taken while the lock is held: unbindHttpDownloader removes the class under the same lock
    // before it deletes the global reference, so that reference is still valid here. The local
    // reference also keeps the class loaded, and with it the copied method IDs. The caller must
    // delete it.
    out->cls = static_cast<jclass>(env->NewLocalRef(g_bridge.cls));
    return out->cls != nullptr;
}

// The Java singleton as a local reference, or null.
jobject javaSingleton(JNIEnv* env, const Bridge& bridge) {
    jobject instance = env->CallStaticObjectMethod(bridge.cls, bridge.getInstance);
    // A pending exception has to be cleared before the next JNI call, so this check comes ahead of
    // the null test.
    if (clearJniException(env, "HttpDownloader", kDownloaderClass, "getInstance")) {
        return nullptr;
    }
    if (instance == nullptr) {
        logWarning("HttpDownloader: getInstance gave null\n");
    }
    return instance;
}

// The local file system when none is registered (it holds no state).
FileSystem& fallbackLocalFiles() {
    static FileSystem* files = new LocalFileSystem;
    return *files;
}

// Downloaded files are written with plain POSIX calls, each piece in one
// write: a buffered stream would split every 64 KiB piece in two, which costs
// the kernel far more than the copy itself.
i32 openTarget(const char* path, bool truncate) {
    // Append mode lets a file that was closed between deliveries continue at its end.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
    int fd;
    do {
        fd = ::open(path, flags, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Loops because write may take only part of the bytes: of 65536, a write of 40000 moves p on by
// 40000 and leaves 25536 for the next round. A length of 0 succeeds without a system call.
bool writeAll(i32 fd, const void* bytes, u32 length) {
    const u8* p = static_cast<const u8*>(bytes);
    while (length > 0) {
        ssize_t n = ::write(fd, p, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as a failure too, since a write that makes no progress would keep the loop
        // going for ever.
        if (n <= 0) {
            return false;
        }
        p += n;
        length -= static_cast<u32>(n);
    }
    return true;
}

// The absolute target of a file download: an absolute path as it stands,
// otherwise the local file system's current directory, "/" and the path.
bool absoluteTarget(const String& path, String* out) {
    const char* p = path.text();
    if (p[0] == '/') {
        out->assign(p);
        return true;
    }
    // With a current directory of "/data/app", the path "cache/a.bin" becomes
    // "/data/app/cache/a.bin". When the directory cannot be had, out is left as it was.
    FileSystem* fs = FileSystemRegistry::findLocalFileSystem();
    if (fs == nullptr) {
        fs = &fallbackLocalFiles();
    }
    char cwd[PATH_MAX];
    if (!fs->currentDir(cwd, sizeof(cwd))) {
        return false;
    }
    out->assign(cwd);
    out->append("/");
    out->append(p);
    return true;
}

// The hand-over to the Java HttpDownloader singleton. No downloader lock is
// held here: Java may call the natives (and so the manager) before it returns.
class JavaHandOff : public HttpDownloadHandOff {
public:
    // The return value says only whether a bound bridge and an environment were there. A missing
    // singleton, a string that could not be made or a Java exception still returns true with -1 as
    // the identifier, which the manager treats as a refusal.
    bool add(const char* url, const char* target, u64 request, bool synchronous, i32* identifier) override {
        JNIEnv* env = getJniEnv();
        Bridge bridge;
        if (env == nullptr || !snapshotBridge(env, &bridge)) {
            return false;
        }
        const char* method = synchronous ? "addSync" : "add";
        jint answer = -1;
        jobject instance = javaSingleton(env, bridge);
        if (instance != nullptr) {
            jstring jurl = makeJavaString(env, url);
            jstring jtarget = makeJavaString(env, target);
            if (jurl != nullptr && jtarget != nullptr) {
                answer = env->CallIntMethod(instance, synchronous ? bridge.addSync : bridge.add, jurl, jtarget,
                                            static_cast<jlong>(request));
                if (clearJniException(env, "HttpDownloader", kDownloaderClass, method)) {
                    answer = -1;
                }
            }
            if (jurl != nullptr) {
                env->DeleteLocalRef(jurl);
            }
            if (jtarget != nullptr) {
                env->DeleteLocalRef(jtarget);
            }
            // Local references are deleted by hand: on a native thread attached to the VM they
            // would otherwise pile up until the thread detaches.
            env->DeleteLocalRef(instance);
        }
        env->DeleteLocalRef(bridge.cls);
        *identifier = answer;
        return true;
    }

    void cancel(u32 identifier) override {
        JNIEnv* env = getJniEnv();
        Bridge bridge;
        if (env == nullptr || !snapshotBridge(env, &bridge)) {
            return;
        }
        // Binding succeeds without cancel or reset, so their method IDs may be null and are tested
        // before use.
        if (bridge.cancel != nullptr) {
            jobject instance = javaSingleton(env, bridge);
            if (instance != nullptr) {
                env->CallBooleanMethod(instance, bridge.cancel, static_cast<jint>(identifier));
                clearJniException(env, "HttpDownloader", kDownloaderClass, "cancel");
                env->DeleteLocalRef(instance);
            }
        }
        env->DeleteLocalRef(bridge.cls);
    }

    // True means that the bridge was bound, even if Java has no reset method or its call threw.
    bool reset() override {
        JNIEnv* env = getJniEnv();
        Bridge bridge;
        if (env == nullptr || !snapshotBridge(env, &bridge)) {
            return false;
        }
        if (bridge.reset != nullptr) {
            jobject instance = javaSingleton(env, bridge);
            if (instance != nullptr) {
                env->CallVoidMethod(instance, bridge.reset);
                clearJniException(env, "HttpDownloader", kDownloaderClass, "reset");
                env->DeleteLocalRef(instance);
            }
        }
        env->DeleteLocalRef(bridge.cls);
        return true;
    }
};

HttpDownloadHandOff& javaHandOff() {
    static HttpDownloadHandOff* handOff = new JavaHandOff;
    return *handOff;
}

} // namespace

// HttpDownloadRequest

HttpDownloadRequest::HttpDownloadRequest(HttpDownloadManager* manager, const HttpDownloadDesc& desc, u32 identifier)
    : m_manager(manager),
      m_url(desc.url),
      m_onFinished(desc.onFinished),
      m_onProgress(desc.onProgress),
      m_finishedUser(desc.finishedUser),
      m_progressUser(desc.progressUser),
      m_mode(desc.mode),
      m_buffer(desc.buffer),
      m_path(desc.path) {
    m_lock.init(false);
    m_identifier.store(identifier, std::memory_order_release);
}

// Closes a descriptor left open by a download that never finished. The memory buffer belongs to
// the client and is not touched.
HttpDownloadRequest::~HttpDownloadRequest() {
    m_lock.lock();
    closeFileLocked();
    m_lock.unlock();
    m_lock.destroy();
}

// Takes m_lock itself, so it must not be called with the lock held. It waits for a delivery that
// is in progress; a later one finds the flag set and stores nothing. The status stays as it is,
// and what was already written to the file remains.
bool HttpDownloadRequest::cancelLocked() {
    MutexLock lock(m_lock);
    bool first = m_cancelled.load(std::memory_order_relaxed) == 0;
    m_cancelled.store(1, std::memory_order_release);
    closeFileLocked();
    return first;
}

// The caller holds m_lock. Calling it with no open file succeeds, so each end path can call it
// without asking first.
bool HttpDownloadRequest::closeFileLocked() {
    if (m_file < 0) {
        return true;
    }
    bool ok = ::close(m_file) == 0;
    // Forgotten even when close failed: Linux has released the number by then, and a second close
    // could hit a file another thread has just opened.
    m_file = -1;
    if (!ok) {
        // Remembered, so that later deliveries are refused and a download reported as done still
        // ends as failed.
        m_fileFailed = true;
    }
    return ok;
}

// The caller holds m_lock and has checked the cancelled flag under it. False means that the
// delivery was not fully stored.
bool HttpDownloadRequest::storeLocked(const void* bytes, u32 length) {
    if (m_mode == kHttpDownloadToMemory) {
        if (m_buffer == nullptr) {
            return false;
        }
        // Room for size + length + 1 bytes, summed in 64 bits. Past 2^31, the
        // largest power-of-two capacity a u32 holds, the delivery is refused
        // whatever the buffer claims; so is one a fixed buffer has no room for.
        if (static_cast<u64>(m_buffer->size()) + length + 1 > kMaxBufferBytes ||
            !m_buffer->reserveAppend(length)) {
            return false;
        }
        u32 at = m_buffer->size();
        if (!m_buffer->resize(at + length)) {
            return false;
        }
        // A delivery of length 0 may come with a null pointer, which memcpy must not be given even
        // for zero bytes.
        if (length > 0) {
            std::memcpy(m_buffer->data() + at, bytes, length);
        }
        // The zero lies just past the counted size. With 100 bytes held and 50 delivered, the copy
        // fills 100 to 149, the zero goes to 150 and the size is 150; the next delivery starts at
        // 150 and overwrites it.
        m_buffer->data()[at + length] = 0;
        return true;
    }
    // After one failed open or write, everything that follows is refused, since appending later
    // pieces would leave a gap in the file.
    if (m_target.isEmpty() || m_fileFailed) {
        return false;
    }
    if (m_file < 0) {
        // The first delivery truncates; later ones (after a close) append.
        m_file = openTarget(m_target.text(), !m_fileOpened);
        if (m_file < 0) {
            logError("HttpDownloader: cannot open %s for writing\n", m_target.text());
            m_fileFailed = true;
            return false;
        }
        // Set only after a successful open, because it decides between truncating and appending
        // the next time.
        m_fileOpened = true;
    }
    if (!writeAll(m_file, bytes, length)) {
        logError("HttpDownloader: cannot write %s\n", m_target.text());
        m_fileFailed = true;
        closeFileLocked();
        return false;
    }
    return true;
}

// HttpDownloadManager

HttpDownloadManager& HttpDownloadManager::instance() {
    // Never destroyed: Java threads may deliver until the process is gone.
    static HttpDownloadManager* manager = new HttpDownloadManager;
    return *manager;
}

HttpDownloadManager::HttpDownloadManager(HttpDownloadHandOff* handOff)
    : m_handOff(handOff != nullptr ? handOff : &javaHandOff()) {
    m_mutex.init(false);
    m_byId.initBuckets(kDefaultBucketCount);
}

// Takes no lock while deleting, so every other thread must be done with this manager. The
// identifier map only points at the requests, and the hand-off is not deleted.
HttpDownloadManager::~HttpDownloadManager() {
    for (u64 address : m_live) {
        delete reinterpret_cast<HttpDownloadRequest*>(address);
    }
    m_live.clear();
    m_mutex.destroy();
}

// The address is compared as a number and becomes a pointer only once it is found in the set. The
// pointer stays usable after the lock is released because requests leave the set only in the
// destructor.
HttpDownloadRequest* HttpDownloadManager::findLive(u64 request) {
    MutexLock lock(m_mutex);
    if (request == 0 || m_live.find(request) == m_live.end()) {
        return nullptr;
    }
    return reinterpret_cast<HttpDownloadRequest*>(request);
}

// Null for an identifier not in the map. That includes a download still inside its hand-over, as
// add enters it at the end.
HttpDownloadRequest* HttpDownloadManager::findById(u32 identifier) {
    MutexLock lock(m_mutex);
    HttpDownloadRequest* request = nullptr;
    m_byId.find(identifier, &request);
    return request;
}

u32 HttpDownloadManager::add(const HttpDownloadDesc& desc, bool synchronous) {
    // Callbacks that arrive during the hand-over report this provisional number; Java's answer
    // replaces it afterwards.
    u32 provisional = nextIdentifier();
    HttpDownloadRequest* request = new HttpDownloadRequest(this, desc, provisional);
    // Started before it is handed over: only the callbacks or a refusal move
    // it on, so a download that ends before the hand-over returns keeps its
    // final status.
    request->m_status.store(kHttpStatusStarted, std::memory_order_release);
    bool targetOk = true;
    if (request->m_mode == kHttpDownloadToFile) {
        targetOk = absoluteTarget(request->m_path, &request->m_target);
        if (!targetOk) {
            logError("HttpDownloader: no current directory for %s\n", request->m_path.text());
        }
    }
    {
        // Has to come before the hand-over: Java may deliver before its call returns, and an
        // address not yet in the set would be turned away. The lock is released again before Java
        // is called.
        MutexLock lock(m_mutex);
        m_live.insert(reinterpret_cast<u64>(request));
    }

    u32 identifier = provisional;
    i32 answer = -1;
    // Without a usable target the receiver is not called at all, and the request fails under its
    // provisional identifier.
    bool handedOver = targetOk && m_handOff->add(request->m_url.text(),
                                                 request->m_mode == kHttpDownloadToFile ? request->m_target.text() : "",
                                                 reinterpret_cast<u64>(request), synchronous, &answer);
    if (handedOver) {
        identifier = static_cast<u32>(answer);
    }
    if (!handedOver || identifier == kRefused) {
        // Never handed over, or refused: final at once, so a wait ends at its
        // first poll.
        u32 started = kHttpStatusStarted;
        request->m_code.store(0, std::memory_order_relaxed);
        // Moves only a request that is still at 1 to 2. If a callback has already stored a final
        // status, the exchange fails and that status stays.
        request->m_status.compare_exchange_strong(started, kHttpStatusFailed, std::memory_order_acq_rel);
    }
    request->m_identifier.store(identifier, std::memory_order_release);
    // From here on the polling methods and cancel can find the request.
    MutexLock lock(m_mutex);
    m_byId.insert(identifier, request);
    return identifier;
}

void HttpDownloadManager::cancel(u32 identifier) {
    HttpDownloadRequest* request = findById(identifier);
    if (request == nullptr) {
        return;
    }
    // Marked before Java is asked, so storing has ended by the time Java hears of it, even if Java
    // keeps delivering for a while. The status stays at 1 until Java reports the end.
    request->cancelLocked();
    m_handOff->cancel(identifier);
}

u32 HttpDownloadManager::getStatus(u32 identifier) {
    HttpDownloadRequest* request = findById(identifier);
    return request != nullptr ? request->status() : static_cast<u32>(kHttpStatusUnknown);
}

// 0 also stands for an unknown identifier and for a download that has no code yet; getStatus tells
// these apart.
u32 HttpDownloadManager::getCode(u32 identifier) {
    HttpDownloadRequest* request = findById(identifier);
    return request != nullptr ? request->code() : 0;
}

bool HttpDownloadManager::isCancelled(u32 identifier) {
    HttpDownloadRequest* request = findById(identifier);
    return request != nullptr && request->isCancelled();
}

void HttpDownloadManager::cancelUnfinished() {
    // Takes a request's lock while holding the manager's mutex. The callbacks release the mutex
    // before they take a request's lock, and this order must be kept or the two could deadlock.
    MutexLock lock(m_mutex);
    for (u64 address : m_live) {
        HttpDownloadRequest* request = reinterpret_cast<HttpDownloadRequest*>(address);
        // Covers statuses 0 and 1. Requests that have ended keep their cancelled flag as it was,
        // so isCancelled does not turn true for them on a reset.
        if (request->status() <= kHttpStatusStarted) {
            request->cancelLocked();
        }
    }
}

void HttpDownloadManager::reset() { resetJavaDownloads(); }

bool HttpDownloadManager::resetJavaDownloads() {
    // Marking comes first, so that the failures Java may report while dropping its downloads
    // belong to requests already known as cancelled.
    cancelUnfinished();
    return m_handOff->reset();
}

void HttpDownloadManager::reportProgress(HttpDownloadRequest* request, f32 progress) {
    if (request->m_onProgress == nullptr) {
        return;
    }
    MutexLock lock(loaderMutex());
    // The version is -1 while the engine API is not bound. It is read under the loader mutex,
    // which stays held during the callback, so the two cannot be separated by another holder of
    // that mutex.
    if (getLoadedApiVersion() != -1) {
        request->m_onProgress(request->identifier(), request->m_progressUser, progress);
    }
}

bool HttpDownloadManager::onDataReceived(u64 address, const void* bytes, u32 length, f32 progress) {
    HttpDownloadRequest* request = findLive(address);
    // A null pointer is accepted only together with length 0.
    if (request == nullptr || (bytes == nullptr && length > 0)) {
        return false;
    }
    {
        // The flag test and the copy share one hold of the lock. Were it released between them, a
        // cancel could return in the gap and the client could free its buffer before the copy.
        MutexLock lock(request->m_lock);
        if (request->m_cancelled.load(std::memory_order_acquire) != 0 || !request->storeLocked(bytes, length)) {
            return false;
        }
    }
    // Called with the request's lock released: the client callback may cancel this same download,
    // which takes that lock.
    reportProgress(request, progress);
    return true;
}

// False only for an unknown address. A cancelled request answers true, but its client is not
// called.
bool HttpDownloadManager::onProgress(u64 address, f32 progress) {
    HttpDownloadRequest* request = findLive(address);
    if (request == nullptr) {
        return false;
    }
    if (!request->isCancelled()) {
        reportProgress(request, progress);
    }
    return true;
}

void HttpDownloadManager::onDownloadFinished(u64 address, u32 status, u32 code) {
    HttpDownloadRequest* request = findLive(address);
    if (request == nullptr) {
        return;
    }
    {
        MutexLock lock(request->m_lock);
        // Only a finished, uncancelled file download needs the file checks; relaxed order is
        // enough because cancelLocked sets the flag under this same lock.
        if (request->m_mode == kHttpDownloadToFile && status == kHttpStatusDone &&
            !request->m_cancelled.load(std::memory_order_relaxed)) {
            // An empty body still leaves the complete (empty) file behind.
            if (!request->m_fileOpened && !request->m_target.isEmpty()) {
                request->m_file = openTarget(request->m_target.text(), true);
                request->m_fileOpened = request->m_file >= 0;
                request->m_fileFailed = request->m_file < 0;
            }
            // The close comes first in the condition because it can itself reveal a write error.
            // After a failed write, a report of status 3 with code 200 is stored as status 2 with
            // code 0.
            if (!request->closeFileLocked() || request->m_fileFailed) {
                logError("HttpDownloader: %s is incomplete\n", request->m_target.text());
                status = kHttpStatusFailed;
                code = 0;
            }
        } else {
            // The result of the close is ignored, as a failed or cancelled download does not
            // promise a complete file. The partial file stays on disk.
            request->closeFileLocked();
        }
        // Stored ahead of the status, whose release order publishes it: a thread that reads the
        // final status also sees this code.
        request->m_code.store(code, std::memory_order_relaxed);
        // After the last byte: a client that reads 3 sees the whole body.
        request->m_status.store(status, std::memory_order_release);
    }
    // Unlike progress, the end is reported for cancelled requests too.
    if (request->m_onFinished == nullptr) {
        return;
    }
    MutexLock lock(loaderMutex());
    if (getLoadedApiVersion() != -1) {
        request->m_onFinished(request->identifier(), request->m_finishedUser);
    }
}

// The bridge

bool bindHttpDownloader(JNIEnv* env) {
    // Done first, so any failure below leaves the bridge unbound instead of keeping the earlier
    // class.
    unbindHttpDownloader();
    if (env == nullptr) {
        return false;
    }
    // Filled in locally and copied to g_bridge only when complete, so other threads never see some
    // IDs set and others missing.
    Bridge bridge;
    // FindClass searches with the class loader of the calling Java code. On a native thread that
    // was merely attached, the system loader is used and would not find an application class.
    jclass local = env->FindClass(kDownloaderClass);
    if (clearJniException(env, "bindHttpDownloader", kDownloaderClass, nullptr) || local == nullptr) {
        return false;
    }
    struct Lookup {
        jmethodID* id;
        const char* name;
        const char* signature;
        bool isStatic;
        bool required;
    } lookups[] = {
        {&bridge.getInstance, "getInstance", "()Lcom/nuvrel/android/kelvo/common/HttpDownloader;", true, true},
        {&bridge.add, "add", "(Ljava/lang/String;Ljava/lang/String;J)I", false, true},
        {&bridge.addSync, "addSync", "(Ljava/lang/String;Ljava/lang/String;J)I", false, true},
        {&bridge.cancel, "cancel", "(I)Z", false, false},
        {&bridge.reset, "reset", "()V", false, false},
    };
    bool complete = true;
    for (const Lookup& l : lookups) {
        *l.id = l.isStatic ? env->GetStaticMethodID(local, l.name, l.signature)
                           : env->GetMethodID(local, l.name, l.signature);
        // A lookup that fails leaves a NoSuchMethodError pending, which must be cleared before the
        // next lookup.
        if (clearJniException(env, "bindHttpDownloader", kDownloaderClass, l.name)) {
            *l.id = nullptr;
        }
        if (*l.id == nullptr && l.required) {
            complete = false;
        }
    }
    if (complete) {
        // The local reference ends with this native call, while the bridge is used later and from
        // other threads.
        bridge.cls = static_cast<jclass>(env->NewGlobalRef(local));
        if (clearJniException(env, "bindHttpDownloader", kDownloaderClass, nullptr)) {
            bridge.cls = nullptr;
        }
    }
    env->DeleteLocalRef(local);
    if (bridge.cls == nullptr) {
        logWarning("HttpDownloader: the Java class is missing or incomplete; downloads are off\n");
        return false;
    }
    MutexLock lock(bridgeLock());
    g_bridge = bridge;
    return true;
}

void unbindHttpDownloader() {
    jclass old;
    {
        MutexLock lock(bridgeLock());
        old = g_bridge.cls;
        // The bridge is emptied under the lock and the reference deleted after it. Calls already
        // under way hold local references of their own, and new ones find no class.
        g_bridge = Bridge();
    }
    if (old == nullptr) {
        return;
    }
    JNIEnv* env = getJniEnv();
    if (env != nullptr) {
        env->DeleteGlobalRef(old);
    }
}

// The answer can be out of date at once; the calls into Java test and copy the bridge under one
// hold of the lock instead.
bool isHttpDownloaderBound() {
    MutexLock lock(bridgeLock());
    return g_bridge.cls != nullptr;
}

} // namespace kelvo

// The natives: thin wrappers that check what Java hands over.

extern "C" JNIEXPORT jint JNICALL Java_com_nuvrel_android_kelvo_common_HttpDownloader_nativeOnDataReceived(
    JNIEnv* env, jclass, jlong request, jobject data, jint length, jfloat progress) {
    // A negative length must stop here: -1 would become 4294967295 in the cast to u32 below.
    if (data == nullptr || length < 0) {
        return 0;
    }
    void* bytes = env->GetDirectBufferAddress(data);
    jlong capacity = env->GetDirectBufferCapacity(data);
    // For an object that is not a direct buffer, JNI gives a null address or a capacity of -1. A
    // length equal to the capacity is allowed.
    if (bytes == nullptr || capacity < 0 || static_cast<jlong>(length) > capacity) {
        return 0;
    }
    // The bytes are copied or written before this returns, so Java may reuse its buffer
    // afterwards. An answer of 0 tells it that the delivery was not accepted.
    return kelvo::HttpDownloadManager::instance().onDataReceived(static_cast<kelvo::u64>(request), bytes,
                                                                  static_cast<kelvo::u32>(length), progress)
               ? 1
               : 0;
}

extern "C" JNIEXPORT jint JNICALL Java_com_nuvrel_android_kelvo_common_HttpDownloader_nativeOnProgress(
    JNIEnv*, jclass, jlong request, jfloat progress) {
    return kelvo::HttpDownloadManager::instance().onProgress(static_cast<kelvo::u64>(request), progress) ? 1 : 0;
}

extern "C" JNIEXPORT void JNICALL Java_com_nuvrel_android_kelvo_common_HttpDownloader_nativeOnDownloadFinished(
    JNIEnv*, jclass, jlong request, jint status, jint code) {
    // The status is passed on as Java gives it, and the casts keep the bits: a code of -1 is
    // stored as 0xFFFFFFFF.
    kelvo::HttpDownloadManager::instance().onDownloadFinished(static_cast<kelvo::u64>(request),
                                                              static_cast<kelvo::u32>(status),
                                                              static_cast<kelvo::u32>(code));
}
