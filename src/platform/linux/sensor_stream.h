#pragma once
// The Linux sensor backend: it plays a sensor stream file, so tests and the
// desktop host can turn the head, or reports no sensors without one. A manual
// mode lets tests declare sensors and push events themselves, and its clock
// can be replaced.
//
// Stream file, one event per line:
//     t,type,v0,v1,v2[,v3]
// t: seconds from the start of playback (non-decreasing, 0 to 1e6); type: the
// Android sensor type (1 to 13); v0..v3: the data values (v3 is 0 when
// missing). Lines starting with '#' and empty lines are ignored. A first line
// "loop" repeats the stream with its timestamps running on; one pass lasts
// up to the last time plus the last gap between two different times (5 ms
// when every event shares one time). The sensors the backend has are the
// types that occur. A malformed line, a value that is not finite, time going
// backwards, a type outside 1 to 13, more than 1,000,000 events or a file
// above 16 MiB refuses the whole stream (one logged error naming the file and
// the line); there are no sensors then.
//
// Playback starts when a sensor is enabled for the first time. An event is
// delivered when the clock reaches its time and its sensor is enabled; events
// of disabled sensors are passed over, and as in a full queue only the newest
// 1024 due events are kept when the reader falls behind.

#include "engine/core/array.h"
#include "engine/core/string.h"
#include "engine/core/thread.h"
#include "engine/core/timer.h"
#include "engine/core/types.h"
#include "platform/android/sensor_backend.h"

namespace kelvo {

// A parsed stream.
struct SensorStream {
    struct Event {
        i64 time = 0; // nanoseconds from the start of playback
        i32 type = 0;
        f32 values[4] = {};
    };

    static constexpr u64 kMaxBytes = 16u << 20;
    static constexpr u32 kMaxEvents = 1000000;
    static constexpr f64 kMaxSeconds = 1e6;
    static constexpr i32 kMaxType = 13;

    Array<Event> events;
    bool loop = false;
    u32 typeMask = 0;      // bit t set when type t occurs
    i64 passLength = 0;    // nanoseconds from one pass's start to the next's (loop only)

    // Parses size bytes named name (for the log). False, with the stream
    // left empty and one error logged, when the text is refused.
    bool parse(const char* name, const char* text, u64 size);
    void clear();
};

class SensorStreamBackend : public SensorBackend {
public:
    // No sensors until a stream is loaded or, in manual mode, sensors are added.
    SensorStreamBackend();
    ~SensorStreamBackend() override;

    // Loads a stream file; false (no sensors, error logged) when it cannot be
    // read or is refused. Before the device is made.
    bool loadFile(const char* path);
    bool loadText(const char* name, const char* text, u64 size);

    // Manual mode: no stream; the sensors are those added, and pushed events
    // are delivered as they are, whatever their type or enable state.
    void setManual(bool manual);
    void addSensor(i32 type);
    // Queues one event (timestamp in the events' clock) and wakes the poll.
    void pushEvent(i32 type, i64 timestamp, const f32 values[4]);
    // Blocks until no pushed event and no wake is waiting and the poller is
    // back in pollAll: everything given so far has been handled.
    void waitIdle();

    // The clock: null (the default) reads the engine's monotonic clock.
    // Tests that move an injected clock call recheck so a waiting poll looks
    // at the time again.
    void setClock(ClockSource clock);
    void recheck();

    // How the device has used the backend, for tests.
    bool isEnabled(i32 type);
    i32 eventRate(i32 type);
    bool hasQueue();

    // SensorBackend.
    const BackendSensor* defaultSensor(i32 type) override;
    bool createEventQueue() override;
    void destroyEventQueue() override;
    i32 enableSensor(const BackendSensor* sensor) override;
    i32 disableSensor(const BackendSensor* sensor) override;
    i32 setEventRate(const BackendSensor* sensor, i32 microseconds) override;
    i32 getEvents(SensorEvent* out, u32 count) override;
    i32 pollAll() override;
    void wake() override;
    u64 nowNanoseconds() override;

    SensorStreamBackend(const SensorStreamBackend&) = delete;
    SensorStreamBackend& operator=(const SensorStreamBackend&) = delete;

private:
    // One per type, 1 to 13; its address is the sensor.
    struct Slot {
        i32 type = 0;
        u8 present = 0;
        u8 enabled = 0;
        i32 rate = 0;
    };

    static constexpr u64 kQueueCapacity = 1024;   // due events beyond this lose the oldest
    static constexpr u32 kPushedMax = 65536;       // pushed events beyond this are dropped

    i32 typeOf(const BackendSensor* sensor) const;
    u64 nowLocked();
    // Stream events are numbered across passes: event i of pass p is
    // p * count + i. Moves the next index over events that are not to be
    // delivered; true when the event there is due and its sensor enabled.
    bool streamDueLocked(u64 now);
    // The number of stream events due at now.
    u64 dueCountLocked(u64 now) const;
    // The clock time of an event by its number.
    i64 timeOfLocked(u64 index) const;
    bool streamFinishedLocked() const;
    bool hasWorkLocked(u64 now);
    void signalIdleLocked();
    bool anyEnabledLocked() const;

    Mutex m_lock;
    CondVar m_pollCond; // the poller waits here
    CondVar m_idleCond; // waitIdle waits here
    ClockSource m_clock = nullptr;

    SensorStream m_stream;
    Slot m_slots[SensorStream::kMaxType + 1];
    bool m_manual = false;
    bool m_queue = false;
    bool m_wakePending = false;
    bool m_polling = false;

    // Playback: the start, the pass under way and the next event.
    bool m_started = false;
    i64 m_start = 0;  // clock time of the first enable
    u64 m_next = 0;   // number of the next event

    // Manual mode's events, oldest first from m_pushedHead.
    Array<SensorEvent> m_pushed;
    u32 m_pushedHead = 0;
};

} // namespace kelvo
