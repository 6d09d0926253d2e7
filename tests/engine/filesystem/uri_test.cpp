/*
 * Checks how a text address is split, copied, stored in binary and turned into a record. A Uri is
 * cut at the first ':' into scheme and rest, and the rest at its first '#' into a fragment, while
 * the hash covers the whole text. UriManager finds records by that hash and gives each a file path
 * made from scheme and rest. BytesStream supplies bytes to the binary reader and collects its
 * error reports. The malformed cases patch fixed byte positions of a good record, so they depend
 * on the layout that the round-trip test spells out.
 */
#include "engine/filesystem/uri.h"

#include "engine/core/hash.h"
#include "engine/filesystem/stream.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using test::LogCapture;

// Reads from a byte string and keeps every report its read hook receives.
class BytesStream : public Stream {
public:
    explicit BytesStream(std::string bytes) : m_bytes(std::move(bytes)) {}

    u32 read(void* dest, u32 size, u32 count) override {
        u64 left = m_bytes.size() - m_at;
        // Multiplied in 64 bits, clipped to what is left, then rounded down to whole items; size
        // must not be 0. With 7 bytes left, three items of 4 become 12, then 7, then 4 bytes, and
        // the result is 1.
        u64 n = static_cast<u64>(size) * count;
        n = (n < left ? n : left) / size * size;
        std::memcpy(dest, m_bytes.data() + m_at, n);
        m_at += n;
        return static_cast<u32>(n / size);
    }
    u32 write(const void* src, u32 size, u32 count) override {
        // Writing appends at the end and leaves the read position alone.
        m_bytes.append(static_cast<const char*>(src), static_cast<size_t>(size) * count);
        return count;
    }
    void onReadError(u64 report) override {
        reports.push_back(report);
        // This hook replaces the inherited one, so it has to set the error mark that hasError
        // shows.
        m_error = 1;
    }
    void onWriteError(u64) override { m_error = 1; }

    const std::string& bytes() const { return m_bytes; }
    size_t consumed() const { return m_at; }
    std::vector<u64> reports;

private:
    std::string m_bytes;
    size_t m_at = 0;
};

std::string binaryForm(const Uri& uri) {
    BytesStream out("");
    uri.write(out);
    return out.bytes();
}

void expectSameUri(const Uri& a, const Uri& b) {
    EXPECT_EQ(a.valid(), b.valid());
    EXPECT_STREQ(a.text(), b.text());
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_EQ(a.schemeKind(), b.schemeKind());
    EXPECT_EQ(a.length(), b.length());
    EXPECT_EQ(a.bufferSize(), b.bufferSize());
    // Whether each part is null is compared first; the texts are compared only where both exist.
    // Scheme and rest are set or null together, so one test serves both.
    EXPECT_EQ(a.scheme() == nullptr, b.scheme() == nullptr);
    EXPECT_EQ(a.rest() == nullptr, b.rest() == nullptr);
    EXPECT_EQ(a.fragment() == nullptr, b.fragment() == nullptr);
    if (a.scheme() != nullptr && b.scheme() != nullptr) {
        EXPECT_STREQ(a.scheme(), b.scheme());
        EXPECT_STREQ(a.rest(), b.rest());
    }
    if (a.fragment() != nullptr && b.fragment() != nullptr) {
        EXPECT_STREQ(a.fragment(), b.fragment());
    }
}

class UriTest : public ::testing::Test {
protected:
    // Declared before the manager, so it captures from before the manager is built until after it
    // is destroyed.
    LogCapture m_log;
    UriManager m_manager;
};

