/*
 * Writes story content to disk and composes manifest text. writeZipArchive hands in-memory files
 * to libzip, which produces the archive when it is closed. ManifestXml collects chunks and
 * resources as finished XML lines but keeps machines as structures, because their states and
 * transitions arrive in separate calls and must be nested inside them; text() then joins
 * everything. A machine has to be added before its states and transitions.
 */
#include "support/story_fixture.h"

#include <sys/stat.h>
#include <zip.h>

namespace kelvo::test {

bool writeZipArchive(const std::string& path, const std::vector<ZipFile>& files, bool store) {
    int error = 0;
    // ZIP_TRUNCATE drops the contents of an existing archive, so entries from an earlier run do
    // not survive.
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        return false;
    }
    for (const ZipFile& file : files) {
        // The bytes are read at zip_close; files outlives it.
        zip_source_t* source = zip_source_buffer(archive, file.second.data(), file.second.size(), 0);
        if (source == nullptr) {
            zip_discard(archive);
            return false;
        }
        // On success the archive owns the source; on failure it still belongs to this function,
        // hence the zip_source_free below. With ZIP_FL_OVERWRITE a repeated name replaces the
        // earlier entry instead of failing.
        zip_int64_t index = zip_file_add(archive, file.first.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            zip_discard(archive);
            return false;
        }
        if (store && zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0) {
            zip_discard(archive);
            return false;
        }
    }
    // The output is written here, so errors such as a full disk first show up in this result.
    return zip_close(archive) == 0;
}

long long fileSizeOf(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        return -1;
    }
    return static_cast<long long>(info.st_size);
}

void ManifestXml::addChunk(u32 id, const std::string& url, u64 size) {
    m_chunks += "    <Chunk ID=\"" + std::to_string(id) + "\" URL=\"" + url + "\" Hash=\"\" Size=\"" +
                std::to_string(size) + "\"/>\n";
}

void ManifestXml::addResource(const std::string& name, u64 size, u32 chunkId) {
    m_resources += "    <Resource Name=\"" + name + "\" Hash=\"\" SizeInBytes=\"" + std::to_string(size) +
                   "\">\n      <ChunkID>" + std::to_string(chunkId) + "</ChunkID>\n    </Resource>\n";
}

// Returns the first machine of that name, so a duplicate added later is never reached. The pointer
// goes into m_machines and is invalid once addMachine grows the vector; callers use it at once.
ManifestXml::Machine* ManifestXml::findMachine(const std::string& name) {
    for (Machine& machine : m_machines) {
        if (machine.name == name) {
            return &machine;
        }
    }
    return nullptr;
}

void ManifestXml::addMachine(const std::string& name, const std::string& root) {
    Machine machine;
    machine.name = name;
    machine.root = root;
    m_machines.push_back(machine);
}

void ManifestXml::addState(const std::string& machine, const std::string& state, const std::vector<u32>& chunkIds) {
    // An unknown machine name is ignored without an error, so a misspelt one shows up merely as a
    // state absent from the text.
    if (Machine* m = findMachine(machine)) {
        m->states.emplace_back(state, chunkIds);
    }
}

void ManifestXml::addTransition(const std::string& machine, const std::string& from, const std::string& to) {
    if (Machine* m = findMachine(machine)) {
        m->transitions.emplace_back(from, to);
    }
}

// Builds the text afresh and changes nothing, so it can be called between additions. Entries keep
// the order in which they were added, and a machine without states or transitions still gets both
// empty elements.
std::string ManifestXml::text() const {
    std::string out = "<StoryManifest>\n  <Chunks>\n" + m_chunks + "  </Chunks>\n  <Resources>\n" + m_resources +
                      "  </Resources>\n  <StateMachines>\n";
    for (const Machine& machine : m_machines) {
        out += "    <StateMachine Name=\"" + machine.name + "\" Root=\"" + machine.root + "\">\n      <States>\n";
        for (const auto& state : machine.states) {
            out += "        <State Name=\"" + state.first + "\">\n";
            for (u32 id : state.second) {
                out += "          <ChunkID>" + std::to_string(id) + "</ChunkID>\n";
            }
            out += "        </State>\n";
        }
        out += "      </States>\n      <Transitions>\n";
        for (const auto& transition : machine.transitions) {
            out += "        <Transition From=\"" + transition.first + "\" To=\"" + transition.second +
                   "\" MinDuration=\"1.0\"/>\n";
        }
        out += "      </Transitions>\n    </StateMachine>\n";
    }
    out += "  </StateMachines>\n</StoryManifest>\n";
    return out;
}

} // namespace kelvo::test
