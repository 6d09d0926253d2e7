// Flipbooks in a started engine on the test thread's GL context: files from
// the writer loaded through the resource manager, pictures decoded on
// "KL_FLIPBOOK_Q" with the device's second shared context current, samplers
// writing materials, the ring's slot choice and waits, the request and token
// accounting, and flipbook animation sets.

#include "engine/animation/flipbook_frame_stream.h"
#include "engine/animation/flipbook_sampler.h"
#include "engine/animation/skeletal/animation_instance.h"
#include "engine/animation/texture_animation_manager.h"
#include "engine/core/engine_core.h"
#include "engine/core/hash.h"
#include "engine/core/service.h"
#include "engine/core/timer.h"
#include "engine/filesystem/stream.h"
#include "engine/filesystem/uri.h"
#include "engine/render/material.h"
#include "engine/render/material_parameter.h"
#include "engine/render/texture.h"
#include "engine/resource/flipbook_image.h"
#include "engine/resource/flipbook_resource.h"
#include "engine/resource/resource_manager.h"
#include "flipbook/flipbook_writer.h"
#include "support/engine_gl_fixture.h"
#include "support/fake_clock.h"
#include "support/flipbook_bytes.h"
#include "support/log_capture.h"
#include "support/render_fixture.h"
#include "support/wait.h"
#include "support/zip_fixture.h"

#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

// Holds the flipbook worker before each decode while closed, and records
// what it decodes and where.
struct DecodeGate {
    // Guards open, entered and seen. The worker writes them in hook() while the test thread
    // changes or reads them, so a test that walks seen takes this lock too.
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    int entered = 0;
    struct Seen {
        FlipbookFrameStream* stream;
        u32 frame;
        std::string thread;
        bool context;
    };
    std::vector<Seen> seen;

    // One gate for the whole process, because the decode hook is a plain function pointer and can
    // carry no object. State therefore passes from one test to the next unless reset() is called.
    static DecodeGate& get() {
        static DecodeGate gate;
        return gate;
    }
    static void hook(FlipbookFrameStream* stream, u32 frame) {
        DecodeGate& g = get();
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        std::unique_lock<std::mutex> hold(g.mutex);
        // The current EGL context and the thread name belong to the calling thread, so both are
        // read here on the decoding thread and stored for the test to check later.
        g.seen.push_back({stream, frame, name, eglGetCurrentContext() != EGL_NO_CONTEXT});
        // Counted and announced before the wait below, so waitEntered() can succeed while the gate
        // still holds the decode.
        ++g.entered;
        g.changed.notify_all();
        // The wait gives up the mutex while it sleeps, which lets release() and waitEntered() take
        // it. With the gate open the predicate is true at once and the decode goes straight on.
        g.changed.wait(hold, [&] { return g.open; });
    }
    // Holds decodes that reach hook() from now on; one already past the gate is not stopped. No
    // notification is needed, since closing lets no waiter go.
    void close() {
        std::lock_guard<std::mutex> hold(mutex);
        open = false;
    }
    void release() {
        std::lock_guard<std::mutex> hold(mutex);
        open = true;
        changed.notify_all();
    }
    // n counts the decodes that have entered since the last reset(), not those held at this
    // moment. After 20 seconds the answer is false, so a worker that does not come fails the test
    // instead of hanging it.
    bool waitEntered(int n) {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, std::chrono::seconds(20), [&] { return entered >= n; });
    }
    // Opens the gate without waking anybody, so it is meant for a time when no decode waits;
    // release() is the call that frees a held worker.
    void reset() {
        std::lock_guard<std::mutex> hold(mutex);
        open = true;
        entered = 0;
        seen.clear();
    }
};

const u8 kRed[4] = {255, 0, 0, 255};
const u8 kGreen[4] = {0, 255, 0, 255};

class FlipbookGl : public test::EngineGlTest {
protected:
    void SetUp() override {
        DecodeGate::get().reset();
        // Set before the base class starts the engine, so that even the first decode passes
        // through the gate.
        TextureAnimationManager::setDecodeHook(&DecodeGate::hook);
        test::EngineGlTest::SetUp();
        m_animations = TextureAnimationManager::instance();
        ASSERT_NE(m_animations, nullptr) << "the engine starts the service";
    }
    void TearDown() override {
        // A failed ASSERT can leave a test while the gate is closed and the worker held in hook().
        // It is let go first, so that the engine is not taken down around a blocked thread.
        DecodeGate::get().release();
        test::EngineGlTest::TearDown();
        // Cleared after the engine is down, so the hook does not change under a running worker.
        TextureAnimationManager::setDecodeHook(nullptr);
        // The flag is static and outlasts the fixture; putting it back here keeps a test that
        // ended early from leaving the next one without a worker.
        TextureAnimationManager::setWorkerStartFails(false);
    }

