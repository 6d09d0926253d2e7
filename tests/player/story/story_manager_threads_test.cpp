// The planner of a remote package is shared by the range downloader's thread,
// which plans from the package's progress callback, and the render thread,
// which moves the current segment and asks whether states are ready.

#include "player/story/story_manager.h"

#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/package_filesystem.h"
#include "package_story_fixture.h"
#include "support/range_downloader_double.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

namespace kelvo {
namespace {

TEST(StoryManagerThreads, PlanningOnTheDownloaderThreadAndSegmentsOnTheRenderThreadShareThePlanner) {
    FileSystemRegistry::destroyAll();
    FileSystemRegistry::createDefaults();
    ASSERT_TRUE(configureStoryFileSystems("http://127.0.0.1/story.kqp", ""));
    PackageFileSystem* package =
        static_cast<PackageFileSystem*>(FileSystemRegistry::findByType(PackageFileSystem::typeRecord()));
    ASSERT_NE(package, nullptr);
    test::PackageStory story = test::buildPackageStory();
    ASSERT_FALSE(story.bytes.empty()) << story.error;
    test::RangeDownloaderDouble downloader(story.bytes, test::RangeDownloaderDouble::Mode::threaded);
    downloader.setPieceSize(1024);
    package->setRangeDownloader(&downloader);

    {
        StoryManager manager;
        ASSERT_TRUE(manager.loadPackage("http://127.0.0.1/story.kqp", "story.kqm"));
        ASSERT_TRUE(manager.waitForChunk(0));

        const char* keys[] = {"main:intro", "main:forest", "main:cave"};
        constexpr int kRounds = 300;
        // What the package's progress callback does on the downloader's thread.
        std::thread downloaderSide([&] {
            for (int i = 0; i < kRounds; ++i) {
                StoryManager::onPackageProgress(&manager);
            }
        });
        // What the scripts do on the render thread; reset lets every segment
        // ask the package for a progress callback again, so the downloader's
        // own thread plans as well.
        std::thread renderSide([&] {
            for (int i = 0; i < kRounds; ++i) {
                manager.prefetchSegment(keys[i % 3]);
                manager.canPrefetch(keys[(i + 1) % 3]);
                if (i % 10 == 9) {
                    manager.reset();
                }
            }
        });
        downloaderSide.join();
        renderSide.join();
        EXPECT_TRUE(package->waitIdle());
        downloader.waitUntilIdle();
        manager.clear();
    }
    package->setRangeDownloader(nullptr);
    FileSystemRegistry::destroyAll();
}

// The render thread cancels at any moment of a prepare: before the package is
// begun, before its open, between a request and its wait, or while waiting.
// Every load ends, once, without a second cancel.
TEST(StoryManagerThreads, ACancelAtAnyMomentEndsTheLoad) {
    FileSystemRegistry::destroyAll();
    FileSystemRegistry::createDefaults();
    ASSERT_TRUE(configureStoryFileSystems("http://127.0.0.1/story.kqp", ""));
    PackageFileSystem* package =
        static_cast<PackageFileSystem*>(FileSystemRegistry::findByType(PackageFileSystem::typeRecord()));
    ASSERT_NE(package, nullptr);
    test::PackageStory story = test::buildPackageStory();
    ASSERT_FALSE(story.bytes.empty()) << story.error;
    test::RangeDownloaderDouble downloader(story.bytes, test::RangeDownloaderDouble::Mode::manual);
    package->setRangeDownloader(&downloader);
    std::mt19937 rng(7);
    int hung = 0;
    {
        StoryManager manager;
        for (int round = 0; round < 200 && hung == 0; ++round) {
            manager.reset();
            std::atomic<bool> done{false};
            std::thread prepare([&] {
                if (manager.loadPackage("http://127.0.0.1/story.kqp", "story.kqm")) {
                    manager.waitForChunk(0);
                }
                done = true;
            });
            // Some deliveries, then the cancel; nothing is delivered after it.
            int steps = static_cast<int>(rng() % 6);
            for (int i = 0; i < steps; ++i) {
                downloader.step();
            }
            // Often at once, as the thread starts; otherwise a little later.
            for (u32 spin = rng() % 3 == 0 ? 0 : rng() % 300; spin > 0; --spin) {
                std::this_thread::yield();
            }
            manager.cancel();
            if (!test::pollUntil([&] { return done.load(); }, 10.0)) {
                ++hung;
                package->close(); // wakes the lost wait
            }
            prepare.join();
            manager.clear();
        }
    }
    EXPECT_EQ(hung, 0) << "a load missed its cancel";
    package->setRangeDownloader(nullptr);
    FileSystemRegistry::destroyAll();
}

} // namespace
} // namespace kelvo
