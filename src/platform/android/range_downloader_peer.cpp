/*
 * Requests a list of byte ranges through a link and writes the returned bytes into a download
 * cache, telling a client callback when a range completes or fails. The client is set by
 * configure, the list is filled between beginRanges and endRanges, and start sorts it and sends
 * it. onResponse, onRead and onStatus then deliver the answer: onRead walks part headers line by
 * line and passes body bytes to placeLocked, which fills each unfinished range that holds them.
 * One lock guards the delivery state and stays held during completion and failure callbacks, but
 * not during execute callbacks. Each start or cancel raises m_generation, so code returning from a
 * callback can tell that its list has ended.
 */
#include "platform/android/range_downloader_peer.h"

#include "engine/core/log.h"
#include "engine/filesystem/download_cache.h"

#include <algorithm>
#include <cstring>

namespace kelvo {

namespace {

// The largest signed 64-bit value. Offsets and ends stay at or below it, so they convert to i64
// without loss.
constexpr u64 kMaxOffset = 0x7FFFFFFFFFFFFFFFull;

// Callbacks of a peer this thread is inside: a detach from one cannot wait
// for it (nor, holding the lock in a delivery, for anything).
thread_local u32 t_callbackDepth = 0;

// A count, not a flag: when a nested callback ends, the thread still counts as inside the outer
// one.
struct InsideCallback {
    InsideCallback() { ++t_callbackDepth; }
    ~InsideCallback() { --t_callbackDepth; }
};

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Where needle (lower case) occurs in text without regard to case, or null.
const char* findNoCase(const char* text, u64 length, const char* needle) {
    u64 n = strlen(needle);
    // Also covers null text with length 0, which onResponse passes for missing headers: the text
    // is not read.
    if (n == 0 || length < n) {
        return nullptr;
    }
    for (u64 i = 0; i + n <= length; ++i) {
        u64 j = 0;
        while (j < n && lowerAscii(text[i + j]) == needle[j]) {
            ++j;
        }
        if (j == n) {
            return text + i;
        }
    }
    return nullptr;
}

bool startsNoCase(const u8* text, u64 length, const char* prefix) {
    u64 n = strlen(prefix);
    if (length < n) {
        return false;
    }
    for (u64 i = 0; i < n; ++i) {
        if (lowerAscii(static_cast<char>(text[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

bool isBlank(u8 c) { return c == ' ' || c == '\t'; }

// Decimal digits at *pos; false without a digit or beyond kMaxOffset.
bool readNumber(const u8* text, u64 length, u64* pos, u64* out) {
    u64 i = *pos;
    u64 value = 0;
    if (i >= length || text[i] < '0' || text[i] > '9') {
        return false;
    }
    while (i < length && text[i] >= '0' && text[i] <= '9') {
        u64 digit = static_cast<u64>(text[i] - '0');
        // Tests value * 10 + digit against kMaxOffset without overflowing. After
        // 922337203685477580 a digit 7 is accepted and gives exactly kMaxOffset, while an 8 is
        // refused. *pos and *out change on success alone.
        if (value > (kMaxOffset - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
        ++i;
    }
    *pos = i;
    *out = value;
    return true;
}

// CR LF within the first limit + 2 bytes: the line's length, or -1.
i64 findLineEnd(const u8* data, u64 count, u64 limit) {
    // The 2 extra bytes leave room for CR LF after a line of exactly limit bytes.
    u64 scan = count < limit + 2 ? count : limit + 2;
    const u8* p = data;
    const u8* end = data + scan;
    while (p < end) {
        const u8* cr = static_cast<const u8*>(memchr(p, '\r', static_cast<size_t>(end - p)));
        // A CR as the last byte scanned is not yet a line end, since its LF may come with the next
        // delivery.
        if (cr == nullptr || cr + 1 >= end) {
            return -1;
        }
        if (cr[1] == '\n') {
            return cr - data;
        }
        // A CR without LF belongs to the line, so the search goes on behind it.
        p = cr + 1;
    }
    return -1;
}

} // namespace

// Coverage

void RangeDownloaderPeer::Coverage::clear() {
    starts.clear();
    ends.clear();
    covered = 0;
    reported = false;
}

// Intervals are half-open and relative to the start of their range. starts and ends run in
// parallel, sorted, with a gap between neighbours, and covered is the sum of their lengths;
// placeLocked relies on all of this.
void RangeDownloaderPeer::Coverage::add(u64 begin, u64 end) {
    if (begin >= end) {
        return;
    }
    // The usual case: bytes that follow the last interval.
    size_t n = starts.size();
    if (n == 0 || begin > ends[n - 1]) {
        starts.push_back(begin);
        ends.push_back(end);
        covered += end - begin;
        return;
    }
    // Touching counts as following: [0,10) plus [10,25) becomes [0,25) and covered grows by 15.
    // Bytes that are already inside change nothing.
    if (begin >= starts[n - 1] && begin <= ends[n - 1]) {
        if (end > ends[n - 1]) {
            covered += end - ends[n - 1];
            ends[n - 1] = end;
        }
        return;
    }
    // Anywhere else: merge with every interval it touches.
    size_t first = 0;
    // The strict comparison lets touching intervals merge. With [0,10), [20,30), [40,50), adding
    // [10,20) merges the first two into [0,30): covered goes from 30 to 30 - 20 + 30 = 40.
    while (first < n && ends[first] < begin) {
        ++first;
    }
    size_t last = first;
    u64 mergedBegin = begin;
    u64 mergedEnd = end;
    u64 removed = 0;
    while (last < n && starts[last] <= end) {
        mergedBegin = starts[last] < mergedBegin ? starts[last] : mergedBegin;
        mergedEnd = ends[last] > mergedEnd ? ends[last] : mergedEnd;
        removed += ends[last] - starts[last];
        ++last;
    }
    // When nothing was touched, first equals last: the erase is empty and the new interval is
    // inserted in its sorted place.
    starts.erase(starts.begin() + static_cast<long>(first), starts.begin() + static_cast<long>(last));
    ends.erase(ends.begin() + static_cast<long>(first), ends.begin() + static_cast<long>(last));
    starts.insert(starts.begin() + static_cast<long>(first), mergedBegin);
    ends.insert(ends.begin() + static_cast<long>(first), mergedEnd);
    covered = covered - removed + (mergedEnd - mergedBegin);
}

// Sorting

void RangeDownloaderPeer::radixSort(const u64* offsets, u32 n, u32* perm, u32* scratch, SortHistograms* h) {
    // Sorts indices and leaves offsets as they are. The sort is stable, so ranges with equal
    // offsets keep their order in the list.
    for (u32 i = 0; i < n; ++i) {
        perm[i] = i;
    }
    if (n < 2) {
        return;
    }
    // Eight digits of 7 bits and a top digit of 8 make up the 64 bits. Counts do not depend on
    // order, so one walk over the keys fills all nine histograms. Offset 300 has digit 44 in the
    // first and 2 in the second, as 2 * 128 + 44.
    memset(h, 0, sizeof(*h));
    for (u32 i = 0; i < n; ++i) {
        u64 v = offsets[i];
        for (u32 d = 0; d < 8; ++d) {
            ++h->low[d][(v >> (7 * d)) & 127];
        }
        ++h->top[v >> 56];
    }
    u32* from = perm;
    u32* to = scratch;
    for (u32 pass = 0; pass < 9; ++pass) {
        u64* counts = pass < 8 ? h->low[pass] : h->top;
        u32 buckets = pass < 8 ? 128 : 256;
        u32 shift = 7 * pass;
        // A digit every key shares leaves the order as it is.
        u64 first = offsets[from[0]];
        u64 digit = pass < 8 ? (first >> shift) & 127 : first >> 56;
        // With offsets below 16384 at most the first two passes move anything.
        if (counts[digit] == n) {
            continue;
        }
        // Turns counts into the first position of each bucket: 2, 0, 3 becomes 0, 2, 2.
        u64 sum = 0;
        for (u32 b = 0; b < buckets; ++b) {
            u64 c = counts[b];
            counts[b] = sum;
            sum += c;
        }
        // Reading in the order of the last pass and filling each bucket from its front keeps the
        // sort stable, which the later passes depend on.
        for (u32 i = 0; i < n; ++i) {
            u64 v = offsets[from[i]];
            u64 bucket = pass < 8 ? (v >> shift) & 127 : v >> 56;
            to[counts[bucket]++] = from[i];
        }
        u32* t = from;
        from = to;
        to = t;
    }
    // Each pass that ran swapped the buffers, so after an odd number of them the result lies in
    // scratch.
    if (from != perm) {
        memcpy(perm, from, sizeof(u32) * n);
    }
}

// The peer

RangeDownloaderPeer::RangeDownloaderPeer(RangeDownloaderLink* link) : m_link(link) {
    // Completion and failure callbacks run with this lock held and may call start or cancel, which
    // take it again on the same thread.
    m_lock.init(true);
    m_executeDone.init(&m_lock);
    memset(&m_histograms, 0, sizeof(m_histograms));
}

// The owner must first make sure that no native is still inside, as unbindRangeDownloader does by
// waiting.
RangeDownloaderPeer::~RangeDownloaderPeer() {
    cancel();
    m_lock.destroy();
}

// Cancels first, so that no bytes of the old client's list reach the new context. context must
// point to a DownloadCache, because the cast is unchecked.
void RangeDownloaderPeer::configure(const char* url, void* context, RangeCallback callback, void* user) {
    cancel();
    {
        MutexLock lock(m_lock);
        m_context = static_cast<DownloadCache*>(context);
        m_callback = callback;
        m_user = user;
    }
    if (m_link != nullptr) {
        m_link->configure(reinterpret_cast<u64>(this), url != nullptr ? url : "");
    }
}

// Hands out the member arrays themselves, to be filled in step: entry i of one belongs to entry i
// of the other. Delivery works on the sorted copies made by start, so a running list is not
// disturbed.
void RangeDownloaderPeer::beginRanges(Array<ByteRange>** ranges, Array<u64>** keys) {
    m_ranges.release();
    m_keys.release();
    m_ready = false;
    if (ranges != nullptr) {
        *ranges = &m_ranges;
    }
    if (keys != nullptr) {
        *keys = &m_keys;
    }
}

void RangeDownloaderPeer::endRanges() { m_ready = m_keys.count() > 0; }

// False means that the new list is not running. A list refused by the checks leaves one already
// running untouched, since the cancel comes after them.
bool RangeDownloaderPeer::start() {
    u32 n = m_keys.count();
    if (!m_ready || n == 0 || m_ranges.count() != n) {
        return false;
    }
    for (u32 i = 0; i < n; ++i) {
        const ByteRange& r = m_ranges[i];
        // Keeps offset + length within kMaxOffset. An empty range is refused because completion is
        // noticed only when bytes arrive for it.
        if (r.offset < 0 || r.length <= 0 || static_cast<u64>(r.length) > kMaxOffset - static_cast<u64>(r.offset)) {
            logError("Range downloader: range %u (%lld, %lld) cannot be asked for\n", i,
                     static_cast<long long>(r.offset), static_cast<long long>(r.length));
            return false;
        }
    }
    // One list at a time: what ran before ends here.
    cancel();
    {
        MutexLock lock(m_lock);
        m_multipart = false;
        // Bytes are dropped until onResponse has said what they belong to.
        m_dropping = true;
        m_partState = kPartHeader;
        m_boundary.clear();
        m_partPos = 0;
        m_partEnd = 0;
        m_current = -1;
        m_singleIndex = -1;
        m_singleRange = false;

        std::vector<u64> offsets(n);
        for (u32 i = 0; i < n; ++i) {
            offsets[i] = static_cast<u64>(m_ranges[i].offset);
        }
        m_perm.resize(n);
        m_scratch.resize(n);
        radixSort(offsets.data(), n, m_perm.data(), m_scratch.data(), &m_histograms);
        m_sortedOffsets.resize(n);
        m_sortedEnds.resize(n);
        m_sortedKeys.resize(n);
        m_reach.resize(n);
        m_coverage.resize(n);
        u64 reach = 0;
        for (u32 i = 0; i < n; ++i) {
            u32 k = m_perm[i];
            m_sortedOffsets[i] = static_cast<u64>(m_ranges[k].offset);
            m_sortedEnds[i] = m_sortedOffsets[i] + static_cast<u64>(m_ranges[k].length);
            m_sortedKeys[i] = m_keys[k];
            // Ends are not in order when ranges nest, so their running maximum is kept for a
            // binary search: ends 100, 20, 40 give reach 100, 100, 100.
            reach = m_sortedEnds[i] > reach ? m_sortedEnds[i] : reach;
            m_reach[i] = reach;
            // resize keeps existing elements, so coverage from the list before has to be wiped.
            m_coverage[i].clear();
        }
        ++m_generation;
        // Set before the request goes out, since the answer may arrive on another thread before
        // get returns.
        m_active.store(1, std::memory_order_release);
    }
    // The request keeps the client's order; the sorted order is internal.
    std::vector<i64> pairs(2 * static_cast<size_t>(n));
    for (u32 i = 0; i < n; ++i) {
        pairs[2 * i] = m_ranges[i].offset;
        pairs[2 * i + 1] = m_ranges[i].length;
    }
    if (m_link == nullptr || !m_link->get(pairs.data(), n)) {
        MutexLock lock(m_lock);
        m_active.store(0, std::memory_order_release);
        return false;
    }
    return true;
}

void RangeDownloaderPeer::cancel() {
    {
        // Waits for a delivery under way on another thread; from inside a
        // callback the lock is this thread's own.
        MutexLock lock(m_lock);
        m_active.store(0, std::memory_order_release);
        // onRead, consumeBodyLocked and reportLocked compare this after a callback and leave the
        // state alone if it moved.
        ++m_generation;
    }
    if (m_link != nullptr) {
        m_link->cancel();
    }
}

// False while no range is current, for instance between the headers of a multipart answer and its
// first body bytes. written counts distinct bytes, so repeated ones do not raise it.
bool RangeDownloaderPeer::getProgress(u64* key, u64* written) {
    MutexLock lock(m_lock);
    if (!isActive() || m_current < 0) {
        return false;
    }
    if (key != nullptr) {
        *key = m_sortedKeys[static_cast<size_t>(m_current)];
    }
    if (written != nullptr) {
        *written = m_coverage[static_cast<size_t>(m_current)].covered;
    }
    return true;
}

void RangeDownloaderPeer::requestExecute() {
    if (m_link != nullptr) {
        m_link->executeCallback();
    }
}

// Afterwards no callback for user runs or follows, unless this is called from inside a callback,
// where it returns without waiting. A null or foreign user detaches nothing.
void RangeDownloaderPeer::detach(void* user) {
    bool mine = false;
    {
        MutexLock lock(m_lock);
        mine = user != nullptr && m_user == user;
    }
    if (mine) {
        // No delivery into the client's cache runs or follows.
        cancel();
    }
    MutexLock lock(m_lock);
    // Tested again because the lock was free in between, and a configure may have set another
    // client.
    if (user != nullptr && m_user == user) {
        m_context = nullptr;
        m_callback = nullptr;
        m_user = nullptr;
    }
    if (t_callbackDepth > 0) {
        return;
    }
    // An execute callback copies the client before it runs without the lock:
    // one under way may still name user.
    while (m_executing > 0) {
        m_executeDone.wait();
    }
}

// Reports

u64 RangeDownloaderPeer::currentKeyLocked() const {
    if (m_current < 0 || m_coverage[static_cast<size_t>(m_current)].reported) {
        return kNoKey;
    }
    return m_sortedKeys[static_cast<size_t>(m_current)];
}

// Reports a range at most once per list. False means that the callback ended the list, and the
// caller must then stop using its indices and references, as start may have resized the vectors.
bool RangeDownloaderPeer::reportLocked(u32 index, i32 code) {
    Coverage& c = m_coverage[index];
    if (c.reported) {
        return true;
    }
    // Set before the callback, so that a failure raised from within it cannot report the same
    // range again.
    c.reported = true;
    if (static_cast<i64>(index) == m_current) {
        m_current = -1;
    }
    u64 generation = m_generation;
    if (m_callback != nullptr) {
        InsideCallback inside;
        m_callback(m_context, m_sortedKeys[index], code, m_user);
    }
    // The callback may have cancelled or started another list.
    return generation == m_generation && isActive();
}

// Reports a single failure: the current range if it is unreported, otherwise the first unreported
// one in offset order. Further ranges stay unreported.
void RangeDownloaderPeer::failLocked() {
    i64 target = m_current >= 0 && !m_coverage[static_cast<size_t>(m_current)].reported ? m_current : -1;
    for (size_t i = 0; target < 0 && i < m_coverage.size(); ++i) {
        if (!m_coverage[i].reported) {
            target = static_cast<i64>(i);
        }
    }
    // With every range reported there is nothing left to fail.
    if (target >= 0) {
        reportLocked(static_cast<u32>(target), kRangeFailure);
    }
}

// Discards the rest of this response, but the list stays active and the next onResponse clears
// m_dropping.
void RangeDownloaderPeer::failResponseLocked() {
    m_dropping = true;
    failLocked();
}

// Lookups

i64 RangeDownloaderPeer::findExactLocked(u64 offset) const {
    // A lower bound, then a walk over equal offsets to the first unreported range. With two ranges
    // at 500, a second response at 500 goes to the second one once the first is reported. The
    // result is a sorted index.
    size_t low = 0;
    size_t high = m_sortedOffsets.size();
    while (low < high) {
        size_t mid = low + (high - low) / 2;
        if (m_sortedOffsets[mid] < offset) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    for (size_t i = low; i < m_sortedOffsets.size() && m_sortedOffsets[i] == offset; ++i) {
        if (!m_coverage[i].reported) {
            return static_cast<i64>(i);
        }
    }
    return -1;
}

// With sorted ranges [0,100), [10,20), [150,200) the reach is 100, 100, 200, so pos 120 gives
// index 2. When every range ends at or before pos, the result is the number of ranges.
u32 RangeDownloaderPeer::firstReachingLocked(u64 pos) const {
    // m_reach never decreases: the first index whose largest end passes pos.
    size_t low = 0;
    size_t high = m_reach.size();
    while (low < high) {
        size_t mid = low + (high - low) / 2;
        if (m_reach[mid] <= pos) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return static_cast<u32>(low);
}

// Callbacks

void RangeDownloaderPeer::onResponse(const char* headers, u64 length, i64 offset, i64 size) {
    MutexLock lock(m_lock);
    if (!isActive()) {
        return;
    }
    if (headers == nullptr) {
        length = 0;
    }
    m_dropping = false;
    m_partPos = 0;
    m_partEnd = 0;
    const char* multipart = findNoCase(headers, length, "multipart/byteranges");
    if (multipart != nullptr) {
        // One response now serves many ranges. Positions come from the Content-Range line of each
        // part, so offset and size are not used.
        m_multipart = true;
        m_singleRange = false;
        m_singleIndex = -1;
        m_partState = kPartHeader;
        m_current = -1;
        m_boundary.clear();
        const char* b = findNoCase(headers, length, "boundary=");
        if (b != nullptr) {
            const char* v = b + 9;
            const char* end = headers + length;
            // Quotes allow spaces inside the value; without them a space ends it.
            bool quoted = v < end && *v == '"';
            v += quoted ? 1 : 0;
            const char* e = v;
            while (e < end && *e != '\r' && *e != '\n' && *e != ';' && (quoted ? *e != '"' : *e != ' ')) {
                ++e;
            }
            String value;
            value.reserve(static_cast<u32>(e - v) + 1);
            for (const char* p = v; p < e; ++p) {
                char one[2] = {*p, 0};
                value.append(one);
            }
            m_boundary = value;
        }
        return;
    }
    m_multipart = false;
    m_singleRange = true;
    m_singleIndex = -1;
    // A single response must begin exactly at a requested offset. A negative offset gives -1,
    // which ends the condition before the offset is cast. The size need not equal the range's
    // length; consumeBodyLocked checks completeness at the end.
    i64 index = offset >= 0 ? findExactLocked(static_cast<u64>(offset)) : -1;
    if (index < 0 || size < 0 || static_cast<u64>(size) > kMaxOffset - static_cast<u64>(offset)) {
        logError("Range downloader: a response at %lld (%lld bytes) matches no requested range\n",
                 static_cast<long long>(offset), static_cast<long long>(size));
        failResponseLocked();
        return;
    }
    m_current = index;
    m_singleIndex = index;
    m_partState = kPartBody;
    m_partPos = static_cast<u64>(offset);
    m_partEnd = m_partPos + static_cast<u64>(size);
    if (size == 0) {
        // Nothing will come: the range ends short.
        failResponseLocked();
    }
}

// Returns less than count when the data ends in an unfinished header line. No bytes are kept here,
// so that tail must be delivered again with what follows: if the last 30 of 100 bytes are half a
// line, the result is 70.
u64 RangeDownloaderPeer::onRead(const u8* data, u64 count) {
    MutexLock lock(m_lock);
    u64 generation = m_generation;
    u64 total = 0;
    while (total < count) {
        // Dropped: after a cancel, a failed response, or when a callback
        // started another list (the rest belongs to the one before).
        if (!isActive() || m_dropping || generation != m_generation) {
            return count;
        }
        u64 used = consumeLocked(data + total, count - total);
        if (used == 0) {
            break;
        }
        total += used;
    }
    return total;
}

void RangeDownloaderPeer::onBadRead() {
    MutexLock lock(m_lock);
    if (!isActive() || m_dropping) {
        return;
    }
    logError("Range downloader: a delivery outside its buffer\n");
    failResponseLocked();
}

void RangeDownloaderPeer::onStatus(i32 status) {
    MutexLock lock(m_lock);
    if (!isActive()) {
        return;
    }
    if (status == kStatusFailed) {
        failResponseLocked();
        return;
    }
    if (status == kStatusAnswerEnded) {
        m_dropping = true;
        for (size_t i = 0; i < m_coverage.size(); ++i) {
            if (!m_coverage[i].reported) {
                logError("Range downloader: the answer ended before range %zu was complete\n", i);
                // Makes this the range that failLocked picks.
                m_current = static_cast<i64>(i);
                failLocked();
                // The callback may have started another list and replaced the vectors, so the loop
                // must not continue.
                break;
            }
        }
    }
}

// Copies the client under the lock and calls it without, so a slow callback does not hold up
// deliveries. It runs even when no list is active.
void RangeDownloaderPeer::onExecute() {
    RangeCallback callback;
    void* context;
    void* user;
    u64 key;
    {
        MutexLock lock(m_lock);
        callback = m_callback;
        context = m_context;
        user = m_user;
        key = currentKeyLocked();
        if (callback == nullptr) {
            return;
        }
        // Raised in the same locked section as the copy. Otherwise a detach could return in
        // between, with its user still about to be called.
        ++m_executing;
    }
    {
        InsideCallback inside;
        callback(context, key, kRangeExecute, user);
    }
    MutexLock lock(m_lock);
    --m_executing;
    if (m_executing == 0) {
        m_executeDone.broadcast();
    }
}

// Parsing

u64 RangeDownloaderPeer::consumeLocked(const u8* data, u64 count) {
    // Multipart parsing goes from kPartHeader through kPartSkip to kPartBody and back; a single
    // response starts in kPartBody.
    if (m_partState == kPartBody) {
        return consumeBodyLocked(data, count);
    }
    return consumeLineLocked(data, count);
}

u64 RangeDownloaderPeer::consumeLineLocked(const u8* data, u64 count) {
    i64 lineLength = findLineEnd(data, count, kMaxHeaderLine);
    if (lineLength < 0) {
        // With this many bytes and no line end the line is over the limit. With fewer it may still
        // be completed.
        if (count >= kMaxHeaderLine + 2) {
            logError("Range downloader: a part header line longer than %u bytes\n", kMaxHeaderLine);
            failResponseLocked();
            return count;
        }
        return 0; // the rest of the line comes later
    }
    if (lineLength > static_cast<i64>(kMaxHeaderLine)) {
        logError("Range downloader: a part header line longer than %u bytes\n", kMaxHeaderLine);
        failResponseLocked();
        return count;
    }
    u64 length = static_cast<u64>(lineLength);
    u64 used = length + 2;
    // The position is known, so the other headers are passed over until the empty line that opens
    // the body.
    if (m_partState == kPartSkip) {
        if (length == 0) {
            m_partState = kPartBody;
        }
        return used;
    }
    // The line break after a part's body and the boundary line both pass here as lines that are
    // not Content-Range.
    bool isContentRange = false;
    if (!parseContentRangeLocked(data, length, &isContentRange)) {
        logError("Range downloader: a malformed Content-Range line\n");
        failResponseLocked();
        return count;
    }
    if (isContentRange) {
        m_partState = kPartSkip;
    }
    return used;
}

// False is returned for a malformed Content-Range alone. "Content-Range: bytes 200-299/1000" gives
// m_partPos 200 and m_partEnd 300, as the header's last byte is inclusive.
bool RangeDownloaderPeer::parseContentRangeLocked(const u8* line, u64 length, bool* isContentRange) {
    *isContentRange = false;
    if (!startsNoCase(line, length, "content-range:")) {
        return true; // a boundary, a content type or another line: skipped
    }
    *isContentRange = true;
    u64 pos = 14;
    while (pos < length && isBlank(line[pos])) {
        ++pos;
    }
    if (!startsNoCase(line + pos, length - pos, "bytes")) {
        return false;
    }
    pos += 5;
    if (pos >= length || !isBlank(line[pos])) {
        return false;
    }
    while (pos < length && isBlank(line[pos])) {
        ++pos;
    }
    u64 a = 0;
    u64 b = 0;
    if (!readNumber(line, length, &pos, &a)) {
        return false;
    }
    if (pos >= length || line[pos] != '-') {
        return false;
    }
    ++pos;
    if (!readNumber(line, length, &pos, &b)) {
        return false;
    }
    if (pos >= length || line[pos] != '/') {
        return false;
    }
    ++pos;
    u64 total = 0;
    if (pos < length && line[pos] == '*') {
        ++pos;
    } else if (!readNumber(line, length, &pos, &total)) {
        return false;
    }
    while (pos < length && isBlank(line[pos])) {
        ++pos;
    }
    // Rejects trailing text and reversed bounds, and keeps b + 1 within kMaxOffset. The part's
    // position is set only after the whole line has passed.
    if (pos != length || b < a || b == kMaxOffset) {
        return false;
    }
    m_partPos = a;
    m_partEnd = b + 1;
    return true;
}

u64 RangeDownloaderPeer::consumeBodyLocked(const u8* data, u64 count) {
    u64 left = m_partEnd - m_partPos;
    u64 n = count < left ? count : left;
    u64 pos = m_partPos;
    // Advanced before placeLocked, whose callbacks may start another list: a later update would
    // overwrite the new list's position.
    m_partPos += n;
    u64 generation = m_generation;
    if (!placeLocked(pos, data, n)) {
        if (generation == m_generation) {
            failResponseLocked();
        }
        return count;
    }
    if (generation != m_generation || !isActive()) {
        return count; // a callback cancelled or started another list
    }
    if (m_partPos == m_partEnd) {
        if (m_singleRange) {
            // The response is used up; its range must be whole by now.
            if (m_singleIndex >= 0 && !m_coverage[static_cast<size_t>(m_singleIndex)].reported) {
                logError("Range downloader: a response ended before its range was complete\n");
                m_current = m_singleIndex;
                failResponseLocked();
                return n;
            }
            m_dropping = true;
        } else {
            // An incomplete range is no failure here, since another part may bring the rest.
            // onStatus settles it when the answer ends.
            m_partState = kPartHeader;
        }
    }
    return n;
}

// Writes to every unfinished range that overlaps the bytes. With ranges [0,100) and [50,150),
// bytes 40 to 119 fill 40 to 99 of the first and 0 to 69 of the second. False means that the cache
// took too little; true is also returned when a callback ended the list.
bool RangeDownloaderPeer::placeLocked(u64 pos, const u8* data, u64 n) {
    u64 end = pos + n;
    size_t count = m_sortedOffsets.size();
    // The current range becomes the first unfinished one holding the last
    // byte, whatever pieces the bytes came in.
    i64 current = -1;
    for (size_t i = firstReachingLocked(pos); i < count && m_sortedOffsets[i] < end; ++i) {
        u64 ro = m_sortedOffsets[i];
        u64 re = m_sortedEnds[i];
        u64 a = pos > ro ? pos : ro;
        u64 b = end < re ? end : re;
        Coverage& c = m_coverage[i];
        // The search goes by the largest end so far, so a short range nested in a longer one may
        // end before pos and is passed over here.
        if (a >= b || c.reported) {
            continue;
        }
        if (current < 0 && re >= end) {
            current = static_cast<i64>(i);
        }
        // Only bytes not yet covered are written: the first arrival of each
        // byte stays, however the answer was split or repeated.
        CacheRange* range = reinterpret_cast<CacheRange*>(m_sortedKeys[i]);
        u64 begin = a - ro;
        u64 stop = b - ro;
        // The first interval that ends after begin; those before it cannot overlap.
        size_t k = std::upper_bound(c.ends.begin(), c.ends.end(), begin) - c.ends.begin();
        u64 at = begin;
        // With [0,10) and [20,30) covered, bytes 5 to 39 jump to 10, write 10 to 19, jump to 30
        // and write 30 to 39.
        while (at < stop) {
            if (k < c.starts.size() && c.starts[k] <= at) {
                at = c.ends[k] > at ? c.ends[k] : at;
                ++k;
                continue;
            }
            u64 gapEnd = k < c.starts.size() && c.starts[k] < stop ? c.starts[k] : stop;
            u64 want = gapEnd - at;
            // ro + at is the absolute position and pos that of data[0]: with ro 50, at 0 and pos
            // 40, the copy starts at data[10]. Without a context nothing is moved, which counts as
            // a failure.
            u64 moved = m_context != nullptr
                            ? m_context->write(range, at, static_cast<i64>(want), data + (ro + at - pos))
                            : 0;
            if (moved != want) {
                logError("Range downloader: the cache took %llu of %llu bytes\n",
                         static_cast<unsigned long long>(moved), static_cast<unsigned long long>(want));
                m_current = static_cast<i64>(i);
                return false;
            }
            at = gapEnd;
        }
        c.add(a - ro, b - ro);
        if (c.covered == re - ro) {
            if (current == static_cast<i64>(i)) {
                current = -1;
            }
            // After false the vectors may belong to another list, so nothing more is read;
            // consumeBodyLocked notices the change itself.
            if (!reportLocked(static_cast<u32>(i), kRangeComplete)) {
                return true;
            }
        }
    }
    // A value of -1 means that no unfinished range holds the last byte, and getProgress then has
    // nothing to report.
    if (n > 0) {
        m_current = current;
    }
    return true;
}

} // namespace kelvo
