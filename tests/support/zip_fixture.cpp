/*
 * Prepares archives and damaged variants of them for tests. One part generates repeatable file
 * contents and runs the external chunk writer over a folder, turning its tab-separated output into
 * records. The other loads a finished archive whole, finds its headers by signature and either
 * overwrites size fields in place or reports where an entry's data begins. That search relies on
 * randomBytes keeping signatures out of the data.
 */
#include "support/zip_fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#ifndef KELVO_CHUNK_WRITER
#error "KELVO_CHUNK_WRITER must name the chunk writer program"
#endif

namespace kelvo::test {

namespace {

std::string readAll(const std::string& path) {
    std::string bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return bytes;
    }
    char block[4096];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) {
        bytes.append(block, n);
    }
    std::fclose(f);
    return bytes;
}

bool writeAll(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// Reads little-endian, so the bytes 'P', 'K', 3, 4 give 0x04034b50. There is no range check: at +
// 4 must lie within b.
u32 get32(const std::string& b, size_t at) {
    return static_cast<u32>(static_cast<u8>(b[at])) | static_cast<u32>(static_cast<u8>(b[at + 1])) << 8 |
           static_cast<u32>(static_cast<u8>(b[at + 2])) << 16 | static_cast<u32>(static_cast<u8>(b[at + 3])) << 24;
}

u32 get16(const std::string& b, size_t at) {
    return static_cast<u32>(static_cast<u8>(b[at])) | static_cast<u32>(static_cast<u8>(b[at + 1])) << 8;
}

void put32(std::string& b, size_t at, u32 v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<char>(v >> (8 * i));
    }
}

void put64(std::string& b, size_t at, u64 v) {
    for (int i = 0; i < 8; ++i) {
        b[at + i] = static_cast<char>(v >> (8 * i));
    }
}

// Calls fn(headerOffset, isCentral) for every local and central header found
// by signature; the tests' data never holds the signatures.
template <typename Fn>
void forEachHeader(const std::string& b, Fn fn) {
    // 46 is the fixed length of a central header, the longer of the two kinds, so callbacks can
    // read the fixed fields of either without passing the end.
    for (size_t at = 0; at + 46 <= b.size(); ++at) {
        u32 sig = get32(b, at);
        if (sig == 0x04034b50u) {
            fn(at, false);
        } else if (sig == 0x02014b50u) {
            fn(at, true);
        }
    }
}

} // namespace

bool runCommand(const std::string& command, std::string* output) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return false;
    }
    std::string text;
    char block[4096];
    size_t n;
    // The output is drained before pclose; otherwise a command that fills the pipe could block and
    // never exit.
    while ((n = std::fread(block, 1, sizeof block, pipe)) > 0) {
        text.append(block, n);
    }
    int status = pclose(pipe);
    if (output != nullptr) {
        *output = text;
    }
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A single quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
// added and the string reopened: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

bool writeFileMakingDirs(const std::string& path, const std::string& bytes) {
    // Starting at 1 skips the root slash. For "a/b/c.txt" this makes "a" and then "a/b". mkdir's
    // result is ignored since the folder may exist already; a real failure surfaces when the file
    // is opened.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
    }
    return writeAll(path, bytes);
}

std::string randomBytes(size_t n, u32 seed) {
    std::string bytes(n, '\0');
    // The xorshift steps below would keep a state of 0 at 0 for good; the + 1 lets seed 0 start
    // from 1.
    u32 x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x >> 24);
    }
    // Keep the zip signatures out of the data, so headers can be found by them.
    for (size_t i = 0; i + 1 < n; ++i) {
        if (bytes[i] == 'P' && bytes[i + 1] == 'K') {
            bytes[i + 1] = 'k';
        }
    }
    return bytes;
}

std::string textBytes(size_t n, u32 seed) {
    static const char* words[] = {"story ", "chunk ", "archive ", "scene ", "light ", "voice ", "frame\n"};
    std::string text;
    u32 x = seed + 7;
    while (text.size() < n) {
        x = x * 1103515245u + 12345u;
        // The higher bits are used because the low bits of this kind of generator repeat quickly.
        // Seed 0 begins with "story ".
        text += words[(x >> 16) % 7];
    }
    // The loop stops at or past n, so the last word may be cut short.
    text.resize(n);
    return text;
}

