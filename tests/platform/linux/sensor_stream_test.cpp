// The sensor stream format and its playback, driven by hand from the test's
// own thread with an injected clock.

#include "platform/linux/sensor_stream.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// The playback clock in nanoseconds. It moves only when a test adds to it, so what is due at each
// read is exact.
u64 g_now = 0;
u64 testClock() { return g_now; }
constexpr u64 kMs = 1000000;

// The name is what the log puts before the line number, and the tests search for it. The length is
// passed along, so a zero byte inside the text reaches the parser.
bool parse(const std::string& text, SensorStream* stream) {
    return stream->parse("test.csv", text.data(), text.size());
}

TEST(SensorStreamFormat, AcceptsEventsCommentsBlankLinesAndLoop) {
    SensorStream s;
    ASSERT_TRUE(parse("# recorded on a desk\n"
                      "\n"
                      "loop\r\n"
                      "0,1,0.5,-1,9.81\r\n"
                      "  0.005 , 4 , 1e-3, 2, 3, 4  \n"
                      "\t\n"
                      "0.005,13,21.5,0,0\n"
                      "0.010,2,1,2,3",
                      &s));
    // Eight lines, four events: the comment, the two blank lines and loop do not count. The last
    // event has no line end and is still read.
    ASSERT_EQ(s.events.count(), 4u);
    EXPECT_TRUE(s.loop);
    EXPECT_EQ(s.events[0].time, 0);
    EXPECT_EQ(s.events[0].type, 1);
    EXPECT_EQ(s.events[0].values[2], 9.81f);
    // Three values were given, so the fourth is zero.
    EXPECT_EQ(s.events[0].values[3], 0.0f);
    // Times are written in seconds and kept in nanoseconds: 0.005 becomes 5000000.
    EXPECT_EQ(s.events[1].time, 5000000);
    EXPECT_EQ(s.events[1].values[0], 1e-3f);
    EXPECT_EQ(s.events[1].values[3], 4.0f);
    EXPECT_EQ(s.events[3].time, 10000000);
    // Bit n stands for type n.
    EXPECT_EQ(s.typeMask, (1u << 1) | (1u << 2) | (1u << 4) | (1u << 13));
    // One pass: the last time plus the last gap.
    EXPECT_EQ(s.passLength, 15000000);

    ASSERT_TRUE(parse("loop\n3,5,1,1,1\n3,5,2,2,2\n", &s));
    // Both events are at 3 s, so the last gap is 0, and 5 ms is added in its place: 3000 + 5 ms.
    EXPECT_EQ(s.passLength, 3005000000);
    // An empty text is a valid stream, and parsing it into a used object clears the old events and
    // types.
    ASSERT_TRUE(parse("", &s));
    EXPECT_EQ(s.events.count(), 0u);
    EXPECT_EQ(s.typeMask, 0u);
}

