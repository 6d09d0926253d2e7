#pragma once
// One animation file: keyframe tracks per bone, custom attribute channels
// and an optional section of quantised vertex-animation tracks. Version 1
// carries that section inline; version 2 names an external "KQA " stream by
// an index into the engine's string table (read, never found: such files
// load without vertex animation).
//
// Story content: every count and length is checked against the bytes left,
// and every key value against its blob, before anything is sized by it; a
// bad file fails the load.
#include "engine/animation/animtypes.h"
#include "engine/resource/resource.h"

#include <memory>

namespace kelvo {

class KqaStream;

class AnimResource : public Resource {
public:
    KELVO_DECLARE_TYPE();

    AnimResource();
    ~AnimResource() override;

    bool load(const char* path, u32 groupId) override;
    void unload() override;

    // False on a malformed or cut file (logged); the resource is then empty.
    virtual bool read(Stream& stream);
    // The whole file, version 1 (with the vertex section when there are
    // vertex tracks). False on a short write.
    virtual bool write(Stream& stream);
    virtual bool readChannel(Stream& stream, AnimTrack& track, AnimationChannel& channel, u32 role);
    virtual bool writeChannel(Stream& stream, const AnimTrack& track, const AnimationChannel& channel);
    virtual bool readAttribute(Stream& stream, AnimTrack& track, AnimAttributeChannel& attribute);
    virtual bool writeAttribute(Stream& stream, const AnimTrack& track, const AnimAttributeChannel& attribute);
    virtual bool readTrack(Stream& stream, AnimTrack& track);
    virtual bool writeTrack(Stream& stream, const AnimTrack& track);

    // Building in code (the writer): tracks and vertex tracks sized empty;
    // the caller fills them, then calls finishTrack on each keyframe track.
    void setTrackCount(u32 count);
    VertexAnimTrack* addVertexTrack();
    // Derived fields of a filled track: name hash, constant flags, counts.
    static void finishTrack(AnimTrack& track);

    u32 m_numFrames = 0;
    u32 m_frameRate = 0;
    u32 m_numTracks = 0;
    std::unique_ptr<AnimTrack[]> tracks;
    Array<VertexAnimTrack*> vertexTracks;
    u32 m_firstFrame = 0;
    // Version 2: the string-table index of the external stream.
    u32 m_streamIndex = 0;
    std::unique_ptr<KqaStream> m_externalStream;

    u32 numVertexTracks() const { return vertexTracks.count(); }
    bool hasVertexAnimation() const { return !vertexTracks.isEmpty(); }

private:
    bool readVertexSection(Stream& stream);
    bool writeVertexSection(Stream& stream);
    void freeVertexTracks();
};

} // namespace kelvo
