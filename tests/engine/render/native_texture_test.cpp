// Native textures over a stream double: the bytes each write leaves in the
// stream buffer (clipped to the lock and to the frame, guards intact), the
// lock state, creation and release with the GL calls they make.

#include "engine/render/native_texture.h"

#include "engine/core/engine_core.h"
#include "engine/render/gl_dispatch.h"
#include "engine/render/pixel_format.h"
#include "engine/render/render_device.h"
#include "engine/render/yuv420_layout.h"
#include "engine/resource/image.h"
#include "support/gl_recorder.h"
#include "support/log_capture.h"
#include "support/render_fixture.h"
#include "support/stream_double.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using test::StreamDouble;
using test::StreamDoubleFactory;
using test::StreamGeometry;

// Buffer formats as the lock answers them, and the engine's stream formats.
constexpr u32 kRgba = 1;
constexpr u32 kYv12 = 0x32315659u;
constexpr u32 kStreamRgba = 1;
constexpr u32 kStreamYv12 = 4;

// A packed YUV 4:2:0 frame whose every byte tells its plane and position,
// padded to the image size of its format (a column of chroma more for even
// heights).
std::vector<u8> yuvFrame(u32 w, u32 h) {
    // The planes sit in the frame at the offsets yuv420Source gives, with chroma rows packed at
    // chromaWidth and no padding between them. This is the layout the writers read from, unlike
    // the aligned rows of a stream buffer.
    const Yuv420Source s = yuv420Source(w, h);
    // The buffer takes the full image size, which can exceed what the three planes cover. At 1920
    // x 1080 the planes need 2073600 + 2 * 518400 = 3110400 bytes and the image size is 3111360,
    // so 960 bytes keep the 0xEE fill.
    std::vector<u8> f(imageByteSize(w, h, PF_YV12), 0xEE);
    for (u32 y = 0; y < h; ++y) {
        // Neighbours in a row differ by 3 and rows by 7, so a copy that is off by one column or
        // one row changes the bytes. Values wrap at 256: column 100 of row 0 is 300, stored as 44.
        for (u32 x = 0; x < w; ++x) {
            f[y * w + x] = static_cast<u8>(x * 3 + y * 7);
        }
    }
    for (u32 y = 0; y < s.chromaRows; ++y) {
        // The two chroma planes get different patterns so that swapping them is noticed. At column
        // 2, row 1 the first holds 0x40 ^ 7 = 0x47 and the second 0x90 ^ 23 = 0x87.
        for (u32 x = 0; x < s.chromaWidth; ++x) {
            f[s.firstPlane + y * s.chromaWidth + x] = static_cast<u8>(0x40 ^ (x + y * 5));
            f[s.secondPlane + y * s.chromaWidth + x] = static_cast<u8>(0x90 ^ (x * 11 + y));
        }
    }
    return f;
}

// Gives tightly packed rows of w * 4 bytes with no padding, so the source offset of row y is y * w
// * 4 whatever the lock's stride is.
std::vector<u8> rgbaFrame(u32 w, u32 h) {
    std::vector<u8> f(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < f.size(); ++i) {
        // i * 13 alone would repeat after 256 bytes, which is 64 pixels, a stride several cases
        // use. The i / 7 term adds 36 or 37 over that distance, so a read 64 pixels off gives
        // another byte.
        f[i] = static_cast<u8>(i * 13 + i / 7);
    }
    return f;
}

u32 minOf(u32 a, u32 b) { return a < b ? a : b; }

