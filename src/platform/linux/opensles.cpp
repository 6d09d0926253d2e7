/*
 * Implements the OpenSL ES calls a sound driver makes without opening a sound device: queued
 * buffers are finished by a pacer thread, by a story clock or by hand. slCreateEngine takes the
 * pace and sink, an engine hands them to its players, and finishOne passes a finished buffer to
 * the sink and then runs the registered callback. One process-wide Control counts calls, injects
 * failures and records the latest player for the SlesControl functions. Where locks nest, the
 * order is player list, then player, then control or WAV file; callbacks run with the player's own
 * lock released.
 */
#include "platform/linux/opensles.h"

#include "engine/core/log.h"
#include "engine/core/service.h"
#include "engine/core/timer.h"
#include "platform/linux/opensles_control.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using kelvo::i16;
using kelvo::u32;
using kelvo::u64;
using kelvo::u8;
using kelvo::SlesCall;
using kelvo::SlesPace;
using kelvo::SlesSink;

// Interfaces are matched by this number, not by pointer. The player record stores 0 for a null id,
// so the numbers must stay distinct and non-zero.
const SLInterfaceID_ kEngineId{1};
const SLInterfaceID_ kPlayId{2};
const SLInterfaceID_ kVolumeId{3};
const SLInterfaceID_ kBufferQueueId{4};
const SLInterfaceID_ kConfigurationId{5};

// Control state: set-up, failures, counts, records, the memory sink.
struct Failure {
    // An armed failure fires once: skip is the number of calls still let through first, and firing
    // disarms it.
    bool armed = false;
    u32 skip = 0;
    SLresult result = SL_RESULT_SUCCESS;
};

struct Control {
    std::mutex mutex;
    bool overridden = false;
    SlesPace pace = SlesPace::RealTime;
    SlesSink sink = SlesSink::None;
    std::string path;
    // Both arrays are indexed by the SlesCall value, so Count has to stay above every real call.
    std::array<Failure, static_cast<size_t>(SlesCall::Count)> failures{};
    std::array<u32, static_cast<size_t>(SlesCall::Count)> counts{};
    // Objects of all three kinds created and not yet destroyed. reset leaves it alone, because the
    // objects outlive a reset.
    u32 live = 0;
    kelvo::SlesPlayerRecord last;
    std::vector<i16> memory;
    u32 memoryBuffers = 0;
    kelvo::SlesControl::StoryClock clock = nullptr;
};

Control& control() {
    static Control c;
    return c;
}

// The call's injected result, counting it.
SLresult check(SlesCall call) {
    // The call is counted before the failure is looked at, so failed calls show in the count too.
    // With skip = 2 the first two calls succeed, the third returns the result and the fourth
    // succeeds again.
    Control& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    size_t i = static_cast<size_t>(call);
    ++c.counts[i];
    Failure& f = c.failures[i];
    if (!f.armed) {
        return SL_RESULT_SUCCESS;
    }
    if (f.skip > 0) {
        --f.skip;
        return SL_RESULT_SUCCESS;
    }
    f.armed = false;
    return f.result;
}

u64 defaultStoryClock() {
    kelvo::GlobalTime* time = kelvo::ServiceRegistry::globalTime(); // never made here
    return time != nullptr ? time->mainTimer()->totalMicroseconds() : 0;
}

