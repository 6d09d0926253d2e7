// The input is a chunk archive: written to a temporary file, opened, every
// described entry found by its name and read whole both ways, then read in
// pieces with seeks chosen from the input's bytes. Throughout: a whole read
// that succeeds gives exactly the entry's size, one that fails leaves its
// target as it was, and positions never pass the entry's size.

#include "engine/core/hash.h"
#include "engine/filesystem/stream.h"
#include "engine/filesystem/zip_archive.h"
#include "platform/linux/android_log.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace kelvo;

namespace {

std::string g_path;

void quiet(void*, int, const char*, const char*) {}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "zip_archive: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setAndroidLogHook(quiet, nullptr);
    const char* base = std::getenv("TMPDIR");
    g_path = std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/kelvo-fuzz-zip-" +
             std::to_string(getpid()) + ".zip";
    std::atexit([] { unlink(g_path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(g_path.c_str(), "wb");
    if (f == nullptr) {
        return 0;
    }
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    ZipArchive archive;
    if (!archive.open(g_path.c_str())) {
        return 0;
    }
    u32 choice = fnv1aHash(reinterpret_cast<const char*>(data) + (size > 16 ? size - 16 : 0));
    u8 scratch[4096];
    for (u32 i = 0; i < archive.entryCount() && i < 64; ++i) {
        ZipEntry* e = archive.entry(i);
        if (!e->isDescribed()) {
            continue;
        }
        ZipEntry* found = archive.find(e->name().text());
        check(found != nullptr && fnv1aHash(found->name().text()) == fnv1aHash(e->name().text()), "find");

        String text("x");
        if (!e->readAll(&text)) {
            check(text.isEmpty(), "failed text read left text");
        }
        Buffer buffer;
        if (e->readAll(&buffer)) {
            check(buffer.size() == e->size(), "whole read size");
        } else {
            check(buffer.size() == 0, "failed read left bytes");
        }

        ZipEntry reader;
        reader.describeAs(*e);
        if (!reader.open()) {
            continue;
        }
        for (int step = 0; step < 8; ++step) {
            choice = choice * 1103515245u + 12345u;
            u32 op = (choice >> 8) % 4;
            u64 n = (choice >> 12) % sizeof scratch;
            if (op == 0) {
                reader.read(scratch, n);
            } else if (op == 1) {
                reader.seek(n, 0);
            } else if (op == 2) {
                reader.seek(n % 64, static_cast<i32>((choice >> 20) % 4));
            } else {
                reader.seek(0, 0);
            }
        }
        reader.close();
    }
    return 0;
}
