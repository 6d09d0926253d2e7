/*
 * Turns a text of timed sensor events into a sensor queue that a poller can wait on. loadFile
 * reads the text, SensorStream::parse checks it, and loadText marks the types found as present.
 * The first enableSensor fixes the start time; from then on pollAll sleeps until an event is due
 * and getEvents hands it out, both through streamDueLocked, which moves m_next. m_lock guards the
 * shared state, and methods ending in Locked expect the caller to hold it. In manual mode pushed
 * events take the stream's place.
 */
#include "platform/linux/sensor_stream.h"

#include "engine/core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kelvo {

namespace {

// One event period of the device, the pass gap of a stream without one.
constexpr i64 kDefaultGap = 5000000;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// [begin, end) without surrounding blanks.
void trim(const char** begin, const char** end) {
    while (*begin < *end && isBlank(**begin)) {
        ++*begin;
    }
    while (*end > *begin && (isBlank((*end)[-1]) || (*end)[-1] == '\r')) {
        --*end;
    }
}

// Copies a field into a terminated buffer; false when it is empty, too long
// or holds a zero byte.
bool fieldText(const char* begin, const char* end, char* out, u32 size) {
    trim(&begin, &end);
    u64 length = static_cast<u64>(end - begin);
    // The field ends at a comma or a line end, while strtod and strtoll need a terminator; hence
    // the copy, with length at most size - 1 to leave room for it. A zero byte inside is refused
    // because the conversion would stop there and accept the part before it.
    if (length == 0 || length >= size || memchr(begin, 0, length) != nullptr) {
        return false;
    }
    memcpy(out, begin, length);
    out[length] = 0;
    return true;
}

// Takes the whole field or nothing: "1.5x" fails because stop does not reach the end. strtod also
// accepts "inf" and "nan", so the caller has to test for finite values.
bool parseReal(const char* begin, const char* end, f64* out) {
    char text[64];
    if (!fieldText(begin, end, text, sizeof(text))) {
        return false;
    }
    char* stop = nullptr;
    errno = 0;
    f64 v = strtod(text, &stop);
    if (stop == text || *stop != 0) {
        return false;
    }
    *out = v;
    return true;
}

bool parseInteger(const char* begin, const char* end, i64* out) {
    char text[32];
    if (!fieldText(begin, end, text, sizeof(text))) {
        return false;
    }
    char* stop = nullptr;
    errno = 0;
    long long v = strtoll(text, &stop, 10);
    if (stop == text || *stop != 0 || errno == ERANGE) {
        return false;
    }
    *out = v;
    return true;
}

} // namespace

void SensorStream::clear() {
    events.release();
    loop = false;
    typeMask = 0;
    passLength = 0;
}

