#pragma once
// The engine side of the host's whole-file downloader: one HttpDownloadRequest
// per download, handed to the Java HttpDownloader with its URL and target,
// filled through three native callbacks on Java threads, and polled by the
// story manager through its identifier.
//
// Java's callbacks are outside data: the request address Java passes back is
// looked up in the manager's set of live requests (entered before Java is
// called), and every delivery is checked against the buffer it came in and
// against the target's room. Requests live as long as their manager (the
// process's one lives until the process ends), so status and code can still
// be asked for after a download ended.
//
// Locks: the manager's mutex guards the identifier map and the live set; each
// request's lock is held across a delivery's cancelled check and its copy or
// write, and by cancel, so that once cancel returns nothing more is written.
// A delivery releases its request lock before it takes the loader mutex for
// the client callbacks. No downloader lock is held during a Java call.

#include "engine/core/hashmap.h"
#include "engine/core/string.h"
#include "engine/core/thread.h"
#include "engine/core/types.h"

#include <jni.h>

#include <atomic>
#include <unordered_set>

namespace kelvo {

class Buffer;
class HttpDownloadManager;

// Called under the loader mutex, on the Java thread that finished the
// download, while the engine C API is bound.
using HttpDownloadFinishedCallback = void (*)(u32 identifier, void* user);
// The same for progress, from 0 to 1.
using HttpDownloadProgressCallback = void (*)(u32 identifier, void* user, f32 progress);

enum HttpDownloadMode : u32 {
    kHttpDownloadToMemory = 0,
    kHttpDownloadToFile = 1,
};

// Download statuses: 0 created, 1 handed to Java, then what Java reports at
// the end (2 failed, 3 done); 4 answers an unknown identifier.
enum HttpDownloadStatus : u32 {
    kHttpStatusCreated = 0,
    kHttpStatusStarted = 1,
    kHttpStatusFailed = 2,
    kHttpStatusDone = 3,
    kHttpStatusUnknown = 4,
};

// What a client asks for; add copies it.
struct HttpDownloadDesc {
    String url;
    HttpDownloadFinishedCallback onFinished = nullptr;
    HttpDownloadProgressCallback onProgress = nullptr;
    void* finishedUser = nullptr;
    void* progressUser = nullptr;
    u32 mode = kHttpDownloadToMemory;
    // The memory target, owned by the client; it must stay alive until the
    // download ended or was cancelled.
    Buffer* buffer = nullptr;
    // The file target: absolute, or relative to the local file system's
    // current directory.
    String path;
};

class HttpDownloadRequest {
public:
    HttpDownloadRequest(HttpDownloadManager* manager, const HttpDownloadDesc& desc, u32 identifier);
    ~HttpDownloadRequest();

    u32 status() const { return m_status.load(std::memory_order_acquire); }
    u32 code() const { return m_code.load(std::memory_order_acquire); }
    bool isCancelled() const { return m_cancelled.load(std::memory_order_acquire) != 0; }
    u32 identifier() const { return m_identifier.load(std::memory_order_acquire); }
    // The target Java is given: "" in memory mode.
    const char* target() const { return m_target.text(); }
    HttpDownloadManager* manager() const { return m_manager; }

    HttpDownloadRequest(const HttpDownloadRequest&) = delete;
    HttpDownloadRequest& operator=(const HttpDownloadRequest&) = delete;

private:
    friend class HttpDownloadManager;

    // Marks the request cancelled under its lock; true when it was not before.
    bool cancelLocked();
    bool storeLocked(const void* bytes, u32 length);
    // Closes the file target; false when a write-back failed.
    bool closeFileLocked();

    HttpDownloadManager* m_manager; // the owner
    String m_url;
    HttpDownloadFinishedCallback m_onFinished;
    HttpDownloadProgressCallback m_onProgress;
    void* m_finishedUser;
    void* m_progressUser;
    u32 m_mode;
    Buffer* m_buffer;
    String m_path;
    // The absolute file target (file mode).
    String m_target;

    Mutex m_lock;
    i32 m_file = -1;           // open descriptor of the file target, under m_lock
    bool m_fileOpened = false; // the first delivery truncated the file
    bool m_fileFailed = false; // an open or write of the file target failed

