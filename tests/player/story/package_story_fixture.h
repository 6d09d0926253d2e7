#pragma once
// A packaged story for the story manager's tests: a ".kqp" with a few entries
// and its binary manifest "story.kqm", both made with the writers in tools/.
//
// Machines: "main" starts in "intro" (group "intro": the script), goes on to
// "forest" after 5 s (group "forest": a.bin, which depends on tex.bin) and to
// "cave" after another 100 s (group "cave": c.bin); "music" stays in "calm",
// which needs nothing.

#include "engine/core/hash.h"
#include "manifest/manifest_writer.h"
#include "package/package_writer.h"

#include <string>
#include <vector>

namespace kelvo::test {

struct PackageStory {
    std::vector<u8> bytes; // the package
    std::string error;
};

inline tools::KqmDescription packageStoryDescription() {
    tools::KqmDescription d;
    d.entries = {
        {"story/scripts/app.lua", {}},
        {"story/forest/a.bin", {"story/forest/tex.bin"}},
        {"story/forest/tex.bin", {}},
        {"story/cave/c.bin", {}},
    };
    d.groups = {
        {"intro", {"story/scripts/app.lua"}},
        {"forest", {"story/forest/a.bin"}},
        {"cave", {"story/cave/c.bin"}},
    };
    tools::KqmMachine main;
    main.name = "main";
    main.root = "intro";
    main.states = {{"intro", false, {"intro"}}, {"forest", false, {"forest"}}, {"cave", false, {"cave"}}};
    main.transitions = {{"intro", "forest", 5.0f}, {"forest", "cave", 100.0f}};
    tools::KqmMachine music;
    music.name = "music";
    music.root = "calm";
    music.states = {{"calm", false, {}}};
    d.machines = {main, music};
    return d;
}

inline std::vector<u8> filler(size_t size, u32 seed) {
    std::vector<u8> out(size);
    u32 x = seed * 2654435761u + 1;
    for (u8& b : out) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<u8>(x >> 24);
    }
    return out;
}

// The package; with kqm false, "story.kqm" holds manifestBytes (which may be
// empty: no manifest entry at all).
inline PackageStory buildPackageStory(bool kqm = true, const std::vector<u8>& manifestBytes = {}) {
    PackageStory story;
    tools::PackageWriter writer;
    writer.addFile("story/scripts/app.lua", std::string("function onInitialize() end\n"), tools::kStorageStored);
    writer.addFile("story/forest/a.bin", filler(20000, 1), tools::kStorageDeflate);
    writer.addFile("story/forest/tex.bin", filler(30000, 2), tools::kStorageStored);
    writer.addFile("story/cave/c.bin", filler(10000, 3), tools::kStorageStored);
    if (kqm) {
        std::vector<u8> manifest;
        if (!tools::buildBinaryManifest(packageStoryDescription(), &manifest, &story.error)) {
            return story;
        }
        writer.addFile("story.kqm", manifest, tools::kStorageDeflate);
    } else if (!manifestBytes.empty()) {
        writer.addFile("story.kqm", manifestBytes, tools::kStorageStored);
    }
    std::vector<tools::PackageRecord> records;
    writer.build(&story.bytes, &records, &story.error);
    return story;
}

inline u32 entryHash(const char* path) {
    return fnv1aHash(path);
}

} // namespace kelvo::test
