/*
 * Turns a description of entries, groups and state machines into the bytes of a binary manifest;
 * the description comes from XML or is filled in by code. Parsing checks the XML's shape and
 * attributes, while names and references between them are checked when the bytes are built.
 * Building runs in stages that lean on each other: entries, groups, states, then transitions and
 * roots, and the byte layout last, once the table sizes are known. Lists of varying length go
 * behind the fixed tables, and records point to them by offset from the start of the output.
 * Failures return false, with a reason if the caller passed a string for it.
 */
#include "manifest/manifest_writer.h"

#include "engine/core/hash.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace kelvo::tools {

namespace {

constexpr u32 kMagic = 0x214D514Bu; // "KQM!"
// Sizes in bytes of the header, the name field and the records. Records follow one another without
// padding, and a state takes 309 bytes, so many fields sit at unaligned offsets and are written
// through the put functions instead of through structs.
constexpr size_t kHeaderSize = 80;
constexpr size_t kNameSize = 256;
constexpr size_t kEntrySize = 304;
constexpr size_t kGroupSize = 272;
constexpr size_t kTransitionSize = 12;
constexpr size_t kStateSize = 309;

// Writes the low byte first whatever the host's byte order: kMagic 0x214D514B comes out as 4B 51
// 4D 21, which reads "KQM!". The four bytes must already exist in the vector.
void putU32(std::vector<u8>& out, size_t at, u32 value) {
    for (int i = 0; i < 4; ++i) {
        out[at + i] = static_cast<u8>(value >> (8 * i));
    }
}

void putU64(std::vector<u8>& out, size_t at, u64 value) {
    for (int i = 0; i < 8; ++i) {
        out[at + i] = static_cast<u8>(value >> (8 * i));
    }
}

// Stores the float's bit pattern, copied with memcpy because reading it through a u32 pointer
// would break the aliasing rules. 10.0f is 0x41200000 and is written as 00 00 20 41.
void putF32(std::vector<u8>& out, size_t at, float value) {
    u32 bits;
    std::memcpy(&bits, &value, sizeof(bits));
    putU32(out, at, bits);
}

// Copies no terminator. The record must be zeroed beforehand and the name must have passed
// checkName, so that at least one zero byte remains in the 256-byte field.
void putName(std::vector<u8>& out, size_t at, const std::string& name) {
    std::memcpy(&out[at], name.data(), name.size());
}

// Returns false so that a caller can set the reason and leave in one statement; a null error drops
// the reason.
bool fail(std::string* error, const std::string& reason) {
    if (error != nullptr) {
        *error = reason;
    }
    return false;
}

bool checkName(const std::string& name, const char* what, std::string* error) {
    if (name.empty()) {
        return fail(error, std::string(what) + ": an empty name");
    }
    // 255 bytes is the longest name accepted, which leaves room for the closing zero. The message
    // quotes the first 40 bytes to stay short.
    if (name.size() >= kNameSize) {
        return fail(error, std::string(what) + " \"" + name.substr(0, 40) + "...\": names are shorter than 256 bytes");
    }
    // Keys are hashed from c_str(), which ends at the first NUL, so "a" and a longer name starting
    // with "a" and a NUL would get the same key.
    if (name.find('\0') != std::string::npos) {
        return fail(error, std::string(what) + ": a name holds a NUL");
    }
    return true;
}

// Keys in use by kind, to refuse repeated names and two names with one key.
bool claimKey(std::map<u32, std::string>* keys, u32 key, const std::string& name, const char* what,
              std::string* error) {
    auto found = keys->find(key);
    if (found != keys->end()) {
        // The stored name tells the two cases apart: the same text means a repeat, other text
        // means two names whose 32-bit hashes collide. Both are refused because records refer to
        // entries and groups by key alone.
        if (found->second == name) {
            return fail(error, std::string(what) + " \"" + name + "\" is given twice");
        }
        return fail(error, std::string(what) + " \"" + name + "\" and \"" + found->second + "\" share one key");
    }
    (*keys)[key] = name;
    return true;
}

// A list of u32 values, appended to the list area; returns its offset.
u64 putList(std::vector<u8>& out, const std::vector<u32>& values) {
    // The list starts at the current end of the output. The resize may move the buffer, so callers
    // hold offsets, not pointers, across this call. An empty list adds nothing and returns the
    // current end, and its record then carries a count of 0.
    u64 offset = out.size();
    out.resize(out.size() + values.size() * 4);
    for (size_t i = 0; i < values.size(); ++i) {
        putU32(out, offset + i * 4, values[i]);
    }
    return offset;
}

// A state while the tables are being put together. The state pointer refers into the caller's
// description, which must stay unchanged until the bytes are built; incoming and outgoing hold
// indices into the transition table, groups holds group keys, and machine is the machine's
// position in the description.
struct StateSlot {
    u32 key;
    std::string fullName;
    u32 machine;
    const KqmState* state;
    std::vector<u32> incoming;
    std::vector<u32> outgoing;
    std::vector<u32> groups;
};

} // namespace

