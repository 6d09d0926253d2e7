// Flipbook images come from stories. Each input is read as an image; every
// record the reader keeps must lie in its blob, and each is then decoded
// into a buffer of the picture's size (pictures up to 64 MiB: libFuzzer
// refuses larger allocations), as the frame ring does, without GL.

#include "engine/filesystem/stream.h"
#include "engine/resource/flipbook_image.h"
#include "platform/linux/android_log.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace kelvo;

namespace {

void quiet(void*, int, const char*, const char*) {}

constexpr u64 kMaxPicture = 64ull << 20;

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
    FBImageResource image;
    if (!image.read(stream, false, "x.kfi")) {
        if (image.recordCount() != 0) {
            std::abort();
        }
        return 0;
    }
    const u64 picture = flipbookPictureSize(image.width(), image.height(), image.getFormat());
    std::vector<u8> buffer;
    if (picture > 0 && picture <= kMaxPicture) {
        buffer.resize(static_cast<size_t>(picture));
    }
    for (u32 i = 0; i < image.recordCount(); ++i) {
        const FlipbookFrameRecord* record = image.record(i);
        if (record == nullptr || (record->blobSize > 0 && record->blob == nullptr) || record->blobSize > size) {
            std::abort();
        }
        if (!buffer.empty()) {
            decodeFlipbookPicture(*record, buffer.data(), static_cast<u32>(buffer.size()));
        }
    }
    return 0;
}
