#pragma once
// The subtitles bridge: one call each on the host's Java singleton
// "com/nuvrel/android/kelvo/common/SubtitlesManager" (fetched with its
// getInstance at every call). A sound that a script adds, plays, pauses,
// stops, seeks or loops drives a subtitle track of the same name; the player
// polls the Java side once a frame. Absent names are sent as "".
//
// Render thread only.

#include "engine/core/string.h"
#include "engine/core/types.h"

namespace kelvo {

// The one-cue track "WEBVTT\n\n 00:00.000 --> 05:00.000 \nPlaying: <name>",
// also given back in out (when not null).
void subtitlesAdd(const char* name, String* out);
void subtitlesRemove(const char* name);
void subtitlesPause(const char* name);
void subtitlesStop(const char* name);
void subtitlesSeek(const char* name, u32 position);
void subtitlesLoop(const char* name, bool loop);
// Sends the main timer's total microseconds.
void subtitlesPlay(const char* name);
// Lowers countdown by the main timer's step; at 0 or below asks Java, whose
// answer (its low 32 bits) is the delay to the next poll, in microseconds.
void subtitlesPoll(i64* countdown);

} // namespace kelvo