// One WAV file per process: later players append to it, and every player's
// end rewrites the header so that the file is valid after each stop.
class WavFile {
public:
    // False (logged) when the file cannot be written.
    bool open(const std::string& path, u32 rate) {
        // The same path keeps the open file, its samples and the rate it was opened with; a
        // different path ends the old file and starts a new one.
        if (m_file != nullptr && path == m_path) {
            return true;
        }
        // Must come before the new path, rate and size are stored, since closing rewrites the old
        // file's header from the old values.
        close();
        m_file = std::fopen(path.c_str(), "wb");
        if (m_file == nullptr) {
            kelvo::logError("Sound output: cannot write the WAV file \"%s\"; playing without it", path.c_str());
            return false;
        }
        m_path = path;
        m_rate = rate;
        m_bytes = 0;
        // Written with a data size of 0 to reserve the first 44 bytes; finish puts the real size
        // in later.
        writeHeader();
        return true;
    }
    void write(const void* data, u32 bytes) {
        // Only a complete write adds to the size that the header will state.
        if (m_file != nullptr && std::fwrite(data, 1, bytes, m_file) == bytes) {
            m_bytes += bytes;
        }
    }
    // Leaves the file open and positioned at its end, so that the next player with the same path
    // can go on writing.
    void finish() {
        if (m_file != nullptr) {
            writeHeader();
            std::fseek(m_file, 0, SEEK_END);
            std::fflush(m_file);
        }
    }
    void close() {
        if (m_file != nullptr) {
            finish();
            std::fclose(m_file);
            m_file = nullptr;
        }
        m_path.clear();
    }
    bool isOpen(const std::string& path) const { return m_file != nullptr && path == m_path; }

private:
    // Little-endian whatever the host's byte order: 44100 (0xAC44) becomes the bytes 44 AC 00 00.
    static void put32(u8* p, u32 v) {
        for (int i = 0; i < 4; ++i) {
            p[i] = static_cast<u8>(v >> (8 * i));
        }
    }
    static void put16(u8* p, u32 v) {
        p[0] = static_cast<u8>(v);
        p[1] = static_cast<u8>(v >> 8);
    }
    void writeHeader() {
        u8 h[44];
        // The RIFF size is the data size plus the 36 header bytes that follow it, so the data size
        // is capped to keep that sum within 32 bits.
        u64 data = std::min<u64>(m_bytes, 0xFFFFFFFFull - 36);
        std::memcpy(h, "RIFF", 4);
        put32(h + 4, static_cast<u32>(36 + data));
        std::memcpy(h + 8, "WAVEfmt ", 8);
        put32(h + 16, 16);
        // PCM with two 16-bit channels, thus 4 bytes a frame; at 48000 Hz the byte rate is 192000.
        put16(h + 20, 1);
        put16(h + 22, 2);
        put32(h + 24, m_rate);
        put32(h + 28, m_rate * 4);
        put16(h + 32, 4);
        put16(h + 34, 16);
        std::memcpy(h + 36, "data", 4);
        put32(h + 40, static_cast<u32>(data));
        // The header is overwritten in place. The seek back to the end matters, as the next write
        // would otherwise land on the first samples.
        std::fseek(m_file, 0, SEEK_SET);
        std::fwrite(h, 1, sizeof h, m_file);
        std::fseek(m_file, 0, SEEK_END);
    }

    FILE* m_file = nullptr;
    std::string m_path;
    u32 m_rate = 48000;
    u64 m_bytes = 0;
};

// Guards wavFile(). sinkWrite takes it with a player's mutex held, so never lock a player while
// holding it.
std::mutex& wavMutex() {
    static std::mutex m;
    return m;
}

WavFile& wavFile() {
    static WavFile f;
    return f;
}

enum class Kind : u32 { Engine, Mix, Player };

struct Object;

// An interface pointer: the address of `table`, whose owner is found again.
struct Slot {
    // Has to stay the first member: callers read the function table through the interface pointer,
    // which is the address of this Slot.
    const void* table;
    Object* owner;
};

struct Player;

// Interface pointers lead into the slots and the slots lead back here, so an Object or a Player
// must stay at its heap address until it is destroyed.
struct Object {
    Slot object{};
    Kind kind = Kind::Engine;
    bool realized = false;
    Slot engine{}; // engines only
    Player* player = nullptr;
    SlesPace pace = SlesPace::RealTime;
    SlesSink sink = SlesSink::None;
    std::string path;
};

// Borrowed memory: only the pointer is queued and the samples are read when the buffer finishes,
// so the caller must keep them valid and unchanged until then.
struct Entry {
    const void* data = nullptr;
    u32 size = 0;
};

struct Player {
    Object* object = nullptr;
    Slot play{};
    Slot queue{};
    Slot configuration{};
    Slot volume{};

    SlesPace pace = SlesPace::RealTime;
    SlesSink sink = SlesSink::None;
    std::string path;
    u32 rate = 48000;     // Hz
    u32 channels = 2;
    u32 capacity = 1;     // the FIFO's buffers
    std::vector<Entry> fifo;
    // The FIFO is a ring: head is the oldest buffer and the count buffers from there on, wrapping
    // at capacity, are queued.
    u32 head = 0;
    u32 count = 0;
    u32 bufferFrames = 0; // of the first buffer queued
    SLuint32 state = SL_PLAYSTATE_STOPPED;
    slAndroidSimpleBufferQueueCallback callback = nullptr;
    void* context = nullptr;

    // Guards the queue, the play state and the callback fields. The condition variable is
    // signalled on a state change, on a pacer's quit request and when a callback returns.
    std::mutex mutex;
    std::condition_variable changed;
    bool inCallback = false;
    // Meaningful only while inCallback is true.
    std::thread::id callbackThread;
    // Counts since creation and is not reset by a stop or a clear; under story pace it includes
    // the silent buffers.
    u32 finished = 0;
    u64 storyStart = 0;

    std::thread pacer;
    bool pacerQuit = false;
};

std::mutex& playersMutex() {
    static std::mutex m;
    return m;
}

