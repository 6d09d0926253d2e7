// The tracking camera's sensor link on loopback: the server thread, the
// per-thread rings, the wire records and the client connection.

#include "engine/core/thread.h"
#include "engine/filesystem/filesystem.h"
#include "engine/scene/sensor_link.h"
#include "support/log_capture.h"
#include "support/loopback_client.h"
#include "support/nginx_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kelvo {
namespace {

using test::LoopbackClient;
using test::pollUntil;
using test::threadsNamed;

// One decoded wire record. A default one, with id 0 and zeros, also stands for a record that did
// not arrive in full.
struct Record {
    u32 id = 0;
    f32 v[4] = {};
};

// Needs 20 readable bytes: 4 for the id, lowest byte first, and 16 for the four floats. The bytes
// 07 00 00 00 give the id 7.
Record decode(const u8* bytes) {
    Record r;
    r.id = static_cast<u32>(bytes[0]) | static_cast<u32>(bytes[1]) << 8 | static_cast<u32>(bytes[2]) << 16 |
           static_cast<u32>(bytes[3]) << 24;
    // Copied bytewise because the input has no guaranteed alignment. The floats are taken in the
    // byte order of the machine.
    std::memcpy(r.v, bytes + 4, 16);
    return r;
}

// True once fd reads the end of file (or a reset) within seconds.
bool fdSeesEof(int fd, double seconds = 10.0) {
    return pollUntil(
        [fd] {
            // The zero timeout makes each try return at once; the waiting is left to pollUntil.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) {
                return false;
            }
            u8 buf[256];
            // Data that is still pending is read and thrown away, since the end of the stream only
            // shows once everything before it is consumed. Do not use this on a socket whose
            // records are still wanted.
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            // 0 is an orderly close. Of the errors, EAGAIN and EINTR only mean that nothing was
            // learned this time; the others count as the end.
            return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
        },
        seconds);
}

// Gives each test a port of its own choice instead of the link's default one.
class SensorLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_port = static_cast<u16>(test::pickFreePort());
        ASSERT_NE(m_port, 0);
    }
    // The link's server started and listening, a client connected and
    // counted.
    void startWithClient(SensorLink& link, LoopbackClient& client) {
        link.startSensorServer();
        ASSERT_NE(link.server(), nullptr);
        ASSERT_TRUE(pollUntil([&] { return link.server()->isListening(); }));
        ASSERT_TRUE(client.connect(m_port));
        // A connected socket is not enough: records are dropped until the server has counted the
        // client, so a test that sends earlier would lose them.
        ASSERT_TRUE(pollUntil([&] { return link.getServerConnectionCount() == 1; }));
    }
    // Sends (id, 1, 2, 3, 4) until a record arrives at client (the ring may
    // drop some); the record.
    Record sendUntilOneArrives(SensorLink& link, LoopbackClient& client, u32 id) {
        // Up to 2000 tries with a 5 ms read each, about 10 seconds when nothing comes. Several
        // copies may have been sent by the time the first is read, so more of them can still
        // follow after the return.
        for (int i = 0; i < 2000; ++i) {
            link.sendSensorData(id, 1.0f, 2.0f, 3.0f, 4.0f);
            std::vector<u8> got = client.read(20, 0.005);
            if (got.size() == 20) {
                return decode(got.data());
            }
            // Part of a record has arrived. The rest is fetched here with the longer default wait,
            // because sending again first would not complete it and a new read of 20 bytes would
            // start in the middle.
            if (!got.empty()) {
                std::vector<u8> rest = client.read(20 - got.size());
                got.insert(got.end(), rest.begin(), rest.end());
                return got.size() == 20 ? decode(got.data()) : Record{};
            }
        }
        return Record{};
    }
    u16 m_port = 0;
};

TEST_F(SensorLinkTest, RecordsBeforeAClientAreDroppedThenTheWireRecordIsExact) {
    SensorLink link(m_port);
    link.sendSensorData(99, 0, 0, 0, 1); // no server: dropped
    link.startSensorServer();
    ASSERT_TRUE(pollUntil([&] { return link.server()->isListening(); }));
    EXPECT_EQ(link.server()->listeningAddress(), htonl(INADDR_LOOPBACK));
    link.sendSensorData(98, 0, 0, 0, 1); // no client: dropped
    // A record refused for want of a client does not even create a ring for the sending thread.
    EXPECT_EQ(link.server()->ringCount(), 0u);
    LoopbackClient client;
    ASSERT_TRUE(client.connect(m_port));
    ASSERT_TRUE(pollUntil([&] { return link.getServerConnectionCount() == 1; }));
    link.sendSensorData(7, 0.0f, 0.0f, 0.0f, 1.0f);
    std::vector<u8> got = client.read(20);
    // The id 7 with its lowest byte first, three floats of zero, then 1.0, which is 0x3F800000 and
    // so ends in 80 3F. Had record 98 or 99 been kept, its id would stand here.
    const std::vector<u8> expected = {0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F};
    EXPECT_EQ(got, expected);
}