// The output is valid only when this returns true. Errors in names or references leave it empty,
// since bytes are first allocated after those checks.
bool buildBinaryManifest(const KqmDescription& description, std::vector<u8>* out, std::string* error) {
    out->clear();

    // Entries.
    std::map<u32, std::string> entryKeys;
    // All paths are collected before any dependency is resolved, so an entry may depend on one
    // that comes later in the description.
    std::map<std::string, u32> entryByPath;
    for (const KqmEntry& entry : description.entries) {
        if (!checkName(entry.path, "Entry", error)) {
            return false;
        }
        // With '/' written as ':', the paths "a:b" and "a/b" would be stored as the same name.
        if (entry.path.find(':') != std::string::npos) {
            return fail(error, "Entry \"" + entry.path + "\": a path with ':' cannot be told from its '/'");
        }
        u32 key = fnv1aHash(entry.path.c_str());
        if (!claimKey(&entryKeys, key, entry.path, "Entry", error)) {
            return false;
        }
        entryByPath[entry.path] = key;
    }
    struct EntrySlot {
        u32 key;
        std::string name;
        std::vector<u32> dependencies;
    };
    std::vector<EntrySlot> entries;
    for (const KqmEntry& entry : description.entries) {
        // The key is that of the '/' path while the stored name has ':' instead:
        // "story/scripts/app.lua" is hashed as it stands and written as "story:scripts:app.lua".
        // Swapping one byte for another keeps the length that checkName approved.
        EntrySlot slot{entryByPath[entry.path], entry.path, {}};
        std::replace(slot.name.begin(), slot.name.end(), '/', ':');
        for (const std::string& dependency : entry.dependencies) {
            auto found = entryByPath.find(dependency);
            if (found == entryByPath.end()) {
                return fail(error, "Entry \"" + entry.path + "\" depends on the unknown entry \"" + dependency + "\"");
            }
            // Dependencies are stored as keys, not positions, so the sort below cannot invalidate
            // them. Their order and any repeats are kept.
            slot.dependencies.push_back(found->second);
        }
        entries.push_back(std::move(slot));
    }
    // claimKey has ruled out equal keys, so this order is fully determined although std::sort is
    // not stable.
    std::sort(entries.begin(), entries.end(), [](const EntrySlot& a, const EntrySlot& b) { return a.key < b.key; });

    // Groups.
    std::map<u32, std::string> groupKeys;
    struct GroupSlot {
        u32 key;
        std::vector<u32> members;
    };
    std::vector<GroupSlot> groups;
    for (const KqmGroup& group : description.groups) {
        if (!checkName(group.name, "Group", error)) {
            return false;
        }
        u32 key = fnv1aHash(group.name.c_str());
        if (!claimKey(&groupKeys, key, group.name, "Group", error)) {
            return false;
        }
        GroupSlot slot{key, {}};
        // Members are looked up by their '/' path, so the entry stage has to be finished before
        // this point. A group without members is accepted.
        for (const std::string& member : group.members) {
            auto found = entryByPath.find(member);
            if (found == entryByPath.end()) {
                return fail(error, "Group \"" + group.name + "\" holds the unknown entry \"" + member + "\"");
            }
            slot.members.push_back(found->second);
        }
        groups.push_back(std::move(slot));
    }
    std::sort(groups.begin(), groups.end(), [](const GroupSlot& a, const GroupSlot& b) { return a.key < b.key; });

    // States of every machine; keys are global.
    std::map<u32, std::string> stateKeys;
    std::map<u32, std::string> machineNames;
    std::vector<StateSlot> states;
    // The position m becomes the machine ID written into the state records.
    for (u32 m = 0; m < description.machines.size(); ++m) {
        const KqmMachine& machine = description.machines[m];
        if (!checkName(machine.name, "StateMachine", error)) {
            return false;
        }
        // Without this rule machine "a:b" with state "c" and machine "a" with state "b:c" would
        // both give "a:b:c".
        if (machine.name.find(':') != std::string::npos) {
            return fail(error, "StateMachine \"" + machine.name + "\": the engine splits keys at the first ':'");
        }
        // The machine's hash serves only this uniqueness check; it is not written to the output.
        if (!claimKey(&machineNames, fnv1aHash(machine.name.c_str()), machine.name, "StateMachine", error)) {
            return false;
        }
        for (const KqmState& state : machine.states) {
            if (state.name.find(':') != std::string::npos) {
                return fail(error, "State \"" + state.name + "\" of \"" + machine.name + "\": a name with ':'");
            }
            std::string fullName = machine.name + ":" + state.name;
            // The state's own name is checked too, because an empty one would hide in a full name
            // such as "main:". The length limit applies to the full name, so machine, colon and
            // state share 255 bytes.
            if (!checkName(state.name, "State", error) || !checkName(fullName, "State", error)) {
                return false;
            }
            u32 key = fnv1aHash(fullName.c_str());
            if (!claimKey(&stateKeys, key, fullName, "State", error)) {
                return false;
            }
            StateSlot slot{key, fullName, m, &state, {}, {}, {}};
            for (const std::string& group : state.groups) {
                u32 groupKey = fnv1aHash(group.c_str());
                auto found = groupKeys.find(groupKey);
                // Comparing the text as well as the key refuses an unknown group name that happens
                // to hash to a known group's key.
                if (found == groupKeys.end() || found->second != group) {
                    return fail(error, "State \"" + fullName + "\" needs the unknown group \"" + group + "\"");
                }
                slot.groups.push_back(groupKey);
            }
            states.push_back(std::move(slot));
        }
    }
    // Sorting has to come before stateIndex is filled: transitions and roots refer to states by
    // their final position in the table, and a later reorder would make them point at other
    // states.
    std::sort(states.begin(), states.end(), [](const StateSlot& a, const StateSlot& b) { return a.key < b.key; });
    std::map<std::string, u32> stateIndex;
    for (u32 i = 0; i < states.size(); ++i) {
        stateIndex[states[i].fullName] = i;
    }

    // Transitions in description order, and the roots.
    struct TransitionSlot {
        u32 source;
        u32 target;
        float minDuration;
    };
    std::vector<TransitionSlot> transitions;
    std::vector<u32> roots;
    for (const KqmMachine& machine : description.machines) {
        for (const KqmTransition& transition : machine.transitions) {
            // The source is looked up within this machine, whereas a target with ':' is taken as a
            // full name. In machine "main", a transition from "start" to "other:wait" looks up
            // "main:start" and "other:wait", and a target of plain "wait" would mean "main:wait".
            auto source = stateIndex.find(machine.name + ":" + transition.from);
            std::string to = transition.to.find(':') != std::string::npos ? transition.to : machine.name + ":" + transition.to;
            auto target = stateIndex.find(to);
            if (source == stateIndex.end() || target == stateIndex.end()) {
                return fail(error, "StateMachine \"" + machine.name + "\": a Transition from \"" + transition.from +
                                       "\" to \"" + transition.to + "\" names an unknown state");
            }
            // The transition's index is its place in description order, and transitions are not
            // sorted afterwards, so the indices noted in both states stay right. A transition from
            // a state to itself is listed in that state's incoming and outgoing lists alike.
            u32 index = static_cast<u32>(transitions.size());
            transitions.push_back({source->second, target->second, transition.minDuration});
            states[source->second].outgoing.push_back(index);
            states[target->second].incoming.push_back(index);
        }
        auto root = stateIndex.find(machine.name + ":" + machine.root);
        if (root == stateIndex.end()) {
            return fail(error, "StateMachine \"" + machine.name + "\": the Root \"" + machine.root + "\" is no state");
        }
        // One root is added per machine in description order, so the root at position m belongs to
        // machine ID m. A machine without states fails above, as its root cannot be found.
        roots.push_back(root->second);
    }

    // Layout: header, the five tables, then every list.
    size_t entryTable = kHeaderSize;
    // Each table starts where the previous one ends. With 2 entries, 1 group, 1 transition, 2
    // states and 1 root, the tables start at 80, 688, 960 and 972, the root list at 1590 and the
    // other lists at 1594.
    size_t groupTable = entryTable + entries.size() * kEntrySize;
    size_t transitionTable = groupTable + groups.size() * kGroupSize;
    size_t stateTable = transitionTable + transitions.size() * kTransitionSize;
    size_t rootList = stateTable + states.size() * kStateSize;
    size_t lists = rootList + roots.size() * 4;
    // Checked before the memory is allocated. The lists are not counted yet, so the size is
    // checked again at the end.
    if (lists > 0xFFFFFFFFu) {
        return fail(error, "the manifest would pass 4 GiB");
    }
    // Everything starts as zero, which supplies the name padding and the value of each field not
    // written below. The lists are later appended past this size.
    out->assign(lists, 0);
    std::vector<u8>& bytes = *out;

    // The header pairs table offsets of 8 bytes with counts of 4. Offset 0x14 is not a multiple of
    // 8, which the byte-wise writes allow. The bytes at 0x04, at 0x28 and from 0x44 on stay zero.
    putU32(bytes, 0x00, kMagic);
    putU64(bytes, 0x08, entryTable);
    putU32(bytes, 0x10, static_cast<u32>(entries.size()));
    putU64(bytes, 0x14, groupTable);
    putU32(bytes, 0x1C, static_cast<u32>(groups.size()));
    putU64(bytes, 0x20, transitionTable);
    putU64(bytes, 0x2C, stateTable);
    putU32(bytes, 0x34, static_cast<u32>(states.size()));
    putU64(bytes, 0x38, rootList);
    putU32(bytes, 0x40, static_cast<u32>(roots.size()));

    for (size_t i = 0; i < entries.size(); ++i) {
        size_t record = entryTable + i * kEntrySize;
        putName(bytes, record, entries[i].name);
        putU32(bytes, record + 256, entries[i].key);
        // putList grows the vector behind all the tables, so the record offset computed above
        // still holds after it.
        u64 list = putList(bytes, entries[i].dependencies);
        putU64(bytes, record + 280, list);
        putU32(bytes, record + 288, static_cast<u32>(entries[i].dependencies.size()));
    }
    for (size_t i = 0; i < groups.size(); ++i) {
        size_t record = groupTable + i * kGroupSize;
        // The 256-byte name field of a group stays zero; the record identifies the group by its
        // key.
        putU32(bytes, record + 256, groups[i].key);
        u64 list = putList(bytes, groups[i].members);
        putU64(bytes, record + 260, list);
        putU32(bytes, record + 268, static_cast<u32>(groups[i].members.size()));
    }
    for (size_t i = 0; i < transitions.size(); ++i) {
        size_t record = transitionTable + i * kTransitionSize;
        putU32(bytes, record, transitions[i].source);
        putU32(bytes, record + 4, transitions[i].target);
        putF32(bytes, record + 8, transitions[i].minDuration);
    }
    for (size_t i = 0; i < states.size(); ++i) {
        size_t record = stateTable + i * kStateSize;
        // A state owns three lists, each written as an 8-byte offset and a 4-byte count: incoming
        // at 268, outgoing at 280 and groups at 292.
        const StateSlot& state = states[i];
        putName(bytes, record, state.fullName);
        putU32(bytes, record + 256, state.key);
        putU32(bytes, record + 264, state.machine);
        u64 list = putList(bytes, state.incoming);
        putU64(bytes, record + 268, list);
        putU32(bytes, record + 276, static_cast<u32>(state.incoming.size()));
        list = putList(bytes, state.outgoing);
        putU64(bytes, record + 280, list);
        putU32(bytes, record + 288, static_cast<u32>(state.outgoing.size()));
        list = putList(bytes, state.groups);
        putU64(bytes, record + 292, list);
        putU32(bytes, record + 300, static_cast<u32>(state.groups.size()));
        bytes[record + 304] = state.state->junction ? 1 : 0;
    }
    for (size_t i = 0; i < roots.size(); ++i) {
        // Roots are stored as positions in the sorted state table, not as keys.
        putU32(bytes, rootList + i * 4, roots[i]);
    }
    if (bytes.size() > 0xFFFFFFFFu) {
        return fail(error, "the manifest would pass 4 GiB");
    }
    return true;
}

