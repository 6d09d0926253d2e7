/*
 * Checks the story manifest and config text by handing it to the engine's own readers, so a change
 * of format on one side alone fails here. Descriptions built in memory, or parsed from the demo's
 * machine text, go through manifestXml or configXml and are compared with what StoryManifest or
 * StoryConfig read back. The two line-based parsers are also run directly on good and bad input,
 * where a refusal must name the offending line. The last test collects archive files from a
 * directory it fills itself.
 */
#include "story_xml/story_xml.h"

#include "platform/android/device_caps.h"
#include "player/story/story_config.h"
#include "player/story/story_manifest.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kelvo {
namespace {

using tools::ManifestDescription;
using tools::ManifestFile;

// What the writer writes is what the engine's readers take.
TEST(StoryXml, TheEngineReadsTheManifestBack) {
    ManifestDescription description;
    // Two chunks have bare file names and the third has a full address, so both ways of resolving
    // a chunk's address are covered.
    description.chunks = {{0, "archive_000.zip", 944}, {1, "archive_001.zip", 10}, {2, "http://cdn/x.zip", 5}};
    // The third name holds an ampersand, quotes and angle brackets, which would break the XML
    // unless the writer escapes them.
    description.files = {{"story/scripts/app.lua", 2369, 0},
                         {"story/big.bin.1", 100, 1},
                         {"story/a&b \"quoted\" <x>.txt", 3, 2}};
    const std::string text = tools::manifestXml(description);

    StoryManifest manifest;
    // The last argument is the base that bare chunk names are joined to with a slash. Later checks
    // dereference what was read, so a failure must stop the test here.
    ASSERT_TRUE(manifest.read(text.c_str(), static_cast<u32>(text.size()), "file:///stories/demo")) << text;
    ASSERT_EQ(manifest.chunkCount(), 3u);
    EXPECT_STREQ(manifest.findChunk(0)->url.text(), "file:///stories/demo/archive_000.zip");
    EXPECT_EQ(manifest.findChunk(0)->size, 944u);
    EXPECT_STREQ(manifest.findChunk(2)->url.text(), "http://cdn/x.zip") << "an address with a scheme stays";
    ASSERT_EQ(manifest.resourceCount(), 3u);
    EXPECT_STREQ(manifest.resource(0).name.text(), "story/scripts/app.lua");
    EXPECT_EQ(manifest.resource(0).sizeInBytes, 2369u);
    EXPECT_EQ(manifest.resource(1).chunkId, 1u);
    EXPECT_STREQ(manifest.resource(2).name.text(), "story/a&b \"quoted\" <x>.txt") << "escaped and read back";
    EXPECT_EQ(manifest.stateMachineCount(), 0u);
}

TEST(StoryXml, EveryDeviceGetsTheConfiguredManifest) {
    // Brackets the config read: created before the parse and destroyed after the result has been
    // checked.
    DeviceCaps::create();
    // The ampersand has to be escaped in the XML and restored on reading, while the space must
    // come back as a space and not percent-encoded.
    const std::string url = "file:///tmp/a b/manifest.xml?x=1&y=2";
    const std::string text = tools::configXml(url);
    StoryConfig config;
    ASSERT_TRUE(config.parse(text.c_str())) << text;
    ASSERT_EQ(config.manifestCount(), 1u);
    EXPECT_STREQ(config.manifest(0).text(), url.c_str()) << "used as written";
    DeviceCaps::destroy();
}

TEST(StoryXml, TheChunkListingIsCheckedLineByLine) {
    std::vector<ManifestFile> files;
    std::string error;
    // Mixes a CRLF ending, a plain ending and a blank last line, and gives one size as 4294967295,
    // the largest that fits in 32 bits.
    ASSERT_TRUE(tools::parseChunkListing("a/b.lua\t12\t0\r\nc.bin.1\t4294967295\t3\n\n", &files, &error));
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, "a/b.lua");
    EXPECT_EQ(files[0].size, 12u);
    EXPECT_EQ(files[1].size, 4294967295u);
    EXPECT_EQ(files[1].chunkId, 3u);

    // In order: a missing field, an extra field, an empty name, a negative size, an empty chunk
    // ID, a size one above the 32-bit limit, a chunk ID beyond it, and spaces where tabs are
    // required.
    const char* bad[] = {"name\t12\n",          "name\t12\t0\textra\n", "\t12\t0\n",
                         "name\t-1\t0\n",        "name\t12\t\n",         "name\t4294967296\t0\n",
                         "name\t12\t99999999999\n", "name 12 0\n"};
    for (const char* line : bad) {
        EXPECT_FALSE(tools::parseChunkListing(line, &files, &error)) << line;
        EXPECT_NE(error.find("line 1"), std::string::npos) << error;
    }
}