TEST_F(SensorLinkTest, OfABurstOfThreeWhileTheServerIsBusyTwoArrive) {
    SensorLink link(m_port);
    LoopbackClient client;
    startWithClient(link, client);
    // Keeps the server from emptying the ring between the sends; otherwise all three records could
    // get through.
    link.server()->holdServing(true);
    link.sendSensorData(1, 0, 0, 0, 1);
    link.sendSensorData(2, 0, 0, 0, 1);
    link.sendSensorData(3, 0, 0, 0, 1); // the ring holds two
    link.server()->holdServing(false);
    // Two records of 20 bytes each.
    std::vector<u8> got = client.read(40);
    ASSERT_EQ(got.size(), 40u);
    EXPECT_EQ(decode(got.data()).id, 1u);
    EXPECT_EQ(decode(got.data() + 20).id, 2u);
    // The next record to arrive is a later one: the third was dropped.
    EXPECT_EQ(sendUntilOneArrives(link, client, 4).id, 4u);
}

// Two ids of one 32-bit key: the first collision of the mix.
std::pair<u64, u64> collidingIds() {
    std::unordered_map<u32, u64> seen;
    // The loop needs no upper bound: there are only 2^32 keys, so some id must repeat one. With an
    // even spread that takes about 80,000 ids.
    for (u64 id = 1;; ++id) {
        u32 key = fastHashU64(id);
        auto it = seen.find(key);
        if (it != seen.end()) {
            return {it->second, id};
        }
        seen.emplace(key, id);
    }
}

// Sending threads: real ones (their own ids), and two whose ids share a key
// and must still keep a ring each.
class SensorLinkSendersTest : public SensorLinkTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SensorLinkSendersTest, EachSenderHasARingAndItsRecordsArriveWholeAndInOrder) {
    const bool colliding = GetParam();
    std::pair<u64, u64> ids = collidingIds();
    ASSERT_EQ(fastHashU64(ids.first), fastHashU64(ids.second));
    ASSERT_NE(ids.first, ids.second);

