/*
 * Reads the parts of a story description and prints them as XML. The chunk listing supplies the
 * files, a directory search supplies the chunks, and the line-based machine text supplies the
 * state machines; together these fill the structure that manifestXml prints. The chunks have to be
 * counted before the machine text is parsed, since its chunk IDs are checked against that count.
 * The parsers clear their output first and report a failure through the error string. The XML
 * functions do no checking of their own and print what they are given, in the order given.
 */
#include "story_xml.h"

#include <tinyxml2.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace kelvo::tools {

namespace {

// The largest 64-bit value has 20 digits, so 32 characters are enough.
std::string decimal(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%" PRIu64, value);
    return text;
}

// Accepts digits alone: no sign, blank or empty text. Leading zeros are allowed within the limit
// of 20 characters. On failure out is left untouched. max must be at least 9, because the unsigned
// subtraction max - digit would otherwise wrap.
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
        // Tests before multiplying, so value cannot overflow. With max 4294967295 and value
        // 429496729, a digit 5 passes because (max - 5) / 10 is 429496729, while a digit 6 fails
        // because the quotient drops to 429496728.
        if (value > (max - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

} // namespace

// The printer writes as it is called, so the calls must follow document order: attributes come
// right after their OpenElement, before any child or text, and each OpenElement needs its
// CloseElement. The three sections are written even when their lists are empty.
std::string manifestXml(const ManifestDescription& description) {
    tinyxml2::XMLPrinter printer;
    printer.PushHeader(false, true);
    printer.OpenElement("StoryManifest");
    printer.OpenElement("Chunks");
    for (const ManifestChunk& chunk : description.chunks) {
        printer.OpenElement("Chunk");
        // The temporary string lives until the end of the statement, long enough for the printer
        // to copy its text.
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
        // The argument true puts the closing tag directly behind the text, without a line break
        // that would become part of the element's content.
        printer.CloseElement(true);
        printer.CloseElement();
    }
    printer.CloseElement();
    printer.OpenElement("StateMachines");
    for (const MachineDescription& machine : description.machines) {
        printer.OpenElement("StateMachine");
        printer.PushAttribute("Name", machine.name.c_str());
        printer.PushAttribute("Root", machine.root.c_str());
        printer.OpenElement("States");
        for (const MachineState& state : machine.states) {
            printer.OpenElement("State");
            printer.PushAttribute("Name", state.name.c_str());
            for (uint32_t id : state.chunkIds) {
                printer.OpenElement("ChunkID");
                printer.PushText(decimal(id).c_str());
                printer.CloseElement(true);
            }
            printer.CloseElement();
        }
        printer.CloseElement();
        printer.OpenElement("Transitions");
        for (const MachineTransition& transition : machine.transitions) {
            printer.OpenElement("Transition");
            printer.PushAttribute("From", transition.from.c_str());
            printer.PushAttribute("To", transition.to.c_str());
            printer.PushAttribute("MinDuration", transition.minDuration);
            printer.CloseElement();
        }
        printer.CloseElement();
        printer.CloseElement();
    }
    printer.CloseElement();
    printer.CloseElement();
    // CStr points into the printer's own buffer; the conversion to std::string copies it before
    // the printer is destroyed.
    return printer.CStr();
}

// The Filter element carries nothing but the address, so no condition is attached to the manifest.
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

// Lines may end in LF or CRLF and the last one needs no line end. Blank lines are skipped but
// still counted, so the number in the error matches the file. On failure out keeps the entries
// read before the bad line.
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
        // Without a first tab the second is set to "not found" as well, which makes the condition
        // below fail before any substr uses these positions.
        const size_t tab2 = tab1 == std::string::npos ? std::string::npos : line.find('\t', tab1 + 1);
        uint64_t size = 0;
        uint64_t id = 0;
        // Requires a name that is not empty, exactly two tabs and two numbers of at most 32 bits.
        // "a/b.png\t120\t3" gives the name a/b.png, size 120 and chunk 3; a third tab is refused
        // rather than taken as part of a field.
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

// IDs are handed out without gaps, so each chunk's ID equals its index in out. The range check in
// parseMachines relies on this when the number of chunks is passed to it.
bool collectChunks(const std::string& directory, std::vector<ManifestChunk>* out, std::string* error) {
    out->clear();
    for (uint32_t id = 0;; ++id) {
        char name[32];
        // Numbers are padded to at least three digits and simply grow longer from 1000 on. The
        // longest possible name has 22 characters and fits the buffer.
        std::snprintf(name, sizeof(name), "archive_%03u.zip", id);
        struct stat info;
        const std::string path = directory + "/" + name;
        // The first failed stat ends the search: with 000, 001 and 003 present, two chunks are
        // found and 003 is not looked at.
        if (stat(path.c_str(), &info) != 0) {
            break;
        }
        if (!S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) > UINT32_MAX) {
            *error = path + " is not a chunk file";
            return false;
        }
        ManifestChunk chunk;
        chunk.id = id;
        // The bare file name is stored, not the path used for stat, so the address does not depend
        // on the local directory.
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

namespace {

// Runs of spaces and tabs count as one separator and no empty word is returned. A name in the
// machine text can therefore not contain a blank, and there is no quoting.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            ++i;
        }
        if (i > start) {
            out.push_back(line.substr(start, i - start));
        }
    }
    return out;
}

// Compares exactly, including case, and looks in one machine, so different machines may use the
// same state name.
bool hasState(const MachineDescription& machine, const std::string& name) {
    for (const MachineState& state : machine.states) {
        if (state.name == name) {
            return true;
        }
    }
    return false;
}

} // namespace

