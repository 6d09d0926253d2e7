/*
 * Turns a linked program into a file and back, so that a later start can skip compiling. makeKey
 * hashes the driver and the sources into a number and pathOf turns that number into a file path;
 * load and save take the number from the caller. load checks the file, builds a GL program from it
 * and records the path as used, while save asks the driver for the binary and writes it out.
 * cleanup reads the same used table to decide what to delete, then empties it, so it belongs after
 * the loads it has to respect.
 */
#include "engine/render/program_binary_cache.h"

#include "engine/core/array.h"
#include "engine/core/engine_core.h"
#include "engine/core/hash.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/stream.h"
#include "engine/render/gl_dispatch.h"
#include "engine/render/graphics_caps.h"
#include "engine/render/shader.h"
#include "platform/android/device_caps.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace kelvo {

namespace {

constexpr const char* kExtension = "shaderblob";
constexpr u32 kHeaderSize = 8;

// Without an engine the result is an empty string, not null, so callers can test the first
// character directly.
const char* cacheDirectory() {
    EngineCore* engine = EngineCore::instance();
    return engine != nullptr ? engine->m_tempDir.text() : "";
}

// Passes the previous CRC in as the start value. Null text, which glGetString returns on an error,
// leaves the CRC as it was.
u32 chainText(u32 crc, const char* text) {
    return text != nullptr ? crc32(text, static_cast<u32>(std::strlen(text)), crc) : crc;
}

const char* glText(GLenum name) { return reinterpret_cast<const char*>(g_gl.glGetString(name)); }

// Year and day of the year in local time; false when the time cannot be told.
bool localDay(time_t when, int* year, int* day) {
    // The pair is only compared for equality, so the C library's offsets do not matter: 1 February
    // 2024 gives year 124 and day 31.
    struct tm parts;
    if (localtime_r(&when, &parts) == nullptr) {
        return false;
    }
    *year = parts.tm_year;
    *day = parts.tm_yday;
    return true;
}

} // namespace

ProgramBinaryCache::ProgramBinaryCache() : m_usedBlobs(kDefaultBucketCount) { m_mutex.init(false); }

// Needs a current GL context for the driver strings. The order of the steps is part of the key:
// changing it renames every file, and the existing ones are no longer found.
u32 ProgramBinaryCache::makeKey(const ShaderGL_ES2& program) {
    u32 crc = 0;
    crc = chainText(crc, glText(GL_VENDOR));
    crc = chainText(crc, glText(GL_RENDERER));
    crc = chainText(crc, glText(GL_VERSION));
    crc = chainText(crc, glText(GL_RENDERER));
    crc = chainText(crc, program.source(0));
    crc = chainText(crc, program.source(1));
    const u32 mask = program.getAttributeMask();
    for (u32 i = 0; i < 10; ++i) {
        if ((mask & (1u << i)) == 0) {
            continue;
        }
        // The bytes are spelled out so that the key does not depend on the machine's byte order. A
        // mask of binary 101 adds 0 and its name, then 2 and its name.
        const u8 number[4] = {static_cast<u8>(i), 0, 0, 0};
        crc = crc32(number, 4, crc);
        crc = chainText(crc, vertexAttributeName(i));
    }
    return crc;
}

bool ProgramBinaryCache::isAvailable() {
    DeviceCaps* caps = DeviceCaps::instance();
    if (caps == nullptr || !caps->has(CAP_GRAPHICS_GET_PROGRAM_BINARY_SUPPORT) ||
        !caps->getBool(CAP_GRAPHICS_GET_PROGRAM_BINARY_SUPPORT, false)) {
        return false;
    }
    return cacheDirectory()[0] != 0;
}

// The key is padded to eight hex digits: 0x1A2B gives "00001a2b.shaderblob". load and save take an
// empty path as a switched-off cache.
String ProgramBinaryCache::pathOf(u32 key) {
    String path;
    if (isAvailable()) {
        // The directory is an argument, never the format.
        path.format("%s/%08x.%s", cacheDirectory(), key, kExtension);
    }
    return path;
}

// The table is keyed by a hash of the whole path text, so cleanup finds an entry only when the
// listed path is spelled exactly as pathOf builds it.
void ProgramBinaryCache::markUsed(const String& path, u32 key) {
    MutexLock hold(m_mutex);
    UsedBlob blob;
    blob.key = key;
    blob.used = 1;
    m_usedBlobs.insert(fnv1aHash(path.text()), blob);
}

bool ProgramBinaryCache::isUsed(const char* path) {
    MutexLock hold(m_mutex);
    const UsedBlob* blob = m_usedBlobs.findValue(fnv1aHash(path));
    return blob != nullptr && blob->used != 0;
}

u32 ProgramBinaryCache::usedCount() {
    MutexLock hold(m_mutex);
    u32 n = 0;
    for (u32 b = 0; b < m_usedBlobs.bucketCount(); ++b) {
        n += m_usedBlobs.buckets()[b].count();
    }
    return n;
}

