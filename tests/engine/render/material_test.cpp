#include "engine/render/material.h"

#include "engine/core/hash.h"
#include "engine/filesystem/stream.h"
#include "engine/render/gl_dispatch.h"
#include "engine/render/render_device.h"
#include "engine/render/render_target.h"
#include "engine/render/shader.h"
#include "engine/render/texture.h"
#include "engine/render/vertex_stream_set.h"
#include "engine/resource/image.h"
#include "engine/resource/shader_resource.h"
#include "shader_packer.h"
#include "support/image_compare.h"
#include "support/reference_raster.h"
#include "support/render_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// Every request answers a null handle, and the lookups are counted.
u32 s_lookups = 0;
ResourceHandle countingLookup(const Uri&, u32) {
    ++s_lookups;
    return ResourceHandle();
}

// Counts the calls of the error hook, so a test can tell a record that was reported and passed
// over from one that ended the read, and one report from several.
class CountingStream : public MemoryStream {
public:
    CountingStream() = default;
    CountingStream(u8* block, u32 size) : MemoryStream(block, size, size) {}
    void onReadError(u64 report) override {
        ++errors;
        last = report;
    }
    u32 errors = 0;
    u64 last = 1;
};

class MaterialTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The counter is static and outlives each test, so it starts again from zero here.
        s_lookups = 0;
        setMaterialResourceLookup(countingLookup);
    }
    // The lookup is global too; leaving it set would send requests from later tests to the
    // counter.
    void TearDown() override { setMaterialResourceLookup(nullptr); }

    static std::vector<u8> bytesOf(const Material& m) {
        MemoryStream out;
        m.write(out);
        // Only the bytes up to the write position belong to the record; the buffer may be larger.
        return std::vector<u8>(out.buffer().data(), out.buffer().data() + out.position());
    }
    // The bytes are taken by value, so the stream works on a private copy and the caller can
    // damage or reuse its own. The error count is overwritten on each call, not added up, because
    // each read has a new stream.
    static bool readBack(std::vector<u8> bytes, Material* m, u32* errors = nullptr) {
        CountingStream in(bytes.data(), static_cast<u32>(bytes.size()));
        const bool ok = m->read(in);
        if (errors != nullptr) {
            *errors = in.errors;
        }
        return ok;
    }
    // A two-pass material with a value, a texture and a flipbook parameter.
    static void fill(Material* m) {
        m->setName("rock");
        m->setPassCount(2);
        MaterialPass* p = m->getPass(0);
        p->setShader(Uri("story:shaders/rock.shd"), ResourceHandle());
        p->renderState.blendEnable = 1;
        p->renderState.depthWrite = 0;
        p->renderGroup = 7;
        // Set on the first pass, but read back as the mask of the whole material.
        p->overrideMask = 0x21;
        MaterialValueParameter sized(fnv1aHash("u_tint"), 16);
        const f32 tint[4] = {0.5f, 1.0f, 0.25f, 1.0f};
        sized.set(tint, 16);
        // The local parameter ends with this function, so the pass needs a copy of its 16 bytes.
        // Type 0 makes a value parameter and type 1, below, a texture parameter, which is what the
        // casts rely on.
        p->createParameter(0, sized.nameHash)->copyFrom(sized);
        MaterialTextureParameter* t = static_cast<MaterialTextureParameter*>(p->createParameter(1, fnv1aHash("u_texture0")));
        t->setSourceUri(Uri("story:a.png"));
        t->setArraySize(2);
        const u32 states[2] = {kDefaultMaterialSampler, 0x2A7u};
        // One state for each of the two array entries. They differ, so swapped or repeated states
        // would be noticed.
        t->setSamplerStates(states, 2);
        MaterialPass* q = m->getPass(1);
        q->setShader(Uri("story:shaders/flip.shd"), ResourceHandle());
        // The second pass has no parameters; its group value mainly shows whether a reader left
        // the first pass at the right byte.
        q->renderGroup = 2;
    }
};

