/*
 * Four threads ask one shared manager for the same 200 addresses, three rounds each, and keep the
 * record pointer they got in a row of their own, so the table needs no lock. After the join, the
 * count of records and the agreement of all rows show whether two threads ever created a record
 * twice.
 */
#include "engine/filesystem/uri.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

// Resource requests register addresses from the render thread and the load
// queue at once: each address still gets exactly one record.
TEST(UriManagerThreads, ConcurrentRegistrationsKeepOneRecordPerAddress) {
    UriManager manager;
    constexpr int kThreads = 4;
    constexpr int kAddresses = 200;
    std::vector<std::vector<UriRecord*>> seen(kThreads, std::vector<UriRecord*>(kAddresses));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (int i = 0; i < kAddresses; ++i) {
                    // 7 and 200 share no factor, so one round visits each number once; t * 13
                    // makes the threads start at 0, 13, 26 and 39.
                    int n = (i * 7 + t * 13) % kAddresses;
                    std::string text = "common:models/m" + std::to_string(n) + ".mdl";
                    UriRecord* record = manager.registerOrFind(Uri(text.c_str()));
                    if (round == 0) {
                        seen[t][n] = record;
                    } else if (seen[t][n] != record) {
                        // Null marks a pointer that changed between rounds; the checks after the
                        // join then fail for it.
                        seen[t][n] = nullptr;
                    }
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(manager.recordCount(), static_cast<u32>(kAddresses));
    for (int i = 0; i < kAddresses; ++i) {
        ASSERT_NE(seen[0][i], nullptr);
        for (int t = 1; t < kThreads; ++t) {
            EXPECT_EQ(seen[t][i], seen[0][i]);
        }
        std::string path = "common/models/m" + std::to_string(i) + ".mdl";
        EXPECT_STREQ(seen[0][i]->path.text(), path.c_str());
    }
}

} // namespace
} // namespace kelvo