    SensorLink link(m_port);
    LoopbackClient client;
    startWithClient(link, client);
    // A record id carries the sender in its upper 16 bits and the sequence number in the lower 16.
    // Sender 1 with number 5 is 0x10005. The end mark 0xFFFF stays clear of the numbers 1 to 300.
    constexpr u32 kEnd = 0xFFFF;
    constexpr u32 kRecords = 300;
    // Written by the reader and polled by the senders, hence atomic. The two vectors below belong
    // to the reader alone until it is joined.
    std::atomic<bool> seenEnd[2] = {false, false};
    std::atomic<bool> failed{false};
    std::vector<u32> lastSeq(2, 0);
    std::vector<u32> arrived(2, 0);
    std::thread reader([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The deadline turns a lost end mark into a failed test instead of a hang.
        while (!(seenEnd[0] && seenEnd[1]) && std::chrono::steady_clock::now() < deadline) {
            std::vector<u8> got = client.read(20, 0.05);
            if (got.empty()) {
                continue;
            }
            if (got.size() != 20) {
                failed = true; // a record cut short
                return;
            }
            Record r = decode(got.data());
            u32 sender = r.id >> 16;
            u32 seq = r.id & 0xFFFF;
            // The number is repeated in the first float, so a record mixed from two senders shows
            // up. Numbers up to 65535 are exact in a float, which makes the plain comparison
            // valid.
            if (sender > 1 || r.v[0] != static_cast<f32>(seq) || r.v[3] != 1.0f) {
                failed = true;
                return;
            }
            // Handled before the order check, because the end mark is sent repeatedly and would
            // count as a duplicate there.
            if (seq == kEnd) {
                seenEnd[sender] = true;
                continue;
            }
            // Gaps are allowed since a full ring drops records. A repeated or smaller number is
            // not; lastSeq starts at 0 and the senders at 1.
            if (seq <= lastSeq[sender]) {
                failed = true; // out of order
                return;
            }
            lastSeq[sender] = seq;
            ++arrived[sender];
        }
    });
    auto sender = [&](u32 index) {
        u64 id = index == 0 ? ids.first : ids.second;
        auto send = [&](u32 seq) {
            u32 recordId = index << 16 | seq;
            if (colliding) {
                // Sends under the given id in place of the thread's own, the only way to bring
                // about two senders with one key at will.
                link.server()->sendAs(id, recordId, static_cast<f32>(seq), 0.0f, 0.0f, 1.0f);
            } else {
                link.sendSensorData(recordId, static_cast<f32>(seq), 0.0f, 0.0f, 1.0f);
            }
        };
        for (u32 seq = 1; seq <= kRecords; ++seq) {
            send(seq);
            // Gives the server time to empty the ring, so that a good part of the records gets
            // through.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        // The ring may drop the end mark too, so it is sent until the reader has seen it. A failed
        // reader also ends the loop, as it will not set the flag any more.
        pollUntil([&] {
            send(kEnd);
            return seenEnd[index].load() || failed.load();
        });
    };
    std::thread a(sender, 0u);
    std::thread b(sender, 1u);
    // The senders are joined first: they finish once the reader has seen their marks, and the
    // reader finishes when it has seen both.
    a.join();
    b.join();
    reader.join();
    EXPECT_FALSE(failed);
    EXPECT_TRUE(seenEnd[0] && seenEnd[1]);
    // How many arrive depends on timing, so at least one of each sender is asked for and not all
    // 300.
    EXPECT_GT(arrived[0], 0u);
    EXPECT_GT(arrived[1], 0u);
    EXPECT_EQ(link.server()->ringCount(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Threads, SensorLinkSendersTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "IdsOfOneKey" : "RealThreads";
                         });

TEST_F(SensorLinkTest, StartingTwiceStartsOneThreadAndDestructionJoinsIt) {
    const char* name = SensorServer::kThreadName;
    // A server thread left over from an earlier test would spoil the counts below.
    ASSERT_EQ(threadsNamed(name), 0);
    {
        SensorLink link(m_port);
        link.startSensorServer();
        SensorServer* first = link.server();
        link.startSensorServer();
        EXPECT_EQ(link.server(), first);
        // The name appears only once the new thread runs, so it is waited for; the check after it
        // confirms that there is still just one.
        EXPECT_TRUE(pollUntil([&] { return threadsNamed(name) == 1; }));
        EXPECT_EQ(threadsNamed(name), 1);
    }
    // Checked without waiting, because the destructor must have joined the thread before it
    // returns.
    EXPECT_EQ(threadsNamed(name), 0);
}

TEST_F(SensorLinkTest, ALostClientLowersTheCountAndANewOneReceivesRecords) {
    SensorLink link(m_port);
    LoopbackClient client;
    startWithClient(link, client);
    EXPECT_EQ(sendUntilOneArrives(link, client, 5).id, 5u);
    client.close();
    // The loss shows at the next sends.
    EXPECT_TRUE(pollUntil([&] {
        link.sendSensorData(6, 0, 0, 0, 1);
        return link.getServerConnectionCount() == 0;
    }));
    LoopbackClient next;
    // Connecting is part of the condition because the server has to get back to listening first.
    ASSERT_TRUE(pollUntil([&] { return link.server()->isListening() && next.connect(m_port); }));
    ASSERT_TRUE(pollUntil([&] { return link.getServerConnectionCount() == 1; }));
    // Record 8 is the first to arrive, so no record 6 meant for the lost client is handed to the
    // new one.
    EXPECT_EQ(sendUntilOneArrives(link, next, 8).id, 8u);
}

TEST_F(SensorLinkTest, SteadyTrafficAllocatesNoQueueNode) {
    SensorLink link(m_port);
    LoopbackClient client;
    startWithClient(link, client);
    ASSERT_EQ(sendUntilOneArrives(link, client, 0).id, 0u);
    // The copies of record 0 sent while the first was on its way.
    while (!client.read(20, 0.2).empty()) {
    }
    // Steady traffic: one record in flight, each read before the next is
    // sent, however slowly the server thread runs.
    auto sendOne = [&](u32 id) {
        // Sends once and waits for the answer. A stale copy still on its way would be read in its
        // place and shift each later id by one, which is why the copies are drained beforehand.
        link.sendSensorData(id, 1.0f, 2.0f, 3.0f, 4.0f);
        std::vector<u8> got = client.read(20, 10.0);
        return got.size() == 20 ? decode(got.data()) : Record{};
    };
    for (u32 i = 1; i < 300; ++i) {
        ASSERT_EQ(sendOne(i).id, i);
    }
    // The count is kept per sending thread, so it must be read on the thread that sends. The 299
    // records before it let the queue reach its working size.
    u64 warm = link.server()->ringNodesAllocated(Thread::currentId());
    for (u32 i = 0; i < 500; ++i) {
        ASSERT_EQ(sendOne(i).id, i);
    }
    EXPECT_EQ(link.server()->ringNodesAllocated(Thread::currentId()), warm);
}

TEST_F(SensorLinkTest, DestructionEndsAServerBlockedOnAClientThatStoppedReading) {
    const char* name = SensorServer::kThreadName;
    {
        SensorLink link(m_port);
        link.startSensorServer();
        ASSERT_TRUE(pollUntil([&] { return link.server()->isListening(); }));
        // A small receive window that nobody drains: the server's blocking
        // send fills the socket and then waits.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        int small = 1024;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(m_port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
        ASSERT_TRUE(pollUntil([&] { return link.getServerConnectionCount() == 1; }));
        // Half a second of sending without a reader, meant to fill the buffers on both sides until
        // the server's send blocks.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        for (u32 i = 0; std::chrono::steady_clock::now() < end; ++i) {
            link.sendSensorData(i, 0, 0, 0, 1);
        }
        // The descriptor stays open until after this call, so the server is freed by stop itself
        // and not by the peer going away. The destructor then runs on a link already stopped.
        link.stop();
        EXPECT_EQ(link.server(), nullptr);
        EXPECT_EQ(threadsNamed(name), 0);
        ::close(fd);
    }
    EXPECT_EQ(threadsNamed(name), 0);
}

TEST_F(SensorLinkTest, ATakenPortIsTriedAgainWithOneErrorLineUntilItIsFree) {
    // Holds the port with a listening socket, so the server's own attempt has to fail.
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(m_port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    // Created before the link so that the first error line is captured.
    test::LogCapture log;
    SensorLink link(m_port);
    link.startSensorServer();
    ASSERT_TRUE(pollUntil([&] { return log.countContaining("cannot listen") == 1; }));
    EXPECT_FALSE(link.server()->isListening());
    ::close(holder);
    // No second start is needed: the same server keeps trying and takes the port once it is
    // released.
    ASSERT_TRUE(pollUntil([&] { return link.server()->isListening(); }));
    // The attempts after the first failure stay silent, however many there were.
    EXPECT_EQ(log.countContaining("cannot listen"), 1u);
    LoopbackClient client;
    ASSERT_TRUE(client.connect(m_port));
    EXPECT_TRUE(pollUntil([&] { return link.getServerConnectionCount() == 1; }));
}

// The controller's client always uses the link's own port.
TEST(SensorLinkClient, ConnectsOnceAndASecondConnectionReplacesIt) {
    // The link below is built without a port and so uses the default one, which another program
    // may hold.
    if (!test::portIsFree(SensorLink::kPort)) {
        GTEST_SKIP() << "port 5577 on 127.0.0.1 is taken on this machine; the client connects only there";
    }
    SensorLink link;
    // A refused connection is reported as false and leaves the link usable: the same call succeeds
    // once the server listens.
    EXPECT_FALSE(link.startSensorClient()); // nothing listens yet
    link.startSensorServer();
    ASSERT_TRUE(pollUntil([&] { return link.server()->isListening(); }));
    ASSERT_TRUE(link.startSensorClient());
    ASSERT_TRUE(pollUntil([&] { return link.getServerConnectionCount() == 1; }));
    // Remembered to show that the second call keeps the connection, and later that the server
    // closed its end of it.
    int fd = link.clientSocket().peerFd();
    EXPECT_TRUE(link.startSensorClient()); // no new connection
    EXPECT_EQ(link.clientSocket().peerFd(), fd);
    EXPECT_EQ(link.getServerConnectionCount(), 1);

    LoopbackClient second;
    ASSERT_TRUE(second.connect(SensorLink::kPort));
    ASSERT_TRUE(pollUntil([&] { return link.getServerConnectionCount() == 2; }));
    EXPECT_TRUE(fdSeesEof(fd)); // the earlier peer was closed, not leaked
    link.sendSensorData(3, 0, 0, 0, 1);
    // The record arrives at the newer client, which shows that the server has switched over to it.
    std::vector<u8> got = second.read(20);
    ASSERT_EQ(got.size(), 20u);
    EXPECT_EQ(decode(got.data()).id, 3u);
    link.stopSensorClient();
    EXPECT_FALSE(link.clientConnected());
    // Stopping gives up the descriptor as well as the connected state.
    EXPECT_EQ(link.clientSocket().peerFd(), -1);
}

} // namespace
} // namespace kelvo