// In creation order. Holding playersMutex keeps the listed players alive, because objectDestroy
// takes a player out under that lock before deleting it.
std::vector<Player*>& players() {
    static std::vector<Player*> list;
    return list;
}

Object* ownerOf(const void* self) { return self != nullptr ? static_cast<const Slot*>(self)->owner : nullptr; }

// The caller holds the player's mutex. With no sink the samples are dropped, yet the buffer still
// counts as finished.
void sinkWrite(Player* p, const void* data, u32 bytes) {
    if (p->sink == SlesSink::Memory) {
        Control& c = control();
        std::lock_guard<std::mutex> lock(c.mutex);
        const i16* samples = static_cast<const i16*>(data);
        c.memory.insert(c.memory.end(), samples, samples + bytes / 2);
        ++c.memoryBuffers;
    } else if (p->sink == SlesSink::Wav) {
        std::lock_guard<std::mutex> lock(wavMutex());
        // Another player may have switched the shared file to a different path since this one
        // opened it; its samples are then dropped rather than mixed into that file.
        if (wavFile().isOpen(p->path)) {
            wavFile().write(data, bytes);
        }
    }
}

// Finishes the buffer at the head of the FIFO and runs the callback with no
// lock held. lock is held on entry and on return.
bool finishOne(Player* p, std::unique_lock<std::mutex>& lock) {
    // A player that is not playing keeps its queue untouched, and false tells callers such as
    // complete to stop looping.
    if (p->state != SL_PLAYSTATE_PLAYING || p->count == 0) {
        return false;
    }
    Entry e = p->fifo[p->head];
    // The slot is freed before the callback runs, so that the callback can enqueue a refill even
    // if the queue was full.
    p->head = (p->head + 1) % p->capacity;
    --p->count;
    sinkWrite(p, e.data, e.size);
    ++p->finished;
    if (p->callback != nullptr) {
        // Lets playerSetState wait for the callback to end, or see that it is being called from
        // inside it.
        p->inCallback = true;
        p->callbackThread = std::this_thread::get_id();
        // Copied while the lock is held. The lock is then released because the callback may call
        // Enqueue or SetPlayState, which take the same mutex.
        slAndroidSimpleBufferQueueCallback callback = p->callback;
        void* context = p->context;
        lock.unlock();
        callback(reinterpret_cast<SLAndroidSimpleBufferQueueItf>(&p->queue), context);
        lock.lock();
        p->inCallback = false;
        p->changed.notify_all();
    }
    return true;
}

void pacerBody(Player* p) {
    std::unique_lock<std::mutex> lock(p->mutex);
    // Each deadline is computed from this start and the buffer number, not from the previous
    // wake-up, so lateness and rounding do not add up. If a callback overruns, the deadlines
    // already past return at once and the pacer catches up.
    auto start = std::chrono::steady_clock::now();
    u64 k = 0;
    while (!p->pacerQuit && p->state == SL_PLAYSTATE_PLAYING) {
        // Until a first buffer gives its size, the pacer ticks in steps of 128 frames, about 2.67
        // ms at 48000 Hz.
        u32 frames = p->bufferFrames != 0 ? p->bufferFrames : 128;
        auto deadline = start + std::chrono::nanoseconds(kelvo::slesDeadlineNs(k + 1, frames, p->rate));
        if (p->changed.wait_until(lock, deadline,
                                  [p] { return p->pacerQuit || p->state != SL_PLAYSTATE_PLAYING; })) {
            break;
        }
        ++k;
        // A device plays silence when the queue is empty; nothing is written.
        finishOne(p, lock);
    }
}

// Stops the pacer thread; the caller holds no lock.
void stopPacer(Player* p) {
    std::thread pacer;
    {
        // The thread handle is moved out under the lock, so of two callers only one gets a thread
        // to join. The join must come after unlocking, since the pacer needs this mutex to leave
        // its loop.
        std::lock_guard<std::mutex> lock(p->mutex);
        p->pacerQuit = true;
        p->changed.notify_all();
        pacer = std::move(p->pacer);
    }
    if (pacer.joinable()) {
        if (pacer.get_id() == std::this_thread::get_id()) {
            pacer.detach(); // the pacer's own callback stopped the player
        } else {
            pacer.join();
        }
    }
}

// Object interface

SLresult objectRealize(SLObjectItf self, SLboolean) {
    Object* o = ownerOf(self);
    if (o == nullptr) {
        return SL_RESULT_PARAMETER_INVALID;
    }
    SlesCall call = o->kind == Kind::Engine ? SlesCall::EngineRealize
                    : o->kind == Kind::Mix  ? SlesCall::OutputMixRealize
                                            : SlesCall::PlayerRealize;
    SLresult r = check(call);
    if (r != SL_RESULT_SUCCESS) {
        return r;
    }
    if (o->realized) {
        return SL_RESULT_PRECONDITIONS_VIOLATED;
    }
    o->realized = true;
    if (o->kind == Kind::Player) {
        Control& c = control();
        std::lock_guard<std::mutex> lock(c.mutex);
        c.last.realized = true;
    }
    return SL_RESULT_SUCCESS;
}