// The buffer a w x h frame written at (x0, y0) leaves: every byte inside the
// lock's area that the frame covers holds the frame's byte, every other one
// is untouched. Computed per destination byte, the other way round from the
// writer's row copies.
std::vector<u8> expectedYuv(const StreamDouble& s, const std::vector<u8>& frame, u32 w, u32 h, i32 x0, i32 y0,
                            i32 cx0, i32 cy0) {
    const StreamGeometry& g = s.geometry();
    std::vector<u8> out(s.bufferBytes(), StreamDouble::kUntouched);
    // A stride below the width limits what a row can hold, and the chroma width follows from the
    // limited value. A lock 64 wide with stride 40 takes 40 luma and 20 chroma bytes per row.
    const u32 lumaWidth = minOf(g.width, g.stride);
    const Yuv420Layout d = yuv420Layout(lumaWidth, g.height, g.stride);
    const Yuv420Source src = yuv420Source(w, h);
    // The loops run over signed 64-bit positions because the origin may be negative or beyond the
    // buffer. With x0 = -3, column 0 reads frame column 3; with x0 = 28, column 0 gives -28 and is
    // left alone.
    for (i64 y = 0; y < g.height; ++y) {
        for (i64 x = 0; x < lumaWidth; ++x) {
            const i64 sx = x - x0;
            const i64 sy = y - y0;
            if (sx >= 0 && sy >= 0 && sx < w && sy < h) {
                out[y * g.stride + x] = frame[sy * w + sx];
            }
        }
    }
    // Chroma takes its origin from the caller rather than halving x0 and y0 here, so the rounding
    // of odd origins is spelled out in the test's own table and not computed twice in the same
    // way.
    for (i64 y = 0; y < d.chromaRows; ++y) {
        for (i64 x = 0; x < minOf(d.chromaWidth, d.chromaStride); ++x) {
            const i64 sx = x - cx0;
            const i64 sy = y - cy0;
            if (sx >= 0 && sy >= 0 && sx < src.chromaWidth && sy < src.chromaRows) {
                // Source and destination step by different row lengths: the lock's aligned
                // chromaStride on the left, the frame's packed chromaWidth on the right. For a
                // 1000 wide frame these are 512 and 500, so one block copy of a plane would skew
                // it.
                out[d.firstPlane + y * d.chromaStride + x] = frame[src.firstPlane + sy * src.chromaWidth + sx];
                out[d.secondPlane + y * d.chromaStride + x] = frame[src.secondPlane + sy * src.chromaWidth + sx];
            }
        }
    }
    return out;
}

// The RGBA counterpart for a frame written at the origin. The stride is in pixels, hence the
// factor 4: a 37 x 19 frame in a 20 x 7 lock of stride 32 leaves 7 rows of 80 bytes, 128 bytes
// apart, read from rows 148 bytes apart.
std::vector<u8> expectedRgba(const StreamDouble& s, const std::vector<u8>& frame, u32 w, u32 h) {
    const StreamGeometry& g = s.geometry();
    std::vector<u8> out(s.bufferBytes(), StreamDouble::kUntouched);
    for (u32 y = 0; y < minOf(h, g.height); ++y) {
        // Stride padding stays outside this bound and so keeps the untouched value, which makes a
        // writer that fills whole strides fail the comparison.
        for (u32 b = 0; b < minOf(minOf(w, g.width), g.stride) * 4; ++b) {
            out[static_cast<size_t>(y) * g.stride * 4 + b] = frame[static_cast<size_t>(y) * w * 4 + b];
        }
    }
    return out;
}

// The first differing byte, described, or "".
std::string firstDifference(const std::vector<u8>& expected, const u8* actual) {
    // The length comes from expected, so actual must point to at least that many bytes. The
    // callers build expected with bufferBytes() entries, which keeps the two in step.
    for (size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] != actual[i]) {
            return "byte " + std::to_string(i) + ": expected " + std::to_string(expected[i]) + ", got " +
                   std::to_string(actual[i]);
        }
    }
    return "";
}

// Textures are made over m_factory, whose last() gives the stream double of the newest one. The
// tests hold their textures in local pointers, so these are gone before the factory member is
// destroyed.
class NativeTextureTest : public test::RenderDeviceTest {
protected:
    // The stream takes the geometry the factory holds at this moment, so setGeometry has to come
    // before make. Leaving out data makes a texture without first pixels, which therefore does not
    // lock its stream on creation.
    std::unique_ptr<NativeTexture> make(u32 w, u32 h, u32 format, const void* data = nullptr, u32 size = 0) {
        Image image(w, h, 0, format, Image::TypeNative, 1, 1, data, size);
        return std::unique_ptr<NativeTexture>(NativeTexture::create(m_device, image, &m_factory));
    }

    StreamDoubleFactory m_factory;
};

