// Text from the host crosses JNI as UTF-16 and from the engine as UTF-8: both
// converters take any input, stay within the capacity they promise, and give
// text that converts back unchanged when it was valid.
#include "platform/android/jni_helpers.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) {
        return 0;
    }
    u32 length = static_cast<u32>(size);
    const char* text = reinterpret_cast<const char*>(data);

    // UTF-8 in: every byte is either part of a character or one U+FFFD.
    std::vector<u16> units(utf8ToUtf16Capacity(length) + 1);
    u32 unitCount = utf8ToUtf16(text, length, units.data());
    if (unitCount > utf8ToUtf16Capacity(length)) {
        std::abort();
    }
    std::vector<char> back(utf16ToUtf8Capacity(unitCount) + 1);
    u32 backCount = utf16ToUtf8(units.data(), unitCount, back.data());
    if (backCount > utf16ToUtf8Capacity(unitCount)) {
        std::abort();
    }
    // What came back is valid UTF-8: converting it again changes nothing.
    std::vector<u16> again(utf8ToUtf16Capacity(backCount) + 1);
    u32 againCount = utf8ToUtf16(back.data(), backCount, again.data());
    if (againCount != unitCount || std::memcmp(again.data(), units.data(), unitCount * sizeof(u16)) != 0) {
        std::abort();
    }
    bool replaced = false;
    for (u32 i = 0; i < unitCount; ++i) {
        replaced = replaced || units[i] == 0xFFFD;
    }
    if (!replaced && (backCount != length || std::memcmp(back.data(), text, length) != 0)) {
        std::abort();
    }

    // UTF-16 in (the bytes read as units): lone surrogates become U+FFFD.
    u32 pairs = length / 2;
    std::vector<u16> wide(pairs + 1);
    std::memcpy(wide.data(), data, pairs * sizeof(u16));
    std::vector<char> narrow(utf16ToUtf8Capacity(pairs) + 1);
    u32 narrowCount = utf16ToUtf8(wide.data(), pairs, narrow.data());
    if (narrowCount > utf16ToUtf8Capacity(pairs)) {
        std::abort();
    }
    std::vector<u16> wideBack(utf8ToUtf16Capacity(narrowCount) + 1);
    u32 wideBackCount = utf8ToUtf16(narrow.data(), narrowCount, wideBack.data());
    if (wideBackCount != pairs) {
        std::abort(); // one unit for each unit, a pair for each pair
    }
    return 0;
}
