#pragma once
// The XML story manifest of a story delivered as zip chunk archives: the
// chunks with their addresses and sizes, the resource files inside them with
// the chunk that holds each, and the story's state machines, whose states name
// the chunks they need. The manifest is downloaded (outside data): every
// number, every chunk reference and every chunk address is checked, and a
// manifest that fails a check is not loaded at all.
//
// The local copy writes the chunk archives and a "story.manifest" beside them,
// which reads back from that directory with every chunk resolved to its file.
//
// No lock: the prepare thread (or the player's download command) owns it.

#include "engine/core/array.h"
#include "engine/core/hashmap.h"
#include "engine/core/string.h"
#include "engine/core/types.h"

namespace kelvo {

class Buffer;
class State;

struct ManifestResource {
    String name;
    String hash;
    u32 sizeInBytes = 0;
    u32 chunkId = 0;
};

struct ManifestChunk {
    u32 id = 0;
    // Absolute: relative addresses were resolved against the manifest's base.
    String url;
    String hash;
    u32 size = 0;
};

struct Transition {
    State* target = nullptr;
    f32 minDuration = 0.0f; // seconds
    u32 reserved = 0;
};

// One state of a machine, with the transitions out of it and the chunks it needs.
class State {
public:
    explicit State(const char* name) : m_name(name) {}

    const String& name() const { return m_name; }
    const Array<Transition>& transitions() const { return m_transitions; }
    // Transitions added (kept beside the array's own count).
    u32 transitionCount() const { return m_transitionCount; }
    // Chunk IDs in document order.
    const Array<u32>& chunkIds() const { return m_chunkIds; }

    State(const State&) = delete;
    State& operator=(const State&) = delete;

private:
    friend class StoryManifest;

    String m_name;
    Array<Transition> m_transitions;
    u32 m_transitionCount = 0;
    Array<u32> m_chunkIds;
};

// A machine owns every State it read, also one that a later State of the same
// name replaced in the map; the map only indexes them.
class StateMachine {
public:
    explicit StateMachine(const char* name) : m_name(name) {}
    ~StateMachine();

    const String& name() const { return m_name; }
    // Never null in a loaded manifest.
    const State* root() const { return m_root; }
    // The state of this name (by FNV-1a), or null.
    const State* findState(const char* name) const;
    // FNV-1a(state name) -> State; iterated in bucket order by the local copy.
    const HashMap<State*>& states() const { return m_states; }

    StateMachine(const StateMachine&) = delete;
    StateMachine& operator=(const StateMachine&) = delete;

private:
    friend class StoryManifest;

    String m_name;
    State* m_root = nullptr;
    HashMap<State*> m_states;
    Array<State*> m_owned;
};

class StoryManifest {
public:
    StoryManifest() = default;
    ~StoryManifest();

    // Clears, then parses the buffer's bytes (their count is given to the
    // parser) and fills the model. base is the manifest's address up to its
    // last '/': relative chunk addresses (no ':') become base + "/" + address.
    // Any failed check logs an error naming the element or field, leaves the
    // manifest cleared and answers false.
    bool read(const Buffer& text, const String& base);
    bool read(const char* text, u32 length, const char* base);

    // Not loaded; every resource, chunk and machine (with its states) freed.
    void clear();

    bool isLoaded() const { return m_loaded != 0; }
    u32 resourceCount() const { return m_resources.count(); }
    const ManifestResource& resource(u32 i) const { return m_resources[i]; }
    // The resource of this name (by FNV-1a), or null.
    const ManifestResource* findResource(const char* name) const;
    // Chunk IDs are exactly 0 to chunkCount() - 1.
    u32 chunkCount() const { return m_chunks.count(); }
    // In document order.
    const ManifestChunk& chunk(u32 i) const { return m_chunks[i]; }
    const ManifestChunk* findChunk(u32 id) const;
    u32 stateMachineCount() const { return m_stateMachines.count(); }
    const StateMachine* stateMachine(u32 i) const { return m_stateMachines[i]; }

    // Downloads every chunk into "<directory>/archive_%03u.zip" and writes
    // "<directory>/story.manifest" (see writeManifestText). A missing
    // directory is made (mode 0700). False when the directory cannot be made
    // or is a file, when a download fails (files already written stay), or
    // when any write or the close of the manifest fails.
    bool writeLocalCopy(const char* directory) const;

    StoryManifest(const StoryManifest&) = delete;
    StoryManifest& operator=(const StoryManifest&) = delete;

private:
    bool readDocument(const char* text, u32 length, const char* base);

    u32 m_loaded = 0;
    Array<ManifestResource> m_resources;
    Array<ManifestChunk> m_chunks;
    Array<StateMachine*> m_stateMachines;
    HashMap<u32> m_resourceMap; // FNV-1a(name) -> index
    HashMap<u32> m_chunkMap;    // ID -> index
};

// The text of the local copy's "story.manifest": chunk addresses become
// "archive_%03u.zip", hashes and durations are dropped, states follow their
// machine's map in bucket order. Attribute values are escaped.
void writeManifestText(const StoryManifest& manifest, String* out);

// The rule for an address that downloaded content names (a chunk of a
// manifest, the manifest of a configuration). base is the naming document's
// address up to its last '/'. An address whose scheme is "file" (any case,
// any number of slashes) passes only when base is a file address too and the
// address's percent-decoded path lies inside base's directory (no ".."
// component, no escaped NUL). Every other address passes unchanged; the
// downloader refuses what it cannot fetch.
bool checkContentUrl(const char* url, const char* base);

} // namespace kelvo