TEST(Yuv420LayoutTest, PlanesSitWhereTheLayoutPutsThem) {
    struct Case {
        u32 width, height, stride;
        u32 chromaStride;
        u64 first, second;
    };
    // The first chroma plane starts at stride * height and the second follows after chromaStride *
    // chromaRows. The chroma stride is half the stride rounded up to a multiple of 16: for 1000 x
    // 10 that is 500 to 512, giving offsets 10000 and 10000 + 512 * 5 = 12560.
    const Case cases[] = {
        {1920, 1080, 1920, 960, 2073600, 2073600 + 518400},
        {1920, 1080, 2048, 1024, 2048u * 1080, 2048u * 1080 + 1024u * 540},
        {1000, 10, 1000, 512, 10000, 10000 + 512 * 5},
        {1920, 1079, 1920, 960, 1920u * 1079, 1920u * 1079 + 960u * 540},
        {7, 3, 7, 16, 21, 21 + 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "/" + std::to_string(c.stride));
        const Yuv420Layout l = yuv420Layout(c.width, c.height, c.stride);
        EXPECT_EQ(l.chromaStride, c.chromaStride);
        EXPECT_EQ(l.firstPlane, c.first);
        EXPECT_EQ(l.secondPlane, c.second);
        // Odd sizes round up, so the last luma row or column still has chroma: height 1079 gives
        // 540 rows, width 7 gives 4 columns.
        EXPECT_EQ(l.chromaRows, (c.height + 1) / 2);
        EXPECT_EQ(l.chromaWidth, (c.width + 1) / 2);
    }
}