SLresult objectGetInterface(SLObjectItf self, const SLInterfaceID iid, void* out) {
    Object* o = ownerOf(self);
    if (o == nullptr || out == nullptr || iid == nullptr) {
        return SL_RESULT_PARAMETER_INVALID;
    }
    // An output mix is counted as a player here. It has no interface to give, so it falls through
    // to the errors below.
    SLresult r = check(o->kind == Kind::Engine ? SlesCall::EngineGetInterface : SlesCall::PlayerGetInterface);
    if (r != SL_RESULT_SUCCESS) {
        return r;
    }
    const void* found = nullptr;
    if (o->kind == Kind::Engine && iid->id == kEngineId.id && o->realized) {
        found = &o->engine;
    } else if (o->kind == Kind::Player) {
        Player* p = o->player;
        // The configuration interface may be used before Realize, the others after.
        if (iid->id == kConfigurationId.id) {
            found = &p->configuration;
        } else if (o->realized && iid->id == kPlayId.id) {
            found = &p->play;
        } else if (o->realized && iid->id == kBufferQueueId.id) {
            found = &p->queue;
        } else if (o->realized && iid->id == kVolumeId.id) {
            found = &p->volume;
        }
    }
    if (found == nullptr) {
        // Before Realize the error is the missing precondition, even for an id that the object
        // would not support later.
        return o->realized ? SL_RESULT_FEATURE_UNSUPPORTED : SL_RESULT_PRECONDITIONS_VIOLATED;
    }
    *static_cast<const void**>(out) = found;
    return SL_RESULT_SUCCESS;
}

void playerSetState(Player* p, SLuint32 state);

// The order matters: stop the callbacks and the pacer, leave the list so that complete and
// storyPull no longer find the player, rewrite the WAV header, then delete. It must not be called
// from the player's own callback, because finishOne uses the player again when the callback
// returns.
void objectDestroy(SLObjectItf self) {
    Object* o = ownerOf(self);
    if (o == nullptr) {
        return;
    }
    if (o->kind == Kind::Player) {
        Player* p = o->player;
        playerSetState(p, SL_PLAYSTATE_STOPPED);
        stopPacer(p);
        {
            std::lock_guard<std::mutex> lock(playersMutex());
            auto& list = players();
            list.erase(std::remove(list.begin(), list.end(), p), list.end());
        }
        if (p->sink == SlesSink::Wav) {
            std::lock_guard<std::mutex> lock(wavMutex());
            if (wavFile().isOpen(p->path)) {
                wavFile().finish();
            }
        }
        delete p;
    }
    {
        Control& c = control();
        std::lock_guard<std::mutex> lock(c.mutex);
        --c.live;
    }
    delete o;
}

const SLObjectItf_ kObjectTable = {objectRealize, objectGetInterface, objectDestroy};

// Play interface

void playerSetState(Player* p, SLuint32 state) {
    bool startPacer = false;
    {
        std::unique_lock<std::mutex> lock(p->mutex);
        SLuint32 old = p->state;
        // Queued buffers stay queued on a stop or a pause and are played after the next start,
        // unless Clear drops them.
        p->state = state;
        p->changed.notify_all();
        if (state != SL_PLAYSTATE_PLAYING) {
            // Returns once no callback runs or will run, unless asked from one.
            p->changed.wait(lock, [p] {
                // Without the thread test, a callback that stops its own player would wait for
                // itself for ever.
                return !p->inCallback || p->callbackThread == std::this_thread::get_id();
            });
        } else if (old != SL_PLAYSTATE_PLAYING && p->pace == SlesPace::RealTime) {
            startPacer = true;
        }
    }
    if (state != SL_PLAYSTATE_PLAYING) {
        stopPacer(p);
    } else if (startPacer) {
        stopPacer(p); // a pacer from an earlier play that has not ended yet
        std::lock_guard<std::mutex> lock(p->mutex);
        // The lock was free while the old pacer was joined, so another thread may have stopped the
        // player meanwhile.
        if (p->state == SL_PLAYSTATE_PLAYING) {
            p->pacerQuit = false;
            p->pacer = std::thread(pacerBody, p);
        }
    }
}

