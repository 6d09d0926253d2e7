// The ".kls" companion: its virtual stream over hand-built pages, the tree
// with empty nodes, and the writer's companions opening the decoder as a
// direct open does without touching the Ogg file; damaged companions are
// ignored and the file opens directly; a companion that would have the
// decoder scan gigabytes of its zeros fails the open quickly.

#include "engine/audio/audio_context.h"
#include "engine/audio/kls_file.h"
#include "engine/audio/vorbis_stream_source.h"
#include "engine/filesystem/uri.h"
#include "page_index/page_index.h"
#include "support/log_capture.h"
#include "support/sound_files.h"

#include "../filesystem/fake_filesystem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace kelvo;
using namespace kelvo::test;
namespace pi = kelvo::page_index;

namespace {

// Checks the companion format at two levels. The first tests build companions from made-up pages
// and read them through the seek, read and tell callbacks, comparing every byte with a stream laid
// out here. The later ones put Ogg files and companions side by side in a file system that counts
// reads, then run probe, open, seek and decode as the engine does. The read counts tell which of
// the two files was used, and the decoded PCM is compared with a separate decode. The last tests
// cover the writer's page choice and a companion with a huge claimed length.
struct KlsDeleter {
    void operator()(KlsFile* k) const { delete k; }
};
using KlsPtr = std::unique_ptr<KlsFile, KlsDeleter>;

// Gives null when parse() refuses the bytes, so a test must check the pointer before using it.
KlsPtr parse(const std::vector<u8>& bytes) { return KlsPtr(KlsFile::parse(bytes.data(), bytes.size())); }

// Pages at the given offsets with distinct header and body bytes.
std::vector<pi::OggPage> pagesAt(const std::vector<std::pair<u32, u32>>& offsetAndBody) {
    std::vector<pi::OggPage> pages;
    // The value goes on rising from page to page, so bytes taken from a wrong place differ from
    // those expected. It is a u8: the 258 bytes of the five-page test run past 255 to 0 and start
    // again.
    u8 fill = 1;
    for (auto [offset, body] : offsetAndBody) {
        pi::OggPage p;
        p.offset = offset;
        // 27 bytes are the fixed part of an Ogg page header; the segment table that follows it
        // counts as part of the body here.
        for (u32 i = 0; i < 27; ++i) {
            p.header.push_back(fill++);
        }
        for (u32 i = 0; i < body; ++i) {
            p.body.push_back(fill++);
        }
        pages.push_back(p);
    }
    return pages;
}

// What the virtual stream must read: the pages in place, zeros elsewhere.
std::vector<u8> virtualStream(u32 length, const std::vector<pi::OggPage>& pages) {
    // Every page must end within length, since the copies below are not bounded. The tightest
    // layout used ends at 900 + 27 + 70 = 997 of 1000.
    std::vector<u8> out(length, 0);
    for (const pi::OggPage& p : pages) {
        std::memcpy(out.data() + p.offset, p.header.data(), 27);
        std::memcpy(out.data() + p.offset + 27, p.body.data(), p.body.size());
    }
    return out;
}

std::vector<u32> everyPage(size_t n) {
    std::vector<u32> all;
    for (u32 i = 0; i < n; ++i) {
        all.push_back(i);
    }
    return all;
}

TEST(KlsFileTest, TheVirtualStreamHoldsThePagesAndZerosUpToTheOggLength) {
    const u32 kLength = 300;
    std::vector<pi::OggPage> pages = pagesAt({{0, 10}, {100, 5}, {200, 20}});
    // The pages are chosen out of order on purpose: reading must go by offset, whatever the order
    // of the selection.
    KlsPtr k = parse(pi::buildCompanion(kLength, pages, {2, 0, 1}));
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->oggLength(), kLength);
    EXPECT_EQ(k->entryCount(), 3u);
    const std::vector<u8> expect = virtualStream(kLength, pages);

