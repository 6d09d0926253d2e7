/*
 * Lets native code call Java methods by name and exchange strings with Java. Each call helper
 * hands its arguments to callInstance() or callStatic(), which get the thread's environment, check
 * the signature, look up the class and method, make the call and clear any exception. getJniEnv()
 * attaches a thread on demand and leaves a mark under a pthread key, so that the thread is
 * detached when it exits. Strings pass through UTF-16 with converters written here. setJavaVm()
 * has to come first: until then no environment is available and the helpers return their zero
 * values.
 */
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
// A global reference owned here; setHostContext() deletes it when it puts another in its place.
std::atomic<jobject> g_hostContext{nullptr};

pthread_once_t g_envKeyOnce = PTHREAD_ONCE_INIT;
pthread_key_t g_envKey;
// Written inside pthread_once and read only after createJniEnvKey(), which orders the two without
// a lock.
bool g_envKeyMade = false;

// Runs at the exit of a thread whose slot is not null, which means one that getJniEnv() attached.
// Threads that Java started, or that other code attached, store nothing here and are left alone.
// Android's runtime aborts the process when a thread exits while still attached.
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

// A non-null result marks a thread that getJniEnv() attached; the pointer itself is not used for
// calls.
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

// For characters 1 to 0x7F, UTF-8 and the modified UTF-8 that NewStringUTF expects are the same
// bytes, so such text needs no conversion.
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
    // In "(I)Ljava/lang/String;" the character after the last ')' is 'L'. When nothing follows the
    // ')', c is 0 and matches no kind, so close[2] is not read.
    const char* close = signature != nullptr ? std::strrchr(signature, ')') : nullptr;
    if (close == nullptr) {
        return false;
    }
    char c = close[1];
    if (kind == 'L') {
        // Arrays are objects too, so '[' fits the object helpers.
        return c == 'L' || c == '[';
    }
    // A primitive return type is one character and must end the signature: "()V" fits, "()VX" does
    // not.
    return c == kind && close[2] == 0;
}

// The JNI call function must match the method's return type. A lookup of "()I" could succeed and
// then be called as if it returned a long, so the mismatch is refused before the lookup.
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
    // A missing method raises NoSuchMethodError, which is cleared below. *cls stays set in that
    // case, so the caller has to delete it even when the method is null.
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
    // FindClass takes names with slashes, such as "java/lang/String". On a thread attached from
    // native code it searches through the system class loader, which does not know the
    // application's own classes; the lookup then ends in a cleared exception and null.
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
    // Without an environment no global reference can be made or deleted, so the stored context
    // stays as it is, even when clearing.
    JNIEnv* env = getJniEnv();
    if (env == nullptr) {
        return;
    }
    jobject mine = nullptr;
    if (context != nullptr) {
        // The caller's reference may be a local one, valid only on its thread and until its native
        // method returns. The global reference outlives both limits.
        mine = env->NewGlobalRef(context);
        if (clearJniException(env, "setHostContext", nullptr, nullptr)) {
            mine = nullptr;
        }
    }
    // The exchange gives each old reference to exactly one caller, so two threads setting the
    // context at once cannot delete the same one twice.
    jobject old = g_hostContext.exchange(mine, std::memory_order_acq_rel);
    if (old != nullptr) {
        env->DeleteGlobalRef(old);
    }
}

void clearHostContext() { setHostContext(nullptr); }

// The reference is lent, not given: callers must not delete it, and the next setHostContext() or
// clearHostContext() ends its life.
jobject getHostContext() { return g_hostContext.load(std::memory_order_acquire); }

void createJniEnvKey() { pthread_once(&g_envKeyOnce, makeEnvKey); }

JNIEnv* getJniEnv() {
    JavaVM* vm = getJavaVm();
    if (vm == nullptr) {
        return nullptr;
    }
    JNIEnv* env = nullptr;
    // A thread that is already attached gets its environment here, and nothing is stored, so
    // neither detachJniEnv() nor the thread's exit will detach it on our behalf.
    jint got = vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6);
    if (got == JNI_OK) {
        return env;
    }
    // Only a detached thread can be helped by attaching; any other result, such as an unsupported
    // version, ends in null.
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
    // Marks the attachment as ours. It needs to follow a successful attach, because the mark is
    // what later causes the detach.
    storeEnv(env);
    return env;
}

// Detaches only a thread that carries our mark. Environment pointers and local references the
// thread got earlier are invalid afterwards; a later getJniEnv() attaches it again.
void detachJniEnv() {
    JavaVM* vm = getJavaVm();
    if (storedEnv() == nullptr) {
        return;
    }
    // Empties the slot first, so the key's destructor does not detach a second time at thread
    // exit.
    storeEnv(nullptr);
    if (vm != nullptr) {
        vm->DetachCurrentThread();
    }
}