// The whole-frame write at strides 1920 and 2048, and locks smaller and
// larger than the frame or with a stride below its width: each byte lands
// where the lock's layout puts it, nothing else changes (fault 5).
TEST_F(NativeTextureTest, WholeFramesLandClippedToTheLockInBothLayouts) {
    struct Case {
        const char* name;
        u32 format;
        u32 frameWidth, frameHeight;
        StreamGeometry lock;
    };
    // The lock is written as width, height, stride in pixels and format. The cases vary it
    // independently of the frame, since a stream may hand out a buffer whose size and row length
    // are not those asked for.
    const Case cases[] = {
        {"yv12 stride 1920", PF_YV12, 1920, 1080, {1920, 1080, 1920, kYv12}},
        {"yv12 stride 2048", PF_YV12, 1920, 1080, {1920, 1080, 2048, kYv12}},
        {"yuv420 odd height", PF_YUV420, 1920, 1079, {1920, 1079, 1920, kYv12}},
        {"yv12 lock smaller", PF_YV12, 64, 48, {40, 30, 48, kYv12}},
        {"yv12 lock larger", PF_YV12, 33, 17, {64, 40, 64, kYv12}},
        {"yv12 stride below width", PF_YV12, 64, 20, {64, 20, 40, kYv12}},
        {"yv12 stride 1000", PF_YV12, 1000, 6, {1000, 6, 1000, kYv12}},
        {"rgba equal", PF_RGBA8, 37, 19, {37, 19, 64, kRgba}},
        {"rgba lock smaller", PF_RGBA8, 37, 19, {20, 7, 32, kRgba}},
        {"rgba lock larger", PF_RGBA8, 17, 9, {30, 20, 64, kRgba}},
        {"rgba stride below width", PF_RGBA8, 40, 8, {40, 8, 24, kRgba}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_factory.setGeometry(c.lock);
        std::unique_ptr<NativeTexture> texture = make(c.frameWidth, c.frameHeight, c.format);
        ASSERT_NE(texture, nullptr);
        StreamDouble* stream = m_factory.last();
        const bool yuv = c.format != PF_RGBA8;
        const std::vector<u8> frame =
            yuv ? yuvFrame(c.frameWidth, c.frameHeight) : rgbaFrame(c.frameWidth, c.frameHeight);
        // No size goes with the pointer, so the frame must hold all the bytes its width, height
        // and format call for. write takes and returns the buffer on its own, which is why one
        // lock and one unlock are expected without the test calling either.
        texture->write(frame.data(), 0, static_cast<i32>(c.frameWidth), static_cast<i32>(c.frameHeight));
        EXPECT_EQ(stream->locks(), 1);
        EXPECT_EQ(stream->unlocks(), 1) << "the write hands its buffer back";
        const std::vector<u8> expected = yuv ? expectedYuv(*stream, frame, c.frameWidth, c.frameHeight, 0, 0, 0, 0)
                                             : expectedRgba(*stream, frame, c.frameWidth, c.frameHeight);
        EXPECT_EQ(firstDifference(expected, stream->buffer()), "");
        // The comparison above ends at bufferBytes(), so a write outside the buffer would pass it.
        // The guards cover that part.
        EXPECT_TRUE(stream->guardsIntact());
    }
}

TEST_F(NativeTextureTest, RgbaCreationCopiesThePixelsClippedToTheLock) {
    const std::vector<u8> frame = rgbaFrame(37, 19);
    // The locks are in turn one with padded rows, one wider but with only 10 rows, and one whose
    // stride of 16 cuts 37 pixels down to 16. Creation has to clip in the same way as a later
    // write.
    for (const StreamGeometry& lock : {StreamGeometry{37, 19, 64, kRgba}, StreamGeometry{50, 10, 64, kRgba},
                                       StreamGeometry{37, 30, 16, kRgba}}) {
        SCOPED_TRACE(std::to_string(lock.width) + "x" + std::to_string(lock.height) + "/" +
                     std::to_string(lock.stride));
        m_factory.setGeometry(lock);
        std::unique_ptr<NativeTexture> texture = make(37, 19, PF_RGBA8, frame.data(), static_cast<u32>(frame.size()));
        ASSERT_NE(texture, nullptr);
        StreamDouble* stream = m_factory.last();
        EXPECT_EQ(stream->formatSet(), kStreamRgba);
        EXPECT_EQ(stream->attached(), texture->name());
        EXPECT_EQ(stream->unlocks(), 1);
        EXPECT_EQ(firstDifference(expectedRgba(*stream, frame, 37, 19), stream->buffer()), "");
        EXPECT_TRUE(stream->guardsIntact());
    }
    // Pixels short of the picture's size are not read at all.
    m_factory.setGeometry({37, 19, 64, kRgba});
    // One byte is missing from the 2812 that 37 x 19 pixels need. The texture is still created,
    // and the absent lock shows that the size is checked before a buffer is taken.
    std::unique_ptr<NativeTexture> shortData = make(37, 19, PF_RGBA8, frame.data(), 37 * 19 * 4 - 1);
    ASSERT_NE(shortData, nullptr);
    EXPECT_EQ(m_factory.last()->locks(), 0);
}

TEST_F(NativeTextureTest, YuvCreationCopiesNothingAndLeavesTheTextureBound) {
    // Complete pixels are passed on purpose: the missing lock below must come from the format, not
    // from a lack of data.
    const std::vector<u8> frame = yuvFrame(16, 16);
    std::unique_ptr<NativeTexture> texture = make(16, 16, PF_YV12, frame.data(), static_cast<u32>(frame.size()));
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(m_factory.last()->formatSet(), kStreamYv12);
    EXPECT_EQ(m_factory.last()->locks(), 0);
    EXPECT_EQ(m_factory.lastName(), 0xFFFFFFFFu) << "the stream is made detached, then attached";
    EXPECT_EQ(m_factory.last()->attached(), texture->name());
    // Stream textures live on the external target, which has its own binding point, so the
    // ordinary 2D binding would not show what creation left bound.
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_EXTERNAL_OES, &bound);
    EXPECT_EQ(static_cast<u32>(bound), texture->name());
    EXPECT_EQ(texture->getType(), static_cast<u32>(TEXTURE_NATIVE));
    EXPECT_EQ(texture->getDepth(), 0u);
}

