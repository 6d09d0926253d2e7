/*
 * Keeps a state graph with its entries and groups as one block of bytes and reads it in place:
 * records have fixed sizes and are found by file offset, so no parsed objects are built.
 * loadBinaryManifest reads a file and passes it to fromBytes, which copies the bytes and has check
 * test them and store the table positions. The accessors rely on that single pass and test just
 * the index they are given, answering kNone, 0, an empty string or a default when it is out of
 * range. setReachTime later writes into the same bytes, so check also refuses files whose other
 * data overlaps the reach times.
 */
#include "player/story/binary_manifest.h"

#include "engine/core/log.h"
#include "engine/filesystem/filesystem.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <vector>

namespace kelvo {

static_assert(std::endian::native == std::endian::little, "the manifest's fields are read in host byte order");

namespace {

// Header fields.
constexpr u32 kHeaderMagic = 0x00;
constexpr u32 kHeaderEntryTable = 0x08;
constexpr u32 kHeaderEntryCount = 0x10;
constexpr u32 kHeaderGroupTable = 0x14;
constexpr u32 kHeaderGroupCount = 0x1C;
// An 8-byte offset ending at 0x28; the four bytes from there to 0x2C are skipped, and check
// derives a limit for transition indices from the file size instead.
constexpr u32 kHeaderTransitionTable = 0x20;
constexpr u32 kHeaderStateTable = 0x2C;
constexpr u32 kHeaderStateCount = 0x34;
constexpr u32 kHeaderRootList = 0x38;
constexpr u32 kHeaderRootCount = 0x40;

// Record fields (a list is a u64 offset followed by a u32 count).
constexpr u32 kKeyField = 256;
constexpr u32 kEntryDependencies = 280;
constexpr u32 kGroupMembers = 260;
constexpr u32 kTransitionTarget = 4;
constexpr u32 kTransitionMinDuration = 8;
constexpr u32 kStateMachineId = 264;
// The three lists of a state lie end to end, 12 bytes each (8 of offset, 4 of count): 268, 280 and
// 292, which puts the junction byte at 304.
constexpr u32 kStateIncoming = 268;
constexpr u32 kStateOutgoing = 280;
constexpr u32 kStateGroups = 292;
constexpr u32 kStateJunction = 304;
// An odd offset, so the float is unaligned and has to be copied with memcpy rather than read
// through a float pointer.
constexpr u32 kStateReachTime = 305;

} // namespace

BinaryManifest::~BinaryManifest() { delete[] m_data; }

// Copies the bytes, so the caller keeps its buffer and may free it at once. The result belongs to
// the caller; null means too few bytes, no memory or a failed check, each of them logged.
BinaryManifest* BinaryManifest::fromBytes(const u8* data, u64 size) {
    if (data == nullptr || size < kHeaderSize) {
        logError("Binary manifest: %llu bytes are fewer than its %u-byte header\n",
                 static_cast<unsigned long long>(size), kHeaderSize);
        return nullptr;
    }
    u8* copy = new (std::nothrow) u8[size];
    if (copy == nullptr) {
        logError("Binary manifest: no memory for %llu bytes\n", static_cast<unsigned long long>(size));
        return nullptr;
    }
    std::memcpy(copy, data, size);
    // The manifest takes over the copy before the check runs, so deleting it on failure also frees
    // the bytes through the destructor.
    BinaryManifest* manifest = new BinaryManifest();
    manifest->m_data = copy;
    manifest->m_size = size;
    if (!manifest->check()) {
        delete manifest;
        return nullptr;
    }
    return manifest;
}

// Answers whether the bytes form a valid manifest by building one and dropping it again. All work
// happens on the private copy; data itself is not changed.
bool relocateBinaryManifest(const u8* data, u64 size) {
    BinaryManifest* manifest = BinaryManifest::fromBytes(data, size);
    delete manifest;
    return manifest != nullptr;
}

// Reads the whole file into a temporary buffer, which fromBytes copies once more; the buffer goes
// away on return. The caller owns the manifest, or gets null after a logged failure.
BinaryManifest* loadBinaryManifest(const char* fileName) {
    FileSystem* fs = FileSystemRegistry::getDefault();
    if (fs == nullptr || fileName == nullptr) {
        logError("Binary manifest: no file system or no name\n");
        return nullptr;
    }
    u32 size = fs->fileSize(fileName);
    // The all-ones size is refused as unknown before it could be used as an allocation size.
    if (size < BinaryManifest::kHeaderSize || size == 0xFFFFFFFFu) {
        logError("Binary manifest: \"%s\" is shorter than its header or of unknown size\n", fileName);
        return nullptr;
    }
    u64 handle = fs->open(fileName, "rb");
    if (handle == 0) {
        logError("Binary manifest: cannot open \"%s\"\n", fileName);
        return nullptr;
    }
    std::vector<u8> bytes;
    bytes.resize(size);
    i32 read = fs->read(bytes.data(), 1, size, handle);
    // Closed before the byte count is tested, so a short read does not leave the handle open.
    fs->close(handle);
    if (read != static_cast<i32>(size)) {
        logError("Binary manifest: \"%s\" gave %d of its %u bytes\n", fileName, read, size);
        return nullptr;
    }
    return BinaryManifest::fromBytes(bytes.data(), size);
}

// Reads 4 bytes at any alignment, or gives 0 if they do not all lie in the file. The test
// subtracts instead of adding, so a huge offset cannot wrap: in a 100-byte file, offset 97 leaves
// 3 bytes and reads as 0, offset 96 is the last that works.
u32 BinaryManifest::readU32(u64 offset) const {
    u32 value = 0;
    if (offset <= m_size && m_size - offset >= sizeof(value)) {
        std::memcpy(&value, m_data + offset, sizeof(value));
    }
    return value;
}

u64 BinaryManifest::readU64(u64 offset) const {
    u64 value = 0;
    if (offset <= m_size && m_size - offset >= sizeof(value)) {
        std::memcpy(&value, m_data + offset, sizeof(value));
    }
    return value;
}

// Reads item i of a list embedded in a record: the list's file offset is at the field, its count 8
// bytes later. For a record at 1000 and field 280, the offset is read at 1280 and the count at
// 1288; item 3 is then 12 bytes into the list. An index at or past the count gives kNone.
u32 BinaryManifest::listItem(u64 recordOffset, u32 fieldOffset, u32 i) const {
    if (i >= readU32(recordOffset + fieldOffset + 8)) {
        return kNone;
    }
    return readU32(readU64(recordOffset + fieldOffset) + static_cast<u64>(i) * 4);
}

// Binary search by the key at kKeyField; the records must be sorted by ascending key. With keys
// 10, 20, 30, 40, 50 and key 40, the probes are index 2 (30, go right), 4 (50, go left) and 3,
// which is returned. If a key occurs twice, whichever record is probed first wins.
u32 BinaryManifest::search(u64 table, u32 count, u32 recordSize, u32 key) const {
    // Half-open [lo, hi): empty tables and keys below the first record end at once.
    u32 lo = 0;
    u32 hi = count;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        u32 k = readU32(table + static_cast<u64>(mid) * recordSize + kKeyField);
        if (k == key) {
            return mid;
        }
        if (k < key) {
            lo = mid + 1;
        } else {
            // hi is exclusive, so mid itself is already ruled out; mid - 1 would skip an untested
            // record and wrap at mid 0.
            hi = mid;
        }
    }
    return kNone;
}

