#pragma once
// Writes the two XML files a story delivered as zip chunk archives needs: the
// story manifest ("StoryManifest": every chunk with its address and size,
// every file with its size and the chunk that holds it) and a story
// configuration ("StoryConfig") that names one manifest for every device.
// Used by the command-line tool and by the tests. Attribute texts are
// escaped, so any name is written as it is.

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::tools {

struct ManifestChunk {
    uint32_t id = 0;
    std::string url; // relative names resolve against the manifest's folder
    uint64_t size = 0;
};

struct ManifestFile {
    std::string name; // '/' path inside the story, a split part with ".N"
    uint64_t size = 0;
    uint32_t chunkId = 0;
};

struct MachineState {
    std::string name;
    std::vector<uint32_t> chunkIds; // the chunks the state needs
};

struct MachineTransition {
    std::string from;
    std::string to;
    float minDuration = 0.0f; // seconds
};

struct MachineDescription {
    std::string name;
    std::string root;
    std::vector<MachineState> states;
    std::vector<MachineTransition> transitions;
};

struct ManifestDescription {
    std::vector<ManifestChunk> chunks;
    std::vector<ManifestFile> files;
    std::vector<MachineDescription> machines;
};

// The manifest's text.
std::string manifestXml(const ManifestDescription& description);
// A configuration with no white- or blacklist and one manifest filter
// without parameters, so every device gets manifestUrl (used as written).
std::string configXml(const std::string& manifestUrl);

// Reads the chunk writer's listing, one "<name>\t<size>\t<archive id>" line per
// file; false with the line in error for anything else.
bool parseChunkListing(const std::string& text, std::vector<ManifestFile>* out, std::string* error);

// The chunks archive_000.zip, archive_001.zip, ... found in directory, from 0
// up to the first missing one, with their sizes and their file names as
// relative URLs.
bool collectChunks(const std::string& directory, std::vector<ManifestChunk>* out, std::string* error);

// Reads a state-machine description, one statement per line ('#' starts a
// comment, blank lines are skipped):
//     machine NAME root STATE
//     state NAME CHUNK_ID...
//     transition FROM TO [MIN_DURATION_SECONDS]
// States and transitions belong to the machine above them. A state naming a
// chunk at or above chunkCount, a transition or root naming a state its
// machine does not have, a name used twice or a malformed line is an error
// naming the line (name:line: ...).
bool parseMachines(const std::string& name, const std::string& text, uint32_t chunkCount,
                   std::vector<MachineDescription>* out, std::string* error);

bool writeTextFile(const std::string& path, const std::string& text, std::string* error);

} // namespace kelvo::tools