    // Writes t/<name>.kfi and t/<name>.kfb; returns the flipbook's address.
    std::string writeBook(const char* name, const std::vector<tools::FlipbookFrame>& frames, u32 w, u32 h,
                          f32 rate = 12.0f, std::vector<u32> table = {}) {
        tools::FlipbookImageSpec image;
        image.width = w;
        image.height = h;
        image.frames = frames;
        const std::string imageBytes = tools::writeFlipbookImage(image);
        // EXPECT and not ASSERT, as gtest's fatal checks need a function returning void. A failure
        // here is recorded and the function goes on.
        EXPECT_FALSE(imageBytes.empty());
        tools::FlipbookSpec book;
        // Addresses are written with "t:" and the files on disk with "t/". The book names its
        // image by address, so this name and the .kfi path written below have to stay in step.
        book.imageUri = std::string("t:") + name + ".kfi";
        book.framesPerSecond = rate;
        // Without a table the book plays its pictures once in order: four frames give 0, 1, 2, 3.
        if (table.empty()) {
            for (u32 i = 0; i < frames.size(); ++i) {
                table.push_back(i);
            }
        }
        book.frames = table;
        EXPECT_TRUE(test::writeFileMakingDirs(std::string("t/") + name + ".kfi", imageBytes));
        EXPECT_TRUE(test::writeFileMakingDirs(std::string("t/") + name + ".kfb", tools::writeFlipbook(book)));
        return std::string("t:") + name + ".kfb";
    }
    std::string writePatternBook(const char* name, u32 frames, u32 size = 4, f32 rate = 12.0f) {
        std::vector<tools::FlipbookFrame> list(frames);
        for (u32 i = 0; i < frames; ++i) {
            list[i].pixels = tools::flipbookTestPattern(size, size, 28, i);
            // Gives each frame a value of its own that can be recognised in a material later:
            // frame 3 carries 0.3, frame 5 carries 0.5.
            list[i].rect[2] = 0.1f * static_cast<f32>(i);
        }
        return writeBook(name, list, size, size, rate);
    }
    ResourceHandle bookHandle(const std::string& address) {
        return m_manager->getResource(Uri(address.c_str()), FlipbookResource::typeRecord()->hash());
    }
    // The caller keeps the handle and has to hold it as long as it uses the pointer. The result
    // can be null, since EXPECT does not stop the test, so callers check it again.
    FlipbookResource* load(ResourceHandle& handle) {
        FlipbookResource* book = handle.acquireAs<FlipbookResource>(true);
        EXPECT_NE(book, nullptr);
        EXPECT_NE(book != nullptr ? book->getImage() : nullptr, nullptr);
        return book;
    }
    // OpenGL ES 2 cannot read a texture directly, so it is attached to a temporary framebuffer and
    // read from there. Needs a current context on the calling thread and a non-null texture. The
    // bytes come back four to a pixel: 64 for a 4 by 4 picture.
    static std::vector<u8> readTexture(const TextureGL* texture) {
        GLuint fbo = 0;
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture->name(), 0);
        std::vector<u8> back = test::readPixels(0, 0, static_cast<int>(texture->getWidth()),
                                                static_cast<int>(texture->getHeight()));
        // Goes back to the default framebuffer before the temporary one is deleted.
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &fbo);
        return back;
    }
    // A material whose first pass has the sampler's five parameters.
    static void fillMaterial(Material* m) {
        m->setPassCount(1);
        MaterialPass* p = m->getPass(0);
        // Sizes are in bytes: 16 holds four floats and 8 holds two, which is how value() reads
        // them.
        for (auto [name, size] : {std::pair<const char*, u32>{"Texture_ST", 16}, {"UVTiling", 8}, {"UVOffset", 8}}) {
            // A parameter that serves as a template: copyFrom() carries its size over to the one
            // created in the pass.
            MaterialValueParameter sized(fnv1aHash(name), size);
            p->createParameter(0, sized.nameHash)->copyFrom(sized);
        }
        for (const char* name : {"FlipbookTex", "AlphaTex"}) {
            auto* t = static_cast<MaterialTextureParameter*>(p->createParameter(1, fnv1aHash(name)));
            t->setArraySize(1);
            // Both textures start from the same known sampler word, so a test can tell exactly
            // which bits a FlipbookSampler changed.
            const u32 clamp = kDefaultMaterialSampler;
            t->setSamplerStates(&clamp, 1);
        }
    }
    // The name has to be one that the first pass holds, because the lookup is used without a null
    // check. The pointer leads into the parameter's own data, so a later call sees later writes.
    static const f32* value(Material& m, const char* name) {
        return static_cast<const f32*>(m.getPass(0)->findParameter(name)->getData());
    }
    static MaterialTextureParameter* texParam(Material& m, const char* name) {
        return static_cast<MaterialTextureParameter*>(m.getPass(0)->findParameter(name));
    }
    // Both halves matter: no request is under way, and all 8 tokens are back. A claim takes a
    // token and its decode returns it, so six open claims leave 2.
    static bool settled(FlipbookFrameStream* s) { return s->inFlight() == 0 && s->tokens() == 8; }

    TextureAnimationManager* m_animations = nullptr;
};

