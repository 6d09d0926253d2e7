#pragma once
// The threads of this process as the kernel lists them (/proc/self/task):
// how tests see that a named thread started or was joined.

#include <string>
#include <vector>

namespace kelvo::test {

struct ThreadInfo {
    std::string name;
    char state = '?';  // the kernel's: 'R' running, 'S' asleep in a wait, ...
    long cpuTicks = 0; // user + system clock ticks so far
};

// Every live thread of the process, in no particular order.
std::vector<ThreadInfo> liveThreads();
// How many live threads carry this name.
int countThreadsNamed(const std::string& name);
// The name of the calling thread.
std::string currentThreadName();
// Names the calling thread (at most 15 characters), so a test can find it.
void nameCurrentThread(const std::string& name);
// Whether a thread of this name is asleep now.
bool threadAsleep(const std::string& name);
// Waits (bounded) until a thread of this name is asleep: blocked in a wait,
// a lock or a sleep. How a test sees another thread reach its wait.
bool waitUntilAsleep(const std::string& name, double seconds = 20.0);

} // namespace kelvo::test
