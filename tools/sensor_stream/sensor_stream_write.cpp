// sensor_stream_write: writes a sensor stream file from a description of how
// the device moves (see sensor_stream_writer.h).
//
//   sensor_stream_write DESCRIPTION OUT

#include "sensor_stream_writer.h"

#include <cstdio>
#include <fstream>
#include <sstream>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: sensor_stream_write DESCRIPTION OUT\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "sensor_stream_write: cannot read %s\n", argv[1]);
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    kelvo::tools::SensorScript script;
    std::string error;
    // The path goes in as the name that begins the parser's messages, so they are printed here
    // without adding it again.
    if (!kelvo::tools::parseSensorScript(argv[1], text.str(), &script, &error)) {
        std::fprintf(stderr, "sensor_stream_write: %s\n", error.c_str());
        return 1;
    }
    // The whole stream is built in memory before the output is opened, so a description that fails
    // to parse never truncates an existing file.
    const std::string stream = kelvo::tools::sensorStreamText(script);
    std::ofstream out(argv[2], std::ios::binary);
    out.write(stream.data(), static_cast<std::streamsize>(stream.size()));
    // Closing flushes the buffered bytes, so the check below also sees a write that fails only at
    // that point.
    out.close();
    if (!out) {
        std::fprintf(stderr, "sensor_stream_write: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