TEST(SensorStreamFormat, RefusesTheWholeStreamNamingFileAndLine) {
    struct Case {
        const char* text;
        u32 line;
    };
    const Case cases[] = {
        {"0,1,1,2\n", 1},                        // too few fields
        {"0,1,1,2,3,4,5\n", 1},                  // too many
        {"0,1,1,2,3\nx,1,1,2,3\n", 2},           // time not a number
        {"0,1,1,2,3\n0.5x,1,1,2,3\n", 2},
        {"1,1,1,2,3\n0.5,1,1,2,3\n", 2},         // backwards
        {"-1,1,1,2,3\n", 1},
        {"nan,1,1,2,3\n", 1},
        {"inf,1,1,2,3\n", 1},
        {"1e7,1,1,2,3\n", 1},                    // beyond 1e6 s
        {"0,0,1,2,3\n", 1},                      // type outside 1 to 13
        {"0,14,1,2,3\n", 1},
        {"0,-1,1,2,3\n", 1},
        {"0,1.5,1,2,3\n", 1},
        {"0,99999999999999999999,1,2,3\n", 1},
        {"0,1,nan,2,3\n", 1},                    // values not finite
        {"0,1,1,inf,3\n", 1},
        {"0,1,1,2,1e39\n", 1},                   // finite, but not as f32
        {"0,1,1,2,3,-inf\n", 1},
        {"0,1,1,,3\n", 1},                       // empty field
        {"0,1,1,2,3\nloop\n", 2},                // loop later on
        {"# c\n\n0,1,1,2,3\n0,1,1,2,3,\n", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A new capture for each case, so the single message counted below belongs to that case.
        test::LogCapture log;
        SensorStream s;
        std::string text(c.text, c.text + strlen(c.text));
        EXPECT_FALSE(parse(text, &s));
        EXPECT_EQ(s.events.count(), 0u);
        EXPECT_EQ(s.typeMask, 0u);
        EXPECT_EQ(log.countContaining("test.csv:" + std::to_string(c.line) + ":"), 1u);
    }
    // A zero byte inside a line.
    test::LogCapture log;
    SensorStream s;
    std::string text = "0,1,1,2,3\n0,1,1,2";
    // Appended by itself, because a zero inside the literal would end the text there.
    text.push_back('\0');
    text += ",3\n";
    EXPECT_FALSE(parse(text, &s));
    EXPECT_EQ(log.countContaining("test.csv:2:"), 1u);
}

TEST(SensorStreamFormat, RefusesMoreThanAMillionEventsOrSixteenMebibytes) {
    std::string text;
    // Each line is 10 bytes; room for the extra one is included, so the string never has to grow.
    text.reserve(10u * 1000001u);
    for (u32 i = 0; i < 1000000; ++i) {
        text += "0,1,0,0,0\n";
    }
    SensorStream s;
    ASSERT_TRUE(parse(text, &s));
    EXPECT_EQ(s.events.count(), 1000000u);
    // About 10 MB, well below the 16 MiB limit, so it is the number of events that refuses it.
    text += "0,1,0,0,0\n";
    test::LogCapture log;
    EXPECT_FALSE(parse(text, &s));
    EXPECT_EQ(log.countContaining("test.csv:1000001: more than 1000000 events"), 1u);

    // One long comment line holds no event at all, which leaves the size as the only reason to
    // refuse it.
    std::string big(SensorStream::kMaxBytes + 1, '#');
    EXPECT_FALSE(parse(big, &s));
    EXPECT_EQ(log.countContaining("more than 16 MiB"), 1u);
}

class SensorStreamPlayback : public ::testing::Test {
protected:
    // The clock starts at 5 s, not at 0, so a timestamp that forgot to add the start of playback
    // would show up.
    void SetUp() override {
        g_now = 5000 * kMs;
        m_backend.setClock(&testClock);
    }

    // Leaves the sensors off. Playback does not start here but at the first enable.
    void load(const std::string& text) {
        ASSERT_TRUE(m_backend.loadText("play.csv", text.data(), text.size()));
        ASSERT_TRUE(m_backend.createEventQueue());
    }

    void enable(i32 type) {
        const BackendSensor* s = m_backend.defaultSensor(type);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(m_backend.enableSensor(s), 0);
    }

    // An error and no events both come back as an empty list; tests that care about the difference
    // call getEvents themselves.
    std::vector<SensorEvent> take(u32 max = 1000) {
        std::vector<SensorEvent> out(max);
        i32 n = m_backend.getEvents(out.data(), max);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }

    SensorStreamBackend m_backend;
};

TEST_F(SensorStreamPlayback, TheSensorsAreTheTypesThatOccur) {
    load("0,1,0,0,9.8\n0,3,1,1,1\n0,13,20,0,0\n");
    EXPECT_NE(m_backend.defaultSensor(1), nullptr);
    EXPECT_NE(m_backend.defaultSensor(3), nullptr);
    EXPECT_NE(m_backend.defaultSensor(13), nullptr);
    // 0, 14 and -1 lie outside the valid types and must give null just like a valid type that does
    // not occur.
    for (i32 t : {0, 2, 4, 7, 12, 14, -1}) {
        EXPECT_EQ(m_backend.defaultSensor(t), nullptr) << t;
    }
}

TEST_F(SensorStreamPlayback, EventsComeWhenDueForEnabledSensorsOnly) {
    load("0,1,1,0,0\n0.005,2,2,0,0\n0.010,1,3,0,0\n0.020,1,4,0,0\n");
    EXPECT_TRUE(take().empty());
    // Playback starts at the first enable.
    enable(1);
    // The event at offset 0 is due at once, and timestamps are this start plus the offset in the
    // stream.
    const i64 start = static_cast<i64>(g_now);
    std::vector<SensorEvent> e = take();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].type, 1);
    EXPECT_EQ(e[0].timestamp, start);
    EXPECT_EQ(e[0].data[0], 1.0f);
    // At 12 ms the events at 5 and 10 ms are due and the one at 20 ms is not.
    g_now += 12 * kMs;
    // The magnetic event passes by: its sensor is off.
    e = take();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].data[0], 3.0f);
    EXPECT_EQ(e[0].timestamp, start + 10 * static_cast<i64>(kMs));
    g_now += 100 * kMs;
    e = take();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].data[0], 4.0f);
    // The end of a stream without loop.
    g_now += 10000 * kMs;
    EXPECT_TRUE(take().empty());
}

