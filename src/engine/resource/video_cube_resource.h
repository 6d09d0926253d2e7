#pragma once
// A video cube: the reader of the six face files in the resource's directory.

#include "engine/resource/resource.h"

namespace kelvo {

class CubeFaceReader;

class VideoCubeResource : public Resource {
public:
    KELVO_DECLARE_TYPE();

    // Makes the reader.
    VideoCubeResource();
    // Destroys the reader.
    ~VideoCubeResource() override;

    // Opens the six face files of the directory path.
    bool load(const char* path, u32 groupId) override;
    // Closes them.
    void unload() override;
    // Nothing calls it.
    virtual void reserved7() {}

    CubeFaceReader* reader() const { return m_reader; }
    static VideoCubeResource* fromHandle(const ResourceHandle& handle, bool loadNow = true);

private:
    CubeFaceReader* m_reader;
};

} // namespace kelvo
