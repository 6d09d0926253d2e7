// The texture, shader, sound and video-cube resource types on their own:
// their type records, factory keys and the loads that need no GL context.

#include "engine/core/hash.h"
#include "engine/resource/audio_resource.h"
#include "engine/resource/cube_faces.h"
#include "engine/resource/font_resource.h"
#include "engine/resource/pipeline_state_resource.h"
#include "engine/resource/resource_factory.h"
#include "engine/resource/shader_resource.h"
#include "engine/resource/texture_resource.h"
#include "engine/resource/video_cube_resource.h"
#include "kvc/kvc_writer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kelvo {
namespace {

// Pins the name, hash, parent and factory of the engine's resource types, then calls load and
// unload directly on local objects, with no manager in between. A type's name ties the parts
// together: its hash is the type record's hash, the key of its factory and the value a handle is
// checked against. The later tests cover what a failed load leaves behind, the exact type match of
// handles, and the reader a video cube keeps across load and unload.
TEST(ResourceTypes, FactoryKeysTypeRecordsAndParents) {
    struct Case {
        const char* name;
        const TypeRecord* record;
        u32 hash;
        const TypeRecord* parent;
        // Whether a reset may drop the resource while handles still hold it; of these types only
        // AudioResource allows that.
        bool forceReleasable;
    };
    const Case cases[] = {
        {"AudioResource", AudioResource::typeRecord(), 0xB5CDDAE9u, Resource::typeRecord(), true},
        {"TextureResource", TextureResource::typeRecord(), 0x6409EFE8u, Resource::typeRecord(), false},
        {"BorderPaddedTextureResource", BorderPaddedTextureResource::typeRecord(), 0xCB651F48u,
         TextureResource::typeRecord(), false},
        {"ShaderResource", ShaderResource::typeRecord(), 0x54DC8AECu, Resource::typeRecord(), false},
        {"VideoCubeResource", VideoCubeResource::typeRecord(), 0x215C83B1u, Resource::typeRecord(), false},
        {"FontResource", FontResource::typeRecord(), 0x7A005124u, Resource::typeRecord(), false},
        {"PipelineStateResource", PipelineStateResource::typeRecord(), 0x21A65368u, Resource::typeRecord(), false},
    };
    // The test registers nothing, so every factory found below was already there in a newly
    // constructed service.
    ResourceFactoryService service;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(c.record->name(), c.name);
        EXPECT_EQ(c.record->hash(), c.hash);
        // Hashes the table's own string, so a changed type name fails here even if its record and
        // factory still agree with each other.
        EXPECT_EQ(fnv1aHash(c.name), c.hash);
        EXPECT_EQ(c.record->parent(), c.parent);
        ResourceFactory* factory = service.find(c.hash);
        ASSERT_NE(factory, nullptr);
        // The factory hands over a bare pointer, and the unique_ptr frees it even when an ASSERT
        // leaves the loop early.
        std::unique_ptr<Resource> resource(factory->create());
        ASSERT_NE(resource, nullptr);
        EXPECT_EQ(resource->getType(), c.record);
        EXPECT_EQ(resource->getState(), static_cast<u32>(Resource::stateUnloaded));
        EXPECT_EQ(resource->forceReleasable(), c.forceReleasable);
    }
    // isA accepts an ancestor as well as the type itself, unlike the handle check in
    // HandlesOfAnotherTypeGiveNothing.
    EXPECT_TRUE(TypeRecord::isA(BorderPaddedTextureResource::typeRecord(), TextureResource::typeRecord()));
}

TEST(ResourceTypes, LoadsThatFailWithoutWhatTheyNeed) {
    test::LogCapture log;
    ShaderResource shader;
    EXPECT_FALSE(shader.load(nullptr, 0));
    EXPECT_EQ(shader.program(), nullptr);
    // Unloading after a failed load has to be harmless although there is no program to free.
    shader.unload();

    AudioResource sound;
    EXPECT_FALSE(sound.load("story/audio/rain.ogg", 0)) << "no audio device";
    // The path is stored even though the load fails, so the resource can still tell which file it
    // was meant for.
    EXPECT_STREQ(sound.soundPath().text(), "story/audio/rain.ogg");
    EXPECT_EQ(sound.sound(), nullptr);
    // The failure is logged once and names the file.
    EXPECT_EQ(log.countContaining("rain.ogg"), 1u);

    TextureResource texture;
    EXPECT_FALSE(texture.load("t.dds", 0)) << "no render device";
    EXPECT_EQ(texture.texture(), nullptr);
}

TEST(ResourceTypes, HandlesOfAnotherTypeGiveNothing) {
    ResourceHandle handle = ResourceHandle::make(new AudioResource(), 1, AudioResource::typeRecord()->hash());
    EXPECT_EQ(TextureResource::fromHandle(handle, false), nullptr);
    EXPECT_EQ(ShaderResource::fromHandle(handle, false), nullptr);
    EXPECT_EQ(VideoCubeResource::fromHandle(handle, false), nullptr);
    ResourceHandle texture =
        ResourceHandle::make(new BorderPaddedTextureResource(), 2, BorderPaddedTextureResource::typeRecord()->hash());
    // The bordered type derives from TextureResource, but fromHandle compares the handle's hash
    // for equality, so asking through the parent gives null.
    EXPECT_EQ(TextureResource::fromHandle(texture, false), nullptr) << "made for the bordered type";
}

class VideoCubeResourceTest : public test::TempDirTest {};

TEST_F(VideoCubeResourceTest, OwnsAReaderThatOpensOnLoadAndClosesOnUnload) {
    tools::KvcFaceSpec spec;
    spec.faceSize = 1024;
    spec.tileSize = 256;
    spec.levels = 3;
    std::string error;
    ASSERT_TRUE(tools::writeKvcCube(tempDir(), spec, {}, &error)) << error;
    VideoCubeResource cube;
    // The reader exists from construction and outlives unload, so cube.reader() can be called in
    // any state; only its open faces and tile counts come and go.
    ASSERT_NE(cube.reader(), nullptr);
    ASSERT_TRUE(cube.load(tempDir().c_str(), 0));
    EXPECT_EQ(cube.reader()->getTileSize(), 256u);
    // Each level halves the face: 1024 / 256 gives 4 x 4 tiles, then 2 x 2, then 1, so 21 in all.
    // Face 5 is the last of the six, which shows that the whole cube was opened.
    EXPECT_EQ(cube.reader()->tileCount(5), 16u + 4 + 1);
    cube.unload();
    EXPECT_FALSE(cube.reader()->isFaceOpen(0));
    EXPECT_EQ(cube.reader()->tileCount(5), 0u);
    test::LogCapture log;
    EXPECT_FALSE(cube.load((tempDir() + "/missing").c_str(), 0));
}

} // namespace
} // namespace kelvo
