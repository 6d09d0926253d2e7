/*
 * Reads files stored under assets/kqp in the host application's own package, through Java's
 * ZipFile called over JNI. The constructor finds the package path and keeps the opened ZipFile. A
 * path then goes through findEntry to a zip entry and through openStream to an InputStream, which
 * open stores under a handle. Reads and seeks move that stream and the position kept beside it.
 * One mutex guards the ZipFile and the handle table; the private helpers take no lock, so their
 * callers must hold it. Without a ZipFile, lookups find nothing and open gives 0.
 */
#include "engine/filesystem/internal_filesystem.h"

#include "engine/core/log.h"
#include "engine/filesystem/path_confine.h"
#include "platform/android/jni_helpers.h"

namespace kelvo {

KELVO_DEFINE_TYPE(InternalFileSystem, "InternalFileSystem", FileSystem::typeRecord())

namespace {

const char* const kZipFileClass = "java/util/zip/ZipFile";
// The Java read goes through a local array of at most this many bytes.
constexpr u32 kReadChunk = 64 * 1024;

// A local reference frame of 8 for the scope; popped on every return.
class LocalFrame {
public:
    explicit LocalFrame(JNIEnv* env) : m_env(env) {
        // A failed push leaves a Java exception pending, which must be cleared before further JNI
        // calls. Nulling m_env tells the caller to give up and keeps the destructor from popping a
        // frame that was not pushed.
        if (m_env != nullptr && m_env->PushLocalFrame(8) != 0) {
            clearJniException(m_env, "PushLocalFrame", nullptr, nullptr);
            m_env = nullptr;
        }
    }
    ~LocalFrame() {
        if (m_env != nullptr) {
            m_env->PopLocalFrame(nullptr);
        }
    }
    // The environment, or null when there is none or the frame failed.
    JNIEnv* env() const { return m_env; }

