#include "platform/android/jni_helpers.h"

#include "engine/core/log.h"
#include "engine/core/string.h"

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

namespace kelvo {

namespace {

std::atomic<JavaVM*> g_javaVm{nullptr};
std::atomic<jobject> g_hostContext{nullptr};

pthread_once_t g_envKeyOnce = PTHREAD_ONCE_INIT;
pthread_key_t g_envKey;
bool g_envKeyMade = false;

void detachOnThreadExit(void* value) {
    // pthread has already cleared the slot.
    JavaVM* vm = g_javaVm.load(std::memory_order_acquire);
    if (value != nullptr && vm != nullptr) {
        vm->DetachCurrentThread();
    }
}

void makeEnvKey() {
    g_envKeyMade = pthread_key_create(&g_envKey, detachOnThreadExit) == 0;
    if (!g_envKeyMade) {
        logError("JNI: cannot create the thread environment key\n");
    }
}

void* storedEnv() {
    createJniEnvKey();
    return g_envKeyMade ? pthread_getspecific(g_envKey) : nullptr;
}

void storeEnv(JNIEnv* env) {
    createJniEnvKey();
    if (g_envKeyMade) {
        pthread_setspecific(g_envKey, env);
    }
}

bool isPlainAscii(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (*p >= 0x80) {
            return false;
        }
    }
    return true;
}

// The character that the signature's return type must be.
bool returnsKind(const char* signature, char kind) {
    const char* close = signature != nullptr ? std::strrchr(signature, ')') : nullptr;
    if (close == nullptr) {
        return false;
    }
    char c = close[1];
    if (kind == 'L') {
        return c == 'L' || c == '[';
    }
    return c == kind && close[2] == 0;
}

bool checkSignature(const char* helper, const char* name, const char* signature, char kind) {
    if (name == nullptr || !returnsKind(signature, kind)) {
        logWarning("JNI: %s: method %s has the signature %s, which does not fit\n", helper,
                   name != nullptr ? name : "(null)", signature != nullptr ? signature : "(null)");
        return false;
    }
    return true;
}

const char* orNull(const char* text) { return text != nullptr ? text : "(null)"; }

// A method of an object's class; null (cleared) when missing. *cls is the
// class's local reference, for the caller to delete.
jmethodID instanceMethod(JNIEnv* env, const char* helper, jobject object, const char* name, const char* signature,
                         jclass* cls) {
    *cls = nullptr;
    if (object == nullptr) {
        return nullptr;
    }
    *cls = env->GetObjectClass(object);
    if (clearJniException(env, helper, nullptr, name) || *cls == nullptr) {
        return nullptr;
    }
    jmethodID method = env->GetMethodID(*cls, name, signature);
    if (clearJniException(env, helper, nullptr, name)) {
        return nullptr;
    }
    return method;
}

jclass findClass(JNIEnv* env, const char* helper, const char* className) {
    if (className == nullptr) {
        return nullptr;
    }
    jclass cls = env->FindClass(className);
    if (clearJniException(env, helper, className, nullptr)) {
        return nullptr;
    }
    return cls;
}

jmethodID staticMethod(JNIEnv* env, const char* helper, const char* className, const char* name,
                       const char* signature, jclass* cls) {
    *cls = findClass(env, helper, className);
    if (*cls == nullptr) {
        return nullptr;
    }
    jmethodID method = env->GetStaticMethodID(*cls, name, signature);
    if (clearJniException(env, helper, className, name)) {
        return nullptr;
    }
    return method;
}

void dropLocal(JNIEnv* env, jobject ref) {
    if (ref != nullptr) {
        env->DeleteLocalRef(ref);
    }
}

// Copies a returned string's text into out and deletes the reference; a
// null result leaves out as it is.
void takeStringResult(JNIEnv* env, jobject result, String* out) {
    if (result != nullptr) {
        readJavaString(env, static_cast<jstring>(result), out);
        env->DeleteLocalRef(result);
    }
}

} // namespace

// State

