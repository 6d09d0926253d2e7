// The host-assets file system over a package the test writes, read through
// the desktop Context stand-in and java.util.zip on a real JVM.

#include "engine/filesystem/internal_filesystem.h"

#include "engine/core/string.h"
#include "engine/filesystem/stream.h"
#include "platform/android/jni_helpers.h"
#include "support/jvm.h"
#include "support/log_capture.h"
#include "support/story_fixture.h"
#include "support/temp_dir.h"
#include "support/zip_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

constexpr const char* kSourceDirProperty = "kelvo.host.sourceDir";

// Byte i is 'a' + (i * 7) % 26, giving a, h, o, v, c and so on. As 7 and 26 share no factor, all
// 26 letters come before the sequence repeats, so a read that is off by 1 to 25 bytes gives other
// text. A shorter pattern is a prefix of a longer one.
std::string pattern(size_t n) {
    std::string bytes;
    for (size_t i = 0; i < n; ++i) {
        bytes.push_back(static_cast<char>('a' + (i * 7) % 26));
    }
    return bytes;
}

// Gives each test a fresh package in a temporary directory and a host context that points to it.
// Tests create their InternalFileSystem themselves, after any change to the host.
class HostAssetsTest : public test::JvmTest {
protected:
    void SetUp() override {
        JvmTest::SetUp();
        ASSERT_TRUE(m_temp.enter("host-assets"));
        m_package = m_temp.path() + "/host.apk";
        // A standard package: names without a leading '/'. The directory
        // entry comes from Info-ZIP.
        ASSERT_TRUE(test::writeZipArchive(m_package, {{"assets/kqp/common/big.bin", pattern(4000)},
                                                      {"assets/kqp/common/small.txt", "hello"},
                                                      {"assets/secret.txt", "not an asset"},
                                                      {"/assets/kqp/rooted.txt", "rooted"}}));
        // zip stores the path as given, so running it on a relative path yields an entry name that
        // starts with "assets/".
        ASSERT_TRUE(test::runCommand("mkdir -p assets/kqp/folder && zip -q '" + m_package + "' assets/kqp/folder"));
        setHost(m_package.c_str());
    }

    // Undoes SetUp in reverse, with the JVM base last because the calls before it may still need
    // the JVM.
    void TearDown() override {
        clearHostContext();
        test::setJavaProperty(kSourceDirProperty, nullptr);
        m_temp.leave();
        JvmTest::TearDown();
    }

    // A Context stand-in as the host context, its package at sourceDir.
    void setHost(const char* sourceDir) {
        // Set before the Context is made, so the object finds the path whenever it looks for it.
        test::setJavaProperty(kSourceDirProperty, sourceDir);
        jclass cls = env()->FindClass("android/content/Context");
        ASSERT_NE(cls, nullptr);
        jmethodID init = env()->GetMethodID(cls, "<init>", "()V");
        jobject context = env()->NewObject(cls, init);
        ASSERT_NE(context, nullptr);
        setHostContext(context);
        // The local references go right away, so the file system relies on setHostContext holding
        // a reference of its own.
        env()->DeleteLocalRef(context);
        env()->DeleteLocalRef(cls);
    }

    // With items of 1 byte the result of read is a byte count. A short read gives a shorter
    // string, and an error or the end gives an empty one.
    static std::string readAll(InternalFileSystem& fs, u64 handle, u32 n) {
        std::string out(n, '\0');
        const i32 got = fs.read(out.data(), 1, n, handle);
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return out;
    }

    test::TempDir m_temp;
    std::string m_package;
};

TEST_F(HostAssetsTest, PathTypesAndSizes) {
    InternalFileSystem fs;
    ASSERT_TRUE(fs.hasPackage());
    EXPECT_EQ(fs.status(), 0);
    // pathType gives 1 for a file, 2 for a folder and 0 for nothing. fileSize gives 0 for a folder
    // but 0xFFFFFFFF for a missing path, so an empty result and a missing one can be told apart.
    EXPECT_EQ(fs.pathType("common/small.txt"), 1u);
    EXPECT_EQ(fs.fileSize("common/small.txt"), 5u);
    EXPECT_EQ(fs.fileSize("common/big.bin"), 4000u);
    EXPECT_EQ(fs.pathType("folder"), 2u);
    EXPECT_EQ(fs.fileSize("folder"), 0u);
    EXPECT_EQ(fs.pathType("common/missing.txt"), 0u);
    EXPECT_EQ(fs.fileSize("common/missing.txt"), 0xFFFFFFFFu);
    // Names stored with the leading '/' are found as they are.
    EXPECT_EQ(fs.fileSize("rooted.txt"), 6u);
    // Nothing outside the asset folder.
    EXPECT_EQ(fs.pathType("../secret.txt"), 0u);
    EXPECT_EQ(fs.fileSize("../secret.txt"), 0xFFFFFFFFu);
    EXPECT_EQ(fs.open("../secret.txt", "rb"), 0u);
    // The same path without the leading '/' is found above: paths are relative to the asset
    // folder.
    EXPECT_EQ(fs.pathType("/common/small.txt"), 0u);
    EXPECT_EQ(fs.pathType(nullptr), 0u);
}