TEST_F(FlipbookGl, FramesDecodeOnTheWorkerAndReadBackOnTheTestThread) {
    std::vector<tools::FlipbookFrame> frames(4);
    frames[0].pixels = tools::flipbookSolidPicture(4, 4, 28, kRed);
    frames[1].pixels = tools::flipbookSolidPicture(4, 4, 28, kGreen);
    // 4 by 4 pixels at 4 bytes each make 64 bytes, the size that the readbacks below are compared
    // with.
    frames[2].pixels.assign(64, 0);
    frames[3].rawBlob = true; // a blob that does not decode to the picture
    frames[3].blob = {0x40, 1, 2, 3, 4};
    // Claims 16777216 decompressed bytes where the picture has 64, so neither the blob nor its
    // stated size fits.
    frames[3].decompressedSize = 1u << 24;
    ResourceHandle handle = bookHandle(writeBook("fx/a", frames, 4, 4));
    FlipbookResource* book = load(handle);
    ASSERT_NE(book, nullptr);
    FlipbookSampler sampler;
    sampler.setFlipbook(book);
    FlipbookFrameStream* stream = sampler.getFrameStream();
    ASSERT_EQ(stream->ringSize(), 4u) << "fewer than six pictures: one texture each";
    // Capturing starts before the requests, as the worker may report the corrupt frame at any time
    // after them.
    test::LogCapture log;
    // A request covers the frame and the one after it, so asking for 0 and 2 brings all four
    // pictures and four entries in the gate.
    m_animations->requestFrames(stream, 0);
    m_animations->requestFrames(stream, 2);
    ASSERT_TRUE(test::pollUntil([&] { return settled(stream); }));
    for (u32 f = 0; f < 4; ++f) {
        EXPECT_TRUE(stream->isReady(f)) << f;
        EXPECT_FALSE(stream->isPending(f)) << f;
    }
    {
        // The worker wrote these entries, so they are read under the gate's lock even though the
        // stream has settled.
        std::lock_guard<std::mutex> hold(DecodeGate::get().mutex);
        ASSERT_EQ(DecodeGate::get().seen.size(), 4u);
        for (const auto& s : DecodeGate::get().seen) {
            EXPECT_EQ(s.thread, "KL_FLIPBOOK_Q");
            EXPECT_TRUE(s.context) << "the second shared context is current on the worker";
        }
    }
    EXPECT_GE(log.countContaining("decodes to"), 1u) << "the corrupt frame is reported";
    // The worker filled these textures in its own context and they are read in the test thread's,
    // so matching bytes also show that the two contexts share them.
    const std::vector<u8> red = readTexture(stream->getTexture(0));
    const std::vector<u8> green = readTexture(stream->getTexture(1));
    const std::vector<u8> zero = readTexture(stream->getTexture(2));
    const std::vector<u8> corrupt = readTexture(stream->getTexture(3));
    EXPECT_EQ(red, frames[0].pixels);
    EXPECT_EQ(green, frames[1].pixels);
    EXPECT_EQ(zero, std::vector<u8>(64, 0));
    EXPECT_EQ(corrupt, std::vector<u8>(64, 0)) << "a blob of the wrong size uploads zeros";
}

TEST_F(FlipbookGl, SamplersWriteTheirMaterials) {
    ResourceHandle handle = bookHandle(writePatternBook("fx/s", 8));
    FlipbookResource* book = load(handle);
    ASSERT_NE(book, nullptr);
    Material m;
    fillMaterial(&m);

    FlipbookSampler sampler;
    sampler.setFlipbook(book);
    // Without a material: decoding is asked for, nothing is applied.
    sampler.setFrame(2);
    EXPECT_EQ(sampler.getFrame(), 2);
    EXPECT_EQ(sampler.lastAppliedFrame(), -1);
    // Either answer is right, since the worker may already be done. Pending is asked first: a
    // decode that ends between the two calls is then still found ready.
    EXPECT_TRUE(sampler.getFrameStream()->isPending(2) || sampler.getFrameStream()->isReady(2));

    sampler.setMaterial(&m);
    for (const char* name : {"FlipbookTex", "AlphaTex"}) {
        const u32 word = texParam(m, name)->samplerStates()[0];
        // setMaterial() sets two fields of two bits, at bits 3 and 5, to 1. The third check masks
        // out those bits (0x78) and expects the rest of the word as it was.
        EXPECT_EQ((word >> 3) & 3u, 1u) << name;
        EXPECT_EQ((word >> 5) & 3u, 1u) << name;
        EXPECT_EQ(word & ~((3u << 3) | (3u << 5)), kDefaultMaterialSampler & ~((3u << 3) | (3u << 5))) << name;
    }
    sampler.setFrame(3);
    EXPECT_EQ(sampler.lastAppliedFrame(), 3);
    EXPECT_FLOAT_EQ(value(m, "Texture_ST")[2], 0.3f);
    MaterialTextureParameter* tex = texParam(m, "FlipbookTex");
    ASSERT_EQ(tex->sourceKind(), MaterialTextureParameter::sourceObjects);
    TextureGL* bound = tex->texture(0);
    EXPECT_NE(bound, nullptr);
    // The stream remembers which texture it handed out last; the ring relies on this to leave the
    // slot on screen alone.
    EXPECT_EQ(bound, sampler.getFrameStream()->lastPresented());
    // The same frame again does nothing.
    const f32 marker[4] = {9, 9, 9, 9};
    // Overwrites what frame 3 wrote. If the second setFrame(3) applied the frame again, the 9
    // would turn back into 0.3.
    static_cast<MaterialValueParameter*>(m.getPass(0)->findParameter("Texture_ST"))->set(marker, 16);
    sampler.setFrame(3);
    EXPECT_FLOAT_EQ(value(m, "Texture_ST")[2], 9.0f);

    // Negative, non-finite and huge frames never read below or past a table.
    sampler.setFrame(-1);
    EXPECT_EQ(sampler.getFrame(), 0);
    sampler.setTime(-1.0f);
    EXPECT_EQ(sampler.getFrame(), 0);
    sampler.setTime(std::nanf(""));
    EXPECT_EQ(sampler.getFrame(), 0);
    // At 12 frames per second this asks for frame 1.2e31, far outside an i32. The answer is the
    // last of the eight frames, 7.
    sampler.setTime(1e30f);
    EXPECT_EQ(sampler.getFrame(), 7);

    // The embedded sampler writes tiling and offset and binds nothing.
    Material other;
    fillMaterial(&other);
    // The book's own sampler has a frame stream apart from the local sampler's, so the end of the
    // test waits for both.
    book->sampler().setFlipbook(book); // as a flipbook animation does
    book->sampler().setMaterial(&other);
    book->sampler().setFrame(5);
    EXPECT_FLOAT_EQ(value(other, "UVTiling")[0], 1.0f);
    EXPECT_FLOAT_EQ(value(other, "UVOffset")[0], 0.5f);
    EXPECT_NE(texParam(other, "FlipbookTex")->sourceKind(), MaterialTextureParameter::sourceObjects);
    EXPECT_EQ(book->sampler().lastAppliedFrame(), 5);
    // The book outlives this local material, so its sampler gives the pointer up before the
    // material is destroyed.
    book->sampler().setMaterial(nullptr);
    ASSERT_TRUE(test::pollUntil([&] { return settled(sampler.getFrameStream()) && settled(book->sampler().getFrameStream()); }));
}

