#pragma once
// Sets over clips written to files and loaded through the resource manager,
// with the main timer driven by a fake clock.
#include "anim_writer.h"
#include "engine/animation/skeletal/animation_set.h"
#include "engine/core/service.h"
#include "engine/core/timer.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/uri.h"
#include "engine/render/material_parameter.h"
#include "engine/resource/resource_manager.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace kelvo::test {

// Targets attributes at the parameters the test gives, by the channel's id.
class TargetingSet : public AnimationSet {
public:
    void resolveAttributeTarget(void*, AnimAttribute& record, const AnimAttributeChannel& channel) override {
        for (auto& [id, parameter] : targets) {
            if (id == channel.id) {
                record.target = parameter;
            }
        }
    }
    std::vector<std::pair<u32, MaterialValueParameter*>> targets;
};

class AnimSetTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        FileSystemRegistry::createDefaults();
        ServiceRegistry::init();
        getGlobalTime()->update();
        mkdir("a", 0755);
    }
    void TearDown() override {
        ServiceRegistry::destroyAll();
        FileSystemRegistry::destroyAll();
        TempDirTest::TearDown();
    }
    // Writes clip to a/<name>.anim; its address.
    std::string save(const char* name, const tools::ClipDesc& clip) {
        std::vector<u8> bytes;
        std::string error;
        EXPECT_TRUE(tools::writeClip(clip, &bytes, &error)) << error;
        std::string path = std::string("a/") + name + ".anim";
        EXPECT_TRUE(writeFile(path.c_str(), std::string(bytes.begin(), bytes.end())));
        return std::string("a:") + name + ".anim";
    }
    AnimationInstance* add(AnimationSet& set, const char* name, const std::string& address, i32 start = 0,
                           i32 stop = -1, bool loop = true, bool relative = false, void* owner = nullptr) {
        return set.addAnimation(name, Uri(address.c_str()), start, stop, loop, relative, owner);
    }
    // One frame: the timer moves by seconds, then the set evaluates.
    void step(AnimationSet& set, f32 seconds) {
        m_clock.advanceMicroseconds(static_cast<u64>(seconds * 1e6f + 0.5f));
        getGlobalTime()->update();
        set.evaluate();
    }
    FakeClock m_clock{1000000};
};

inline tools::KeyDesc key(u32 frame, f64 a, f64 b = 0, f64 c = 0, f64 d = 0, u32 flags = 0) {
    tools::KeyDesc k;
    k.frame = frame;
    k.v[0] = a;
    k.v[1] = b;
    k.v[2] = c;
    k.v[3] = d;
    k.flags = flags;
    return k;
}

// A clip of frames at rate whose track name moves along x from x0 to x1.
inline tools::ClipDesc movingClip(const char* track, u32 frames, u32 rate, f64 x0, f64 x1) {
    tools::ClipDesc clip;
    clip.frames = frames;
    clip.rate = rate;
    tools::TrackDesc t;
    t.name = track;
    t.channels[0] = tools::positionChannel();
    t.channels[0].keys = {key(0, x0), key(frames - 1, x1)};
    clip.tracks.push_back(t);
    return clip;
}

} // namespace kelvo::test
