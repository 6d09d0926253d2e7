/*
 * Feeds in-memory records through the deformer writers and the reader, then compares what the
 * deformers compute with values worked out in the tests. A record is filled in, written to bytes,
 * read back by readDeformer, given the mesh's streams by giveStreams, and only then turned into an
 * instance. deform fills the output streams, while skinOnCpu changes the working streams in place
 * and reads the global bone palette. The palette and the GL dispatch table outlive a test, so a
 * test that sets either one puts it back.
 */
#include "engine/render/mesh_deformer.h"

#include "deformer/deformer_writer.h"
#include "engine/core/math.h"
#include "engine/filesystem/stream.h"
#include "engine/render/gl_dispatch.h"
#include "engine/render/render_device.h"
#include "support/render_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace kelvo {
namespace {

using tools::GatherDeformerRecord;
using tools::WeightedDeformerRecord;

// Lets one deleter type serve both pointer aliases by overload, so deformers and instances are
// released through their own static destroy functions and not by a plain delete.
struct DeformerDeleter {
    void operator()(MeshDeformer* d) const { MeshDeformer::destroy(d); }
    void operator()(MeshDeformerInstance* i) const { MeshDeformerInstance::destroy(i); }
};
using DeformerPtr = std::unique_ptr<MeshDeformer, DeformerDeleter>;
using InstancePtr = std::unique_ptr<MeshDeformerInstance, DeformerDeleter>;

// Returns the deformer, or null if the kind is unknown or the read fails; ok reports the same
// result to tests that discard the pointer. The bytes die when this returns, so a deformer must
// not keep pointers into the stream.
DeformerPtr readDeformer(u32 kind, std::vector<u8> bytes, bool* ok = nullptr) {
    DeformerPtr d(MeshDeformer::create(kind));
    MemoryStream stream(bytes.data(), static_cast<u32>(bytes.size()), static_cast<u32>(bytes.size()));
    // The null test comes first, so an unknown kind counts as a failed read and is never
    // dereferenced.
    const bool read = d != nullptr && d->read(stream);
    if (ok != nullptr) {
        *ok = read;
    }
    return read ? std::move(d) : DeformerPtr();
}

// Positions and normals of v vertices, each resampled vertex two influences.
WeightedDeformerRecord positionsAndNormals(u32 v, u32 n, u32 m) {
    WeightedDeformerRecord r;
    // Bits 0 and 1 of the mask select the two streams that follow, in that order.
    r.sourceVertexCount = v;
    r.sourceMask = 3;
    r.sources = {std::vector<f32>(v * 3), std::vector<f32>(v * 3)};
    for (u32 i = 0; i < v * 3; ++i) {
        // Each position float equals its own index, so vertex k is (3k, 3k + 1, 3k + 2) and a
        // wrong index shows in the result: vertex 3 is (9, 10, 11).
        r.sources[0][i] = static_cast<f32>(i);
        r.sources[1][i] = static_cast<f32>(i % 5);
    }
    r.counts[0] = n;
    for (u32 i = 0; i < n; ++i) {
        r.influenceCounts.push_back(2);
        // The remainders keep both indices below v even when n is larger. With v = 6 and i = 4 the
        // pair is 4 and 1, each weighted by one half.
        r.sourceIndices.insert(r.sourceIndices.end(), {i % v, (i + 3) % v});
        r.weights.insert(r.weights.end(), {0.5f, 0.5f});
    }
    // One list serves both streams.
    r.listCount = 1;
    r.listLength = m;
    for (u32 i = 0; i < m; ++i) {
        // A layout longer than n starts over: n = 3 and m = 5 give 0, 1, 2, 0, 1.
        r.lists.push_back(i % n);
    }
    return r;
}

// The mesh's own streams: positions and normals of vertices vertices.
void giveStreams(MeshDeformer* d, u32 vertices, u32 mask, std::vector<f32>* storage) {
    // Room for four floats per vertex in every attribute, the widest case, whatever the mask says;
    // the mask alone tells the deformer which blocks count.
    storage->assign(static_cast<size_t>(vertices) * 4 * VA_COUNT, 0.0f);
    const void* data[VA_COUNT] = {};
    for (u32 a = 0; a < VA_COUNT; ++a) {
        f32* block = storage->data() + static_cast<size_t>(a) * vertices * 4;
        for (u32 i = 0; i < vertices * 4; ++i) {
            // The value names its attribute and float, so float 3 of attribute 1 is 103 and cannot
            // be confused with float 3 of attribute 0 in a small mesh.
            block[i] = static_cast<f32>(a * 100 + i);
        }
        data[a] = block;
    }
    d->setStreams(mask, vertices, data);
}

TEST(MeshDeformerTest, OnlyKindsZeroAndOneExist) {
    EXPECT_EQ(MeshDeformer::create(2), nullptr);
    EXPECT_EQ(MeshDeformer::createInstance(nullptr, nullptr), nullptr);
    DeformerPtr zero(MeshDeformer::create(0));
    DeformerPtr one(MeshDeformer::create(1));
    EXPECT_EQ(zero->kind(), 0u);
    EXPECT_EQ(one->kind(), 1u);
}

TEST(MeshDeformerTest, ResampledVerticesAreWeightedSums) {
    WeightedDeformerRecord r = positionsAndNormals(8, 2, 2);
    // The first resampled vertex blends source vertices 3 and 7, the second takes vertex 0 alone
    // because its other weight is zero.
    r.sourceIndices = {3, 7, 0, 1};
    r.weights = {0.25f, 0.75f, 1.0f, 0.0f};
    DeformerPtr d = readDeformer(0, tools::writeWeightedDeformer(r));
    ASSERT_NE(d, nullptr);
    std::vector<f32> mesh;
    giveStreams(d.get(), 8, 3, &mesh);
    // Both code paths must give the same sums, so each gets a new instance of the same deformer.
    for (bool vector : {true, false}) {
        SCOPED_TRACE(vector);
        InstancePtr instance(MeshDeformerInstance::createCpuOnly(d.get()));
        ASSERT_NE(instance, nullptr);
        instance->setVectorPath(vector);
        instance->deform();
        const f32* out = instance->getOutputData(0);
        for (u32 c = 0; c < 3; ++c) {
            // Floats 9 and 21 begin vertices 3 and 7. For x this is 0.25 * 9 + 0.75 * 21 = 18.
            EXPECT_FLOAT_EQ(out[c], 0.25f * r.sources[0][9 + c] + 0.75f * r.sources[0][21 + c]);
            EXPECT_FLOAT_EQ(out[3 + c], r.sources[0][c]);
        }
        // The record has two streams, so index 2 is out of range and gives null.
        EXPECT_EQ(instance->getOutputData(2), nullptr);
    }
}

TEST(MeshDeformerTest, IdentityLayoutsReadTheWorkingStreams) {
    WeightedDeformerRecord r = positionsAndNormals(4, 4, 3);
    // Out of order and without vertex 2, so the outputs show that the list is still applied.
    r.lists = {3, 1, 0};
    DeformerPtr d = readDeformer(0, tools::writeWeightedDeformer(r));
    ASSERT_NE(d, nullptr);
    // Four source and four resampled vertices make this record an identity one, and deform then
    // ignores the influences.
    EXPECT_TRUE(static_cast<WeightedMeshDeformer*>(d.get())->identity());
    std::vector<f32> mesh;
    giveStreams(d.get(), 4, 3, &mesh);
    InstancePtr instance(MeshDeformerInstance::createCpuOnly(d.get()));
    ASSERT_NE(instance, nullptr);
    instance->deform();
    // List entry 0 is vertex 3, whose x is 9. Blending would have given 0.5 * 9 + 0.5 * 6 = 7.5,
    // from vertices 3 and 2.
    EXPECT_FLOAT_EQ(instance->getOutputData(0)[0], r.sources[0][9]);
    EXPECT_FLOAT_EQ(instance->getOutputData(1)[3], r.sources[1][3]);
}

TEST(MeshDeformerTest, VectorAndScalarPathsAgreeOnRandomRecords) {
    // The fixed seed makes the engine's sequence repeat from run to run, so a failing round can be
    // reproduced.
    std::mt19937 random(28);
    std::uniform_real_distribution<f32> value(-10.0f, 10.0f);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // v lies in 5 to 64 and n in 1 to 60, so there may be more or fewer resampled vertices
        // than source ones.
        const u32 v = 5 + random() % 60;
        const u32 n = 1 + random() % 60;
        WeightedDeformerRecord r;
        r.sourceVertexCount = v;
        r.sourceMask = 3;
        r.sources = {std::vector<f32>(v * 3), std::vector<f32>(v * 3)};
        for (std::vector<f32>& s : r.sources) {
            for (f32& x : s) {
                x = value(random);
            }
        }
        r.counts[0] = n;
        for (u32 i = 0; i < n; ++i) {
            const u32 count = random() % 9; // 0 behaves as 1
            r.influenceCounts.push_back(static_cast<u8>(count));
            // A count of zero still consumes one index and one weight, so one pair must be
            // appended or the later vertices would read shifted influences.
            for (u32 k = 0; k < (count == 0 ? 1 : count); ++k) {
                r.sourceIndices.push_back(random() % v);
                // Weights run from -1 to 1 and need not add up to one, so both paths must form the
                // plain sum without normalising.
                r.weights.push_back(value(random) / 10.0f);
            }
        }
        r.listCount = 1;
        r.listLength = n;
        for (u32 i = 0; i < n; ++i) {
            r.lists.push_back(random() % n);
        }
        DeformerPtr d = readDeformer(0, tools::writeWeightedDeformer(r));
        ASSERT_NE(d, nullptr);
        std::vector<f32> mesh;
        giveStreams(d.get(), n + v, 3, &mesh);
        InstancePtr vector(MeshDeformerInstance::createCpuOnly(d.get()));
        InstancePtr scalar(MeshDeformerInstance::createCpuOnly(d.get()));
        // Only this instance is switched; the other keeps the path it was created with.
        scalar->setVectorPath(false);
        vector->deform();
        scalar->deform();
        for (u32 j = 0; j < 2; ++j) {
            for (u32 i = 0; i < n * 3; ++i) {
                // The two paths may add in a different order and round differently, so the results
                // are compared within a tolerance and not bit for bit.
                EXPECT_NEAR(vector->getOutputData(j)[i], scalar->getOutputData(j)[i], 1e-5f);
            }
        }
    }
}