bool SensorStream::parse(const char* name, const char* text, u64 size) {
    clear();
    if (name == nullptr) {
        name = "";
    }
    if (size > kMaxBytes) {
        logError("Sensor stream %s: %llu bytes, more than 16 MiB\n", name, static_cast<unsigned long long>(size));
        return false;
    }
    const char* end = text + size;
    const char* line = text;
    u32 lineNumber = 0;
    bool sawContent = false;
    i64 lastTime = 0;
    i64 lastGap = 0;
    const char* problem = nullptr;
    while (line < end && problem == nullptr) {
        const char* lineEnd = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
        if (lineEnd == nullptr) {
            lineEnd = end;
        }
        ++lineNumber;
        const char* b = line;
        const char* e = lineEnd;
        line = lineEnd < end ? lineEnd + 1 : end;
        trim(&b, &e);
        if (b == e || *b == '#') {
            continue;
        }
        // Only the first content line may be this, so a second "loop" is refused too.
        if (e - b == 4 && memcmp(b, "loop", 4) == 0) {
            if (sawContent) {
                problem = "\"loop\" after the first line";
                break;
            }
            sawContent = true;
            loop = true;
            continue;
        }
        sawContent = true;
        // Up to six comma-separated fields.
        const char* fields[7];
        const char* fieldEnds[7];
        u32 n = 0;
        const char* f = b;
        while (true) {
            const char* comma = static_cast<const char*>(memchr(f, ',', static_cast<size_t>(e - f)));
            const char* fe = comma != nullptr ? comma : e;
            // The seventh field is still stored and an eighth only sets n to 8; either count fails
            // the check below without writing past the arrays. A trailing comma adds an empty
            // field, which parseReal refuses if the count still fits.
            if (n == 7) {
                n = 8;
                break;
            }
            fields[n] = f;
            fieldEnds[n] = fe;
            ++n;
            if (comma == nullptr) {
                break;
            }
            f = comma + 1;
        }
        if (n < 5 || n > 6) {
            problem = "not t,type,v0,v1,v2[,v3]";
            break;
        }
        f64 seconds = 0.0;
        if (!parseReal(fields[0], fieldEnds[0], &seconds)) {
            problem = "the time is not a number";
            break;
        }
        // NaN fails both comparisons, so it needs the isfinite test, and the range must be known
        // before llround. The upper limit of 1e6 seconds is 1e15 nanoseconds, which fits an i64.
        if (!std::isfinite(seconds) || seconds < 0.0 || seconds > kMaxSeconds) {
            problem = "the time is outside 0 to 1e6 seconds";
            break;
        }
        i64 type = 0;
        if (!parseInteger(fields[1], fieldEnds[1], &type)) {
            problem = "the type is not an integer";
            break;
        }
        if (type < 1 || type > kMaxType) {
            problem = "the type is outside 1 to 13";
            break;
        }
        Event event;
        event.time = static_cast<i64>(std::llround(seconds * 1e9));
        event.type = static_cast<i32>(type);
        for (u32 i = 2; i < n; ++i) {
            f64 v = 0.0;
            if (!parseReal(fields[i], fieldEnds[i], &v)) {
                problem = "a value is not a number";
                break;
            }
            // 1e39 is finite as f64 but becomes infinite as f32, so both widths are tested.
            f32 narrow = static_cast<f32>(v);
            if (!std::isfinite(v) || !std::isfinite(narrow)) {
                problem = "a value is not finite";
                break;
            }
            event.values[i - 2] = narrow;
        }
        if (problem != nullptr) {
            break;
        }
        if (events.count() > 0 && event.time < lastTime) {
            problem = "the time goes backwards";
            break;
        }
        if (events.count() == kMaxEvents) {
            problem = "more than 1000000 events";
            break;
        }
        if (events.count() > 0 && event.time > lastTime) {
            lastGap = event.time - lastTime;
        }
        lastTime = event.time;
        typeMask |= 1u << event.type;
        events.pushBack(event);
    }
    if (problem != nullptr) {
        logError("Sensor stream %s:%u: %s; the stream is not used\n", name, lineNumber, problem);
        clear();
        return false;
    }
    // Events at 0, 20, 30 and 30 ms give lastTime 30 and lastGap 10, so a pass lasts 40 ms and the
    // next one starts there. The result is above zero for any looping stream with events, which
    // dueCountLocked relies on when it divides by it.
    if (loop && events.count() > 0) {
        passLength = lastTime + (lastGap > 0 ? lastGap : kDefaultGap);
    }
    return true;
}

// The condition variables are bound to m_lock, so the lock is set up first and, in the destructor,
// destroyed last. Each slot gets its type here and keeps it, which lets typeOf read it back from
// an address.
SensorStreamBackend::SensorStreamBackend() {
    m_lock.init(false);
    m_pollCond.init(&m_lock);
    m_idleCond.init(&m_lock);
    for (i32 t = 0; t <= SensorStream::kMaxType; ++t) {
        m_slots[t].type = t;
    }
}

SensorStreamBackend::~SensorStreamBackend() {
    m_idleCond.destroy();
    m_pollCond.destroy();
    m_lock.destroy();
}

