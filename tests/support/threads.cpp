/*
 * Looks at the process's own threads through /proc. liveThreads takes a snapshot of names, states
 * and CPU time, the name and sleep queries search a fresh snapshot on each call, and
 * waitUntilAsleep repeats such a query until it holds or time runs out.
 */
#include "support/threads.h"

#include "support/wait.h"

#include <dirent.h>
#include <pthread.h>

#include <fstream>
#include <sstream>

namespace kelvo::test {

std::vector<ThreadInfo> liveThreads() {
    std::vector<ThreadInfo> threads;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return threads;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        ThreadInfo info;
        std::ifstream comm(base + "/comm");
        if (!std::getline(comm, info.name)) {
            continue; // it ended while we looked
        }
        std::ifstream stat(base + "/stat");
        std::string line;
        // If this read fails the thread is still listed, with state '?' and 0 ticks.
        std::getline(stat, line);
        // The name may hold blanks and parentheses: the fields start after the last ')'.
        const size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 <= line.size()) {
            // close + 2 skips the parenthesis and the blank after it, so the first field read is
            // number 3.
            std::istringstream fields(line.substr(close + 2));
            std::string field;
            // Field 3 is the state; utime and stime are 14 and 15.
            for (int i = 3; i <= 15 && fields >> field; ++i) {
                if (i == 3 && !field.empty()) {
                    info.state = field[0];
                } else if (i == 14 || i == 15) {
                    // User and system time add up: fields of 120 and 30 give 150 ticks.
                    info.cpuTicks += std::stol(field);
                }
            }
        }
        threads.push_back(info);
    }
    closedir(dir);
    return threads;
}

int countThreadsNamed(const std::string& name) {
    int n = 0;
    for (const ThreadInfo& t : liveThreads()) {
        n += t.name == name ? 1 : 0;
    }
    return n;
}

std::string currentThreadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Linux refuses a name longer than 15 characters and leaves the old one, hence the cut. Searches
// compare whole names, so look for the shortened form.
void nameCurrentThread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

bool threadAsleep(const std::string& name) {
    for (const ThreadInfo& t : liveThreads()) {
        if (t.name == name && t.state == 'S') {
            return true;
        }
    }
    return false;
}

bool waitUntilAsleep(const std::string& name, double seconds) {
    return pollUntil([&] { return threadAsleep(name); }, seconds);
}

} // namespace kelvo::test
