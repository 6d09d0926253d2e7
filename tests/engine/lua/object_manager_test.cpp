/*
 * Exercises the table that maps object addresses to script handles, each made of a slot index and
 * a serial. Tests enter addresses, release handles and then check that old handles resolve to null
 * even after their slot has been taken again. They also cover class checks, colliding map keys,
 * release through parent and child links, and the slot limit. The manager must be started before
 * handles are entered, and the fixture does that for each test.
 */
#include "engine/lua/object_manager.h"

#include "engine/lua/lapi/lapiactor.h"
#include "engine/lua/lapi/lapiscene.h"
#include "engine/lua/lapi/lapitransform.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvo {
namespace {

class ObjectManagerTest : public ::testing::Test {
protected:
    void SetUp() override { m_manager.start(); }
    // The key function is static and shared by all managers, so one set by a test must not carry
    // over to the next.
    void TearDown() override { ObjectManager::setKeyFunction(nullptr); }

    // Distinct addresses to enter; never dereferenced.
    void* object(u32 i) { return &m_objects[i]; }
    // A parent of 0 means none. Entering an address that already has a handle returns that handle,
    // so tests use a fresh index whenever they want a new slot.
    HandleNode enter(u32 i, ScriptHandle parent = 0) {
        return m_manager.getHandle(object(i), LApiTransform::typeRecord(), parent);
    }

