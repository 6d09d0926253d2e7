#pragma once
// Writes the sensor stream file the Linux sensor backend plays (one
// "t,type,v0,v1,v2" line per event) from a description of how the device
// moves. Statements are separated by ';' or new lines ('#' starts a comment):
//     N Hz                                        the sample rate, once
//     start level|upright                         the pose before any move, once
//     still T s                                   hold for T seconds
//     turn A degrees left|right about the vertical in T s
// At every sample the stream holds an accelerometer (type 1), a magnetic
// field (type 2) and a gyroscope (type 4) event that agree: gravity and a
// field with a northward and a downward part, as seen by a device turned by
// the yaw reached so far, and that yaw's rate. A turn eases in and out (a
// raised cosine). The device starts facing north, level (lying face up,
// where the head fusion reports the identity) or upright (its y axis up and
// its back to the north, where the fusion reports a quarter turn about +X
// and a tracking camera looks straight ahead); a left turn is positive
// about the up axis.

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::tools {

struct SensorMove {
    double seconds = 0.0;
    double degrees = 0.0; // 0 for a hold; positive to the left
};

struct SensorScript {
    double rate = 0.0; // samples a second
    bool upright = false;
    std::vector<SensorMove> moves;
};

// False with "name:line: ..." for a malformed statement, a rate given twice
// or outside 1 to 1000 Hz, a time outside 0 to 3600 s or an angle outside
// -3600 to 3600 degrees; with "name: ..." for a missing rate, no movement or
// more events than the backend plays.
bool parseSensorScript(const std::string& name, const std::string& text, SensorScript* out, std::string* error);

// The yaw in radians (left positive) and its rate at time t seconds.
void sensorYaw(const SensorScript& script, double t, double* yaw, double* rate);

// The stream file's text.
std::string sensorStreamText(const SensorScript& script);

} // namespace kelvo::tools