TEST_F(FlipbookGl, NoMaterialKeepsARingTextureThatIsDestroyed) {
    ResourceHandle a = bookHandle(writePatternBook("fx/a", 8));
    ResourceHandle b = bookHandle(writePatternBook("fx/b", 8));
    FlipbookResource* first = load(a);
    FlipbookResource* second = load(b);
    ASSERT_TRUE(first != nullptr && second != nullptr);
    Material m;
    fillMaterial(&m);
    MaterialTextureParameter* tex = texParam(m, "FlipbookTex");
    {
        FlipbookSampler sampler;
        sampler.setFlipbook(first);
        sampler.setMaterial(&m);
        sampler.setFrame(0);
        // This texture belongs to the first book's ring and goes with it, so the pointer is of use
        // only until the flipbook changes.
        TextureGL* old = tex->texture(0);
        ASSERT_NE(old, nullptr);
        // A second flipbook: the old ring's textures go, and the material
        // forgets the one it was given; the frame is applied again.
        sampler.setFlipbook(second);
        EXPECT_NE(tex->sourceKind(), MaterialTextureParameter::sourceObjects);
        EXPECT_EQ(sampler.getFrameStream()->lastPresented(), nullptr);
        // The reset to -1 makes the next setFrame(0) count as a new frame. Were 0 kept, the rule
        // that the same frame does nothing would leave the material without a texture.
        EXPECT_EQ(sampler.lastAppliedFrame(), -1);
        // Applies the pass while no ring texture is set. A pointer kept from the old ring would be
        // used here after its texture was destroyed.
        m.getPass(0)->applyParameters();
        sampler.setFrame(0);
        EXPECT_EQ(tex->sourceKind(), MaterialTextureParameter::sourceObjects);
        EXPECT_NE(tex->texture(0), nullptr);
    }
    // The sampler is gone with its ring: nothing of it stays bound.
    EXPECT_NE(tex->sourceKind(), MaterialTextureParameter::sourceObjects);
    m.getPass(0)->applyParameters();
}

TEST_F(FlipbookGl, MaterialsAttachTheirFlipbooksAndBindTheCurrentFrame) {
    const std::string address = writePatternBook("fx/m", 3);
    Material m;
    m.setPassCount(1);
    auto* t = static_cast<MaterialTextureParameter*>(m.getPass(0)->createParameter(1, fnv1aHash("FlipbookTex")));
    // The address and the array size are in place before set(nullptr, 0); after that call the
    // parameter is a flipbook source with a valid handle.
    t->setSourceUri(Uri(address.c_str()));
    t->setArraySize(1);
    t->set(nullptr, 0);
    ASSERT_EQ(t->sourceKind(), MaterialTextureParameter::sourceFlipbook);
    ASSERT_TRUE(t->resource().isValid());
    // False attaches the material to the flipbooks its textures name, and true, further down,
    // detaches it.
    m.attachFlipbooks(false);
    FlipbookResource* book = t->resource().acquireAs<FlipbookResource>(true);
    ASSERT_NE(book, nullptr);
    EXPECT_EQ(book->sampler().getMaterial(), &m);
    EXPECT_EQ(book->sampler().parameterIndex(FlipbookSampler::paramFlipbookTex), 0);
    book->sampler().setFlipbook(book); // as a flipbook animation does
    book->sampler().setFrame(1);
    TextureGL* current = book->getCurrentTexture();
    ASSERT_NE(current, nullptr);
    // The slot is looked up by frame, because slot and frame numbers part ways once a ring has
    // fewer slots than the book has pictures.
    EXPECT_EQ(current, book->sampler().getFrameStream()->ringTexture(
                           static_cast<u32>(book->sampler().getFrameStream()->ringSlotOf(1))));
    m.attachFlipbooks(true);
    EXPECT_EQ(book->sampler().getMaterial(), nullptr);
    // A material that goes unsets itself first.
    {
        Material copy;
        // The instance names the same flipbook as m, so it takes over the sampler that m has just
        // left. Its destruction at the end of the block sets the sampler's material to null again.
        copy.initInstance(&m);
        EXPECT_EQ(book->sampler().getMaterial(), &copy);
    }
    EXPECT_EQ(book->sampler().getMaterial(), nullptr);
    ASSERT_TRUE(test::pollUntil([&] { return settled(book->sampler().getFrameStream()); }));
}