// A region at (3, 5) writes luma from row 5, column 3, and its chroma from
// row 2, column 2 of each plane, first plane to first plane (fault 6).
TEST_F(NativeTextureTest, RegionsLandAtTheirOriginInEachPlane) {
    struct Case {
        StreamGeometry lock;
        i32 x, y, w, h;
        // The column is halved rounding up and the row rounding down. So 3 gives 2 and -3 gives -1
        // across, while 5 gives 2, 29 gives 14 and -5 gives -3 downwards.
        i32 cx, cy; // the chroma origin
    };
    // At (28, 29) a 10 x 10 region keeps 4 luma columns and 3 rows. At (-3, -5) an 8 x 8 region
    // keeps 5 columns and 3 rows, read from column 3 and row 5 of the frame. The last case fills
    // chroma rows 535 to 539, right up to where the second plane begins.
    const Case cases[] = {
        {{32, 32, 32, kYv12}, 3, 5, 8, 6, 2, 2},
        {{32, 32, 32, kYv12}, 0, 0, 32, 32, 0, 0},
        {{32, 32, 48, kYv12}, 28, 29, 10, 10, 14, 14},  // clipped right and below
        {{32, 32, 32, kYv12}, -3, -5, 8, 8, -1, -3},    // clipped left and above
        {{64, 1079, 64, kYv12}, 16, 1070, 16, 9, 8, 535}, // odd height: the second plane at the layout's offset
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        m_factory.setGeometry(c.lock);
        std::unique_ptr<NativeTexture> texture = make(c.lock.width, c.lock.height, PF_YV12);
        ASSERT_NE(texture, nullptr);
        StreamDouble* stream = m_factory.last();
        const std::vector<u8> frame = yuvFrame(static_cast<u32>(c.w), static_cast<u32>(c.h));
        // Unlike write, writeRegion does not lock for itself. It relies on a buffer the caller
        // already holds and does nothing without one, so several regions can share one lock.
        texture->writeRegion(frame.data(), 0, c.x, c.y, c.w, c.h);
        EXPECT_EQ(stream->locks(), 0) << "no lock, no write";
        EXPECT_EQ(firstDifference(std::vector<u8>(stream->bufferBytes(), StreamDouble::kUntouched), stream->buffer()),
                  "");
        texture->lock();
        // The same call as above, now between lock and unlock, so the held buffer is the one
        // difference that makes it write.
        texture->writeRegion(frame.data(), 0, c.x, c.y, c.w, c.h);
        texture->unlock();
        const std::vector<u8> expected =
            expectedYuv(*stream, frame, static_cast<u32>(c.w), static_cast<u32>(c.h), c.x, c.y, c.cx, c.cy);
        EXPECT_EQ(firstDifference(expected, stream->buffer()), "");
        EXPECT_TRUE(stream->guardsIntact());
    }
}

TEST_F(NativeTextureTest, EmptyOrNegativeRegionsAndRgbaTexturesWriteNothing) {
    m_factory.setGeometry({16, 16, 16, kYv12});
    std::unique_ptr<NativeTexture> texture = make(16, 16, PF_YV12);
    ASSERT_NE(texture, nullptr);
    StreamDouble* stream = m_factory.last();
    const std::vector<u8> frame = yuvFrame(16, 16);
    texture->lock();
    // The buffer is held throughout, so these calls are stopped by their own arguments and not by
    // a missing lock. A negative size taken as unsigned would become a huge copy.
    texture->writeRegion(frame.data(), 0, 2, 2, 0, 4);
    texture->writeRegion(frame.data(), 0, 2, 2, 4, 0);
    texture->writeRegion(frame.data(), 0, 2, 2, -4, 4);
    texture->writeRegion(frame.data(), 0, 2, 2, 4, -4);
    texture->writeRegion(frame.data(), 0, 40, 2, 4, 4); // wholly outside
    texture->writeRegion(nullptr, 0, 2, 2, 4, 4);
    // Bad arguments to write are turned down without touching the lock: the count of 1 below is
    // the explicit lock, so neither call took a buffer of its own.
    texture->write(nullptr, 0, 16, 16);
    texture->write(frame.data(), 0, -1, 16);
    texture->unlock();
    EXPECT_EQ(stream->locks(), 1);
    EXPECT_EQ(firstDifference(std::vector<u8>(stream->bufferBytes(), StreamDouble::kUntouched), stream->buffer()),
              "");

    m_factory.setGeometry({16, 16, 16, kRgba});
    std::unique_ptr<NativeTexture> rgba = make(16, 16, PF_RGBA8);
    ASSERT_NE(rgba, nullptr);
    rgba->lock();
    // A region is copied as YUV planes, which does not fit RGBA pixels. The call is ignored
    // although the texture is locked and the region lies inside it.
    rgba->writeRegion(frame.data(), 0, 0, 0, 4, 4);
    rgba->unlock();
    EXPECT_EQ(firstDifference(std::vector<u8>(m_factory.last()->bufferBytes(), StreamDouble::kUntouched),
                              m_factory.last()->buffer()),
              "");
}

