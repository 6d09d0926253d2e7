// The nginx fixture that the download suites share: what it serves, and that
// stopping it frees its port and leaves no worker behind.
#include "support/nginx_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

namespace kelvo {
namespace {

// Returns a connected socket that the caller must close, or -1 when the connection fails.
int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Limits each read to five seconds, so that a server that stays silent fails a test and does
    // not hang it.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One HTTP/1.0 exchange: the whole answer, headers included ("" when the
// connection is refused or closed without an answer).
std::string fetch(int port, const std::string& path, const std::string& extraHeaders = "") {
    int fd = connectTo(port);
    if (fd < 0) {
        return "";
    }
    // With HTTP/1.0 the server closes the connection after its answer, so end of file marks the
    // end. Extra headers must bring their own line ends, since only the blank line is added here.
    std::string request = "GET /" + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return "";
    }
    std::string answer;
    char block[4096];
    ssize_t n;
    // Stops at 0 when the server closes and at -1 on a timeout or error. What arrived before that
    // is kept.
    while ((n = ::read(fd, block, sizeof(block))) > 0) {
        answer.append(block, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
}

std::string body(const std::string& answer) {
    size_t end = answer.find("\r\n\r\n");
    // Skips the four bytes of the blank line that ends the headers. An answer without one has no
    // body.
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

TEST(NginxServer, ServesFilesRangesAndTheSpecialLocations) {
    test::NginxServer server;
    ASSERT_TRUE(server.start()) << server.error();
    ASSERT_GT(server.port(), 0);
    EXPECT_EQ(server.url("a/b.txt"), "http://127.0.0.1:" + std::to_string(server.port()) + "/a/b.txt");
    ASSERT_TRUE(server.writeFile("a/b.txt", "0123456789"));

    std::string whole = fetch(server.port(), "a/b.txt");
    // rfind with position 0 only matches at the start, so this is a prefix test.
    EXPECT_EQ(whole.rfind("HTTP/1.1 200", 0), 0u) << whole;
    EXPECT_EQ(body(whole), "0123456789");

    // Both ends of a byte range are included, so 2-4 is three bytes.
    std::string single = fetch(server.port(), "a/b.txt", "Range: bytes=2-4\r\n");
    EXPECT_EQ(single.rfind("HTTP/1.1 206", 0), 0u) << single;
    EXPECT_EQ(body(single), "234");

    std::string multi = fetch(server.port(), "a/b.txt", "Range: bytes=0-1,8-9\r\n");
    EXPECT_EQ(multi.rfind("HTTP/1.1 206", 0), 0u) << multi;
    EXPECT_NE(multi.find("multipart/byteranges"), std::string::npos);
    // Inside a multipart answer each part has headers, a blank line, its bytes and a line end.
    EXPECT_NE(multi.find("\r\n\r\n01\r\n"), std::string::npos);
    EXPECT_NE(multi.find("\r\n\r\n89\r\n"), std::string::npos);

    EXPECT_EQ(fetch(server.port(), "missing.txt").rfind("HTTP/1.1 404", 0), 0u);
    // The file exists, so the empty answer comes from the location and not from a missing file.
    ASSERT_TRUE(server.writeFile("drop/x.txt", "never"));
    EXPECT_EQ(fetch(server.port(), "drop/x.txt"), "") << "closed without an answer";
    ASSERT_TRUE(server.writeFile("slow/x.txt", "slowly"));
    EXPECT_EQ(body(fetch(server.port(), "slow/x.txt")), "slowly");

    // Kept because the port is needed after the server has stopped.
    int port = server.port();
    server.stop();
    EXPECT_FALSE(server.isRunning());
    EXPECT_EQ(connectTo(port), -1) << "no worker is left on the port";
    // It starts again, on a port of its own.
    ASSERT_TRUE(server.start()) << server.error();
    // The file was written before the stop, so the content survives a restart.
    EXPECT_EQ(body(fetch(server.port(), "a/b.txt")), "0123456789");
}

TEST(NginxServer, ASuspendedServerAcceptsButDoesNotAnswer) {
    test::NginxServer server;
    ASSERT_TRUE(server.start()) << server.error();
    ASSERT_TRUE(server.writeFile("x.txt", "x"));
    // The kernel completes connections on a listening socket by itself, so connecting and writing
    // work while no process answers.
    server.suspend();
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    // 300 ms in place of the five seconds, as this read is expected to run into its timeout.
    timeval shortWait{0, 300000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof(shortWait));
    std::string request = "GET /x.txt HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    char c;
    EXPECT_EQ(::read(fd, &c, 1), -1) << "nothing within the wait";
    // Must come before the next fetch, which would otherwise only time out.
    server.resume();
    ::close(fd);
    EXPECT_EQ(body(fetch(server.port(), "x.txt")), "x");
}

} // namespace
} // namespace kelvo
