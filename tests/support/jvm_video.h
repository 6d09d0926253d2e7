#pragma once
// The recording Java stand-ins of the video player and the subtitles
// manager, as tests read and reset them (raw JNI on the calling thread; a
// Java exception fails the test).

#include <string>
#include <vector>

namespace kelvo::test {

// Each call recorded since the last clear, "name arg arg ...", in order.
std::vector<std::string> videoPlayerCalls();
// The calls, the position, and the texture (whose GL context may be gone).
void clearVideoPlayer();
// The calls that start with prefix.
std::vector<std::string> videoPlayerCallsStarting(const std::string& prefix);

std::vector<std::string> subtitlesCalls();
// The calls, and the update answer back to 250000.
void clearSubtitles();
void setSubtitlesUpdateDelay(long long microseconds);

} // namespace kelvo::test