TEST_F(FlipbookGl, TheRingReusesTheOldestSlotButNeverTheOneOnScreen) {
    ResourceHandle handle = bookHandle(writePatternBook("fx/r", 8));
    FlipbookResource* book = load(handle);
    ASSERT_NE(book, nullptr);
    for (bool presentFrame0 : {false, true}) {
        SCOPED_TRACE(presentFrame0);
        // A bare stream driven by hand: claiming and decoding both happen on this thread, which
        // fixes their order without the worker.
        FlipbookFrameStream stream;
        stream.setImage(book->getImage());
        // Eight pictures share five slots, so the sixth claim has to take a slot over.
        ASSERT_EQ(stream.ringSize(), 5u);
        for (u32 f = 0; f < 5; ++f) {
            stream.claimFrame(f);
            stream.decodeFrame(f, true);
            EXPECT_EQ(stream.ringSlotOf(f), static_cast<i32>(f));
        }
        if (presentFrame0) {
            // Asking for the texture marks slot 0 as the one on screen.
            EXPECT_EQ(stream.getTexture(0), stream.ringTexture(0));
        }
        stream.claimFrame(5);
        // Slot 0 is the oldest and is taken in the first run. In the second it is on screen, so
        // the next oldest, slot 1, goes instead.
        EXPECT_EQ(stream.ringSlotOf(5), presentFrame0 ? 1 : 0);
        EXPECT_EQ(stream.isReady(presentFrame0 ? 1 : 0), false) << "the old frame of the slot is not ready again";
        stream.decodeFrame(5, true);
        EXPECT_TRUE(stream.isReady(5));
        EXPECT_TRUE(settled(&stream));
    }

    // A slot taken over while its old frame's decode is queued: that decode
    // leaves the slot to the new frame.
    FlipbookFrameStream stream;
    stream.setImage(book->getImage());
    // Six claims without a decode: frames 0 to 4 fill slots 0 to 4, and frame 5 takes slot 0 from
    // frame 0, whose decode is still owed.
    for (u32 f = 0; f < 6; ++f) {
        stream.claimFrame(f);
    }
    EXPECT_EQ(stream.tokens(), 2u);
    EXPECT_EQ(stream.ringFrame(0), 5);
    stream.decodeFrame(0, true);
    EXPECT_FALSE(stream.isPending(0));
    EXPECT_FALSE(stream.isReady(0));
    EXPECT_FALSE(stream.isReady(5)) << "frame 0's picture is not frame 5's";
    // The late decode of frame 0 also gave its token back; with these five the count returns to 8.
    for (u32 f = 1; f < 6; ++f) {
        stream.decodeFrame(f, true);
    }
    EXPECT_TRUE(stream.isReady(5));
    EXPECT_TRUE(settled(&stream));
}

