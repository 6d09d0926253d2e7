#pragma once
// The process-wide JNI state that every Java bridge shares (the JavaVM, the
// host context, each thread's JNIEnv) and the small helpers that call Java
// methods by class name, method name and signature.
//
// The helpers look everything up on every call and keep no state, so any
// thread that getJniEnv can attach may use them. After every lookup and every
// call they check for a pending Java exception; one is logged as a warning
// naming the class and member, cleared, and the helper gives its "missing"
// answer. Every local reference a helper makes is deleted before it returns,
// except the object it hands back (the caller deletes that one).
//
// Text crosses the boundary as standard UTF-8 on the engine side. JNI's UTF
// calls take modified UTF-8, which differs for U+0000 and above U+FFFF, so
// text that is not plain ASCII goes through UTF-16. Invalid UTF-8 and
// unpaired surrogates become U+FFFD.

#include "engine/core/string.h"
#include "engine/core/types.h"

#include <jni.h>

namespace kelvo {

// The JavaVM. Kept until the process ends, or until the device probe clears
// it (null); the engine's shutdown keeps it.
void setJavaVm(JavaVM* vm);
JavaVM* getJavaVm();

// The host's context object. Setting makes a global reference of its own to
// context (the caller keeps, and deletes, the reference it passed) and deletes
// the one held before; null clears and deletes its own. Without a VM or an
// environment nothing is held.
void setHostContext(jobject context);
void clearHostContext();
// The held global reference, or null.
jobject getHostContext();

// Creates, once per process, the thread-local key that holds the environment
// of each thread the engine attached; its destructor detaches the thread when
// it ends. getJniEnv creates it on first use too.
void createJniEnvKey();

// The calling thread's environment, asked for at JNI version 1.6. A Java
// thread (or one attached by someone else) gets its environment as it stands;
// an engine thread is attached once (no name, no group) and stored in the
// key. Null without a VM or when attaching fails.
JNIEnv* getJniEnv();

// For threads that detach by hand before they end (the prepare thread, the
// device probe): detaches the calling thread when the engine attached it, and
// clears the stored environment. A thread the engine did not attach is left
// alone.
void detachJniEnv();

// The small string wrappers over the calling thread's environment. The text
// that getUtfChars gives is standard UTF-8, valid until releaseUtfChars.
// Without an environment: null, null, nothing. A null text is "".
jstring newUtfString(const char* text);
const char* getUtfChars(jstring string);
void releaseUtfChars(jstring string, const char* chars);

// A new local string from text ("" for null) stored in *out (when out is not
// null); also the answer. Null without an environment.
jstring newJavaString(jstring* out, const char* text);
// Deletes *ref when there is an environment and *ref is not null, then sets
// *ref to null.
void deleteLocalRef(jobject* ref);
void deleteLocalRef(jstring* ref);

// The call-by-name family. Signatures are JNI method signatures; the return
// type in the signature must match the helper. Missing answers: nothing, null,
// 0, false, 0.0f. The returned objects are local references of the caller.
void callVoidMethodByName(jobject object, const char* name, const char* signature, ...);
jobject callObjectMethodByName(jobject object, const char* name, const char* signature, ...);
jlong callLongMethodByName(jobject object, const char* name, const char* signature, ...);
bool callBooleanMethodByName(jobject object, const char* name, const char* signature, ...);
// True when the method was called (also when it returned null: out is then
// unchanged); false with out unchanged when something was missing or the
// method threw.
bool callStringMethodByName(String* out, jobject object, const char* name, const char* signature, ...);

jobject callStaticObjectMethodByName(const char* className, const char* name, const char* signature, ...);
bool callStaticStringMethodByName(String* out, const char* className, const char* name, const char* signature,
                                  ...);
void callStaticVoidMethodByName(const char* className, const char* name, const char* signature, ...);
bool callStaticBooleanMethodByName(const char* className, const char* name, const char* signature, ...);
f32 callStaticFloatMethodByName(const char* className, const char* name, const char* signature, ...);
// Attaches the thread like getJniEnv when needed. Null when missing.
jobject getStaticObjectFieldByName(const char* className, const char* name, const char* signature);

// Conversions used by the wrappers, over a given environment. The first gives
// null (with a pending exception cleared) when the string cannot be made. The
// second copies a Java string's text into out; false, out unchanged, for a
// null string or a failed read.
jstring makeJavaString(JNIEnv* env, const char* text);
bool readJavaString(JNIEnv* env, jstring string, String* out);

// True when an exception was pending: it is logged with what, className and
// member (any of them null) and cleared.
bool clearJniException(JNIEnv* env, const char* what, const char* className, const char* member);

// UTF-8 <-> UTF-16, both ways replacing what is invalid with U+FFFD. out
// must hold utf16ToUtf8Capacity / utf8ToUtf16Capacity units; the result is the
// number of units written (no terminator).
u32 utf8ToUtf16Capacity(u32 utf8Bytes);
u32 utf8ToUtf16(const char* in, u32 length, u16* out);
u32 utf16ToUtf8Capacity(u32 utf16Units);
u32 utf16ToUtf8(const u16* in, u32 length, char* out);

} // namespace kelvo