    std::atomic<u32> m_cancelled{0};
    std::atomic<u32> m_status{kHttpStatusCreated};
    std::atomic<u32> m_code{0};
    std::atomic<u32> m_identifier{0};
};

// Where add hands a download over: the Java HttpDownloader by default.
// Tests put a receiver of their own in its place.
class HttpDownloadHandOff {
public:
    virtual ~HttpDownloadHandOff() = default;
    // False when there is no receiver (nothing was handed over). Otherwise
    // *identifier is the receiver's answer, -1 when it refused. The receiver
    // may call the manager's callbacks for request before it returns.
    virtual bool add(const char* url, const char* target, u64 request, bool synchronous, i32* identifier) = 0;
    virtual void cancel(u32 identifier) = 0;
    // False when there is no receiver.
    virtual bool reset() = 0;
};

class HttpDownloadManager {
public:
    // The process's manager, over the Java bridge, made on first use and never
    // destroyed; the natives deliver to it.
    static HttpDownloadManager& instance();

    // A manager of its own (tests and fuzzing), over the Java bridge or the
    // given receiver; its destructor frees its requests, so nothing may still
    // deliver to them.
    explicit HttpDownloadManager(HttpDownloadHandOff* handOff = nullptr);
    ~HttpDownloadManager();

    // Starts a download and answers its identifier; 0xFFFFFFFF when Java
    // refused it (status 2). The status is 1 before Java is called, so a
    // download that ends before add returns keeps its final status. Without a
    // bound bridge or an environment nothing is downloaded: the provisional
    // identifier, status 2, code 0.
    u32 add(const HttpDownloadDesc& desc, bool synchronous);
    // Marks a known request cancelled (nothing is stored for it afterwards)
    // and asks Java to stop it.
    void cancel(u32 identifier);
    u32 getStatus(u32 identifier);
    u32 getCode(u32 identifier);
    // True when the engine cancelled the request (cancel or a reset), as
    // opposed to a download that failed by itself.
    bool isCancelled(u32 identifier);
    // Drops every Java download.
    void reset();
    // Marks every unfinished request cancelled, then asks Java to drop its
    // downloads; false when the bridge is not bound.
    bool resetJavaDownloads();

    // The callbacks behind the natives, free of JNI. request is the address
    // Java was given; unknown addresses (and 0) are refused.
    // Stores length bytes; false (nothing stored) for an unknown or cancelled
    // request, a target without room, or a failed file write.
    bool onDataReceived(u64 request, const void* bytes, u32 length, f32 progress);
    bool onProgress(u64 request, f32 progress);
    void onDownloadFinished(u64 request, u32 status, u32 code);

    HttpDownloadManager(const HttpDownloadManager&) = delete;
    HttpDownloadManager& operator=(const HttpDownloadManager&) = delete;

private:
    HttpDownloadRequest* findLive(u64 request);
    HttpDownloadRequest* findById(u32 identifier);
    void cancelUnfinished();
    void reportProgress(HttpDownloadRequest* request, f32 progress);

    HttpDownloadHandOff* m_handOff;
    Mutex m_mutex;
    HashMap<HttpDownloadRequest*> m_byId;
    // Every request this manager made, by address; owns them.
    std::unordered_set<u64> m_live;
};

// Looks up the Java class, keeps a global reference to it and the method IDs
// of getInstance, add, addSync, cancel and reset. A missing class, getInstance,
// add or addSync leaves the bridge unbound. Binding again deletes the
// reference held before. False when not bound.
bool bindHttpDownloader(JNIEnv* env);
// Deletes the class reference; the bridge is unbound.
void unbindHttpDownloader();
bool isHttpDownloaderBound();

} // namespace kelvo

// The natives of com.nuvrel.android.kelvo.common.HttpDownloader.
extern "C" {
JNIEXPORT jint JNICALL Java_com_nuvrel_android_kelvo_common_HttpDownloader_nativeOnDataReceived(
    JNIEnv* env, jclass cls, jlong request, jobject data, jint length, jfloat progress);
JNIEXPORT jint JNICALL Java_com_nuvrel_android_kelvo_common_HttpDownloader_nativeOnProgress(JNIEnv* env, jclass cls,
                                                                                           jlong request,
                                                                                           jfloat progress);
JNIEXPORT void JNICALL Java_com_nuvrel_android_kelvo_common_HttpDownloader_nativeOnDownloadFinished(
    JNIEnv* env, jclass cls, jlong request, jint status, jint code);
}
