#pragma once
// The engine side of the host's range downloader: one native peer that hands
// the Java RangeDownloader a list of byte ranges of one address, receives the
// answers through four native callbacks on Java threads, parses single-range
// and "multipart/byteranges" bodies and writes every byte into the download
// cache at its place, reporting each finished range to its client.
//
// Answers are outside data. Every byte is placed by its absolute offset in the
// file: bytes outside every requested range are skipped, a range is complete
// (code 0, once) only when each of its bytes arrived, counted once even when
// parts overlap or repeat, and nothing is written into a range once it has
// been reported. An answer that cannot be placed (a malformed part header, a
// header line above 8 KiB, a single-range answer at no requested offset or
// shorter than its range, bad buffer bounds) ends that response with code 3;
// what follows of it is consumed and dropped. When the Java side says the
// answer to a request is over and a range is still missing, that range gets
// code 3, so no client waits for ever.
//
// Threads and locks: the natives run on the Java side's threads, the client
// calls configure, the range lists, start, cancel and getProgress from its
// own. One recursive mutex guards the parse state, the lists and the client
// fields; delivery callbacks (codes 0 and 3) run under it, execute callbacks
// (code 2) without it. The peer reaches Java through a RangeDownloaderLink,
// never while it holds its mutex.

#include "engine/core/array.h"
#include "engine/core/string.h"
#include "engine/core/thread.h"
#include "engine/core/types.h"
#include "engine/filesystem/range_downloader.h"

#include <jni.h>

#include <atomic>
#include <vector>

namespace kelvo {

class DownloadCache;

// The Java class's static methods, as the peer calls them: JNI in the engine,
// a recorder in tests.
class RangeDownloaderLink {
public:
    virtual ~RangeDownloaderLink() = default;
    virtual void configure(u64 peer, const char* url) = 0;
    // Once it returns, no native callback for an earlier get runs on another
    // thread or will start.
    virtual void cancel() = 0;
    // pairs holds count {offset, length} pairs; false when nothing was sent.
    virtual bool get(const i64* pairs, u32 count) = 0;
    virtual void executeCallback() = 0;
};

class RangeDownloaderPeer : public IRangeDownloader {
public:
    // Java statuses of nativeHttp2OnStatus.
    static constexpr i32 kStatusAnswerEnded = 0; // every response of the last get was delivered
    static constexpr i32 kStatusFailed = 2;      // the transfer failed
    // Longest header line inside a multipart body, CR LF not counted.
    static constexpr u32 kMaxHeaderLine = 8192;
    static constexpr u64 kNoKey = ~0ull;

    // The process's peer over the JNI link, made on first use; the only
    // address the natives accept. Null when the bridge is not bound.
    static RangeDownloaderPeer* instance();

    // A peer of its own over link (not owned), which the natives never reach.
    explicit RangeDownloaderPeer(RangeDownloaderLink* link);
    ~RangeDownloaderPeer() override;

    // IRangeDownloader.
    void configure(const char* url, void* context, RangeCallback callback, void* user) override;
    void beginRanges(Array<ByteRange>** ranges, Array<u64>** keys) override;
    void endRanges() override;
    // Also false when a range has a negative offset, no length, or an end
    // beyond 2^63 - 1, or when the link could not send. What ran before is
    // cancelled first.
    bool start() override;
    void cancel() override;
    bool getProgress(u64* key, u64* written) override;
    void requestExecute() override;
    void detach(void* user) override;

    // The callbacks behind the natives, free of JNI.
    // Response start: headers (length bytes, not terminated) and, for a
    // single-range response, its offset and length in the file.
    void onResponse(const char* headers, u64 length, i64 offset, i64 size);
    // Body bytes; returns the bytes consumed (the rest comes again with more).
    u64 onRead(const u8* data, u64 count);
    // Bytes that cannot be read (bad buffer bounds): count is consumed and
    // dropped, and the response ends with code 3.
    void onBadRead();
    void onStatus(i32 status);
    void onExecute();

    bool isActive() const { return m_active.load(std::memory_order_acquire) != 0; }