bool SensorStreamBackend::loadFile(const char* path) {
    if (path == nullptr || path[0] == 0) {
        return false;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        logError("Sensor stream %s: cannot open it; no sensors\n", path);
        return false;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        logError("Sensor stream %s: not a readable file; no sensors\n", path);
        close(fd);
        return false;
    }
    u64 size = static_cast<u64>(info.st_size);
    if (size > SensorStream::kMaxBytes) {
        logError("Sensor stream %s: %llu bytes, more than 16 MiB; the stream is not used\n", path,
                 static_cast<unsigned long long>(size));
        close(fd);
        return false;
    }
    char* bytes = new char[size + 1];
    u64 got = 0;
    bool failed = false;
    while (got < size) {
        ssize_t r = read(fd, bytes + got, size - got);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            failed = r < 0;
            break;
        }
        got += static_cast<u64>(r);
    }
    close(fd);
    bool ok = false;
    if (failed) {
        logError("Sensor stream %s: read failed; no sensors\n", path);
    } else {
        // A file that shrank while read holds what was read.
        ok = loadText(path, bytes, got);
    }
    delete[] bytes;
    return ok;
}

// Replaces the stream and starts over: present is rewritten for types 1 to 13, so a refused text
// leaves no sensor, and clearing m_started makes the next enableSensor outside manual mode set a
// new start time.
bool SensorStreamBackend::loadText(const char* name, const char* text, u64 size) {
    MutexLock lock(m_lock);
    bool ok = m_stream.parse(name, text, size);
    for (i32 t = 1; t <= SensorStream::kMaxType; ++t) {
        m_slots[t].present = (m_stream.typeMask >> t & 1u) != 0 ? 1 : 0;
    }
    m_started = false;
    m_next = 0;
    return ok;
}

// Entering manual mode wipes the present flags, so addSensor has to come afterwards.
void SensorStreamBackend::setManual(bool manual) {
    MutexLock lock(m_lock);
    m_manual = manual;
    if (manual) {
        m_stream.clear();
        for (Slot& slot : m_slots) {
            slot.present = 0;
        }
    }
}

void SensorStreamBackend::addSensor(i32 type) {
    MutexLock lock(m_lock);
    if (type >= 1 && type <= SensorStream::kMaxType) {
        m_slots[type].present = 1;
    }
}

void SensorStreamBackend::pushEvent(i32 type, i64 timestamp, const f32 values[4]) {
    MutexLock lock(m_lock);
    if (m_pushed.count() - m_pushedHead >= kPushedMax) {
        return;
    }
    SensorEvent event;
    event.type = type;
    event.timestamp = timestamp;
    for (u32 i = 0; i < 4; ++i) {
        event.data[i] = values != nullptr ? values[i] : 0.0f;
    }
    m_pushed.pushBack(event);
    m_pollCond.signal();
}

// m_polling is seen as true here only while pollAll sleeps, since pollAll sets and clears it under
// the same lock. The clock is read afresh each round. Without an event queue there is nothing to
// wait for, and the call returns at once.
void SensorStreamBackend::waitIdle() {
    MutexLock lock(m_lock);
    while (m_queue && (!m_polling || m_wakePending || m_pushedHead < m_pushed.count() || hasWorkLocked(nowLocked()))) {
        m_idleCond.wait();
    }
}

void SensorStreamBackend::setClock(ClockSource clock) {
    MutexLock lock(m_lock);
    m_clock = clock;
}

void SensorStreamBackend::recheck() {
    MutexLock lock(m_lock);
    m_pollCond.signal();
}

bool SensorStreamBackend::isEnabled(i32 type) {
    MutexLock lock(m_lock);
    return type >= 1 && type <= SensorStream::kMaxType && m_slots[type].enabled != 0;
}

i32 SensorStreamBackend::eventRate(i32 type) {
    MutexLock lock(m_lock);
    return type >= 1 && type <= SensorStream::kMaxType ? m_slots[type].rate : 0;
}

bool SensorStreamBackend::hasQueue() {
    MutexLock lock(m_lock);
    return m_queue;
}

// The handle is a slot's address, so a range test from slot 1 to slot 13 recognises it. The answer
// 0 means it is not one of them, which the callers turn into -22.
i32 SensorStreamBackend::typeOf(const BackendSensor* sensor) const {
    const Slot* slot = reinterpret_cast<const Slot*>(sensor);
    if (slot < &m_slots[1] || slot > &m_slots[SensorStream::kMaxType]) {
        return 0;
    }
    return slot->type;
}

const BackendSensor* SensorStreamBackend::defaultSensor(i32 type) {
    MutexLock lock(m_lock);
    if (type < 1 || type > SensorStream::kMaxType || m_slots[type].present == 0) {
        return nullptr;
    }
    return reinterpret_cast<const BackendSensor*>(&m_slots[type]);
}

