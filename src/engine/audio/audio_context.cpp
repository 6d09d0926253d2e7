/*
 * Builds the gain table used for panning and gives an audio context its file system and HRTF data.
 * The constructor settles the file system first, because loadHrtfTable reads through it and gives
 * up without one. A loaded table is one malloc block owned by the context until the next
 * successful load, releaseHrtfTable or the destructor frees it.
 */
#include "engine/audio/audio_context.h"

#include "engine/core/log.h"
#include "engine/core/string.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/local_filesystem.h"
#include "engine/filesystem/stream.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kelvo {

void PanTable::build(u32 law) {
    if (law == 2) {
        for (u32 i = 0; i < kSize; ++i) {
            // Entry 0 is 1 and entry 512 about 0.707, so near the centre both sides get about half
            // the power.
            gains[i] = std::cos(static_cast<f32>(i) * 1.5707964f * (1.0f / 1024.0f));
        }
        return;
    }
    // Fills both halves at once: i = 511 writes 1 to entry 511 and 511/512 to entry 512, and i = 0
    // puts 0 in entry 1023.
    for (u32 i = 0; i < 512; ++i) {
        gains[i] = 1.0f;
        gains[1023 - i] = static_cast<f32>(i) / 512.0f;
    }
}

AudioContext::AudioContext() {
    fileSystem = FileSystemRegistry::getDefault();
    if (fileSystem == nullptr) {
        LocalFileSystem* local = new LocalFileSystem();
        if (FileSystemRegistry::registerFileSystem(local)) {
            fileSystem = local;
        } else {
            delete local;
            fileSystem = FileSystemRegistry::findLocalFileSystem();
        }
    }
}

AudioContext::~AudioContext() { releaseHrtfTable(); }

void AudioContext::releaseHrtfTable() {
    std::free(const_cast<u8*>(hrtfRecords));
    hrtfRecords = nullptr;
    hrtfCount = 0;
}

u32 AudioContext::loadHrtfTable(const char* path) {
    if (path == nullptr || fileSystem == nullptr) {
        return 16;
    }
    std::string lowered(path);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    const std::string& lower = lowered;
    FileStream file(fileSystem, lower.c_str(), "rb");
    if (!file.isOpen()) {
        logError("HRTF table \"%s\" cannot be opened", lower.c_str());
        return 16;
    }
    u32 size = file.size();
    u8 head[8] = {};
    u32 flag = 1;
    u32 offset = 0;
    if (size >= 8 && file.read(head, 1, 8) == 8 && std::memcmp(head, "HRTF", 4) == 0) {
        flag = static_cast<u32>(head[4]) | static_cast<u32>(head[5]) << 8 | static_cast<u32>(head[6]) << 16 |
               static_cast<u32>(head[7]) << 24;
        offset = 8;
    }
    // offset is 8 only when size is at least 8, so this cannot wrap; 528 bytes with the magic
    // leave 520, two records.
    u32 body = size - offset;
    if (body % kHrtfRecordBytes != 0) {
        logError("HRTF table \"%s\": %u bytes is no whole number of records", lower.c_str(), size);
        return 6;
    }
    u32 count = body / kHrtfRecordBytes;
    u8* records = count != 0 ? static_cast<u8*>(std::malloc(static_cast<size_t>(count) * kHrtfRecordBytes)) : nullptr;
    if (count != 0 && records == nullptr) {
        return 3;
    }
    // Without the magic, the probe above has already consumed record bytes, so the seek goes back
    // to 0.
    if (!file.seek(static_cast<i32>(offset), 0) ||
        (count != 0 && file.read(records, kHrtfRecordBytes, count) != count)) {
        std::free(records);
        logError("HRTF table \"%s\" ended before its records", lower.c_str());
        return 6;
    }
    // The old table goes only now, so each failure above leaves it in use.
    releaseHrtfTable();
    hrtfRecords = records;
    hrtfCount = count;
    hrtfFlag = flag;
    return 0;
}

} // namespace kelvo
