// Models loaded through the resource manager as a story loads them: the GPU
// build on "KL_LOAD_Q" through the conversion pool, buffers used on the main
// context, and variants whose sources lead back to themselves.
#include "engine/core/engine_core.h"
#include "engine/core/hash.h"
#include "engine/filesystem/uri.h"
#include "engine/render/buffers.h"
#include "engine/render/gl_dispatch.h"
#include "engine/render/mesh_deformer.h"
#include "engine/render/vertex_stream_set.h"
#include "engine/resource/model_resource.h"
#include "engine/resource/resource_manager.h"
#include "deformer/deformer_writer.h"
#include "model_writer.h"
#include "support/engine_gl_fixture.h"
#include "support/log_capture.h"
#include "support/zip_fixture.h"

#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace kelvo {
namespace {

// The manager is asked for an address together with a type hash, and fromHandle needs that same
// type to give a model back.
u32 modelType() { return ModelResource::typeRecord()->hash(); }

class ModelLoadGl : public test::EngineGlTest {
protected:
    // The writer gives an empty vector when it refuses a model, so that is caught before a file is
    // made. A failed ASSERT leaves this helper but not the test that called it.
    void writeModelFile(const char* path, const std::vector<u8>& bytes) {
        ASSERT_FALSE(bytes.empty());
        ASSERT_TRUE(test::writeFileMakingDirs(path, std::string(bytes.begin(), bytes.end())));
    }
    ResourceHandle handle(const char* address) { return m_manager->getResource(Uri(address), modelType()); }
};

// Works for the cube and the bar alike because both have 8 vertices and one range. It must run on
// the thread that holds the main context, after the load has finished.
void expectBuffersOnThisContext(const ModelMesh& mesh) {
    ASSERT_NE(mesh.streams, nullptr);
    ASSERT_NE(mesh.streams->vertexBuffer(), nullptr);
    ASSERT_NE(mesh.streams->indexBuffer(), nullptr);
    // glIsBuffer answers for the context current on the calling thread, so a true answer means
    // that a name made during the load is known here too.
    EXPECT_EQ(glIsBuffer(mesh.streams->vertexBuffer()->m_name), GL_TRUE);
    EXPECT_EQ(glIsBuffer(mesh.streams->indexBuffer()->m_name), GL_TRUE);
    EXPECT_EQ(mesh.streams->vertexCount(), 8u);
    // The mesh keeps its index count as a plain number, since the index array it came from has
    // been emptied by now.
    EXPECT_EQ(mesh.streams->indexCount(), mesh.indexCount);
    // The CPU copies went with the upload; what drawing needs stays.
    EXPECT_TRUE(mesh.vertices.attributes[VA_POSITION].isEmpty());
    EXPECT_TRUE(mesh.indices.isEmpty());
    EXPECT_FALSE(mesh.bounds.isEmpty());
    EXPECT_EQ(mesh.ranges.count(), 1u);
}

TEST_F(ModelLoadGl, ModelsLoadedOnTheLoaderThreadHaveTheirBuffersOnTheMainContext) {
    writeModelFile("file/cube.klm", tools::writeModel(*tools::makeCube(1.0f, false), 0x2002E));
    auto bar = tools::makeSkinnedBar(false);
    writeModelFile("file/bar.klm", tools::writeModel(*bar, 0x2002B));
    ResourceHandle cube = handle("file:cube.klm");
    ResourceHandle skinned = handle("file:bar.klm");
    // Both loads are asked for before either is waited on, so the second can be queued while the
    // first is still under way.
    m_manager->requestLoad(cube, 0);
    m_manager->requestLoad(skinned, 0);
    ASSERT_TRUE(waitForState(cube, Resource::stateLoaded));
    ASSERT_TRUE(waitForState(skinned, Resource::stateLoaded));
    // The second argument is false because the load is already done; the call just turns the
    // handle into a model.
    ModelResource* model = ModelResource::fromHandle(cube, false);
    ASSERT_NE(model, nullptr);
    expectBuffersOnThisContext(*model->meshes[0]);
    ModelResource* barModel = ModelResource::fromHandle(skinned, false);
    ASSERT_NE(barModel, nullptr);
    expectBuffersOnThisContext(*barModel->meshes[0]);
    // Blend data went up in the codec's packed formats.
    EXPECT_NE(barModel->meshes[0]->streams->elementOf(VA_BLEND_INDICES), nullptr);
    ASSERT_NE(barModel->skeleton, nullptr);
    EXPECT_EQ(barModel->usedTransforms[1], 1u);
}

// The two builds may overlap or follow one another, depending on the threads. The checks hold for
// either order, so the test needs no timing.
TEST_F(ModelLoadGl, TwoModelsBuildAtOnceThroughTheConversionPool) {
    writeModelFile("file/a.klm", tools::writeModel(*tools::makeCube(1.0f, false), 0x2002E));
    writeModelFile("file/b.klm", tools::writeModel(*tools::makeCube(2.0f, false), 0x2002E));
    ResourceHandle a = handle("file:a.klm");
    ResourceHandle b = handle("file:b.klm");
    m_manager->requestLoad(a, 0);              // prefetched: built on the loader thread
    ModelResource* built = ModelResource::fromHandle(b, true); // built here, maybe meanwhile
    ASSERT_NE(built, nullptr);
    ASSERT_TRUE(waitForState(a, Resource::stateLoaded));
    expectBuffersOnThisContext(*built->meshes[0]);
    expectBuffersOnThisContext(*ModelResource::fromHandle(a, false)->meshes[0]);
    // The cubes differ only in size. Equal buffer names would mean that one build had taken over
    // or overwritten the other's buffer.
    EXPECT_NE(built->meshes[0]->streams->vertexBuffer()->m_name,
              ModelResource::fromHandle(a, false)->meshes[0]->streams->vertexBuffer()->m_name);
}

// A deformer needs an instance for its mesh, made during the load along with the buffers. The
// index buffer must still be a real one on this context when the mesh is deformed.
TEST_F(ModelLoadGl, DeformedMeshesGetTheirInstancesAtLoad) {
    tools::GatherDeformerRecord record;
    record.outputCount = 1;
    record.listLength = 8;
    // One entry for each of the cube's 8 vertices, taken in their own order; the 8 in
    // workingShapes goes with this length.
    record.lists = {0, 1, 2, 3, 4, 5, 6, 7};
    record.workingShapes = {8, 3};
    record.outputComponents = {3};
    record.outputMask = 1;
    std::vector<tools::ModelDeformerBytes> deformers(1);
    deformers[0].kind = 1;
    deformers[0].record = tools::writeGatherDeformer(record);
    writeModelFile("file/deformed.klm", tools::writeModel(*tools::makeCube(1.0f, false), 0x2002E, &deformers));
    ResourceHandle h = handle("file:deformed.klm");
    ModelResource* model = ModelResource::fromHandle(h, true);
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->deformerInstances.count(), 1u);
    ASSERT_NE(model->deformerInstances[0], nullptr);
    ASSERT_NE(model->meshes[0]->deformer, nullptr);
    ASSERT_NE(model->meshes[0]->streams->indexBuffer(), nullptr);
    EXPECT_EQ(glIsBuffer(model->meshes[0]->streams->indexBuffer()->m_name), GL_TRUE);
}