TEST_F(HostAssetsTest, HandlesKeepTheirOwnPositions) {
    InternalFileSystem fs;
    const u64 first = fs.open("common/big.bin", "rb");
    const u64 second = fs.open("common/big.bin", "rb");
    // Handles count up from 1, which leaves 0 free to mean a failed open.
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(fs.openCount(), 2u);
    // The last argument is the origin as in fseek: 0 start, 1 current position, 2 end. Moving by
    // 100 and then 50 gives 150, while the second handle stays at 0.
    EXPECT_TRUE(fs.seek(first, 100, 1));
    EXPECT_EQ(fs.tell(first), 100u);
    EXPECT_TRUE(fs.seek(first, 50, 1));
    EXPECT_EQ(fs.tell(first), 150u);
    EXPECT_EQ(fs.tell(second), 0u);
    EXPECT_EQ(readAll(fs, second, 10), pattern(10));
    EXPECT_EQ(readAll(fs, first, 10), pattern(160).substr(150));
    EXPECT_FALSE(fs.eof(first));
    EXPECT_TRUE(fs.seek(first, 0, 2));
    EXPECT_EQ(fs.tell(first), 4000u);
    // True right after the seek to the end, with no read needed first, unlike feof in C.
    EXPECT_TRUE(fs.eof(first));
    EXPECT_EQ(fs.read(nullptr, 1, 0, first), 0);
    EXPECT_TRUE(fs.close(first));
    EXPECT_FALSE(fs.close(first));
    EXPECT_EQ(fs.tell(first), 0xFFFFFFFFu);
    // A closed handle gives -1, while a read of no items on an open one gave 0 above.
    EXPECT_EQ(fs.read(nullptr, 1, 1, first), -1);
    EXPECT_FALSE(fs.seek(first, 0, 0));
    EXPECT_TRUE(fs.close(second));
    EXPECT_EQ(fs.openCount(), 0u);
}

TEST_F(HostAssetsTest, ReadGivesTheBytesAlsoAfterASeekBackwards) {
    InternalFileSystem fs;
    const u64 h = fs.open("common/big.bin", "rb");
    ASSERT_NE(h, 0u);
    const std::string all = pattern(4000);
    EXPECT_EQ(readAll(fs, h, 1000), all.substr(0, 1000));
    EXPECT_TRUE(fs.seek(h, 10, 0));
    EXPECT_EQ(fs.tell(h), 10u);
    EXPECT_EQ(readAll(fs, h, 20), all.substr(10, 20));
    // The last read ended at 30, so moving back by 5 makes the next read return bytes 25 to 29.
    EXPECT_TRUE(fs.seek(h, -5, 1));
    EXPECT_EQ(readAll(fs, h, 5), all.substr(25, 5));
    EXPECT_FALSE(fs.seek(h, -1, 0));
    // Whole items only: 4 items of 1000 bytes, then the stream is spent.
    EXPECT_TRUE(fs.seek(h, 0, 0));
    std::string buffer(4000, '\0');
    EXPECT_EQ(fs.read(buffer.data(), 1000, 5, h), 4);
    EXPECT_EQ(buffer, all);
    EXPECT_TRUE(fs.eof(h));
    EXPECT_TRUE(fs.close(h));

    // The whole-file helpers work through read.
    Buffer whole;
    ASSERT_TRUE(fs.readBinary(&whole, "common/big.bin"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(whole.data()), whole.size()), all);
    String text;
    ASSERT_TRUE(fs.readText(&text, "common/small.txt"));
    EXPECT_STREQ(text.text(), "hello");
    // The helpers open files themselves, so a count of 0 shows that they closed them again.
    EXPECT_EQ(fs.openCount(), 0u);
    // The package is read-only: write gives -1 and writeText false.
    EXPECT_EQ(fs.write("x", 1, 1, 1), -1);
    EXPECT_FALSE(fs.writeText("common/new.txt", "x"));
}

TEST_F(HostAssetsTest, ThreadsOpenReadAndCloseTogether) {
    InternalFileSystem fs;
    const std::string all = pattern(4000);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&fs, &all, &good, t] {
            for (int i = 0; i < 25; ++i) {
                const u64 h = fs.open("common/big.bin", "rb");
                // Gives the threads different positions, at most 3 * 101 + 24 * 37 = 1191, so the
                // 64 bytes always lie within the 4000.
                const u32 at = static_cast<u32>((t * 101 + i * 37) % 3000);
                std::string part(64, '\0');
                // The chain stops at the first failure and then skips close, so a failed round
                // also shows up in openCount at the end.
                const bool ok = h != 0 && fs.seek(h, static_cast<i32>(at), 0) &&
                                fs.read(part.data(), 1, 64, h) == 64 && part == all.substr(at, 64) && fs.close(h);
                good.fetch_add(ok ? 1 : 0);
            }
            // JNI requires a native thread that was attached to the JVM to detach before it ends.
            detachJniEnv();
        });
    }
    // The threads hold references to locals of this test, so they must end before it returns and
    // before the totals are read.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(good.load(), 100);
    EXPECT_EQ(fs.openCount(), 0u);
}

TEST_F(HostAssetsTest, AMissingPackageGivesAnEmptyFileSystem) {
    setHost((m_temp.path() + "/no-such.apk").c_str());
    // Starts before the file system is made, as the message about the package is logged during
    // construction.
    test::LogCapture log;
    InternalFileSystem fs;
    EXPECT_FALSE(fs.hasPackage());
    // A pending Java exception would make most later JNI calls invalid, so the constructor must
    // clear it.
    EXPECT_FALSE(env()->ExceptionCheck());
    EXPECT_EQ(fs.pathType("common/small.txt"), 0u);
    EXPECT_EQ(fs.fileSize("common/small.txt"), 0xFFFFFFFFu);
    EXPECT_EQ(fs.open("common/small.txt", "rb"), 0u);
    EXPECT_GE(log.countContaining("no-such.apk"), 1u);
}

TEST_F(HostAssetsTest, NoHostContextGivesAnEmptyFileSystem) {
    clearHostContext();
    InternalFileSystem fs;
    EXPECT_FALSE(fs.hasPackage());
    EXPECT_EQ(fs.pathType("common/small.txt"), 0u);
}

} // namespace
} // namespace kelvo
