// The sensor link as scripts reach it: through the tracking camera's
// controller on its camera node, on port 5577, stopped with the node.

#include "engine/core/service.h"
#include "engine/scene/scene.h"
#include "engine/scene/sg_camera.h"
#include "engine/scene/sg_camera_controller.h"
#include "engine/scene/sensor_link.h"
#include "support/loopback_client.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <vector>

namespace kelvo {
namespace {

using test::pollUntil;

// Up to want bytes from a non-blocking fd within seconds.
std::vector<u8> readFd(int fd, size_t want, double seconds = 10.0) {
    std::vector<u8> out;
    pollUntil(
        [&] {
            u8 buf[64];
            // Asks for no more than is still missing, so bytes past want stay in the socket for a
            // later read. MSG_DONTWAIT makes an empty socket return -1, and the poll simply tries
            // again.
            ssize_t n = ::recv(fd, buf, want - out.size() < sizeof buf ? want - out.size() : sizeof buf,
                               MSG_DONTWAIT);
            if (n > 0) {
                out.insert(out.end(), buf, buf + n);
            }
            // 0 means the peer has closed, so more waiting cannot help. As after a timeout, out is
            // then shorter than want, and the caller has to notice that by comparing.
            return out.size() >= want || n == 0;
        },
        seconds);
    return out;
}

TEST(CameraSensorLink, TheControllersClientReceivesItsOwnServersRecordsAndTheNodeStopsBoth) {
    if (!test::portIsFree(SensorLink::kPort)) {
        GTEST_SKIP() << "port 5577 on 127.0.0.1 is taken on this machine; the controller's link uses only it";
    }
    ServiceRegistry::init();
    Scene* scene = new Scene();
    SGCamera* camera = new SGCamera();
    scene->attachNode(camera, false);
    scene->getRoot()->addChild(camera);
    SGCameraController* controller = SGCameraController::create(camera);
    ASSERT_NE(controller, nullptr);

    EXPECT_EQ(controller->getServerConnectionCount(), 0);
    controller->sendSensorData(1, 0, 0, 0, 1); // no server yet: dropped
    controller->startSensorServer();
    // The repeated call must not add a second server: the count of its threads below is still 1.
    controller->startSensorServer();
    const SensorServer* server = controller->sensorLink().server();
    ASSERT_NE(server, nullptr);
    // The server comes up on its own thread, and a client that connects before it listens would be
    // refused.
    ASSERT_TRUE(pollUntil([&] { return server->isListening(); }));
    EXPECT_EQ(server->port(), SensorLink::kPort);
    ASSERT_TRUE(controller->startSensorClient());
    // Waits until the server has counted the client, so the record sent next has a receiver.
    ASSERT_TRUE(pollUntil([&] { return controller->getServerConnectionCount() == 1; }));
    EXPECT_EQ(test::threadsNamed(SensorServer::kThreadName), 1);

    controller->sendSensorData(7, 0.0f, 0.0f, 0.0f, 1.0f);
    std::vector<u8> got = readFd(controller->sensorLink().clientSocket().peerFd(), 20);
    // Twenty bytes: the id 7 as a little-endian u32, three zero floats, then 1.0f, whose bits
    // 0x3F800000 lie low byte first. Had the record with id 1 been kept, it would come first.
    const std::vector<u8> expected = {0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F};
    EXPECT_EQ(got, expected);

    controller->stopSensorClient();
    EXPECT_FALSE(controller->sensorLink().clientConnected());
    delete scene; // the camera node and its controller go: the thread is joined
    EXPECT_EQ(test::threadsNamed(SensorServer::kThreadName), 0);
    EXPECT_TRUE(test::portIsFree(SensorLink::kPort));
    ServiceRegistry::destroyAll();
}

} // namespace
} // namespace kelvo