bool SensorStreamBackend::createEventQueue() {
    MutexLock lock(m_lock);
    m_queue = true;
    return true;
}

void SensorStreamBackend::destroyEventQueue() {
    MutexLock lock(m_lock);
    m_queue = false;
    for (Slot& slot : m_slots) {
        slot.enabled = 0;
    }
    m_idleCond.signal();
}

// The first call that succeeds starts playback: m_start becomes the zero point of the event times.
// Later calls leave it, so enabling a second sensor does not restart the stream.
i32 SensorStreamBackend::enableSensor(const BackendSensor* sensor) {
    MutexLock lock(m_lock);
    i32 type = typeOf(sensor);
    if (type == 0 || !m_queue) {
        return -22;
    }
    if (!m_started && !m_manual) {
        m_started = true;
        m_start = static_cast<i64>(nowLocked());
        m_next = 0;
    }
    m_slots[type].enabled = 1;
    return 0;
}

i32 SensorStreamBackend::disableSensor(const BackendSensor* sensor) {
    MutexLock lock(m_lock);
    i32 type = typeOf(sensor);
    if (type == 0 || !m_queue) {
        return -22;
    }
    m_slots[type].enabled = 0;
    return 0;
}

i32 SensorStreamBackend::setEventRate(const BackendSensor* sensor, i32 microseconds) {
    MutexLock lock(m_lock);
    i32 type = typeOf(sensor);
    if (type == 0 || !m_queue) {
        return -22;
    }
    // The stream carries its own times; the rate is only recorded.
    m_slots[type].rate = microseconds;
    return 0;
}

// Runs an injected clock with m_lock held, so that clock must not wait for a thread that needs
// this backend. nowNanoseconds copies the pointer and calls it outside the lock.
u64 SensorStreamBackend::nowLocked() { return m_clock != nullptr ? m_clock() : clockNanoseconds(); }

u64 SensorStreamBackend::nowNanoseconds() {
    ClockSource clock;
    {
        MutexLock lock(m_lock);
        clock = m_clock;
    }
    return clock != nullptr ? clock() : clockNanoseconds();
}

bool SensorStreamBackend::streamFinishedLocked() const {
    return m_stream.events.count() == 0 || (!m_stream.loop && m_next >= m_stream.events.count());
}

// With 3 events and a pass of 40 ms, index 7 is pass 2, event 1: m_start + 80 ms + that event's
// time. An empty stream would divide by zero, so callers rule it out first.
i64 SensorStreamBackend::timeOfLocked(u64 index) const {
    u64 count = m_stream.events.count();
    return m_start + static_cast<i64>(index / count) * m_stream.passLength + m_stream.events[index % count].time;
}

