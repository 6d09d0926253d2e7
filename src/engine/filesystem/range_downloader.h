#pragma once
// What a remote story package needs of the HTTP range downloader: fetch a
// list of byte ranges of one address into download-cache ranges, and report
// each finished range through one callback.

#include "engine/core/array.h"
#include "engine/core/types.h"

namespace kelvo {

// One requested range of the remote file.
struct ByteRange {
    i64 offset = 0;
    i64 length = 0;
};

// Callback codes.
enum RangeEventCode : i32 {
    kRangeComplete = 0, // every byte of the range with this key is written
    kRangeExecute = 2,  // the answer to requestExecute (key: the current range, or all ones)
    kRangeFailure = 3,  // the transfer of the range with this key failed or ended short
};

// callback(context, key, code, user). Keys are the client's own values, in
// practice CacheRange addresses; context is the DownloadCache the bytes go to
// (through DownloadCache::write at the range's key).
using RangeCallback = void (*)(void* context, u64 key, i32 code, void* user);

// Contract:
// - Code 0 for a key comes only once every byte of that range has been written;
//   an answer that ends short is code 3.
// - cancel returns only when no delivery (code 0 or 3, or a write into a
//   range) for ranges started before it runs or will follow. Called from
//   inside a callback it does not wait for that callback.
// - Callbacks come on any thread, delivery callbacks possibly holding the
//   downloader's own lock. A callback may call beginRanges, endRanges, start
//   and cancel. The client never calls configure, start or cancel while it
//   holds a lock that its callback takes.
// - Execute callbacks (code 2) are not deliveries: cancel does not wait for
//   them, and they may call any operation of the client.
// - A client about to go away calls detach: after it returns, nothing calls
//   into that client again.
class IRangeDownloader {
public:
    virtual ~IRangeDownloader() = default;

    // Cancels whatever runs, then stores the client and its callback and
    // addresses url (null reads as empty).
    virtual void configure(const char* url, void* context, RangeCallback callback, void* user) = 0;
    // Empties the request lists and hands them out; the client appends one
    // pair and one key per range, in the order it wants them.
    virtual void beginRanges(Array<ByteRange>** ranges, Array<u64>** keys) = 0;
    // The lists are ready when at least one key was added.
    virtual void endRanges() = 0;
    // Sends the lists; false when they are not ready or nothing can be sent.
    virtual bool start() = 0;
    virtual void cancel() = 0;
    // The range being received and its bytes so far; false when there is none.
    virtual bool getProgress(u64* key, u64* written) = 0;
    // Asks for one callback with code 2 on the downloader's side.
    virtual void requestExecute() = 0;
    // When user is the configured client: cancels and forgets it. Then waits
    // until no callback that may name user (execute callbacks included) runs
    // on another thread. From inside one of its callbacks it does not wait.
    // Never called while holding a lock that a callback takes.
    virtual void detach(void* user) = 0;
};

} // namespace kelvo