TEST(MeshDeformerTest, CpuSkinningMovesPositionsAndTurnsNormals) {
    WeightedDeformerRecord r = positionsAndNormals(2, 2, 2);
    r.sources[0] = {0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    r.sources[1] = {2.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    // Four weights and four bone indices per vertex: the first vertex is shared by bones 0 and 1,
    // the second by bones 2 and 3.
    r.skinWeights = {0.5f, 0.5f, 0.0f, 0.0f, 0.5f, 0.5f, 0.0f, 0.0f};
    r.skinBones = {0, 1, 0, 0, 2, 3, 0, 0};
    DeformerPtr d = readDeformer(0, tools::writeWeightedDeformer(r));
    ASSERT_NE(d, nullptr);
    std::vector<f32> mesh;
    giveStreams(d.get(), 2, 3, &mesh);
    InstancePtr instance(MeshDeformerInstance::createCpuOnly(d.get()));
    // Bone 2 is left as constructed, which is the identity.
    Matrix4 palette[4];
    palette[0][3] = 2.0f;  // bone 0 moves by (2, 0, 0)
    palette[1][7] = 2.0f;  // bone 1 by (0, 2, 0)
    mat4FromAxisAngle(&palette[3], Vector3::unitZ, 1.5707964f); // bone 3 turns 90 degrees about z
    // Skinning finds the palette through this global pointer. It must be set before skinOnCpu and
    // cleared afterwards, because the array is local to the test.
    setBonePalette(palette);
    instance->skinOnCpu();
    setBonePalette(nullptr);
    // Skinning writes the working streams, so its result is read there and no deform call is
    // needed.
    const f32* p = instance->getWorkingData(0);
    const f32* n = instance->getWorkingData(1);
    // The origin moves by half of each translation: 0.5 * (2, 0, 0) + 0.5 * (0, 2, 0) = (1, 1, 0).
    // The normal of this vertex ignores translations.
    EXPECT_FLOAT_EQ(p[0], 1.0f);
    EXPECT_FLOAT_EQ(p[1], 1.0f);
    EXPECT_FLOAT_EQ(p[2], 0.0f);
    // The first normal (length 2) keeps its length: it is not renormalised.
    EXPECT_NEAR(std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]), 2.0f, 1e-5f);
    // Half identity, half turned: (1, 0, 0) becomes (0.5, 0.5, 0).
    EXPECT_NEAR(n[3], 0.5f, 1e-5f);
    EXPECT_NEAR(n[4], 0.5f, 1e-5f);
    EXPECT_NEAR(n[5], 0.0f, 1e-5f);
}