// One pass reads the statements and queues every state reference; a second pass resolves them. A
// transition may therefore stand above the states it names. Text without any statement succeeds
// with an empty list.
bool parseMachines(const std::string& name, const std::string& text, uint32_t chunkCount,
                   std::vector<MachineDescription>* out, std::string* error) {
    out->clear();
    // Roots and transitions are checked once their machine's states are all read.
    struct Pending {
        // An index rather than a pointer, because adding another machine to the vector can move
        // the earlier ones.
        size_t machine;
        uint32_t line;
        std::string state;
        const char* what;
    };
    std::vector<Pending> pending;
    size_t start = 0;
    uint32_t lineNumber = 0;
    // Clears the result so that a caller never sees half-read machines. The line is a parameter
    // because the late checks report the line of the reference, not the last line read.
    auto fail = [&](uint32_t line, const std::string& message) {
        *error = name + ":" + std::to_string(line) + ": " + message;
        out->clear();
        return false;
    };
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) {
            line.resize(hash);
        }
        // The word splitter does not treat a carriage return as a blank, so it would otherwise
        // stick to the last word. When a comment was cut off, the return went with it.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::vector<std::string> w = words(line);
        if (w.empty()) {
            continue;
        }
        if (w[0] == "machine") {
            if (w.size() != 4 || w[2] != "root") {
                return fail(lineNumber, "expected \"machine NAME root STATE\"");
            }
            for (const MachineDescription& machine : *out) {
                if (machine.name == w[1]) {
                    return fail(lineNumber, "machine \"" + w[1] + "\" is described twice");
                }
            }
            MachineDescription machine;
            machine.name = w[1];
            machine.root = w[3];
            out->push_back(machine);
            pending.push_back({out->size() - 1, lineNumber, w[3], "root"});
            continue;
        }
        if (out->empty()) {
            return fail(lineNumber, "\"" + w[0] + "\" before any \"machine\" line");
        }
        // This reference is used within the current line only; a later "machine" line may move the
        // vector's elements.
        MachineDescription& machine = out->back();
        if (w[0] == "state") {
            // A state without chunk IDs is accepted and gets an empty list.
            if (w.size() < 2) {
                return fail(lineNumber, "expected \"state NAME CHUNK_ID...\"");
            }
            if (hasState(machine, w[1])) {
                return fail(lineNumber, "state \"" + w[1] + "\" is described twice");
            }
            MachineState state;
            state.name = w[1];
            for (size_t i = 2; i < w.size(); ++i) {
                uint64_t id = 0;
                if (!parseDecimal(w[i], UINT32_MAX, &id)) {
                    return fail(lineNumber, "chunk ID \"" + w[i] + "\" is not a decimal number");
                }
                // IDs start at 0, so with a chunkCount of 3 the valid ones are 0, 1 and 2, and
                // with 0 every ID is refused.
                if (id >= chunkCount) {
                    return fail(lineNumber, "state \"" + w[1] + "\" names chunk " + w[i] + " of a story with " +
                                                std::to_string(chunkCount) + " chunk(s)");
                }
                state.chunkIds.push_back(static_cast<uint32_t>(id));
            }
            machine.states.push_back(state);
        } else if (w[0] == "transition") {
            if (w.size() != 3 && w.size() != 4) {
                return fail(lineNumber, "expected \"transition FROM TO [MIN_DURATION]\"");
            }
            MachineTransition transition;
            transition.from = w[1];
            transition.to = w[2];
            if (w.size() == 4) {
                char* tail = nullptr;
                const double seconds = std::strtod(w[3].c_str(), &tail);
                // Refuses text with no number and text with something after it, such as "1.5s".
                // The range is written as a negated condition so that NaN, for which both
                // comparisons are false, is refused too.
                if (tail == w[3].c_str() || *tail != '\0' || !(seconds >= 0.0 && seconds <= 1e6)) {
                    return fail(lineNumber, "minimum duration \"" + w[3] + "\" is not a number of seconds");
                }
                transition.minDuration = static_cast<float>(seconds);
            }
            machine.transitions.push_back(transition);
            pending.push_back({out->size() - 1, lineNumber, w[1], "transition"});
            pending.push_back({out->size() - 1, lineNumber, w[2], "transition"});
        } else {
            return fail(lineNumber, "unknown statement \"" + w[0] + "\"");
        }
    }
    for (const Pending& p : pending) {
        const MachineDescription& machine = (*out)[p.machine];
        if (!hasState(machine, p.state)) {
            return fail(p.line, std::string(p.what) + " names state \"" + p.state + "\", which machine \"" +
                                    machine.name + "\" does not have");
        }
    }
    return true;
}

// Replaces an existing file. Binary mode keeps line ends as they are in text, and an empty text
// gives an empty file.
bool writeTextFile(const std::string& path, const std::string& text, std::string* error) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // The file is closed even after a short write, and the result of closing counts because
    // buffered bytes may reach the disk only then.
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

} // namespace kelvo::tools