TEST_F(NativeTextureTest, LockTwiceThenUnlockOnceReleasesTheBuffer) {
    std::unique_ptr<NativeTexture> texture = make(16, 8, PF_YV12);
    ASSERT_NE(texture, nullptr);
    StreamDouble* stream = m_factory.last();
    texture->lock();
    // The pointer is kept to show that a second lock leaves the first buffer in place. Locks are
    // not counted, so one unlock ends them however many calls came before.
    u8* buffer = texture->lockedBuffer();
    texture->lock();
    EXPECT_EQ(stream->locks(), 1) << "the second lock does nothing";
    EXPECT_EQ(texture->lockedBuffer(), buffer);
    EXPECT_EQ(texture->lockStride(), 16u);
    texture->unlock();
    EXPECT_EQ(stream->unlocks(), 1);
    EXPECT_FALSE(texture->isLocked());
    EXPECT_EQ(texture->lockedBuffer(), nullptr);
    // The values are unsigned, so one sum checks that all four were reset. Stale sizes would
    // otherwise describe a buffer that has been handed back.
    EXPECT_EQ(texture->lockWidth() + texture->lockHeight() + texture->lockStride() + texture->lockFormat(), 0u);
    texture->unlock();
    EXPECT_EQ(stream->unlocks(), 1) << "unlocking again does nothing";
    // The generic upload entries are lock and unlock.
    EXPECT_TRUE(texture->upload(nullptr, 0, 0));
    // upload takes the lock even with null data, and uploadRegion gives it back. Code that goes
    // through the generic texture interface must call them as a pair in this order.
    EXPECT_TRUE(texture->isLocked());
    EXPECT_TRUE(texture->uploadRegion(nullptr, 0, 0, 0, 0, 0, 0));
    EXPECT_FALSE(texture->isLocked());
    EXPECT_EQ(stream->locks(), 2);
}

TEST_F(NativeTextureTest, AStreamWithoutABufferIsNeitherWrittenNorPosted) {
    m_factory.setNoBuffer(true);
    const std::vector<u8> frame = rgbaFrame(8, 8);
    std::unique_ptr<NativeTexture> texture = make(8, 8, PF_RGBA8, frame.data(), static_cast<u32>(frame.size()));
    ASSERT_NE(texture, nullptr);
    StreamDouble* stream = m_factory.last();
    texture->write(frame.data(), 0, 8, 8);
    texture->lock();
    EXPECT_FALSE(texture->isLocked());
    texture->unlock();
    // The three attempts are creation with pixels, write, and the explicit lock. After a failed
    // attempt there is no buffer to return, so unlock must not reach the stream.
    EXPECT_EQ(stream->locks(), 3);
    EXPECT_EQ(stream->unlocks(), 0) << "nothing was posted";

    // A lock of size 0 is written nothing and handed back.
    m_factory.setNoBuffer(false);
    // This differs from having no buffer: the lock succeeds but has no area. The buffer must still
    // go back, hence one unlock, which belongs to write because creation had no pixels to copy.
    m_factory.setGeometry({0, 0, 0, kRgba});
    std::unique_ptr<NativeTexture> empty = make(8, 8, PF_RGBA8);
    ASSERT_NE(empty, nullptr);
    empty->write(frame.data(), 0, 8, 8);
    EXPECT_EQ(m_factory.last()->unlocks(), 1);
    EXPECT_TRUE(m_factory.last()->guardsIntact());
}

