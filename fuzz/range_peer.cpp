// The range downloader peer over a real download cache, fed as the Java side
// feeds it (bytes not consumed come again with the next ones).
//
// Input, little-endian:
//   u8 n: 1 + n % 8 requested ranges, each u16 offset, u16 length (1 + length % 4096)
//   then records until the input ends, each u8 op and by op % 4:
//     0 a multipart/byteranges response, 1 a single-range response (u16 offset,
//     u16 length), 2 a response with u8 size bytes of header text; each then
//     u16 size and that many body bytes;
//     3 a status: u8 (0 the answer ended, 2 failed, other values ignored).
//   op / 4 + 1 is the delivery size of the split run.
//
// The whole input runs three times: over ranges prefilled with 0x5A and
// delivered whole, prefilled with 0xA5 and delivered whole, and prefilled with
// 0x5A and delivered at the split points. Checks: no range is reported twice;
// nothing is written past a range's length (each cache range has 64 spare
// bytes); a range with code 0 had every byte written (it reads the same over
// both fillings); the split run ends with the same bytes and reports as the
// whole one.

#include "engine/filesystem/download_cache.h"
#include "engine/filesystem/filesystem.h"
#include "platform/android/range_downloader_peer.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace kelvo;

namespace {

constexpr u32 kSpare = 64;

void failed(int line) {
    fprintf(stderr, "range_peer: check at line %d failed\n", line);
    abort();
}
#define check(ok) ((ok) ? (void)0 : failed(__LINE__))

class NoJava : public RangeDownloaderLink {
public:
    void configure(u64, const char*) override {}
    void cancel() override {}
    bool get(const i64*, u32) override { return true; }
    void executeCallback() override {}
};

struct Reader {
    const u8* data;
    size_t size;
    bool take(void* out, size_t n) {
        if (size < n) {
            return false;
        }
        memcpy(out, data, n);
        data += n;
        size -= n;
        return true;
    }
    u8 byte(bool* ok) {
        u8 v = 0;
        *ok = *ok && take(&v, 1);
        return v;
    }
    u16 word(bool* ok) {
        u16 v = 0;
        *ok = *ok && take(&v, 2);
        return v;
    }
};

struct Run {
    std::vector<std::string> contents; // each range with its spare bytes
    std::vector<size_t> lengths;
    std::vector<std::vector<i32>> reports;
};

struct Context {
    std::vector<u64> keys;
    Run* run;
};

void onEvent(void*, u64 key, i32 code, void* user) {
    Context* c = static_cast<Context*>(user);
    for (size_t i = 0; i < c->keys.size(); ++i) {
        if (c->keys[i] == key) {
            c->run->reports[i].push_back(code);
            return;
        }
    }
    // Codes 0 and 3 name a requested range.
    check(false);
}

void deliver(RangeDownloaderPeer& peer, const u8* body, size_t size, size_t piece) {
    std::string pending;
    size_t pos = 0;
    while (pos < size) {
        size_t n = size - pos < piece ? size - pos : piece;
        pending.append(reinterpret_cast<const char*>(body) + pos, n);
        pos += n;
        u64 used = peer.onRead(reinterpret_cast<const u8*>(pending.data()), pending.size());
        check(used <= pending.size());
        pending.erase(0, static_cast<size_t>(used));
    }
}

bool runOnce(const u8* data, size_t size, u8 fill, bool split, Run* out) {
    static DownloadCache* cache = [] {
        FileSystemRegistry::createDefaults();
        DownloadCache* c = new DownloadCache;
        check(c->init("/tmp", 1 << 20, 0));
        return c;
    }();
    Reader in{data, size};
    bool ok = true;
    u32 n = 1 + in.byte(&ok) % 8;
    std::vector<ByteRange> wanted;
    for (u32 i = 0; i < n; ++i) {
        i64 offset = in.word(&ok);
        i64 length = 1 + in.word(&ok) % 4096;
        wanted.push_back({offset, length});
    }
    if (!ok) {
        return false;
    }
    NoJava java;
    RangeDownloaderPeer peer(&java);
    Context context;
    context.run = out;
    out->reports.assign(n, {});
    std::vector<CacheRange*> ranges;
    for (const ByteRange& r : wanted) {
        CacheRange* range = cache->allocRange(r.length + kSpare, kCacheRam);
        check(DownloadCache::isRange(range));
        std::string filled(static_cast<size_t>(r.length + kSpare), static_cast<char>(fill));
        cache->write(range, 0, r.length + kSpare, filled.data());
        ranges.push_back(range);
        context.keys.push_back(reinterpret_cast<u64>(range));
    }
    peer.configure("http://fuzz/", cache, &onEvent, &context);
    Array<ByteRange>* outRanges = nullptr;
    Array<u64>* outKeys = nullptr;
    peer.beginRanges(&outRanges, &outKeys);
    for (u32 i = 0; i < n; ++i) {
        outRanges->pushBack(wanted[i]);
        outKeys->pushBack(context.keys[i]);
    }
    peer.endRanges();
    check(peer.start());

    while (in.size > 0) {
        bool more = true;
        u8 op = in.byte(&more);
        size_t piece = split ? 1 + op / 4 : SIZE_MAX;
        switch (op % 4) {
        case 0: {
            const char* h = "Content-Type: multipart/byteranges; boundary=B\r\n";
            peer.onResponse(h, strlen(h), 0, -1);
            break;
        }
        case 1: {
            i64 offset = in.word(&more);
            i64 length = in.word(&more);
            peer.onResponse("", 0, offset, length);
            break;
        }
        case 2: {
            u8 headerSize = in.byte(&more);
            size_t take = headerSize < in.size ? headerSize : in.size;
            peer.onResponse(reinterpret_cast<const char*>(in.data), take, 0, static_cast<i64>(take));
            in.data += take;
            in.size -= take;
            break;
        }
        default: {
            u8 status = in.byte(&more);
            peer.onStatus(status);
            continue;
        }
        }
        u16 bodySize = in.word(&more);
        size_t body = bodySize < in.size ? bodySize : in.size;
        deliver(peer, in.data, body, piece);
        in.data += body;
        in.size -= body;
    }
    peer.cancel();

    out->contents.clear();
    out->lengths.clear();
    for (u32 i = 0; i < n; ++i) {
        out->lengths.push_back(static_cast<size_t>(wanted[i].length));
        std::string got(static_cast<size_t>(wanted[i].length + kSpare), '\0');
        cache->read(ranges[i], 0, wanted[i].length + kSpare, got.data());
        out->contents.push_back(got);
        // Nothing past the range's own length.
        for (size_t b = static_cast<size_t>(wanted[i].length); b < got.size(); ++b) {
            check(static_cast<u8>(got[b]) == fill);
        }
        check(out->reports[i].size() <= 1);
        cache->freeRange(ranges[i]);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Run a;
    Run b;
    Run split;
    if (!runOnce(data, size, 0x5A, false, &a)) {
        return 0;
    }
    check(runOnce(data, size, 0xA5, false, &b));
    check(runOnce(data, size, 0x5A, true, &split));
    check(a.reports == b.reports);
    check(a.reports == split.reports);
    for (size_t i = 0; i < a.contents.size(); ++i) {
        check(a.contents[i] == split.contents[i]);
        size_t length = a.lengths[i];
        bool whole = a.contents[i].compare(0, length, b.contents[i], 0, length) == 0;
        if (!a.reports[i].empty() && a.reports[i][0] == kRangeComplete) {
            check(whole);
        }
    }
    return 0;
}
