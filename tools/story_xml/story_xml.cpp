#include "story_xml.h"

#include <tinyxml2.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace kelvo::tools {

namespace {

std::string decimal(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%" PRIu64, value);
    return text;
}

bool parseDecimal(const std::string& text, uint64_t max, uint64_t* out) {
    if (text.empty() || text.size() > 20) {
        return false;
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (max - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

} // namespace

std::string manifestXml(const ManifestDescription& description) {
    tinyxml2::XMLPrinter printer;
    printer.PushHeader(false, true);
    printer.OpenElement("StoryManifest");
    printer.OpenElement("Chunks");
    for (const ManifestChunk& chunk : description.chunks) {
        printer.OpenElement("Chunk");
        printer.PushAttribute("ID", decimal(chunk.id).c_str());
        printer.PushAttribute("URL", chunk.url.c_str());
        printer.PushAttribute("Size", decimal(chunk.size).c_str());
        printer.CloseElement();
    }
    printer.CloseElement();
    printer.OpenElement("Resources");
    for (const ManifestFile& file : description.files) {
        printer.OpenElement("Resource");
        printer.PushAttribute("Name", file.name.c_str());
        printer.PushAttribute("SizeInBytes", decimal(file.size).c_str());
        printer.OpenElement("ChunkID");
        printer.PushText(decimal(file.chunkId).c_str());
        printer.CloseElement(true);
        printer.CloseElement();
    }
    printer.CloseElement();
    printer.OpenElement("StateMachines");
    printer.CloseElement();
    printer.CloseElement();
    return printer.CStr();
}

std::string configXml(const std::string& manifestUrl) {
    tinyxml2::XMLPrinter printer;
    printer.PushHeader(false, true);
    printer.OpenElement("StoryConfig");
    printer.OpenElement("Manifests");
    printer.OpenElement("Filter");
    printer.PushAttribute("URL", manifestUrl.c_str());
    printer.CloseElement();
    printer.CloseElement();
    printer.CloseElement();
    return printer.CStr();
}

bool parseChunkListing(const std::string& text, std::vector<ManifestFile>* out, std::string* error) {
    out->clear();
    size_t start = 0;
    uint32_t lineNumber = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        const size_t tab1 = line.find('\t');
        const size_t tab2 = tab1 == std::string::npos ? std::string::npos : line.find('\t', tab1 + 1);
        uint64_t size = 0;
        uint64_t id = 0;
        if (tab1 == 0 || tab2 == std::string::npos || line.find('\t', tab2 + 1) != std::string::npos ||
            !parseDecimal(line.substr(tab1 + 1, tab2 - tab1 - 1), UINT32_MAX, &size) ||
            !parseDecimal(line.substr(tab2 + 1), UINT32_MAX, &id)) {
            *error = "line " + std::to_string(lineNumber) + " is not \"<name>\\t<size>\\t<archive id>\"";
            return false;
        }
        ManifestFile file;
        file.name = line.substr(0, tab1);
        file.size = size;
        file.chunkId = static_cast<uint32_t>(id);
        out->push_back(file);
    }
    return true;
}

bool collectChunks(const std::string& directory, std::vector<ManifestChunk>* out, std::string* error) {
    out->clear();
    for (uint32_t id = 0;; ++id) {
        char name[32];
        std::snprintf(name, sizeof(name), "archive_%03u.zip", id);
        struct stat info;
        const std::string path = directory + "/" + name;
        if (stat(path.c_str(), &info) != 0) {
            break;
        }
        if (!S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) > UINT32_MAX) {
            *error = path + " is not a chunk file";
            return false;
        }
        ManifestChunk chunk;
        chunk.id = id;
        chunk.url = name;
        chunk.size = static_cast<uint64_t>(info.st_size);
        out->push_back(chunk);
    }
    if (out->empty()) {
        *error = "no archive_000.zip in " + directory;
        return false;
    }
    return true;
}

bool writeTextFile(const std::string& path, const std::string& text, std::string* error) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

} // namespace kelvo::tools