    // Orders perm (n entries) by offsets[perm[i]], stable: least significant
    // digit first, seven bits at a time for bits 0 to 55, then the top eight;
    // all histograms counted in one pass. scratch holds n entries.
    struct SortHistograms {
        u64 low[8][128];
        u64 top[256];
    };
    static void radixSort(const u64* offsets, u32 n, u32* perm, u32* scratch, SortHistograms* histograms);

    RangeDownloaderPeer(const RangeDownloaderPeer&) = delete;
    RangeDownloaderPeer& operator=(const RangeDownloaderPeer&) = delete;

private:
    // Covered byte intervals of one requested range, relative to its start,
    // sorted and disjoint.
    struct Coverage {
        std::vector<u64> starts;
        std::vector<u64> ends;
        u64 covered = 0;
        bool reported = false;
        void add(u64 begin, u64 end);
        void clear();
    };

    enum PartState : u32 {
        kPartHeader = 0,  // expecting the Content-Range line
        kPartSkip = 1,    // the part's other header lines
        kPartBody = 2,
    };

    u64 consumeLocked(const u8* data, u64 count);
    u64 consumeLineLocked(const u8* data, u64 count);
    u64 consumeBodyLocked(const u8* data, u64 count);
    // Writes [pos, pos + n) into every requested range it meets; false when
    // the cache did not take bytes of an unreported range.
    bool placeLocked(u64 pos, const u8* data, u64 n);
    // Code 3 for the current range, or for the first one not yet reported.
    void failLocked();
    // The response ends: failLocked, then everything until the next
    // response is dropped.
    void failResponseLocked();
    // Reports once; false when the callback cancelled or started another list.
    bool reportLocked(u32 index, i32 code);
    u64 currentKeyLocked() const;
    // Sorted index of the first unreported range at exactly offset, or -1.
    i64 findExactLocked(u64 offset) const;
    // Sorted index of the first range whose end may lie beyond pos.
    u32 firstReachingLocked(u64 pos) const;
    bool parseContentRangeLocked(const u8* line, u64 length, bool* isContentRange);

    RangeDownloaderLink* m_link;
    Mutex m_lock; // recursive
    std::atomic<u8> m_active{0};
    // Execute callbacks under way (they run without the lock), under the
    // lock; the detaches waiting for them all wake when it drops to 0.
    u32 m_executing = 0;
    CondVar m_executeDone;
    u64 m_generation = 0; // counts starts and cancels

    // The client.
    DownloadCache* m_context = nullptr;
    RangeCallback m_callback = nullptr;
    void* m_user = nullptr;

    // Requested ranges in the client's order; the client fills them between
    // beginRanges and endRanges.
    Array<ByteRange> m_ranges;
    Array<u64> m_keys;
    bool m_ready = false;

    // The same ordered by offset, with the largest end up to each position.
    std::vector<u64> m_sortedOffsets;
    std::vector<u64> m_sortedEnds;
    std::vector<u64> m_sortedKeys;
    std::vector<u64> m_reach;
    std::vector<Coverage> m_coverage;
    std::vector<u32> m_perm;
    std::vector<u32> m_scratch;
    SortHistograms m_histograms;

    // The response under way.
    bool m_multipart = false;
    bool m_dropping = true;  // everything until the next response is dropped
    u32 m_partState = kPartHeader;
    String m_boundary;
    u64 m_partPos = 0;       // file offset of the next body byte
    u64 m_partEnd = 0;       // file offset just past the body
    i64 m_current = -1;      // sorted index of the range receiving bytes, or -1
    bool m_singleRange = false;
    i64 m_singleIndex = -1;  // the range a single-range response was matched to
};

// Looks up the Java class, keeps a global reference and the four static
// methods. False when something is missing (nothing is kept then).
bool bindRangeDownloader(JNIEnv* env);
// Destroys the process's peer (cancels, waits until no native is inside it),
// then deletes the class reference. Never from inside a callback.
void unbindRangeDownloader();
bool isRangeDownloaderBound();

} // namespace kelvo
