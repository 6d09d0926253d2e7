/*
 * Splits an Ogg file held in memory into pages and packs a chosen subset of them into a searchable
 * index. writeCompanion drives the work: it reads the input, has listPages split it, picks page
 * numbers by mode, and hands them to buildCompanion for the bytes it writes out. Pages are named
 * by their index in the listPages result, so a selection makes sense only with that same vector.
 * Offsets are kept in 32 bits, which is why writeCompanion turns larger inputs away before
 * listPages runs.
 */
#include "page_index.h"

#include <ogg/ogg.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kelvo::page_index {

namespace {

// Stores v low byte first. The vector must already reach at + 4, since nothing is appended.
void putU32(std::vector<uint8_t>* out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        (*out)[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Fills the complete tree's nodes in order with the sorted pages.
void fillInOrder(uint32_t node, uint32_t nodes, const std::vector<uint32_t>& sorted, size_t* next,
                 std::vector<int64_t>* tree) {
    if (node >= nodes) {
        return;
    }
    // Children of node n are 2n + 1 and 2n + 2. With 5 pages and 7 nodes the walk visits 3, 1, 4,
    // 0, 5, 2, 6, so the pages land in the first five of these and nodes 2 and 6 get -1.
    fillInOrder(2 * node + 1, nodes, sorted, next, tree);
    (*tree)[node] = *next < sorted.size() ? static_cast<int64_t>(sorted[(*next)++]) : -1;
    fillInOrder(2 * node + 2, nodes, sorted, next, tree);
}

} // namespace

bool listPages(const std::vector<uint8_t>& ogg, std::vector<OggPage>* pages, std::string* error) {
    pages->clear();
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    char* buffer = ogg_sync_buffer(&sync, static_cast<long>(ogg.size()));
    if (buffer == nullptr) {
        ogg_sync_clear(&sync);
        *error = "out of memory";
        return false;
    }
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!ogg.empty()) {
        std::memcpy(buffer, ogg.data(), ogg.size());
    }
    ogg_sync_wrote(&sync, static_cast<long>(ogg.size()));
    uint64_t offset = 0;
    ogg_page page;
    bool gap = false;
    for (;;) {
        // The whole file is already in the buffer, so 0, libogg's request for more data, means the
        // end. A negative result counts skipped bytes and a positive one is the page's length;
        // both advance offset, which keeps it a position in the file.
        long r = ogg_sync_pageseek(&sync, &page);
        if (r == 0) {
            break;
        }
        if (r < 0) {
            gap = true;
            offset += static_cast<uint64_t>(-r);
            continue;
        }
        OggPage p;
        p.offset = static_cast<uint32_t>(offset);
        p.granule = ogg_page_granulepos(&page);
        p.serial = static_cast<uint32_t>(ogg_page_serialno(&page));
        // The page points into libogg's buffer, so its bytes are copied before the next pageseek.
        // The segment table goes to the front of body, which leaves header at a fixed 27 bytes.
        p.header.assign(page.header, page.header + 27);
        p.body.assign(page.header + 27, page.header + page.header_len);
        p.body.insert(p.body.end(), page.body, page.body + page.body_len);
        pages->push_back(std::move(p));
        offset += static_cast<uint64_t>(r);
    }
    ogg_sync_clear(&sync);
    if (pages->empty()) {
        *error = "no Ogg page";
        return false;
    }
    // A page cut short at the end of the file is not reported as a gap but leaves offset below the
    // file's size, so both tests are needed.
    if (gap || offset != ogg.size()) {
        *error = "bytes that are no Ogg page";
        return false;
    }
    return true;
}

std::vector<uint32_t> defaultSelection(const std::vector<OggPage>& pages) {
    std::vector<uint32_t> chosen;
    if (pages.empty()) {
        return chosen;
    }
    // Packets can span pages, so libogg reassembles them here to show on which page the third one
    // ends.
    ogg_stream_state stream;
    ogg_stream_init(&stream, static_cast<int>(pages[0].serial));
    uint32_t packets = 0;
    uint32_t i = 0;
    for (; i < pages.size() && packets < 3; ++i) {
        chosen.push_back(i);
        // Pages of other streams between the headers stay chosen, but are not fed to this stream,
        // whose serial number they do not carry.
        if (pages[i].serial != pages[0].serial) {
            continue;
        }
        // libogg's page: the fixed header with the segment table (its
        // length is the header's last byte), then the payload.
        std::vector<uint8_t> whole(pages[i].header);
        const long segments = pages[i].header[26];
        ogg_page page;
        whole.insert(whole.end(), pages[i].body.begin(), pages[i].body.begin() + segments);
        page.header = whole.data();
        page.header_len = 27 + segments;
        page.body = const_cast<unsigned char*>(pages[i].body.data()) + segments;
        page.body_len = static_cast<long>(pages[i].body.size()) - segments;
        ogg_stream_pagein(&stream, &page);
        ogg_packet packet;
        while (packets < 3 && ogg_stream_packetout(&stream, &packet) == 1) {
            ++packets;
        }
    }
    ogg_stream_clear(&stream);
    // The audio pages up to the first that gives a granule position.
    for (; i < pages.size(); ++i) {
        chosen.push_back(i);
        if (pages[i].granule != -1) {
            break;
        }
    }
    // With headers on pages 0 and 1, no granule position on page 2, one on page 3 and 10 pages in
    // all, the result is 0, 1, 2, 3, 9. The last page may already be listed; buildCompanion drops
    // the repeat.
    chosen.push_back(static_cast<uint32_t>(pages.size() - 1));
    return chosen;
}

std::vector<uint8_t> buildCompanion(uint32_t oggLength, const std::vector<OggPage>& pages,
                                    const std::vector<uint32_t>& selection) {
    std::vector<uint32_t> sorted;
    for (uint32_t i : selection) {
        if (i < pages.size()) {
            sorted.push_back(i);
        }
    }
    std::sort(sorted.begin(), sorted.end(),
              [&](uint32_t a, uint32_t b) { return pages[a].offset < pages[b].offset; });
    sorted.erase(std::unique(sorted.begin(), sorted.end(),
                             [&](uint32_t a, uint32_t b) { return pages[a].offset == pages[b].offset; }),
                 sorted.end());
    uint32_t nodes = 0;
    // Full tree sizes run 1, 3, 7, 15, so 5 pages take 7 nodes and an empty selection takes none.
    while (nodes < sorted.size()) {
        nodes = 2 * nodes + 1;
    }
    std::vector<int64_t> tree(nodes, -1);
    size_t next = 0;
    fillInOrder(0, nodes, sorted, &next, &tree);

    const uint32_t tableOffset = 24;
    // A node is 40 bytes: three 32-bit words, the 27 header bytes and one zero byte. With 7 nodes
    // the data starts at 24 + 280 = 304.
    const uint32_t dataOffset = tableOffset + 40 * nodes;
    // Bodies in file order.
    std::vector<uint32_t> bodyOffset(pages.size(), 0);
    std::vector<uint8_t> data;
    for (uint32_t i : sorted) {
        // Relative to the start of the data section, and indexed by page number rather than by
        // node.
        bodyOffset[i] = static_cast<uint32_t>(data.size());
        data.insert(data.end(), pages[i].body.begin(), pages[i].body.end());
    }
    std::vector<uint8_t> out(dataOffset, 0);
    std::memcpy(out.data(), "KLS\0", 4);
    putU32(&out, 4, 1);
    putU32(&out, 8, oggLength);
    putU32(&out, 12, tableOffset);
    putU32(&out, 16, dataOffset);
    putU32(&out, 20, dataOffset + static_cast<uint32_t>(data.size()));
    for (uint32_t n = 0; n < nodes; ++n) {
        size_t at = tableOffset + 40 * static_cast<size_t>(n);
        if (tree[n] < 0) {
            // This value is above every page offset, so empty nodes at the in-order end keep the
            // search order intact. The rest of the node stays zero.
            putU32(&out, at, 0xFFFFFFFFu);
            continue;
        }
        const OggPage& p = pages[static_cast<size_t>(tree[n])];
        putU32(&out, at, p.offset);
        putU32(&out, at + 4, bodyOffset[static_cast<size_t>(tree[n])]);
        putU32(&out, at + 8, static_cast<uint32_t>(p.body.size()));
        std::memcpy(out.data() + at + 12, p.header.data(), 27);
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The match is case-sensitive and not tied to the end of the path: "a.ogg.bak" becomes
// "a.kls.bak", and directory names change too.
std::string companionPath(const std::string& oggPath) {
    std::string out;
    bool changed = false;
    for (size_t i = 0; i < oggPath.size();) {
        if (oggPath.compare(i, 4, ".ogg") == 0) {
            out += ".kls";
            i += 4;
            changed = true;
        } else {
            out += oggPath[i++];
        }
    }
    return changed ? out : std::string();
}

bool writeCompanion(const std::string& in, const std::string& out, Selection selection,
                    const std::vector<uint32_t>& list, std::string* error) {
    std::ifstream file(in, std::ios::binary);
    if (!file) {
        *error = "cannot read " + in;
        return false;
    }
    std::vector<uint8_t> ogg((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (ogg.size() > 0xFFFFFFFFull) {
        *error = in + " is 4 GiB or more";
        return false;
    }
    std::vector<OggPage> pages;
    if (!listPages(ogg, &pages, error)) {
        *error = in + ": " + *error;
        return false;
    }
    std::vector<uint32_t> chosen;
    if (selection == Selection::kDefault) {
        chosen = defaultSelection(pages);
    } else if (selection == Selection::kAll) {
        for (uint32_t i = 0; i < pages.size(); ++i) {
            chosen.push_back(i);
        }
    } else {
        // buildCompanion silently skips indices out of range, so a bad list is refused here, where
        // the page count can be reported.
        for (uint32_t i : list) {
            if (i >= pages.size()) {
                *error = in + " has " + std::to_string(pages.size()) + " pages, no page " + std::to_string(i);
                return false;
            }
        }
        chosen = list;
    }
    std::vector<uint8_t> bytes = buildCompanion(static_cast<uint32_t>(ogg.size()), pages, chosen);
    // Opening truncates the output, so it waits until reading, parsing and selection have
    // succeeded; an earlier failure leaves an existing file as it was.
    std::ofstream sink(out, std::ios::binary | std::ios::trunc);
    sink.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!sink.good()) {
        *error = "cannot write " + out;
        return false;
    }
    return true;
}

} // namespace kelvo::page_index