SLresult playSetPlayState(SLPlayItf self, SLuint32 state) {
    Object* o = ownerOf(self);
    SLresult r = check(SlesCall::SetPlayState);
    if (r != SL_RESULT_SUCCESS) {
        return r;
    }
    if (o == nullptr || state < SL_PLAYSTATE_STOPPED || state > SL_PLAYSTATE_PLAYING) {
        return SL_RESULT_PARAMETER_INVALID;
    }
    playerSetState(o->player, state);
    return SL_RESULT_SUCCESS;
}

SLresult playGetPlayState(SLPlayItf self, SLuint32* out) {
    Object* o = ownerOf(self);
    SLresult r = check(SlesCall::GetPlayState);
    if (r != SL_RESULT_SUCCESS) {
        return r;
    }
    if (o == nullptr || out == nullptr) {
        return SL_RESULT_PARAMETER_INVALID;
    }
    std::lock_guard<std::mutex> lock(o->player->mutex);
    *out = o->player->state;
    return SL_RESULT_SUCCESS;
}

const SLPlayItf_ kPlayTable = {playSetPlayState, playGetPlayState};

// Buffer queue

SLresult queueEnqueue(SLAndroidSimpleBufferQueueItf self, const void* buffer, SLuint32 size) {
    Object* o = ownerOf(self);
    SLresult r = check(SlesCall::Enqueue);
    if (r != SL_RESULT_SUCCESS) {
        return r;
    }
    if (o == nullptr || buffer == nullptr || size == 0) {
        return SL_RESULT_PARAMETER_INVALID;
    }
    Player* p = o->player;
    std::lock_guard<std::mutex> lock(p->mutex);
    if (p->count >= p->capacity) {
        return SL_RESULT_BUFFER_INSUFFICIENT;
    }
    // The first free slot behind the queued ones: with capacity 4, head 3 and count 2 it is (3 +
    // 2) % 4 = 1.
    p->fifo[(p->head + p->count) % p->capacity] = Entry{buffer, size};
    ++p->count;
    // The first buffer sets the pacing unit for the player's whole life: 1024 bytes in stereo are
    // 1024 / (2 * 2) = 256 frames. Clear does not reset it.
    if (p->bufferFrames == 0) {
        p->bufferFrames = size / (2 * p->channels);
    }
    return SL_RESULT_SUCCESS;
}

SLresult queueClear(SLAndroidSimpleBufferQueueItf self) {
    Object* o = ownerOf(self);
    SLresult r = check(SlesCall::Clear);
    if (r != SL_RESULT_SUCCESS) {
        return r;
    }
    if (o == nullptr) {
        return SL_RESULT_PARAMETER_INVALID;
    }
    // The dropped buffers get no callback and are not counted as finished.
    std::lock_guard<std::mutex> lock(o->player->mutex);
    o->player->head = 0;
    o->player->count = 0;
    return SL_RESULT_SUCCESS;
}

SLresult queueRegisterCallback(SLAndroidSimpleBufferQueueItf self, slAndroidSimpleBufferQueueCallback callback,
                               void* context) {
    Object* o = ownerOf(self);
    SLresult r = check(SlesCall::RegisterCallback);
    if (r != SL_RESULT_SUCCESS) {
        return r;
    }
    if (o == nullptr) {
        return SL_RESULT_PARAMETER_INVALID;
    }
    std::lock_guard<std::mutex> lock(o->player->mutex);
    // The callback can only change while stopped, so buffers of one playing run do not reach two
    // different callbacks.
    if (o->player->state != SL_PLAYSTATE_STOPPED) {
        return SL_RESULT_PRECONDITIONS_VIOLATED;
    }
    o->player->callback = callback;
    o->player->context = context;
    return SL_RESULT_SUCCESS;
}

const SLAndroidSimpleBufferQueueItf_ kQueueTable = {queueEnqueue, queueClear, queueRegisterCallback};

// Configuration

SLresult configurationSet(SLAndroidConfigurationItf self, const char* key, const void* value, SLuint32 size) {
    Object* o = ownerOf(self);
    SLresult r = check(SlesCall::SetConfiguration);
    if (r != SL_RESULT_SUCCESS) {
        return r;
    }
    if (o == nullptr || key == nullptr || value == nullptr) {
        return SL_RESULT_PARAMETER_INVALID;
    }
    // The stream type is the one key accepted. It is only recorded for lastPlayer and has no
    // effect on the sound.
    if (std::strcmp(key, SL_ANDROID_KEY_STREAM_TYPE) != 0 || size != sizeof(SLint32)) {
        return SL_RESULT_PARAMETER_INVALID;
    }
    if (o->realized) {
        return SL_RESULT_PRECONDITIONS_VIOLATED; // the stream type is fixed at Realize
    }
    SLint32 type = 0;
    std::memcpy(&type, value, sizeof type);
    Control& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.last.streamType = type;
    c.last.streamTypeBeforeRealize = !o->realized;
    return SL_RESULT_SUCCESS;
}

