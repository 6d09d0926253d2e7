/*
 * Holds named statistics as small typed values and lets loggers sample them into tables. A Stat
 * enters the shared registry when constructed, unless its name is taken, and is read and changed
 * through value(), which first applies a due per-frame reset. tick() makes each listed logger
 * sample and then advances the frame number, so a reset shows at the first access of the next
 * frame. Stats and loggers take themselves out of the registry when they die, which fixes the
 * order of teardown in destroy().
 */
#include "engine/core/stats.h"

#include "engine/core/engine_core.h"
#include "engine/core/log.h"
#include "engine/core/string.h"
#include "engine/core/timer.h"
#include "engine/filesystem/path_confine.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace kelvo {

// ---------------------------------------------------------------- Variant

namespace {

bool isNumberEnd(char c) {
    return c == ',' || c == '"' || c == ' ' || c == '\t' || c == '\n' || c == 0;
}

// Up to four comma-separated integers, each ended by one of isNumberEnd's
// characters; *total counts every number read (a fifth one included).
bool parseInts(const char* text, i32 values[4], u32* total) {
    const char* p = text;
    u32 n = 0;
    for (;;) {
        char* end = nullptr;
        errno = 0;
        long value = strtol(p, &end, 10);
        if (end == p) {
            if (n == 0) {
                return false;
            }
            break; // "1," ends after the comma
        }
        // errno has to be cleared before each strtol, since overflow is reported only there. A
        // number outside i32 fails here and is left to parseFloats: 3000000000 becomes a float.
        // After an end character other than a comma the rest is ignored, so "12 apples" reads as
        // 12.
        if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX || !isNumberEnd(*end)) {
            return false;
        }
        // Numbers past the fourth are counted but not stored; parse() sees a total above 4 and
        // keeps only the first value.
        if (n < 4) {
            values[n] = static_cast<i32>(value);
        }
        ++n;
        if (*end != ',') {
            break;
        }
        p = end + 1;
    }
    *total = n;
    return true;
}

bool parseFloats(const char* text, f32 values[4], u32* total) {
    const char* p = text;
    u32 n = 0;
    for (;;) {
        char* end = nullptr;
        double value = strtod(p, &end);
        if (end == p) {
            if (n == 0) {
                return false;
            }
            break;
        }
        // A word such as "info" begins like "inf" but goes on with a letter, so it stays text.
        if (!isNumberEnd(*end)) {
            return false;
        }
        // Beyond the f32 range the text is not taken as a number (infinity
        // and NaN spelled out are, as "%f" writes them).
        if (std::isfinite(value) && std::fabs(value) > FLT_MAX) {
            return false;
        }
        if (n < 4) {
            values[n] = static_cast<f32>(value);
        }
        ++n;
        if (*end != ',') {
            break;
        }
        p = end + 1;
    }
    *total = n;
    return true;
}

// Relies on the kinds running in blocks of four from 1, widest first: kind 6 gives 4 - 5 % 4 = 3
// values. Kinds outside the range have 0.
u32 familyCount(u32 kind) {
    if (kind >= Variant::Bool4 && kind <= Variant::Uint1) {
        return 4 - (kind - 1) % 4;
    }
    return 0;
}

// Kind of a family's vector of count values: first is the 4-value kind.
u32 familyKind(u32 first, u32 count) { return first + 4 - count; }

} // namespace

Variant::Variant() : m_kind(Empty) {
    // The numbers and an empty text; the rest of the text buffer is only
    // read after a setString has written it.
    memset(m_text, 0, sizeof m_ints + 1);
}

Variant::Variant(i32 value) : Variant() { setInt(value); }

// Delegates first so that the storage is initialised even when other is empty and the assignment
// copies only the kind.
Variant::Variant(const Variant& other) : Variant() { *this = other; }

Variant& Variant::operator=(const Variant& other) {
    if (this == &other) {
        return *this;
    }
    m_kind = other.m_kind;
    // Copies only the used part of the text, as the bytes behind its terminator may never have
    // been written.
    if (m_kind == Text) {
        memcpy(m_text, other.m_text, strnlen(other.m_text, kMaxText) + 1);
        m_text[kMaxText] = 0;
    } else if (m_kind != Empty) {
        memcpy(m_ints, other.m_ints, sizeof m_ints);
    }
    return *this;
}