bool runChunkWriter(const std::string& storyDir, const std::string& outDir, u64 limit, bool store,
                    std::vector<ChunkLine>* lines) {
    std::string command = shellQuote(KELVO_CHUNK_WRITER) + " -l " + std::to_string(limit) + (store ? " -0 " : " ") +
                          shellQuote(storyDir) + " " + shellQuote(outDir);
    std::string output;
    if (!runCommand(command, &output)) {
        return false;
    }
    if (lines != nullptr) {
        lines->clear();
        std::istringstream in(output);
        std::string line;
        while (std::getline(in, line)) {
            size_t a = line.find('\t');
            // Without a tab, a + 1 wraps to 0 and this search finds none either, so the check
            // below rejects the line.
            size_t b = line.find('\t', a + 1);
            if (a == std::string::npos || b == std::string::npos) {
                return false;
            }
            ChunkLine c;
            c.name = line.substr(0, a);
            // A line "x.zip\t120\t3" gives size 120 and archiveId 3. stoull and stoul throw when a
            // column does not start with a number.
            c.size = std::stoull(line.substr(a + 1, b - a - 1));
            c.archiveId = static_cast<u32>(std::stoul(line.substr(b + 1)));
            lines->push_back(c);
        }
    }
    return true;
}

int patchZip64UncompressedSizes(const std::string& path, u64 size) {
    std::string b = readAll(path);
    int patched = 0;
    forEachHeader(b, [&](size_t at, bool central) {
        // Both kinds of header hold the same fields at different offsets: the central one has a
        // longer fixed part, 46 bytes against 30.
        size_t nameLen = get16(b, at + (central ? 28 : 26));
        size_t extraLen = get16(b, at + (central ? 30 : 28));
        size_t extra = at + (central ? 46 : 30) + nameLen;
        // In zip64 a 32-bit size of 0xFFFFFFFF means that the real value is in the extra field;
        // entries without that mark are left alone.
        bool usizeInExtra = get32(b, at + (central ? 24 : 22)) == 0xFFFFFFFFu;
        for (size_t p = extra; usizeInExtra && p + 4 <= extra + extraLen && p + 4 <= b.size();) {
            u32 id = get16(b, p);
            u32 len = get16(b, p + 2);
            if (id == 0x0001 && len >= 8 && p + 12 <= b.size()) {
                // The uncompressed size is the first value of the zip64 record, directly after its
                // 2-byte id and 2-byte length.
                put64(b, p + 4, size);
                ++patched;
                break;
            }
            // Steps over the 4-byte record head and its content, so a record of length 16 moves p
            // by 20.
            p += 4 + len;
        }
    });
    // Counts headers, not entries: an entry patched in both its local and central header adds 2.
    return writeAll(path, b) ? patched : -1;
}

int patchUncompressedSizes(const std::string& path, u32 size) {
    std::string b = readAll(path);
    int patched = 0;
    forEachHeader(b, [&](size_t at, bool central) {
        put32(b, at + (central ? 24 : 22), size);
        ++patched;
    });
    return writeAll(path, b) ? patched : -1;
}

long entryDataOffset(const std::string& path, const std::string& name) {
    std::string b = readAll(path);
    long found = -1;
    forEachHeader(b, [&](size_t at, bool central) {
        if (central || found >= 0) {
            return;
        }
        size_t nameLen = get16(b, at + 26);
        // The length comes from the local header because the central copy's extra field may have a
        // different length.
        size_t extraLen = get16(b, at + 28);
        if (b.compare(at + 30, nameLen, name) == 0 && nameLen == name.size()) {
            // For a local header at 0, the name "a.txt" and no extra field, the data begins at 30
            // + 5 + 0 = 35.
            found = static_cast<long>(at + 30 + nameLen + extraLen);
        }
    });
    return found;
}

} // namespace kelvo::test
