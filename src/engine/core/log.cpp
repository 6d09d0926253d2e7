/*
 * Formats printf-style reports into one shared line buffer, writes them to the Android log and
 * counts them by kind. The message, warning, error and fatal printers collect their arguments and
 * meet in print, which holds the state's lock from formatting to counting, so lines from different
 * threads do not mix. Failed assertions build their text first and then go through logError. The
 * log file is separate from this path: it gets text only on opening and on closing, the latter
 * with the running counts.
 */
#include "engine/core/log.h"

#include "engine/core/string.h"
#include "engine/core/thread.h"
#include "engine/core/timer.h"
#include "platform/linux/android_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace kelvo {
namespace {

const char* const kTag = "KELVO";
const char* const kFileName = "log.txt";

struct LogState {
    Mutex lock;
    // print passes kLogLineMax + 1 as the size, terminator included, so one byte stays spare.
    char line[kLogLineMax + 2]; // guarded by lock
    u32 errors = 0;             // guarded by lock
    u32 warnings = 0;           // guarded by lock
    u32 messages = 0;           // guarded by lock
    FILE* file = nullptr;       // guarded by lock
    bool fileTried = false;     // guarded by lock: logOpen ran, logClose not yet
    // Atomic because logErrorSeen reads it without taking the lock.
    std::atomic<bool> errorSeen{false};
};

// Built on first use, from whichever thread logs first, and never destroyed:
// static destructors elsewhere may still log at exit.
LogState& state() {
    // The initialiser of a local static runs once even when threads race here, so the mutex is
    // initialised before any caller can lock it.
    static LogState* s = [] {
        LogState* created = new LogState();
        created->lock.init(false);
        return created;
    }();
    return *s;
}

// counter selects the LogState field to raise, so the increment happens under the same lock as the
// write. A null fmt or a failed format still writes an empty line and is counted.
void print(int priority, u32 LogState::*counter, const char* fmt, va_list args) KELVO_PRINTF(3, 0);

void print(int priority, u32 LogState::*counter, const char* fmt, va_list args) {
    LogState& s = state();
    MutexLock hold(s.lock);
    s.line[0] = 0;
    if (fmt != nullptr && std::vsnprintf(s.line, kLogLineMax + 1, fmt, args) < 0) {
        s.line[0] = 0;
    }
    // Written as text: what was formatted is never a format again.
    __android_log_write(priority, kTag, s.line);
    ++(s.*counter);
}

const char* const kStars = "*********************************************\n";

} // namespace

void logMessage(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    print(kLogPriorityMessage, &LogState::messages, fmt, args);
    va_end(args);
}

void logWarning(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    print(kLogPriorityWarning, &LogState::warnings, fmt, args);
    va_end(args);
}

void logError(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    print(kLogPriorityError, &LogState::errors, fmt, args);
    va_end(args);
}

void logFatal(bool stop, const char* fmt, ...) {
    (void)stop;
    va_list args;
    va_start(args, fmt);
    print(kLogPriorityError, &LogState::errors, fmt, args);
    va_end(args);
    state().errorSeen.store(true);
}

bool logErrorSeen() {
    return state().errorSeen.load();
}

LogCounts logCounts() {
    LogState& s = state();
    MutexLock hold(s.lock);
    // One lock covers the three reads, so the counts belong to the same moment.
    LogCounts counts;
    counts.errors = s.errors;
    counts.warnings = s.warnings;
    counts.messages = s.messages;
    return counts;
}

void debugBreak() {}

