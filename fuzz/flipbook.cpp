// Flipbooks come from stories. Each input is read as a flipbook (without
// the image lookup), then every frame of a range around its table is mapped,
// looping and not: each answer must be a table entry (or the frame itself
// for an empty table).

#include "engine/filesystem/stream.h"
#include "engine/resource/flipbook_resource.h"
#include "platform/linux/android_log.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace kelvo;

namespace {

void quiet(void*, int, const char*, const char*) {}

bool inTable(const FlipbookResource& book, u32 value) {
    for (u32 v : book.imageFrames()) {
        if (v == value) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool initialised = []() {
        setAndroidLogHook(&quiet, nullptr);
        return true;
    }();
    (void)initialised;
    if (size > 0xFFFFFFFFu) {
        return 0;
    }
    std::vector<u8> bytes(data, data + size);
    MemoryStream stream(bytes.data(), static_cast<u32>(bytes.size()), static_cast<u32>(bytes.size()));
    FlipbookResource book;
    if (!book.read(stream, "x.kfb")) {
        if (book.getNumFrames() != 0) {
            std::abort();
        }
        return 0;
    }
    const i32 count = static_cast<i32>(book.getNumFrames() < 64 ? book.getNumFrames() : 64);
    for (i32 frame = -3; frame < count + 3; ++frame) {
        for (bool loop : {false, true}) {
            const u32 entry = book.getImageFrame(frame, loop);
            if (book.getNumFrames() == 0 ? entry != static_cast<u32>(frame < 0 ? 0 : frame) : !inTable(book, entry)) {
                std::abort();
            }
        }
    }
    (void)book.getImageFrame(0x7FFFFFFF, true);
    return 0;
}
