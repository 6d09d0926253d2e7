// The render queue's executors against a real device: a frame recorded as
// model drawing records it, read back against the reference rasteriser; the
// deformed-streams, transforms and lights commands; and a packed program
// reaching a material pass as a shader resource.

#include "deformer/deformer_writer.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/stream.h"
#include "engine/render/automatic_uniforms.h"
#include "engine/render/camera.h"
#include "engine/render/material.h"
#include "engine/render/material_parameter.h"
#include "engine/render/mesh_deformer.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_queue.h"
#include "engine/render/render_view.h"
#include "engine/render/shader.h"
#include "engine/render/vertex_stream_set.h"
#include "engine/resource/shader_resource.h"
#include "shader_packer.h"
#include "support/gl_recorder.h"
#include "support/image_compare.h"
#include "support/reference_raster.h"
#include "support/render_fixture.h"
#include "support/temp_dir.h"
#include "support/uniform_recorder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// The vector stands left of the matrix, so GLSL takes it as a row and the fourth float of an
// uploaded matrix moves x. The step term adds zero for an ordinary view matrix, yet it keeps
// u_viewMatrix in use. Without it a GLSL compiler may drop the uniform, and the transforms test
// would have no location to watch.
const char* kVertex = "attribute vec3 a_position;\n"
                      "uniform mat4 u_worldViewProjMatrix;\n"
                      "uniform mat4 u_viewMatrix;\n"
                      "void main() { gl_Position = vec4(a_position, 1.0) * u_worldViewProjMatrix"
                      " + vec4(0.0, 0.0, 0.0, step(1.0e30, u_viewMatrix[0][0])); }\n";
const char* kFragment = "precision mediump float;\n"
                        "uniform vec4 u_color;\n"
                        "void main() { gl_FragColor = u_color; }\n";

// Shared set-up for the tests below: a device, the service registry and one compiled program.
// Passes are given a pointer to m_program, which as a fixture member outlives the materials local
// to a test body.
class RenderFrameTest : public test::RenderDeviceTest {
protected:
    void SetUp() override {
        test::RenderDeviceTest::SetUp();
        ServiceRegistry::init();
        // These values are reached through static calls and not through an object of the test, so
        // they are reset before a test can see what an earlier one left.
        AutomaticUniforms::resetValues();
        std::string error;
        // The 3 becomes the program's sort id, which the last test reads back after a trip through
        // a file.
        ASSERT_TRUE(tools::scanShader(kVertex, kFragment, "test:flat.shd", 3, &m_program, &error)) << error;
        ASSERT_TRUE(m_program.compile()) << m_program.getErrorText().text();
    }
    void TearDown() override {
        // Services go before the base class takes down its part, the reverse of the order in
        // SetUp.
        ServiceRegistry::destroyAll();
        test::RenderDeviceTest::TearDown();
    }

    // A material of one pass over the test program, drawing in colour with
    // the depth test on.
    std::unique_ptr<Material> material(const f32 colour[4]) {
        auto m = std::make_unique<Material>();
        m->setPassCount(1);
        MaterialPass* pass = m->getPass(0);
        pass->setProgram(&m_program, false);
        pass->renderState.depthEnable = 1;
        pass->renderState.depthWrite = 1;
        pass->renderState.cullingEnable = 0;
        MaterialParameter* p = pass->addParameter(MaterialParameter::typeValue, "u_color", "u_color");
        EXPECT_NE(p, nullptr);
        // The cast relies on typeValue having been requested above. The size is in bytes: four f32
        // make 16.
        static_cast<MaterialValueParameter*>(p)->set(colour, 16);
        return m;
    }

    ShaderGL_ES2 m_program;
};

// One triangle as model drawing records it: world, pass, transforms,
// streams, draw.
void recordTriangle(RenderQueue* queue, Material* material, RenderView* view, VertexStreamSet* streams,
                    f32 depth, u32 version) {
    MaterialPass* pass = material->getPass(0);
    // The recorder writes straight into the queue's arena, and submit then files the whole run of
    // commands under one sort key. Sorting therefore moves a triangle's five commands together and
    // keeps their order.
    RenderCommandRecorder recorder(&queue->arena());
    ProjectorObjectCommand world{};
    recorder.record(RC_PROJECTOR_OBJECT, world);
    ApplyPassCommand apply{material, pass};
    recorder.record(RC_APPLY_PASS, apply);
    TransformsCommand transforms{};
    transforms.view = view;
    transforms.pass = pass;
    // Versions tell the executor whether matrices have changed since the last upload. Both
    // triangles pass 1 with the same default matrices, so skipping the second upload does no harm.
    // Objects with different matrices would need different versions here.
    transforms.objectVersion[0] = transforms.objectVersion[1] = version;
    transforms.viewVersion[0] = transforms.viewVersion[1] = version;
    recorder.record(RC_TRANSFORMS, transforms);
    VertexStreamsCommand bind{pass, streams};
    recorder.record(RC_VERTEX_STREAMS, bind);
    DrawCommand draw{PRIM_TRIANGLES, nullptr, 0, 3};
    recorder.record(RC_DRAW, draw);
    queue->submit(RenderQueue::makeSortKeyForPass(pass, depth), recorder);
}

