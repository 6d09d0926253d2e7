/*
 * Checks how manifest XML becomes chunks, resources and state machines, and how a loaded manifest
 * is written back as text for a local copy. String helpers assemble the XML; a good document is
 * read and then queried, while a broken one must fail, log an error and leave the manifest empty.
 * Chunk addresses are resolved against the base given to the read, and the rule for file addresses
 * is tested both through whole manifests and directly on the address check. Each test makes its
 * own manifest, so none depends on what another has read.
 */
#include "player/story/story_manifest.h"

#include "engine/core/log.h"
#include "engine/filesystem/stream.h"
#include "manifest_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// The byte count goes along with the pointer, so an empty string reaches the reader as zero bytes,
// which the "empty" case below relies on.
bool readText(StoryManifest& manifest, const std::string& xml, const char* base) {
    return manifest.read(xml.data(), static_cast<u32>(xml.size()), base);
}

// A manifest with one chunk of the given address and the given extra body.
std::string oneChunk(const std::string& url, const std::string& rest = "") {
    // With a single chunk, 0 is the only valid ID, so a ChunkID in rest must be 0 or the read
    // fails. Neither argument is escaped here; both must already be fit for XML.
    return "<StoryManifest><Chunks><Chunk ID=\"0\" URL=\"" + url + "\" Size=\"1\"/></Chunks>" + rest +
           "</StoryManifest>";
}

// The default root needs a state named a in the body, since a Root that names no state fails the
// whole read.
std::string machine(const std::string& body, const std::string& root = "a") {
    return "<StateMachines><StateMachine Name=\"m\" Root=\"" + root + "\">" + body + "</StateMachine></StateMachines>";
}

