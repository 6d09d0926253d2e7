#pragma once
// The tracking camera's sensor link. A script starts a server on a TCP port
// (5577 from the controller), then sends 20-byte records {u32 id, four f32,
// little-endian, back to back} from any thread; a background thread
// forwards them to the connected peer. Each sending thread writes into a
// ring of its own (two records; a record that finds no room is dropped, so
// senders never block); the server thread is the one reader of every ring.
// The server listens on 127.0.0.1 only: a client on another machine needs a
// forwarded port. The controller can also open a client connection to the
// same port on this machine; nothing reads from it.

#include "engine/core/ring_buffer.h"
#include "engine/core/tcp_socket.h"
#include "engine/core/thread.h"
#include "engine/core/types.h"
#include "engine/filesystem/live_key_map.h"

#include <atomic>

namespace kelvo {

// The server state and its thread: rings, locks and the listening socket.
class SensorServer {
public:
    static constexpr u32 kRingSize = 40;   // two records
    static constexpr u32 kRecordSize = 20; // the smallest write a ring takes
    static constexpr const char* kThreadName = "KL_SENSOR_SRV";

    explicit SensorServer(u16 port);
    // Signals the thread, clears running, shuts its sockets down (a send
    // blocked on a client that stopped reading returns) and joins.
    ~SensorServer();

    // Starts the thread; false when it could not be started.
    bool start();
    // Rings, or a failed thread start, drop records: only with a counted
    // connection does a record go into the calling thread's ring.
    void send(u32 id, f32 x, f32 y, f32 z, f32 w);
    // The same as the thread of id threadId (tests: two ids whose keys
    // collide). One writer per id at a time.
    void sendAs(u64 threadId, u32 id, f32 x, f32 y, f32 z, f32 w);
    // Accepted connections not yet lost.
    i32 connectionCount() const { return m_connections.load(); }

    u16 port() const { return m_port; }
    bool isRunning() const { return m_running.load(); }
    // The listening address (network byte order) once the thread listens,
    // else 0.
    u32 listeningAddress() const { return m_listenAddress.load(); }
    bool isListening() const { return m_listening.load(); }
    // Rings made so far, and the queue nodes the ring of threadId has
    // allocated on its writer side (read from that thread).
    // While held, the thread serves no ring (tests: a burst that finds the
    // server busy).
    void holdServing(bool hold) { m_held.store(hold); }
    u32 ringCount();
    u64 ringNodesAllocated(u64 threadId);

    SensorServer(const SensorServer&) = delete;
    SensorServer& operator=(const SensorServer&) = delete;

private:
    struct Ring {
        StreamRingBuffer buffer;
    };

    u64 run();
    // The ring of threadId, made and entered on its first use.
    Ring* ringOf(u64 threadId);
    // The first ring in map order with bytes to read, or null.
    Ring* firstReadable();
    // Waits at most 1 ms for a sender's signal or the stop.
    void waitBriefly();
    void acceptPending();

    u16 m_port;
    RwLock m_ringsLock;
    LiveKeyMap<Ring*> m_rings; // keyed by the full thread id
    Mutex m_mutex;
    CondVar m_cond;
    Ring* m_lastServed = nullptr; // server thread only
    TcpSocket m_socket;           // server thread only, but shutdownAll
    std::atomic<bool> m_running{true};
    std::atomic<i32> m_connections{0};
    std::atomic<u32> m_listenAddress{0};
    std::atomic<bool> m_listening{false};
    std::atomic<bool> m_held{false};
    Thread m_thread;
};

// The link's part of the tracking camera's controller.
class SensorLink {
public:
    static constexpr u16 kPort = 5577;
    static constexpr const char* kClientAddress = "127.0.0.1";

    // port: the server's (the controller's is kPort); the client always
    // connects to kPort.
    explicit SensorLink(u16 serverPort = kPort);
    // Stops the server (joined) and closes the client socket.
    ~SensorLink();

    // Only the first call starts a server.
    void startSensorServer();
    // Dropped unless the server runs with a connection counted.
    void sendSensorData(u32 id, f32 x, f32 y, f32 z, f32 w);
    i32 getServerConnectionCount() const;
    // Connects to 127.0.0.1:5577 when not connected (non-blocking once
    // connected); whether a connection stands.
    bool startSensorClient();
    void stopSensorClient();

    // Joins the server and closes the client; the destructor's stop.
    void stop();

    bool serverStarted() const { return m_serverStarted != 0; }
    bool clientConnected() const { return m_clientConnected != 0; }
    SensorServer* server() const { return m_server; }
    const TcpSocket& clientSocket() const { return m_client; }

    SensorLink(const SensorLink&) = delete;
    SensorLink& operator=(const SensorLink&) = delete;

private:
    u16 m_serverPort;
    TcpSocket m_client;
    u8 m_clientConnected = 0;
    u8 m_serverStarted = 0;
    SensorServer* m_server = nullptr;
};

} // namespace kelvo