    struct Read {
        const char* what;
        i64 pos;
        u32 size, count;
        size_t items;
        u32 bytes; // delivered
    };
    // Like fread, the result counts whole items. From 240 a request of 20 items of 4 bytes finds
    // only 60 bytes before the length of 300, so 15 items come back. From 110 the read crosses the
    // header's end at 127, the body's end at 132 and the next page's start at 200.
    const Read reads[] = {
        {"from mid-header: rest of the header, the body, the gap, the next page", 110, 1, 100, 100, 100},
        {"a gap between pages", 150, 1, 40, 40, 40},
        {"past the last page: zeros to the length, fewer items", 240, 4, 20, 15, 60},
        {"at the length", 300, 2, 8, 0, 0},
        {"the whole stream at once", 0, 1, 300, 300, 300},
    };
    for (const Read& r : reads) {
        ASSERT_EQ(KlsFile::klsSeek(k.get(), r.pos, 0), 0) << r.what;
        // The fill value shows what the read leaves alone: bytes past the delivered ones must be
        // zeroed, so even the read at the length, which returns 0 items, clears its 16 bytes.
        std::vector<u8> got(static_cast<size_t>(r.size) * r.count, 0xEE);
        EXPECT_EQ(KlsFile::klsRead(got.data(), r.size, r.count, k.get()), r.items) << r.what;
        EXPECT_EQ(KlsFile::klsTell(k.get()), r.pos + r.bytes) << r.what;
        for (u32 i = 0; i < got.size(); ++i) {
            u8 want = i < r.bytes ? expect[r.pos + i] : 0;
            ASSERT_EQ(got[i], want) << r.what << " @" << i;
        }
    }

    // Every start and many lengths against the layout.
    for (u32 pos = 0; pos <= kLength; pos += 3) {
        // 26, 27 and 28 end just before, at and just after a page header when a read starts at the
        // page; 299 covers nearly the whole stream.
        for (u32 n : {1u, 2u, 26u, 27u, 28u, 64u, 299u}) {
            KlsFile::klsSeek(k.get(), pos, 0);
            std::vector<u8> got(n);
            size_t items = KlsFile::klsRead(got.data(), 1, n, k.get());
            ASSERT_EQ(items, std::min<u32>(n, kLength - pos));
            ASSERT_EQ(std::memcmp(got.data(), expect.data() + pos, items), 0) << pos << "+" << n;
        }
    }

    struct Seek {
        i64 offset;
        int whence;
        long tell;
    };
    KlsFile::klsSeek(k.get(), 50, 0);
    // The seeks run in sequence, each from where the last one ended: 290 plus 5 gives 295, 1000 is
    // held at the length of 300, and the unknown whence 9 returns 0 but leaves the position at 7.
    const Seek seeks[] = {{0, 2, 300}, {-10, 2, 290}, {5, 1, 295}, {1000, 0, 300}, {7, 0, 7}, {3, 9, 7}};
    for (const Seek& s : seeks) {
        EXPECT_EQ(KlsFile::klsSeek(k.get(), s.offset, s.whence), 0);
        EXPECT_EQ(KlsFile::klsTell(k.get()), s.tell) << s.offset << "," << s.whence;
    }
    // 7 - 8 would be -1. Unlike a seek past the end, this one fails and the position stays at 7.
    EXPECT_EQ(KlsFile::klsSeek(k.get(), -8, 1), -1) << "before the start is refused";
    EXPECT_EQ(KlsFile::klsTell(k.get()), 7);
    EXPECT_EQ(KlsFile::klsClose(k.get()), 0);
}