TEST(MeshDeformerTest, SkinningNeedsTwoOutputsSkinDataAndRoom) {
    Matrix4 palette[256];
    // A visible shift: if the first case were skinned, its weights of 4 * 0.25 on bone 0 would
    // move x from 0 to 5.
    palette[0][3] = 5.0f;
    setBonePalette(palette);
    // Three output streams: nothing.
    WeightedDeformerRecord three = positionsAndNormals(3, 3, 3);
    three.sourceMask = 0x13; // position, normal, tangent... as 0, 1, 4
    // The third stream has two components per vertex.
    three.sources.push_back(std::vector<f32>(3 * 2, 1.0f));
    three.listCount = 3;
    // The helper supplied one list of three; these six entries are the lists for the other two
    // streams.
    three.lists.insert(three.lists.end(), {0, 1, 2, 0, 1, 2});
    three.skinWeights.assign(12, 0.25f);
    three.skinBones.assign(12, 0);
    DeformerPtr d3 = readDeformer(0, tools::writeWeightedDeformer(three));
    ASSERT_NE(d3, nullptr);
    std::vector<f32> mesh;
    giveStreams(d3.get(), 3, 0x13, &mesh);
    InstancePtr i3(MeshDeformerInstance::createCpuOnly(d3.get()));
    i3->skinOnCpu();
    EXPECT_FLOAT_EQ(i3->getWorkingData(0)[0], three.sources[0][0]);

    // Kind 1: working streams shorter than the mesh are left alone, and one
    // blend stream alone is no skin data.
    GatherDeformerRecord g;
    g.outputCount = 2;
    g.listLength = 2;
    g.attributes[0] = 0;
    g.attributes[1] = 1;
    g.lists = {0, 1, 0, 1};
    // Pairs of vertex count and component count, one pair per working stream.
    g.workingShapes = {2, 3, 2, 3};
    g.outputComponents = {3, 3};
    g.outputMask = 3;
    DeformerPtr dg = readDeformer(1, tools::writeGatherDeformer(g));
    ASSERT_NE(dg, nullptr);
    giveStreams(dg.get(), 2, 3 | (1u << VA_BLEND_WEIGHTS), &mesh);
    EXPECT_EQ(dg->getSkinWeights(), nullptr);
    EXPECT_EQ(dg->getSkinBones(), nullptr);
    giveStreams(dg.get(), 2, 3 | kSkinBlendMask, &mesh);
    ASSERT_NE(dg->getSkinWeights(), nullptr);
    InstancePtr ig(MeshDeformerInstance::createCpuOnly(dg.get()));
    ASSERT_NE(ig, nullptr);
    // Unskinned, the working streams start as the mesh's own data.
    EXPECT_FLOAT_EQ(ig->getWorkingData(0)[4], mesh[4]);
    ig->deform();
    // The second block begins at float 2 * 4, and laid-out vertex 1 begins at float 3 of the
    // output, so the value is 103.
    EXPECT_FLOAT_EQ(ig->getOutputData(1)[3], mesh[static_cast<size_t>(2) * 4 + 3]);
    // A mesh larger than the working streams would be written past their end.
    giveStreams(dg.get(), 3, 3 | kSkinBlendMask, &mesh);
    InstancePtr big(MeshDeformerInstance::createCpuOnly(dg.get()));
    ASSERT_NE(big, nullptr);
    // The palette is still set, so an unchanged value means that skinning declined and not that it
    // had nothing to apply.
    const f32 before = big->getWorkingData(0)[0];
    big->skinOnCpu();
    EXPECT_FLOAT_EQ(big->getWorkingData(0)[0], before);
    setBonePalette(nullptr);
}