void setJavaVm(JavaVM* vm) { g_javaVm.store(vm, std::memory_order_release); }

JavaVM* getJavaVm() { return g_javaVm.load(std::memory_order_acquire); }

void setHostContext(jobject context) {
    JNIEnv* env = getJniEnv();
    if (env == nullptr) {
        return;
    }
    jobject mine = nullptr;
    if (context != nullptr) {
        mine = env->NewGlobalRef(context);
        if (clearJniException(env, "setHostContext", nullptr, nullptr)) {
            mine = nullptr;
        }
    }
    jobject old = g_hostContext.exchange(mine, std::memory_order_acq_rel);
    if (old != nullptr) {
        env->DeleteGlobalRef(old);
    }
}

void clearHostContext() { setHostContext(nullptr); }

jobject getHostContext() { return g_hostContext.load(std::memory_order_acquire); }

void createJniEnvKey() { pthread_once(&g_envKeyOnce, makeEnvKey); }

JNIEnv* getJniEnv() {
    JavaVM* vm = getJavaVm();
    if (vm == nullptr) {
        return nullptr;
    }
    JNIEnv* env = nullptr;
    jint got = vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6);
    if (got == JNI_OK) {
        return env;
    }
    if (got != JNI_EDETACHED) {
        return nullptr;
    }
    JavaVMAttachArgs args;
    args.version = JNI_VERSION_1_6;
    args.name = nullptr;
    args.group = nullptr;
    if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), &args) != JNI_OK) {
        return nullptr;
    }
    storeEnv(env);
    return env;
}

void detachJniEnv() {
    JavaVM* vm = getJavaVm();
    if (storedEnv() == nullptr) {
        return;
    }
    storeEnv(nullptr);
    if (vm != nullptr) {
        vm->DetachCurrentThread();
    }
}

// Strings

u32 utf8ToUtf16Capacity(u32 utf8Bytes) { return utf8Bytes; }

u32 utf8ToUtf16(const char* in, u32 length, u16* out) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
    u32 i = 0;
    u32 n = 0;
    while (i < length) {
        u32 c = p[i];
        if (c < 0x80) {
            out[n++] = static_cast<u16>(c);
            ++i;
            continue;
        }
        u32 need = 0;
        u32 min = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
            min = 0x80;
            c &= 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            min = 0x800;
            c &= 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            min = 0x10000;
            c &= 0x07;
        } else {
            out[n++] = 0xFFFD;
            ++i;
            continue;
        }
        // Take continuation bytes while they can still make a valid character;
        // a broken sequence becomes one U+FFFD and the next byte starts afresh.
        u32 j = 1;
        bool ok = true;
        for (; j <= need; ++j) {
            if (i + j >= length || (p[i + j] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (p[i + j] & 0x3F);
            if (j == 1) {
                // Overlong forms, surrogates and values above U+10FFFF show at
                // the second byte.
                u32 top = c << (6 * (need - 1));
                u32 highest = top | ((1u << (6 * (need - 1))) - 1);
                if (highest < min || (top >= 0xD800 && top <= 0xDFFF) || top > 0x10FFFF) {
                    ok = false;
                    break;
                }
            }
        }
        if (!ok) {
            out[n++] = 0xFFFD;
            i += j;
            continue;
        }
        i += need + 1;
        if (c >= 0x10000) {
            c -= 0x10000;
            out[n++] = static_cast<u16>(0xD800 + (c >> 10));
            out[n++] = static_cast<u16>(0xDC00 + (c & 0x3FF));
        } else {
            out[n++] = static_cast<u16>(c);
        }
    }
    return n;
}

u32 utf16ToUtf8Capacity(u32 utf16Units) { return utf16Units * 3; }