void Variant::setInt(i32 value) {
    m_kind = Int1;
    m_ints[0] = value;
    m_ints[1] = m_ints[2] = m_ints[3] = 0;
}

void Variant::setFloat(f32 value) {
    m_kind = Float1;
    m_floats[0] = value;
    m_floats[1] = m_floats[2] = m_floats[3] = 0.0f;
}

void Variant::setFloat3(f32 x, f32 y, f32 z) {
    m_kind = Float3;
    m_floats[0] = x;
    m_floats[1] = y;
    m_floats[2] = z;
    m_floats[3] = 0.0f;
}

void Variant::setFloat4(f32 x, f32 y, f32 z, f32 w) {
    m_kind = Float4;
    m_floats[0] = x;
    m_floats[1] = y;
    m_floats[2] = z;
    m_floats[3] = w;
}

void Variant::setString(const char* text) {
    m_kind = Text;
    size_t length = text == nullptr ? 0 : strnlen(text, kMaxText);
    if (length > 0) {
        memcpy(m_text, text, length);
    }
    m_text[length] = 0;
}

// A null pointer or a count outside 1 to 4 leaves the old value in place, as in the other array
// setters.
void Variant::setBools(const bool* values, u32 count) {
    if (values == nullptr || count < 1 || count > 4) {
        return;
    }
    m_kind = familyKind(Bool4, count);
    m_ints[0] = 0;
    for (u32 i = 0; i < count; ++i) {
        m_bools[i] = values[i] ? 1 : 0;
    }
}

void Variant::setInts(const i32* values, u32 count) {
    if (values == nullptr || count < 1 || count > 4) {
        return;
    }
    m_kind = familyKind(Int4, count);
    for (u32 i = 0; i < 4; ++i) {
        m_ints[i] = i < count ? values[i] : 0;
    }
}

void Variant::setUints(const u32* values, u32 count) {
    if (values == nullptr || count < 1 || count > 4) {
        return;
    }
    m_kind = familyKind(Uint4, count);
    for (u32 i = 0; i < 4; ++i) {
        m_uints[i] = i < count ? values[i] : 0;
    }
}

void Variant::setFloats(const f32* values, u32 count) {
    if (values == nullptr || count < 1 || count > 4) {
        return;
    }
    m_kind = familyKind(Float4, count);
    for (u32 i = 0; i < 4; ++i) {
        m_floats[i] = i < count ? values[i] : 0.0f;
    }
}

// Only single signed or unsigned integers count; every other kind is left unchanged.
void Variant::increment() {
    // Unsigned arithmetic: the counter wraps instead of overflowing.
    if (m_kind == Int1) {
        m_ints[0] = static_cast<i32>(static_cast<u32>(m_ints[0]) + 1u);
    } else if (m_kind == Uint1) {
        ++m_uints[0];
    }
}

void Variant::decrement() {
    if (m_kind == Int1) {
        m_ints[0] = static_cast<i32>(static_cast<u32>(m_ints[0]) - 1u);
    } else if (m_kind == Uint1) {
        --m_uints[0];
    }
}

u32 Variant::count() const { return familyCount(m_kind); }

bool Variant::boolAt(u32 i) const {
    return m_kind >= Bool4 && m_kind <= Bool1 && i < count() && m_bools[i] != 0;
}

// The typed getters do not convert between families: after setFloat(2.5f) this returns 0.
i32 Variant::intAt(u32 i) const {
    return m_kind >= Int4 && m_kind <= Int1 && i < count() ? m_ints[i] : 0;
}

u32 Variant::uintAt(u32 i) const {
    return m_kind >= Uint4 && m_kind <= Uint1 && i < count() ? m_uints[i] : 0;
}

f32 Variant::floatAt(u32 i) const {
    return m_kind >= Float4 && m_kind <= Float1 && i < count() ? m_floats[i] : 0.0f;
}

const char* Variant::text() const { return m_kind == Text ? m_text : ""; }

