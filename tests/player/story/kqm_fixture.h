/*
 * Builds manifest images for tests and gives access to their raw fields. KqmBuilder gathers a
 * description through chained calls, and bytes() hands it to the manifest writer. The free
 * functions then work on the finished bytes: they follow the table offsets in the header to a
 * record, and read or overwrite fields there without going through the loader under test.
 */
#pragma once
// Binary story manifests for tests, described in code and written by the
// manifest writer, with the little-endian field access that tests use to
// break them.

#include "engine/core/types.h"
#include "manifest/manifest_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kelvo::test {

// Calls only append to the description, so a name may refer to something added later. The builder
// stays usable after bytes(), which is const.
class KqmBuilder {
public:
    KqmBuilder& entry(const std::string& path, const std::vector<std::string>& dependencies = {}) {
        m_description.entries.push_back({path, dependencies});
        return *this;
    }
    KqmBuilder& group(const std::string& name, const std::vector<std::string>& members) {
        m_description.groups.push_back({name, members});
        return *this;
    }
    // Following states and transitions go into this machine.
    KqmBuilder& machine(const std::string& name, const std::string& root) {
        tools::KqmMachine m;
        m.name = name;
        m.root = root;
        m_description.machines.push_back(m);
        return *this;
    }
    // Needs an earlier machine() call, since back() on an empty list is undefined. The braces
    // follow the field order of the writer's struct, where the junction flag comes before the
    // groups.
    KqmBuilder& state(const std::string& name, const std::vector<std::string>& groups = {}, bool junction = false) {
        m_description.machines.back().states.push_back({name, junction, groups});
        return *this;
    }
    KqmBuilder& junction(const std::string& name, const std::vector<std::string>& groups = {}) {
        return state(name, groups, true);
    }
    KqmBuilder& transition(const std::string& from, const std::string& to, float minDuration) {
        m_description.machines.back().transitions.push_back({from, to, minDuration});
        return *this;
    }

    std::vector<u8> bytes() const {
        std::vector<u8> out;
        std::string error;
        bool built = tools::buildBinaryManifest(m_description, &out, &error);
        // EXPECT and not ASSERT, because a fatal assertion cannot return from a function with a
        // result. After a failed build the test goes on with whatever the writer left in out.
        EXPECT_TRUE(built) << error;
        return out;
    }
    const tools::KqmDescription& description() const { return m_description; }

private:
    tools::KqmDescription m_description;
};

// Copies with memcpy because fields may lie at odd addresses. The value is in the host's byte
// order, so this suits little-endian hosts only, and at + 4 must stay within the vector.
inline u32 le32(const std::vector<u8>& bytes, size_t at) {
    u32 value;
    std::memcpy(&value, &bytes[at], sizeof(value));
    return value;
}

inline u64 le64(const std::vector<u8>& bytes, size_t at) {
    u64 value;
    std::memcpy(&value, &bytes[at], sizeof(value));
    return value;
}

// Overwrites in place and never grows the vector.
inline void setLe32(std::vector<u8>& bytes, size_t at, u32 value) { std::memcpy(&bytes[at], &value, sizeof(value)); }

inline void setLe64(std::vector<u8>& bytes, size_t at, u64 value) { std::memcpy(&bytes[at], &value, sizeof(value)); }

// Offsets of records in a written manifest.
inline size_t kqmEntry(const std::vector<u8>& bytes, u32 i) { return le64(bytes, 0x08) + i * 304ull; }
inline size_t kqmGroup(const std::vector<u8>& bytes, u32 i) { return le64(bytes, 0x14) + i * 272ull; }
inline size_t kqmTransition(const std::vector<u8>& bytes, u32 i) { return le64(bytes, 0x20) + i * 12ull; }
// Records are packed at 309 bytes, so with a table at 1000 state 1 starts at 1309. The ull factor
// keeps the product in 64 bits.
inline size_t kqmState(const std::vector<u8>& bytes, u32 i) { return le64(bytes, 0x2C) + i * 309ull; }
inline size_t kqmRoots(const std::vector<u8>& bytes) { return le64(bytes, 0x38); }

// The index of the state (or entry) whose record holds this name.
inline u32 kqmStateIndex(const std::vector<u8>& bytes, const std::string& name) {
    for (u32 i = 0; i < le32(bytes, 0x34); ++i) {
        // Compares the full stored name, such as "main:hub", up to its terminator, so the names
        // must still be intact.
        if (name == reinterpret_cast<const char*>(&bytes[kqmState(bytes, i)])) {
            return i;
        }
    }
    // Marks the test as failed but lets it run on with record 0.
    ADD_FAILURE() << "no state " << name;
    return 0;
}

// Stored entry names have colons for slashes, so look for "story:models:c.kmd".
inline u32 kqmEntryIndex(const std::vector<u8>& bytes, const std::string& name) {
    for (u32 i = 0; i < le32(bytes, 0x10); ++i) {
        if (name == reinterpret_cast<const char*>(&bytes[kqmEntry(bytes, i)])) {
            return i;
        }
    }
    ADD_FAILURE() << "no entry " << name;
    return 0;
}

} // namespace kelvo::test