    LocalFrame(const LocalFrame&) = delete;
    LocalFrame& operator=(const LocalFrame&) = delete;

private:
    JNIEnv* m_env;
};

// True means an exception was pending and the result just obtained must not be used. It belongs
// directly after the JNI call it checks, since most JNI functions may not run with an exception
// pending.
bool failed(JNIEnv* env, const char* what, const char* className, const char* member) {
    return clearJniException(env, what, className, member);
}

} // namespace

// Asks the host's ApplicationInfo for sourceDir, the path of the installed package, and opens a
// ZipFile on it. Each early return leaves the object usable but without a package, which
// hasPackage reports.
InternalFileSystem::InternalFileSystem() : m_state(new State()) {
    m_state->mutex.init();
    jobject host = getHostContext();
    LocalFrame frame(host != nullptr ? getJniEnv() : nullptr);
    JNIEnv* env = frame.env();
    if (env == nullptr) {
        return;
    }
    jobject info = callObjectMethodByName(host, "getApplicationInfo", "()Landroid/content/pm/ApplicationInfo;");
    if (info == nullptr) {
        return;
    }
    jclass infoClass = env->GetObjectClass(info);
    jfieldID field = infoClass != nullptr ? env->GetFieldID(infoClass, "sourceDir", "Ljava/lang/String;") : nullptr;
    // The exception test stands first on purpose: a failed lookup gives a null field and a pending
    // exception, and testing for null first would skip the clearing.
    if (failed(env, "GetFieldID", "android/content/pm/ApplicationInfo", "sourceDir") || field == nullptr) {
        return;
    }
    jobject sourceDir = env->GetObjectField(info, field);
    if (failed(env, "GetObjectField", "android/content/pm/ApplicationInfo", "sourceDir") || sourceDir == nullptr) {
        return;
    }
    jclass zipClass = env->FindClass(kZipFileClass);
    if (failed(env, "FindClass", kZipFileClass, nullptr) || zipClass == nullptr) {
        return;
    }
    jmethodID init = env->GetMethodID(zipClass, "<init>", "(Ljava/lang/String;)V");
    if (failed(env, "GetMethodID", kZipFileClass, "<init>") || init == nullptr) {
        return;
    }
    // A missing or unreadable package throws here.
    jobject zip = env->NewObject(zipClass, init, static_cast<jstring>(sourceDir));
    if (failed(env, "NewObject", kZipFileClass, "<init>") || zip == nullptr) {
        String path;
        if (readJavaString(env, static_cast<jstring>(sourceDir), &path)) {
            logWarning("InternalFileSystem: no host package at \"%s\"; no host assets\n", path.text());
        }
        return;
    }
    // The local reference dies with the frame when the constructor returns, so the ZipFile is kept
    // by a global one.
    m_state->zipFile = env->NewGlobalRef(zip);
    if (failed(env, "NewGlobalRef", kZipFileClass, nullptr)) {
        m_state->zipFile = nullptr;
    }
}

InternalFileSystem::~InternalFileSystem() {
    JNIEnv* env = getJniEnv();
    {
        // The inner block ends the lock before m_state is deleted, because the mutex lives inside
        // it.
        MutexLock lock(m_state->mutex);
        // The keys are copied first because release removes entries from the table this loop would
        // otherwise be walking.
        Array<u64> handles;
        m_state->open.keys(&handles);
        for (u64 handle : handles) {
            OpenAsset* asset = nullptr;
            if (m_state->open.find(handle, &asset)) {
                release(env, handle, asset);
            }
        }
        if (env != nullptr && m_state->zipFile != nullptr) {
            env->DeleteGlobalRef(m_state->zipFile);
        }
        m_state->zipFile = nullptr;
    }
    delete m_state;
}

bool InternalFileSystem::hasPackage() const {
    MutexLock lock(m_state->mutex);
    return m_state->zipFile != nullptr;
}

// Returns a local reference that lives until the caller's LocalFrame ends, or null without a
// package, for a path isConfinedPath refuses, or when neither name matches. For "a/b.txt" it tries
// "/assets/kqp/a/b.txt", then "assets/kqp/a/b.txt".
jobject InternalFileSystem::findEntry(JNIEnv* env, const char* path) {
    if (m_state->zipFile == nullptr || !isConfinedPath(path)) {
        return nullptr;
    }
    // "/assets/kqp/" + path, or, as standard packages store their names,
    // the same without the leading '/'.
    String name("/assets/kqp/");
    name.append(path);
    for (int attempt = 0; attempt < 2; ++attempt) {
        jstring text = makeJavaString(env, attempt == 0 ? name.text() : name.text() + 1);
        if (text == nullptr) {
            return nullptr;
        }
        jobject entry = callObjectMethodByName(m_state->zipFile, "getEntry",
                                               "(Ljava/lang/String;)Ljava/util/zip/ZipEntry;", text);
        env->DeleteLocalRef(text);
        if (entry != nullptr) {
            return entry;
        }
    }
    return nullptr;
}

jobject InternalFileSystem::openStream(JNIEnv* env, jobject entry) {
    jobject stream = callObjectMethodByName(m_state->zipFile, "getInputStream",
                                            "(Ljava/util/zip/ZipEntry;)Ljava/io/InputStream;", entry);
    if (stream == nullptr) {
        return nullptr;
    }
    // The stream outlives the call that opened it, so it needs a global reference; release or a
    // backward seek deletes it.
    jobject global = env->NewGlobalRef(stream);
    env->DeleteLocalRef(stream);
    if (failed(env, "NewGlobalRef", "java/io/InputStream", nullptr)) {
        return nullptr;
    }
    return global;
}

// Ends a handle: drops the stream reference, the table entry and the asset, so asset must not be
// used afterwards.
void InternalFileSystem::release(JNIEnv* env, u64 handle, OpenAsset* asset) {
    if (env != nullptr && asset->stream != nullptr) {
        env->DeleteGlobalRef(asset->stream);
    }
    m_state->open.remove(handle);
    delete asset;
}

// Returns the bytes skipped, from 0 to n. The clamp keeps the result from exceeding n, so a
// position advanced by it cannot pass the seek target.
u32 InternalFileSystem::skip(JNIEnv*, OpenAsset* asset, u64 n) {
    if (n == 0) {
        return 0;
    }
    const jlong skipped = callLongMethodByName(asset->stream, "skip", "(J)J", static_cast<jlong>(n));
    if (skipped <= 0) {
        return 0;
    }
    return static_cast<u64>(skipped) > n ? static_cast<u32>(n) : static_cast<u32>(skipped);
}

u32 InternalFileSystem::pathType(const char* path) {
    MutexLock lock(m_state->mutex);
    LocalFrame frame(getJniEnv());
    if (frame.env() == nullptr) {
        return 0;
    }
    jobject entry = findEntry(frame.env(), path);
    if (entry == nullptr) {
        return 0;
    }
    return callBooleanMethodByName(entry, "isDirectory", "()Z") ? 2u : 1u;
}

u32 InternalFileSystem::fileSize(const char* path) {
    MutexLock lock(m_state->mutex);
    LocalFrame frame(getJniEnv());
    if (frame.env() == nullptr) {
        return 0xFFFFFFFFu;
    }
    jobject entry = findEntry(frame.env(), path);
    if (entry == nullptr) {
        return 0xFFFFFFFFu;
    }
    // ZipEntry gives -1 for an unknown size, which the cast turns into 0xFFFFFFFF, the same value
    // as for a missing entry.
    return static_cast<u32>(callLongMethodByName(entry, "getSize", "()J"));
}

// The mode is ignored: whatever it says, the handle reads from the start of the entry.
u64 InternalFileSystem::open(const char* path, const char*) {
    MutexLock lock(m_state->mutex);
    LocalFrame frame(getJniEnv());
    JNIEnv* env = frame.env();
    if (env == nullptr) {
        return 0;
    }
    jobject entry = findEntry(env, path);
    if (entry == nullptr) {
        return 0;
    }
    const jlong size = callLongMethodByName(entry, "getSize", "()J");
    jobject stream = openStream(env, entry);
    if (stream == nullptr) {
        return 0;
    }
    OpenAsset* asset = new OpenAsset();
    asset->stream = stream;
    // The path is kept so that a backward seek can look the entry up again.
    asset->path.assign(path);
    asset->size = static_cast<u32>(size);
    u64 handle = m_state->nextHandle++;
    // 0 means failure to callers, so the counter steps over it when it wraps.
    if (m_state->nextHandle == 0) {
        m_state->nextHandle = 1;
    }
    m_state->open.insert(handle, asset);
    return handle;
}

bool InternalFileSystem::close(u64 handle) {
    MutexLock lock(m_state->mutex);
    OpenAsset* asset = nullptr;
    if (!m_state->open.find(handle, &asset)) {
        return false;
    }
    release(getJniEnv(), handle, asset);
    return true;
}

// Example: with size 100 and position 80, whence 2 and offset -30 give target 70. That lies behind
// 80, so the entry is reopened at 0 and 70 bytes are skipped. An unknown whence goes to the start.
bool InternalFileSystem::seek(u64 handle, i32 offset, u32 whence) {
    MutexLock lock(m_state->mutex);
    OpenAsset* asset = nullptr;
    if (!m_state->open.find(handle, &asset)) {
        return false;
    }
    LocalFrame frame(getJniEnv());
    JNIEnv* env = frame.env();
    if (env == nullptr) {
        return false;
    }
    i64 target = 0;
    switch (whence) {
    case 0:
        target = offset;
        break;
    case 1:
        target = static_cast<i64>(asset->position) + offset;
        break;
    case 2:
        target = static_cast<i64>(asset->size) + offset;
        break;
    default:
        target = 0;
        break;
    }
    // Computed in 64 bits so that a negative or too large target shows up here, before anything
    // has moved.
    if (target < 0 || target > 0xFFFFFFFFll) {
        return false;
    }
    const u32 to = static_cast<u32>(target);
    if (to == asset->position) {
        return true;
    }
    if (to < asset->position) {
        // Streams only go forward: reopen the entry under the same handle
        // and skip from its start.
        jobject entry = findEntry(env, asset->path.text());
        jobject stream = entry != nullptr ? openStream(env, entry) : nullptr;
        // When reopening fails the handle is closed as well, and later calls with it find nothing.
        if (stream == nullptr) {
            release(env, handle, asset);
            return false;
        }
        env->DeleteGlobalRef(asset->stream);
        asset->stream = stream;
        asset->position = 0;
    }
    // A stream may skip fewer bytes than asked; the position says what it did.
    asset->position += skip(env, asset, to - asset->position);
    return true;
}

u32 InternalFileSystem::tell(u64 handle) {
    MutexLock lock(m_state->mutex);
    OpenAsset* asset = nullptr;
    return m_state->open.find(handle, &asset) ? asset->position : 0xFFFFFFFFu;
}

bool InternalFileSystem::eof(u64 handle) {
    MutexLock lock(m_state->mutex);
    OpenAsset* asset = nullptr;
    // Compares with the size recorded at open, so it turns true as soon as the last byte is read,
    // without a further read that comes back empty. An unknown handle gives false.
    return m_state->open.find(handle, &asset) && asset->position >= asset->size;
}

i32 InternalFileSystem::read(void* dest, u32 size, u32 count, u64 handle) {
    MutexLock lock(m_state->mutex);
    OpenAsset* asset = nullptr;
    if (!m_state->open.find(handle, &asset)) {
        return -1;
    }
    if (dest == nullptr || size == 0 || count == 0) {
        return 0;
    }
    LocalFrame frame(getJniEnv());
    JNIEnv* env = frame.env();
    if (env == nullptr) {
        return -1;
    }
    // Widened before multiplying: 65536 items of 65536 bytes would be 0 in 32 bits.
    u64 wanted = static_cast<u64>(size) * count;
    // Never past what a 32-bit position and an i32 item count can report.
    const u64 room = 0xFFFFFFFFull - asset->position;
    if (wanted > room) {
        wanted = room;
    }
    jclass streamClass = env->GetObjectClass(asset->stream);
    jmethodID readMethod = streamClass != nullptr ? env->GetMethodID(streamClass, "read", "([BII)I") : nullptr;
    if (failed(env, "GetMethodID", "java/io/InputStream", "read") || readMethod == nullptr) {
        return -1;
    }
    // One Java array serves all rounds of the loop. chunk is 0 only when the position has no room
    // left; then no array is made and the loop does not run.
    const u32 chunk = wanted < kReadChunk ? static_cast<u32>(wanted) : kReadChunk;
    jbyteArray bytes = chunk != 0 ? env->NewByteArray(static_cast<jsize>(chunk)) : nullptr;
    if (failed(env, "NewByteArray", nullptr, nullptr) || (chunk != 0 && bytes == nullptr)) {
        return -1;
    }
    u8* out = static_cast<u8*>(dest);
    u64 done = 0;
    // InputStream.read may deliver less than asked, so the loop goes on until the request is
    // filled, the stream ends (-1) or a call fails. Bytes copied before a failure still count.
    while (done < wanted) {
        const u64 left = wanted - done;
        const jint ask = static_cast<jint>(left < chunk ? left : chunk);
        const jint got = env->CallIntMethod(asset->stream, readMethod, bytes, 0, ask);
        if (failed(env, "CallIntMethod", "java/io/InputStream", "read") || got <= 0) {
            break;
        }
        const jint n = got > ask ? ask : got;
        env->GetByteArrayRegion(bytes, 0, n, reinterpret_cast<jbyte*>(out + done));
        if (failed(env, "GetByteArrayRegion", nullptr, nullptr)) {
            break;
        }
        done += static_cast<u64>(n);
    }
    // The position counts bytes, the result whole items: with size 4 and 18 bytes delivered, the
    // position moves by 18 and the result is 4.
    asset->position += static_cast<u32>(done);
    const u64 items = done / size;
    return items > 0x7FFFFFFFull ? 0x7FFFFFFF : static_cast<i32>(items);
}

u32 InternalFileSystem::openCount() {
    MutexLock lock(m_state->mutex);
    return m_state->open.count();
}

} // namespace kelvo