// Stores the table positions and tests everything the accessors later take for granted. The order
// matters: a table's range is proved before its records are read, a list's range before its items,
// and the items before the records they point to. It stops at the first failure with a log line.
bool BinaryManifest::check() {
    // [offset, offset + count * recordSize) inside the file; the product fits
    // easily in 64 bits and the sum is never formed.
    auto fits = [this](u64 offset, u64 count, u64 recordSize) {
        // An empty table or list passes with any offset, since nothing is read through it. The
        // offset is compared first because m_size - offset would wrap for an offset past the end.
        return count == 0 || (offset <= m_size && count * recordSize <= m_size - offset);
    };
    // Looks at kNameSize bytes without a bounds test of its own, so the record's table must have
    // passed fits before.
    auto hasName = [this](u64 record) { return std::memchr(m_data + record, 0, kNameSize) != nullptr; };

    if (readU32(kHeaderMagic) != kMagic) {
        logError("Binary manifest: the magic is not \"KQM!\"\n");
        return false;
    }
    m_entryTable = readU64(kHeaderEntryTable);
    m_entryCount = readU32(kHeaderEntryCount);
    m_groupTable = readU64(kHeaderGroupTable);
    m_groupCount = readU32(kHeaderGroupCount);
    m_transitionTable = readU64(kHeaderTransitionTable);
    m_stateTable = readU64(kHeaderStateTable);
    m_stateCount = readU32(kHeaderStateCount);
    m_rootList = readU64(kHeaderRootList);
    m_rootCount = readU32(kHeaderRootCount);

    if (!fits(m_entryTable, m_entryCount, kEntrySize)) {
        logError("Binary manifest: the entry table (%u entries) lies outside the file\n", m_entryCount);
        return false;
    }
    for (u32 e = 0; e < m_entryCount; ++e) {
        u64 record = m_entryTable + static_cast<u64>(e) * kEntrySize;
        if (!hasName(record)) {
            logError("Binary manifest: the name of entry %u has no end within %u bytes\n", e, kNameSize);
            return false;
        }
        if (!fits(readU64(record + kEntryDependencies), readU32(record + kEntryDependencies + 8), 4)) {
            logError("Binary manifest: the dependency list of entry %u lies outside the file\n", e);
            return false;
        }
    }

    if (!fits(m_groupTable, m_groupCount, kGroupSize)) {
        logError("Binary manifest: the group table (%u groups) lies outside the file\n", m_groupCount);
        return false;
    }
    for (u32 g = 0; g < m_groupCount; ++g) {
        u64 record = m_groupTable + static_cast<u64>(g) * kGroupSize;
        if (!fits(readU64(record + kGroupMembers), readU32(record + kGroupMembers + 8), 4)) {
            logError("Binary manifest: the member list of group %u lies outside the file\n", g);
            return false;
        }
    }

    // The transition count is not read; the file bounds the table.
    m_transitionLimit = m_transitionTable <= m_size ? (m_size - m_transitionTable) / kTransitionSize : 0;

    if (!fits(m_stateTable, m_stateCount, kStateSize)) {
        logError("Binary manifest: the state table (%u states) lies outside the file\n", m_stateCount);
        return false;
    }
    for (u32 s = 0; s < m_stateCount; ++s) {
        u64 record = m_stateTable + static_cast<u64>(s) * kStateSize;
        // Tested before the lists, because their error messages print the name as a C string.
        if (!hasName(record)) {
            logError("Binary manifest: the name of state %u has no end within %u bytes\n", s, kNameSize);
            return false;
        }
        static const struct {
            u32 field;
            const char* what;
        } lists[] = {{kStateIncoming, "incoming"}, {kStateOutgoing, "outgoing"}, {kStateGroups, "group"}};
        for (const auto& list : lists) {
            if (!fits(readU64(record + list.field), readU32(record + list.field + 8), 4)) {
                logError("Binary manifest: the %s list of state %u (%s) lies outside the file\n", list.what, s,
                         stateName(s));
                return false;
            }
        }
        // Just these two lists are followed as transition indices. If the transition table starts
        // past the end of the file, the limit is 0 and a single listed transition is enough to
        // refuse the file.
        for (u32 field : {kStateIncoming, kStateOutgoing}) {
            u32 count = readU32(record + field + 8);
            for (u32 i = 0; i < count; ++i) {
                u32 t = listItem(record, field, i);
                if (t >= m_transitionLimit) {
                    logError("Binary manifest: state %u (%s) lists transition %u outside the transition table\n", s,
                             stateName(s), t);
                    return false;
                }
            }
        }
    }
    if (!fits(m_rootList, m_rootCount, 4)) {
        logError("Binary manifest: the root list (%u roots) lies outside the file\n", m_rootCount);
        return false;
    }
    // Has to follow the range checks above: it forms offset + length sums, which cannot wrap once
    // both are known to lie inside the file.
    if (!checkReachTimesApart()) {
        return false;
    }

    for (u32 s = 0; s < m_stateCount; ++s) {
        for (bool incoming : {true, false}) {
            u32 count = incoming ? stateIncomingCount(s) : stateOutgoingCount(s);
            for (u32 i = 0; i < count; ++i) {
                u32 t = incoming ? stateIncoming(s, i) : stateOutgoing(s, i);
                // After this, following either end of a listed transition leads to an existing
                // state. Transitions that no state lists are not looked at.
                if (transitionSource(t) >= m_stateCount || transitionTarget(t) >= m_stateCount) {
                    logError("Binary manifest: transition %u of state %u (%s) joins states outside the %u states\n",
                             t, s, stateName(s), m_stateCount);
                    return false;
                }
            }
        }
    }
    // The machine IDs of the root states. Each root must have an ID of its own, and every state
    // must carry one of these IDs, so each state belongs to exactly one root.
    std::vector<u32> machines;
    machines.reserve(m_rootCount);
    for (u32 r = 0; r < m_rootCount; ++r) {
        u32 s = root(r);
        if (s >= m_stateCount) {
            logError("Binary manifest: root %u names state %u of %u\n", r, s, m_stateCount);
            return false;
        }
        machines.push_back(stateMachineId(s));
    }
    // Sorting brings equal IDs together for adjacent_find and is what binary_search below needs:
    // 7, 3, 7 becomes 3, 7, 7 and is refused.
    std::sort(machines.begin(), machines.end());
    if (std::adjacent_find(machines.begin(), machines.end()) != machines.end()) {
        logError("Binary manifest: two roots share a state machine ID\n");
        return false;
    }
    // With no roots the list is empty and the first state fails; a manifest with neither states
    // nor roots passes.
    for (u32 s = 0; s < m_stateCount; ++s) {
        if (!std::binary_search(machines.begin(), machines.end(), stateMachineId(s))) {
            logError("Binary manifest: state %u (%s) has machine ID %u, which no root has\n", s, stateName(s),
                     stateMachineId(s));
            return false;
        }
    }
    return true;
}

