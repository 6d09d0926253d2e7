// The input is a ".kls" companion: parses it and walks its virtual stream
// with reads of sizes and seeks taken from the input, checking that every
// answer stays within the request and the Ogg length. Seeds (sox,
// vorbis-tools and the companion writer):
//   sox -n -r 8000 -c 1 -b 16 t.wav synth 2 sine 440 && oggenc -Q -s 1 -o t.ogg t.wav
//   kls_index t.ogg default.kls && kls_index --pages 0 t.ogg one.kls && kls_index --pages 1,2 t.ogg two.kls
// and default.kls and two.kls also cut to two thirds (head -c).

#include "engine/audio/kls_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace kelvo;

namespace {

#define check(ok) checkAt(ok, __LINE__)
void checkAt(bool ok, int line) {
    if (!ok) {
        std::fprintf(stderr, "check failed at line %d\n", line);
        std::abort();
    }
}

u8 g_buffer[4096];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KlsFile* k = KlsFile::parse(data, size);
    if (k == nullptr) {
        return 0;
    }
    const u32 length = k->oggLength();
    // Steps from the bytes after the header: a read size, a seek kind.
    size_t cursor = KlsFile::kHeaderBytes;
    u64 total = 0;
    for (u32 step = 0; step < 64 && total < (1u << 20); ++step) {
        const u8 a = cursor < size ? data[cursor++] : static_cast<u8>(step * 37);
        const u8 b = cursor < size ? data[cursor++] : static_cast<u8>(step * 11);
        const u32 before = static_cast<u32>(KlsFile::klsTell(k));
        if (a % 4 == 0) {
            const ogg_int64_t offset = static_cast<ogg_int64_t>(b) * 97 - 4000;
            const int whence = b % 3;
            KlsFile::klsSeek(k, offset, whence);
            check(static_cast<u64>(KlsFile::klsTell(k)) <= length);
            continue;
        }
        const size_t itemSize = 1 + a % 4;
        const size_t count = (static_cast<size_t>(b) * 16 + 1) / itemSize;
        const size_t items = KlsFile::klsRead(g_buffer, itemSize, count, k);
        const u32 after = static_cast<u32>(KlsFile::klsTell(k));
        check(items <= count);
        check(after >= before && after <= length && after - before <= itemSize * count);
        total += itemSize * count;
    }
    delete k;
    return 0;
}
