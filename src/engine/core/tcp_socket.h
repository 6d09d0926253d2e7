#pragma once
// A minimal IPv4 TCP endpoint: as a server it listens on an address and port,
// polls for a client without blocking and streams bytes to it; as a client it
// connects to an address and port. One object holds at most one listening
// socket and one connected peer. Any failure closes everything, so the owner
// simply sets it up again. Nothing is logged here.

#include "engine/core/types.h"

#include <sys/select.h>

#include <mutex>

namespace kelvo {

class TcpSocket {
public:
    static constexpr int kBacklog = 128;

    TcpSocket();
    ~TcpSocket();

    // Binds to address (network byte order, as inetAddress gives it) and
    // port with SO_REUSEADDR, so a stopped server's port is free again at
    // once; backlog 128; non-blocking unless blocking. The read set then
    // holds just this socket.
    bool listen(u32 address, u16 port, bool blocking);
    // A client waits: select with a zero time-out on the read set.
    bool hasPendingConnection();
    // Takes one waiting client as the peer. A previous peer is closed first:
    // the socket keeps only the newest.
    bool accept();
    // Connects a new socket to address and port; when not blocking, the
    // socket becomes non-blocking once connected.
    bool connect(u32 address, u16 port, bool blocking);
    // Sends every byte (without SIGPIPE when the peer has gone). False when
    // not connected; a send that moves nothing closes everything. On a
    // non-blocking socket a send that would block counts as a failure.
    bool send(const u8* data, u32 length);
    // Shuts down and closes each open socket and empties the read set.
    void close();
    // Shuts both directions of each open socket down without closing it:
    // a send blocked in the owner's thread returns. The one call another
    // thread may make: descriptors change under a lock it takes too.
    void shutdownAll();

    bool isConnected() const { return m_connected != 0; }
    bool isListening() const { return m_listenFd >= 0; }
    int listenFd() const { return m_listenFd; }
    int peerFd() const { return m_peerFd; }
    // The port the listening socket is bound to (0 without one).
    u16 localPort() const;
    // The address the listening socket is bound to, network byte order.
    u32 localAddress() const;

    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

private:
    // Replaces a descriptor under m_fdLock.
    void setFd(int* field, int fd);
    void closeFd(int* field);

    std::mutex m_fdLock; // held while a descriptor changes and by shutdownAll
    fd_set m_readSet;
    int m_listenFd = -1;
    int m_peerFd = -1;
    u8 m_connected = 0;
};

// The IPv4 address of a dotted text, network byte order (0xFFFFFFFF for a
// text that is not one).
u32 inetAddress(const char* text);

} // namespace kelvo