// Whether the bytes [offset, offset + length) include a byte of some state's reach time. The range
// is first clipped to the state table; an empty range or one wholly outside the table touches
// nothing.
bool BinaryManifest::touchesReachTime(u64 offset, u64 length) const {
    // The reach time is the last 4 bytes of each record of the state table.
    u64 tableEnd = m_stateTable + static_cast<u64>(m_stateCount) * kStateSize;
    u64 lo = std::max(offset, m_stateTable);
    u64 hi = std::min(offset + length, tableEnd);
    if (length == 0 || lo >= hi) {
        return false;
    }
    // The records holding the first and last clipped byte. A range reaching into a second record
    // must contain the end of the first, which is its reach time. With the table at 1000 and
    // records of 309 bytes, the first reach time is 1305 to 1308: [1300, 1305) stays clear, [1300,
    // 1306) touches it, and [1308, 1310) spans records 0 and 1 and so touches it too.
    u64 first = (lo - m_stateTable) / kStateSize;
    u64 last = (hi - 1 - m_stateTable) / kStateSize;
    // Across a record's end, or into the last 4 bytes of the record.
    return first != last || hi > m_stateTable + first * kStateSize + kStateReachTime;
}

// Runs every range that check has accepted through touchesReachTime and stops at the first
// overlap. The ok flag ends all the loops, so one overlap is logged at most.
bool BinaryManifest::checkReachTimesApart() const {
    // The planner writes the reach times; nothing that is read may share
    // their bytes, or a write would change what was checked.
    auto apart = [this](u64 offset, u64 bytes, const char* what, u32 index) {
        if (touchesReachTime(offset, bytes)) {
            logError("Binary manifest: %s%s%.0u shares bytes with the states' reach times\n", what,
                     index != kNone ? " " : "", index != kNone ? index : 0u);
            return false;
        }
        return true;
    };
    bool ok = apart(0, kHeaderSize, "the header", kNone) &&
              apart(m_entryTable, static_cast<u64>(m_entryCount) * kEntrySize, "the entry table", kNone) &&
              apart(m_groupTable, static_cast<u64>(m_groupCount) * kGroupSize, "the group table", kNone) &&
              apart(m_rootList, static_cast<u64>(m_rootCount) * 4, "the root list", kNone);
    for (u32 e = 0; ok && e < m_entryCount; ++e) {
        u64 record = m_entryTable + static_cast<u64>(e) * kEntrySize;
        ok = apart(readU64(record + kEntryDependencies), static_cast<u64>(readU32(record + kEntryDependencies + 8)) * 4,
                   "the dependency list of entry", e);
    }
    for (u32 g = 0; ok && g < m_groupCount; ++g) {
        u64 record = m_groupTable + static_cast<u64>(g) * kGroupSize;
        ok = apart(readU64(record + kGroupMembers), static_cast<u64>(readU32(record + kGroupMembers + 8)) * 4,
                   "the member list of group", g);
    }
    for (u32 s = 0; ok && s < m_stateCount; ++s) {
        u64 record = m_stateTable + static_cast<u64>(s) * kStateSize;
        for (u32 field : {kStateIncoming, kStateOutgoing, kStateGroups}) {
            u32 count = readU32(record + field + 8);
            // The leading ok keeps an earlier failure: the loop over the three fields has no exit
            // of its own, and a later list that passes would otherwise turn the result back to
            // true.
            ok = ok && apart(readU64(record + field), static_cast<u64>(count) * 4, "a list of state", s);
            for (u32 i = 0; ok && field != kStateGroups && i < count; ++i) {
                u32 t = listItem(record, field, i);
                // Transitions are tested one by one as they are listed. The table's own length is
                // unknown and its limit runs to the end of the file, so testing it whole would
                // refuse a file merely because the state table comes after it.
                ok = apart(m_transitionTable + static_cast<u64>(t) * kTransitionSize, kTransitionSize, "transition", t);
            }
        }
    }
    return ok;
}

