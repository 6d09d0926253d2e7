#pragma once
// Writes binary story manifests ("KQM!"), the compiled form of a packaged
// story's state machines: package entries with their dependencies, named
// groups of entries, and state machines whose states name the groups they
// need. Used by the command-line tool (from an XML description), by the tests
// (fixtures built in code) and by the benchmarks.
//
// The output is deterministic: entries, groups and states are sorted by key,
// machine IDs count from 0 in description order, transitions follow the
// description, and every field the engine does not read is zero.
//
// Names are checked as the engine will read them: entry paths use '/' and
// are written with ':' in its place, so a path holding ':' is refused; an
// entry's key is the FNV-1a of its '/' path (the package's name hash), a
// group's the FNV-1a of its name, a state's the FNV-1a of "machine:state".
// Names of 256 bytes or more, references to unknown names, repeated names and
// two names with one key are refused.

#include "engine/core/types.h"

#include <string>
#include <vector>

namespace kelvo::tools {

struct KqmEntry {
    std::string path;                      // "story/scripts/app.lua"
    std::vector<std::string> dependencies; // entry paths
};

struct KqmGroup {
    std::string name;
    std::vector<std::string> members; // entry paths
};

struct KqmState {
    std::string name; // within its machine
    bool junction = false;
    std::vector<std::string> groups; // group names
};

struct KqmTransition {
    std::string from; // a state of this machine
    std::string to;   // a state of this machine, or "machine:state"
    float minDuration = 0.0f;
};

struct KqmMachine {
    std::string name;
    std::string root; // a state of this machine
    std::vector<KqmState> states;
    std::vector<KqmTransition> transitions;
};

struct KqmDescription {
    std::vector<KqmEntry> entries;
    std::vector<KqmGroup> groups;
    std::vector<KqmMachine> machines;
};

// The manifest's bytes; false with the reason in error.
bool buildBinaryManifest(const KqmDescription& description, std::vector<u8>* out, std::string* error);
bool writeBinaryManifestFile(const KqmDescription& description, const std::string& path, std::string* error);

// Reads an XML description:
//   <KqmDescription>
//     <Entries><Entry Path="a/b.lua"><Dependency Path="a/c.lua"/></Entry>...</Entries>
//     <Groups><Group Name="intro"><Member Path="a/b.lua"/></Group>...</Groups>
//     <StateMachines>
//       <StateMachine Name="main" Root="start">
//         <State Name="start" Junction="false"><Group Name="intro"/></State>
//         <Transition From="start" To="other:wait" MinDuration="10.0"/>
//       </StateMachine>
//     </StateMachines>
//   </KqmDescription>
bool parseKqmDescription(const char* text, size_t size, KqmDescription* out, std::string* error);

} // namespace kelvo::tools
