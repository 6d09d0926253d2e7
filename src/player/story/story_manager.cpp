#include "player/story/story_manager.h"

#include "engine/core/log.h"
#include "platform/android/http_downloader.h"

namespace kelvo {

bool StoryManager::download(const char* url, const char* path, Buffer* buffer) {
    return download(HttpDownloadManager::instance(), url, path, buffer);
}

bool StoryManager::download(HttpDownloadManager& manager, const char* url, const char* path, Buffer* buffer) {
    HttpDownloadDesc desc;
    desc.url = url != nullptr ? url : "";
    if (path != nullptr) {
        desc.mode = kHttpDownloadToFile;
        desc.path = path;
    } else if (buffer != nullptr) {
        desc.mode = kHttpDownloadToMemory;
        desc.buffer = buffer;
    } else {
        logError("StoryManager::download: no target for %s\n", desc.url.text());
        return false;
    }
    u32 id = manager.add(desc, true);
    u32 status = manager.getStatus(id);
    if (status != kHttpStatusDone) {
        logError("StoryManager::download: %s did not finish (status %u, code %u)\n", desc.url.text(), status,
                 manager.getCode(id));
        return false;
    }
    return true;
}

} // namespace kelvo
