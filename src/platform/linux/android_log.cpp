/*
 * Gives Linux the Android log calls: the print call formats its text and passes it to the write
 * call, which hands it to the hook or to standard error. One mutex covers delivery and the
 * installing of a hook, so a line never meets a new hook with the old user pointer.
 */
#include "platform/linux/android_log.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Static initialisation: usable before any constructor has run.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
kelvo::AndroidLogHook g_hook = nullptr;
void* g_hookUser = nullptr;

} // namespace

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
    if (tag == nullptr) {
        tag = "";
    }
    if (text == nullptr) {
        text = "";
    }
    pthread_mutex_lock(&g_lock);
    if (g_hook != nullptr) {
        // Runs under a mutex that is not recursive, so a hook that logged would block on itself.
        g_hook(g_hookUser, prio, tag, text);
    } else {
        size_t length = std::strlen(text);
        const char* newline = (length > 0 && text[length - 1] == '\n') ? "" : "\n";
        // One call per line: stderr is unbuffered, and lines of other
        // processes sharing the terminal should not cut into ours.
        std::fprintf(stderr, "%s: %s%s", tag, text, newline);
    }
    pthread_mutex_unlock(&g_lock);
    return 1;
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    if (fmt == nullptr) {
        return __android_log_write(prio, tag, "");
    }
    char local[1024];
    va_list args;
    va_start(args, fmt);
    int needed = std::vsnprintf(local, sizeof(local), fmt, args);
    va_end(args);
    if (needed < 0) {
        return __android_log_write(prio, tag, "");
    }
    // needed leaves out the terminator: 1023 characters still fit in local, 1024 go to the heap.
    if (static_cast<size_t>(needed) < sizeof(local)) {
        return __android_log_write(prio, tag, local);
    }
    char* heap = static_cast<char*>(std::malloc(static_cast<size_t>(needed) + 1));
    if (heap == nullptr) {
        return __android_log_write(prio, tag, local); // the cut text is better than none
    }
    // The first pass used up args, so the list must be started again before formatting a second
    // time.
    va_start(args, fmt);
    std::vsnprintf(heap, static_cast<size_t>(needed) + 1, fmt, args);
    va_end(args);
    int result = __android_log_write(prio, tag, heap);
    std::free(heap);
    return result;
}

namespace kelvo {

void setAndroidLogHook(AndroidLogHook hook, void* user) {
    pthread_mutex_lock(&g_lock);
    g_hook = hook;
    g_hookUser = user;
    pthread_mutex_unlock(&g_lock);
}

} // namespace kelvo
