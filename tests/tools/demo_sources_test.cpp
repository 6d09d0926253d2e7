// The demo story's sources are text only, and its chunk holds exactly the
// scripts and what the writers wrote from those sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string readAll(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Well-formed UTF-8 without NUL bytes.
bool isText(const std::string& bytes) {
    // The index has no step in the loop header, because each pass moves on by a whole sequence of
    // one to four bytes.
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == 0) {
            return false;
        }
        // The lead byte's high bits tell how many continuation bytes follow. The value 4 marks a
        // byte that cannot lead, such as 0xff or a stray continuation byte.
        const size_t extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
        // The last continuation byte has to lie inside the string: a lone 0xc3 at index 0 gives 0
        // + 1 >= 1 and fails. For plain ASCII the limit is one higher, so the last character
        // passes.
        if (extra == 4 || i + extra >= bytes.size() + (extra == 0 ? 1 : 0)) {
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            // Continuation bytes have the top bits 10, so 0xa9 shifted right by 6 gives 2.
            if ((static_cast<unsigned char>(bytes[i + k]) >> 6) != 2) {
                return false;
            }
        }
        i += extra + 1;
    }
    return true;
}

// Names are relative to root with forward slashes and the prefix in front, so they compare with
// the names in the chunk listing. A missing root gives an empty set; the directory iterator would
// throw.
std::set<std::string> filesBelow(const fs::path& root, const std::string& prefix) {
    std::set<std::string> out;
    if (!fs::is_directory(root)) {
        return out;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            out.insert(prefix + entry.path().lexically_relative(root).generic_string());
        }
    }
    return out;
}

TEST(DemoSources, EveryFileIsText) {
    const fs::path root(KELVO_DEMO_SOURCES);
    ASSERT_TRUE(fs::is_directory(root));
    size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            ++count;
            EXPECT_TRUE(isText(readAll(entry.path()))) << entry.path();
        }
    }
    // Without a lower bound, a nearly empty directory would pass the loop above unnoticed.
    EXPECT_GT(count, 20u);
    EXPECT_TRUE(isText("plain, caf\xc3\xa9"));
    // The explicit length keeps the NUL and the b; built from the bare literal, the string would
    // end after the a.
    EXPECT_FALSE(isText(std::string("a\0b", 3)));
    EXPECT_FALSE(isText("\xc3"));
    EXPECT_FALSE(isText("\xff"));
}

TEST(DemoSources, TheChunkHoldsTheScriptsAndTheWritersFiles) {
    const fs::path build(KELVO_DEMO_BUILD);
    std::set<std::string> want = filesBelow(fs::path(KELVO_DEMO_SOURCES) / "story", "story/");
    const std::set<std::string> written = filesBelow(build / "gen" / "story", "story/");
    // A missing output directory yields an empty set, so the count is checked before the sets are
    // merged.
    EXPECT_GE(written.size(), 14u) << "programs, bundle, models, clip, particles, flipbook and sounds";
    want.insert(written.begin(), written.end());

    // The chunk writer's listing: "<name>\t<size>\t<archive id>" a file.
    std::istringstream listing(readAll(build / "chunks.txt"));
    std::set<std::string> packed;
    std::string line;
    while (std::getline(listing, line)) {
        if (!line.empty()) {
            // A line without a tab is kept whole, since find then returns npos.
            packed.insert(line.substr(0, line.find('\t')));
        }
    }
    // Comparing whole sets catches a stray packed file as well as a missing one, whatever the
    // listing's order.
    EXPECT_EQ(packed, want);
}

} // namespace
