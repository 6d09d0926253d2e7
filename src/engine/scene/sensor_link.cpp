/*
 * Carries sensor records from any number of sending threads to one TCP peer without making the
 * senders wait for the network. sendAs packs a record into the ring of its thread id and signals;
 * run, on the server thread, listens, accepts, picks a ring with data and sends its whole records.
 * The ring map is guarded by a read-write lock, the run state and counts are atomics, and the
 * mutex serves only the wait and its signals. SensorLink owns the server and a separate client
 * socket.
 */
#include "engine/scene/sensor_link.h"

#include "engine/core/log.h"

#include <cstring>

namespace kelvo {

namespace {

// Shifts give little-endian order on any host: 0x01020304 is written as 04 03 02 01.
void putU32(u8* out, u32 v) {
    out[0] = static_cast<u8>(v);
    out[1] = static_cast<u8>(v >> 8);
    out[2] = static_cast<u8>(v >> 16);
    out[3] = static_cast<u8>(v >> 24);
}

// Copies the float's bits unchanged: 1.0f is 0x3F800000 and goes out as 00 00 80 3F.
void putF32(u8* out, f32 f) {
    u32 v;
    std::memcpy(&v, &f, sizeof v);
    putU32(out, v);
}

} // namespace

SensorServer::SensorServer(u16 port)
    : m_port(port), m_thread(kThreadName, makeFunctor(this, &SensorServer::run)) {
    m_ringsLock.init();
    m_mutex.init();
    m_cond.init(&m_mutex);
}

SensorServer::~SensorServer() {
    // waitBriefly tests m_running under this mutex, so clearing it here cannot slip between that
    // test and the wait.
    m_mutex.lock();
    m_running.store(false);
    m_cond.broadcast();
    m_mutex.unlock();
    // The accepted socket blocks: a client that stopped reading would hold
    // the thread in send, and the join below for ever.
    m_socket.shutdownAll();
    if (m_thread.isStarted()) {
        m_thread.join();
    }
    // Only after the join, when no other thread uses the socket; it also covers a server whose
    // thread never ran.
    m_socket.close();
    // Senders are gone with the owner; the rings go with the state.
    m_rings.forEach([](u64, Ring* ring) { delete ring; });
    m_rings.clear();
}

bool SensorServer::start() { return m_thread.start(); }

void SensorServer::send(u32 id, f32 x, f32 y, f32 z, f32 w) { sendAs(Thread::currentId(), id, x, y, z, w); }

void SensorServer::sendAs(u64 threadId, u32 id, f32 x, f32 y, f32 z, f32 w) {
    // Checked before ringOf, so no ring is made while nobody is connected.
    if (!m_thread.isStarted() || m_connections.load() < 1) {
        return;
    }
    Ring* ring = ringOf(threadId);
    u32 length = 0;
    u8* region = ring->buffer.acquireWrite(&length);
    if (region == nullptr || length < kRecordSize) {
        return; // no room: senders never wait for the network
    }
    putU32(region, id);
    putF32(region + 4, x);
    putF32(region + 8, y);
    putF32(region + 12, z);
    putF32(region + 16, w);
    // Publishes the record only once all 20 bytes are written, so the reader does not see half of
    // one.
    ring->buffer.commitWrite(kRecordSize);
    // The server thread may have taken the record already, and then no signal is needed. A signal
    // that finds nobody waiting is lost, but the wait is bounded, so the record is delayed and not
    // stuck.
    if (ring->buffer.readAvailable() >= 1) {
        m_mutex.lock();
        m_cond.signal();
        m_mutex.unlock();
    }
}

// Rings stay in the map until the destructor, so the returned pointer remains valid after the lock
// is gone. The usual case, a known thread, needs only the read lock.
SensorServer::Ring* SensorServer::ringOf(u64 threadId) {
    {
        ReadLock hold(m_ringsLock);
        Ring* found = nullptr;
        if (m_rings.find(threadId, &found)) {
            return found;
        }
    }
    // Built outside both locks. The read lock ended with the block above, because taking the write
    // lock while holding it would deadlock.
    Ring* ring = new Ring();
    ring->buffer.init(kRingSize, nullptr, 0, kRecordSize);
    WriteLock hold(m_ringsLock);
    Ring* existing = nullptr;
    if (m_rings.find(threadId, &existing)) {
        delete ring; // only the id's own thread enters it, but never lose one
        return existing;
    }
    m_rings.insert(threadId, ring);
    return ring;
}

SensorServer::Ring* SensorServer::firstReadable() {
    ReadLock hold(m_ringsLock);
    Ring* first = nullptr;
    // forEach visits every entry, so the null test is what keeps the first match.
    m_rings.forEach([&first](u64, Ring* ring) {
        if (first == nullptr && ring->buffer.readAvailable() > 0) {
            first = ring;
        }
    });
    return first;
}

u32 SensorServer::ringCount() {
    ReadLock hold(m_ringsLock);
    return m_rings.count();
}

u64 SensorServer::ringNodesAllocated(u64 threadId) {
    ReadLock hold(m_ringsLock);
    Ring* ring = nullptr;
    return m_rings.find(threadId, &ring) ? ring->buffer.writerNodesAllocated() : 0;
}

void SensorServer::waitBriefly() {
    m_mutex.lock();
    if (m_running.load()) {
        m_cond.timedWait(0, 1000000);
    }
    m_mutex.unlock();
}

// Counts a client only when accept succeeds; testing for a pending one first lets the serving loop
// call this on each turn.
void SensorServer::acceptPending() {
    if (m_socket.hasPendingConnection()) {
        if (m_socket.accept()) {
            m_connections.fetch_add(1);
        }
    }
}

u64 SensorServer::run() {
    const u32 loopback = inetAddress("127.0.0.1");
    bool reported = false; // one line per run of failed listens, not one per try
    while (m_running.load()) {
        // After a lost client (a failed send closes the listening socket
        // too) the server listens again.
        if (!m_socket.isListening() && !m_socket.isConnected()) {
            m_listening.store(false);
            if (m_socket.listen(loopback, m_port, false)) {
                // The address is stored before the flag, so whoever sees isListening true also
                // finds the address set.
                m_listenAddress.store(m_socket.localAddress());
                m_listening.store(true);
                reported = false;
            } else if (!reported) {
                logError("SensorServer: cannot listen on 127.0.0.1 port %u; trying again\n",
                         static_cast<u32>(m_port));
                reported = true;
            }
        }
        acceptPending();
        while (m_connections.load() >= 1 && m_running.load()) {
            // A newer client replaces the peer; the count still counts it.
            acceptPending();
            // While serving is held this is null and the loop just waits, leaving the records in
            // their rings.
            Ring* ring = m_held.load() ? nullptr : firstReadable();
            bool sent = false;
            bool failed = false;
            if (ring != nullptr) {
                m_lastServed = ring;
                u32 readable = 0;
                const u8* data = ring->buffer.acquireRead(&readable);
                // Rounds down to whole records: 40 readable bytes give 40, 30 would give 20, and
                // fewer than 20 give 0 and a wait.
                u32 n = readable - readable % kRecordSize;
                if (data != nullptr && n > 0) {
                    failed = !m_socket.send(data, n);
                    // Released after a failed send too, so those records are dropped and not
                    // repeated to the next client.
                    ring->buffer.releaseRead(n);
                    sent = !failed;
                }
            }
            if (failed) {
                // fetch_sub returns the old count, so subtracting 1 gives the new one. From 1 it
                // reaches 0 and the outer loop goes back to listening; from 2 it leaves 1 and
                // serving goes on.
                if (m_connections.fetch_sub(1) - 1 <= 0) {
                    break;
                }
            } else if (!sent) {
                // Waits only when nothing was sent; after a successful send the loop looks for
                // more at once, which drains a backlog.
                waitBriefly();
            }
        }
        if (m_running.load()) {
            // Paces both the polling for a first client and the repeated tries to listen.
            waitBriefly();
        }
    }
    m_socket.close();
    m_listening.store(false);
    return 0;
}

SensorLink::SensorLink(u16 serverPort) : m_serverPort(serverPort) {}

SensorLink::~SensorLink() { stop(); }

void SensorLink::startSensorServer() {
    if (m_serverStarted != 0) {
        return;
    }
    m_server = new SensorServer(m_serverPort);
    if (!m_server->start()) {
        logError("SensorLink: the sensor server thread could not be started\n");
    }
    // Set even when the thread did not start, and stop leaves it set, so a link makes one server
    // at most.
    m_serverStarted = 1;
}

void SensorLink::sendSensorData(u32 id, f32 x, f32 y, f32 z, f32 w) {
    // The pointer needs its own test, as after stop the flag is still set while m_server is null.
    if (m_serverStarted != 0 && m_server != nullptr) {
        m_server->send(id, x, y, z, w);
    }
}

i32 SensorLink::getServerConnectionCount() const { return m_server != nullptr ? m_server->connectionCount() : 0; }

bool SensorLink::startSensorClient() {
    // A failed connect leaves the flag at 0, so the next call tries again; with a connection
    // standing, connect is skipped.
    if (m_clientConnected == 0 && m_client.connect(inetAddress(kClientAddress), kPort, false)) {
        m_clientConnected = 1;
    }
    return m_clientConnected != 0;
}

void SensorLink::stopSensorClient() {
    if (m_clientConnected != 0) {
        m_client.close();
        m_clientConnected = 0;
    }
}

// Deleting the server joins its thread and frees the rings, so no thread may still be in
// sendSensorData. With m_server nulled, the destructor can call this again after an explicit stop.
void SensorLink::stop() {
    delete m_server;
    m_server = nullptr;
    m_client.close();
    m_clientConnected = 0;
}

} // namespace kelvo