// Strings

u32 utf8ToUtf16Capacity(u32 utf8Bytes) { return utf8Bytes; }

// Writes no terminator and returns the number of units. Sequences of one to three bytes give one
// unit, four bytes give two, and a broken sequence gives one for at least one byte, so out never
// needs more units than there are input bytes.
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
        // 0xC0 and 0xC1 could only begin overlong forms, and 0xF5 upwards would exceed U+10FFFF.
        // These, and continuation bytes without a lead, fall to the last branch and become one
        // U+FFFD each.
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
                // top and highest bound what the remaining bytes can still produce. E2 82 gives c
                // = 0x82, so the range is 0x2080 to 0x20BF, and AC completes U+20AC. E0 80 can
                // reach only 0x3F, below the minimum 0x800; ED A0 starts at 0xD800, a surrogate;
                // F4 90 starts at 0x110000. All three of these stop here.
                u32 highest = top | ((1u << (6 * (need - 1))) - 1);
                if (highest < min || (top >= 0xD800 && top <= 0xDFFF) || top > 0x10FFFF) {
                    ok = false;
                    break;
                }
            }
        }
        if (!ok) {
            out[n++] = 0xFFFD;
            // j counts the bytes accepted so far, the lead included, and the offending byte is not
            // among them. E2 82 41 therefore gives one U+FFFD for E2 82, and 41 is then read as
            // 'A'.
            i += j;
            continue;
        }
        i += need + 1;
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600: the upper ten bits are 0x3D and the lower ten 0x200, giving
            // the pair D83D DE00.
            c -= 0x10000;
            out[n++] = static_cast<u16>(0xD800 + (c >> 10));
            out[n++] = static_cast<u16>(0xDC00 + (c & 0x3FF));
        } else {
            out[n++] = static_cast<u16>(c);
        }
    }
    return n;
}

// The worst case is a single unit from 0x800 up, which takes three bytes. The terminator is not
// counted, so callers add one for it.
u32 utf16ToUtf8Capacity(u32 utf16Units) { return utf16Units * 3; }

u32 utf16ToUtf8(const u16* in, u32 length, char* out) {
    u32 n = 0;
    for (u32 i = 0; i < length; ++i) {
        u32 c = in[i];
        // D83D DE00 joins to 0x10000 + 0xF400 + 0x200 = 0x1F600, and the extra ++i skips the
        // second half. The i + 1 < length test comes before the reads of in[i + 1], so a high
        // surrogate at the end is not paired with memory past the input.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A surrogate without its partner has no valid UTF-8 form. Only this unit is replaced;
            // the next one is decoded by itself.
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

// Must follow each JNI call that can throw, because most JNI functions may not be called while an
// exception is pending. True means there was one, and the result of the call before it must not be
// used.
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
        // jsize is a signed 32-bit number. As there are never more units than bytes, this limit
        // also keeps count within it.
        if (bytes > 0x7FFFFFFF) {
            return nullptr;
        }
        // NewStringUTF would misread a four-byte sequence, because modified UTF-8 writes such
        // characters as two surrogates of three bytes each. Ordinary UTF-8 is therefore converted
        // here and passed as UTF-16.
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
    // At the limit, 0x2AAAAAAA units need 0x7FFFFFFE bytes plus the terminator, which is
    // 0x7FFFFFFF and still fits a signed 32-bit size.
    if (clearJniException(env, "getUtfChars", nullptr, nullptr) || length < 0 || length > 0x2AAAAAAA) {
        return nullptr;
    }
    u16* units = new u16[length > 0 ? length : 1];
    // Copies the characters into our own block, so there is nothing to release on the Java side.
    // An empty string copies zero units and ends as "".
    env->GetStringRegion(string, 0, length, reinterpret_cast<jchar*>(units));
    if (clearJniException(env, "getUtfChars", nullptr, nullptr)) {
        delete[] units;
        return nullptr;
    }
    char* text = new char[utf16ToUtf8Capacity(static_cast<u32>(length)) + 1];
    u32 bytes = utf16ToUtf8(units, static_cast<u32>(length), text);
    // utf16ToUtf8() does not terminate its output. A U+0000 inside the string becomes a zero byte
    // as well, so readers of the C string stop there.
    text[bytes] = 0;
    delete[] units;
    return text;
}

} // namespace