bool writeBinaryManifestFile(const KqmDescription& description, const std::string& path, std::string* error) {
    std::vector<u8> bytes;
    // The bytes are built before the file is opened, so a faulty description does not truncate an
    // existing output file.
    if (!buildBinaryManifest(description, &bytes, error)) {
        return false;
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return fail(error, "cannot create " + path);
    }
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // The file is closed even after a short write, and the result of fclose counts because
    // buffered data may reach the disk only then.
    bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        return fail(error, "cannot write " + path);
    }
    return true;
}

namespace {

using tinyxml2::XMLElement;

// An attribute that is present but empty passes here; checkName refuses an empty name later, when
// the manifest is built.
bool requiredAttribute(const XMLElement* element, const char* name, std::string* out, std::string* error) {
    const char* text = element->Attribute(name);
    if (text == nullptr) {
        return fail(error, std::string(element->Name()) + " without " + name + " (line " +
                               std::to_string(element->GetLineNum()) + ")");
    }
    *out = text;
    return true;
}

// Calls f on the direct children with the given name, in document order, and stops at the first
// false. A null parent counts as having no children, which makes the sections of the description
// optional. Elements with other names are skipped.
template <typename F>
bool forEachChild(const XMLElement* parent, const char* name, F f) {
    if (parent == nullptr) {
        return true;
    }
    for (const XMLElement* e = parent->FirstChildElement(name); e != nullptr; e = e->NextSiblingElement(name)) {
        if (!f(e)) {
            return false;
        }
    }
    return true;
}

} // namespace