// Counts whole passes by division and the rest by binary search. With events at 0, 20, 30 and 30
// ms and a 40 ms pass, 100 ms after the start is 2 passes and 20 ms; the search ends at 2, so 2 ×
// 4 + 2 = 10 events are due. A start still in the future gives 0.
u64 SensorStreamBackend::dueCountLocked(u64 now) const {
    i64 since = static_cast<i64>(now) - m_start;
    if (since < 0) {
        return 0;
    }
    u64 count = m_stream.events.count();
    u64 passes = 0;
    if (m_stream.loop) {
        passes = static_cast<u64>(since / m_stream.passLength);
        since -= static_cast<i64>(passes) * m_stream.passLength;
    }
    // Events of this pass at or before since: the first later one.
    u64 low = 0;
    u64 high = count;
    while (low < high) {
        u64 mid = low + (high - low) / 2;
        if (m_stream.events[static_cast<u32>(mid)].time <= since) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return passes * count + low;
}

// Returns with m_next on the event to deliver but does not consume it; getEvents does that. Events
// skipped for a disabled sensor are gone, even if the sensor is enabled later.
bool SensorStreamBackend::streamDueLocked(u64 now) {
    if (!m_started || m_stream.events.count() == 0) {
        return false;
    }
    u64 due = dueCountLocked(now);
    // A full queue loses its oldest events.
    if (due > m_next + kQueueCapacity) {
        // From m_next 0 with 3000 due, this jumps to 1976. Events of disabled sensors count
        // towards the 1024 as well.
        m_next = due - kQueueCapacity;
    }
    u64 count = m_stream.events.count();
    while (m_next < due) {
        if (m_slots[m_stream.events[static_cast<u32>(m_next % count)].type].enabled != 0) {
            return true;
        }
        ++m_next;
    }
    return false;
}

bool SensorStreamBackend::hasWorkLocked(u64 now) {
    if (m_manual) {
        return m_pushedHead < m_pushed.count();
    }
    return streamDueLocked(now);
}

void SensorStreamBackend::signalIdleLocked() { m_idleCond.signal(); }

bool SensorStreamBackend::anyEnabledLocked() const {
    for (const Slot& slot : m_slots) {
        if (slot.enabled != 0) {
            return true;
        }
    }
    return false;
}

i32 SensorStreamBackend::getEvents(SensorEvent* out, u32 count) {
    MutexLock lock(m_lock);
    if (!m_queue) {
        return -22;
    }
    u32 given = 0;
    if (m_manual) {
        while (given < count && m_pushedHead < m_pushed.count()) {
            out[given++] = m_pushed[m_pushedHead++];
        }
        if (m_pushedHead == m_pushed.count()) {
            m_pushed.release();
            m_pushedHead = 0;
        }
        return static_cast<i32>(given);
    }
    // One reading of the clock serves the whole batch, so events coming due while it is filled
    // wait for the next call.
    u64 now = nowLocked();
    while (given < count && streamDueLocked(now)) {
        const SensorStream::Event& event = m_stream.events[static_cast<u32>(m_next % m_stream.events.count())];
        SensorEvent& e = out[given++];
        e.type = event.type;
        e.timestamp = timeOfLocked(m_next);
        for (u32 i = 0; i < 4; ++i) {
            e.data[i] = event.values[i];
        }
        ++m_next;
    }
    return static_cast<i32>(given);
}

i32 SensorStreamBackend::pollAll() {
    MutexLock lock(m_lock);
    if (!m_queue) {
        return kSensorPollError;
    }
    m_polling = true;
    i32 result = kSensorPollError;
    while (true) {
        // A wake goes before due events and is used up here, so several wakes before one poll
        // count as one. The events stay for the next poll.
        if (m_wakePending) {
            m_wakePending = false;
            result = kSensorPollWake;
            break;
        }
        u64 now = nowLocked();
        if (hasWorkLocked(now)) {
            result = kSensorPollEvents;
            break;
        }
        // Nothing is left to do at this point, so waitIdle may look again; it can go on only once
        // the wait below gives up m_lock.
        signalIdleLocked();
        // Sleep until the next event is due, looking again at least every
        // 100 ms so that an injected clock that moves is noticed. With no
        // sensor enabled only a wake can change anything.
        if (!m_manual && m_started && !streamFinishedLocked() && anyEnabledLocked()) {
            // streamDueLocked has left m_next at the first event not yet due. One that is 250 ms
            // ahead is slept for in steps of 100, 100 and about 50 ms.
            i64 wait = timeOfLocked(m_next) - static_cast<i64>(now);
            const i64 cap = 100000000;
            if (wait > cap) {
                wait = cap;
            }
            if (wait < 1000) {
                wait = 1000;
            }
            m_pollCond.timedWait(static_cast<u32>(wait / 1000000000), static_cast<u32>(wait % 1000000000));
        } else {
            m_pollCond.wait();
        }
    }
    m_polling = false;
    return result;
}

void SensorStreamBackend::wake() {
    MutexLock lock(m_lock);
    m_wakePending = true;
    m_pollCond.signal();
}

// The caller receives the new backend and owns it. An unset path or a refused file still gives a
// backend, just one with no sensors.
SensorBackend* createSensorBackend() {
    SensorStreamBackend* backend = new SensorStreamBackend();
    const char* path = getenv("KELVO_SENSOR_STREAM");
    if (path != nullptr && path[0] != 0) {
        if (backend->loadFile(path)) {
            logMessage("Sensor stream %s: playing\n", path);
        }
    }
    return backend;
}

} // namespace kelvo