TEST(KlsFileTest, FivePagesFillASevenNodeTreeAndEveryPageIsRead) {
    const u32 kLength = 1000;
    std::vector<pi::OggPage> pages = pagesAt({{0, 3}, {100, 40}, {300, 1}, {500, 9}, {900, 70}});
    KlsPtr k = parse(pi::buildCompanion(kLength, pages, everyPage(5)));
    ASSERT_NE(k, nullptr);
    // The tree is filled up to the next size of the form 2^n - 1, so five pages take seven nodes,
    // two of them empty.
    ASSERT_EQ(k->entryCount(), 7u);
    // In order the nodes are 3 1 4 0 5 2 6: the pages, then the padding.
    const u32 expectOffsets[7] = {500, 100, KlsFile::kEmptyNode, 0, 300, 900, KlsFile::kEmptyNode};
    // Node i has its children at 2i + 1 and 2i + 2. Node 2 is empty while its left child, node 5,
    // holds the page at 900, so a search must pass through an empty node instead of stopping
    // there.
    for (u32 i = 0; i < 7; ++i) {
        EXPECT_EQ(k->entry(i).pageOffset, expectOffsets[i]) << "node " << i;
    }
    const std::vector<u8> expect = virtualStream(kLength, pages);
    // The last page sits below an empty right child of the root.
    for (u32 pos : {0u, 480u, 600u, 899u, 950u}) {
        // The starts include gaps (480 and 600), the byte just before the last page (899) and the
        // inside of its body (950, in 927 to 997).
        KlsFile::klsSeek(k.get(), pos, 0);
        std::vector<u8> got(kLength - pos);
        ASSERT_EQ(KlsFile::klsRead(got.data(), 1, got.size(), k.get()), got.size());
        EXPECT_EQ(std::memcmp(got.data(), expect.data() + pos, got.size()), 0) << pos;
    }
}

// A file system that counts reads per path.
class CountingFiles : public FakeFileSystem {
public:
    // Counts calls, not bytes. Looking up a path that was never read adds it with 0, so tests can
    // ask for any path.
    std::map<std::string, int> reads;
    // read() gets only a handle, so open() notes the path behind each one. A handle number given
    // out again simply takes the new path.
    std::map<u64, std::string> paths;
    u64 open(const char* path, const char* mode) override {
        u64 h = FakeFileSystem::open(path, mode);
        if (h != 0) {
            paths[h] = path;
        }
        return h;
    }
    i32 read(void* dest, u32 size, u32 count, u64 handle) override {
        ++reads[paths[handle]];
        return FakeFileSystem::read(dest, size, count, handle);
    }
};

class KlsOpenTest : public ::testing::Test {
protected:
    // The source open over files, then the decoder's PCM from a frame.
    struct Opened {
        AudioFileInfo info;
        u32 openCode = 0;
        int oggReadsBeforeOpen = -1;
        std::vector<u8> pcm;
    };
    // Runs the same steps as playing a sound: probe, open, seek, decode to the end. Each failure
    // returns early with the fields filled so far. After a failed probe formatCode is 0, openCode
    // is still 0 and oggReadsBeforeOpen is still -1, so a test for failure must look at
    // formatCode.
    Opened open(CountingFiles& fs, const char* path, u32 fromFrame = 0) {
        Opened o;
        AudioContext context;
        context.fileSystem = &fs;
        Uri uri((std::string("FILE:") + path).c_str());
        // The counts start again here, so a test that opens twice over one file system sees only
        // the reads of the latest open.
        fs.reads.clear();
        o.info = probeOggVorbis(uri, &fs);
        if (o.info.formatCode == 0) {
            return o;
        }
        VorbisStreamSource source(&context);
        // A copy is changed for the source, so that o.info keeps what the probe found.
        AudioFileInfo info = o.info;
        info.rateRatio = 1.0f;
        info.decodeRingBytes = 0;
        o.openCode = source.openFile(info, uri);
        // Taken before the seek and the decoding, which need the audio pages of the Ogg file even
        // when a companion served the open.
        o.oggReadsBeforeOpen = fs.reads[path];
        if (o.openCode != 0 || source.seekDecoder(fromFrame) != 0) {
            return o;
        }
        std::vector<u8> block(1000 * info.bytesPerFrame);
        for (;;) {
            u32 frames = 0;
            u32 r = source.decode(1000, block.data(), &frames);
            // The block is kept before the result is looked at, because the call that reports the
            // end may also have delivered frames.
            o.pcm.insert(o.pcm.end(), block.begin(), block.begin() + frames * info.bytesPerFrame);
            if (r != 0) {
                break;
            }
        }
        source.close();
        return o;
    }

    // Compares only the leading bytes, as many as the reference has. The size test must come
    // first, since std::equal reads that many bytes from got without checking its end.
    static bool samePcm(const std::vector<u8>& got, const VorbisPcm& own) {
        // The source pads its last request with zeros.
        return got.size() >= own.bytes.size() && std::equal(own.bytes.begin(), own.bytes.end(), got.begin());
    }
};