TEST(StoryManifestTest, ReadsChunksResourcesAndStateMachines) {
    StoryManifest manifest;
    ASSERT_TRUE(readText(manifest, test::twoChunkManifest("chunk_a.zip", "http://cdn.example/b.zip"),
                         "http://host/story"));
    EXPECT_TRUE(manifest.isLoaded());

    ASSERT_EQ(manifest.chunkCount(), 2u);
    // Lookup goes by ID, not by position. The fixture lists chunk 1 first, which is why position 0
    // gives the second pointer further down.
    const ManifestChunk* first = manifest.findChunk(0);
    const ManifestChunk* second = manifest.findChunk(1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(manifest.findChunk(2), nullptr);
    // A relative address gets the manifest's directory; one with a scheme stays.
    EXPECT_STREQ(first->url.text(), "http://host/story/chunk_a.zip");
    EXPECT_STREQ(second->url.text(), "http://cdn.example/b.zip");
    EXPECT_EQ(first->size, 100u);
    EXPECT_EQ(second->size, 3000000000u);
    EXPECT_STREQ(second->hash.text(), "h1");
    EXPECT_EQ(&manifest.chunk(0), second); // document order

    ASSERT_EQ(manifest.resourceCount(), 2u);
    EXPECT_STREQ(manifest.resource(0).name.text(), "story/scripts/app.lua");
    EXPECT_EQ(manifest.resource(0).sizeInBytes, 10u);
    EXPECT_EQ(manifest.resource(1).chunkId, 1u);
    EXPECT_EQ(manifest.findResource("story/models/a.kmd"), &manifest.resource(1));
    EXPECT_EQ(manifest.findResource("nothing"), nullptr);

    ASSERT_EQ(manifest.stateMachineCount(), 1u);
    const StateMachine* m = manifest.stateMachine(0);
    EXPECT_STREQ(m->name().text(), "main");
    ASSERT_NE(m->root(), nullptr);
    EXPECT_STREQ(m->root()->name().text(), "intro");
    // The transitions came before the states in the document.
    const State* intro = m->findState("intro");
    const State* forest = m->findState("forest");
    ASSERT_NE(forest, nullptr);
    EXPECT_EQ(intro, m->root());
    ASSERT_EQ(intro->transitions().count(), 1u);
    EXPECT_EQ(intro->transitionCount(), 1u);
    EXPECT_EQ(intro->transitions()[0].target, forest);
    EXPECT_EQ(intro->transitions()[0].minDuration, 12.5f);
    ASSERT_EQ(forest->transitions().count(), 2u);
    EXPECT_STREQ(forest->transitions()[0].target->name().text(), "end");
    EXPECT_EQ(forest->transitions()[0].minDuration, 0.0f); // absent
    EXPECT_EQ(forest->transitions()[1].minDuration, 3.0f);
    ASSERT_EQ(forest->chunkIds().count(), 2u);
    EXPECT_EQ(forest->chunkIds()[1], 1u);

    // Clearing must empty the lookup by ID as well as the counts, or findChunk could hand out a
    // chunk that is gone.
    manifest.clear();
    EXPECT_FALSE(manifest.isLoaded());
    EXPECT_EQ(manifest.chunkCount(), 0u);
    EXPECT_EQ(manifest.resourceCount(), 0u);
    EXPECT_EQ(manifest.stateMachineCount(), 0u);
    EXPECT_EQ(manifest.findChunk(0), nullptr);
}

TEST(StoryManifestTest, ReadsFromABufferWithItsByteCount) {
    std::string xml = test::twoChunkManifest("a.zip", "b.zip") + "trailing bytes the count leaves out";
    Buffer buffer;
    // The whole string is copied and the count cut back afterwards, so the 35 trailing bytes were
    // written right behind the XML. A reader that went by the reserved size would run into them.
    // The reserve has to come before the copy, since memcpy makes no room itself.
    ASSERT_TRUE(buffer.reserve(static_cast<u32>(xml.size())));
    std::memcpy(buffer.data(), xml.data(), xml.size());
    ASSERT_TRUE(buffer.resize(static_cast<u32>(xml.size() - std::strlen("trailing bytes the count leaves out"))));
    StoryManifest manifest;
    ASSERT_TRUE(manifest.read(buffer, String("file:///data/story")));
    EXPECT_STREQ(manifest.findChunk(1)->url.text(), "file:///data/story/b.zip");
}

TEST(StoryManifestTest, AStateDefinedTwiceKeepsTheSecondAndFreesBoth) {
    // Every state is read before any transition, so the transitions reach the
    // second definition; the first is owned by the machine and freed by clear
    // (the leak check at exit would report it otherwise).
    StoryManifest manifest;
    ASSERT_TRUE(readText(manifest,
                         oneChunk("c.zip", machine("<Transitions><Transition From=\"a\" To=\"b\"/></Transitions>"
                                                   "<States><State Name=\"a\"><ChunkID>0</ChunkID></State>"
                                                   "<State Name=\"b\"/><State Name=\"a\"/></States>")),
                         "http://h"));
    const StateMachine* m = manifest.stateMachine(0);
    // The first definition of a lists chunk 0 and the second lists none, so a chunk count of 0
    // tells which one the lookup gives.
    const State* a = m->findState("a");
    EXPECT_EQ(m->root(), a);
    EXPECT_EQ(a->chunkIds().count(), 0u); // the second definition
    ASSERT_EQ(a->transitions().count(), 1u);
    EXPECT_EQ(a->transitions()[0].target, m->findState("b"));
    ASSERT_TRUE(readText(manifest, oneChunk("c.zip"), "http://h")); // a read clears the last one
    EXPECT_EQ(manifest.stateMachineCount(), 0u);
}

TEST(StoryManifestTest, ATransitionNamingNoStateIsSkippedWithAWarning) {
    StoryManifest manifest;
    test::LogCapture log;
    // Three of the four transitions are dropped: an unknown To, an unknown From and a missing
    // From. The read still succeeds, unlike one with a Root that names no state. The fourth gives
    // an explicit MinDuration of 0, the same value an absent one reads as.
    ASSERT_TRUE(readText(manifest,
                         oneChunk("c.zip", machine("<States><State Name=\"a\"/><State Name=\"b\"/></States>"
                                                   "<Transitions><Transition From=\"a\" To=\"ghost\"/>"
                                                   "<Transition From=\"ghost\" To=\"a\"/>"
                                                   "<Transition To=\"a\"/>"
                                                   "<Transition From=\"a\" To=\"b\" MinDuration=\"0\"/>"
                                                   "</Transitions>")),
                         "http://h"));
    const State* a = manifest.stateMachine(0)->findState("a");
    ASSERT_EQ(a->transitions().count(), 1u);
    EXPECT_STREQ(a->transitions()[0].target->name().text(), "b");
    EXPECT_EQ(a->transitions()[0].minDuration, 0.0f);
    EXPECT_EQ(log.countContaining("skipped"), 3u);
}

TEST(StoryManifestTest, BadManifestsFailAndLeaveNothingLoaded) {
    const std::string states = "<States><State Name=\"a\"/></States>";
    // Each row pairs a broken document with a fragment its error line must hold. Chunk IDs are
    // plain decimal digits within 32 bits; 4294967296 is 2^32, one past the largest. With n chunks
    // the IDs must be 0 to n-1, each once, though in any order: IDs 0 and 2 make n = 2, so the
    // message says 0 to 1, and a lone ID 1 gives 0 to 0.
    const struct {
        const char* what;
        std::string xml;
        // The base decides the file rows: a file address is refused from an http manifest, and
        // from a file manifest whose directory does not hold it. From /data/story, the path
        // /data/story/../../etc/passwd leads to /etc/passwd, the escaped %2E%2E/x leads to
        // /data/x, and the relative ../x.zip leads to /data/x.zip.
        const char* base;
        const char* logged; // part of the error line
    } cases[] = {
        {"not XML", "<StoryManifest><Chunks>", "http://h", "not XML"},
        {"empty", "", "http://h", "no text"},
        {"another root", "<Manifest/>", "http://h", "StoryManifest"},
        {"a Chunk without ID", "<StoryManifest><Chunks><Chunk URL=\"a\"/></Chunks></StoryManifest>", "http://h",
         "Chunk ID"},
        {"a letter ID", "<StoryManifest><Chunks><Chunk ID=\"a\"/></Chunks></StoryManifest>", "http://h", "Chunk ID"},
        {"a negative ID", "<StoryManifest><Chunks><Chunk ID=\"-1\"/></Chunks></StoryManifest>", "http://h",
         "Chunk ID"},
        {"a signed ID", "<StoryManifest><Chunks><Chunk ID=\"+0\"/></Chunks></StoryManifest>", "http://h", "Chunk ID"},
        {"an ID with a space", "<StoryManifest><Chunks><Chunk ID=\" 0\"/></Chunks></StoryManifest>", "http://h",
         "Chunk ID"},
        {"an ID beyond 32 bits", "<StoryManifest><Chunks><Chunk ID=\"4294967296\"/></Chunks></StoryManifest>",
         "http://h", "Chunk ID"},
        {"IDs 0 and 2",
         "<StoryManifest><Chunks><Chunk ID=\"0\"/><Chunk ID=\"2\"/></Chunks></StoryManifest>", "http://h",
         "0 to 1"},
        {"ID 0 twice", "<StoryManifest><Chunks><Chunk ID=\"0\"/><Chunk ID=\"0\"/></Chunks></StoryManifest>",
         "http://h", "each once"},
        {"only ID 1", "<StoryManifest><Chunks><Chunk ID=\"1\"/></Chunks></StoryManifest>", "http://h", "0 to 0"},
        {"a bad Size", "<StoryManifest><Chunks><Chunk ID=\"0\" Size=\"12kb\"/></Chunks></StoryManifest>",
         "http://h", "Size"},
        {"a Size beyond 32 bits",
         "<StoryManifest><Chunks><Chunk ID=\"0\" Size=\"99999999999\"/></Chunks></StoryManifest>", "http://h",
         "Size"},
        {"a Resource without ChunkID", oneChunk("c", "<Resources><Resource Name=\"r\"/></Resources>"), "http://h",
         "ChunkID"},
        {"a Resource with an empty ChunkID",
         oneChunk("c", "<Resources><Resource Name=\"r\"><ChunkID></ChunkID></Resource></Resources>"), "http://h",
         "ChunkID"},
        {"a Resource in a chunk that does not exist",
         oneChunk("c", "<Resources><Resource Name=\"r\"><ChunkID>1</ChunkID></Resource></Resources>"), "http://h",
         "names no chunk"},
        {"a bad SizeInBytes",
         oneChunk("c", "<Resources><Resource Name=\"r\" SizeInBytes=\"x\"><ChunkID>0</ChunkID></Resource></Resources>"),
         "http://h", "SizeInBytes"},
        {"a State in a chunk that does not exist",
         oneChunk("c", machine("<States><State Name=\"a\"><ChunkID>3</ChunkID></State></States>")), "http://h",
         "names no chunk"},
        {"a State with a letter ChunkID",
         oneChunk("c", machine("<States><State Name=\"a\"><ChunkID>z</ChunkID></State></States>")), "http://h",
         "ChunkID"},
        {"a Root that names no state", oneChunk("c", machine(states, "b")), "http://h", "Root"},
        {"a machine without Root",
         oneChunk("c", "<StateMachines><StateMachine Name=\"m\">" + states + "</StateMachine></StateMachines>"),
         "http://h", "Root"},
        {"a MinDuration that is no number",
         oneChunk("c", machine(states + "<Transitions><Transition From=\"a\" To=\"a\" MinDuration=\"soon\"/>"
                                        "</Transitions>")),
         "http://h", "MinDuration"},
        {"a file chunk from an http manifest", oneChunk("file:///etc/passwd"), "http://h/story", "refused"},
        {"a file chunk outside the manifest's directory", oneChunk("file:///etc/passwd"), "file:///data/story",
         "refused"},
        {"a file chunk that climbs out", oneChunk("file:///data/story/../../etc/passwd"), "file:///data/story",
         "refused"},
        {"a file chunk that climbs out through escapes", oneChunk("file:///data/story/%2E%2E/x"),
         "file:///data/story", "refused"},
        {"a relative chunk that climbs out of a file directory", oneChunk("../x.zip"), "file:///data/story",
         "refused"},
        {"a file chunk with an escaped NUL", oneChunk("file:///data/story/a%00.zip"), "file:///data/story",
         "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoryManifest manifest;
        // A good manifest goes in first, so the zero counts below show that the failed read
        // dropped the old contents, not merely that a fresh object was still empty.
        ASSERT_TRUE(readText(manifest, test::twoChunkManifest("a.zip", "b.zip"), "http://h"));
        // Capture starts after the good read, so only lines logged by the failing one are
        // searched.
        test::LogCapture log;
        EXPECT_FALSE(readText(manifest, c.xml, c.base));
        EXPECT_FALSE(manifest.isLoaded());
        EXPECT_EQ(manifest.chunkCount(), 0u);
        EXPECT_EQ(manifest.resourceCount(), 0u);
        EXPECT_EQ(manifest.stateMachineCount(), 0u);
        EXPECT_EQ(manifest.findChunk(0), nullptr);
        bool named = false;
        for (const test::CapturedLine& line : log.lines()) {
            // Warnings do not count, and the fragment must match, so a read that fails for some
            // other reason does not pass the row.
            named = named || (line.priority == kLogPriorityError && line.text.find(c.logged) != std::string::npos);
        }
        EXPECT_TRUE(named) << (log.count() > 0 ? log.lines().back().text : std::string("nothing logged"));
    }
}

TEST(StoryManifestTest, SizesAndSizesInBytesReadAsZeroWhenAbsent) {
    StoryManifest manifest;
    // Absent and malformed differ: a missing size reads as 0, while Size="12kb" or SizeInBytes="x"
    // fails the read in the table above. The StateMachines element may be missing too.
    ASSERT_TRUE(readText(manifest,
                         "<StoryManifest><Chunks><Chunk ID=\"0\" URL=\"a\"/></Chunks><Resources>"
                         "<Resource Name=\"r\"><ChunkID>0</ChunkID></Resource></Resources></StoryManifest>",
                         "http://h"));
    EXPECT_EQ(manifest.findChunk(0)->size, 0u);
    EXPECT_EQ(manifest.resource(0).sizeInBytes, 0u);
    EXPECT_EQ(manifest.stateMachineCount(), 0u);
}

TEST(StoryManifestTest, ContentAddresses) {
    const struct {
        // The directory must match up to a separator: /dx/a.zip begins with /d but lies outside
        // it, and /d/ is the directory itself. Escapes count as what they stand for, so my%20dir
        // matches a base with a plain space, and /d/a/%2E%2E%2F%2E%2E%2Fx is /d/a/../../x, which
        // ends up at /x. Malformed escapes such as %zz and %4 are refused.
        const char* url;
        const char* base;
        bool allowed;
    } cases[] = {
        {"http://cdn/a.zip", "file:///d", true},
        {"https://cdn/a.zip", "http://h", true},
        {"ftp://h/a.zip", "http://h", true}, // the downloader refuses it
        {"/abs/path.zip", "http://h", true},
        {"file:///d/a.zip", "file:///d", true},
        {"file:/d/a.zip", "file:///d", true},
        {"file:////d/sub/a.zip", "file:/d", true},
        {"FILE:///d/a.zip", "File:///d", true},
        {"file:///d/a%20b.zip", "file:///d", true},
        {"file:///my%20dir/a.zip", "file:///my dir", true},
        {"file:///a.zip", "file:///", true},
        {"file:///d/a.zip", "file:///d/", true},
        {"file:///d/a.zip", "http://h/d", false},
        {"file:///d/a.zip", "", false},
        {"file:///d/a.zip", nullptr, false},
        {"file:///d", "file:///d", false},
        {"file:///d/", "file:///d", false},
        {"file:///dx/a.zip", "file:///d", false},
        {"file:///d/../x", "file:///d", false},
        {"file:///d/a/%2e%2E/../x", "file:///d", false},
        {"file:///d/a/%2E%2E%2F%2E%2E%2Fx", "file:///d", false},
        {"file:///d/..\\x", "file:///d", false},
        {"file:///d//x", "file:///d", false},
        {"file:///d/%zz", "file:///d", false},
        {"file:///d/%4", "file:///d", false},
        {"file:///d/a%00", "file:///d", false},
        {"file:", "file:///d", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(checkContentUrl(c.url, c.base), c.allowed) << c.url << " from " << (c.base ? c.base : "(null)");
    }
}

TEST(StoryManifestTest, TheLocalCopyTextIsExact) {
    StoryManifest manifest;
    ASSERT_TRUE(readText(manifest, test::twoChunkManifest("a.zip", "http://cdn/b.zip"), "http://h"));
    String text;
    writeManifestText(manifest, &text);
    EXPECT_STREQ(text.text(), test::twoChunkCopy());
}

TEST(StoryManifestTest, TheLocalCopyTextReadsBackBesideItsChunks) {
    // Names that need escaping survive; a size above 2^31 stays unsigned.
    const std::string name = "A&B <x> \"q\"\r'";
    // The carriage return is written as &#13; because an XML reader turns a raw one into a line
    // feed. The apostrophe can stay as it is.
    const std::string escaped = "A&amp;B &lt;x&gt; &quot;q&quot;&#13;'";
    StoryManifest manifest;
    ASSERT_TRUE(readText(manifest, test::twoChunkManifest("a.zip", "http://cdn/b.zip", escaped), "http://h"));
    ASSERT_EQ(manifest.resource(0).name.text(), name);
    String text;
    writeManifestText(manifest, &text);

    StoryManifest copy;
    // The writer is given no directory, so the base of this read decides where the archive names
    // point. Both source addresses, the relative one and the http one, are replaced by names
    // numbered by chunk ID: chunk 1 gets 001 although it came first in the source.
    ASSERT_TRUE(copy.read(text.text(), text.length(), "file:///data/copy"));
    ASSERT_EQ(copy.chunkCount(), 2u);
    EXPECT_STREQ(copy.findChunk(0)->url.text(), "file:///data/copy/archive_000.zip");
    EXPECT_STREQ(copy.findChunk(1)->url.text(), "file:///data/copy/archive_001.zip");
    // Written through a signed 32-bit value, this size would come out as -1294967296.
    EXPECT_EQ(copy.findChunk(1)->size, 3000000000u);
    ASSERT_EQ(copy.resourceCount(), 2u);
    EXPECT_EQ(copy.resource(0).name.text(), name);
    EXPECT_EQ(copy.resource(1).chunkId, 1u);
    const StateMachine* m = copy.stateMachine(0);
    EXPECT_STREQ(m->root()->name().text(), "intro");
    EXPECT_EQ(m->findState("forest")->chunkIds().count(), 2u);
    EXPECT_EQ(m->findState("forest")->transitions().count(), 2u);
    // The fixture's intro transition has a minimum of 12.5 when read directly, but 0 after the
    // copy, so the text keeps transitions and their targets without their durations.
    EXPECT_EQ(m->findState("intro")->transitions()[0].minDuration, 0.0f);
}

} // namespace
} // namespace kelvo
