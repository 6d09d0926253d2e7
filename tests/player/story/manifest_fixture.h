/*
 * Holds one small story as an XML manifest together with the text expected of its local copy, so
 * tests can compare whole strings. The two functions are a pair: a change to the chunks,
 * resources, states or transitions in the first needs the matching change in the second, down to
 * indentation and the final newline. The addresses passed in leave no trace in the copy, which
 * names archive files instead. The copy spells out the default resource name, so a manifest built
 * with another name does not match it.
 */
#pragma once
// A two-chunk XML story manifest and the exact "story.manifest" its local copy
// writes, shared by the manifest tests and the local-copy tests.

#include <string>

namespace kelvo::test {

// Chunk 0 and chunk 1 at the given addresses (relative ones resolve against
// the base the manifest is read with). Chunk 1's size is above 2^31.
inline std::string twoChunkManifest(const std::string& url0, const std::string& url1,
                                    const std::string& resourceName = "story/scripts/app.lua") {
    // Chunk 1 is listed before chunk 0, so a reader that took position for ID would mix them up.
    // The transitions precede the states they name, and one of them has no MinDuration. Arguments
    // go in as they are, so an address with '&' must come already escaped for XML.
    return "<?xml version=\"1.0\"?>\n"
           "<StoryManifest>\n"
           "  <Chunks>\n"
           "    <Chunk ID=\"1\" URL=\"" + url1 + "\" Hash=\"h1\" Size=\"3000000000\"/>\n"
           "    <Chunk ID=\"0\" URL=\"" + url0 + "\" Hash=\"h0\" Size=\"100\"/>\n"
           "  </Chunks>\n"
           "  <Resources>\n"
           "    <Resource Name=\"" + resourceName + "\" Hash=\"r0\" SizeInBytes=\"10\"><ChunkID>0</ChunkID></Resource>\n"
           "    <Resource Name=\"story/models/a.kmd\" SizeInBytes=\"20\"><ChunkID>1</ChunkID></Resource>\n"
           "  </Resources>\n"
           "  <StateMachines>\n"
           "    <StateMachine Name=\"main\" Root=\"intro\">\n"
           "      <Transitions>\n"
           "        <Transition From=\"intro\" To=\"forest\" MinDuration=\"12.5\"/>\n"
           "        <Transition From=\"forest\" To=\"end\"/>\n"
           "        <Transition From=\"forest\" To=\"intro\" MinDuration=\"3\"/>\n"
           "      </Transitions>\n"
           "      <States>\n"
           "        <State Name=\"intro\"><ChunkID>0</ChunkID></State>\n"
           "        <State Name=\"forest\"><ChunkID>0</ChunkID><ChunkID>1</ChunkID></State>\n"
           "        <State Name=\"end\"/>\n"
           "      </States>\n"
           "    </StateMachine>\n"
           "  </StateMachines>\n"
           "</StoryManifest>\n";
}

// The copy's text: chunks in document order, states in the bucket order of
// FNV-1a modulo 257 (forest 16, intro 48, end 89).
inline const char* twoChunkCopy() {
    // Transitions are grouped by source in that same state order: forest's two keep their document
    // order and precede intro's, which comes first in the input. Archive names carry the chunk ID
    // padded to three digits, so ID 1 goes with archive_001.zip.
    return "<StoryManifest>\n"
           "  <Chunks>\n"
           "    <Chunk ID=\"1\" URL=\"archive_001.zip\" Size=\"3000000000\"/>\n"
           "    <Chunk ID=\"0\" URL=\"archive_000.zip\" Size=\"100\"/>\n"
           "  </Chunks>\n"
           "  <Resources>\n"
           "    <Resource Name=\"story/scripts/app.lua\" SizeInBytes=\"10\">\n"
           "      <ChunkID>0</ChunkID>\n"
           "    </Resource>\n"
           "    <Resource Name=\"story/models/a.kmd\" SizeInBytes=\"20\">\n"
           "      <ChunkID>1</ChunkID>\n"
           "    </Resource>\n"
           "  </Resources>\n"
           "  <StateMachines>\n"
           "    <StateMachine Name=\"main\" Root=\"intro\">\n"
           "      <States>\n"
           "        <State Name=\"forest\" MinDuration=\"0.000000\">\n"
           "          <ChunkID>0</ChunkID>\n"
           "          <ChunkID>1</ChunkID>\n"
           "        </State>\n"
           "        <State Name=\"intro\" MinDuration=\"0.000000\">\n"
           "          <ChunkID>0</ChunkID>\n"
           "        </State>\n"
           "        <State Name=\"end\" MinDuration=\"0.000000\">\n"
           "        </State>\n"
           "      </States>\n"
           "      <Transitions>\n"
           "        <Transition From=\"forest\" To=\"end\" MinDuration=\"0\"/>\n"
           "        <Transition From=\"forest\" To=\"intro\" MinDuration=\"0\"/>\n"
           "        <Transition From=\"intro\" To=\"forest\" MinDuration=\"0\"/>\n"
           "      </Transitions>\n"
           "    </StateMachine>\n"
           "  </StateMachines>\n"
           "</StoryManifest>\n";
}

} // namespace kelvo::test
