#pragma once
// The Android log as the engine uses it, for Linux: every line goes to
// standard error as "TAG: text". Tests can install a capture hook that
// receives each line with its priority instead.

#ifdef __cplusplus
extern "C" {
#endif

// The priorities the engine writes with.
enum {
    ANDROID_LOG_DEBUG = 3,
    ANDROID_LOG_WARN = 5,
    ANDROID_LOG_ERROR = 6,
};

// Writes text as one line under tag; a newline is added when the text has
// none at its end. A null tag or text reads as "". Returns 1. Thread-safe.
int __android_log_write(int prio, const char* tag, const char* text);

// Formats like printf, then writes the result as __android_log_write does.
int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
} // extern "C"

namespace kelvo {

// Receives every log line in place of standard error. The text is the one
// given, without an added newline. Called with the log layer's lock held, so
// lines arrive one at a time and in order; a hook must not log itself.
using AndroidLogHook = void (*)(void* user, int prio, const char* tag, const char* text);

// Installs hook (null restores standard error). Returns once no line is being
// delivered to the previous hook.
void setAndroidLogHook(AndroidLogHook hook, void* user);

} // namespace kelvo
#endif
