#pragma once
// The story manager gets a story's content onto the device while the story is
// prepared and played. This part holds its synchronous download, which the
// local copy of a story uses.

#include "engine/core/types.h"

namespace kelvo {

class Buffer;
class HttpDownloadManager;

class StoryManager {
public:
    // Downloads url on the calling thread, into the file at path when path is
    // given (absolute, or relative to the local file system's current
    // directory), else into buffer. True only when the download finished
    // (status 3) by the time the call returns; false with neither target.
    // Goes through the process's HttpDownloadManager unless one is given.
    static bool download(const char* url, const char* path, Buffer* buffer);
    static bool download(HttpDownloadManager& manager, const char* url, const char* path, Buffer* buffer);
};

} // namespace kelvo
