// The common header, handles on their own, and the factory service.

#include "engine/resource/resource.h"

#include "engine/core/hash.h"
#include "engine/filesystem/stream.h"
#include "engine/filesystem/uri.h"
#include "engine/resource/resource_factory.h"
#include "test_resource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kelvo {
namespace {

using test::TestForceResource;
using test::TestResource;
using test::testLog;

// Checks the layers beneath the resource manager without starting one: the common header,
// reference counting in handles, and the factory lookup by type-name hash. Hand-built byte images
// go through a MemoryStream into readHeader, and handles are made directly around new TestResource
// objects. Their unload and destructor calls are counted in testLog(), which is how the handle
// tests see when a resource dies. That log is one static object for the process, so the fixture
// has to reset it before each test.
std::vector<u8> words(std::initializer_list<u32> values) {
    std::vector<u8> bytes;
    for (u32 v : values) {
        for (int i = 0; i < 4; ++i) {
            // Puts the least significant byte first on any host, so 0x0D00D135 becomes 35 D1 00
            // 0D, the order WriteHeaderRoundTrip expects from the writer.
            bytes.push_back(static_cast<u8>(v >> (8 * i)));
        }
    }
    return bytes;
}

// Works on its own copy, so the caller's bytes stay whole. An n below the size keeps the first n
// bytes; a larger n would append zeros.
std::vector<u8> cut(std::vector<u8> bytes, size_t n) {
    bytes.resize(n);
    return bytes;
}

class ResourceTest : public ::testing::Test {
protected:
    // Handles that go out of scope at the end of one test still count deletes, so exact counts
    // hold only if each test starts from zero.
    void SetUp() override { testLog().reset(); }
};

// The stream position tells which check refused the header: 4 after a wrong magic, 8 after a wrong
// type hash, 12 once the version was read. A word that is cut off consumes nothing, so 11 bytes
// stop at 8 with the stream's error set, while a refused value leaves the error clear.
TEST_F(ResourceTest, ReadHeaderTable) {
    const u32 type = TestResource::typeRecord()->hash();
    const u32 other = TestForceResource::typeRecord()->hash();
    struct Case {
        const char* name;
        std::vector<u8> bytes;
        // The version found in the header, or -1 for a refusal of any kind.
        i32 result;
        u32 consumed;
        bool shortRead;
    };
    // Accepted versions: 2 to 5.
    const Case cases[] = {
        {"right header", words({kResourceHeaderMagic, type, 3}), 3, 12, false},
        {"wrong magic", words({0x0D00D136u, type, 3}), -1, 4, false},
        {"another type's hash", words({kResourceHeaderMagic, other, 3}), -1, 8, false},
        {"the minimum", words({kResourceHeaderMagic, type, 2}), 2, 12, false},
        {"the maximum", words({kResourceHeaderMagic, type, 5}), 5, 12, false},
        {"the maximum + 1", words({kResourceHeaderMagic, type, 6}), -1, 12, false},
        {"below the minimum", words({kResourceHeaderMagic, type, 1}), -1, 12, false},
        {"11 bytes", cut(words({kResourceHeaderMagic, type, 3}), 11), -1, 8, true},
        {"7 bytes", cut(words({kResourceHeaderMagic, type, 3}), 7), -1, 4, true},
        {"3 bytes", cut(words({kResourceHeaderMagic, type, 3}), 3), -1, 0, true},
        {"nothing", {}, -1, 0, true},
    };
    TestResource resource;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> bytes = c.bytes;
        bytes.push_back(0xEE); // never read: it lies past the end of the stream
        // The size comes from c.bytes, not from the longer copy. The extra byte also gives the
        // empty case a real buffer to point at.
        MemoryStream stream(bytes.data(), static_cast<u32>(c.bytes.size()), static_cast<u32>(c.bytes.size()));
        EXPECT_EQ(resource.readHeader(stream, 2, 5), c.result);
        EXPECT_EQ(stream.position(), c.consumed);
        EXPECT_EQ(stream.hasError(), c.shortRead);
    }
}