// The result says whether the string could be read. On false, out keeps its old text; a null out
// is allowed and only tests the string.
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

// The block comes from new[] here and not from the Java VM, so it must go back through
// releaseUtfChars() and not through JNI's own release function.
const char* getUtfChars(jstring string) {
    JNIEnv* env = getJniEnv();
    return env != nullptr ? copyJavaText(env, string) : nullptr;
}

// Needs neither the string nor an environment, so it works on a detached thread and after the
// string's reference is gone. Null is fine for delete[].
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
    // Local references belong to the thread that got them, so this has to run on that thread.
    // Without an environment *ref keeps its value.
    JNIEnv* env = getJniEnv();
    if (env != nullptr) {
        env->DeleteLocalRef(*ref);
        *ref = nullptr;
    }
}

void deleteLocalRef(jstring* ref) {
    // Works on a jobject copy, because a jstring* does not convert to a jobject*. A null ref turns
    // into a null object, for which the other overload returns at once.
    jobject object = ref != nullptr ? *ref : nullptr;
    deleteLocalRef(&object);
    if (ref != nullptr) {
        *ref = static_cast<jstring>(object);
    }
}

namespace {

// The body every call helper shares: checks the signature against kind, looks
// the method up, makes the call through call(env, method, args) and clears
// what it throws. False when nothing was called or the call threw; the
// helper's result is then its zero value.
template <typename Call>
bool callInstance(const char* helper, jobject object, const char* name, const char* signature, char kind,
                  va_list args, Call call) {
    JNIEnv* env = getJniEnv();
    if (env == nullptr || object == nullptr || !checkSignature(helper, name, signature, kind)) {
        return false;
    }
    // Left unset on purpose: instanceMethod() writes null to it before anything can fail, so
    // dropLocal() below sees a proper value.
    jclass cls;
    bool called = false;
    jmethodID method = instanceMethod(env, helper, object, name, signature, &cls);
    if (method != nullptr) {
        // args is used at most once, since reading a va_list moves it on. The public helper that
        // started it also ends it.
        call(env, method, args);
        called = !clearJniException(env, helper, nullptr, name);
    }
    // Runs on failure too. On an attached native thread no return to Java frees local references,
    // so leftovers would pile up until the thread detaches.
    dropLocal(env, cls);
    return called;
}

// The same for a static method; call(env, cls, method, args).
template <typename Call>
bool callStatic(const char* helper, const char* className, const char* name, const char* signature, char kind,
                va_list args, Call call) {
    JNIEnv* env = getJniEnv();
    if (env == nullptr || !checkSignature(helper, name, signature, kind)) {
        return false;
    }
    jclass cls;
    bool called = false;
    // A null or unknown className leaves cls null, and the call is skipped just as for a missing
    // method.
    jmethodID method = staticMethod(env, helper, className, name, signature, &cls);
    if (method != nullptr) {
        call(env, cls, method, args);
        called = !clearJniException(env, helper, className, name);
    }
    dropLocal(env, cls);
    return called;
}

} // namespace

// Instance calls

void callVoidMethodByName(jobject object, const char* name, const char* signature, ...) {
    va_list args;
    // The variable arguments must match the signature in number and width, as nothing checks them.
    // A 'J' parameter needs a jlong, because a plain int would be read with the wrong size; a
    // float arrives as a double, which the V form of the JNI call expects.
    va_start(args, signature);
    callInstance("callVoidMethodByName", object, name, signature, 'V', args,
                 [object](JNIEnv* env, jmethodID method, va_list a) { env->CallVoidMethodV(object, method, a); });
    va_end(args);
}

jobject callObjectMethodByName(jobject object, const char* name, const char* signature, ...) {
    jobject result = nullptr;
    va_list args;
    va_start(args, signature);
    bool called = callInstance("callObjectMethodByName", object, name, signature, 'L', args,
                               [object, &result](JNIEnv* env, jmethodID method, va_list a) {
                                   result = env->CallObjectMethodV(object, method, a);
                               });
    va_end(args);
    // A result from a call that threw is meaningless and is dropped. Null can also be what Java
    // returned, so callers cannot tell the two apart. A non-null result is a local reference that
    // the caller has to delete.
    return called ? result : nullptr;
}

jlong callLongMethodByName(jobject object, const char* name, const char* signature, ...) {
    jlong result = 0;
    va_list args;
    va_start(args, signature);
    bool called = callInstance("callLongMethodByName", object, name, signature, 'J', args,
                               [object, &result](JNIEnv* env, jmethodID method, va_list a) {
                                   result = env->CallLongMethodV(object, method, a);
                               });
    va_end(args);
    return called ? result : 0;
}