// Returns the full length even when the output was cut, so a caller can detect that: 12345 with
// size 4 writes "123" and returns 5. A null out or size 0 only measures.
u32 Variant::writeCsv(char* out, u32 size) const {
    // kMaxCsvText holds the longest form (four floats of the largest
    // magnitude); every write is still bounded by the buffer.
    char buffer[kMaxCsvText + 1];
    u32 length = 0;
    auto putChar = [&](char c) {
        if (length < kMaxCsvText) {
            buffer[length++] = c;
        }
    };
    auto put = [&](const char* fmt, auto value) {
        int n = snprintf(buffer + length, sizeof buffer - length, fmt, value);
        if (n > 0) {
            // snprintf returns the length it wanted, not what fitted. The clamp keeps the next
            // write inside the buffer and the remaining size at least 1.
            length += static_cast<u32>(n);
            if (length > kMaxCsvText) {
                length = kMaxCsvText;
            }
        }
    };
    u32 n = count();
    // Quotes keep the commas of a vector inside one CSV field.
    bool quoted = n > 1;
    if (quoted) {
        putChar('"');
    }
    for (u32 i = 0; i < n; ++i) {
        if (i > 0) {
            putChar(',');
        }
        // The tests depend on the kind order bool, float, int, unsigned. Text and empty values
        // have count 0 and never get here.
        if (m_kind <= Bool1) {
            put("%s", m_bools[i] ? "true" : "false");
        } else if (m_kind <= Float1) {
            put("%f", static_cast<double>(m_floats[i]));
        } else if (m_kind <= Int1) {
            put("%d", m_ints[i]);
        } else {
            put("%u", m_uints[i]);
        }
    }
    if (quoted) {
        putChar('"');
    }
    buffer[length] = 0;
    const char* textForm = m_kind == Text ? m_text : buffer;
    size_t total = strlen(textForm);
    if (out != nullptr && size > 0) {
        size_t copied = total < size - 1 ? total : size - 1;
        memcpy(out, textForm, copied);
        out[copied] = 0;
    }
    return static_cast<u32>(total);
}

// Tries bool, integers, floats, then text. Integers must come before floats, which would also
// accept "7"; "1,2.5" fails as integers at the point and becomes two floats. Only a whole word
// counts as bool, so "true," is text.
Variant Variant::parse(const char* text) {
    Variant result;
    if (text == nullptr || text[0] == 0) {
        return result;
    }
    char first = text[0];
    bool maybeBool = first == 't' || first == 'T' || first == 'f' || first == 'F';
    if (maybeBool && (strcasecmp(text, "true") == 0 || strcasecmp(text, "false") == 0)) {
        bool value = (text[0] == 't' || text[0] == 'T');
        result.setBools(&value, 1);
        return result;
    }
    i32 ints[4] = {};
    u32 total = 0;
    if (parseInts(text, ints, &total)) {
        // Five or more numbers do not fit a vector: "1,2,3,4,5" becomes the single integer 1.
        result.setInts(ints, total > 4 ? 1 : total);
        return result;
    }
    f32 floats[4] = {};
    if (parseFloats(text, floats, &total)) {
        result.setFloats(floats, total > 4 ? 1 : total);
        return result;
    }
    result.setString(text);
    return result;
}

// ---------------------------------------------------------------- registry

namespace {

// A plain pointer that is null before any constructor runs, so a static Stat can create the
// registry during library load.
StatRegistry* s_registry = nullptr;

template <typename T>
bool removeFrom(Array<T*>& list, const T* item) {
    for (u32 i = 0; i < list.count(); ++i) {
        if (list[i] == item) {
            return list.removeAt(i);
        }
    }
    return false;
}

// out must hold maxLength + 1 bytes; a null text gives an empty string.
void copyCut(char* out, const char* text, u32 maxLength) {
    size_t length = text == nullptr ? 0 : strnlen(text, maxLength);
    if (length > 0) {
        memcpy(out, text, length);
    }
    out[length] = 0;
}

} // namespace

StatRegistry* StatRegistry::instance() {
    if (s_registry == nullptr) {
        s_registry = new StatRegistry();
    }
    return s_registry;
}

// Never creates, so a destructor that runs after destroy() does not bring up a new registry.
StatRegistry* StatRegistry::existing() { return s_registry; }