// The pointer leads into the manifest's own bytes and is valid as long as the manifest lives.
// check has made sure the name ends within its field.
const char* BinaryManifest::entryName(u32 entry) const {
    if (entry >= m_entryCount) {
        return "";
    }
    return reinterpret_cast<const char*>(m_data + m_entryTable + static_cast<u64>(entry) * kEntrySize);
}

u32 BinaryManifest::entryKey(u32 entry) const {
    return entry < m_entryCount ? readU32(m_entryTable + static_cast<u64>(entry) * kEntrySize + kKeyField) : kNone;
}

// An unknown entry has 0 dependencies, so a loop over them simply does not run.
u32 BinaryManifest::entryDependencyCount(u32 entry) const {
    if (entry >= m_entryCount) {
        return 0;
    }
    return readU32(m_entryTable + static_cast<u64>(entry) * kEntrySize + kEntryDependencies + 8);
}

u32 BinaryManifest::entryDependency(u32 entry, u32 i) const {
    if (entry >= m_entryCount) {
        return kNone;
    }
    return listItem(m_entryTable + static_cast<u64>(entry) * kEntrySize, kEntryDependencies, i);
}

// Turns a key into an entry index for the other entry accessors, or kNone, which relies on the
// entry table being sorted by key.
u32 BinaryManifest::findEntry(u32 key) const { return search(m_entryTable, m_entryCount, kEntrySize, key); }

