/*
 * Turns a short motion description into timed sensor readings. parseSensorScript checks the
 * statements and fills the script in one go at the end; sensorStreamText then steps through time
 * at the script's rate, asks sensorYaw for the heading and turning speed at each instant, and
 * projects fixed world vectors onto the turned device axes. World axes are east, north and up, and
 * angles are degrees in the script but radians from sensorYaw on. The rate must not be zero when
 * the text is made, which the parser ensures.
 */
#include "sensor_stream_writer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kelvo::tools {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kGravity = 9.80665;   // m/s^2
constexpr double kFieldNorth = 22.0;   // microtesla
constexpr double kFieldDown = 42.0;
// What the backend plays at most (its event and byte limits, with room).
constexpr double kMaxEvents = 1000000.0;
// At three lines of 64 bytes a sample, 16 MiB holds about 87381 samples. That is reached before
// the event limit, which allows 333333.
constexpr double kMaxSamplesForBytes = 16.0 * 1024 * 1024 / (3 * 64);

double totalSeconds(const SensorScript& script) {
    double total = 0.0;
    for (const SensorMove& move : script.moves) {
        total += move.seconds;
    }
    return total;
}

// The whole text must be one finite number: "10x", "nan" and "1e999" are refused, and out is then
// left unchanged.
bool parseNumber(const std::string& text, double* out) {
    char* tail = nullptr;
    const double value = std::strtod(text.c_str(), &tail);
    if (text.empty() || tail == text.c_str() || *tail != '\0' || !std::isfinite(value)) {
        return false;
    }
    *out = value;
    return true;
}

// A carriage return counts as a blank, so lines ending in CR LF split like the others.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) {
            ++i;
        }
        const size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r') {
            ++i;
        }
        if (i > start) {
            out.push_back(text.substr(start, i - start));
        }
    }
    return out;
}

} // namespace