void StatRegistry::destroy() {
    StatRegistry* registry = s_registry;
    if (registry == nullptr) {
        return;
    }
    // Loggers first, while the registry still stands: their stand-in
    // statistics leave its list as they go.
    Array<StatLogger*> loggers = registry->m_loggers;
    // The list is emptied before the deletes because each logger's destructor removes itself from
    // it, which would disturb a loop over the list itself.
    registry->m_loggers.release();
    for (StatLogger* logger : loggers) {
        delete logger;
    }
    Array<Stat*> owned = registry->m_owned;
    registry->m_owned.release();
    for (Stat* stat : owned) {
        delete stat;
    }
    // Cleared only after the owned statistics are gone, since their destructors still need the
    // registry. Statistics that outlive it, such as static ones, find null and return early.
    s_registry = nullptr;
    delete registry;
}

Stat* StatRegistry::findStat(const char* name) const {
    if (name == nullptr) {
        return nullptr;
    }
    // Names are kept cut to 127 characters: compare the cut form.
    size_t length = strnlen(name, Stat::kMaxName);
    for (Stat* stat : m_registered) {
        // The lengths must match too, or a search for "fps" would also accept a registered
        // "fpsMax".
        if (strlen(stat->name()) == length && strncasecmp(stat->name(), name, length) == 0) {
            return stat;
        }
    }
    return nullptr;
}

Stat* StatRegistry::createStat(const char* name, const Variant& initial, bool resetEachFrame,
                               const char* description) {
    Stat* stat = findStat(name);
    if (stat != nullptr) {
        // An existing statistic is returned as it stands; the initial value, reset flag and
        // description passed in are ignored.
        return stat;
    }
    stat = new Stat(name, initial, resetEachFrame, description);
    m_owned.pushBack(stat);
    return stat;
}

void StatRegistry::destroyStat(const char* name) {
    Stat* stat = findStat(name);
    // Only statistics made by createStat are in m_owned, so one declared elsewhere, for example as
    // a static, is left alone.
    if (stat != nullptr && removeFrom(m_owned, stat)) {
        delete stat; // leaves the registered list and the loggers itself
    }
}

void StatRegistry::tick() {
    for (StatLogger* logger : m_loggers) {
        logger->sample();
    }
    // Advanced after sampling, so the loggers see this frame's totals before the next access
    // resets them.
    ++m_frame;
}

// ---------------------------------------------------------------- Stat

Stat::Stat(const char* name, const Variant& initial, bool resetEachFrame,
           const char* description) {
    init(name, initial, resetEachFrame, description);
}

Stat::Stat(const char* name, i32 (*counter)(), const char* description) : m_counter(counter) {
    init(name, Variant(0), false, description);
}

void Stat::init(const char* name, const Variant& initial, bool resetEachFrame,
                const char* description) {
    copyCut(m_name, name, kMaxName);
    copyCut(m_description, description, kMaxName);
    m_value = initial;
    m_resetValue = initial;
    m_resetEachFrame = resetEachFrame ? 1 : 0;
    StatRegistry* registry = StatRegistry::instance();
    // The first holder of a name, compared without case, is the one found by it. A later Stat with
    // the same name still works through its own object but stays unlisted.
    if (registry->findStat(m_name) == nullptr) {
        registry->m_registered.pushBack(this);
    }
}

Stat::~Stat() {
    StatRegistry* registry = StatRegistry::existing();
    if (registry == nullptr) {
        return;
    }
    removeFrom(registry->m_registered, this);
    for (StatLogger* logger : registry->m_loggers) {
        logger->forget(this);
    }
}

// The reset is lazy. With reset value 0, five increments in frame 7 give 5; tick() samples 5 and
// moves to frame 8, and the next call here returns 0. Fetch the reference anew for each use, since
// a kept one skips both the reset and the counter.
Variant& Stat::value() {
    u32 frame = StatRegistry::instance()->frame();
    if (frame > m_frame) {
        m_frame = frame;
        if (m_resetEachFrame) {
            m_value = m_resetValue;
        }
    }
    if (m_counter != nullptr) {
        // A counter replaces the stored value at every read, so anything written by setValue is
        // gone at the next one.
        m_value.setInt(m_counter());
    }
    return m_value;
}