TEST_F(FlipbookGl, ImagesWithoutRecordsOrDeviceFormatsGiveNoTextures) {
    struct Case {
        const char* what;
        u32 code;
        u32 records;
        u32 ring;
    };
    // With fewer than six records the ring has one slot for each, so 0 and 2 are expected. A
    // format code the device does not know still gets its slots, but they hold no texture.
    const Case cases[] = {{"no records", 28, 0, 0}, {"no device format", 999, 2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::FlipbookBytes b;
        b.imageHeader(0x40000, c.code, 0, 4, 4, c.records, 0);
        for (u32 i = 0; i < c.records; ++i) {
            b.record(64, {0x10, 0x41});
        }
        MemoryStream bytes(b.bytes.data(), static_cast<u32>(b.bytes.size()), static_cast<u32>(b.bytes.size()));
        FBImageResource image;
        // The image is declared before the stream that uses it, so it is destroyed after the
        // stream.
        ASSERT_TRUE(image.read(bytes, false, "t/none.kfi"));
        FlipbookFrameStream stream;
        stream.setImage(&image);
        EXPECT_EQ(stream.ringSize(), c.ring);
        EXPECT_EQ(stream.decodeBufferSize(), 0u);
        EXPECT_EQ(stream.ringTexture(0), nullptr);
        // Also asks for frames beyond the last record. Such requests must leave no token taken, or
        // the poll below would time out.
        for (u32 f = 0; f < 3; ++f) {
            m_animations->requestFrames(&stream, f);
        }
        ASSERT_TRUE(test::pollUntil([&] { return settled(&stream); }));
        EXPECT_EQ(stream.isReady(0), c.records > 0) << "a decode only marks the slot ready";
        EXPECT_EQ(stream.getTexture(0), nullptr);
        EXPECT_EQ(stream.getTexture(7), nullptr);
    }
}

TEST_F(FlipbookGl, APendingFrameIsWaitedForAtMostAFifthOfASecond) {
    ResourceHandle handle = bookHandle(writePatternBook("fx/w", 8));
    FlipbookResource* book = load(handle);
    ASSERT_NE(book, nullptr);
    FlipbookFrameStream stream;
    stream.setImage(book->getImage());
    // Fills all five slots, so the slot that frame 5 takes over already holds a finished picture
    // to fall back on.
    for (u32 f = 0; f < 5; ++f) {
        stream.claimFrame(f);
        stream.decodeFrame(f, true);
    }
    TextureGL* slot0 = stream.ringTexture(0);
    (void)stream.getTexture(4); // frame 0's slot is not the one on screen
    stream.claimFrame(5);       // takes it over; its decode has not run
    ASSERT_EQ(stream.ringSlotOf(5), 0);
    test::FakeClock clock;
    const u64 start = clock.nowMicroseconds();
    std::atomic<bool> done{false};
    // getTexture() blocks this thread until the fake clock has moved far enough, so another thread
    // has to move it, 1 ms at a step.
    std::thread advancer([&] {
        while (!done.load()) {
            clock.advanceMicroseconds(1000);
            std::this_thread::yield();
        }
    });
    TextureGL* got = stream.getTexture(5);
    // The clock may run on between the return and this reading, so just a lower bound of 200000
    // microseconds can be tested.
    const u64 at = clock.nowMicroseconds();
    done.store(true);
    advancer.join();
    EXPECT_EQ(got, slot0) << "the slot's previous picture";
    EXPECT_GE(at - start, 200000u);
    // Giving up the wait does not cancel the request; its token stays out until the decode below.
    EXPECT_TRUE(stream.isPending(5));
    stream.decodeFrame(5, true);
    EXPECT_TRUE(settled(&stream));
}

TEST_F(FlipbookGl, CancellingKeepsTheOtherStreamsRequestsInOrder) {
    ResourceHandle handle = bookHandle(writePatternBook("fx/c", 8));
    FlipbookResource* book = load(handle);
    ASSERT_NE(book, nullptr);
    FlipbookSampler a;
    FlipbookSampler b;
    FlipbookSampler c;
    for (FlipbookSampler* s : {&a, &b, &c}) {
        s->setFlipbook(book);
    }
    DecodeGate& gate = DecodeGate::get();
    // Closed before the first request, so the worker stops at the first frame and everything asked
    // for afterwards stays in the queue.
    gate.close();
    m_animations->requestFrames(a.getFrameStream(), 0); // the worker holds a:0, a:1 waits
    // Without this wait, a:0 might still be queued at the cancel and be dropped with the others,
    // which would change the order expected below.
    ASSERT_TRUE(gate.waitEntered(1));
    m_animations->requestFrames(b.getFrameStream(), 2);
    m_animations->requestFrames(a.getFrameStream(), 4);
    m_animations->requestFrames(c.getFrameStream(), 6);
    // Drops a's frames 1, 4 and 5. Frame 0 is already with the worker and runs to its end.
    m_animations->cancelRequests(a.getFrameStream());
    EXPECT_FALSE(a.getFrameStream()->isPending(4));
    EXPECT_FALSE(a.getFrameStream()->isPending(1));
    // Left are b:2, b:3, c:6 and c:7; the decode that the worker holds is not counted as queued.
    EXPECT_EQ(m_animations->queuedRequests(), 4u);
    gate.release();
    ASSERT_TRUE(test::pollUntil([&] { return settled(a.getFrameStream()) && settled(b.getFrameStream()) && settled(c.getFrameStream()); }));
    std::vector<std::pair<FlipbookFrameStream*, u32>> order;
    {
        std::lock_guard<std::mutex> hold(gate.mutex);
        for (const auto& s : gate.seen) {
            order.push_back({s.stream, s.frame});
        }
    }
    const std::vector<std::pair<FlipbookFrameStream*, u32>> expected = {
        {a.getFrameStream(), 0}, {b.getFrameStream(), 2}, {b.getFrameStream(), 3},
        {c.getFrameStream(), 6}, {c.getFrameStream(), 7}};
    EXPECT_EQ(order, expected);
}

TEST_F(FlipbookGl, EveryTokenComesBackThroughImageChangesAndDestruction) {
    ResourceHandle ha = bookHandle(writePatternBook("fx/x", 8));
    ResourceHandle hb = bookHandle(writePatternBook("fx/y", 9));
    FlipbookResource* books[2] = {load(ha), load(hb)};
    ASSERT_TRUE(books[0] != nullptr && books[1] != nullptr);
    FlipbookSampler keeper;
    keeper.setFlipbook(books[0]);
    // The steps by 2, 3, 5, 7 and 8 fall together again after 840 rounds, so 1000 rounds pass
    // through every mix of request, cancel, image change and deletion.
    for (u32 round = 0; round < 1000; ++round) {
        FlipbookSampler* temporary = new FlipbookSampler();
        temporary->setFlipbook(books[round % 2]);
        m_animations->requestFrames(temporary->getFrameStream(), round % 7);
        m_animations->requestFrames(keeper.getFrameStream(), round % 8);
        if (round % 3 == 0) {
            m_animations->cancelRequests(keeper.getFrameStream());
        }
        if (round % 5 == 0) {
            // Moves the keeper to the other book while decodes of the old one may be queued or
            // running: round 5 picks books[1], round 10 books[0].
            keeper.setFlipbook(books[(round / 5) % 2]);
        }
        // Deleted right after its request, so the stream often goes while its frames are queued or
        // being decoded.
        delete temporary;
    }
    ASSERT_TRUE(test::pollUntil([&] { return settled(keeper.getFrameStream()); }));
    EXPECT_EQ(m_animations->queuedRequests(), 0u);
}

TEST_F(FlipbookGl, StopReleasesEveryQueuedRequest) {
    ResourceHandle handle = bookHandle(writePatternBook("fx/t", 8));
    FlipbookResource* book = load(handle);
    ASSERT_NE(book, nullptr);
    FlipbookSampler sampler;
    sampler.setFlipbook(book);
    FlipbookFrameStream* stream = sampler.getFrameStream();
    DecodeGate& gate = DecodeGate::get();
    gate.close();
    m_animations->requestFrames(stream, 0);
    ASSERT_TRUE(gate.waitEntered(1));
    m_animations->requestFrames(stream, 3);
    m_animations->requestFrames(stream, 5);
    // Frames 0, 3 and 5 with their followers name six pictures: 0, 1, 3, 4, 5 and 6. Five are
    // accepted, as many as the ring has slots.
    EXPECT_EQ(stream->inFlight(), 5u) << "0 to 5: frame 6 waits, the stream being full";
    // The worker is still held at the gate and this thread is the one to open it, so stop() gets a
    // thread of its own.
    std::thread stopper([&] { m_animations->stop(); });
    // The queue empties while the gate is closed: stop() drops what is queued before the running
    // decode has ended.
    ASSERT_TRUE(test::pollUntil([&] { return m_animations->queuedRequests() == 0; }));
    gate.release();
    stopper.join();
    for (u32 f = 0; f < 8; ++f) {
        EXPECT_FALSE(stream->isPending(f)) << f;
    }
    EXPECT_TRUE(settled(stream));
    EXPECT_FALSE(m_animations->workerStarted());
}

TEST_F(FlipbookGl, AWorkerThatCannotStartLeavesTheRenderThreadFree) {
    ResourceHandle handle = bookHandle(writePatternBook("fx/f", 8));
    FlipbookResource* book = load(handle);
    ASSERT_NE(book, nullptr);
    FlipbookSampler sampler;
    sampler.setFlipbook(book);
    FlipbookFrameStream* stream = sampler.getFrameStream();
    // Set with the engine already up but before the first request, because it is a request that
    // starts the worker.
    TextureAnimationManager::setWorkerStartFails(true);
    test::LogCapture log;
    // Twelve requests of two frames each face 8 tokens, so a failed start has to return tokens at
    // once or this loop would block.
    for (u32 f = 0; f < 12; ++f) { // more claims than tokens: none may block
        m_animations->requestFrames(stream, f % 8);
    }
    EXPECT_TRUE(settled(stream));
    EXPECT_EQ(m_animations->queuedRequests(), 0u);
    EXPECT_FALSE(stream->isPending(0));
    EXPECT_GE(log.countContaining("cannot start"), 1u);
    // A failed start is not final: the next request tries again.
    TextureAnimationManager::setWorkerStartFails(false);
    m_animations->requestFrames(stream, 0);
    // Readiness is asked for as well, since a stream whose requests were dropped settles too, as
    // it did above.
    ASSERT_TRUE(test::pollUntil([&] { return settled(stream) && stream->isReady(0); }));
}

TEST_F(FlipbookGl, AStreamOutlivingTheServicesMakesNoNewOne) {
    ResourceHandle handle = bookHandle(writePatternBook("fx/o", 8));
    FlipbookResource* book = load(handle);
    ASSERT_NE(book, nullptr);
    FlipbookSampler* sampler = new FlipbookSampler();
    sampler->setFlipbook(book);
    m_animations->requestFrames(sampler->getFrameStream(), 0);
    // No decode is left when the engine goes down, so what follows is about the destructor alone.
    ASSERT_TRUE(test::pollUntil([&] { return settled(sampler->getFrameStream()); }));
    handle.release();
    m_engine->shutdown();
    destroyServices();
    EXPECT_EQ(TextureAnimationManager::instance(), nullptr);
    // The sampler's stream goes after the services. Its destructor has to find the manager absent
    // and leave it so, instead of making one to cancel its requests.
    delete sampler;
    EXPECT_EQ(ServiceRegistry::count(), 0u) << "no service was made again";
    EXPECT_EQ(TextureAnimationManager::instance(), nullptr);
}

TEST_F(FlipbookGl, AnimationSetsKeepTheirRangesInsideTheFlipbook) {
    const Uri address(writePatternBook("fx/anim", 10, 4, 12.5f).c_str());
    struct Case {
        i32 first;
        i32 last;
        u32 start;
        u32 stop;
    };
    // A last frame of -1 means the book's last, here 9. Ends outside the book are clamped (-2 to
    // 20 becomes 0 to 9), while a start past the end or a reversed range falls back to the whole
    // book.
    const Case cases[] = {{3, -1, 3, 9}, {-2, 20, 0, 9}, {12, 15, 0, 9}, {8, 3, 0, 9}, {2, 5, 2, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.first << " " << c.last);
        const u32 id = m_animations->addFlipbook("walk", address, c.first, c.last, true);
        EXPECT_EQ(id, address.hash());
        AnimationInstance* a = m_animations->getFlipbookAnimation(id, fnv1aHash("walk"));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->m_startFrame, c.start);
        EXPECT_EQ(a->m_stopFrame, c.stop);
        EXPECT_EQ(a->m_framesPerSecond, 12u) << "12.5 per second plays at 12";
        // Both ends of the range are played: 2 to 5 is four frames, or 4 / 12 of a second.
        EXPECT_FLOAT_EQ(a->m_duration, static_cast<f32>(c.stop + 1 - c.start) / 12.0f);
        ASSERT_NE(a->sampler, nullptr);
        EXPECT_NE(a->sampler->getFlipbook(), nullptr);
    }
    // The same address again replaces the set under the same id.
    const u32 id = m_animations->addFlipbook("run", address, 0, -1, false);
    EXPECT_EQ(m_animations->setCount(), 1u);
    EXPECT_EQ(m_animations->getFlipbookAnimation(id, fnv1aHash("walk")), nullptr);
    AnimationInstance* run = m_animations->getFlipbookAnimation(id, fnv1aHash("run"));
    ASSERT_NE(run, nullptr);

    // Playing an animation that plays changes nothing without restart.
    m_animations->playFlipbook(id, fnv1aHash("run"), false);
    EXPECT_EQ(run->m_playing, 1);
    // A time set by hand that shows whether play touched it: it survives without restart and goes
    // to 0 with it.
    run->m_time = 0.3f;
    m_animations->playFlipbook(id, fnv1aHash("run"), false);
    EXPECT_FLOAT_EQ(run->m_time, 0.3f);
    m_animations->playFlipbook(id, fnv1aHash("run"), true);
    EXPECT_FLOAT_EQ(run->m_time, 0.0f);

    // A rate below 1 counts as 1.
    const Uri slow(writePatternBook("fx/slow", 4, 4, 0.5f).c_str());
    const u32 slowId = m_animations->addFlipbook("s", slow, 0, -1, true);
    AnimationInstance* s = m_animations->getFlipbookAnimation(slowId, fnv1aHash("s"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->m_framesPerSecond, 1u);
    EXPECT_FLOAT_EQ(s->m_duration, 4.0f);
    m_animations->removeFlipbook(slowId);
    EXPECT_EQ(m_animations->getSet(slowId), nullptr);
    EXPECT_EQ(m_animations->setCount(), 1u);
}

TEST_F(FlipbookGl, UpdatesMoveTheSamplerOnlyWhileTheFlipbookIsHeldElsewhere) {
    const Uri address(writePatternBook("fx/u", 10, 4, 12.0f).c_str());
    const u32 id = m_animations->addFlipbook("loop", address, 3, -1, true);
    AnimationInstance* a = m_animations->getFlipbookAnimation(id, fnv1aHash("loop"));
    ASSERT_NE(a, nullptr);
    m_animations->playFlipbook(id, fnv1aHash("loop"), false);
    ServiceRegistry::globalTime()->mainTimer()->setExternal(0, 100000); // 0.1 s a frame
    // One tick serves all the updates in this test: each of them reads the same step of 0.1 s.
    ServiceRegistry::globalTime()->mainTimer()->tick();
    ASSERT_GT(a->m_handle.useCount(), 1u) << "the registry holds it too";
    m_animations->updateFlipbooks();
    EXPECT_EQ(a->sampler->getFrame(), 3) << "3 / 12 s: a float division starts at frame 3";
    EXPECT_FLOAT_EQ(a->m_time, 0.1f);
    EXPECT_EQ(m_animations->getSet(id)->updated, 1);

    // The set as the flipbook's only holder: time moves, the sampler stays.
    FlipbookSampler* sampler = a->sampler;
    // An empty flipbook that the registry does not know. Once the local handle is released, the
    // animation's handle is its sole holder.
    ResourceHandle own = ResourceHandle::make(new FlipbookResource(), 1, FlipbookResource::typeRecord()->hash());
    ResourceHandle kept = a->m_handle; // keeps the sampler alive
    a->m_handle = own;
    own.release();
    ASSERT_EQ(a->m_handle.useCount(), 1u);
    m_animations->updateFlipbooks();
    EXPECT_FLOAT_EQ(a->m_time, 0.2f);
    EXPECT_EQ(sampler->getFrame(), 3);
    a->m_handle = kept;
    m_animations->updateFlipbooks();
    // 0.25 + 0.2 is 0.45 s, or frame 5.4, cut to 5. Counting the new step first would give 0.55 s
    // and frame 6.
    EXPECT_EQ(sampler->getFrame(), 5) << "3 / 12 + 0.2 s at 12 per second: the time before the step";
    m_animations->removeFlipbook(id);
    // The local handle still holds the flipbook, so the sampler can be asked after its set is
    // removed.
    ASSERT_TRUE(test::pollUntil([&] { return settled(sampler->getFrameStream()); }));
}

TEST(FlipbookEs2, FramesDecodeOnAnEs2Context) {
    // Keeps a full run that is already under the override from starting itself again.
    if (test::runningWithEs2Override()) {
        GTEST_SKIP() << "this is the ES 2 process itself";
    }
    std::string output;
    // The override has to be in the environment before a context is made, so the two tests run in
    // a child process. Colour is off so that the result line can be found as plain text.
    const int status = test::runSelf(
        {"MESA_GLES_VERSION_OVERRIDE=2.0", "MESA_SHADER_CACHE_DISABLE=true", "LP_NUM_THREADS=2"},
        {"--gtest_filter=FlipbookGl.FramesDecode*:FlipbookGl.NoMaterial*", "--gtest_color=no"}, &output);
    EXPECT_EQ(status, 0) << output;
    // The exit status alone is not enough: a filter that matches no test can also end with 0, so
    // the count of two is checked.
    EXPECT_NE(output.find("[  PASSED  ] 2 tests."), std::string::npos) << output;
}

} // namespace
} // namespace kelvo
