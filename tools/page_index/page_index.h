#pragma once
// Writes the ".kls" companion of an Ogg file: it walks the file's pages with
// libogg and keeps the fixed headers and bodies of the chosen pages, in a
// complete search tree by page offset (breadth-first order, empty nodes
// 0xFFFFFFFF at the in-order end) and the Ogg file's length.

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::page_index {

struct OggPage {
    uint32_t offset = 0;      // in the Ogg file
    int64_t granule = -1;     // -1: no packet ends on the page
    uint32_t serial = 0;
    std::vector<uint8_t> header; // the 27 fixed bytes
    std::vector<uint8_t> body;   // segment table and payload
};

// Every page of the file in order; false (with a reason) when there is none
// or the bytes between pages are not pages.
bool listPages(const std::vector<uint8_t>& ogg, std::vector<OggPage>* pages, std::string* error);

// What a seekable open of the decoder reads: the pages of the first three
// packets of the first stream (the Vorbis headers), the pages after them up to
// and including the first with a granule position, and the last page.
std::vector<uint32_t> defaultSelection(const std::vector<OggPage>& pages);

// The companion of a file of oggLength bytes describing the given pages (by
// index into pages, any order, duplicates dropped).
std::vector<uint8_t> buildCompanion(uint32_t oggLength, const std::vector<OggPage>& pages,
                                    const std::vector<uint32_t>& selection);

// The companion's path beside an Ogg path (every ".ogg" becomes ".kls"), or ""
// when the path has no ".ogg".
std::string companionPath(const std::string& oggPath);

enum class Selection { kDefault, kAll, kList };

// Reads in, writes out. list holds page indices for Selection::kList.
bool writeCompanion(const std::string& in, const std::string& out, Selection selection,
                    const std::vector<uint32_t>& list, std::string* error);

} // namespace kelvo::page_index