bool parseKqmDescription(const char* text, size_t size, KqmDescription* out, std::string* error) {
    *out = KqmDescription();
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    if (doc.Parse(text, size) != tinyxml2::XML_SUCCESS) {
        return fail(error, std::string("not XML: ") + doc.ErrorStr());
    }
    const XMLElement* root = doc.RootElement();
    if (root == nullptr || std::strcmp(root->Name(), "KqmDescription") != 0) {
        return fail(error, "the root element is not KqmDescription");
    }
    // The callbacks return false after setting the error, which ends the walk. References are not
    // resolved here, so an unknown dependency is reported when the manifest is built.
    bool ok = forEachChild(root->FirstChildElement("Entries"), "Entry", [&](const XMLElement* e) {
        KqmEntry entry;
        if (!requiredAttribute(e, "Path", &entry.path, error)) {
            return false;
        }
        bool deps = forEachChild(e, "Dependency", [&](const XMLElement* d) {
            std::string path;
            if (!requiredAttribute(d, "Path", &path, error)) {
                return false;
            }
            entry.dependencies.push_back(path);
            return true;
        });
        // The entry is moved out only after its dependencies are read, since the inner callback
        // fills it by reference. On failure it is added as well, so the description is usable only
        // if parsing returns true.
        out->entries.push_back(std::move(entry));
        return deps;
    });
    // The check of ok skips the later sections after a failure, so the first reason is the one
    // reported.
    ok = ok && forEachChild(root->FirstChildElement("Groups"), "Group", [&](const XMLElement* g) {
        KqmGroup group;
        if (!requiredAttribute(g, "Name", &group.name, error)) {
            return false;
        }
        bool members = forEachChild(g, "Member", [&](const XMLElement* m) {
            std::string path;
            if (!requiredAttribute(m, "Path", &path, error)) {
                return false;
            }
            group.members.push_back(path);
            return true;
        });
        out->groups.push_back(std::move(group));
        return members;
    });
    ok = ok && forEachChild(root->FirstChildElement("StateMachines"), "StateMachine", [&](const XMLElement* m) {
        KqmMachine machine;
        if (!requiredAttribute(m, "Name", &machine.name, error) || !requiredAttribute(m, "Root", &machine.root, error)) {
            return false;
        }
        bool states = forEachChild(m, "State", [&](const XMLElement* s) {
            KqmState state;
            if (!requiredAttribute(s, "Name", &state.name, error)) {
                return false;
            }
            // A missing attribute gives a different code and leaves the default false in place, so
            // just a value that cannot be read as a bool is refused.
            if (s->QueryBoolAttribute("Junction", &state.junction) == tinyxml2::XML_WRONG_ATTRIBUTE_TYPE) {
                return fail(error, "State \"" + state.name + "\": Junction is not true or false");
            }
            bool groups = forEachChild(s, "Group", [&](const XMLElement* g) {
                std::string name;
                if (!requiredAttribute(g, "Name", &name, error)) {
                    return false;
                }
                state.groups.push_back(name);
                return true;
            });
            machine.states.push_back(std::move(state));
            return groups;
        });
        // Transitions are read only if the states were, which keeps an earlier error from being
        // replaced.
        bool transitions = states && forEachChild(m, "Transition", [&](const XMLElement* t) {
            KqmTransition transition;
            if (!requiredAttribute(t, "From", &transition.from, error) ||
                !requiredAttribute(t, "To", &transition.to, error)) {
                return false;
            }
            // As with Junction, leaving the attribute out is fine and keeps the default of 0.
            if (t->QueryFloatAttribute("MinDuration", &transition.minDuration) ==
                tinyxml2::XML_WRONG_ATTRIBUTE_TYPE) {
                return fail(error, "Transition from \"" + transition.from + "\": MinDuration is not a number");
            }
            machine.transitions.push_back(std::move(transition));
            return true;
        });
        out->machines.push_back(std::move(machine));
        return transitions;
    });
    return ok;
}

} // namespace kelvo::tools
