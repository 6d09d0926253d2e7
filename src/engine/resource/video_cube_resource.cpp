/*
 * Forwards loading and unloading to a CubeFaceReader that lives exactly as long as the resource:
 * unload closes it without deleting it, so reader() still points at a live object afterwards.
 */
#include "engine/resource/video_cube_resource.h"

#include "engine/resource/cube_faces.h"

namespace kelvo {

KELVO_DEFINE_TYPE(VideoCubeResource, "VideoCubeResource", Resource::typeRecord())

VideoCubeResource::VideoCubeResource() : m_reader(new CubeFaceReader()) {}

VideoCubeResource::~VideoCubeResource() { delete m_reader; }

bool VideoCubeResource::load(const char* path, u32) { return m_reader->open(path); }

void VideoCubeResource::unload() { m_reader->close(); }

VideoCubeResource* VideoCubeResource::fromHandle(const ResourceHandle& handle, bool loadNow) {
    return handle.acquireAs<VideoCubeResource>(loadNow);
}

} // namespace kelvo