TEST_F(MaterialTest, WrittenMaterialsReadBackTheSame) {
    Material source;
    fill(&source);
    const std::vector<u8> bytes = bytesOf(source);
    Material copy;
    u32 errors = 0;
    ASSERT_TRUE(readBack(bytes, &copy, &errors));
    EXPECT_EQ(errors, 0u);
    EXPECT_STREQ(copy.name().text(), "rock");
    ASSERT_EQ(copy.passCount(), 2u);
    EXPECT_EQ(copy.overrideMask, 0x21u) << "the first pass's mask";
    MaterialPass* p = copy.getPass(0);
    EXPECT_EQ(std::memcmp(&p->renderState, &source.getPass(0)->renderState, sizeof(RenderState)), 0);
    EXPECT_EQ(p->renderGroup, 7);
    EXPECT_STREQ(p->shaderUri().text(), "story:shaders/rock.shd");
    ASSERT_EQ(p->parameterCount(), 2u);
    EXPECT_EQ(p->getParameterIndex("u_texture0"), 1u);
    // An unknown name gives all bits set, not 0, which is a valid index.
    EXPECT_EQ(p->getParameterIndex("u_unknown"), 0xFFFFFFFFu);
    EXPECT_EQ(p->getParameter(2), nullptr);
    const f32* tint = static_cast<const f32*>(p->findParameter("u_tint")->getData());
    EXPECT_FLOAT_EQ(tint[2], 0.25f);
    const MaterialTextureParameter* t = static_cast<const MaterialTextureParameter*>(p->getParameter(1));
    ASSERT_NE(t->samplerStates(), nullptr);
    EXPECT_EQ(t->samplerStates()[0], kDefaultMaterialSampler);
    EXPECT_EQ(t->samplerStates()[1], 0x2A7u);
    // Writing the copy again must give the same bytes, which covers the fields that are not
    // compared one by one.
    EXPECT_EQ(bytesOf(copy), bytes);
    // The texture parameter has two array entries but makes one request. The check stands before
    // the further reads below, which would raise the count.
    EXPECT_EQ(s_lookups, 3u) << "two shaders and one texture requested";

    // Version 3 still reads, after one hook call.
    std::vector<u8> three = bytes;
    // The version is the first word, stored low byte first, so changing this byte is enough.
    three[0] = 3;
    Material later;
    EXPECT_TRUE(readBack(three, &later, &errors));
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(later.passCount(), 2u);

    // No passes: the mask stays 1.
    Material empty;
    empty.setName("empty");
    Material emptyCopy;
    EXPECT_TRUE(readBack(bytesOf(empty), &emptyCopy));
    EXPECT_EQ(emptyCopy.overrideMask, 1u);
}

TEST_F(MaterialTest, BadRecordsStopWithTheHook) {
    Material source;
    fill(&source);
    // A parameter type of 2 stops after one hook call.
    std::vector<u8> bytes = bytesOf(source);
    MemoryStream probe;
    // The first parameter's type sits after version, name, pass count, Uri,
    // state, groupAndMask and parameter count.
    source.getPass(0)->shaderUri().write(probe);
    // The first four 4s are the version, the length of the name, the four letters of "rock" and
    // the pass count. The last two are the group with its mask and the parameter count. Another
    // name in fill, or a new field before the parameters, moves every offset built on this one.
    const size_t typeOffset = 4 + 4 + 4 + 4 + probe.position() + sizeof(RenderState) + 4 + 4;
    std::vector<u8> typed = bytes;
    typed[typeOffset] = 2;
    Material m;
    u32 errors = 0;
    EXPECT_FALSE(readBack(typed, &m, &errors));
    EXPECT_EQ(errors, 1u);

    // A value of 6 bytes is not whole words.
    std::vector<u8> odd = bytes;
    const u32 six = 6;
    // The byte count of the value lies 8 bytes after the parameter's type.
    std::memcpy(odd.data() + typeOffset + 8, &six, 4);
    EXPECT_FALSE(readBack(odd, &m, &errors));
    EXPECT_GE(errors, 1u);

    // Counts larger than the bytes are refused before anything is made.
    for (size_t offset : {size_t(4), size_t(12), typeOffset - 4}) {
        std::vector<u8> big = bytes;
        const u32 huge = 0x7FFFFFFFu;
        std::memcpy(big.data() + offset, &huge, 4);
        EXPECT_FALSE(readBack(big, &m, &errors)) << offset;
    }
    // Cut anywhere, a record never reads as whole.
    for (size_t cut = 0; cut < bytes.size(); cut += 13) {
        EXPECT_FALSE(readBack(std::vector<u8>(bytes.begin(), bytes.begin() + static_cast<long>(cut)), &m)) << cut;
    }
}