TEST(MeshDeformerTest, MalformedRecordsFailTheRead) {
    struct Case {
        const char* what;
        // The lambdas below capture nothing, which lets them convert to this plain function
        // pointer.
        void (*spoil)(WeightedDeformerRecord&);
    };
    const Case weighted[] = {
        {"source index past V", [](WeightedDeformerRecord& r) { r.sourceIndices[0] = r.sourceVertexCount; }},
        {"influences past T", [](WeightedDeformerRecord& r) { r.influenceCounts[0] = 200; }},
        {"zero counts walk one each", [](WeightedDeformerRecord& r) {
             r.influenceCounts.assign(r.influenceCounts.size(), 0);
             r.counts[0] = r.sourceIndices.size() + 1;
             r.influenceCounts.push_back(0);
         }},
        {"layout index past N", [](WeightedDeformerRecord& r) { r.lists[0] = r.counts[0]; }},
        {"no list", [](WeightedDeformerRecord& r) {
             r.listCount = 0;
             r.lists.clear();
         }},
    };
    for (const Case& c : weighted) {
        SCOPED_TRACE(c.what);
        // Each case spoils a new valid record, so one defect cannot hide another.
        WeightedDeformerRecord r = positionsAndNormals(6, 4, 4);
        c.spoil(r);
        // Starts as true so that a read which never reported its result would fail the check.
        bool ok = true;
        readDeformer(0, tools::writeWeightedDeformer(r), &ok);
        EXPECT_FALSE(ok);
    }
    // Cut anywhere, a record fails.
    const std::vector<u8> whole = tools::writeWeightedDeformer(positionsAndNormals(6, 4, 4));
    // The loop begins with an empty record. A step of 7 moves the cut through every offset within
    // a four-byte field, not just field boundaries.
    for (size_t cut = 0; cut < whole.size(); cut += 7) {
        bool ok = true;
        readDeformer(0, std::vector<u8>(whole.begin(), whole.begin() + static_cast<long>(cut)), &ok);
        EXPECT_FALSE(ok) << cut;
    }
    // One skin bit without the other, or a bit above them.
    for (u32 mask : {0x103u, 0x203u, 0x403u}) {
        std::vector<u8> spoiled = whole;
        // The mask is the second four-byte field, after the vertex count. Bits 0 and 1 stay set,
        // so the added bit is the sole change from a record that reads.
        std::memcpy(spoiled.data() + 4, &mask, 4);
        bool read = true;
        readDeformer(0, spoiled, &read);
        EXPECT_FALSE(read) << mask;
    }
    // A count that the bytes cannot hold is refused before allocating.
    WeightedDeformerRecord huge = positionsAndNormals(6, 4, 4);
    std::vector<u8> bytes = tools::writeWeightedDeformer(huge);
    // At twelve bytes per position, 2^30 vertices need 3 * 2^32 bytes, which wraps to 0 in 32
    // bits. A size check in that width would let the count through.
    const u32 v = 0x40000000u;
    std::memcpy(bytes.data(), &v, 4);
    bool ok = true;
    readDeformer(0, bytes, &ok);
    EXPECT_FALSE(ok);

    struct GatherCase {
        const char* what;
        void (*spoil)(GatherDeformerRecord&);
    };
    const GatherCase gathers[] = {
        {"list index past the working stream", [](GatherDeformerRecord& r) { r.lists[1] = 2; }},
        {"output wider than its working stream", [](GatherDeformerRecord& r) { r.outputComponents[0] = 4; }},
        {"five components", [](GatherDeformerRecord& r) { r.workingShapes[1] = 5; }},
        {"zero components", [](GatherDeformerRecord& r) { r.outputComponents[1] = 0; }},
        {"position and normal with one list", [](GatherDeformerRecord& r) {
             // The arrays shrink along with the count, so the sizes agree and what remains wrong
             // is a mask that still names two attributes.
             r.outputCount = 1;
             r.lists.resize(2);
             r.workingShapes.resize(2);
             r.outputComponents.resize(1);
         }},
    };
    for (const GatherCase& c : gathers) {
        SCOPED_TRACE(c.what);
        GatherDeformerRecord r;
        r.outputCount = 2;
        r.listLength = 2;
        r.attributes[0] = 0;
        r.attributes[1] = 1;
        // Valid before spoiling: with two vertices in each working stream, the largest index
        // allowed is 1.
        r.lists = {0, 1, 1, 0};
        r.workingShapes = {2, 3, 2, 3};
        r.outputComponents = {3, 3};
        r.outputMask = 3;
        c.spoil(r);
        bool good = true;
        readDeformer(1, tools::writeGatherDeformer(r), &good);
        EXPECT_FALSE(good);
    }
}