bool ProgramBinaryCache::load(u32 key, u32* program) {
    if (program != nullptr) {
        *program = 0;
    }
    const String path = pathOf(key);
    FileSystem* fs = FileSystemRegistry::findLocalFileSystem();
    if (path.isEmpty() || fs == nullptr || program == nullptr || fs->pathType(path.text()) != 1) {
        return false;
    }
    MemoryStream file;
    if (!file.load(fs, path.text())) {
        return false;
    }
    const u32 size = file.buffer().size();
    if (size < kHeaderSize) {
        return false;
    }
    u32 header[2] = {0, 0};
    if (readU32Array(file, header, 2) != 2) {
        return false;
    }
    const u32 format = header[0];
    // The length is widened to 64 bits before the header is added, since 0xFFFFFFFF plus 8 would
    // wrap to 7. A file of 108 bytes must state a length of 100.
    const u32 length = header[1];
    // A length that disagrees with the file is a torn or foreign file.
    if (length == 0 || static_cast<u64>(length) + kHeaderSize != size) {
        return false;
    }
    auto programBinary = m_core.load() ? g_gl.glProgramBinary : g_gl.glProgramBinaryOES;
    if (programBinary == nullptr) {
        return false;
    }
    const GLuint name = g_gl.glCreateProgram();
    if (name == 0) {
        return false;
    }
    programBinary(name, format, file.buffer().data() + kHeaderSize, static_cast<GLsizei>(length));
    GLint linked = GL_FALSE;
    g_gl.glGetProgramiv(name, GL_LINK_STATUS, &linked);
    if (linked != GL_TRUE) {
        // A stale binary: the caller builds from source and rewrites the file.
        g_gl.glDeleteProgram(name);
        // A binary format the driver does not know raises a GL error; it is drained here so that a
        // later check does not blame another call.
        clearGlErrors();
        m_rejected.fetch_add(1);
        return false;
    }
    // Marked only after a successful link, so a rejected file gets no protection from cleanup.
    markUsed(path, key);
    m_loads.fetch_add(1);
    *program = name;
    return true;
}

void ProgramBinaryCache::save(u32 key, u32 program) {
    const String path = pathOf(key);
    FileSystem* fs = FileSystemRegistry::findLocalFileSystem();
    auto getBinary = m_core.load() ? g_gl.glGetProgramBinary : g_gl.glGetProgramBinaryOES;
    if (path.isEmpty() || fs == nullptr || program == 0 || getBinary == nullptr) {
        return;
    }
    GLint length = 0;
    g_gl.glGetProgramiv(program, GL_PROGRAM_BINARY_LENGTH, &length);
    if (length <= 0) {
        return;
    }
    MemoryStream file(static_cast<u32>(length) + kHeaderSize);
    Buffer& buffer = file.buffer();
    if (!buffer.resize(static_cast<u32>(length) + kHeaderSize)) {
        return;
    }
    GLsizei written = 0;
    GLenum format = 0;
    getBinary(program, length, &written, &format, buffer.data() + kHeaderSize);
    // A failed call leaves written at 0, and the buffer is then dropped before any file is
    // touched.
    if (written <= 0 || written > length) {
        clearGlErrors();
        return;
    }
    const u32 header[2] = {static_cast<u32>(format), static_cast<u32>(written)};
    std::memcpy(buffer.data(), header, sizeof(header));
    // The driver may write less than it announced. With 100 announced and 96 written the file
    // shrinks to 104 bytes; left at 108 it would fail the length check in load.
    buffer.resize(static_cast<u32>(written) + kHeaderSize);
    // Written beside the file and renamed over it: a crash or a second
    // writer never leaves a torn cache file.
    String temporary;
    // The temporary file keeps the cache extension, so one left behind by a crash can still be
    // listed and deleted by cleanup.
    temporary.format("%s/%08x.tmp.%s", cacheDirectory(), key, kExtension);
    if (!file.save(fs, temporary.text())) {
        fs->remove(temporary.text());
        return;
    }
    if (std::rename(temporary.text(), path.text()) != 0) {
        fs->remove(temporary.text());
        return;
    }
    m_saves.fetch_add(1);
}

void ProgramBinaryCache::cleanup(bool deleteAllUnused) {
    const char* dir = cacheDirectory();
    FileSystem* fs = FileSystemRegistry::findLocalFileSystem();
    if (dir[0] != 0 && fs != nullptr) {
        Array<String> files;
        fs->listFiles(&files, dir, kExtension, false);
        int todayYear = 0;
        int todayDay = 0;
        const bool todayKnown = localDay(std::time(nullptr), &todayYear, &todayDay);
        for (const String& file : files) {
            if (isUsed(file.text())) {
                continue;
            }
            u64 mtime = 0;
            int year = 0;
            int day = 0;
            // Any doubt about the date means deletion. An unused file written at 23:59 goes at
            // 00:01 the next day, and the year is compared because day numbers repeat.
            const bool keep = !deleteAllUnused && todayKnown && fs->fileTime(file.text(), &mtime) &&
                              localDay(static_cast<time_t>(mtime), &year, &day) && year == todayYear &&
                              day == todayDay;
            if (!keep) {
                fs->remove(file.text());
            }
        }
    }
    // Locked only now, because isUsed takes the same mutex for each file in the loop above.
    MutexLock hold(m_mutex);
    m_usedBlobs.release();
    m_usedBlobs.initBuckets(kDefaultBucketCount);
}

} // namespace kelvo