TEST_F(ModelLoadGl, AVariantOfItselfFailsInsteadOfHanging) {
    ModelResource empty;
    // The model has no meshes, just the address of its own file as its source. Loading it
    // therefore asks for the very resource that is being loaded, and waiting for that would never
    // end.
    writeModelFile("file/self.klm", tools::writeModel(empty, 0x2002E, nullptr, "file:self.klm"));
    test::LogCapture log;
    ResourceHandle self = handle("file:self.klm");
    m_manager->requestLoad(self, 0);
    EXPECT_TRUE(waitForState(self, Resource::stateFailed));
    // Acquired on this thread as well.
    ResourceHandle again = handle("file:self.klm");
    EXPECT_EQ(ModelResource::fromHandle(again, true), nullptr);
}

// Each load needs the other's result while the other may be running on a different thread. If both
// simply waited, neither would finish, so the cycle has to be noticed across threads and must fail
// both.
TEST_F(ModelLoadGl, TwoVariantsNamingEachOtherBothFailOnTwoThreads) {
    ModelResource empty;
    writeModelFile("file/x.klm", tools::writeModel(empty, 0x2002E, nullptr, "file:y.klm"));
    writeModelFile("file/y.klm", tools::writeModel(empty, 0x2002E, nullptr, "file:x.klm"));
    test::LogCapture log;
    // Which load reaches the other first changes from run to run; several rounds give different
    // interleavings a chance.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        ResourceHandle x = handle("file:x.klm");
        ResourceHandle y = handle("file:y.klm");
        m_manager->requestLoad(x, 0);                      // on "KL_LOAD_Q"
        EXPECT_EQ(ModelResource::fromHandle(y, true), nullptr); // on this thread, at once
        EXPECT_TRUE(waitForState(x, Resource::stateFailed));
        EXPECT_EQ(y.getState(), Resource::stateFailed);
        // Both handles are let go before the collection, since a held one would keep its failed
        // resource in use. The next round is meant to load the files afresh rather than find an
        // old failure.
        x.release();
        y.release();
        m_manager->gc(1000.0f);
    }
}

} // namespace
} // namespace kelvo