TEST_F(KlsOpenTest, AWriterMadeCompanionOpensAsADirectOpenWithoutReadingTheOgg) {
    struct Case {
        const char* ogg;
        const char* kls;
    };
    const Case cases[] = {{"kls/stereo48.ogg", "kls/stereo48.kls"},
                          {"kls/stereo48-long.ogg", "kls/stereo48-long.kls"},
                          {"kls/mono48.ogg", "kls/mono48.kls"},
                          {"kls/stereo44.ogg", "kls/stereo44.kls"},
                          {"kls/stereo48.ogg", "kls/stereo48-all.kls"}};
    for (const Case& c : cases) {
        const std::string ogg = readWhole(soundFixture(c.ogg));
        const std::string kls = readWhole(soundFixture(c.kls));
        // Fixtures that were not generated fail here with a hint, instead of as a puzzling open
        // error further down.
        ASSERT_EQ(ogg.compare(0, 4, "OggS"), 0) << c.ogg << ": run the sound_fixtures test first";
        ASSERT_EQ(kls.compare(0, 4, std::string("KLS\0", 4)), 0) << c.kls;
        const VorbisPcm own = decodeWithTremor(soundFixture(c.ogg));
        const VorbisPcm ownLate = decodeWithTremor(soundFixture(c.ogg), 12345);

        // The same Ogg file without a companion beside it gives the baseline: its open must read
        // the file, or a count of 0 in the paired case would prove nothing.
        CountingFiles plain;
        plain.files["s/a.ogg"] = ogg;
        Opened direct = open(plain, "s/a.ogg");
        ASSERT_EQ(direct.openCode, 0u) << c.ogg;
        EXPECT_GT(direct.oggReadsBeforeOpen, 0) << "a direct open reads the file";

        CountingFiles paired;
        paired.files["s/a.ogg"] = ogg;
        paired.files["s/a.kls"] = kls;
        Opened viaCompanion = open(paired, "s/a.ogg");
        ASSERT_EQ(viaCompanion.openCode, 0u) << c.kls;
        EXPECT_EQ(viaCompanion.oggReadsBeforeOpen, 0) << c.kls << ": the Ogg file is not read before the open";
        EXPECT_GT(paired.reads["s/a.kls"], 0);
        EXPECT_EQ(viaCompanion.info.channels, own.channels) << c.kls;
        EXPECT_EQ(viaCompanion.info.sampleRate, static_cast<f32>(own.rate)) << c.kls;
        EXPECT_EQ(viaCompanion.info.frameCount, static_cast<u32>(own.frames)) << c.kls;
        EXPECT_EQ(viaCompanion.info.frameCount, direct.info.frameCount) << c.kls;
        // The probe never touched the Ogg file, so this size can only come from the length stored
        // in the companion.
        EXPECT_EQ(viaCompanion.info.dataSize, ogg.size()) << "the companion's Ogg length";
        EXPECT_TRUE(samePcm(viaCompanion.pcm, own)) << c.kls << ": after pass-through and a seek to 0";
        EXPECT_TRUE(samePcm(open(paired, "s/a.ogg", 12345).pcm, ownLate)) << c.kls << ": from frame 12345";
    }
}

TEST_F(KlsOpenTest, ACapitalOggExtensionLooksForNoCompanion) {
    // A ".kls" of another file beside it would give one channel if used.
    CountingFiles fs;
    fs.files["s/a.OGG"] = readWhole(soundFixture("stereo48.ogg"));
    fs.files["s/a.kls"] = readWhole(soundFixture("kls/mono48.kls"));
    // An empty entry would make the check for 0 reads below pass for the wrong reason.
    ASSERT_FALSE(fs.files["s/a.kls"].empty());
    Opened o = open(fs, "s/a.OGG");
    ASSERT_EQ(o.openCode, 0u);
    EXPECT_EQ(o.info.channels, 2u);
    EXPECT_EQ(fs.reads["s/a.kls"], 0);
    EXPECT_TRUE(samePcm(o.pcm, decodeWithTremor(soundFixture("stereo48.ogg"))));
}

