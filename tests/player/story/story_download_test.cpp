/*
 * Checks that StoryManager::download succeeds only for a download that ended well, and that the
 * bytes reach the given buffer or file. A hand-off object stands where the Java side would be:
 * when the manager passes it a request, it calls back into the same manager with the data and the
 * end, all on the calling thread. The fixture ties the two together, and the tests steer the
 * outcome through the hand-off's flags.
 */
#include "player/story/story_manager.h"

#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/stream.h"
#include "platform/android/http_downloader.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

// Stands in for the Java downloader: answers a synchronous add by delivering
// its body and reporting the end before it returns, as addSync does.
class SyncHandOff : public HttpDownloadHandOff {
public:
    // Returning false means that no downloader is there, while a refused address returns true with
    // the identifier -1. The arguments are recorded first, so every call leaves a trace, even a
    // failed one.
    bool add(const char* url, const char* target, u64 request, bool synchronous, i32* identifier) override {
        urls.push_back(url);
        targets.push_back(target);
        sync.push_back(synchronous);
        if (!present) {
            return false;
        }
        if (refuse) {
            *identifier = -1;
            return true;
        }
        if (finish) {
            // The body comes in two pieces, so "hello story" results only if the second is
            // appended to the first.
            for (const std::string& piece : pieces) {
                manager->onDataReceived(request, piece.data(), static_cast<u32>(piece.size()), 0.5f);
            }
            manager->onDownloadFinished(request, status, code);
        }
        *identifier = nextId++;
        return true;
    }
    void cancel(u32) override {}
    bool reset() override { return present; }

    // Not owned; the fixture sets it before a test can start a download.
    HttpDownloadManager* manager = nullptr;
    bool present = true;
    bool refuse = false;
    bool finish = true;
    u32 status = kHttpStatusDone;
    u32 code = 200;
    std::vector<std::string> pieces = {"hello ", "story"};
    i32 nextId = 7;
    std::vector<std::string> urls;
    std::vector<std::string> targets;
    std::vector<bool> sync;
};

class StoryDownloadTest : public test::DefaultFileSystemsTest {
protected:
    void SetUp() override {
        DefaultFileSystemsTest::SetUp();
        // The manager gets the hand-off's address when it is constructed, so the way back can only
        // be set afterwards.
        m_handOff.manager = &m_manager;
    }

    SyncHandOff m_handOff;
    HttpDownloadManager m_manager{&m_handOff};
};

TEST_F(StoryDownloadTest, IntoABufferOnTheCallingThread) {
    Buffer buffer;
    ASSERT_TRUE(StoryManager::download(m_manager, "http://h/config.xml", nullptr, &buffer));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size()), "hello story");
    ASSERT_EQ(m_handOff.sync.size(), 1u);
    EXPECT_TRUE(m_handOff.sync[0]);
    EXPECT_EQ(m_handOff.urls[0], "http://h/config.xml");
    EXPECT_EQ(m_handOff.targets[0], "");
}

TEST_F(StoryDownloadTest, IntoAFileWhenAPathIsGiven) {
    Buffer unused;
    ASSERT_TRUE(StoryManager::download(m_manager, "http://h/a.zip", "archive_000.zip", &unused));
    // When both a path and a buffer are given, the path wins and the buffer stays untouched.
    EXPECT_EQ(unused.size(), 0u);
    EXPECT_EQ(readFile("archive_000.zip"), "hello story");
    EXPECT_EQ(m_handOff.targets[0], tempDir() + "/archive_000.zip");

    // An absolute path is handed over as it stands.
    std::string absolute = tempDir() + "/b.zip";
    ASSERT_TRUE(StoryManager::download(m_manager, "http://h/b.zip", absolute.c_str(), nullptr));
    EXPECT_EQ(m_handOff.targets[1], absolute);
    EXPECT_EQ(readFile("b.zip"), "hello story");
}

TEST_F(StoryDownloadTest, OnlyAFinishedDownloadCounts) {
    Buffer buffer;
    const struct {
        const char* what;
        bool present;
        bool refuse;
        bool finish;
        u32 status;
    } cases[] = {
        {"the download failed", true, false, true, kHttpStatusFailed},
        {"the downloader refused the address", true, true, true, kHttpStatusDone},
        {"no downloader is bound", false, false, true, kHttpStatusDone},
        {"the call returned before the download ended", true, false, false, kHttpStatusDone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every row sets all the flags, so nothing carries over from the row before.
        m_handOff.present = c.present;
        m_handOff.refuse = c.refuse;
        m_handOff.finish = c.finish;
        m_handOff.status = c.status;
        m_handOff.code = c.status == kHttpStatusFailed ? 404 : 200;
        EXPECT_FALSE(StoryManager::download(m_manager, "http://h/x", nullptr, &buffer));
    }
}

TEST_F(StoryDownloadTest, WithoutATargetNothingIsHandedOver) {
    EXPECT_FALSE(StoryManager::download(m_manager, "http://h/x", nullptr, nullptr));
    // The refusal comes before the hand-off is called, since that would have recorded the address.
    EXPECT_TRUE(m_handOff.urls.empty());
}

} // namespace
} // namespace kelvo
