// The network and nested file systems used from several threads at once.

#include "engine/filesystem/local_filesystem.h"
#include "engine/filesystem/nested_filesystem.h"
#include "engine/filesystem/network_filesystem.h"
#include "support/temp_dir.h"
#include "support/zip_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

using test::runCommand;
using test::TempDirTest;

// Opens name, reads it in pieces of varying size with a few seeks, and
// compares every byte; returns the number of mismatches and failures.
int readAndCompare(FileSystem& fs, const char* name, const std::string& expected, u32 seed, int rounds) {
    int bad = 0;
    u32 x = seed;
    // A linear congruential generator that wraps in 32 bits. The shift drops the low bits, which
    // repeat after short periods. The state is local, so each thread has its own sequence,
    // repeatable from its seed.
    auto next = [&x]() {
        x = x * 1103515245u + 12345u;
        return x >> 8;
    };
    std::vector<char> block(9000);
    for (int r = 0; r < rounds; ++r) {
        u64 h = fs.open(name, "rb");
        if (h == 0) {
            ++bad;
            continue;
        }
        u64 position = 0;
        // Even rounds read the whole file; odd rounds start at a random position below its end.
        // The modulo needs a non-empty expected text as soon as there are two rounds.
        if (r % 2 == 1) {
            position = next() % expected.size();
            if (!fs.seek(h, static_cast<i32>(position), 0)) {
                ++bad;
            }
        }
        while (position < expected.size()) {
            u32 piece = 1 + next() % static_cast<u32>(block.size());
            i32 got = fs.read(block.data(), 1, piece, h);
            // Nothing read before the end is a failure, and without the break the position would
            // stand still and the loop never finish.
            if (got <= 0) {
                ++bad;
                break;
            }
            // compare clips its range at the end of expected, so a read that delivers more than
            // the file holds differs in length and counts as bad.
            if (expected.compare(position, static_cast<size_t>(got), block.data(), static_cast<size_t>(got)) != 0) {
                ++bad;
            }
            position += static_cast<u64>(got);
        }
        if (!fs.close(h)) {
            ++bad;
        }
    }
    return bad;
}

class StackedThreadsTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        FileSystemRegistry::destroyAll();
        ASSERT_TRUE(FileSystemRegistry::registerFileSystem(new LocalFileSystem()));
        m_big = test::randomBytes(150000, 21);
        m_other = test::textBytes(60000, 22);
        // big = big.1 (archive 1) + big.2 + big.3 (archive 2); other.bin in archive 1.
        ASSERT_TRUE(writeFile("big.1", m_big.substr(0, 50000)));
        // The cuts at 50000 and 120000 give parts of 50000, 70000 and 30000 bytes. The addFile
        // calls below repeat these sizes and must change with them.
        ASSERT_TRUE(writeFile("big.2", m_big.substr(50000, 70000)));
        ASSERT_TRUE(writeFile("big.3", m_big.substr(120000)));
        ASSERT_TRUE(writeFile("other.bin", m_other));
        ASSERT_TRUE(runCommand("zip -q one.zip big.1 other.bin && zip -q two.zip big.2 big.3"));
        m_network = std::make_unique<NetworkFileSystem>();
        m_network->addFile("big.1", 50000, 1);
        m_network->addFile("big.2", 70000, 2);
        m_network->addFile("big.3", 30000, 2);
        m_network->addFile("other.bin", m_other.size(), 1);
        ASSERT_TRUE(m_network->mount("one.zip", 1, false));
        ASSERT_TRUE(m_network->mount("two.zip", 2, false));
    }

    void TearDown() override {
        // Undoes SetUp in reverse, so the network file system is gone before the registered local
        // one.
        m_network.reset();
        FileSystemRegistry::destroyAll();
        TempDirTest::TearDown();
    }

    std::unique_ptr<NetworkFileSystem> m_network;
    std::string m_big;
    std::string m_other;
};

TEST_F(StackedThreadsTest, ThreadsReadTheSameAndDifferentNetworkFilesByteExact) {
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    // Reading "big" crosses from archive 1 into archive 2, while the third thread reads other.bin
    // out of archive 1 as well. Each thread adds its result to the atomic once, at its end.
    threads.emplace_back([&] { bad += readAndCompare(*m_network, "big", m_big, 1, 16); });
    threads.emplace_back([&] { bad += readAndCompare(*m_network, "big", m_big, 2, 16); });
    threads.emplace_back([&] { bad += readAndCompare(*m_network, "other.bin", m_other, 3, 10); });
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(m_network->openCount(), 0u);
}

TEST_F(StackedThreadsTest, NestedOpensAndClosesFromTwoThreads) {
    // Primary: the network file system; secondary: local files.
    ASSERT_TRUE(writeFile("local.txt", m_other.substr(0, 5000)));
    LocalFileSystem local;
    NestedFileSystem nested;
    // nested gets raw pointers. Being declared after local, it is destroyed before it, and
    // m_network lives on in the fixture.
    nested.setPair(m_network.get(), &local);
    std::atomic<int> bad{0};
    // The threads take the two sides in opposite order: this one begins with the network file and
    // ends with the local one.
    std::thread a([&] {
        bad += readAndCompare(nested, "big", m_big, 4, 4);
        bad += readAndCompare(nested, "local.txt", m_other.substr(0, 5000), 5, 20);
    });
    std::thread b([&] {
        bad += readAndCompare(nested, "local.txt", m_other.substr(0, 5000), 6, 20);
        bad += readAndCompare(nested, "other.bin", m_other, 7, 4);
    });
    a.join();
    b.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(nested.openCount(), 0u);
    // Closing through nested must also have closed the handle underneath.
    EXPECT_EQ(m_network->openCount(), 0u);
}

} // namespace
} // namespace kelvo
