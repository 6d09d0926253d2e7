// The TCP endpoint on loopback, with a plain POSIX client on the other end.

#include "engine/core/tcp_socket.h"
#include "support/loopback_client.h"
#include "support/nginx_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace kelvo {
namespace {

using test::LoopbackClient;
using test::pollUntil;

const u32 kLoopback = inetAddress("127.0.0.1");

class TcpSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // gtest builds a new fixture for each test, so the port is picked anew each time.
        m_port = static_cast<u16>(test::pickFreePort());
        ASSERT_NE(m_port, 0);
    }
    // Listening, a client connected and accepted.
    void connectPair(TcpSocket& server, LoopbackClient& client) {
        // The last argument chooses a blocking accept; with false, an accept that finds nobody
        // waiting fails and closes the listener. That is why the client connects and is seen as
        // pending before accept is called.
        ASSERT_TRUE(server.listen(kLoopback, m_port, false));
        ASSERT_TRUE(client.connect(m_port));
        ASSERT_TRUE(pollUntil([&] { return server.hasPendingConnection(); }));
        ASSERT_TRUE(server.accept());
        ASSERT_TRUE(server.isConnected());
    }
    u16 m_port = 0;
};

TEST_F(TcpSocketTest, NothingIsSentOrPendingWithoutAPeer) {
    TcpSocket socket;
    const u8 byte = 1;
    EXPECT_FALSE(socket.send(&byte, 1));
    // Even an empty send fails without a peer; once a client is accepted, the same empty send
    // succeeds.
    EXPECT_FALSE(socket.send(&byte, 0));
    EXPECT_FALSE(socket.hasPendingConnection());
    EXPECT_FALSE(socket.isConnected());
    EXPECT_EQ(inetAddress("127.0.0.1"), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(inetAddress("not an address"), 0xFFFFFFFFu);
}

TEST_F(TcpSocketTest, AWaitingClientIsSeenAcceptedAndReceivesEveryByte) {
    TcpSocket server;
    ASSERT_TRUE(server.listen(kLoopback, m_port, false));
    EXPECT_EQ(server.localAddress(), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(server.localPort(), m_port);
    EXPECT_FALSE(server.hasPendingConnection()); // returns at once
    LoopbackClient client;
    ASSERT_TRUE(client.connect(m_port));
    ASSERT_TRUE(pollUntil([&] { return server.hasPendingConnection(); }));
    ASSERT_TRUE(server.accept());
    EXPECT_TRUE(server.send(nullptr, 0));
    std::vector<u8> bytes(100000);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The pattern repeats only after 256 bytes, so lost or shifted data shows up in the
        // comparison: i = 37 gives 259, stored as 3.
        bytes[i] = static_cast<u8>(i * 7);
    }
    // More than a socket buffer on a blocking accepted socket: it all goes.
    std::vector<u8> got;
    // The reader has to run beside the send. With nobody draining the connection, a blocking send
    // of this size could wait forever for buffer space.
    std::thread reader([&] { got = client.read(bytes.size()); });
    EXPECT_TRUE(server.send(bytes.data(), static_cast<u32>(bytes.size())));
    // Joined before the comparison, because the reader thread fills got.
    reader.join();
    EXPECT_EQ(got, bytes);
}

TEST_F(TcpSocketTest, SendsToAPeerThatClosedTurnFalseAndTheProcessLives) {
    TcpSocket server;
    LoopbackClient client;
    connectPair(server, client);
    client.close();
    const u8 record[20] = {};
    int calls = 0;
    bool failed = false;
    // The first send may still be taken; the reset that answers it makes a
    // later one fail (with SIGPIPE unless suppressed).
    for (; calls < 200 && !failed; ++calls) {
        failed = !server.send(record, sizeof record);
        if (!failed) {
            // Leaves time for the peer's reset to arrive before the next try.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_TRUE(failed);
    // The loop also counts the failing call, so a failure on the 200th send leaves calls at 200
    // and does not pass.
    EXPECT_LT(calls, 200);
    EXPECT_FALSE(server.isConnected());
    EXPECT_FALSE(server.isListening()); // every failure closes everything
    EXPECT_FALSE(server.send(record, sizeof record));
}

TEST_F(TcpSocketTest, AFailedAcceptClosesTheListeningSocket) {
    TcpSocket server;
    ASSERT_TRUE(server.listen(kLoopback, m_port, false));
    EXPECT_FALSE(server.accept()); // non-blocking, nobody waits
    EXPECT_FALSE(server.isListening());
    EXPECT_EQ(server.listenFd(), -1);
    // The read set went with it: nothing polls a closed descriptor.
    EXPECT_FALSE(server.hasPendingConnection());
    LoopbackClient client;
    // A refused client confirms from outside that the port is no longer listened on.
    EXPECT_FALSE(client.connect(m_port));
}

TEST_F(TcpSocketTest, ListeningAgainAtOnceOnTheSamePortSucceeds) {
    TcpSocket server;
    LoopbackClient client;
    connectPair(server, client);
    const u8 byte = 42;
    ASSERT_TRUE(server.send(&byte, 1));
    // Reading the byte shows the accepted connection really carried data before the server closes
    // it.
    ASSERT_EQ(client.read(1).size(), 1u);
    server.close(); // the server side closes first: its end waits in TIME_WAIT
    EXPECT_TRUE(client.waitForEof());
    // Binding a port whose old connection is in TIME_WAIT normally fails on POSIX systems unless
    // address reuse is enabled, so this listen depends on that option. The same object is reused
    // after close.
    ASSERT_TRUE(server.listen(kLoopback, m_port, false));
    LoopbackClient again;
    ASSERT_TRUE(again.connect(m_port));
    ASSERT_TRUE(pollUntil([&] { return server.hasPendingConnection(); }));
    EXPECT_TRUE(server.accept());
}

TEST_F(TcpSocketTest, ANewerClientReplacesThePeerAndTheEarlierOneIsClosed) {
    TcpSocket server;
    LoopbackClient first;
    connectPair(server, first);
    LoopbackClient second;
    ASSERT_TRUE(second.connect(m_port));
    ASSERT_TRUE(pollUntil([&] { return server.hasPendingConnection(); }));
    ASSERT_TRUE(server.accept());
    // End of file on the first client means accept closed the earlier connection instead of
    // leaking its descriptor.
    EXPECT_TRUE(first.waitForEof());
    const u8 byte = 9;
    ASSERT_TRUE(server.send(&byte, 1));
    // The byte arrives at the second client, so send now uses the newer connection.
    EXPECT_EQ(second.read(1), std::vector<u8>{9});
}

TEST_F(TcpSocketTest, ConnectReachesAListenerAndFailsWithoutOne) {
    TcpSocket client;
    // Nothing listens on the port yet, so the connection is refused. The same object connects
    // successfully below, which shows a failed attempt leaves it reusable.
    EXPECT_FALSE(client.connect(kLoopback, m_port, false));
    EXPECT_FALSE(client.isConnected());
    TcpSocket server;
    ASSERT_TRUE(server.listen(kLoopback, m_port, true));
    ASSERT_TRUE(client.connect(kLoopback, m_port, false));
    ASSERT_TRUE(server.accept()); // blocking: the client already waits
    const u8 bytes[3] = {1, 2, 3};
    EXPECT_TRUE(server.send(bytes, 3));
    EXPECT_TRUE(client.send(bytes, 3));
    client.close();
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(client.peerFd(), -1);
}

} // namespace
} // namespace kelvo