    ObjectManager m_manager;
    // One byte per object is enough for a distinct address. The size must stay above the largest
    // index used, which is 64002 in the slot limit test.
    std::vector<char> m_objects = std::vector<char>(70000);
};

TEST_F(ObjectManagerTest, SerialsStartAtOneAndSkipZero) {
    HandleNode first = enter(0);
    EXPECT_EQ(handleSerial(first.handle), 1u);
    EXPECT_EQ(handleIndex(first.handle), 0u);
    EXPECT_TRUE(first.children.isEmpty());
    // Walk the counter to 65535 by entering and releasing.
    m_manager.releaseHandle(first.handle);
    // The first entry took serial 1 and this loop takes 65534 more, which brings the counter to
    // 65535. The next entry must wrap to 1, not 0.
    for (u32 i = 2; i <= 65535; ++i) {
        m_manager.releaseHandle(enter(1).handle);
    }
    EXPECT_EQ(m_manager.serialCounter(), 65535u);
    EXPECT_EQ(handleSerial(enter(2).handle), 1u);
    // Serial 1 was just handed out, so getting 1 again shows that start() resets the counter.
    m_manager.start();
    EXPECT_EQ(handleSerial(enter(3).handle), 1u);
}

TEST_F(ObjectManagerTest, ARetakenSlotLeavesTheOldHandleStale) {
    ScriptHandle a = enter(0).handle;
    // The object was entered as a Transform and resolves as its base class. Passing a null record,
    // as below, skips the class check.
    EXPECT_EQ(m_manager.resolve(a, LApiObject::typeRecord()), object(0));
    m_manager.releaseHandle(a);
    EXPECT_EQ(m_manager.resolve(a, nullptr), nullptr);
    ScriptHandle b = enter(1).handle;
    EXPECT_EQ(handleIndex(b), handleIndex(a)); // the freed slot is reused first
    // Same slot, new serial: a carries serial 1 and b serial 2, which is how the stale handle is
    // told from the live one.
    EXPECT_NE(b, a);
    EXPECT_EQ(m_manager.resolve(a, nullptr), nullptr);
    EXPECT_EQ(m_manager.resolve(b, nullptr), object(1));
    m_manager.releaseHandle(a); // stale: nothing
    EXPECT_EQ(m_manager.resolve(b, nullptr), object(1));
    // Null, and an index beyond the slots.
    EXPECT_EQ(m_manager.resolve(0, nullptr), nullptr);
    EXPECT_EQ(m_manager.resolve(makeHandle(60000, 1), nullptr), nullptr);
}

TEST_F(ObjectManagerTest, OneObjectHasOneHandleAndKeepsItsFirstClass) {
    HandleNode a = m_manager.getHandle(object(0), LApiActor::typeRecord(), 0);
    // The address decides, not the class: the second call returns the existing handle and ignores
    // the Scene record.
    HandleNode b = m_manager.getHandle(object(0), LApiScene::typeRecord(), 0);
    EXPECT_EQ(a.handle, b.handle);
    EXPECT_EQ(m_manager.recordOf(a.handle), LApiActor::typeRecord());
    EXPECT_EQ(m_manager.findHandle(object(0)), a.handle);
    EXPECT_EQ(m_manager.findHandle(object(1)), 0u);
    EXPECT_EQ(m_manager.getHandle(nullptr, LApiActor::typeRecord(), 0).handle, 0u);
}

TEST_F(ObjectManagerTest, ResolveChecksTheClass) {
    ScriptHandle actor = m_manager.getHandle(object(0), LApiActor::typeRecord(), 0).handle;
    ScriptHandle scene = m_manager.getHandle(object(1), LApiScene::typeRecord(), 0).handle;
    struct Case {
        ScriptHandle handle;
        const TypeRecord* wanted;
        void* expected;
    };
    // The check climbs from the entered class to its bases, so an actor passes as Transform and
    // Object but not as Scene, and a scene does not pass as Transform.
    const Case cases[] = {
        {actor, LApiActor::typeRecord(), object(0)},
        {actor, LApiTransform::typeRecord(), object(0)},
        {actor, LApiObject::typeRecord(), object(0)},
        {actor, LApiScene::typeRecord(), nullptr},
        {scene, LApiActor::typeRecord(), nullptr},
        {scene, LApiTransform::typeRecord(), nullptr},
        {scene, LApiScene::typeRecord(), object(1)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m_manager.resolve(c.handle, c.wanted), c.expected) << c.wanted->name();
    }
}

// Every address with one key: the map must still tell the objects apart.
TEST_F(ObjectManagerTest, ObjectsWithOneKeyKeepTheirOwnHandles) {
    ObjectManager::setKeyFunction([](const void*) -> u32 { return 7; });
    ScriptHandle a = enter(0).handle;
    ScriptHandle b = enter(1).handle;
    ScriptHandle c = enter(2).handle;
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_EQ(m_manager.resolve(b, nullptr), object(1));
    EXPECT_EQ(enter(1).handle, b);
    // Removes the middle one of three entries that share a key. The other two must still be found.
    m_manager.releaseHandle(b);
    EXPECT_EQ(m_manager.findHandle(object(0)), a);
    EXPECT_EQ(m_manager.findHandle(object(1)), 0u);
    EXPECT_EQ(m_manager.findHandle(object(2)), c);
    EXPECT_NE(enter(1).handle, b);
}

TEST_F(ObjectManagerTest, ReleasingAParentReleasesItsChildrenChildrenFirst) {
    ScriptHandle scene = enter(0).handle;
    ScriptHandle node = enter(1, scene).handle;
    ScriptHandle leaf = enter(2, node).handle;
    ScriptHandle other = enter(3).handle;
    // The list holds direct children only: leaf belongs to node, yet it is released with the
    // scene.
    ASSERT_EQ(m_manager.childrenOf(scene)->count(), 1u);
    m_manager.releaseHandle(scene);
    EXPECT_EQ(m_manager.resolve(node, nullptr), nullptr);
    EXPECT_EQ(m_manager.resolve(leaf, nullptr), nullptr);
    EXPECT_EQ(m_manager.resolve(other, nullptr), object(3));
    EXPECT_EQ(m_manager.findHandle(object(2)), 0u);
    // Free order: leaf, node, scene pushed in that order, so the scene's
    // slot is taken first.
    EXPECT_EQ(handleIndex(enter(10).handle), handleIndex(scene));
    EXPECT_EQ(handleIndex(enter(11).handle), handleIndex(node));
    EXPECT_EQ(handleIndex(enter(12).handle), handleIndex(leaf));
}

TEST_F(ObjectManagerTest, ACycleAndALongChainRelease) {
    ScriptHandle a = enter(0).handle;
    ScriptHandle b = enter(1, a).handle;
    // b's child list gains a: a cycle a -> b -> a, as addChild can make.
    m_manager.getHandle(object(9), LApiTransform::typeRecord(), b);
    // childrenOf gives a read-only view, so the cast is needed to close the loop directly.
    const_cast<Array<ScriptHandle>*>(m_manager.childrenOf(b))->pushBack(a);
    // Releasing b reaches a, whose own child list names b again. The walk must stop there instead
    // of going round.
    m_manager.releaseHandle(b);
    EXPECT_EQ(m_manager.resolve(a, nullptr), nullptr);
    EXPECT_EQ(m_manager.resolve(b, nullptr), nullptr);
    EXPECT_EQ(m_manager.findHandle(object(9)), 0u);

    // 60000 handles, each the child of the one before.
    ScriptHandle root = enter(100).handle;
    ScriptHandle previous = root;
    std::vector<ScriptHandle> chain;
    // A release that called itself once per level would nest about 60000 calls deep here, so the
    // test also guards the stack use of the walk.
    for (u32 i = 1; i < 60000; ++i) {
        previous = enter(100 + i, previous).handle;
        ASSERT_NE(previous, 0u);
        chain.push_back(previous);
    }
    m_manager.releaseHandle(root);
    EXPECT_EQ(m_manager.resolve(chain.back(), nullptr), nullptr);
    EXPECT_EQ(m_manager.findHandle(object(100 + 30000)), 0u);
}

TEST_F(ObjectManagerTest, AStaleParentLinksNothing) {
    ScriptHandle parent = enter(0).handle;
    m_manager.releaseHandle(parent);
    ScriptHandle other = enter(1).handle; // takes the parent's slot
    ScriptHandle child = enter(2, parent).handle;
    // If the stale parent had been matched by slot index alone, child would be linked under other
    // and released along with it.
    m_manager.releaseHandle(other);
    EXPECT_EQ(m_manager.resolve(child, nullptr), object(2));
    EXPECT_NE(m_manager.getHandle(object(3), LApiTransform::typeRecord(), makeHandle(50000, 1)).handle, 0u);
}

TEST_F(ObjectManagerTest, AtMost64001SlotsThenStopMakesEveryHandleStale) {
    std::vector<ScriptHandle> handles;
    for (u32 i = 0; i < 64001; ++i) {
        handles.push_back(enter(i).handle);
        ASSERT_NE(handles.back(), 0u) << i;
    }
    EXPECT_EQ(m_manager.slotCount(), 64001u);
    // With all 64001 slots in use, a new object gets the null handle and the table does not grow.
    EXPECT_EQ(enter(64001).handle, 0u);
    EXPECT_EQ(m_manager.slotCount(), 64001u);
    m_manager.releaseHandle(handles[5]);
    EXPECT_NE(enter(64002).handle, 0u); // a freed slot still serves

    EXPECT_TRUE(m_manager.stop());
    EXPECT_EQ(m_manager.resolve(handles[0], nullptr), nullptr);
    EXPECT_EQ(m_manager.resolve(handles[64000], nullptr), nullptr);
    EXPECT_EQ(m_manager.findHandle(object(7)), 0u);
    EXPECT_EQ(m_manager.freeCount(), 64001u);
    m_manager.start();
    // The slots survive stop() and start(), so the first entry takes index 64000 from the free
    // list, not index 0 as in a new manager. The serial starts at 1 again.
    EXPECT_EQ(enter(7).handle, makeHandle(64000, 1)); // the highest index first
}

} // namespace
} // namespace kelvo