u32 BinaryManifest::groupKey(u32 group) const {
    return group < m_groupCount ? readU32(m_groupTable + static_cast<u64>(group) * kGroupSize + kKeyField) : kNone;
}

u32 BinaryManifest::groupMemberCount(u32 group) const {
    if (group >= m_groupCount) {
        return 0;
    }
    return readU32(m_groupTable + static_cast<u64>(group) * kGroupSize + kGroupMembers + 8);
}

u32 BinaryManifest::groupMember(u32 group, u32 i) const {
    if (group >= m_groupCount) {
        return kNone;
    }
    return listItem(m_groupTable + static_cast<u64>(group) * kGroupSize, kGroupMembers, i);
}

u32 BinaryManifest::findGroup(u32 key) const { return search(m_groupTable, m_groupCount, kGroupSize, key); }

// The source state is the first field of the record, hence no field offset here; the target
// follows 4 bytes later.
u32 BinaryManifest::transitionSource(u32 transition) const {
    return transition < m_transitionLimit
               ? readU32(m_transitionTable + static_cast<u64>(transition) * kTransitionSize)
               : kNone;
}

u32 BinaryManifest::transitionTarget(u32 transition) const {
    return transition < m_transitionLimit
               ? readU32(m_transitionTable + static_cast<u64>(transition) * kTransitionSize + kTransitionTarget)
               : kNone;
}