TEST_F(RenderFrameTest, ARecordedFrameDrawsTheNearerTriangleInFront) {
    const f32 red[4] = {1, 0, 0, 1};
    const f32 green[4] = {0, 1, 0, 1};
    auto nearMaterial = material(red);
    auto farMaterial = material(green);
    // Clip-space triangles (identity matrices): the far one drawn last by
    // the sort would cover the near one without the depth test.
    const f32 nearTriangle[9] = {-0.8f, -0.8f, -0.5f, 0.6f, -0.7f, -0.5f, -0.2f, 0.7f, -0.5f};
    const f32 farTriangle[9] = {-0.6f, 0.5f, 0.5f, -0.3f, -0.9f, 0.5f, 0.9f, 0.2f, 0.5f};
    VertexStreamSet sets[2];
    const f32* data[2] = {nearTriangle, farTriangle};
    for (u32 i = 0; i < 2; ++i) {
        ASSERT_TRUE(sets[i].createWithDefaultFormats(m_device, 1u << VA_POSITION, 3, false));
        sets[i].uploadVertices(m_device, VA_POSITION, data[i], 3, 0);
    }
    RenderView view(m_device, "main");
    view.setSize(64, 64);
    RenderQueue queue(m_device);
    recordTriangle(&queue, farMaterial.get(), &view, &sets[1], 0.9f, 1);
    // The arena's fill level before the near triangle is recorded is the offset of its first
    // command. It identifies that entry once sorting has changed the order.
    const u32 nearOffset = queue.arena().used();
    recordTriangle(&queue, nearMaterial.get(), &view, &sets[0], 0.1f, 1);
    m_device->bindDefaultFramebuffer();
    m_device->setViewport(RenderRect{0, 0, 64, 64}, true);
    m_device->applyRenderState(&defaultRenderState);
    m_device->setClearColor(0, 0, 0, 1);
    m_device->clear(3);
    queue.sort();
    // The near triangle was submitted second, so finding it first shows that its depth of 0.1
    // sorted ahead of 0.9.
    EXPECT_EQ(queue.sortedEntry(0).firstOffset, nearOffset) << "the near one first";
    queue.execute();
    // Two triangles of five commands each.
    EXPECT_EQ(queue.executedCount(), 10u);
    const std::vector<unsigned char> pixels = test::readPixels(0, 0, 64, 64);
    const unsigned char black[4] = {0, 0, 0, 255};
    const unsigned char r[4] = {255, 0, 0, 255};
    const unsigned char g[4] = {0, 255, 0, 255};
    std::vector<unsigned char> expected = test::solidImage(64, 64, black);
    // Maps clip space from -1..1 to 0..64 pixels: x = -0.8 gives 6.4 and x = 0.6 gives 51.2. With
    // identity matrices and w = 1 no divide is needed, and y is not flipped.
    auto window = [](const f32* t, u32 k) { return test::RasterPoint{(t[3 * k] + 1) * 32, (t[3 * k + 1] + 1) * 32}; };
    // The window points carry no depth, so the order of painting stands in for the depth test: far
    // in green first, then near in red over it.
    test::rasteriseTriangle(&expected, 64, 64, window(farTriangle, 0), window(farTriangle, 1), window(farTriangle, 2), g);
    test::rasteriseTriangle(&expected, 64, 64, window(nearTriangle, 0), window(nearTriangle, 1),
                            window(nearTriangle, 2), r);
    test::ImageCompareOptions options;
    // Two rasterisers may disagree on pixels that an edge crosses, so the strict comparison
    // demands zero differences only away from edges.
    options.skipEdges = true;
    std::string message;
    EXPECT_EQ(test::compareImages(expected, pixels, 64, 64, options, &message), 0u) << message;
    // Without edges left out only a thin rim may differ.
    EXPECT_LT(test::compareImages(expected, pixels, 64, 64, {}, &message), 64u) << message;
    queue.clear();
    // The sets need the device to free their buffers, so they are destroyed by hand, after the
    // queue has dropped the commands that point at them.
    for (VertexStreamSet& s : sets) {
        s.destroy(m_device);
    }
}