// out is written only on success. The rate and moves may come in either order, but a start pose
// has to precede the moves.
bool parseSensorScript(const std::string& name, const std::string& text, SensorScript* out, std::string* error) {
    SensorScript script;
    bool started = false;
    uint32_t lineNumber = 1;
    size_t start = 0;
    auto fail = [&](const std::string& message) {
        *error = name + ":" + std::to_string(lineNumber) + ": " + message;
        return false;
    };
    // The bound includes the size, so text ending in a separator gets one last empty statement,
    // which is skipped; start then passes the size and the loop ends.
    while (start <= text.size()) {
        size_t end = text.find_first_of(";\n", start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string statement = text.substr(start, end - start);
        // The statement was already cut at ';', so a comment ends there too: in "# slow; 50 Hz"
        // the rate is still read.
        const size_t hash = statement.find('#');
        if (hash != std::string::npos) {
            statement.resize(hash);
        }
        const std::vector<std::string> w = words(statement);
        if (!w.empty()) {
            double value = 0.0;
            if (w.size() == 2 && w[0] == "start" && (w[1] == "level" || w[1] == "upright")) {
                if (started) {
                    return fail("the start pose is given twice");
                }
                if (!script.moves.empty()) {
                    return fail("the start pose comes before any move");
                }
                started = true;
                script.upright = w[1] == "upright";
            } else if (w.size() == 2 && w[1] == "Hz") {
                // Zero can stand for "not given yet" because accepted rates begin at 1.
                if (script.rate != 0.0) {
                    return fail("the rate is given twice");
                }
                if (!parseNumber(w[0], &value) || !(value >= 1.0 && value <= 1000.0)) {
                    return fail("the rate \"" + w[0] + "\" is not a number of Hz from 1 to 1000");
                }
                script.rate = value;
            } else if (w.size() == 3 && w[0] == "still" && w[2] == "s") {
                if (!parseNumber(w[1], &value) || !(value > 0.0 && value <= 3600.0)) {
                    return fail("\"" + w[1] + "\" is not a time above 0 and at most 3600 s");
                }
                script.moves.push_back({value, 0.0});
            } else if (w.size() == 10 && w[0] == "turn" && w[2] == "degrees" && (w[3] == "left" || w[3] == "right") &&
                       w[4] == "about" && w[5] == "the" && w[6] == "vertical" && w[7] == "in" && w[9] == "s") {
                double degrees = 0.0;
                if (!parseNumber(w[1], &degrees) || !(degrees >= -3600.0 && degrees <= 3600.0)) {
                    return fail("\"" + w[1] + "\" is not an angle from -3600 to 3600 degrees");
                }
                if (!parseNumber(w[8], &value) || !(value > 0.0 && value <= 3600.0)) {
                    return fail("\"" + w[8] + "\" is not a time above 0 and at most 3600 s");
                }
                // Left is positive: seen from above, a positive yaw turns the device's x axis from
                // east towards north. A negative angle to the right therefore also turns left.
                script.moves.push_back({value, w[3] == "left" ? degrees : -degrees});
            } else {
                return fail("expected \"N Hz\", \"start level|upright\", \"still T s\" or \"turn A degrees "
                            "left|right about the vertical in T s\"");
            }
        }
        // A ';' starts a new statement on the same line, so only a newline advances the number.
        if (end < text.size() && text[end] == '\n') {
            ++lineNumber;
        }
        start = end + 1;
    }
    // What is wrong with the whole description names no line.
    auto failAll = [&](const std::string& message) {
        *error = name + ": " + message;
        return false;
    };
    if (script.rate == 0.0) {
        return failAll("no rate (\"N Hz\")");
    }
    if (script.moves.empty()) {
        return failAll("no \"still\" or \"turn\"");
    }
    // Both ends are sampled, hence the extra one: 2 s at 50 Hz gives 101 samples and 303 events.
    // sensorStreamText uses the same formula, so this check matches what it writes.
    const double samples = std::floor(totalSeconds(script) * script.rate) + 1.0;
    if (samples * 3.0 > kMaxEvents || samples > kMaxSamplesForBytes) {
        return failAll("the stream would hold more events than the sensor backend plays");
    }
    *out = script;
    return true;
}

// Walks the moves, adding the full angle of those already finished and part of the current one.
// Past the last move the yaw stays at the sum and the rate is 0.
void sensorYaw(const SensorScript& script, double t, double* yaw, double* rate) {
    double reached = 0.0;
    double begin = 0.0;
    *rate = 0.0;
    for (const SensorMove& move : script.moves) {
        const double angle = move.degrees * kPi / 180.0;
        // The comparison is strict, so an instant on a boundary belongs to the next move.
        if (t < begin + move.seconds) {
            const double u = (t - begin) / move.seconds;
            if (t >= begin && angle != 0.0) {
                // A half cosine eases the turn in and out, and the rate is its derivative, so both
                // ends are at rest. For 90 degrees left in 2 s, at 1 s u is 0.5, the yaw is 45
                // degrees and the rate peaks at about 1.23 rad/s.
                reached += angle * 0.5 * (1.0 - std::cos(kPi * u));
                *rate = angle * 0.5 * kPi / move.seconds * std::sin(kPi * u);
            }
            *yaw = reached;
            return;
        }
        reached += angle;
        begin += move.seconds;
    }
    *yaw = reached;
}

std::string sensorStreamText(const SensorScript& script) {
    std::string out = "# time (s), type, values: accelerometer 1, magnetic field 2, gyroscope 4\n";
    const uint64_t samples = static_cast<uint64_t>(std::floor(totalSeconds(script) * script.rate)) + 1;
    char line[160];
    for (uint64_t k = 0; k < samples; ++k) {
        // Time comes from the index rather than from repeated adding, so rounding errors do not
        // build up over a long stream.
        const double t = static_cast<double>(k) / script.rate;
        double yaw = 0.0;
        double rate = 0.0;
        sensorYaw(script, t, &yaw, &rate);
        // The device's axes in the world: the start pose (upright: a quarter
        // turn about east, so its y axis points up) turned by yaw about up.
        // A world vector reads in the device as its dot products with them.
        const double c = std::cos(yaw);
        const double s = std::sin(yaw);
        double axes[3][3] = {{c, s, 0}, {-s, c, 0}, {0, 0, 1}}; // x, y, z of a level device
        if (script.upright) {
            // The copy is needed because row 1 of axes is overwritten before its old values are
            // used for row 2.
            const double level[3][3] = {{c, s, 0}, {-s, c, 0}, {0, 0, 1}};
            for (int k = 0; k < 3; ++k) {
                axes[1][k] = level[2][k];  // y: up
                axes[2][k] = -level[1][k]; // z: to the south, the back to the north
            }
        }
        auto reading = [&](const double v[3], double out3[3]) {
            for (int a = 0; a < 3; ++a) {
                out3[a] = axes[a][0] * v[0] + axes[a][1] * v[1] + axes[a][2] * v[2];
            }
        };
        // A device at rest reads gravity as an upward acceleration: (0, 0, 9.80665) when level and
        // (0, 9.80665, 0) when upright.
        const double gravity[3] = {0, 0, kGravity};
        // The field points north and down. At yaw 0 a level device reads (0, 22, -42) and an
        // upright one (0, -42, -22); a level one turned 90 degrees left reads (22, 0, -42).
        const double field[3] = {0, kFieldNorth, -kFieldDown};
        const double spin[3] = {0, 0, rate};
        double a[3], m[3], g[3];
        reading(gravity, a);
        reading(field, m);
        reading(spin, g);
        // The three events of a sample share one time, written to the microsecond, and keep the
        // order 1, 2, 4.
        std::snprintf(line, sizeof(line), "%.6f,1,%.9g,%.9g,%.9g\n", t, a[0], a[1], a[2]);
        out.append(line);
        std::snprintf(line, sizeof(line), "%.6f,2,%.9g,%.9g,%.9g\n", t, m[0], m[1], m[2]);
        out.append(line);
        std::snprintf(line, sizeof(line), "%.6f,4,%.9g,%.9g,%.9g\n", t, g[0], g[1], g[2]);
        out.append(line);
    }
    return out;
}

} // namespace kelvo::tools