u32 utf16ToUtf8(const u16* in, u32 length, char* out) {
    u32 n = 0;
    for (u32 i = 0; i < length; ++i) {
        u32 c = in[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out[n++] = static_cast<char>(c);
        } else if (c < 0x800) {
            out[n++] = static_cast<char>(0xC0 | (c >> 6));
            out[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out[n++] = static_cast<char>(0xE0 | (c >> 12));
            out[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // Two units became four bytes: within the three per unit.
            out[n++] = static_cast<char>(0xF0 | (c >> 18));
            out[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return n;
}

bool clearJniException(JNIEnv* env, const char* what, const char* className, const char* member) {
    if (!env->ExceptionCheck()) {
        return false;
    }
    env->ExceptionClear();
    logWarning("JNI: %s: a Java exception was raised (class %s, member %s); cleared\n", orNull(what),
               orNull(className), orNull(member));
    return true;
}

jstring makeJavaString(JNIEnv* env, const char* text) {
    if (text == nullptr) {
        text = "";
    }
    jstring result = nullptr;
    if (isPlainAscii(text)) {
        result = env->NewStringUTF(text);
    } else {
        size_t bytes = std::strlen(text);
        if (bytes > 0x7FFFFFFF) {
            return nullptr;
        }
        u16* units = new u16[utf8ToUtf16Capacity(static_cast<u32>(bytes))];
        u32 count = utf8ToUtf16(text, static_cast<u32>(bytes), units);
        result = env->NewString(reinterpret_cast<const jchar*>(units), static_cast<jsize>(count));
        delete[] units;
    }
    if (clearJniException(env, "newJavaString", nullptr, nullptr)) {
        return nullptr;
    }
    return result;
}

namespace {

// The text of a Java string in a new block (delete[]), or null.
char* copyJavaText(JNIEnv* env, jstring string) {
    if (string == nullptr) {
        return nullptr;
    }
    jsize length = env->GetStringLength(string);
    if (clearJniException(env, "getUtfChars", nullptr, nullptr) || length < 0 || length > 0x2AAAAAAA) {
        return nullptr;
    }
    u16* units = new u16[length > 0 ? length : 1];
    env->GetStringRegion(string, 0, length, reinterpret_cast<jchar*>(units));
    if (clearJniException(env, "getUtfChars", nullptr, nullptr)) {
        delete[] units;
        return nullptr;
    }
    char* text = new char[utf16ToUtf8Capacity(static_cast<u32>(length)) + 1];
    u32 bytes = utf16ToUtf8(units, static_cast<u32>(length), text);
    text[bytes] = 0;
    delete[] units;
    return text;
}

} // namespace

bool readJavaString(JNIEnv* env, jstring string, String* out) {
    char* text = copyJavaText(env, string);
    if (text == nullptr) {
        return false;
    }
    if (out != nullptr) {
        out->assign(text);
    }
    delete[] text;
    return true;
}

jstring newUtfString(const char* text) {
    JNIEnv* env = getJniEnv();
    return env != nullptr ? makeJavaString(env, text) : nullptr;
}

const char* getUtfChars(jstring string) {
    JNIEnv* env = getJniEnv();
    return env != nullptr ? copyJavaText(env, string) : nullptr;
}

void releaseUtfChars(jstring, const char* chars) { delete[] chars; }

jstring newJavaString(jstring* out, const char* text) {
    jstring result = newUtfString(text);
    if (out != nullptr) {
        *out = result;
    }
    return result;
}

void deleteLocalRef(jobject* ref) {
    if (ref == nullptr || *ref == nullptr) {
        return;
    }
    JNIEnv* env = getJniEnv();
    if (env != nullptr) {
        env->DeleteLocalRef(*ref);
        *ref = nullptr;
    }
}

void deleteLocalRef(jstring* ref) {
    jobject object = ref != nullptr ? *ref : nullptr;
    deleteLocalRef(&object);
    if (ref != nullptr) {
        *ref = static_cast<jstring>(object);
    }
}

// Instance calls

void callVoidMethodByName(jobject object, const char* name, const char* signature, ...) {
    JNIEnv* env = getJniEnv();
    if (env == nullptr || object == nullptr || !checkSignature("callVoidMethodByName", name, signature, 'V')) {
        return;
    }
    jclass cls;
    jmethodID method = instanceMethod(env, "callVoidMethodByName", object, name, signature, &cls);
    if (method != nullptr) {
        va_list args;
        va_start(args, signature);
        env->CallVoidMethodV(object, method, args);
        va_end(args);
        clearJniException(env, "callVoidMethodByName", nullptr, name);
    }
    dropLocal(env, cls);
}

jobject callObjectMethodByName(jobject object, const char* name, const char* signature, ...) {
    JNIEnv* env = getJniEnv();
    if (env == nullptr || object == nullptr || !checkSignature("callObjectMethodByName", name, signature, 'L')) {
        return nullptr;
    }
    jclass cls;
    jobject result = nullptr;
    jmethodID method = instanceMethod(env, "callObjectMethodByName", object, name, signature, &cls);
    if (method != nullptr) {
        va_list args;
        va_start(args, signature);
        result = env->CallObjectMethodV(object, method, args);
        va_end(args);
        if (clearJniException(env, "callObjectMethodByName", nullptr, name)) {
            result = nullptr;
        }
    }
    dropLocal(env, cls);
    return result;
}

jlong callLongMethodByName(jobject object, const char* name, const char* signature, ...) {
    JNIEnv* env = getJniEnv();
    if (env == nullptr || object == nullptr || !checkSignature("callLongMethodByName", name, signature, 'J')) {
        return 0;
    }
    jclass cls;
    jlong result = 0;
    jmethodID method = instanceMethod(env, "callLongMethodByName", object, name, signature, &cls);
    if (method != nullptr) {
        va_list args;
        va_start(args, signature);
        result = env->CallLongMethodV(object, method, args);
        va_end(args);
        if (clearJniException(env, "callLongMethodByName", nullptr, name)) {
            result = 0;
        }
    }
    dropLocal(env, cls);
    return result;
}

bool callBooleanMethodByName(jobject object, const char* name, const char* signature, ...) {
    JNIEnv* env = getJniEnv();
    if (env == nullptr || object == nullptr || !checkSignature("callBooleanMethodByName", name, signature, 'Z')) {
        return false;
    }
    jclass cls;
    bool result = false;
    jmethodID method = instanceMethod(env, "callBooleanMethodByName", object, name, signature, &cls);
    if (method != nullptr) {
        va_list args;
        va_start(args, signature);
        result = env->CallBooleanMethodV(object, method, args) != JNI_FALSE;
        va_end(args);
        if (clearJniException(env, "callBooleanMethodByName", nullptr, name)) {
            result = false;
        }
    }
    dropLocal(env, cls);
    return result;
}

bool callStringMethodByName(String* out, jobject object, const char* name, const char* signature, ...) {
    JNIEnv* env = getJniEnv();
    if (env == nullptr || object == nullptr || !checkSignature("callStringMethodByName", name, signature, 'L')) {
        return false;
    }
    jclass cls;
    bool called = false;
    jmethodID method = instanceMethod(env, "callStringMethodByName", object, name, signature, &cls);
    if (method != nullptr) {
        va_list args;
        va_start(args, signature);
        jobject result = env->CallObjectMethodV(object, method, args);
        va_end(args);
        if (!clearJniException(env, "callStringMethodByName", nullptr, name)) {
            called = true;
            takeStringResult(env, result, out);
        }
    }
    dropLocal(env, cls);
    return called;
}

// Static calls

jobject callStaticObjectMethodByName(const char* className, const char* name, const char* signature, ...) {
    JNIEnv* env = getJniEnv();
    if (env == nullptr || !checkSignature("callStaticObjectMethodByName", name, signature, 'L')) {
        return nullptr;
    }
    jclass cls;
    jobject result = nullptr;
    jmethodID method = staticMethod(env, "callStaticObjectMethodByName", className, name, signature, &cls);
    if (method != nullptr) {
        va_list args;
        va_start(args, signature);
        result = env->CallStaticObjectMethodV(cls, method, args);
        va_end(args);
        if (clearJniException(env, "callStaticObjectMethodByName", className, name)) {
            result = nullptr;
        }
    }
    dropLocal(env, cls);
    return result;
}

bool callStaticStringMethodByName(String* out, const char* className, const char* name, const char* signature,
                                  ...) {
    JNIEnv* env = getJniEnv();
    if (env == nullptr || !checkSignature("callStaticStringMethodByName", name, signature, 'L')) {
        return false;
    }
    jclass cls;
    bool called = false;
    jmethodID method = staticMethod(env, "callStaticStringMethodByName", className, name, signature, &cls);
    if (method != nullptr) {
        va_list args;
        va_start(args, signature);
        jobject result = env->CallStaticObjectMethodV(cls, method, args);
        va_end(args);
        if (!clearJniException(env, "callStaticStringMethodByName", className, name)) {
            called = true;
            takeStringResult(env, result, out);
        }
    }
    dropLocal(env, cls);
    return called;
}

void callStaticVoidMethodByName(const char* className, const char* name, const char* signature, ...) {
    JNIEnv* env = getJniEnv();
    if (env == nullptr || !checkSignature("callStaticVoidMethodByName", name, signature, 'V')) {
        return;
    }
    jclass cls;
    jmethodID method = staticMethod(env, "callStaticVoidMethodByName", className, name, signature, &cls);
    if (method != nullptr) {
        va_list args;
        va_start(args, signature);
        env->CallStaticVoidMethodV(cls, method, args);
        va_end(args);
        clearJniException(env, "callStaticVoidMethodByName", className, name);
    }
    dropLocal(env, cls);
}

bool callStaticBooleanMethodByName(const char* className, const char* name, const char* signature, ...) {
    JNIEnv* env = getJniEnv();
    if (env == nullptr || !checkSignature("callStaticBooleanMethodByName", name, signature, 'Z')) {
        return false;
    }
    jclass cls;
    bool result = false;
    jmethodID method = staticMethod(env, "callStaticBooleanMethodByName", className, name, signature, &cls);
    if (method != nullptr) {
        va_list args;
        va_start(args, signature);
        result = env->CallStaticBooleanMethodV(cls, method, args) != JNI_FALSE;
        va_end(args);
        if (clearJniException(env, "callStaticBooleanMethodByName", className, name)) {
            result = false;
        }
    }
    dropLocal(env, cls);
    return result;
}

f32 callStaticFloatMethodByName(const char* className, const char* name, const char* signature, ...) {
    JNIEnv* env = getJniEnv();
    if (env == nullptr || !checkSignature("callStaticFloatMethodByName", name, signature, 'F')) {
        return 0.0f;
    }
    jclass cls;
    f32 result = 0.0f;
    jmethodID method = staticMethod(env, "callStaticFloatMethodByName", className, name, signature, &cls);
    if (method != nullptr) {
        va_list args;
        va_start(args, signature);
        result = env->CallStaticFloatMethodV(cls, method, args);
        va_end(args);
        if (clearJniException(env, "callStaticFloatMethodByName", className, name)) {
            result = 0.0f;
        }
    }
    dropLocal(env, cls);
    return result;
}

jobject getStaticObjectFieldByName(const char* className, const char* name, const char* signature) {
    JNIEnv* env = getJniEnv();
    if (env == nullptr || name == nullptr || signature == nullptr ||
        (signature[0] != 'L' && signature[0] != '[')) {
        return nullptr;
    }
    jclass cls = findClass(env, "getStaticObjectFieldByName", className);
    if (cls == nullptr) {
        return nullptr;
    }
    jobject result = nullptr;
    jfieldID field = env->GetStaticFieldID(cls, name, signature);
    if (!clearJniException(env, "getStaticObjectFieldByName", className, name) && field != nullptr) {
        result = env->GetStaticObjectField(cls, field);
        if (clearJniException(env, "getStaticObjectFieldByName", className, name)) {
            result = nullptr;
        }
    }
    dropLocal(env, cls);
    return result;
}

} // namespace kelvo
