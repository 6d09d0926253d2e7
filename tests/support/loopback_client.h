#pragma once
// A plain POSIX client on 127.0.0.1 for socket tests: connect, read with a
// bounded wait, and see the end of file a peer's close gives.

#include <arpa/inet.h>
#include <dirent.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::test {

class LoopbackClient {
public:
    LoopbackClient() = default;
    ~LoopbackClient() { close(); }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool connect(int port) {
        close();
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) {
            return false;
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(m_fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    }
    void close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    // Reads until want bytes arrived, the peer closed or seconds passed;
    // the bytes read.
    std::vector<uint8_t> read(size_t want, double seconds = 10.0) {
        std::vector<uint8_t> out;
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (out.size() < want && std::chrono::steady_clock::now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) {
                continue;
            }
            uint8_t buf[512];
            size_t room = want - out.size() < sizeof buf ? want - out.size() : sizeof buf;
            ssize_t n = ::recv(m_fd, buf, room, 0);
            if (n <= 0) {
                m_eof = n == 0;
                break;
            }
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
    // True once a read sees the end of file within seconds (bytes before it
    // are skipped).
    bool waitForEof(double seconds = 10.0) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) {
                continue;
            }
            uint8_t buf[512];
            ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n == 0) {
                return true;
            }
            if (n < 0 && errno != EINTR && errno != EAGAIN) {
                return true; // reset: gone as well
            }
        }
        return false;
    }
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
    bool m_eof = false;
};

// Polls condition every millisecond for at most seconds.
inline bool pollUntil(const std::function<bool()>& condition, double seconds = 10.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A probe bind on 127.0.0.1: whether port is free now.
inline bool portIsFree(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return free;
}

// Threads of this process named name (-1 when /proc cannot be read).
inline int threadsNamed(const char* name) {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return -1;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string text;
        std::getline(comm, text);
        count += text == name ? 1 : 0;
    }
    closedir(dir);
    return count;
}

} // namespace kelvo::test
