#pragma once
// The engine's diagnostics: four printf-style printers that write to the
// Android log under the tag "KELVO" and count their lines, an assertion
// report that lets execution go on, and the file "log.txt" in the working
// directory, which gets one line when it is opened and a summary of the
// counts when it is closed. Any thread may log.
//
// The printers write the text they are given. Outside text (paths, host or
// story text) is always a "%s" argument, never the format.

#include "engine/core/types.h"

#define KELVO_PRINTF(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

namespace kelvo {

// Android log priorities of the printers.
constexpr int kLogPriorityMessage = 3;
constexpr int kLogPriorityWarning = 5;
constexpr int kLogPriorityError = 6;

// Longest text a printer writes; longer texts are cut.
constexpr u32 kLogLineMax = 4094;

void logMessage(const char* fmt, ...) KELVO_PRINTF(1, 2);
void logWarning(const char* fmt, ...) KELVO_PRINTF(1, 2);
void logError(const char* fmt, ...) KELVO_PRINTF(1, 2);
// The script's fatal report: printed and counted as an error, and sets the
// error-seen flag. Callers pass stop false; nothing here ends the process.
// (One form only: a second logFatal(fmt, ...) would make logFatal("%s", text)
// ambiguous.)
void logFatal(bool stop, const char* fmt, ...) KELVO_PRINTF(2, 3);

// True once a fatal report was logged in this process.
bool logErrorSeen();

// Lines printed since the library was loaded (assertion banners count as
// errors); read under the log's lock.
struct LogCounts {
    u32 errors = 0;
    u32 warnings = 0;
    u32 messages = 0;
};
LogCounts logCounts();

// Reports a failed assertion: a banner (with the message when fmt is not
// empty; a null fmt reads as "") and a closing line, two errors in all, with
// debugBreak between them. Returns normally.
void assertFailed(const char* expression, const char* file, i32 line, const char* fmt, ...) KELVO_PRINTF(4, 5);

// Called by assertFailed; does nothing (a place for a debugger breakpoint).
void debugBreak();

// Opens "log.txt" in the working directory ("w", truncating) and writes the
// opening line. Does nothing when it was opened before and not closed since,
// also when that open failed (there is no second attempt).
void logOpen();
// The same at path, for programs that must not write into their working
// directory (a fuzz target); a later logOpen then does nothing.
void logOpenAt(const char* path);
// Writes the exit line with the three counts when the file is open, then
// forgets it.
void logClose();

// "hh:mm:ss:mmm" of a monotonic-clock reading in nanoseconds, the hours
// taken modulo 100. out holds at least 16 bytes.
void formatLogTime(u64 nanoseconds, char* out, u32 size);
// The same of the clock now, in a buffer of the calling thread that stays
// valid until that thread's next call.
const char* logTimeText();

enum class LogPrefix { message, warning, fatal };

// "[MSG][ time ][ base name of file : line ]: " ("[WRN]", "[DIE]" for the
// others) into out; returns out.
const char* formatLogPrefix(char* out, u32 size, LogPrefix kind, const char* timeText, const char* file, i32 line);
// The same with the time now, in a buffer of the calling thread that stays
// valid until that thread's next call.
const char* logPrefix(LogPrefix kind, const char* file, i32 line);

} // namespace kelvo

// Printers with the source position in front; fmt must be a string literal.
#define KELVO_LOG_MSG(fmt, ...) \
    ::kelvo::logMessage("%s" fmt, ::kelvo::logPrefix(::kelvo::LogPrefix::message, __FILE__, __LINE__) __VA_OPT__(, ) __VA_ARGS__)
#define KELVO_LOG_WRN(fmt, ...) \
    ::kelvo::logWarning("%s" fmt, ::kelvo::logPrefix(::kelvo::LogPrefix::warning, __FILE__, __LINE__) __VA_OPT__(, ) __VA_ARGS__)
#define KELVO_LOG_DIE(fmt, ...) \
    ::kelvo::logFatal(false, "%s" fmt, ::kelvo::logPrefix(::kelvo::LogPrefix::fatal, __FILE__, __LINE__) __VA_OPT__(, ) __VA_ARGS__)

// Reports a failed condition and goes on. The optional message is a string
// literal format with its arguments: KELVO_ASSERT(n > 0, "n = %u", n).
#define KELVO_ASSERT(expr, ...)                                                   \
    do {                                                                          \
        if (!(expr)) {                                                            \
            ::kelvo::assertFailed(#expr, __FILE__, __LINE__, "" __VA_ARGS__);     \
        }                                                                         \
    } while (0)