// Returns empty text when the file cannot be opened; the caller asserts that it is not empty so
// that a wrong path is reported as such.
std::string readSource(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(StoryXml, TheDemoMachinesReachTheManifestReader) {
    const std::string path = std::string(KELVO_DEMO_SOURCES) + "/machines.txt";
    const std::string source = readSource(path);
    ASSERT_FALSE(source.empty()) << path;
    ManifestDescription description;
    description.chunks = {{0, "archive_000.zip", 10}};
    description.files = {{"story/scripts/app.lua", 5, 0}};
    std::string error;
    // The 1 is the number of chunks in the story, matching description.chunks above. States may
    // only name chunk IDs below it, so here only chunk 0.
    ASSERT_TRUE(tools::parseMachines(path, source, 1, &description.machines, &error)) << error;
    const std::string text = tools::manifestXml(description);

    StoryManifest manifest;
    ASSERT_TRUE(manifest.read(text.c_str(), static_cast<u32>(text.size()), "file:///d")) << text;
    ASSERT_EQ(manifest.stateMachineCount(), 1u);
    const StateMachine& machine = *manifest.stateMachine(0);
    EXPECT_STREQ(machine.name().text(), "demo");
    ASSERT_NE(machine.root(), nullptr);
    EXPECT_STREQ(machine.root()->name().text(), "idle");
    for (const char* name : {"idle", "lit"}) {
        const State* state = machine.findState(name);
        ASSERT_NE(state, nullptr) << name;
        ASSERT_EQ(state->chunkIds().count(), 1u) << name;
        EXPECT_EQ(state->chunkIds()[0], 0u) << name;
    }
    // The reader turns the target's name into a pointer to the state itself. The demo goes one
    // way, from idle to lit, so lit has no transitions.
    ASSERT_EQ(machine.root()->transitions().count(), 1u);
    EXPECT_STREQ(machine.root()->transitions()[0].target->name().text(), "lit");
    EXPECT_TRUE(machine.findState("lit")->transitions().isEmpty());
}

TEST(StoryXml, MachineDescriptionErrorsNameTheirLine) {
    struct Case {
        const char* text;
        const char* error; // after "m.txt:"
    } cases[] = {
        {"machine m root a\nstate a 0\ntransition a b\n", "3: transition names state \"b\""},
        {"machine m root a\nstate a 7\n", "2: state \"a\" names chunk 7 of a story with 1 chunk(s)"},
        {"machine m root z\nstate a 0\n", "1: root names state \"z\""},
        {"# c\nstate a 0\n", "2: \"state\" before any \"machine\" line"},
        {"machine m root a\nstate a x\n", "2: chunk ID \"x\""},
        {"machine m root a\nstate a 0\nstate a 0\n", "3: state \"a\" is described twice"},
        {"machine m root a\nstate a 0\ntransition a a -1\n", "3: minimum duration"},
        {"machine m\n", "1: expected"},
        {"machine m root a\nstates a\n", "2: unknown statement"},
    };
    for (const Case& c : cases) {
        std::vector<tools::MachineDescription> machines;
        std::string error;
        EXPECT_FALSE(tools::parseMachines("m.txt", c.text, 1, &machines, &error)) << c.text;
        // Searching backwards from position 0 can only match at the start, so this tests that the
        // message begins with the file name, line and text.
        EXPECT_EQ(error.rfind(std::string("m.txt:") + c.error, 0), 0u) << error;
        // A refused text must leave no machines behind, even when the error comes after a valid
        // machine line.
        EXPECT_TRUE(machines.empty());
    }
    // Comments, blank lines, a minimum duration and states needing no chunk.
    std::vector<tools::MachineDescription> machines;
    std::string error;
    // The root names state b before either state is described, so names are resolved only once the
    // text has been read.
    ASSERT_TRUE(tools::parseMachines("m.txt", "machine m root b # x\r\n\n state a\n state b 0 0\n transition b a 1.5\n",
                                     1, &machines, &error))
        << error;
    ASSERT_EQ(machines.size(), 1u);
    EXPECT_EQ(machines[0].states[0].chunkIds.size(), 0u);
    // Naming chunk 0 twice keeps both entries; duplicates are not merged.
    EXPECT_EQ(machines[0].states[1].chunkIds.size(), 2u);
    EXPECT_FLOAT_EQ(machines[0].transitions[0].minDuration, 1.5f);
}

// The test writes through the fixture and then reads ".", so it depends on the fixture's directory
// being the working directory.
class StoryXmlChunks : public test::TempDirTest {};

TEST_F(StoryXmlChunks, ChunksAreTakenFromZeroUpToTheFirstGap) {
    std::vector<tools::ManifestChunk> chunks;
    std::string error;
    // A directory without archive_000.zip is an error, not an empty list.
    EXPECT_FALSE(tools::collectChunks(".", &chunks, &error)) << "no first chunk";
    ASSERT_TRUE(writeFile("archive_000.zip", "abc"));
    ASSERT_TRUE(writeFile("archive_001.zip", "defgh"));
    // Number 002 is missing, so the search stops there and this file is left out, which makes two
    // chunks.
    ASSERT_TRUE(writeFile("archive_003.zip", "not reached"));
    ASSERT_TRUE(tools::collectChunks(".", &chunks, &error)) << error;
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].id, 1u);
    EXPECT_EQ(chunks[1].url, "archive_001.zip");
    // The size is the file's byte count: "defgh" is 5.
    EXPECT_EQ(chunks[1].size, 5u);
}

} // namespace
} // namespace kelvo
