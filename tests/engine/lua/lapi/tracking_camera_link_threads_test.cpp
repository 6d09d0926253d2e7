// The tracking camera's sensor link as a story reaches it: the client that
// finds nothing listening, the server a script starts on 127.0.0.1:5577,
// records a script sends reaching a connected socket, and the engine-wide
// connection count. Every test on port 5577 holds one CTest resource lock;
// each skips when a probe finds the port taken.

#include "engine/lua/lapi/lapicamera.h"
#include "engine/scene/sensor_link.h"
#include "engine/scene/sg_camera_controller.h"
#include "lapi_nodes.h"
#include "support/loopback_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using test::pollUntil;

class TrackingCameraLinkTest : public test::BindingStoryTest {};

std::vector<u8> record(u32 id, f32 x, f32 y, f32 z, f32 w) {
    std::vector<u8> out;
    const auto put = [&out](u32 v) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<u8>(v >> (8 * i)));
        }
    };
    put(id);
    for (f32 f : {x, y, z, w}) {
        u32 bits = 0;
        std::memcpy(&bits, &f, 4);
        put(bits);
    }
    return out;
}

TEST_F(TrackingCameraLinkTest, AScriptsServerSendsItsRecordsAndCountsEveryConnection) {
    if (!test::portIsFree(SensorLink::kPort)) {
        GTEST_SKIP() << "port 5577 on 127.0.0.1 is taken on this machine; the sensor link uses only it";
    }
    ASSERT_TRUE(story().play(test::lapiScript("sensor_link.lua")));
    lua_getglobal(story().L(), "tc");
    SGCameraController* tc = resolveAs<SGCameraController>(LApiCameraController::popFromLua(story().L()));
    ASSERT_NE(tc, nullptr);

    EXPECT_EQ(story().eval("TrackingCamera.startSensorClient(tc)"), "false") << "nothing listens yet";
    EXPECT_EQ(story().eval("TrackingCamera.getServerConnectionCount()"), "0");
    ASSERT_TRUE(story().run("TrackingCamera.startSensorServer(tc) TrackingCamera.startSensorServer(tc)").ok);
    const SensorServer* server = tc->sensorLink().server();
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(pollUntil([&] { return server->isListening(); }));

    test::LoopbackClient peer;
    ASSERT_TRUE(peer.connect(SensorLink::kPort));
    ASSERT_TRUE(pollUntil([&] { return story().eval("TrackingCamera.getServerConnectionCount()") == "1"; }));

    // Missing fields take the identity's values; so does a rotation that is
    // not a table.
    ASSERT_TRUE(story().run("send()").ok);
    EXPECT_EQ(peer.read(20), record(7, 0, 0, 0, 1));
    ASSERT_TRUE(story().run("sendPartial()").ok);
    EXPECT_EQ(peer.read(20), record(9, 0.5f, 0, 0, 1));
    ASSERT_TRUE(story().run("sendOther()").ok);
    EXPECT_EQ(peer.read(20), record(11, 0, 0, 0, 1));
    test::LuaRun r = story().run("return pcall(TrackingCamera.sendSensorData, tc, 12, nil)");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.values[0], "false") << "a nil rotation is an argument error";

    EXPECT_EQ(story().eval("TrackingCamera.startSensorClient(other)"), "true");
    ASSERT_TRUE(pollUntil([&] { return story().eval("TrackingCamera.getServerConnectionCount()") == "2"; }));
    ASSERT_TRUE(story().run("TrackingCamera.stopSensorClient(other)").ok);
    EXPECT_EQ(test::threadsNamed(SensorServer::kThreadName), 1);
    story().tearDown(); // the cameras go with the story: the server thread is joined
    EXPECT_EQ(test::threadsNamed(SensorServer::kThreadName), 0);
    EXPECT_TRUE(test::portIsFree(SensorLink::kPort));
}

} // namespace
} // namespace kelvo