// A weighted deformer over three vertices of position and tangent.
MeshDeformer* makeDeformer(std::vector<f32>* mesh) {
    tools::WeightedDeformerRecord r;
    r.sourceVertexCount = 3;
    // Bits 0 and 2 are set, one for each source array below: 9 floats are three per vertex and 12
    // are four per vertex, for three vertices.
    r.sourceMask = 0x5;
    r.sources = {std::vector<f32>(9, 1.0f), std::vector<f32>(12, 2.0f)};
    r.counts[0] = 3;
    // Each vertex has a single influence of weight 1, so the three arrays of influences hold one
    // entry per vertex.
    r.influenceCounts = {1, 1, 1};
    r.sourceIndices = {0, 1, 2};
    r.weights = {1.0f, 1.0f, 1.0f};
    r.listCount = 2;
    r.listLength = 3;
    // Two lists of three entries laid end to end; the second is the first reversed.
    r.lists = {0, 1, 2, 2, 1, 0};
    std::vector<u8> bytes = tools::writeWeightedDeformer(r);
    MeshDeformer* d = MeshDeformer::create(0);
    // The stream reads from bytes, which must stay alive until read has returned.
    MemoryStream stream(bytes.data(), static_cast<u32>(bytes.size()), static_cast<u32>(bytes.size()));
    if (!d->read(stream)) {
        MeshDeformer::destroy(d);
        return nullptr;
    }
    // One block of 3 vertices by 4 floats for each attribute, so attribute a starts at float a *
    // 12, for example 24 for attribute 2. The vector belongs to the caller, which keeps the
    // pointers handed to setStreams valid after this function returns. It must not be resized
    // while they are in use.
    mesh->assign(3 * 4 * VA_COUNT, 0.5f);
    const void* data[VA_COUNT] = {};
    for (u32 a = 0; a < VA_COUNT; ++a) {
        data[a] = mesh->data() + a * 12;
    }
    d->setStreams(0x5, 3, data);
    return d;
}

TEST_F(RenderFrameTest, DeformedStreamsDeformOnceAndBindNothingWithoutASet) {
    std::vector<f32> mesh;
    // Declared after mesh, so the deformer is destroyed before the vertex data it was pointed at.
    std::unique_ptr<MeshDeformer, void (*)(MeshDeformer*)> deformer(makeDeformer(&mesh), MeshDeformer::destroy);
    ASSERT_NE(deformer, nullptr);
    MeshDeformerInstance* instance = MeshDeformer::createInstance(deformer.get(), m_device);
    ASSERT_NE(instance, nullptr);
    const f32 white[4] = {1, 1, 1, 1};
    auto m = material(white);
    RenderQueue queue(m_device);
    RenderCommandRecorder recorder(&queue.arena());
    DeformedStreamsCommand c{DSF_HAS_INSTANCE, m->getPass(0), instance, nullptr};
    recorder.record(RC_DEFORMED_STREAMS, c);
    queue.submit(0, recorder);
    queue.sort();
    // Recording begins after the instance exists, so calls made while creating it are not counted.
    test::GlCallRecorder gl;
    queue.execute();
    const unsigned uploads = gl.count("glBufferSubData");
    EXPECT_GT(uploads, 0u) << "deformed and uploaded";
    DeformedStreamsCommand after{};
    // The command was recorded with a null set, and the executor writes the set it chose back into
    // the arena. The payload begins 8 bytes past the entry's offset, and it is copied out instead
    // of being read through a cast pointer.
    std::memcpy(static_cast<void*>(&after), queue.arena().data() + queue.sortedEntry(0).firstOffset + 8, sizeof(after));
    ASSERT_NE(after.streams, nullptr);
    EXPECT_TRUE(after.streams == instance->streamSet(0) || after.streams == instance->streamSet(1));
    // The same recorded command runs again, now with its set filled in, which is what lets it skip
    // the deforming.
    queue.execute();
    EXPECT_EQ(gl.count("glBufferSubData"), uploads) << "the second run deforms nothing";
    DeformedStreamsCommand again{};
    std::memcpy(static_cast<void*>(&again), queue.arena().data() + queue.sortedEntry(0).firstOffset + 8, sizeof(again));
    EXPECT_EQ(again.streams, after.streams) << "and binds the same set";
    queue.clear();

    // No instance given, or an instance the deformer refused: no set, so
    // nothing is deformed or bound.
    const DeformedStreamsCommand empty[] = {{0, m->getPass(0), nullptr, nullptr},
                                            {DSF_HAS_INSTANCE | DSF_SKIN_ON_CPU, m->getPass(0), nullptr, nullptr},
                                            {0, m->getPass(0), instance, nullptr}};
    // The second entry sets the flag but has a null instance, and the third has a live instance
    // without the flag. Flag and pointer are both needed before anything happens.
    for (const DeformedStreamsCommand& e : empty) {
        RenderCommandRecorder r(&queue.arena());
        r.record(RC_DEFORMED_STREAMS, e);
        queue.submit(0, r);
    }
    queue.sort();
    // Drops the uploads counted above, so that the total covers this run alone.
    gl.clear();
    queue.execute();
    // Commands that find nothing to do still count as executed.
    EXPECT_EQ(queue.executedCount(), 3u);
    EXPECT_EQ(gl.total(), 0u);
    queue.clear();
    // The instance was made from the deformer, so it goes first; the deformer itself is released
    // when the test returns.
    MeshDeformerInstance::destroy(instance);
}