// The float is fetched as raw bits through the bounds-tested readU32 and then copied over, which
// keeps its bit pattern without a pointer cast. An unknown transition gives 0 seconds.
f32 BinaryManifest::transitionMinDuration(u32 transition) const {
    f32 value = 0.0f;
    if (transition < m_transitionLimit) {
        u32 bits = readU32(m_transitionTable + static_cast<u64>(transition) * kTransitionSize + kTransitionMinDuration);
        std::memcpy(&value, &bits, sizeof(value));
    }
    return value;
}

const char* BinaryManifest::stateName(u32 state) const {
    if (state >= m_stateCount) {
        return "";
    }
    return reinterpret_cast<const char*>(m_data + m_stateTable + static_cast<u64>(state) * kStateSize);
}

u32 BinaryManifest::stateKey(u32 state) const {
    return state < m_stateCount ? readU32(m_stateTable + static_cast<u64>(state) * kStateSize + kKeyField) : kNone;
}

u32 BinaryManifest::stateMachineId(u32 state) const {
    return state < m_stateCount ? readU32(m_stateTable + static_cast<u64>(state) * kStateSize + kStateMachineId)
                                : kNone;
}

u32 BinaryManifest::stateIncomingCount(u32 state) const {
    return state < m_stateCount ? readU32(m_stateTable + static_cast<u64>(state) * kStateSize + kStateIncoming + 8)
                                : 0;
}

u32 BinaryManifest::stateIncoming(u32 state, u32 i) const {
    return state < m_stateCount ? listItem(m_stateTable + static_cast<u64>(state) * kStateSize, kStateIncoming, i)
                                : kNone;
}

u32 BinaryManifest::stateOutgoingCount(u32 state) const {
    return state < m_stateCount ? readU32(m_stateTable + static_cast<u64>(state) * kStateSize + kStateOutgoing + 8)
                                : 0;
}

u32 BinaryManifest::stateOutgoing(u32 state, u32 i) const {
    return state < m_stateCount ? listItem(m_stateTable + static_cast<u64>(state) * kStateSize, kStateOutgoing, i)
                                : kNone;
}

u32 BinaryManifest::stateGroupCount(u32 state) const {
    return state < m_stateCount ? readU32(m_stateTable + static_cast<u64>(state) * kStateSize + kStateGroups + 8) : 0;
}

u32 BinaryManifest::stateGroup(u32 state, u32 i) const {
    return state < m_stateCount ? listItem(m_stateTable + static_cast<u64>(state) * kStateSize, kStateGroups, i)
                                : kNone;
}

// Indexes the bytes directly: check has proved that the whole state table lies in the file, so
// testing the state index is enough. Any nonzero byte counts as true.
bool BinaryManifest::stateIsJunction(u32 state) const {
    if (state >= m_stateCount) {
        return false;
    }
    return m_data[m_stateTable + static_cast<u64>(state) * kStateSize + kStateJunction] != 0;
}

// Until setReachTime is called for a state, this gives whatever the file held in that field;
// kUnreached is the answer just for an index out of range.
f32 BinaryManifest::reachTime(u32 state) const {
    f32 value = kUnreached;
    if (state < m_stateCount) {
        std::memcpy(&value, m_data + m_stateTable + static_cast<u64>(state) * kStateSize + kStateReachTime,
                    sizeof(value));
    }
    return value;
}

// Changes the manifest's copy, not the bytes it was made from, and ignores an unknown state.
// Writing here cannot alter tables, names or lists that check accepted, because
// checkReachTimesApart has refused overlaps. A new field or list that is read must be added there
// as well.
void BinaryManifest::setReachTime(u32 state, f32 seconds) {
    if (state < m_stateCount) {
        std::memcpy(m_data + m_stateTable + static_cast<u64>(state) * kStateSize + kStateReachTime, &seconds,
                    sizeof(seconds));
    }
}

// The state index of root i; check has proved that it names an existing state.
u32 BinaryManifest::root(u32 i) const { return i < m_rootCount ? readU32(m_rootList + static_cast<u64>(i) * 4) : kNone; }

} // namespace kelvo