const SLAndroidConfigurationItf_ kConfigurationTable = {configurationSet};
const int kVolumeTable = 0; // requested and granted; the driver never calls it

// Engine interface

Object* newObject(Kind kind, const Object* engine) {
    Object* o = new Object();
    o->object = Slot{&kObjectTable, o};
    o->kind = kind;
    // The settings are copied, so players and mixes do not refer to their engine afterwards. Only
    // an engine is made with a null parent; takeSetup fills it in.
    if (engine != nullptr) {
        o->pace = engine->pace;
        o->sink = engine->sink;
        o->path = engine->path;
    }
    Control& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    ++c.live;
    return o;
}

SLresult engineCreateOutputMix(SLEngineItf self, SLObjectItf* out, SLuint32, const SLInterfaceID*,
                               const SLboolean*) {
    Object* engine = ownerOf(self);
    SLresult r = check(SlesCall::CreateOutputMix);
    if (r != SL_RESULT_SUCCESS) {
        return r;
    }
    if (engine == nullptr || out == nullptr) {
        return SL_RESULT_PARAMETER_INVALID;
    }
    Object* mix = newObject(Kind::Mix, engine);
    *out = reinterpret_cast<SLObjectItf>(&mix->object);
    return SL_RESULT_SUCCESS;
}

SLresult engineCreateAudioPlayer(SLEngineItf self, SLObjectItf* out, SLDataSource* source, SLDataSink* sink,
                                 SLuint32 count, const SLInterfaceID* ids, const SLboolean* required) {
    Object* engine = ownerOf(self);
    SLresult r = check(SlesCall::CreateAudioPlayer);
    if (r != SL_RESULT_SUCCESS) {
        return r;
    }
    if (engine == nullptr || out == nullptr || source == nullptr || sink == nullptr || source->pLocator == nullptr ||
        source->pFormat == nullptr || sink->pLocator == nullptr || (count != 0 && ids == nullptr)) {
        return SL_RESULT_PARAMETER_INVALID;
    }
    SLDataLocator_AndroidSimpleBufferQueue locator{};
    // The locators and the format arrive as untyped pointers, so they are copied out before their
    // type fields are tested. Of the sink only the leading type is read; the mix behind it is not
    // looked up.
    std::memcpy(&locator, source->pLocator, sizeof locator);
    SLDataFormat_PCM format{};
    std::memcpy(&format, source->pFormat, sizeof format);
    SLuint32 sinkLocator = 0;
    std::memcpy(&sinkLocator, sink->pLocator, sizeof sinkLocator);
    {
        Control& c = control();
        std::lock_guard<std::mutex> lock(c.mutex);
        // Recorded before the format checks, so lastPlayer also shows a request that is rejected
        // below.
        c.last = kelvo::SlesPlayerRecord{};
        c.last.made = true;
        c.last.locator = locator;
        c.last.format = format;
        c.last.sinkLocator = sinkLocator;
        for (SLuint32 i = 0; i < count; ++i) {
            c.last.interfaceIds.push_back(ids[i] != nullptr ? ids[i]->id : 0);
            c.last.required.push_back(required != nullptr ? required[i] : SL_BOOLEAN_FALSE);
        }
    }
    // These limits also protect later arithmetic: a non-zero numBuffers for the ring's modulo, at
    // least one channel for the frame size, and at least 1000 mHz for a rate of 1 Hz or more.
    if (locator.locatorType != SL_DATALOCATOR_ANDROIDSIMPLEBUFFERQUEUE || locator.numBuffers == 0 ||
        format.formatType != SL_DATAFORMAT_PCM || format.bitsPerSample != SL_PCMSAMPLEFORMAT_FIXED_16 ||
        format.numChannels == 0 || format.numChannels > 2 || format.samplesPerSec < 1000 ||
        sinkLocator != SL_DATALOCATOR_OUTPUTMIX) {
        return SL_RESULT_CONTENT_UNSUPPORTED;
    }
    for (SLuint32 i = 0; i < count; ++i) {
        SLuint32 id = ids[i] != nullptr ? ids[i]->id : 0;
        bool known = id == kBufferQueueId.id || id == kVolumeId.id || id == kConfigurationId.id || id == kPlayId.id;
        // An unknown interface fails the call only when it is marked as required.
        if (!known && required != nullptr && required[i] == SL_BOOLEAN_TRUE) {
            return SL_RESULT_FEATURE_UNSUPPORTED;
        }
    }
    Object* o = newObject(Kind::Player, engine);
    Player* p = new Player();
    o->player = p;
    p->object = o;
    p->play = Slot{&kPlayTable, o};
    p->queue = Slot{&kQueueTable, o};
    p->configuration = Slot{&kConfigurationTable, o};
    p->volume = Slot{&kVolumeTable, o};
    p->pace = engine->pace;
    p->sink = engine->sink;
    p->path = engine->path;
    // The format gives the rate in millihertz: 48000000 becomes 48000 Hz.
    p->rate = format.samplesPerSec / 1000;
    p->channels = format.numChannels;
    p->capacity = locator.numBuffers;
    p->fifo.resize(p->capacity);
    if (p->sink == SlesSink::Wav) {
        std::lock_guard<std::mutex> lock(wavMutex());
        if (!wavFile().open(p->path, p->rate)) {
            // A file that cannot be opened costs only the recording; the player is still made and
            // paced as usual.
            p->sink = SlesSink::None;
        }
    }
    {
        Control& c = control();
        kelvo::SlesControl::StoryClock clock = nullptr;
        {
            std::lock_guard<std::mutex> lock(c.mutex);
            clock = c.clock;
        }
        // The clock is called with no lock held, so it may itself use the control functions.
        p->storyStart = clock != nullptr ? clock() : defaultStoryClock();
    }
    {
        std::lock_guard<std::mutex> lock(playersMutex());
        // Listed last, when all fields are set, because other threads can reach the player from
        // here on.
        players().push_back(p);
    }
    *out = reinterpret_cast<SLObjectItf>(&o->object);
    return SL_RESULT_SUCCESS;
}