void assertFailed(const char* expression, const char* file, i32 line, const char* fmt, ...) {
    if (fmt == nullptr) {
        fmt = "";
    }
    if (expression == nullptr) {
        expression = "";
    }
    const char* base = file != nullptr ? pathBaseName(file) : "";
    // The message is formatted outside the log's lock, into a block of
    // exactly its size.
    va_list args;
    va_start(args, fmt);
    i32 length = formattedLength(fmt, args);
    // A negative length or an empty text gets one byte, enough for the terminator. When malloc
    // fails the banner is still printed, with an empty message.
    char* message = static_cast<char*>(std::malloc(length > 0 ? static_cast<size_t>(length) + 1 : 1));
    if (message != nullptr) {
        message[0] = 0;
        if (length > 0) {
            std::vsnprintf(message, static_cast<size_t>(length) + 1, fmt, args);
        }
    }
    va_end(args);

    const char* time = logTimeText();
    // KELVO_ASSERT without a message passes an empty format, which picks the shorter banner.
    if (fmt[0] != 0) {
        logError("\n\n\n*********************************************\n"
                 "[ %s ] KELVO: Assert Failed!: filename: %s line: %d Expr( %s ) : '%s'.\n"
                 "*********************************************\n",
                 time, base, line, expression, message != nullptr ? message : "");
    } else {
        logError("\n\n\n*********************************************\n"
                 "[ %s ] KELVO:Assert Failed!: filename: %s line: %d Expr( %s )\n"
                 "*********************************************\n",
                 time, base, line, expression);
    }
    debugBreak();
    logError("%s", kStars);
    std::free(message);
}

void logOpen() { logOpenAt(kFileName); }

void logOpenAt(const char* path) {
    LogState& s = state();
    MutexLock hold(s.lock);
    if (s.fileTried) {
        return;
    }
    // Set before fopen, so a failed open also blocks further attempts until logClose.
    s.fileTried = true;
    s.file = std::fopen(path, "w");
    if (s.file != nullptr) {
        std::fprintf(s.file, "[ %s ]\n", logTimeText());
        // Flushed at once, so the opening line leaves the stdio buffer even if logClose never
        // runs.
        std::fflush(s.file);
    }
}

void logClose() {
    LogState& s = state();
    MutexLock hold(s.lock);
    if (s.file != nullptr) {
        // The counters are not reset here, so after a reopen the next exit line still includes the
        // earlier lines.
        std::fprintf(s.file, "[ %s ][ EXIT ]: %d Error(s), %d Warning(s), and %d Message(s).\n", logTimeText(),
                     static_cast<int>(s.errors), static_cast<int>(s.warnings), static_cast<int>(s.messages));
        std::fclose(s.file);
        s.file = nullptr;
    }
    s.fileTried = false;
}

void formatLogTime(u64 nanoseconds, char* out, u32 size) {
    if (out == nullptr || size == 0) {
        return;
    }
    // For example 3723004000000 ns is 3723004 ms: 1 hour, 62 minutes modulo 60 = 2, 3723 seconds
    // modulo 60 = 3, and 4 ms, giving 01:02:03:004.
    u64 ms = nanoseconds / 1000000u;
    std::snprintf(out, size, "%02u:%02u:%02u:%03u", static_cast<unsigned>((ms / 3600000u) % 100u),
                  static_cast<unsigned>((ms / 60000u) % 60u), static_cast<unsigned>((ms / 1000u) % 60u),
                  static_cast<unsigned>(ms % 1000u));
}

const char* logTimeText() {
    thread_local char text[32];
    formatLogTime(clockNanoseconds(), text, sizeof(text));
    return text;
}

const char* formatLogPrefix(char* out, u32 size, LogPrefix kind, const char* timeText, const char* file, i32 line) {
    if (out == nullptr || size == 0) {
        return out;
    }
    const char* tag = kind == LogPrefix::message ? "MSG" : kind == LogPrefix::warning ? "WRN" : "DIE";
    const char* base = file != nullptr ? pathBaseName(file) : "";
    std::snprintf(out, size, "[%s][ %s ][ %s : %d ]: ", tag, timeText != nullptr ? timeText : "", base, line);
    return out;
}

const char* logPrefix(LogPrefix kind, const char* file, i32 line) {
    thread_local char text[512];
    // A local buffer, so a pointer the caller still holds from logTimeText keeps its text.
    char time[32];
    formatLogTime(clockNanoseconds(), time, sizeof(time));
    return formatLogPrefix(text, sizeof(text), kind, time, file, line);
}

} // namespace kelvo