TEST_F(UriTest, ParsesSchemeRestFragmentKindAndRecordPath) {
    // kind is 0 for file, 1 for http, 2 for https, 3 for "*" and 4 for anything else or no scheme,
    // whatever the letter case. path joins scheme and rest with a slash, keeps their case and
    // drops the fragment.
    struct Case {
        const char* text;
        u32 valid;
        const char* scheme; // null: none
        const char* rest;
        const char* fragment;
        u32 kind;
        const char* path;
    };
    // A '#' starts a fragment only behind the ':'. So "a#b:c" has the scheme "a#b" and no
    // fragment, while "x:y#z#w" is cut at its first '#' and keeps "z#w" whole.
    const Case cases[] = {
        {"common:shaders/ui/lines.shd", 1, "common", "shaders/ui/lines.shd", nullptr, 4, "common/shaders/ui/lines.shd"},
        {"common:materials/sky.mat#night", 1, "common", "materials/sky.mat", "night", 4, "common/materials/sky.mat"},
        {"x:y#z#w", 1, "x", "y", "z#w", 4, "x/y"},
        {"a#b:c", 1, "a#b", "c", nullptr, 4, "a#b/c"},
        {"HTTPS:x", 1, "HTTPS", "x", nullptr, 2, "HTTPS/x"},
        {"http:x", 1, "http", "x", nullptr, 1, "http/x"},
        {"FILE:x", 1, "FILE", "x", nullptr, 0, "FILE/x"},
        {"*:x", 1, "*", "x", nullptr, 3, "*/x"},
        {"ftp:x", 1, "ftp", "x", nullptr, 4, "ftp/x"},
        {"story:", 1, "story", "", nullptr, 4, "story/"},
        // No ':' is no address, and so no file; neither are paths that would
        // leave the story's root.
        {"noscheme/file.txt", 0, nullptr, nullptr, nullptr, 4, ""},
        {":x", 1, "", "x", nullptr, 4, ""},
        {"common:../x", 1, "common", "../x", nullptr, 4, ""},
        {"..:x", 1, "..", "x", nullptr, 4, ""},
        {"common:a/../../b", 1, "common", "a/../../b", nullptr, 4, ""},
        {"c:\\..\\x", 1, "c", "\\..\\x", nullptr, 4, ""},
        {"common:/etc/passwd", 1, "common", "/etc/passwd", nullptr, 4, "common//etc/passwd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Uri uri(c.text);
        EXPECT_EQ(uri.valid(), c.valid);
        // The parts end in zero bytes, yet the full text stays available, because the buffer holds
        // a split copy and a whole one.
        EXPECT_STREQ(uri.text(), c.text);
        EXPECT_EQ(uri.hash(), fnv1aHash(c.text)); // fragment included
        EXPECT_EQ(uri.schemeKind(), c.kind);
        if (c.scheme == nullptr) {
            EXPECT_EQ(uri.scheme(), nullptr);
            EXPECT_EQ(uri.rest(), nullptr);
        } else {
            ASSERT_NE(uri.scheme(), nullptr);
            EXPECT_STREQ(uri.scheme(), c.scheme);
            EXPECT_STREQ(uri.rest(), c.rest);
        }
        if (c.fragment == nullptr) {
            EXPECT_EQ(uri.fragment(), nullptr);
        } else {
            ASSERT_NE(uri.fragment(), nullptr);
            EXPECT_STREQ(uri.fragment(), c.fragment);
        }
        UriRecord* record = m_manager.registerOrFind(uri);
        ASSERT_NE(record, nullptr);
        EXPECT_STREQ(record->path.text(), c.path);
        EXPECT_STREQ(record->uri.text(), c.text);
    }
    // Six rows expect an empty path but only five are reported: without a ':' there is no address
    // to refuse. ":x" is among the five, for its path would begin with the slash.
    EXPECT_EQ(m_log.countContaining("outside the story"), 5u);
}

TEST_F(UriTest, TheEmptyAddressAndExplicitLengths) {
    // Four ways to the same empty state, in which the hash is plainly 0 and no buffer exists. A
    // failed binary read must end in this state too.
    for (const Uri& uri : {Uri(), Uri(""), Uri(nullptr), Uri("", 0)}) {
        EXPECT_EQ(uri.valid(), 0u);
        EXPECT_EQ(uri.hash(), 0u);
        EXPECT_EQ(uri.schemeKind(), 4u);
        EXPECT_EQ(uri.bufferSize(), 0u);
        EXPECT_STREQ(uri.text(), "");
        EXPECT_TRUE(uri.isEmpty());
    }
    EXPECT_STREQ(m_manager.registerOrFind(Uri())->path.text(), "");

    // A length takes a prefix; the text ends at a zero byte in any case.
    Uri prefix("common:abc.def/more", 14);
    // "common:" and "abc.def" are 7 characters each, so 14 stops before the slash.
    EXPECT_STREQ(prefix.text(), "common:abc.def");
    EXPECT_STREQ(prefix.rest(), "abc.def");
    // The 7 bytes hold a zero at index 4, and the text ends there despite the longer length.
    Uri cut("ab:c\0de", 7);
    EXPECT_EQ(cut.length(), 4u);
    EXPECT_EQ(cut.hash(), fnv1aHash("ab:c"));
}

TEST_F(UriTest, ShortAddressesUseTheInlineBufferLongerOnesTheHeap) {
    // 7 + 119 = 126 characters. Two copies with their zero bytes take 2 * 127 = 254 bytes, which
    // still fit inline; one character more needs 256 and goes to the heap.
    std::string text126 = "common:" + std::string(119, 'a');
    std::string text127 = text126 + "b";
    Uri inlined(text126.c_str());
    Uri heap(text127.c_str());
    EXPECT_EQ(inlined.bufferSize(), 254u);
    EXPECT_TRUE(inlined.usesInlineBuffer());
    EXPECT_EQ(heap.bufferSize(), 256u);
    EXPECT_FALSE(heap.usesInlineBuffer());
    EXPECT_STREQ(heap.text(), text127.c_str());
}

TEST_F(UriTest, CopiesOwnTheirTextAndSurviveSelfAssignment) {
    std::string longText = "common:" + std::string(300, 'x') + "#frag";
    for (const char* text : {"common:a/b.shd#p", longText.c_str(), "plain", ""}) {
        SCOPED_TRACE(text);
        Uri original(text);
        Uri copy(original);
        expectSameUri(copy, original);
        Uri assigned("other:thing");
        assigned = original;
        expectSameUri(assigned, original);
        // Self-assignment through a reference. An assignment that released its buffer before
        // copying would lose the text here.
        Uri& alias = assigned;
        assigned = alias;
        expectSameUri(assigned, original);
        if (copy.scheme() != nullptr) {
            // The parts are pointers into the buffer. A copy that took over the pointers would be
            // left dangling once the original is gone.
            EXPECT_NE(copy.scheme(), original.scheme()); // its own buffer
        }
        // The copies outlive the original.
        Uri* temporary = new Uri(text);
        Uri survivor(*temporary);
        delete temporary;
        expectSameUri(survivor, original);
    }
}

TEST_F(UriTest, TheBinaryFormRoundTrips) {
    std::string longText = "story:" + std::string(4089, 'q'); // 4095 characters, the largest stored
    for (const char* text : {"common:shaders/ui/lines.shd", "common:m.mat#pass1", "", "no-colon", "*:x#",
                             longText.c_str()}) {
        SCOPED_TRACE(std::string(text).substr(0, 40));
        Uri uri(text);
        std::string bytes = binaryForm(uri);
        // 17 bytes stand before the buffer (a flag byte, then hash, bufferSize, length and kind of
        // 4 bytes each) and 12 behind it (three offsets).
        EXPECT_EQ(bytes.size(), 29u + uri.bufferSize());
        // The tail shows that reading stops exactly at the end of the record, so that records can
        // follow one another in a stream.
        BytesStream in(bytes + "tail");
        Uri back("junk:before");
        EXPECT_TRUE(back.read(in));
        EXPECT_TRUE(in.reports.empty());
        EXPECT_EQ(in.consumed(), bytes.size());
        expectSameUri(back, uri);
        EXPECT_EQ(binaryForm(back), bytes);
    }
    // The layout of one record, field by field.
    std::string bytes = binaryForm(Uri("ab:c#d"));
    // "ab:c#d" has 6 characters, so the buffer takes 2 * 7 = 14 bytes: the split copy, then the
    // whole one. Scheme, rest and fragment start at 0, 3 and 5. The literal is broken before "ab"
    // because a hex escape would otherwise take in those letters.
    const char expected[] = "\x01"
                            "\x00\x00\x00\x00" // hash, patched below
                            "\x0e\x00\x00\x00" "\x06\x00\x00\x00" "\x04\x00\x00\x00"
                            "ab\0c\0d\0ab:c#d\0"
                            "\x00\x00\x00\x00" "\x03\x00\x00\x00" "\x05\x00\x00\x00";
    // The text contains zero bytes, so its length is given explicitly, less the literal's own
    // closing zero.
    std::string want(expected, sizeof expected - 1);
    u32 hash = fnv1aHash("ab:c#d");
    std::memcpy(&want[1], &hash, 4);
    EXPECT_EQ(bytes, want);
}

// Every field of a stored record is story content: anything but exactly what
// writing its text gives reads as the empty address and reports 0.
TEST_F(UriTest, MalformedBinaryFormsReadAsEmptyAndAreReported) {
    const std::string good = binaryForm(Uri("common:a.shd#p")); // length 14, bufferSize 30
    // Works on a fresh copy each time, so a row carries no damage but its own. The numbers stand
    // at 1 (hash), 5 (bufferSize), 9 (length) and 13 (kind).
    auto patched32 = [&](size_t at, u32 value) {
        std::string b = good;
        std::memcpy(&b[at], &value, 4);
        return b;
    };
    auto patchedByte = [&](size_t at, char value) {
        std::string b = good;
        b[at] = value;
        return b;
    };
    const size_t buffer = 17;
    // The offsets begin at byte 47; in the good record they are 0, 7 and 13 for scheme, rest and
    // fragment.
    const size_t offsets = buffer + 30;
    // 4096 characters need 2 * 4097 = 8194 bytes, just above the limit of 8192.
    std::string oversized = binaryForm(Uri(("story:" + std::string(4090, 'q')).c_str())); // 4096 characters
    std::string emptyValid = binaryForm(Uri(""));
    emptyValid[0] = 1;
    std::string emptyOffset = binaryForm(Uri(""));
    // An empty record has no buffer, so its offsets start at byte 17, and byte 20 is the top byte
    // of the scheme offset.
    emptyOffset[20] = 1;

    struct Case {
        const char* what;
        std::string bytes;
    };
    // For a text of length 0 the usual rule would give a buffer of 2 bytes, yet the empty address
    // is stored with none, so a record that carries those 2 bytes is refused as well.
    const Case cases[] = {
        {"huge bufferSize", patched32(5, 0xFFFFFFF0u)},
        {"bufferSize not twice length + 1", patched32(5, 28)},
        {"length not matching", patched32(9, 13)},
        {"zero bufferSize with a length", patched32(5, 0)},
        {"record above 8192 bytes", oversized},
        {"first copy unterminated", patchedByte(buffer + 14, 'x')},
        {"whole copy unterminated", patchedByte(buffer + 29, 'x')},
        {"zero inside the whole copy", patchedByte(buffer + 15 + 3, 0)},
        {"split copy unlike the whole", patchedByte(buffer + 2, 'X')},
        {"split copy not split", patchedByte(buffer + 6, ':')},
        {"valid flag 2", patchedByte(0, 2)},
        {"valid flag 0", patchedByte(0, 0)},
        {"wrong hash", patched32(1, 0x12345678u)},
        {"wrong kind", patched32(13, 2)},
        {"scheme offset 1", patched32(offsets, 1)},
        {"rest offset past the buffer", patched32(offsets + 4, 9999)},
        {"rest offset off by one", patched32(offsets + 4, 8)},
        {"fragment missing", patched32(offsets + 8, 0)},
        {"fragment offset past the buffer", patched32(offsets + 8, 0xFFFFFFFFu)},
        {"empty address marked valid", emptyValid},
        {"empty text with a buffer", std::string("\0\0\0\0\0\x02\0\0\0\0\0\0\0\x04\0\0\0\0\0" "\0\0\0\0\0\0\0\0\0\0\0", 31)},
        {"empty address with an offset", emptyOffset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BytesStream in(c.bytes);
        // Starts out filled, so the checks below prove that a failed read clears the old address.
        Uri uri("before:text");
        EXPECT_FALSE(uri.read(in));
        EXPECT_TRUE(uri.isEmpty());
        EXPECT_EQ(uri.valid(), 0u);
        EXPECT_EQ(uri.hash(), 0u);
        EXPECT_EQ(uri.scheme(), nullptr);
        EXPECT_EQ(uri.rest(), nullptr);
        EXPECT_EQ(uri.fragment(), nullptr);
        EXPECT_STREQ(uri.text(), "");
        ASSERT_EQ(in.reports.size(), 1u);
        // 0 marks a complete but malformed record. A short read cannot report 0, since the count
        // it asked for is in the low half.
        EXPECT_EQ(in.reports[0], 0u);
        EXPECT_TRUE(in.hasError());
    }

    // A record cut short is reported by its counts instead.
    for (size_t keep : {size_t{0}, size_t{3}, buffer + 10, good.size() - 1}) {
        SCOPED_TRACE(keep);
        BytesStream in(good.substr(0, keep));
        Uri uri("before:text");
        EXPECT_FALSE(uri.read(in));
        EXPECT_TRUE(uri.isEmpty());
        ASSERT_EQ(in.reports.size(), 1u);
        EXPECT_NE(in.reports[0], 0u);
    }
}

TEST_F(UriTest, AddressesThatHashAlikeShareTheFirstRecord) {
    // Both hash to 0xf233c3ad.
    Uri first("common:t366cf.bin");
    Uri second("common:ta1828.bin");
    ASSERT_EQ(first.hash(), second.hash());
    UriRecord* a = m_manager.registerOrFind(first);
    UriRecord* b = m_manager.registerOrFind(second);
    // Records are found by hash alone and the texts are not compared, so the second address is
    // answered with the record, text and path of the first.
    EXPECT_EQ(a, b);
    EXPECT_STREQ(b->uri.text(), "common:t366cf.bin");
    EXPECT_STREQ(b->path.text(), "common/t366cf.bin");
    EXPECT_EQ(m_manager.recordCount(), 1u);

    // The cast picks the pointer overload, where null gives null and adds no record.
    EXPECT_EQ(m_manager.registerOrFind(static_cast<const Uri*>(nullptr)), nullptr);
    EXPECT_EQ(m_manager.registerOrFind(&second), a);
    Uri third("common:x");
    UriRecord* other = m_manager.registerOrFind(&third);
    EXPECT_NE(other, a);
    EXPECT_EQ(m_manager.recordCount(), 2u);
    m_manager.clear();
    EXPECT_EQ(m_manager.recordCount(), 0u);
    // After clear the order of registration starts afresh, so the address that had to share now
    // gets a record with its own text.
    EXPECT_STREQ(m_manager.registerOrFind(second)->uri.text(), "common:ta1828.bin");
}

TEST(UriManagerService, IsAServiceCreatedOnFirstUse) {
    // Begins without services, so the first getUriManager call below has to create one.
    ServiceRegistry::destroyAll();
    const TypeRecord* type = UriManager::typeRecord();
    EXPECT_STREQ(type->name(), "UriManager");
    EXPECT_EQ(type->parent(), IService::typeRecord());
    UriManager* manager = getUriManager();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(getUriManager(), manager);
    EXPECT_EQ(manager->getType(), type);
    EXPECT_TRUE(manager->start());
    manager->update();
    EXPECT_TRUE(manager->stop());
    // The manager still registers addresses after stop.
    EXPECT_NE(manager->registerOrFind(Uri("common:a")), nullptr);
    ServiceRegistry::init();
    ServiceRegistry::destroyAll(); // deletes the manager with its records
}

} // namespace
} // namespace kelvo