class MeshDeformerGlTest : public test::RenderDeviceTest {};

TEST_F(MeshDeformerGlTest, SetsAlternateAndOutputsFitTheirElements) {
    // Position and tangent (four components in the record, three in a set).
    WeightedDeformerRecord r;
    r.sourceVertexCount = 3;
    r.sourceMask = 0x5;
    // Three vertices of three floats, then three of four.
    r.sources = {std::vector<f32>(9, 1.0f), std::vector<f32>(12, 2.0f)};
    r.counts[0] = 3;
    r.influenceCounts = {1, 1, 1};
    r.sourceIndices = {0, 1, 2};
    r.weights = {1.0f, 1.0f, 1.0f};
    r.listCount = 2;
    r.listLength = 3;
    r.lists = {0, 1, 2, 2, 1, 0};
    DeformerPtr d = readDeformer(0, tools::writeWeightedDeformer(r));
    ASSERT_NE(d, nullptr);
    std::vector<f32> mesh;
    giveStreams(d.get(), 3, 0x5, &mesh);
    InstancePtr instance(MeshDeformer::createInstance(d.get(), m_device));
    ASSERT_NE(instance, nullptr);
    instance->deform();
    // Static, so that the captureless lambda below can reach it; the dispatch entry takes a plain
    // function pointer. It is cleared because it would keep its contents if the test ran again in
    // one process.
    static std::vector<GLsizeiptr> s_sizes;
    s_sizes.clear();
    // Records the sizes and uploads nothing, so the entry has to be restored before real uploads
    // are wanted.
    g_gl.glBufferSubData = [](GLenum, GLintptr, GLsizeiptr size, const void*) { s_sizes.push_back(size); };
    VertexStreamSet* first = instance->nextVertexStreams();
    VertexStreamSet* second = instance->nextVertexStreams();
    VertexStreamSet* third = instance->nextVertexStreams();
    g_gl.glBufferSubData = GlDispatch{}.glBufferSubData;
    EXPECT_NE(first, second);
    EXPECT_EQ(first, third);
    // Three calls with two streams each.
    ASSERT_EQ(s_sizes.size(), 6u);
    // Three vertices of three floats at four bytes each; unpacked tangents would have been 48
    // bytes.
    EXPECT_EQ(s_sizes[0], 36);
    EXPECT_EQ(s_sizes[1], 36) << "tangents repacked to the set's three floats";

    // More laid-out vertices than the sets hold: no instance.
    WeightedDeformerRecord wide = positionsAndNormals(3, 3, 5);
    DeformerPtr dw = readDeformer(0, tools::writeWeightedDeformer(wide));
    ASSERT_NE(dw, nullptr);
    // The mesh has three vertices while the layout asks for five.
    giveStreams(dw.get(), 3, 3, &mesh);
    EXPECT_EQ(MeshDeformer::createInstance(dw.get(), m_device), nullptr);
}

} // namespace
} // namespace kelvo
