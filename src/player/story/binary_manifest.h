#pragma once
// The binary story manifest ("KQM!") that a ".kqp" story package carries: the
// story's state machines as a graph of states and timed transitions, and per
// state the groups of package entries it needs.
//
// The file is little-endian and packed (a state record is 309 bytes, so its
// fields are unaligned). It is downloaded: before anything reads it, every
// table and list is checked against the file's size, every index a state
// lists against the tables, and every root against the states; nothing that
// is read may share bytes with the reach times, which are written. Offsets stay
// offsets from the start of the block; every field is read through a
// bounds-checked accessor that copies the bytes, never through a cast.
//
// No lock: the prefetch planner owns it and its callers serialise.

#include "engine/core/types.h"

namespace kelvo {

class BinaryManifest {
public:
    static constexpr u32 kMagic = 0x214D514Bu; // "KQM!"
    static constexpr u32 kHeaderSize = 80;
    static constexpr u32 kNameSize = 256;
    static constexpr u32 kEntrySize = 304;
    static constexpr u32 kGroupSize = 272;
    static constexpr u32 kTransitionSize = 12;
    static constexpr u32 kStateSize = 309;
    static constexpr u32 kNone = 0xFFFFFFFFu;
    static constexpr f32 kUnreached = 3.4028235e38f;

    // Copies the bytes and checks them; null (an error line naming the field)
    // when they are refused.
    static BinaryManifest* fromBytes(const u8* data, u64 size);
    ~BinaryManifest();

    const u8* data() const { return m_data; }
    u64 size() const { return m_size; }

    u32 entryCount() const { return m_entryCount; }
    u32 groupCount() const { return m_groupCount; }
    u32 stateCount() const { return m_stateCount; }
    u32 rootCount() const { return m_rootCount; }

    // Entries, sorted by key. The name has ':' where the package path has '/'.
    const char* entryName(u32 entry) const;
    u32 entryKey(u32 entry) const;
    u32 entryDependencyCount(u32 entry) const;
    u32 entryDependency(u32 entry, u32 i) const;
    // The entry or group with this key, or kNone.
    u32 findEntry(u32 key) const;

    // Groups, sorted by key.
    u32 groupKey(u32 group) const;
    u32 groupMemberCount(u32 group) const;
    u32 groupMember(u32 group, u32 i) const;
    u32 findGroup(u32 key) const;

    // Transitions by index (every index a state lists was checked).
    u32 transitionSource(u32 transition) const;
    u32 transitionTarget(u32 transition) const;
    f32 transitionMinDuration(u32 transition) const;

    // States. The name is "machine:state"; the key is its FNV-1a.
    const char* stateName(u32 state) const;
    u32 stateKey(u32 state) const;
    u32 stateMachineId(u32 state) const;
    u32 stateIncomingCount(u32 state) const;
    u32 stateIncoming(u32 state, u32 i) const;
    u32 stateOutgoingCount(u32 state) const;
    u32 stateOutgoing(u32 state, u32 i) const;
    u32 stateGroupCount(u32 state) const;
    u32 stateGroup(u32 state, u32 i) const;
    bool stateIsJunction(u32 state) const;
    f32 reachTime(u32 state) const;
    void setReachTime(u32 state, f32 seconds);

    // The root state of machine i.
    u32 root(u32 i) const;

    BinaryManifest(const BinaryManifest&) = delete;
    BinaryManifest& operator=(const BinaryManifest&) = delete;

private:
    BinaryManifest() = default;
    bool check();
    // Whether [offset, offset + length) shares a byte with a state's reach time.
    bool touchesReachTime(u64 offset, u64 length) const;
    bool checkReachTimesApart() const;

    u32 readU32(u64 offset) const;
    u64 readU64(u64 offset) const;
    u32 listItem(u64 recordOffset, u32 fieldOffset, u32 i) const;
    u32 search(u64 table, u32 count, u32 recordSize, u32 key) const;

    u8* m_data = nullptr;
    u64 m_size = 0;
    u64 m_entryTable = 0;
    u32 m_entryCount = 0;
    u64 m_groupTable = 0;
    u32 m_groupCount = 0;
    u64 m_transitionTable = 0;
    u64 m_transitionLimit = 0; // records that fit between the table and the end
    u64 m_stateTable = 0;
    u32 m_stateCount = 0;
    u64 m_rootList = 0;
    u32 m_rootCount = 0;
};

// Checks the bytes of a binary manifest as fromBytes does, without keeping
// them; false (an error line naming the field) when they are refused. Offsets
// are not rewritten: the accessors add the block's address.
bool relocateBinaryManifest(const u8* data, u64 size);

// Reads the named file through the default file system and checks it; null
// (an error line) when it is shorter than the header, cannot be read whole,
// or is refused.
BinaryManifest* loadBinaryManifest(const char* fileName);

} // namespace kelvo
