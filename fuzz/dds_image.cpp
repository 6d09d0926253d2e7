// DDS pictures come from stories. Each input is read as "x.dds" four times:
// without and with a border of 4, with coloured mips off and on. Whatever
// the reader gives, every mip record must lie inside the image's data.

#include "engine/resource/image.h"
#include "engine/resource/image_flags.h"
#include "platform/linux/android_log.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

using namespace kelvo;

namespace {

void quiet(void*, int, const char*, const char*) {}

void checkRecords(const Image& image) {
    for (u32 face = 0; face < image.faceCount(); ++face) {
        for (u32 level = 0; level < image.mipRecordCount(face); ++level) {
            const MipRecord* mip = image.getMip(face, level);
            if (static_cast<u64>(mip->offset) + mip->size > image.dataSize()) {
                std::abort();
            }
        }
    }
    if (image.dataSize() > 0 && image.data() == nullptr) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool initialised = []() {
        setAndroidLogHook(&quiet, nullptr); // every bad input logs a warning
        return true;
    }();
    (void)initialised;
    if (size > 0xFFFFFFFFu) {
        return 0;
    }
    for (int colourMips = 0; colourMips < 2; ++colourMips) {
        setImageColourMips(colourMips != 0);
        for (i32 border : {-1, 4}) {
            Image image;
            image.setBorder(border);
            image.loadFromMemory("x.dds", data, static_cast<u32>(size));
            checkRecords(image);
        }
    }
    setImageColourMips(false);
    return 0;
}