TEST_F(MaterialTest, AnInvalidShaderAddressStillReadsTheRestOfThePass) {
    Material source;
    fill(&source);
    source.getPass(0)->setShader(Uri(), ResourceHandle()); // the empty address is not valid
    Material m;
    u32 errors = 0;
    // The read succeeds, yet the bad address is still reported once.
    ASSERT_TRUE(readBack(bytesOf(source), &m, &errors));
    EXPECT_EQ(errors, 1u);
    EXPECT_FALSE(m.getPass(0)->shader().isValid());
    // The state, the group and the parameters follow the address in the record, so these values
    // come out right only if the reader consumed exactly the bytes of the bad address.
    EXPECT_EQ(m.getPass(0)->parameterCount(), 2u);
    EXPECT_EQ(m.getPass(0)->renderGroup, 7);
    EXPECT_STREQ(m.getPass(1)->shaderUri().text(), "story:shaders/flip.shd");
    EXPECT_EQ(m.getPass(1)->renderGroup, 2);
}

TEST_F(MaterialTest, InstancesCopyAndKeepTheShaderHandle) {
    Material source;
    fill(&source);
    // A shader resource that cannot load yet: the instance keeps its handle.
    ShaderResource* resource = new ShaderResource();
    source.getPass(0)->setShader(Uri("story:shaders/rock.shd"),
                                 ResourceHandle::make(resource, 1, ShaderResource::typeRecord()->hash()));
    Material instance;
    instance.initInstance(&source);
    EXPECT_STREQ(instance.name().text(), "rock_inst");
    EXPECT_EQ(instance.source(), &source);
    EXPECT_EQ(instance.getPass(0)->shader().resource(), resource);
    EXPECT_STREQ(instance.getPass(0)->shaderUri().text(), "story:shaders/rock.shd");
    // One use is held by the source's pass and one by the instance's, so the instance took a
    // counted handle of its own.
    EXPECT_EQ(source.getPass(0)->shader().useCount(), 2u);
    const f32 red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    static_cast<MaterialValueParameter*>(instance.getPass(0)->findParameter("u_tint"))->set(red, 16);
    // The instance was set to 1.0 in red; the source still has 0.5, so the value bytes are not
    // shared.
    EXPECT_FLOAT_EQ(static_cast<const f32*>(source.getPass(0)->findParameter("u_tint")->getData())[0], 0.5f);
    // The copied texture parameter shares the resource but not the states.
    const MaterialTextureParameter* a = static_cast<const MaterialTextureParameter*>(source.getPass(0)->getParameter(1));
    const MaterialTextureParameter* b = static_cast<const MaterialTextureParameter*>(instance.getPass(0)->getParameter(1));
    // Different arrays with equal contents: changing the states of one leaves the other alone.
    EXPECT_NE(a->samplerStates(), b->samplerStates());
    EXPECT_EQ(b->samplerStates()[1], 0x2A7u);
    // The override: owned by the source, shared by the instance.
    MaterialValueParameter* group = source.createRenderGroupOverride(fnv1aHash("RenderGroupOverride"));
    Material second;
    // The override has to exist before this call, since initInstance is where the instance picks
    // up the pointer. It does not own the object, so the source must outlive it; being declared
    // earlier, the source is destroyed later.
    second.initInstance(&source);
    EXPECT_EQ(second.renderGroupOverride(), group);
    EXPECT_FALSE(second.ownsRenderGroupOverride());
    // A negative value means no override, so the pass's own group 7 is used. Otherwise the
    // fraction is cut off, 3.9 giving 3, and the result stops at 255.
    const f32 values[] = {-1.0f, 3.9f, 400.0f};
    const u16 groups[] = {7, 3, 255};
    for (u32 i = 0; i < 3; ++i) {
        // Only the source's parameter is changed, and the instance sees it through the shared
        // pointer.
        group->set(&values[i], 4);
        EXPECT_EQ(second.effectiveRenderGroup(*source.getPass(0)), groups[i]);
    }
}