TEST_F(ResourceTest, WriteHeaderRoundTrip) {
    TestResource resource;
    MemoryStream out;
    resource.writeHeader(out, 4);
    // Has to stop the test on a mismatch, because the lines below index into the buffer.
    ASSERT_EQ(out.buffer().size(), kResourceHeaderSize);
    const u8* b = out.buffer().data();
    EXPECT_EQ(b[0], 0x35);
    EXPECT_EQ(b[1], 0xD1);
    EXPECT_EQ(b[2], 0x00);
    EXPECT_EQ(b[3], 0x0D);
    u32 hash = 0;
    std::memcpy(&hash, b + 4, 4);
    EXPECT_EQ(hash, fnv1aHash("TestResource"));
    MemoryStream in(out.buffer().data(), kResourceHeaderSize, kResourceHeaderSize);
    // With minimum and maximum both 4, no version but the one written can pass.
    EXPECT_EQ(resource.readHeader(in, 4, 4), 4);
    // Another type does not accept it.
    MemoryStream again(out.buffer().data(), kResourceHeaderSize, kResourceHeaderSize);
    TestForceResource other;
    // The range 0 to 10 includes version 4, so the type hash is the only thing left to refuse.
    EXPECT_EQ(other.readHeader(again, 0, 10), -1);
}

TEST_F(ResourceTest, NullHandleTouchesNoCounter) {
    ResourceHandle a;
    ResourceHandle b(a);
    ResourceHandle c;
    c = a;
    // Copying or assigning an empty handle gives another empty one, and each reads as failed with
    // a count of 0 instead of dereferencing a resource.
    for (const ResourceHandle* h : {&a, &b, &c}) {
        EXPECT_FALSE(h->isValid());
        EXPECT_EQ(h->useCount(), 0u);
        EXPECT_EQ(h->getState(), static_cast<u32>(Resource::stateFailed));
        EXPECT_EQ(h->acquire(true), nullptr);
        EXPECT_TRUE(h->getUri().isEmpty());
    }
    b.release();
    b.release();
    EXPECT_FALSE(b.isValid());
}

TEST_F(ResourceTest, CountsMoveAndTheLastReleaseUnloadsThenDeletes) {
    TestResource* resource = new TestResource();
    // No load runs here, so the state is set by hand to give the last release something to unload.
    resource->setState(Resource::stateLoaded);
    ResourceHandle handle = ResourceHandle::make(resource, 11, 22);
    EXPECT_EQ(handle.useCount(), 1u);
    EXPECT_EQ(handle.getUriHash(), 11u);
    EXPECT_EQ(handle.getTypeHash(), 22u);
    {
        ResourceHandle copy(handle);
        EXPECT_EQ(handle.useCount(), 2u);
        copy.release();
        EXPECT_FALSE(copy.isValid());
        EXPECT_EQ(handle.useCount(), 1u);
        copy.release(); // a second release does nothing
        EXPECT_EQ(handle.useCount(), 1u);
    }
    ResourceHandle other;
    other = handle;
    EXPECT_EQ(handle.useCount(), 2u);
    // Assignment within one resource changes nothing, self-assignment included.
    other = handle;
    // The reference makes the next line a true self-assignment without drawing a compiler warning.
    // A release before the new count is taken would be the risk in that case.
    const ResourceHandle& same = handle;
    handle = same;
    EXPECT_EQ(handle.useCount(), 2u);
    // Takes the count from 2 to 1. Even with true passed, this type is not unloaded while another
    // handle holds it.
    other.release(true);
    EXPECT_EQ(testLog().unloads, 0);
    EXPECT_EQ(testLog().deletes, 0);
    handle.release();
    EXPECT_EQ(testLog().unloads, 1);
    EXPECT_EQ(testLog().deletes, 1);
    EXPECT_EQ(handle.useCount(), 0u);
}