// A lock in another layout than the texture's is written nothing and not
// kept: the copies would go by the wrong layout.
TEST_F(NativeTextureTest, ABufferOfAnotherLayoutIsHandedBackUnwritten) {
    const std::vector<u8> rgba = rgbaFrame(16, 8);
    const std::vector<u8> yuv = yuvFrame(16, 8);
    for (const bool yuvTexture : {false, true}) {
        SCOPED_TRACE(yuvTexture ? "yuv texture" : "rgba texture");
        // The lock answers with the format opposite to the texture's own, in both directions.
        m_factory.setGeometry({16, 8, 64, yuvTexture ? kRgba : kYv12});
        std::unique_ptr<NativeTexture> texture =
            yuvTexture ? make(16, 8, PF_YV12) : make(16, 8, PF_RGBA8, rgba.data(), static_cast<u32>(rgba.size()));
        ASSERT_NE(texture, nullptr);
        StreamDouble* stream = m_factory.last();
        // The RGBA texture has already tried its buffer during creation, the YUV one has not. The
        // number of locks thus differs between the two rounds, and the check below compares locks
        // with unlocks instead of naming a count.
        texture->write(yuvTexture ? yuv.data() : rgba.data(), 0, 16, 8);
        texture->lock();
        EXPECT_FALSE(texture->isLocked());
        // The refused lock left no buffer behind, so this region has nowhere to go. The frame is a
        // YUV one in both rounds.
        texture->writeRegion(yuv.data(), 0, 0, 0, 4, 4);
        EXPECT_EQ(stream->locks(), stream->unlocks()) << "every buffer went back";
        EXPECT_FALSE(stream->isLocked());
        EXPECT_EQ(firstDifference(std::vector<u8>(stream->bufferBytes(), StreamDouble::kUntouched), stream->buffer()),
                  "");
        EXPECT_TRUE(stream->guardsIntact());
    }
}

TEST_F(NativeTextureTest, OtherFormatsMakeNoGlObject) {
    // The recorder has to exist before the calls it counts. Zero textures and zero streams show
    // that the format is refused before anything is made that would need undoing.
    test::GlCallRecorder recorder;
    for (u32 format : {PF_RGB8, PF_L8, PF_A8}) {
        SCOPED_TRACE(format);
        EXPECT_EQ(make(8, 8, format), nullptr);
    }
    EXPECT_EQ(recorder.count("glGenTextures"), 0u);
    EXPECT_EQ(m_factory.made(), 0);
}

// Without a factory, or with one that makes no stream, creation gives null
// and deletes the texture it made (fault 7).
TEST_F(NativeTextureTest, NoStreamGivesNullAndDeletesTheTexture) {
    test::LogCapture log;
    Image image(8, 8, 0, PF_RGBA8, Image::TypeNative, 1, 1, nullptr, 0);
    {
        // Each attempt has its own recorder in its own scope, so the counts start from zero and
        // one generated texture matches one deleted.
        test::GlCallRecorder recorder;
        EXPECT_EQ(NativeTexture::create(m_device, image, nullptr), nullptr);
        EXPECT_EQ(recorder.count("glGenTextures"), 1u);
        EXPECT_EQ(recorder.count("glDeleteTextures"), 1u);
    }
    {
        test::GlCallRecorder recorder;
        m_factory.setFail(true);
        EXPECT_EQ(NativeTexture::create(m_device, image, &m_factory), nullptr);
        EXPECT_EQ(recorder.count("glGenTextures"), 1u);
        EXPECT_EQ(recorder.count("glDeleteTextures"), 1u);
    }
    // The log is read before the device's attempt below, so the two messages belong to the direct
    // creations alone.
    EXPECT_EQ(log.countContaining("no surface factory"), 1u);
    EXPECT_EQ(log.countContaining("no texture stream of 8 x 8"), 1u);
    // The device's path takes the engine's factory; no engine, no factory.
    ASSERT_EQ(EngineCore::instance(), nullptr);
    test::GlCallRecorder recorder;
    EXPECT_EQ(m_device->createTexture(image), nullptr);
    EXPECT_EQ(recorder.count("glGenTextures"), 1u);
    EXPECT_EQ(recorder.count("glDeleteTextures"), 1u);
}

TEST_F(NativeTextureTest, ReleaseUnlocksThenDeletesTextureAndStream) {
    std::unique_ptr<NativeTexture> texture = make(8, 8, PF_YV12);
    ASSERT_NE(texture, nullptr);
    StreamDouble* stream = m_factory.last();
    texture->lock();
    ASSERT_TRUE(stream->isLocked());
    test::GlCallRecorder recorder;
    // The count is read now because release destroys the stream, after which this pointer must not
    // be used.
    const int unlocksBefore = stream->unlocks();
    texture->release();
    EXPECT_EQ(unlocksBefore, 0);
    EXPECT_EQ(m_factory.destroyed(), 1) << "the stream went with the texture";
    EXPECT_EQ(recorder.count("glDeleteTextures"), 1u);
    EXPECT_EQ(texture->name(), 0u);
    // Name and stream are cleared on release, which is what lets the second call find nothing left
    // to delete.
    EXPECT_EQ(texture->stream(), nullptr);
    texture->release();
    EXPECT_EQ(recorder.count("glDeleteTextures"), 1u) << "a second release does nothing";
}