bool callBooleanMethodByName(jobject object, const char* name, const char* signature, ...) {
    bool result = false;
    va_list args;
    va_start(args, signature);
    bool called = callInstance("callBooleanMethodByName", object, name, signature, 'Z', args,
                               [object, &result](JNIEnv* env, jmethodID method, va_list a) {
                                   result = env->CallBooleanMethodV(object, method, a) != JNI_FALSE;
                               });
    va_end(args);
    // False covers both a Java false and a call that failed.
    return called && result;
}

bool callStringMethodByName(String* out, jobject object, const char* name, const char* signature, ...) {
    // Carries the environment out of the lambda, so the text can be read after va_end() without a
    // second lookup.
    JNIEnv* callEnv = nullptr;
    jobject result = nullptr;
    va_list args;
    va_start(args, signature);
    bool called = callInstance("callStringMethodByName", object, name, signature, 'L', args,
                               [object, &callEnv, &result](JNIEnv* env, jmethodID method, va_list a) {
                                   callEnv = env;
                                   result = env->CallObjectMethodV(object, method, a);
                               });
    va_end(args);
    if (called) {
        takeStringResult(callEnv, result, out);
    }
    // True only says that the call went through. If Java returned null, out still holds its
    // earlier text, so callers who care should empty it first.
    return called;
}

// Static calls

jobject callStaticObjectMethodByName(const char* className, const char* name, const char* signature, ...) {
    jobject result = nullptr;
    va_list args;
    va_start(args, signature);
    bool called = callStatic("callStaticObjectMethodByName", className, name, signature, 'L', args,
                             [&result](JNIEnv* env, jclass cls, jmethodID method, va_list a) {
                                 result = env->CallStaticObjectMethodV(cls, method, a);
                             });
    va_end(args);
    // As with the instance form, the caller owns the local reference, and null may mean failure or
    // a Java null.
    return called ? result : nullptr;
}

bool callStaticStringMethodByName(String* out, const char* className, const char* name, const char* signature,
                                  ...) {
    JNIEnv* callEnv = nullptr;
    jobject result = nullptr;
    va_list args;
    va_start(args, signature);
    bool called = callStatic("callStaticStringMethodByName", className, name, signature, 'L', args,
                             [&callEnv, &result](JNIEnv* env, jclass cls, jmethodID method, va_list a) {
                                 callEnv = env;
                                 result = env->CallStaticObjectMethodV(cls, method, a);
                             });
    va_end(args);
    if (called) {
        // called implies that the lambda ran, so callEnv is set here.
        takeStringResult(callEnv, result, out);
    }
    return called;
}

void callStaticVoidMethodByName(const char* className, const char* name, const char* signature, ...) {
    va_list args;
    va_start(args, signature);
    callStatic("callStaticVoidMethodByName", className, name, signature, 'V', args,
               [](JNIEnv* env, jclass cls, jmethodID method, va_list a) { env->CallStaticVoidMethodV(cls, method, a); });
    va_end(args);
}

bool callStaticBooleanMethodByName(const char* className, const char* name, const char* signature, ...) {
    bool result = false;
    va_list args;
    va_start(args, signature);
    bool called = callStatic("callStaticBooleanMethodByName", className, name, signature, 'Z', args,
                             [&result](JNIEnv* env, jclass cls, jmethodID method, va_list a) {
                                 result = env->CallStaticBooleanMethodV(cls, method, a) != JNI_FALSE;
                             });
    va_end(args);
    return called && result;
}

f32 callStaticFloatMethodByName(const char* className, const char* name, const char* signature, ...) {
    f32 result = 0.0f;
    va_list args;
    va_start(args, signature);
    bool called = callStatic("callStaticFloatMethodByName", className, name, signature, 'F', args,
                             [&result](JNIEnv* env, jclass cls, jmethodID method, va_list a) {
                                 result = env->CallStaticFloatMethodV(cls, method, a);
                             });
    va_end(args);
    // A failed call looks the same as a Java result of 0.
    return called ? result : 0.0f;
}

jobject getStaticObjectFieldByName(const char* className, const char* name, const char* signature) {
    JNIEnv* env = getJniEnv();
    // A field's signature is just its type, such as "Ljava/lang/String;", with no parentheses, so
    // checkSignature() cannot be used. Primitive types are refused because GetStaticObjectField
    // reads references only.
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
    // The class reference is no longer needed; result is a separate local reference, which passes
    // to the caller.
    dropLocal(env, cls);
    return result;
}

} // namespace kelvo