void Stat::setValue(const Variant& value) {
    // Goes through value() so that a pending reset happens before the write; otherwise the next
    // read in this frame would replace the new value.
    this->value() = value;
    ++m_changeCount;
}

// The live-String count, shown from library load.
static Stat s_numStrings("memory::numStrings", &liveStringCount, "Number of Strings Allocated");

// ---------------------------------------------------------------- StatLogger

StatLogger::StatLogger() : m_err("ERR", Variant(0), false, "ERR") {}

StatLogger::~StatLogger() {
    m_table.flush();
    StatRegistry* registry = StatRegistry::existing();
    if (registry != nullptr) {
        // Must come before m_err is destroyed, because that Stat's destructor calls forget() on
        // every logger still listed.
        removeFrom(registry->m_loggers, this);
    }
}

void StatLogger::forget(const Stat* stat) {
    for (Stat*& entry : m_stats) {
        if (entry == stat && stat != &m_err) {
            // Redirects the entry instead of removing it, so the later statistics keep their
            // columns in the table.
            entry = &m_err;
        }
    }
}

bool StatLogger::setup(const char* path, const char* const* names, u32 interval,
                       u32 rowsPerFlush) {
    EngineCore* engine = EngineCore::instance();
    const char* root = engine != nullptr && !engine->m_tempDir.isEmpty() ? engine->m_tempDir.text()
                                                                       : ".";
    String resolved;
    if (!confinePath(&resolved, root, path)) {
        logError("StatLogger: statistics file '%s' refused: it must be a relative name without '..'\n",
                 path != nullptr ? path : "");
        // A refused path returns before anything has changed, so an earlier setup stays in force.
        return false;
    }
    // One slot more than kMaxStats keeps the list null-terminated even when it is full.
    const char* taken[kMaxStats + 1] = {};
    u32 count = 0;
    while (names != nullptr && count < kMaxStats && names[count] != nullptr) {
        taken[count] = names[count];
        ++count;
    }
    bool opened = m_table.open(resolved.text(), taken, count, rowsPerFlush);
    m_interval = interval;
    m_stats.release();
    StatRegistry* registry = StatRegistry::instance();
    for (u32 i = 0; i < count; ++i) {
        Stat* stat = registry->findStat(taken[i]);
        m_stats.pushBack(stat != nullptr ? stat : &m_err);
    }
    // Taken out first so that a repeated setup does not list the logger twice and sample it twice
    // per tick.
    removeFrom(registry->m_loggers, this);
    registry->m_loggers.pushBack(this);
    return opened;
}

void StatLogger::sample() {
    // Whole milliseconds of the monotonic clock, modulo 2^32.
    u32 now = static_cast<u32>(clockNanoseconds() / 1000000u);
    // Zero means no sample yet. The unsigned difference stays right across the wrap: from
    // 4294967290 to 10 it is 16 ms.
    if (m_lastSample != 0 && now - m_lastSample < m_interval) {
        return;
    }
    m_lastSample = now;
    for (Stat* stat : m_stats) {
        m_table.addValue(stat->value());
    }
}

// ---------------------------------------------------------------- StatManager

namespace {
u32 s_statManagerConstructions = 0;
}

KELVO_DEFINE_TYPE(StatManager, "StatManager", IService::typeRecord())

StatManager::StatManager() { ++s_statManagerConstructions; }

StatManager::~StatManager() {
    // Clears the global only if it still points here, so destroying another instance does not drop
    // the current one.
    if (g_statManager == this) {
        g_statManager = nullptr;
    }
}

u32 StatManager::constructionCount() { return s_statManagerConstructions; }

bool StatManager::stop() {
    EngineCore* engine = EngineCore::instance();
    if (engine != nullptr && engine->statsEnabled()) {
        // One more tick gives the loggers a chance to record the last values before teardown.
        StatRegistry::instance()->tick();
    }
    return true;
}

StatManager* getStatManager() {
    StatManager* manager = ServiceRegistry::get<StatManager>();
    // A null result, as when the registry is being destroyed, leaves g_statManager untouched.
    if (manager != nullptr) {
        g_statManager = manager;
    }
    return manager;
}

} // namespace kelvo