// Overwrites four bytes in place, low byte first. The string must already reach at + 4, as there
// is no bounds check.
void putU32(std::string* s, size_t at, u32 v) {
    for (int i = 0; i < 4; ++i) {
        (*s)[at + i] = static_cast<char>(v >> (8 * i));
    }
}

TEST_F(KlsOpenTest, ADamagedCompanionIsIgnoredAndTheOggOpensDirectly) {
    const std::string ogg = readWhole(soundFixture("kls/stereo48.ogg"));
    const std::string good = readWhole(soundFixture("kls/stereo48.kls"));
    // 24 bytes of header and one 40-byte entry must be there, because the patches reach into the
    // first entry at 24 + 4 and 24 + 8.
    ASSERT_GE(good.size(), 24u + 40u);
    const VorbisPcm own = decodeWithTremor(soundFixture("kls/stereo48.ogg"));
    auto readU32 = [&](size_t at) {
        u32 v = 0;
        std::memcpy(&v, good.data() + at, 4);
        return v;
    };
    const u32 dataOffset = readU32(16), dataEnd = readU32(20);
    struct Patch {
        const char* what;
        size_t at; // 0: cut the file instead
        u32 value;
    };
    // Each row breaks one field and leaves the others valid, so a refusal can be put down to that
    // field. Body offsets count from the start of the data: dataEnd - dataOffset therefore starts
    // a body exactly at the end, one byte too far for any content.
    const Patch patches[] = {
        {"table offset 25", 12, 25},
        {"data offset inside an entry", 16, dataOffset - 1},
        {"data offset before the table", 16, 20},
        {"data end before the data", 20, dataOffset - 40},
        {"data end past the file", 20, static_cast<u32>(good.size()) + 1},
        {"data end far past the file", 20, 0xFFFFFFF0u},
        {"a negative body offset", 24 + 4, 0x80000000u},
        {"a body past the data", 24 + 4, dataEnd - dataOffset},
        {"a body length past the data", 24 + 8, 0xFFFFFFF0u},
        {"the file cut short", 0, static_cast<u32>(good.size() / 2)},
    };
    for (const Patch& p : patches) {
        std::string bad = good;
        if (p.at == 0) {
            bad.resize(p.value);
        } else {
            putU32(&bad, p.at, p.value);
        }
        // The same bytes go through the parser alone and then through a full open, which shows
        // both that they are refused and that the refusal does not reach the caller as an error.
        EXPECT_EQ(KlsFile::parse(reinterpret_cast<const u8*>(bad.data()), bad.size()), nullptr) << p.what;
        CountingFiles fs;
        fs.files["s/a.ogg"] = ogg;
        fs.files["s/a.kls"] = bad;
        Opened o = open(fs, "s/a.ogg");
        ASSERT_EQ(o.openCode, 0u) << p.what;
        EXPECT_GT(o.oggReadsBeforeOpen, 0) << p.what << ": opened directly";
        EXPECT_EQ(o.info.frameCount, static_cast<u32>(own.frames)) << p.what;
        EXPECT_TRUE(samePcm(o.pcm, own)) << p.what;
    }

    // A foreign or short header is not ours: opened directly too.
    for (std::string bad : {std::string("KLS"), std::string("KLZ\0", 4) + good.substr(4), good}) {
        // The third string is the good companion itself; it is recognised inside the loop and
        // turned into the version case there.
        if (bad == good) {
            putU32(&bad, 4, 2); // version 2
        }
        CountingFiles fs;
        fs.files["s/a.ogg"] = ogg;
        fs.files["s/a.kls"] = bad;
        EXPECT_EQ(open(fs, "s/a.ogg").openCode, 0u);
    }

    // Well formed but with the bodies zeroed: the decoder cannot open over
    // it, and the sound fails rather than trying the file again.
    std::string blank = good;
    // The header and the table stay as they were, so the companion still parses; only the page
    // contents the decoder needs are gone.
    std::fill(blank.begin() + dataOffset, blank.begin() + dataEnd, '\0');
    CountingFiles fs;
    fs.files["s/a.ogg"] = ogg;
    fs.files["s/a.kls"] = blank;
    EXPECT_EQ(open(fs, "s/a.ogg").info.formatCode, 0u);
    // No read of the Ogg file shows that there was no second try. Once a companion has parsed, its
    // failure is final.
    EXPECT_EQ(fs.reads["s/a.ogg"], 0);
}