TEST_F(RenderFrameTest, TransformsUploadTheEyesMatricesWithTheirVersions) {
    const f32 white[4] = {1, 1, 1, 1};
    auto m = material(white);
    MaterialPass* pass = m->getPass(0);
    u32 viewIndex = 0;
    ASSERT_TRUE(m_program.findAutomaticById(AU_VIEW_MATRIX, &viewIndex));
    const int viewLocation = m_program.automatic(viewIndex)->location;
    // OpenGL reports -1 for a uniform the linked program does not use, and uploads to it could not
    // be observed.
    ASSERT_GE(viewLocation, 0);
    // Two cameras updated the same number of times still differ in version.
    Camera a;
    Camera b;
    Matrix4 va;
    // Element 3 serves as a marker: 1 for camera a, 2 for b, and 0 in an identity matrix.
    va[3] = 1.0f;
    Matrix4 vb;
    vb[3] = 2.0f;
    a.setViewMatrix(&va);
    b.setViewMatrix(&vb);
    ASSERT_NE(a.version(), b.version());
    RenderView view(m_device, "right");
    // Eye 1 makes the executor take the second element of each per-eye array. The first holds an
    // identity matrix, so picking the wrong eye would show up as 0.
    view.setEyeIndex(1);
    RenderQueue queue(m_device);
    RenderCommandRecorder recorder(&queue.arena());
    for (Camera* camera : {&a, &b}) {
        TransformsCommand t{};
        t.view = &view;
        t.pass = pass;
        t.eyeView[0] = Matrix4();
        t.eyeView[1] = camera->view();
        t.viewVersion[0] = 0;
        t.viewVersion[1] = camera->version();
        t.objectVersion[1] = 7;
        recorder.record(RC_TRANSFORMS, t);
    }
    queue.submit(0, recorder);
    queue.sort();
    test::UniformRecorder uploads;
    queue.execute();
    std::vector<test::UniformUpload> views = uploads.at(viewLocation);
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0].floats[3], 1.0f) << "the right eye's matrix of camera a";
    EXPECT_EQ(views[1].floats[3], 2.0f);
    queue.execute();
    views = uploads.at(viewLocation);
    // The runs send a, b, a, b. The second run's a follows b, so it is sent again, giving 2 + 2
    // uploads.
    EXPECT_EQ(views.size(), 4u) << "each camera's version differs from the one before it";
    // The same camera twice in a row sends once.
    queue.clear();
    RenderCommandRecorder twice(&queue.arena());
    for (u32 k = 0; k < 2; ++k) {
        TransformsCommand t{};
        t.view = &view;
        t.pass = pass;
        t.eyeView[1] = b.view();
        // Adding 1 makes the version differ from the one sent last for camera b. The first command
        // then has to upload and the second, with an equal version, is skipped.
        t.viewVersion[1] = b.version() + 1;
        twice.record(RC_TRANSFORMS, t);
    }
    queue.submit(0, twice);
    queue.sort();
    uploads.clear();
    queue.execute();
    EXPECT_EQ(uploads.at(viewLocation).size(), 1u);
    queue.clear();
}

