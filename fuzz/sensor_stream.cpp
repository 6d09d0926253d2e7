// A sensor stream file as the input. A stream that is accepted holds only
// types 1 to 13, finite values and non-decreasing times, and its type mask
// is the set of its types. It is then played with every sensor enabled while
// a test clock steps on, jumps ten days and steps on again: every delivered
// event is due, of an enabled type, in time order, and no step gives more
// than the 1024 events a full queue holds.

#include "engine/core/log.h"
#include "platform/linux/sensor_stream.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace kelvo;

namespace {

u64 g_now = 0;
u64 fuzzClock() { return g_now; }

void check(bool ok) {
    if (!ok) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    SensorStream stream;
    if (!stream.parse("fuzz", text, size)) {
        check(stream.events.count() == 0 && stream.typeMask == 0);
        return 0;
    }
    u32 mask = 0;
    for (u32 i = 0; i < stream.events.count(); ++i) {
        const SensorStream::Event& e = stream.events[i];
        check(e.type >= 1 && e.type <= SensorStream::kMaxType);
        check(e.time >= 0 && (i == 0 || e.time >= stream.events[i - 1].time));
        for (f32 v : e.values) {
            check(std::isfinite(v));
        }
        mask |= 1u << e.type;
    }
    check(mask == stream.typeMask);
    check(!stream.loop || stream.events.count() == 0 || stream.passLength > 0);

    SensorStreamBackend backend;
    g_now = 1000000000ull;
    backend.setClock(&fuzzClock);
    check(backend.loadText("fuzz", text, size));
    check(backend.createEventQueue());
    for (i32 t = 1; t <= SensorStream::kMaxType; ++t) {
        const BackendSensor* sensor = backend.defaultSensor(t);
        check((sensor != nullptr) == ((mask >> t & 1u) != 0));
        if (sensor != nullptr) {
            check(backend.enableSensor(sensor) == 0);
        }
    }
    i64 last = 0;
    SensorEvent events[64];
    for (u32 stepIndex = 0; stepIndex < 64; ++stepIndex) {
        g_now += stepIndex == 32 ? 864000000000000ull : 3000000ull;
        u32 delivered = 0;
        while (true) {
            i32 n = backend.getEvents(events, 64);
            check(n >= 0 && n <= 64);
            if (n == 0) {
                break;
            }
            for (i32 i = 0; i < n; ++i) {
                check(events[i].timestamp <= static_cast<i64>(g_now));
                check(events[i].timestamp >= last);
                check((mask >> events[i].type & 1u) != 0);
                last = events[i].timestamp;
            }
            delivered += static_cast<u32>(n);
            // A reader that falls behind gets only the newest 1024.
            check(delivered <= 1024);
        }
    }
    backend.destroyEventQueue();
    return 0;
}