// The source handle lives inside the resource the assignment releases.
TEST_F(ResourceTest, AssignmentFromInsideTheReleasedResource) {
    TestResource* holder = new TestResource();
    TestResource* child = new TestResource();
    holder->m_child = ResourceHandle::make(child, 2, 3);
    ResourceHandle handle = ResourceHandle::make(holder, 1, 3);
    // The child's count must be taken before the holder's is dropped: it goes 1, 2, then back to 1
    // when the dying holder destroys m_child. In the other order the child would be deleted too,
    // and the source handle would be read after its memory was freed.
    handle = holder->m_child; // the holder goes, its child stays
    EXPECT_EQ(testLog().deletes, 1);
    EXPECT_EQ(handle.resource(), child);
    EXPECT_EQ(handle.useCount(), 1u);
    EXPECT_EQ(handle.getUriHash(), 2u);
    handle.release();
    EXPECT_EQ(testLog().deletes, 2);
}

TEST_F(ResourceTest, AcquireAsChecksTheHandlesType) {
    TestResource* resource = new TestResource();
    resource->setState(Resource::stateLoaded);
    ResourceHandle mine = ResourceHandle::make(resource, 1, TestResource::typeRecord()->hash());
    EXPECT_EQ(mine.acquireAs<TestResource>(false), resource);
    EXPECT_EQ(mine.acquireAs<TestForceResource>(false), nullptr);
    // The same resource under a handle of another type is absent for the first.
    ResourceHandle theirs = ResourceHandle::make(new TestResource(), 2, TestForceResource::typeRecord()->hash());
    // The object really is a TestResource, yet the answer is null: the hash stored in the handle
    // decides, not the object's own type.
    EXPECT_EQ(theirs.acquireAs<TestResource>(false), nullptr);
}

// The test tells its instances apart by address alone, to see which registration a lookup returns.
class CountingFactory : public ResourceFactory {
public:
    Resource* create() override {
        ++made;
        return new TestResource();
    }
    int made = 0;
};

TEST_F(ResourceTest, FactoryServiceKeysByTypeNameHash) {
    EXPECT_EQ(fnv1aHash("TextureResource"), 0x6409EFE8u);
    EXPECT_EQ(fnv1aHash("BorderPaddedTextureResource"), 0xCB651F48u);
    EXPECT_EQ(fnv1aHash("MaterialOverride"), 0xD28A2350u);
    ResourceFactoryService service;
    CountingFactory texture;
    CountingFactory padded;
    CountingFactory replacement;
    // The factories are locals of this test, so the service gets plain pointers and must not
    // delete them.
    service.registerFactory(0x6409EFE8u, &texture);
    service.registerFactory(0xCB651F48u, &padded);
    EXPECT_EQ(service.find(0x6409EFE8u), &texture);
    EXPECT_EQ(service.find(0xCB651F48u), &padded);
    // A second registration under the same key replaces the first and leaves the other keys alone.
    service.registerFactory(0x6409EFE8u, &replacement);
    EXPECT_EQ(service.find(0x6409EFE8u), &replacement);
    EXPECT_EQ(service.find(0xCB651F48u), &padded);
    EXPECT_EQ(service.find(0xD28A2350u), nullptr);

    // One factory object per type, kept across registrations.
    service.registerType<TestResource>();
    ResourceFactory* first = service.find(TestResource::typeRecord()->hash());
    ASSERT_NE(first, nullptr);
    ResourceFactoryService another;
    another.registerType<TestResource>();
    EXPECT_EQ(another.find(TestResource::typeRecord()->hash()), first);
    Resource* made = first->create();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->getState(), static_cast<u32>(Resource::stateUnloaded));
    EXPECT_EQ(made->getType(), TestResource::typeRecord());
    // No handle was made for this resource, so the caller of create has to delete it.
    delete made;
}

} // namespace
} // namespace kelvo