TEST(KlsWriterTest, TheDefaultSelectionIsTheHeadersTheFirstGranuleAndTheLastPage) {
    const std::string ogg = readWhole(soundFixture("kls/stereo48-long.ogg"));
    ASSERT_FALSE(ogg.empty());
    std::vector<pi::OggPage> pages;
    std::string error;
    ASSERT_TRUE(pi::listPages(std::vector<u8>(ogg.begin(), ogg.end()), &pages, &error)) << error;
    ASSERT_GT(pages.size(), 10u);
    std::vector<u32> chosen = pi::defaultSelection(pages);
    // At least one header page, the first audio page and the last page.
    ASSERT_GE(chosen.size(), 3u);
    EXPECT_EQ(chosen.front(), 0u);
    EXPECT_EQ(chosen.back(), pages.size() - 1);
    // Before the last page: the first audio page with a granule position.
    u32 firstAudio = chosen[chosen.size() - 2];
    // In an Ogg stream -1 marks a page on which no packet ends, and the Vorbis header pages carry
    // 0, so a value above 0 means that audio ends on this page.
    EXPECT_NE(pages[firstAudio].granule, -1);
    EXPECT_GT(pages[firstAudio].granule, 0);
    for (u32 i = 0; i + 1 < pages.size(); ++i) {
        // The body size includes the segment table, so 27 plus the body is the whole page and the
        // next one starts right after it.
        EXPECT_EQ(pages[i + 1].offset, pages[i].offset + 27 + pages[i].body.size()) << "pages are contiguous";
    }
    EXPECT_EQ(pi::companionPath("a/b.ogg"), "a/b.kls");
    // Agrees with the opening side, where a capital extension looks for no companion either.
    EXPECT_EQ(pi::companionPath("a/b.OGG"), "");
    std::vector<pi::OggPage> none;
    // Bytes that do not start with an Ogg page are refused instead of giving an empty list.
    EXPECT_FALSE(pi::listPages(std::vector<u8>(100, 7), &none, &error));
}

} // namespace

TEST_F(KlsOpenTest, ACompanionClaimingGigabytesWithoutItsLastPageFailsQuickly) {
    // The headers alone, the Ogg length nearly 4 GiB: the decoder, looking
    // for the last page, would step back through the zeros a kilobyte at a
    // time. Its reads are cut off instead and the open fails.
    const std::string ogg = readWhole(soundFixture("kls/stereo48-long.ogg"));
    std::vector<pi::OggPage> pages;
    std::string error;
    ASSERT_TRUE(pi::listPages(std::vector<uint8_t>(ogg.begin(), ogg.end()), &pages, &error)) << error;
    // With at least four pages, choosing pages 0 and 1 really leaves the last page out.
    ASSERT_GE(pages.size(), 4u) << "run the sound_fixtures test first";
    // One length is above the range of a signed 32-bit integer and one is within it. Even the
    // smaller, 1 GiB, would take about a million steps of a kilobyte.
    for (u32 length : {0xFFFFFFF0u, 0x40000000u}) {
        const std::vector<u8> bytes = pi::buildCompanion(length, pages, {0, 1});
        CountingFiles fs;
        fs.files["s/a.ogg"] = ogg;
        fs.files["s/a.kls"].assign(bytes.begin(), bytes.end());
        LogCapture log;
        EXPECT_EQ(open(fs, "s/a.ogg").info.formatCode, 0u) << length;
        EXPECT_EQ(fs.reads["s/a.ogg"], 0) << length;
        // Exactly one message per open: the limit was reached, and it was not reached again by a
        // second attempt.
        EXPECT_EQ(log.countContaining("refusing more"), 1u) << length;
    }
}