TEST_F(NativeTextureTest, TheDeviceCreatesWritesAndDestroysThroughTheEnginesFactory) {
    EngineCore engine;
    // The device asks the current engine for its factory, so both the factory and the instance
    // must be set before createTexture is called.
    engine.m_surfaceFactory = &m_factory;
    EngineCore::setInstance(&engine);
    test::LogCapture log;

    const std::vector<u8> rgba = rgbaFrame(20, 10);
    Image picture(20, 10, 0, PF_RGBA8, Image::TypeNative, 1, 1, rgba.data(), static_cast<u32>(rgba.size()));
    m_factory.setGeometry({20, 10, 64, kRgba});
    TextureGL* texture = m_device->createTexture(picture);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->getType(), static_cast<u32>(TEXTURE_NATIVE));
    StreamDouble* stream = m_factory.last();
    EXPECT_EQ(firstDifference(expectedRgba(*stream, rgba, 20, 10), stream->buffer()), "");
    m_device->uploadTextureImage(texture, picture);
    // One unlock comes from creation, which copied the picture's pixels, and one from the upload.
    EXPECT_EQ(stream->unlocks(), 2);

    // A frame shorter than its size and format need is refused.
    Image cut(20, 10, 0, PF_RGBA8, Image::TypeNative, 1, 1, rgba.data(), static_cast<u32>(rgba.size() - 4));
    // The picture needs 20 * 10 * 4 = 800 bytes and this one offers 796. The lock count stays at
    // 2, so the size is checked before the stream is asked for a buffer.
    m_device->uploadTextureImage(texture, cut);
    EXPECT_EQ(stream->locks(), 2);
    EXPECT_EQ(log.countContaining("nothing written"), 1u);

    // The four information lines.
    const std::vector<test::CapturedLine> lines = log.lines();
    size_t info = 0;
    for (const test::CapturedLine& line : lines) {
        if (line.priority == 4 && line.tag == "KELVO") {
            ++info;
        }
    }
    EXPECT_EQ(log.countContaining("createNativeTexture PF_RGBA8"), 1u);
    EXPECT_EQ(log.countContaining("write NativeTexture PF_RGBA8  20 x 10"), 1u);
    EXPECT_EQ(log.countContaining("lock =  20 x 10 stride 64"), 1u);
    EXPECT_EQ(info, 3u);

    m_factory.setGeometry({64, 48, 64, kYv12});
    const std::vector<u8> yuv = yuvFrame(64, 48);
    Image video(64, 48, 0, PF_YV12, Image::TypeNative, 1, 1, yuv.data(), static_cast<u32>(yuv.size()));
    TextureGL* yv12 = m_device->createTexture(video);
    ASSERT_NE(yv12, nullptr);
    EXPECT_EQ(log.countContaining("createNativeTexture PF_YV12"), 1u);
    // YUV creation copied nothing, so the bytes compared next come from this upload alone.
    m_device->uploadTextureImage(yv12, video);
    EXPECT_EQ(firstDifference(expectedYuv(*m_factory.last(), yuv, 64, 48, 0, 0, 0, 0), m_factory.last()->buffer()),
              "");
    // An RGBA frame given to a YUV texture is read at the YUV layout, which it covers.
    m_device->uploadTextureImage(yv12, picture);
    // A YUV frame given to an RGBA texture would be read as RGBA: refused.
    m_device->uploadTextureImage(texture, video);
    EXPECT_EQ(stream->locks(), 2);

    m_device->destroyTexture(texture);
    m_device->destroyTexture(yv12);
    EXPECT_EQ(m_factory.destroyed(), 2);
    // The engine is a local object, so the global pointer must be cleared before it goes out of
    // scope. NoStreamGivesNullAndDeletesTheTexture also relies on finding no instance.
    EngineCore::setInstance(nullptr);
}

} // namespace
} // namespace kelvo
