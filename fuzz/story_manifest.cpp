// Reads the input as an XML story manifest, from an http and from a file
// address. When a read succeeds, the local copy's text is written to memory
// and read back from the copy's directory: names, sizes and chunk IDs must
// come back equal, every chunk beside the copy.

#include "player/story/story_manifest.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace kelvo;

namespace {

// A macro, so that __LINE__ expands where the check is written and the message names the failing
// check, not a line inside checkAt.
#define check(ok) checkAt(ok, __LINE__)
void checkAt(bool ok, int line) {
    if (!ok) {
        std::fprintf(stderr, "check failed at line %d\n", line);
        std::abort();
    }
}

// Chunks, resources and state machines are compared index by index, so writing and reading must
// keep their order. States sit in a hash map and are matched by name instead.
void checkRoundTrip(const StoryManifest& manifest) {
    String text;
    writeManifestText(manifest, &text);
    StoryManifest copy;
    check(copy.read(text.text(), text.length(), "file:///data/copy"));

    check(copy.chunkCount() == manifest.chunkCount());
    for (u32 i = 0; i < manifest.chunkCount(); ++i) {
        const ManifestChunk& a = manifest.chunk(i);
        const ManifestChunk& b = copy.chunk(i);
        check(a.id == b.id && a.size == b.size);
        String url;
        // The expected address comes from the ID alone, not from the source chunk's URL, which may
        // be an http one. The number is padded to three digits: ID 7 gives archive_007.zip, ID
        // 1234 gives archive_1234.zip.
        url.format("file:///data/copy/archive_%03u.zip", a.id);
        check(std::strcmp(b.url.text(), url.text()) == 0);
        // Compares addresses, so the lookup must return this very element; two chunks with the
        // same ID would fail here.
        check(copy.findChunk(a.id) == &b);
    }
    check(copy.resourceCount() == manifest.resourceCount());
    for (u32 i = 0; i < manifest.resourceCount(); ++i) {
        const ManifestResource& a = manifest.resource(i);
        const ManifestResource& b = copy.resource(i);
        check(std::strcmp(a.name.text(), b.name.text()) == 0);
        check(a.sizeInBytes == b.sizeInBytes && a.chunkId == b.chunkId);
    }
    check(copy.stateMachineCount() == manifest.stateMachineCount());
    for (u32 m = 0; m < manifest.stateMachineCount(); ++m) {
        const StateMachine& a = *manifest.stateMachine(m);
        const StateMachine& b = *copy.stateMachine(m);
        check(std::strcmp(a.name().text(), b.name().text()) == 0);
        check(std::strcmp(a.root()->name().text(), b.root()->name().text()) == 0);
        const HashMap<State*>::Bucket* buckets = a.states().buckets();
        for (u32 k = 0; k < a.states().bucketCount(); ++k) {
            for (const HashMap<State*>::Pair& pair : buckets[k]) {
                const State& sa = *pair.value;
                const State* sb = b.findState(sa.name().text());
                check(sb != nullptr && std::strcmp(sa.name().text(), sb->name().text()) == 0);
                check(sa.chunkIds().count() == sb->chunkIds().count());
                // The order of a state's chunk IDs counts too, not just the set.
                for (u32 c = 0; c < sa.chunkIds().count(); ++c) {
                    check(sa.chunkIds()[c] == sb->chunkIds()[c]);
                }
                check(sa.transitions().count() == sb->transitions().count());
                for (u32 t = 0; t < sa.transitions().count(); ++t) {
                    // Each manifest has its own State objects, so targets are compared by name and
                    // not by pointer.
                    check(std::strcmp(sa.transitions()[t].target->name().text(),
                                      sb->transitions()[t].target->name().text()) == 0);
                }
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The length is passed to read as a u32; a larger size would be cut short by the cast.
    if (size > 0xFFFFFFFFu) {
        return 0;
    }
    const char* text = reinterpret_cast<const char*>(data);
    for (const char* base : {"http://host/story", "file:///data/story"}) {
        StoryManifest manifest;
        if (!manifest.read(text, static_cast<u32>(size), base)) {
            check(!manifest.isLoaded() && manifest.chunkCount() == 0 && manifest.stateMachineCount() == 0);
            // Goes on to the other address, since a text refused under one base may still be read
            // under the other.
            continue;
        }
        for (u32 i = 0; i < manifest.chunkCount(); ++i) {
            // Here the index serves as an ID: with three chunks, IDs 0, 1 and 2 must all be found,
            // so the IDs have no gaps.
            check(manifest.findChunk(i) != nullptr);
            check(checkContentUrl(manifest.findChunk(i)->url.text(), base));
        }
        for (u32 i = 0; i < manifest.resourceCount(); ++i) {
            check(manifest.findChunk(manifest.resource(i).chunkId) != nullptr);
        }
        checkRoundTrip(manifest);
    }
    return 0;
}
