#pragma once
// Linked programs kept as driver binaries in files "<dir>/<key>.shaderblob"
// of the engine's temporary directory: {u32 binary format; u32 length; the
// binary}. compile asks the cache before it builds from source and stores
// every program it links; the device's stop deletes the files that were
// neither used in the run nor written today.
//
// Works only while the capability "GRAPHICS_GET_PROGRAM_BINARY_SUPPORT" is
// true and the directory is not empty; every failure reads as "not found".
//
// Threads: programs compile on the render thread and on the loader thread,
// so the used-file table has a mutex of its own, never held across GL calls.

#include "engine/core/hashmap.h"
#include "engine/core/string.h"
#include "engine/core/thread.h"
#include "engine/core/types.h"

#include <atomic>

namespace kelvo {

class ShaderGL_ES2;

class ProgramBinaryCache {
public:
    ProgramBinaryCache();

    // CRC-32 chain over the driver's vendor, renderer, version and renderer
    // strings, the two sources and each attribute of the mask (its number as
    // a little-endian u32, then its name).
    static u32 makeKey(const ShaderGL_ES2& program);
    // True with a linked program in *program.
    bool load(u32 key, u32* program);
    void save(u32 key, u32 program);
    // Deletes cache files not used in this run unless they were written
    // today (every unused one with deleteAllUnused), then forgets the used
    // set.
    void cleanup(bool deleteAllUnused);

    // The core ES 3 entry points, or the OES ones of ES 2.
    void setUseCoreEntryPoints(bool core) { m_core.store(core); }
    // The file of key ("" while the cache is unavailable).
    static String pathOf(u32 key);
    static bool isAvailable();

    // Counters for tests and statistics.
    u32 loadCount() const { return m_loads.load(); }
    u32 saveCount() const { return m_saves.load(); }
    // Files that held a binary the driver no longer links.
    u32 rejectedCount() const { return m_rejected.load(); }
    u32 usedCount();

    ProgramBinaryCache(const ProgramBinaryCache&) = delete;
    ProgramBinaryCache& operator=(const ProgramBinaryCache&) = delete;

private:
    struct UsedBlob {
        u32 key = 0;
        u8 used = 0;
    };

    void markUsed(const String& path, u32 key);
    bool isUsed(const char* path);

    Mutex m_mutex;
    HashMap<UsedBlob> m_usedBlobs;
    std::atomic<bool> m_core{true};
    std::atomic<u32> m_loads{0};
    std::atomic<u32> m_saves{0};
    std::atomic<u32> m_rejected{0};
};

} // namespace kelvo