const SLEngineItf_ kEngineTable = {engineCreateAudioPlayer, engineCreateOutputMix};

// The set-up of a new engine object.
void takeSetup(Object* engine) {
    Control& c = control();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        // An override wins over both environment variables, and it is the only way to get the
        // memory sink.
        if (c.overridden) {
            engine->pace = c.pace;
            engine->sink = c.sink;
            engine->path = c.path;
            return;
        }
    }
    engine->pace = SlesPace::RealTime;
    if (const char* pace = std::getenv("KELVO_AUDIO_PACE")) {
        if (std::strcmp(pace, "story") == 0) {
            engine->pace = SlesPace::Story;
        } else if (pace[0] != '\0') {
            kelvo::logWarning("Sound output: KELVO_AUDIO_PACE \"%s\" is not \"story\"; pacing in real time", pace);
        }
    }
    // An empty value counts as unset and leaves the engine without a sink.
    const char* wav = std::getenv("KELVO_AUDIO_WAV");
    if (wav != nullptr && wav[0] != '\0') {
        engine->sink = SlesSink::Wav;
        engine->path = wav;
    }
}

} // namespace

const SLInterfaceID SL_IID_ENGINE = &kEngineId;
const SLInterfaceID SL_IID_PLAY = &kPlayId;
const SLInterfaceID SL_IID_VOLUME = &kVolumeId;
const SLInterfaceID SL_IID_ANDROIDSIMPLEBUFFERQUEUE = &kBufferQueueId;
const SLInterfaceID SL_IID_ANDROIDCONFIGURATION = &kConfigurationId;

extern "C" SLresult slCreateEngine(SLObjectItf* out, SLuint32, const SLEngineOption*, SLuint32, const SLInterfaceID*,
                                   const SLboolean*) {
    SLresult r = check(SlesCall::CreateEngine);
    if (r != SL_RESULT_SUCCESS) {
        return r;
    }
    if (out == nullptr) {
        return SL_RESULT_PARAMETER_INVALID;
    }
    Object* engine = newObject(Kind::Engine, nullptr);
    engine->engine = Slot{&kEngineTable, engine};
    takeSetup(engine);
    *out = reinterpret_cast<SLObjectItf>(&engine->object);
    return SL_RESULT_SUCCESS;
}