TEST_F(SensorStreamPlayback, ALoopRunsOnAndAReaderFarBehindLosesTheOldest) {
    // Two events 5 ms apart make a pass of 10 ms, so the loop gives one event every 5 ms.
    load("loop\n0,4,1,0,0\n0.005,4,2,0,0\n");
    enable(4);
    const i64 start = static_cast<i64>(g_now);
    g_now += 12 * kMs;
    std::vector<SensorEvent> e = take();
    // Due at 12 ms are 0, 5 and 10 ms; the third is the first event of the second pass, so its
    // value is 1 again.
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[2].timestamp, start + 10 * static_cast<i64>(kMs));
    EXPECT_EQ(e[2].data[0], 1.0f);
    // Ten days later only the newest 1024 events are left, in order.
    g_now += 10ull * 24 * 3600 * 1000 * kMs;
    std::vector<SensorEvent> all;
    // Reads of 64 empty the backlog over many calls, which shows that the place is kept from one
    // call to the next.
    while (true) {
        std::vector<SensorEvent> part = take(64);
        if (part.empty()) {
            break;
        }
        all.insert(all.end(), part.begin(), part.end());
    }
    ASSERT_EQ(all.size(), 1024u);
    for (size_t i = 1; i < all.size(); ++i) {
        // Holds across the seam between two passes as well.
        EXPECT_EQ(all[i].timestamp - all[i - 1].timestamp, 5 * static_cast<i64>(kMs));
    }
    EXPECT_LE(all.back().timestamp, static_cast<i64>(g_now));
    // The newest event is less than one gap old, so it was the oldest that were dropped.
    EXPECT_GT(all.back().timestamp, static_cast<i64>(g_now - 5 * kMs));
}

TEST_F(SensorStreamPlayback, AWakeIsKeptUntilThePollThatFollows) {
    load("0,1,1,0,0\n");
    m_backend.wake();
    // No sensor is on yet, so the wake alone ends the poll.
    EXPECT_EQ(m_backend.pollAll(), kSensorPollWake);
    enable(1);
    // The wake was used up by the poll before, and the event at offset 0 is due with the enable.
    EXPECT_EQ(m_backend.pollAll(), kSensorPollEvents);
    EXPECT_EQ(take().size(), 1u);
    m_backend.wake();
    m_backend.wake();
    EXPECT_EQ(m_backend.pollAll(), kSensorPollWake);
    m_backend.destroyEventQueue();
    // Without a queue both polling and reading report an error; a read of no events is not taken
    // for a harmless one.
    EXPECT_EQ(m_backend.pollAll(), kSensorPollError);
    EXPECT_LT(m_backend.getEvents(nullptr, 0), 0);
}

TEST_F(SensorStreamPlayback, SensorCallsNeedAQueueAndAKnownSensor) {
    // Loads the text without load(), because the queue must not exist yet. The 10 is the exact
    // length of the line.
    ASSERT_TRUE(m_backend.loadText("x", "0,8,1,0,0\n", 10));
    const BackendSensor* s = m_backend.defaultSensor(8);
    ASSERT_NE(s, nullptr);
    EXPECT_LT(m_backend.enableSensor(s), 0);
    ASSERT_TRUE(m_backend.createEventQueue());
    EXPECT_EQ(m_backend.enableSensor(s), 0);
    EXPECT_EQ(m_backend.setEventRate(s, 5000), 0);
    EXPECT_EQ(m_backend.eventRate(8), 5000);
    EXPECT_LT(m_backend.enableSensor(nullptr), 0);
    // A pointer the backend never handed out.
    int unrelated = 0;
    EXPECT_LT(m_backend.disableSensor(reinterpret_cast<const BackendSensor*>(&unrelated)), 0);
    EXPECT_EQ(m_backend.disableSensor(s), 0);
    EXPECT_FALSE(m_backend.isEnabled(8));
}

class SensorStreamFile : public test::TempDirTest {};

TEST_F(SensorStreamFile, TheEnvironmentNamesTheStream) {
    std::string path = tempDir() + "/stream.csv";
    {
        std::ofstream out(path);
        out << "# two sensors\n0,1,0,0,9.81\n0.005,4,0,0,0.1\n";
    }
    setenv("KELVO_SENSOR_STREAM", path.c_str(), 1);
    SensorBackend* backend = createSensorBackend();
    // Removed right after use, so the next backend is created without it.
    unsetenv("KELVO_SENSOR_STREAM");
    EXPECT_NE(backend->defaultSensor(1), nullptr);
    EXPECT_NE(backend->defaultSensor(4), nullptr);
    EXPECT_EQ(backend->defaultSensor(2), nullptr);
    delete backend;

    // Without it, or with a file that cannot be used: no sensors.
    backend = createSensorBackend();
    EXPECT_EQ(backend->defaultSensor(1), nullptr);
    delete backend;
    {
        std::ofstream out(path);
        // The first line is good and the second one lacks a field; sensor 1 must be missing all
        // the same.
        out << "0,1,0,0,9.81\n0,1,0,0\n";
    }
    test::LogCapture log;
    setenv("KELVO_SENSOR_STREAM", path.c_str(), 1);
    backend = createSensorBackend();
    unsetenv("KELVO_SENSOR_STREAM");
    EXPECT_EQ(backend->defaultSensor(1), nullptr);
    EXPECT_EQ(log.countContaining(path + ":2:"), 1u);
    delete backend;

    SensorStreamBackend missing;
    // Neither a file that does not exist nor a directory can be loaded.
    EXPECT_FALSE(missing.loadFile((tempDir() + "/none.csv").c_str()));
    EXPECT_FALSE(missing.loadFile(tempDir().c_str()));
    EXPECT_EQ(log.countContaining("none.csv"), 1u);
}

} // namespace
} // namespace kelvo