TEST_F(MaterialTest, ValueParametersSetWithinTheirData) {
    MaterialValueParameter p(fnv1aHash("u_v"), 16);
    const f32 four[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    p.set(four, 16);
    const u32 first = p.dataHash;
    const f32 three[3] = {9.0f, 8.0f, 7.0f};
    // 12 of the 16 bytes are replaced; the fourth float keeps its 4.0, and the hash must still
    // change.
    p.set(three, 12);
    const f32* data = static_cast<const f32*>(p.getData());
    EXPECT_FLOAT_EQ(data[0], 9.0f);
    EXPECT_FLOAT_EQ(data[3], 4.0f);
    EXPECT_NE(p.dataHash, first);
    const f32 many[8] = {};
    // Twice the size of the parameter: the data does not grow to take it.
    p.set(many, 32);
    EXPECT_EQ(p.getDataSize(), 16u);
}

TEST_F(MaterialTest, TextureAddressesChooseTheirKind) {
    struct Case {
        const char* address;
        bool flipbook;
    };
    // Only the last extension decides, so "a.kfb.png" is a texture, and ".kfb" with no name before
    // it does not count as an extension.
    const Case cases[] = {{"story:a.kfb", true},
                          {"story:a.kfb.png", false},
                          {"story:noext", false},
                          {"story:.kfb", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        MaterialTextureParameter t;
        t.setSourceUri(Uri(c.address));
        // Setting no texture makes the parameter fall back on its address, which decides both the
        // kind and the hash.
        t.set(nullptr, 0);
        EXPECT_EQ(t.sourceKind(), c.flipbook ? MaterialTextureParameter::sourceFlipbook
                                              : MaterialTextureParameter::sourceTexture);
        EXPECT_EQ(t.dataHash, Uri(c.address).hash());
    }
    EXPECT_EQ(MaterialTextureParameter::packSampler(1, 1, 0, 1, 1, 1, 1.0f), kDefaultMaterialSampler);
    // With the other arguments zero, the bits from 9 up come from the last one alone; 100.0 ends
    // at 1023, the largest ten-bit value, instead of spilling further.
    EXPECT_EQ(MaterialTextureParameter::packSampler(0, 0, 0, 0, 0, 0, 100.0f) >> 9, 1023u);
}

TEST_F(MaterialTest, TexturesSetDirectlyFillOnlyTheFirstEntry) {
    MaterialTextureParameter t;
    t.setSourceUri(Uri("story:a.png"));
    t.setArraySize(3);
    // An invented address that is stored and compared but must not be followed: there is no
    // texture behind it.
    TextureGL* fake = reinterpret_cast<TextureGL*>(static_cast<uintptr_t>(0x1000));
    // The count of 3 matches the array, but one pointer is given, so it goes to entry 0 and the
    // others stay null.
    t.set(fake, 3);
    EXPECT_EQ(t.sourceKind(), MaterialTextureParameter::sourceObjects);
    EXPECT_EQ(t.texture(0), fake);
    EXPECT_EQ(t.texture(1), nullptr);
    EXPECT_EQ(t.texture(2), nullptr);
    // Back to null: the address's texture again.
    t.set(nullptr, 0);
    EXPECT_EQ(t.sourceKind(), MaterialTextureParameter::sourceTexture);
    EXPECT_FALSE(t.hasTextures());
    EXPECT_EQ(t.dataHash, Uri("story:a.png").hash());
}

TEST_F(MaterialTest, UnreadableTextureRecordsAreReportedAndPassedOver) {
    for (u16 kind : {u16(1), u16(0)}) {
        SCOPED_TRACE(kind);
        Material source;
        fill(&source);
        MaterialTextureParameter* t = static_cast<MaterialTextureParameter*>(source.getPass(0)->getParameter(1));
        std::vector<u8> bytes = bytesOf(source);
        // Patch the kind (kind 1 with samplers) or the array size (0, with
        // its sampler records gone) in place.
        MemoryStream probe;
        // Writing the parameter alone gives a byte pattern to search for, which finds its place in
        // the material without adding up the fields before it.
        t->write(probe);
        const std::vector<u8> record(probe.buffer().data(), probe.buffer().data() + probe.position());
        auto at = std::search(bytes.begin(), bytes.end(), record.begin(), record.end());
        ASSERT_NE(at, bytes.end());
        // 17 bytes of the record come before its address, and the kind follows directly after the
        // address.
        const size_t tail = static_cast<size_t>(at - bytes.begin()) + 17;
        MemoryStream uri;
        t->sourceUri().write(uri);
        const size_t kindAt = tail + uri.position();
        if (kind == 1) {
            bytes[kindAt] = 1;
        } else {
            const u32 zero = 0;
            // The kind takes 2 bytes and the array size the next 4, so the sampler records begin
            // at kindAt + 6.
            std::memcpy(bytes.data() + kindAt + 2, &zero, 4);
            // An array size of 0 promises no sampler records. Leaving the two old ones in place
            // would make the reader take their bytes for the next pass.
            bytes.erase(bytes.begin() + static_cast<long>(kindAt + 6),
                        bytes.begin() + static_cast<long>(kindAt + 6 + 2 * kSamplerRecordSize));
        }
        Material m;
        u32 errors = 0;
        // A parameter that cannot be used costs one report, not the whole material.
        EXPECT_TRUE(readBack(bytes, &m, &errors));
        EXPECT_EQ(errors, 1u);
        EXPECT_EQ(m.getPass(1)->renderGroup, 2) << "the next pass reads from its start";
    }
}

class MaterialGlTest : public test::RenderDeviceTest {
protected:
    std::unique_ptr<ShaderGL_ES2> program(const std::string& vertex, const std::string& fragment) {
        std::unique_ptr<ShaderGL_ES2> p(new ShaderGL_ES2());
        std::string error;
        // The fatal ASSERT forms need a function returning void, so a failed scan or compile is
        // recorded here and the object is returned all the same.
        EXPECT_TRUE(tools::scanShader(vertex, fragment, "test:tint.shd", 0, p.get(), &error)) << error;
        EXPECT_TRUE(p->compile()) << p->getErrorText().text();
        return p;
    }
    // u_tint is declared with two entries and only the first is read, which gives the upload test
    // a 32-byte uniform to fill partly.
    std::unique_ptr<ShaderGL_ES2> tintProgram() {
        return program("attribute vec3 a_position;\nattribute vec2 a_texcoord;\nvarying vec2 v;\n"
                       "void main() { v = a_texcoord; gl_Position = vec4(a_position, 1.0); }\n",
                       "precision mediump float;\nuniform sampler2D u_texture0; // material\n"
                       "uniform vec4 u_tint[2]; // material\nvarying vec2 v;\n"
                       "void main() { gl_FragColor = texture2D(u_texture0, v) * u_tint[0]; }\n");
    }
};

std::vector<std::pair<u32, i32>> s_uploads;
// The setters are plain function pointers and carry no state, so the slot number is built into
// each instance and recorded beside the element count.
template <u32 N>
void recordUpload(i32, i32 count, const void*) {
    s_uploads.emplace_back(N, count);
}

TEST_F(MaterialGlTest, UploadsStayWithinTheDataAndSkipEqualValues) {
    std::unique_ptr<ShaderGL_ES2> p = tintProgram();
    UniformSetter saved[kUniformSetterCount];
    // The setter table is global, so it is saved here and put back before the test ends; otherwise
    // later uploads would be recorded instead of reaching GL.
    std::memcpy(saved, g_uniformSetters, sizeof(saved));
    g_uniformSetters[4] = recordUpload<4>;
    s_uploads.clear();
    MaterialPass pass;
    pass.setProgram(p.get(), false);
    MaterialParameter* tint = pass.addParameter(0, "u_tint", "u_tint");
    // Two vec4 entries of 16 bytes each.
    ASSERT_EQ(tint->byteSize, 32u);
    // A record smaller than its uniform: 8 bytes hold no whole vec4.
    MaterialValueParameter small(tint->nameHash, 8);
    small.uniformIndex = tint->uniformIndex;
    // 8 bytes divided by 16 leaves no whole element, so nothing is uploaded, not even a part of
    // one.
    small.apply(p.get());
    EXPECT_TRUE(s_uploads.empty());
    MaterialValueParameter one(tint->nameHash, 16);
    one.uniformIndex = tint->uniformIndex;
    const f32 half[4] = {0.5f, 0.5f, 0.5f, 1.0f};
    one.set(half, 16);
    one.apply(p.get());
    // The count comes from the data, 16 / 16 = 1, not from the two entries the uniform declares.
    ASSERT_EQ(s_uploads.size(), 1u);
    EXPECT_EQ(s_uploads[0].second, 1);
    // Equal bytes in another parameter share the upload.
    MaterialValueParameter same(tint->nameHash, 16);
    same.uniformIndex = tint->uniformIndex;
    same.set(half, 16);
    same.apply(p.get());
    // The comparison is by content: a different parameter object with the same bytes causes no
    // second upload.
    EXPECT_EQ(s_uploads.size(), 1u);
    std::memcpy(g_uniformSetters, saved, sizeof(saved));
    pass.setProgram(nullptr, false);
}

TEST_F(MaterialGlTest, ApplyingAPassReleasesTheUnitsItDoesNotUse) {
    std::unique_ptr<ShaderGL_ES2> p = tintProgram();
    const u8 texel[4] = {1, 2, 3, 4};
    Image image(1, 1, 0, PF_RGBA8, Image::Type2D, 1, 1, texel, 4);
    TextureGL* texture = m_device->createTexture(image);
    for (u32 unit = 0; unit < 4; ++unit) {
        // All four units start occupied, so an empty unit after the pass was applied must have
        // been released by it.
        m_device->bindTexture2D(unit, texture);
    }
    MaterialPass pass;
    pass.setProgram(p.get(), false);
    static_cast<MaterialTextureParameter*>(pass.addParameter(1, "u_texture0", "u_texture0"))->set(texture, 1);
    p->bind();
    pass.applyParameters();
    // Bit 0 alone: the program samples from unit 0 only.
    EXPECT_EQ(p->textureUnitMask(), 1u);
    for (u32 unit = 0; unit < 4; ++unit) {
        glActiveTexture(GL_TEXTURE0 + unit);
        // Starts at -1 so that a query that writes nothing reads as bound and fails the check for
        // units 1 to 3.
        GLint bound = -1;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
        EXPECT_EQ(bound != 0, unit == 0) << unit;
    }
    // The loop left unit 3 active; code that expects unit 0 would bind to the wrong one.
    glActiveTexture(GL_TEXTURE0);
    pass.setProgram(nullptr, false);
    m_device->destroyTexture(texture);
}

TEST_F(MaterialGlTest, APassDrawsATintedTriangleIntoATarget) {
    std::unique_ptr<ShaderGL_ES2> p = tintProgram();
    const u8 texel[4] = {200, 100, 50, 255};
    Image image(1, 1, 0, PF_RGBA8, Image::Type2D, 1, 1, texel, 4);
    TextureGL* texture = m_device->createTexture(image);
    ASSERT_NE(texture, nullptr);
    MaterialPass pass;
    pass.setProgram(p.get(), false);
    // Without culling and depth testing, neither the winding of the corners nor old depth values
    // can hide the triangle.
    pass.renderState.cullingEnable = 0;
    pass.renderState.depthEnable = 0;
    MaterialTextureParameter* t = static_cast<MaterialTextureParameter*>(pass.addParameter(1, "u_texture0", "u_texture0"));
    t->set(texture, 1);
    MaterialValueParameter* tint = static_cast<MaterialValueParameter*>(pass.addParameter(0, "u_tint", "u_tint"));
    // The first entry halves red only. The second, all zero, would turn the triangle black if the
    // shader received it in place of the first.
    const f32 values[8] = {0.5f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    tint->set(values, 32);

    VertexStreamSet set;
    ASSERT_TRUE(set.createWithDefaultFormats(m_device, 9, 3, false));
    // Window (pixels) to clip space of a 64 x 64 target.
    const test::RasterPoint corners[3] = {{5.0f, 7.0f}, {58.5f, 20.0f}, {20.0f, 60.0f}};
    f32 positions[9];
    for (u32 i = 0; i < 3; ++i) {
        // 64 pixels span the clip range from -1 to 1, so x = 5 becomes 5 / 32 - 1 = -0.84375.
        positions[3 * i] = corners[i].x / 32.0f - 1.0f;
        positions[3 * i + 1] = corners[i].y / 32.0f - 1.0f;
        positions[3 * i + 2] = 0.0f;
    }
    // The texture is a single texel, so one coordinate for all corners gives a flat colour.
    const f32 uv[6] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    set.uploadVertices(m_device, VA_POSITION, positions, 3, 0);
    set.uploadVertices(m_device, VA_TEXCOORD, uv, 3, 0);

    RenderTarget* target = m_device->createRenderTarget(64, 64, false, 1);
    target->attach(0, PF_RGBA8, AK_TEXTURE_2D, 1);
    target->bind();
    target->setViewport(RenderRect{0, 0, 64, 64}, true);
    m_device->setClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    m_device->clear(1);
    // Uniform uploads go to the program in use, so it is bound before the parameters are applied.
    p->bind();
    pass.applyRenderState();
    pass.applyParameters();
    p->bindVertexStreams(&set);
    m_device->draw(PRIM_TRIANGLES, nullptr, 0, 3);
    // Read while the target is still bound; after the switch to the default framebuffer the pixels
    // would come from there.
    const std::vector<unsigned char> actual = test::readPixels(0, 0, 64, 64);
    const unsigned char black[4] = {0, 0, 0, 255};
    // The texel (200, 100, 50) times the tint (0.5, 1, 1) gives 100, 100, 50.
    const unsigned char tinted[4] = {100, 100, 50, 255};
    std::vector<unsigned char> expected = test::solidImage(64, 64, black);
    test::rasteriseTriangle(&expected, 64, 64, corners[0], corners[1], corners[2], tinted);
    test::ImageCompareOptions options;
    // The device and the software raster may round coverage differently along the triangle's
    // sides, so only pixels away from them are compared.
    options.skipEdges = true;
    std::string message;
    EXPECT_EQ(test::compareImages(expected, actual, 64, 64, options, &message), 0u) << message;
    // The target is unbound before it is destroyed, so that no deleted framebuffer stays current.
    m_device->bindDefaultFramebuffer();
    m_device->destroyRenderTarget(target);
    set.destroy(m_device);
    m_device->destroyTexture(texture);
    pass.setProgram(nullptr, false);
}

} // namespace
} // namespace kelvo