namespace kelvo {

u64 slesDeadlineNs(u64 k, u32 frames, u32 rate) {
    if (rate == 0) {
        return 0;
    }
    // The product needs at most 64 + 32 + 30 bits, so it fits in 128, and a result beyond 64 bits
    // is capped. For k = 375, 128 frames and 48000 Hz it is exactly 1000000000 ns.
    unsigned __int128 ns = static_cast<unsigned __int128>(k) * frames * 1000000000u / rate;
    return ns > ~0ull ? ~0ull : static_cast<u64>(ns);
}

namespace SlesControl {

void reset() {
    Control& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Only control state is cleared: existing objects keep their pace, sink and queue, and an open
    // WAV file stays open.
    c.overridden = false;
    c.failures = {};
    c.counts = {};
    c.last = SlesPlayerRecord{};
    c.memory.clear();
    c.memoryBuffers = 0;
    c.clock = nullptr;
}

void setOverride(SlesPace pace, SlesSink sink, const std::string& path) {
    Control& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Affects engines created from now on; existing engines and their players hold copies of the
    // earlier set-up.
    c.overridden = true;
    c.pace = pace;
    c.sink = sink;
    c.path = path;
}

void clearOverride() {
    Control& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.overridden = false;
}

void failCall(SlesCall call, u32 skip, SLresult result) {
    Control& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Replaces a failure already armed for the same call; they do not queue up.
    c.failures[static_cast<size_t>(call)] = Failure{true, skip, result};
}

u32 callCount(SlesCall call) {
    Control& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.counts[static_cast<size_t>(call)];
}

u32 liveObjects() {
    Control& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.live;
}

SlesPlayerRecord lastPlayer() {
    Control& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.last;
}

// Finishes up to n buffers for each player, so two players with 3 and 1 queued and n = 2 give 3 if
// no callback refills. The list lock is held while callbacks run, so a callback must not create or
// destroy a player or call a function here that takes that lock.
u32 complete(u32 n) {
    u32 done = 0;
    std::lock_guard<std::mutex> list(playersMutex());
    for (Player* p : players()) {
        std::unique_lock<std::mutex> lock(p->mutex);
        for (u32 i = 0; i < n && finishOne(p, lock); ++i) {
            ++done;
        }
    }
    return done;
}

u32 queuedBuffers() {
    std::lock_guard<std::mutex> list(playersMutex());
    u32 n = 0;
    for (Player* p : players()) {
        std::lock_guard<std::mutex> lock(p->mutex);
        n += p->count;
    }
    return n;
}

std::vector<const void*> queuedPointers() {
    std::lock_guard<std::mutex> list(playersMutex());
    std::vector<const void*> out;
    for (Player* p : players()) {
        std::lock_guard<std::mutex> lock(p->mutex);
        // Oldest buffer first, player by player in creation order.
        for (u32 i = 0; i < p->count; ++i) {
            out.push_back(p->fifo[(p->head + i) % p->capacity].data);
        }
    }
    return out;
}

SLuint32 playState() {
    std::lock_guard<std::mutex> list(playersMutex());
    if (players().empty()) {
        return 0;
    }
    // The most recently created player that still exists; 0 means there is none.
    Player* p = players().back();
    std::lock_guard<std::mutex> lock(p->mutex);
    return p->state;
}

u32 finishedBuffers() {
    std::lock_guard<std::mutex> list(playersMutex());
    u32 n = 0;
    for (Player* p : players()) {
        std::lock_guard<std::mutex> lock(p->mutex);
        // Sums living players only, so the total falls when a player is destroyed.
        n += p->finished;
    }
    return n;
}

// Brings story-paced players up to the given time. The list lock is held throughout, with the same
// limits on callbacks as in complete, and they apply to wait as well.
void storyPull(u64 nowMicros, StoryWait wait, void* user) {
    std::lock_guard<std::mutex> list(playersMutex());
    for (Player* p : players()) {
        if (p->pace != SlesPace::Story) {
            continue;
        }
        std::unique_lock<std::mutex> lock(p->mutex);
        u32 frames = p->bufferFrames;
        if (frames == 0 || nowMicros <= p->storyStart) {
            continue; // nothing queued yet: no buffer size to pace by
        }
        // Whole buffers due since the player was made, rounded down: 10000 us at 48000 Hz with 128
        // frames is 3.75, so 3. The 128-bit product keeps long times from overflowing.
        u64 target =
            static_cast<u64>(static_cast<unsigned __int128>(nowMicros - p->storyStart) * p->rate / (frames * 1000000ull));
        std::vector<i16> silence;
        while (p->finished < target) {
            if (p->state == SL_PLAYSTATE_PLAYING && p->count > 0) {
                finishOne(p, lock);
                // Called after each real buffer with the player unlocked, so that another thread
                // can enqueue the next one before the loop looks at the queue again.
                if (wait != nullptr) {
                    lock.unlock();
                    wait(user);
                    lock.lock();
                }
            } else {
                if (silence.empty()) {
                    silence.assign(static_cast<size_t>(frames) * p->channels, 0);
                }
                // A stopped player or an empty queue still yields a silent buffer, which keeps the
                // output as long as the story time. It runs no callback.
                sinkWrite(p, silence.data(), static_cast<u32>(silence.size() * 2));
                ++p->finished;
            }
        }
    }
}

void setStoryClock(StoryClock clock) {
    Control& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.clock = clock;
}

std::vector<i16> memorySamples() {
    Control& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Returns a copy, since players may still be appending to the original.
    return c.memory;
}

u32 memoryBuffers() {
    Control& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.memoryBuffers;
}

} // namespace SlesControl

} // namespace kelvo