TEST_F(RenderFrameTest, LightsCommandsReadAtMostTheirListsFirstFourIds) {
    RenderManager* manager = getRenderManager();
    LightDescription light;
    light.range[1] = 10.0f;
    for (u32 id = 1; id <= 6; ++id) {
        Matrix4 at;
        // Each light sits at x equal to its id, so a position read back tells which light was
        // chosen.
        at[3] = static_cast<f32>(id);
        manager->lights().addLight(light, at, id, 0);
    }
    Array<u32> one;
    one.pushBack(3);
    Array<u32> six;
    // The index is unsigned, and the loop ends when it reaches 0, before it could wrap. The list
    // runs 6, 5, 4, 3, 2, 1.
    for (u32 id = 6; id >= 1; --id) {
        six.pushBack(id);
    }
    struct Case {
        const Array<u32>* ids;
        u8 explicitOnly;
        i32 count;
    };
    // With explicitOnly set, the list alone counts: one id gives 1, six are cut to 4, and no list
    // gives 0. With it clear, the scene's six lights fill the remaining places, so one id or no
    // list both end at 4.
    const Case cases[] = {{&one, 1, 1}, {&six, 1, 4}, {nullptr, 1, 0}, {&one, 0, 4}, {nullptr, 0, 4}};
    for (const Case& c : cases) {
        RenderQueue queue(m_device);
        RenderCommandRecorder recorder(&queue.arena());
        LightsCommand command{};
        command.explicitOnly = c.explicitOnly;
        // The command holds a pointer to the list, so the array has to outlive execute.
        command.lightIds = c.ids;
        recorder.record(RC_LIGHTS, command);
        queue.submit(0, recorder);
        queue.sort();
        queue.execute();
        EXPECT_EQ(*static_cast<const i32*>(AutomaticUniforms::getValue(AU_LIGHT_COUNT, nullptr)), c.count);
    }
    // The explicit light comes first.
    const Vector4* positions = static_cast<const Vector4*>(AutomaticUniforms::getValue(AU_LIGHT_POSITION, nullptr));
    RenderQueue queue(m_device);
    RenderCommandRecorder recorder(&queue.arena());
    LightsCommand command{};
    // explicitOnly stays 0, so the other lights compete for places too, and light 3 must still
    // lead.
    command.lightIds = &one;
    recorder.record(RC_LIGHTS, command);
    queue.submit(0, recorder);
    queue.sort();
    queue.execute();
    EXPECT_EQ(positions[0].x, 3.0f);
    manager->clearLights();
}

class ShaderResourceTest : public RenderFrameTest {};

TEST_F(ShaderResourceTest, APackedProgramReachesAPassThroughItsShaderResource) {
    test::TempDir dir;
    ASSERT_TRUE(dir.enter("kelvo-shd"));
    FileSystemRegistry::createDefaults();
    const std::string path = dir.path() + "/flat.shd";
    {
        // The inner scope closes the stream, so the bytes are written out before the resource
        // opens the file.
        std::ofstream out(path, std::ios::binary);
        const std::string bytes = tools::shaderFileBytes(m_program);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ShaderResource* resource = new ShaderResource();
    ASSERT_TRUE(resource->load(path.c_str(), 0));
    // load is called directly here, so the state is set by hand.
    resource->setState(Resource::stateLoaded);
    Material m;
    m.setPassCount(1);
    // The address differs from the temporary path the file was loaded from; the handle supplies
    // the resource that is already loaded.
    m.getPass(0)->setShader(Uri("story:shaders/flat.shd"),
                            ResourceHandle::make(resource, 1, ShaderResource::typeRecord()->hash()));
    ShaderGL_ES2* program = m.getPass(0)->getShader();
    ASSERT_NE(program, nullptr);
    // The pass uses the resource's own program and not a copy of it.
    EXPECT_EQ(program, resource->program());
    EXPECT_TRUE(program->isLinked());
    EXPECT_EQ(program->getSortId(), 3u);
    // The two matrices are the automatic uniforms; u_color is looked up by name as an ordinary
    // one.
    EXPECT_EQ(program->automaticCount(), 2u);
    u32 index = 0;
    EXPECT_TRUE(program->findUniform("u_color", &index));
    // The mask keeps bits 15 to 29 of the key, so the comparison ignores the low 15 bits and the
    // top two. The 3 is the sort id that came back from the file.
    EXPECT_EQ(RenderQueue::makeSortKeyForPass(m.getPass(0), 0.0f) & 0x3FFF8000u,
              RenderQueue::makeSortKey(0, 0, 3, 127, 0.0f) & 0x3FFF8000u);
    // The material lets go of its shader while the file systems still exist, and they in turn go
    // before the temporary directory is left.
    m.clear();
    FileSystemRegistry::destroyAll();
    dir.leave();
}

} // namespace
} // namespace kelvo
