/*
 * Drives the POSIX socket calls through two descriptors, a listening one and a peer, where -1
 * stands for none. listen and connect both begin with close, so an object can be set up again at
 * will, while accept adds a peer beside the listening socket. Descriptors are changed in setFd and
 * closeFd under m_fdLock. shutdownAll takes the same lock, so it cannot act on a number that was
 * closed and reused meanwhile.
 */
#include "engine/core/tcp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvo {

namespace {

bool makeNonBlocking(int fd) {
    // The current flags are read first, because F_SETFL replaces the whole set and would drop the
    // others.
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

sockaddr_in makeAddress(u32 address, u16 port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // Stored unconverted: address is already in network byte order, while port arrives in host
    // order and goes through htons.
    sa.sin_addr.s_addr = address;
    return sa;
}

} // namespace

void TcpSocket::setFd(int* field, int fd) {
    std::lock_guard<std::mutex> hold(m_fdLock);
    *field = fd;
}

void TcpSocket::closeFd(int* field) {
    std::lock_guard<std::mutex> hold(m_fdLock);
    // The -1 written below makes a repeated close a no-op, which close relies on when only one
    // socket is open.
    if (*field >= 0) {
        ::shutdown(*field, SHUT_RDWR);
        ::close(*field);
        *field = -1;
    }
}

TcpSocket::TcpSocket() { FD_ZERO(&m_readSet); }

TcpSocket::~TcpSocket() { close(); }

bool TcpSocket::listen(u32 address, u16 port, bool blocking) {
    close();
    setFd(&m_listenFd, ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (m_listenFd < 0) {
        close();
        return false;
    }
    int on = 1;
    sockaddr_in sa = makeAddress(address, port);
    if (setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(m_listenFd, kBacklog) != 0 || (!blocking && !makeNonBlocking(m_listenFd))) {
        close();
        return false;
    }
    FD_ZERO(&m_readSet);
    FD_SET(m_listenFd, &m_readSet);
    return true;
}

bool TcpSocket::hasPendingConnection() {
    if (m_listenFd < 0) {
        return false;
    }
    // select changes the set it is given: work on a copy.
    fd_set ready = m_readSet;
    timeval zero{};
    int n = ::select(m_listenFd + 1, &ready, nullptr, nullptr, &zero);
    return n > 0 && FD_ISSET(m_listenFd, &ready);
}

bool TcpSocket::accept() {
    if (m_listenFd < 0) {
        close();
        return false;
    }
    // On a non-blocking listener this fails when nobody waits, and the failure closes the listener
    // too, so ask hasPendingConnection first.
    int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        close();
        return false;
    }
    // Only the newest peer is kept; the earlier one must not leak.
    closeFd(&m_peerFd);
    setFd(&m_peerFd, fd);
    m_connected = 1;
    return true;
}

bool TcpSocket::connect(u32 address, u16 port, bool blocking) {
    close();
    setFd(&m_peerFd, ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (m_peerFd < 0) {
        close();
        return false;
    }
    sockaddr_in sa = makeAddress(address, port);
    int rc;
    do {
        rc = ::connect(m_peerFd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 || (!blocking && !makeNonBlocking(m_peerFd))) {
        close();
        return false;
    }
    m_connected = 1;
    return true;
}

bool TcpSocket::send(const u8* data, u32 length) {
    if (m_connected == 0 || m_peerFd < 0) {
        return false;
    }
    u32 sent = 0;
    while (sent < length) {
        // A send may take only part of the data. With length 1000 and 600 taken, the next round
        // sends 400 bytes from data + 600. Length 0 skips the loop and succeeds.
        ssize_t n = ::send(m_peerFd, data + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 1) {
            close();
            return false;
        }
        sent += static_cast<u32>(n);
    }
    return true;
}

void TcpSocket::close() {
    closeFd(&m_peerFd);
    closeFd(&m_listenFd);
    FD_ZERO(&m_readSet);
    m_connected = 0;
}

void TcpSocket::shutdownAll() {
    std::lock_guard<std::mutex> hold(m_fdLock);
    // The descriptors and m_connected stay as they are; the owner's next send fails and does the
    // closing.
    if (m_peerFd >= 0) {
        ::shutdown(m_peerFd, SHUT_RDWR);
    }
    if (m_listenFd >= 0) {
        ::shutdown(m_listenFd, SHUT_RDWR);
    }
}

u16 TcpSocket::localPort() const {
    if (m_listenFd < 0) {
        return 0;
    }
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        return 0;
    }
    // Asks the system rather than remembering listen's argument, so after listen with port 0 this
    // gives the port the system picked.
    return ntohs(sa.sin_port);
}

u32 TcpSocket::localAddress() const {
    if (m_listenFd < 0) {
        return 0;
    }
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        return 0;
    }
    return sa.sin_addr.s_addr;
}

// Null gives the same value as a text that cannot be parsed.
u32 inetAddress(const char* text) { return text != nullptr ? ::inet_addr(text) : INADDR_NONE; }

} // namespace kelvo
