#pragma once
// Story content for tests and benchmarks: zip chunk archives written with
// libzip's writing calls, and the text of XML story manifests.

#include "engine/core/types.h"
#include "support/notifications.h"

#include <string>
#include <utility>
#include <vector>

namespace kelvo::test {

// One file of a chunk archive: its name inside the archive and its bytes.
using ZipFile = std::pair<std::string, std::string>;

// Writes a zip archive at path holding files (deflated, or stored when
// store); replaces an existing file. False when libzip refuses.
bool writeZipArchive(const std::string& path, const std::vector<ZipFile>& files, bool store = false);

// The size of a file, or -1.
long long fileSizeOf(const std::string& path);

// Builds the text of an XML story manifest. Names and addresses are written
// as given (tests choose them free of XML's special characters).
class ManifestXml {
public:
    void addChunk(u32 id, const std::string& url, u64 size);
    void addResource(const std::string& name, u64 size, u32 chunkId);
    // A machine, its root and its states with the chunks each needs.
    void addMachine(const std::string& name, const std::string& root);
    void addState(const std::string& machine, const std::string& state, const std::vector<u32>& chunkIds);
    void addTransition(const std::string& machine, const std::string& from, const std::string& to);

    std::string text() const;

private:
    struct Machine {
        std::string name;
        std::string root;
        std::vector<std::pair<std::string, std::vector<u32>>> states;
        std::vector<std::pair<std::string, std::string>> transitions;
    };
    Machine* findMachine(const std::string& name);

    std::string m_chunks;
    std::string m_resources;
    std::vector<Machine> m_machines;
};

} // namespace kelvo::test
