/*
 * Checks reference counts, lazy world transforms and boxes, stream records, component lifetime,
 * tree destruction, name lookup and factories on small scenes built by hand. Most tests change a
 * node, then either read it, which recomputes what is dirty, or run scene.update, which carries
 * out pending destruction. What happened is judged from the shared event log, so a test that
 * compares the whole log clears it once its scene is set up. Nodes are held by raw pointers that
 * the scene's tree owns, and such a pointer is good only until the update that destroys its node.
 */
#include "scene_fixture.h"

#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/core/refcounted.h"
#include "engine/scene/sg_camera.h"
#include "engine/scene/sg_factory.h"
#include "support/log_capture.h"

#include <cmath>

namespace kelvo {
namespace {

using test::addNode;
using test::CountingStream;
using test::ProbeComponent;
using test::ProbeNode;
using test::ProbeTransform;
using test::RecordBuilder;
using test::sceneLog;

constexpr f32 kPi = 3.14159265358979f;

Quaternion axisAngle(const Vector3& axis, f32 angle) {
    Quaternion q;
    quatFromAxisAngle(&q, axis, angle);
    return q;
}

SRT makeSrt(const Vector3& scale, const Quaternion& rotation, const Vector3& position) {
    SRT srt;
    srt.scale = scale;
    srt.rotation = rotation;
    srt.position = position;
    return srt;
}

void expectNear(const Vector3& a, const Vector3& b, f32 tolerance = 1e-4f) {
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

// product = a x b as matrices (a applied last).
Matrix4 product(const Matrix4& a, const Matrix4& b) {
    Matrix4 out;
    // The operands go in swapped, so that product(parent, local) reads in tree order while the
    // local matrix still acts on a point first.
    mat4Multiply(&out, b, a);
    return out;
}

// Reports its own destruction through a counter that lives outside the object, so the counter can
// still be read once the object is gone. Since destroy deletes this, an instance that is ever
// released to zero must come from new.
class Counted : public RefCounted {
public:
    explicit Counted(int* destroyed) : m_destroyed(destroyed) {}
    void destroy() override {
        ++*m_destroyed;
        delete this;
    }

private:
    int* m_destroyed;
};

TEST(RefCountedTest, ThePeakFollowsTheCountAndTheLastReleaseDestroys) {
    int destroyed = 0;
    Counted* object = new Counted(&destroyed);
    // A new object has no reference, not even one for its creator.
    EXPECT_EQ(object->refCount(), 0);
    object->addRef();
    object->addRef();
    object->addRef();
    EXPECT_EQ(object->peakRefCount(), 3);
    EXPECT_FALSE(object->release());
    EXPECT_EQ(object->refCount(), 2);
    EXPECT_EQ(object->peakRefCount(), 3);
    object->addRef();
    // The count went 3, 2, 3. It only equals the old peak again, so the peak stays at 3.
    EXPECT_EQ(object->peakRefCount(), 3);
    EXPECT_FALSE(object->release());
    EXPECT_FALSE(object->release());
    EXPECT_EQ(destroyed, 0);
    // Three releases take the count from 3 to 0, and only the one that reaches 0 returns true and
    // runs destroy.
    EXPECT_TRUE(object->release());
    EXPECT_EQ(destroyed, 1);
}

TEST(RefCountedTest, AReleaseAtZeroAssertsAndDestroysNothing) {
    int destroyed = 0;
    // The object is on the stack, so a release that reached destroy here would delete memory that
    // new never gave.
    Counted object(&destroyed);
    test::LogCapture log;
    EXPECT_FALSE(object.release());
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(object.refCount(), 0);
    EXPECT_GE(log.count(), 1u);
}

class SceneNodeTest : public test::SceneTest {};

// root -> T1 -> G (a plain group) -> T2 -> T3.
struct Chain {
    // Holds the nodes through its tree; the pointers below only borrow them and must not be
    // deleted. G has no transform of its own, which makes it the link that marking and
    // recomputation have to pass through.
    Scene scene;
    ProbeTransform* t1;
    SGGroup* g;
    ProbeTransform* t2;
    ProbeTransform* t3;

    Chain() {
        t1 = addNode(scene, nullptr, new ProbeTransform("T1"));
        g = addNode(scene, t1, new SGGroup());
        g->setName("G");
        t2 = addNode(scene, g, new ProbeTransform("T2"));
        t3 = addNode(scene, t2, new ProbeTransform("T3"));
    }
    // Brings every transform and box up to date.
    void clean() {
        // The root's box covers its transform descendants, so this one read recomputes the whole
        // chain. That leaves "world" entries in the log, hence the clear after it.
        scene.getRoot()->worldBounds();
        sceneLog().clear();
    }
};

TEST_F(SceneNodeTest, AChangeMarksTheSubtreeWorldDirtyAndTheAncestorsBoundsDirty) {
    Chain c;
    c.t1->setLocalSrt(makeSrt({1, 2, 3}, axisAngle(Vector3::unitY, 0.5f), {1, 2, 3}));
    c.t2->setLocalSrt(makeSrt({2, 1, 0.5f}, axisAngle(Vector3::unitX, 0.7f), {0, 1, 0}));
    c.t3->setLocalSrt(makeSrt({1, 1, 4}, axisAngle(Vector3::unitZ, 1.1f), {2, 0, 1}));
    // New transforms start dirty and marking stops at a dirty node, so the marks tested below can
    // only be seen from a clean tree.
    c.clean();
    for (SGTransform* t : {static_cast<SGTransform*>(c.scene.getRoot()), static_cast<SGTransform*>(c.t1),
                           static_cast<SGTransform*>(c.t2), static_cast<SGTransform*>(c.t3)}) {
        EXPECT_FALSE(t->isWorldDirty()) << t->getName();
        EXPECT_FALSE(t->isBoundsDirty()) << t->getName();
    }

    // World marks go down from T1 and bounds marks go up from it. The root's own transform does
    // not depend on T1, but its box does.
    c.t1->setLocalPosition({5, 0, 0});
    EXPECT_FALSE(c.scene.getRoot()->isWorldDirty());
    EXPECT_TRUE(c.scene.getRoot()->isBoundsDirty());
    EXPECT_TRUE(c.t1->isWorldDirty());
    EXPECT_TRUE(c.t2->isWorldDirty()); // through the plain group
    EXPECT_TRUE(c.t3->isWorldDirty());

    // The leaf's read recomputes from the top down.
    c.t3->worldSrt();
    // One entry for each transform also shows that setLocalPosition recomputed nothing itself: the
    // log was cleared before that call, and the work waited for the read.
    EXPECT_EQ(sceneLog(), (std::vector<std::string>{"world T1", "world T2", "world T3"}));

    // Non-uniform scales: one level below a transform, the position is the
    // parent's matrix applied to the local position; scales multiply.
    Matrix4 m = product(srtToMatrix4(c.t1->localSrt()), srtToMatrix4(c.t2->localSrt()));
    // Elements 3, 7 and 11 hold the translation, the last column of a matrix stored row by row.
    expectNear(c.t2->worldSrt().position, {m[3], m[7], m[11]});
    Vector3 scale = c.t3->worldSrt().scale;
    // By component this is 2, 2 and 6. The rotations play no part in it, which a true matrix
    // product with uneven scales would not allow.
    expectNear(scale, {1 * 2 * 1, 2 * 1 * 1, 3 * 0.5f * 4});
}

TEST_F(SceneNodeTest, MarkingStopsAtANodeAlreadyDirty) {
    Chain c;
    c.clean();
    // This marks T1, T2 and T3, and nothing reads them before the second change, so T1 is still
    // dirty then.
    c.t1->setLocalPosition({1, 0, 0});
    // A leaf made clean behind the invariant's back is not reached again:
    // the second change finds T1 dirty and returns at once.
    c.t3->forceWorldClean();
    c.t1->setLocalPosition({2, 0, 0});
    EXPECT_FALSE(c.t3->isWorldDirty());
    // T2 still carries its mark from the first change.
    EXPECT_TRUE(c.t2->isWorldDirty());
}

TEST_F(SceneNodeTest, WithUniformScalesTheWorldIsTheProductOfTheLocalMatrices) {
    Chain c;
    // Uneven scales under a rotation give a shear that scale, rotation and position cannot hold,
    // so the comparison with plain matrices is made with uniform scales only. Here they multiply
    // to 2 * 0.5 * 3 = 3.
    c.t1->setLocalSrt(makeSrt({2, 2, 2}, axisAngle(Vector3::unitY, kPi / 6), {1, 2, 3}));
    c.t2->setLocalSrt(makeSrt({0.5f, 0.5f, 0.5f}, axisAngle(Vector3::unitX, kPi / 4), {0, 1, 0}));
    c.t3->setLocalSrt(makeSrt({3, 3, 3}, axisAngle(Vector3::unitZ, kPi / 3), {2, 0, 1}));
    Matrix4 expected = product(product(srtToMatrix4(c.t1->localSrt()), srtToMatrix4(c.t2->localSrt())),
                               srtToMatrix4(c.t3->localSrt()));
    Matrix4 world = c.t3->worldMatrix();
    for (u32 i = 0; i < 16; ++i) {
        EXPECT_NEAR(world[i], expected[i], 1e-4f) << i;
    }
    // A transform without a transform ancestor takes its local transform.
    ProbeTransform loose;
    // This node has no parent and no scene, and reading its world transform must work all the
    // same.
    loose.setLocalSrt(makeSrt({1, 2, 3}, axisAngle(Vector3::unitZ, 1.0f), {4, 5, 6}));
    expectNear(loose.worldSrt().position, {4, 5, 6});
    expectNear(loose.worldSrt().scale, {1, 2, 3});
}

TEST_F(SceneNodeTest, BoundsFollowTheWorldTransformAndCoverTransformDescendants) {
    Scene scene;
    SGTransform* plain = addNode(scene, nullptr, new SGTransform());
    plain->setLocalSrt(makeSrt({1, 2, 3}, Quaternion(), {4, 5, 6}));
    expectNear(plain->worldBounds().centre, {4, 5, 6});
    // The default local box reaches 2 units each way from the origin, so scales of 1, 2 and 3 give
    // 2, 4 and 6.
    expectNear(plain->worldBounds().halfExtent, {2, 4, 6});

    SGTransform* turned = addNode(scene, nullptr, new SGTransform());
    turned->setLocalSrt(makeSrt({1, 1, 1}, axisAngle(Vector3::unitZ, kPi / 4), {0, 0, 0}));
    // Turned by 45 degrees about z, the box reaches 2 * cos 45 + 2 * sin 45 = 2.828 along x and y,
    // and keeps its 2 along z.
    expectNear(turned->worldBounds().halfExtent, {2.8284271f, 2.8284271f, 2.0f});

    // A child ten units along x, below a plain group: the parent's box
    // reaches it.
    SGTransform* parent = addNode(scene, nullptr, new SGTransform());
    SGGroup* group = addNode(scene, parent, new SGGroup());
    SGTransform* child = addNode(scene, group, new SGTransform());
    child->setLocalPosition({10, 0, 0});
    // The parent's own box spans -2 to 2 along x and the child's 8 to 12, so the union runs from
    // -2 to 12.
    const Box& box = parent->worldBounds();
    EXPECT_NEAR(box.centre.x - box.halfExtent.x, -2.0f, 1e-5f);
    EXPECT_NEAR(box.centre.x + box.halfExtent.x, 12.0f, 1e-5f);

    // An empty local box is absent from the union.
    Box empty;
    parent->setLocalBounds(empty);
    // Only the child's box, 8 to 12, is left. Had the empty box counted as a point at the origin,
    // the centre would have moved off 10.
    expectNear(parent->worldBounds().centre, {10, 0, 0});
    expectNear(parent->worldBounds().halfExtent, {2, 2, 2});
    // And the root covers all of it.
    const Box& all = scene.getRoot()->worldBounds();
    EXPECT_NEAR(all.centre.x + all.halfExtent.x, 12.0f, 1e-5f);
}

TEST_F(SceneNodeTest, MovingANodeRecomputesItUnderItsNewParent) {
    Scene scene;
    SGTransform* a = addNode(scene, nullptr, new SGTransform());
    SGTransform* b = addNode(scene, nullptr, new SGTransform());
    SGTransform* n = addNode(scene, a, new SGTransform());
    a->setLocalPosition({10, 0, 0});
    b->setLocalPosition({0, 20, 0});
    expectNear(n->worldSrt().position, {10, 0, 0});
    // Everything is clean before the move, so the new values below can only come from marks made
    // by removeChild and addChild.
    scene.getRoot()->worldBounds();
    // removeChild does not release the node. The reference taken in addNode stays, which is why n
    // can be handed to b on the next line.
    a->removeChild(n);
    b->addChild(n);
    // b and n now share one place, so b's box keeps a half extent of 2 along y. A stale n at y 0
    // would stretch it to 12.
    expectNear(n->worldSrt().position, {0, 20, 0});
    // b's box now reaches the moved node; a's no longer does.
    EXPECT_NEAR(b->worldBounds().halfExtent.y, 2.0f, 1e-5f);
    // If a still counted n, now at x 0, its box would span -2 to 12 along x, a half extent of 7.
    EXPECT_NEAR(a->worldBounds().halfExtent.x, 2.0f, 1e-5f);
}

TEST_F(SceneNodeTest, TypeRecordsAndCasts) {
    // One row for each type: the expected name and parent name of its record, and whether the
    // casts to SGGroup and SGTransform should succeed.
    struct Case {
        SGNode* node;
        const char* name;
        const char* parent;
        bool group;
        bool transform;
    };
    ProbeNode node;
    SGGroup group;
    SGTransform transform;
    SGCamera camera;
    for (const Case& c : {Case{&node, "SGNode", nullptr, false, false}, Case{&group, "SGGroup", "SGNode", true, false},
                          Case{&transform, "SGTransform", "SGGroup", true, true},
                          Case{&camera, "SGCamera", "SGTransform", true, true}}) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(c.node->getType()->name(), c.name);
        // The hash of the type name is what stream records and the factory services use as a key,
        // so renaming a type changes both.
        EXPECT_EQ(c.node->getType()->hash(), fnv1aHash(c.name));
        if (c.parent == nullptr) {
            EXPECT_EQ(c.node->getType()->parent(), nullptr);
        } else {
            EXPECT_STREQ(c.node->getType()->parent()->name(), c.parent);
        }
        EXPECT_EQ(SGGroup::cast(c.node) != nullptr, c.group);
        EXPECT_EQ(SGTransform::cast(c.node) != nullptr, c.transform);
    }
    // A cast follows the object's real type: a plain transform is no camera, though every camera
    // is a transform.
    EXPECT_EQ(SGCamera::cast(&transform), nullptr);
    EXPECT_EQ(SGCamera::cast(&camera), &camera);
    EXPECT_STREQ(SGComponent::typeRecord()->name(), "SGComponent");
    EXPECT_EQ(SGComponent::typeRecord()->parent(), nullptr);

    // Defaults of a new transform.
    EXPECT_STREQ(transform.getName(), "");
    EXPECT_EQ(transform.parent(), nullptr);
    EXPECT_EQ(transform.scene(), nullptr);
    EXPECT_EQ(transform.refCount(), 0);
    EXPECT_EQ(transform.viewFlags(), 0xFFFFFFFFu);
    EXPECT_EQ(transform.visible(), 1);
    EXPECT_EQ(transform.active(), 1);
    // Starting dirty makes the first read compute the world transform and box instead of returning
    // initial values.
    EXPECT_TRUE(transform.isWorldDirty());
    EXPECT_TRUE(transform.isBoundsDirty());
    expectNear(transform.localBounds().halfExtent, {2, 2, 2});
}

// ---------------------------------------------------------------------------
// Stream records

SRT localOfRecord() { return makeSrt({1, 2, 3}, {0.1f, 0.2f, 0.3f, 0.9f}, {4, 5, 6}); }
// Deliberately not what localOfRecord would give, so a stored world transform can be told from a
// recomputed one.
SRT worldOfRecord() { return makeSrt({7, 8, 9}, {0.5f, 0.5f, 0.5f, 0.5f}, {-1, -2, -3}); }

// The layout is name length, name bytes without a terminator, component count, local transform,
// world transform. With ten floats to a transform that is 4 + 2 + 4 + 40 + 40 = 90 bytes.
std::vector<u8> abRecord() {
    return RecordBuilder().u32le(2).text("ab").u32le(0).srt(localOfRecord()).srt(worldOfRecord()).bytes();
}

// Compares bits, not values within a tolerance: a stream round trip must not change a float at
// all.
bool sameSrt(const SRT& a, const SRT& b) { return std::memcmp(&a, &b, sizeof(SRT)) == 0; }

TEST_F(SceneNodeTest, ATransformRecordReadsAndWritesByteForByte) {
    std::vector<u8> record = abRecord();
    ASSERT_EQ(record.size(), 90u);
    CountingStream in(record);
    ProbeTransform node;
    // A new node is dirty anyway. Cleaning it first makes the dirty flags checked below the work
    // of read.
    node.forceClean();
    ASSERT_TRUE(node.read(in));
    EXPECT_EQ(in.readErrors, 0);
    EXPECT_STREQ(node.getName(), "ab");
    EXPECT_TRUE(sameSrt(node.localSrt(), localOfRecord()));
    // This looks at the field directly, because read leaves the node dirty and worldSrt() would
    // recompute over the value just loaded.
    EXPECT_TRUE(sameSrt(node.storedWorldSrt(), worldOfRecord()));
    EXPECT_TRUE(node.isWorldDirty());
    EXPECT_TRUE(node.isBoundsDirty());

    CountingStream out;
    ASSERT_TRUE(node.write(out));
    // The unrelated world transform comes back unchanged, so write emits the stored one and does
    // not recompute it, even while the node is dirty.
    EXPECT_EQ(out.bytes(), record);
}

TEST_F(SceneNodeTest, ARecordCutShortGoesToTheErrorHook) {
    std::vector<u8> record = abRecord();
    // Runs through lengths 0 to 89. The full 90 bytes are left out because that read succeeds.
    for (size_t cut = 0; cut < record.size(); ++cut) {
        SCOPED_TRACE(cut);
        // With the size hidden, bytesLeft() cannot show in advance that the record is short, so
        // the failure has to be caught by the reads themselves.
        for (bool hidden : {false, true}) {
            CountingStream in(std::vector<u8>(record.begin(), record.begin() + static_cast<long>(cut)), hidden);
            SGTransform node;
            EXPECT_FALSE(node.read(in));
            EXPECT_GE(in.readErrors, 1);
            EXPECT_LE(in.position(), cut);
        }
    }
}

TEST_F(SceneNodeTest, ANameLengthPastTheBytesGivesAnEmptyName) {
    std::vector<u8> record = RecordBuilder().u32le(0xFFFFFFFFu).zeros(96).bytes();
    ASSERT_EQ(record.size(), 100u);
    for (bool hidden : {false, true}) {
        SCOPED_TRACE(hidden);
        test::LogCapture log;
        CountingStream in(record, hidden);
        SGTransform node;
        // A name set beforehand shows that a failed read clears it and does not leave the old one.
        node.setName("before");
        EXPECT_FALSE(node.read(in));
        EXPECT_STREQ(node.getName(), "");
        EXPECT_GE(in.readErrors, 1);
        EXPECT_TRUE(node.components().isEmpty());
    }
    // A component count past the bytes allocates nothing either.
    std::vector<u8> many = RecordBuilder().u32le(1).text("a").u32le(0x40000000u).u32le(1).bytes();
    // The record has 13 bytes with room for a single component hash. At four bytes each,
    // 0x40000000 hashes come to 2^32 bytes, which wraps to 0 in 32 bits, so a size check done in
    // u32 would let this count through.
    CountingStream in(many);
    SGTransform node;
    EXPECT_FALSE(node.read(in));
    EXPECT_GE(in.readErrors, 1);
    // The name was complete before the bad count was met, and it is kept.
    EXPECT_STREQ(node.getName(), "a");
}

TEST_F(SceneNodeTest, AComponentWithoutAFactoryIsSkippedAndTheRestRead) {
    // Neither of the two hashes has a factory. Each must still use up its four bytes, or the
    // transforms after them would be read from the wrong place.
    std::vector<u8> record = RecordBuilder()
                                 .u32le(2)
                                 .text("ab")
                                 .u32le(2)
                                 .u32le(0x12345678u)
                                 .u32le(fnv1aHash("LComponent"))
                                 .srt(localOfRecord())
                                 .srt(worldOfRecord())
                                 .bytes();
    test::LogCapture log;
    CountingStream in(record);
    ProbeTransform node;
    EXPECT_TRUE(node.read(in));
    EXPECT_EQ(in.readErrors, 0);
    EXPECT_TRUE(node.components().isEmpty());
    EXPECT_TRUE(sameSrt(node.localSrt(), localOfRecord()));
    EXPECT_TRUE(sameSrt(node.storedWorldSrt(), worldOfRecord()));
    EXPECT_EQ(log.countContaining("0x12345678"), 1u);
    // One message for each skipped component.
    EXPECT_EQ(log.countContaining("skipped"), 2u);
}

TEST_F(SceneNodeTest, WrittenComponentsAreListedByTypeHash) {
    SGTransform node;
    node.setName("n");
    node.addComponent(new ProbeComponent("a"));
    node.addComponent(new ProbeComponent("b"));
    CountingStream out;
    ASSERT_TRUE(node.write(out));
    // ProbeComponent has no type record of its own, so both components are written under the base
    // type's hash. Their labels are not part of the record.
    const u32 hash = fnv1aHash("SGComponent");
    std::vector<u8> expected = RecordBuilder()
                                   .u32le(1)
                                   .text("n")
                                   .u32le(2)
                                   .u32le(hash)
                                   .u32le(hash)
                                   .srt(SRT())
                                   .srt(SRT())
                                   .bytes();
    EXPECT_EQ(out.bytes(), expected);
}

// ---------------------------------------------------------------------------
// Components and destruction

TEST_F(SceneNodeTest, AttachSeesTheNodeWithoutTheNewComponent) {
    SGTransform node;
    ProbeComponent* a = new ProbeComponent("a");
    ProbeComponent* b = new ProbeComponent("b");
    EXPECT_EQ(node.addComponent(a), 0u);
    EXPECT_EQ(node.addComponent(b), 1u);
    // attach runs before the component is appended, so each one counts only those added earlier,
    // the same number that addComponent returned as its index.
    EXPECT_EQ(a->countAtAttach, 0);
    EXPECT_EQ(b->countAtAttach, 1);
    EXPECT_EQ(a->node(), &node);
}

TEST_F(SceneNodeTest, ARemovedComponentOutlivesItsNode) {
    Scene scene;
    ProbeTransform* node = addNode(scene, nullptr, new ProbeTransform("n"));
    ProbeComponent* a = new ProbeComponent("a");
    ProbeComponent* b = new ProbeComponent("b");
    ProbeComponent* c = new ProbeComponent("c");
    node->addComponent(a);
    node->addComponent(b);
    node->addComponent(c);
    sceneLog().clear();
    // Removal calls attach with null and not detach, which is kept for the node's destruction.
    node->removeComponent(b);
    node->removeComponent(b); // absent: nothing
    EXPECT_EQ(sceneLog(), (std::vector<std::string>{"unattach b"}));
    EXPECT_EQ(b->node(), nullptr);
    ASSERT_EQ(node->components().count(), 2u);
    EXPECT_EQ(node->components()[0], a);
    EXPECT_EQ(node->components()[1], c);

    // This only sets a flag; the node is destroyed in the next scene.update.
    node->setDestroyPending(true);
    scene.update(0);
    EXPECT_EQ(sceneLog(), (std::vector<std::string>{"unattach b", "detach a", "~a", "detach c", "~c", "~n"}));
    EXPECT_EQ(b->updates, 0);
    // removeComponent gave ownership back to the caller, so the node's destruction left b alone
    // and the test has to delete it.
    delete b;
}

TEST_F(SceneNodeTest, DestructionReleasesTheChildrenDepthFirstThenTheComponents) {
    Scene scene;
    ProbeTransform* p = addNode(scene, nullptr, new ProbeTransform("P"));
    ProbeTransform* c = addNode(scene, p, new ProbeTransform("C"));
    addNode(scene, c, new ProbeTransform("D"));
    addNode(scene, p, new ProbeNode("E"));
    p->addComponent(new ProbeComponent("pa"));
    p->addComponent(new ProbeComponent("pb"));
    c->addComponent(new ProbeComponent("cx"));
    sceneLog().clear();
    p->setDestroyPending(true);
    scene.update(0);
    // Each node releases its children in the order they were added, then its components, then
    // itself. A probe logs in its own destructor body, which runs before its base destructors, so
    // "~P" in last place means that children and components are released before the delete, not
    // inside it.
    EXPECT_EQ(sceneLog(), (std::vector<std::string>{"~D", "detach cx", "~cx", "~C", "~E", "detach pa", "~pa",
                                                    "detach pb", "~pb", "~P"}));
    EXPECT_EQ(scene.getRoot()->childCount(), 0u);
}

// A child that another reference keeps alive survives its group without a
// parent and can be added elsewhere.
TEST_F(SceneNodeTest, AChildSurvivingItsGroupHasNoParent) {
    Scene scene;
    SGTransform* group = addNode(scene, nullptr, new SGTransform());
    ProbeTransform* child = addNode(scene, group, new ProbeTransform("child"));
    // Adds a reference without a second parent: the child now has one held for the tree and one
    // for the test.
    scene.attachNode(child, false); // a second owner
    EXPECT_EQ(child->refCount(), 2);
    group->setDestroyPending(true);
    scene.update(0);
    ASSERT_EQ(child->refCount(), 1);
    // The group is gone by now, so a parent pointer left in place would dangle.
    EXPECT_EQ(child->parent(), nullptr);
    SGTransform* other = addNode(scene, nullptr, new SGTransform());
    EXPECT_TRUE(other->addChild(child));
    EXPECT_EQ(child->parent(), other);
    scene.update(0);
    // The scene's tree owns it again; a removal destroys it.
    child->setDestroyPending(true);
    scene.update(0);
    // Its one remaining reference passed to the tree through addChild, which takes none of its
    // own, so this removal is the last release.
    EXPECT_EQ(sceneLog().back(), "~child");
}

TEST_F(SceneNodeTest, AChildThatWouldCloseALoopIsRefused) {
    Scene scene;
    SGTransform* a = addNode(scene, nullptr, new SGTransform());
    a->setName("a");
    SGTransform* b = addNode(scene, a, new SGTransform());
    b->setName("b");
    // wouldCycle is true when the argument is the node itself or one of its ancestors. b under a
    // is the normal order, so a->wouldCycle(b) is false.
    EXPECT_TRUE(a->wouldCycle(a));
    EXPECT_TRUE(b->wouldCycle(a));
    EXPECT_TRUE(b->wouldCycle(scene.getRoot()));
    EXPECT_FALSE(a->wouldCycle(b));
    {
        test::LogCapture log;
        EXPECT_FALSE(a->addChild(a));
        EXPECT_FALSE(b->addChild(a));
        EXPECT_EQ(log.countContaining("refused"), 2u);
    }
    // A refused addChild changes neither side: a keeps its parent and its child, and b gains
    // nothing.
    EXPECT_EQ(a->childCount(), 1u);
    EXPECT_EQ(b->childCount(), 0u);
    EXPECT_EQ(a->parent(), scene.getRoot());
    // Update and render walk down the tree, so a loop that had slipped in would keep them from
    // returning.
    scene.update(0);
    scene.render(nullptr, 0);
    // A valid tree is unchanged: a sibling's subtree may still move.
    SGTransform* c = addNode(scene, nullptr, new SGTransform());
    scene.getRoot()->removeChild(c);
    EXPECT_TRUE(b->addChild(c));
    scene.update(0);
}

// ---------------------------------------------------------------------------
// Camera node and factories

TEST_F(SceneNodeTest, ACameraNodeLooksFromItsWorldTransform) {
    Scene scene;
    SGTransform* parent = addNode(scene, nullptr, new SGTransform());
    SGCamera* camera = addNode(scene, parent, new SGCamera());
    camera->setName("eye");
    camera->setLocalSrt(makeSrt({1, 1, 1}, axisAngle(Vector3::unitX, 0.3f), {0, 1, 2}));
    EXPECT_EQ(camera->camera().kind(), Camera::kindNone);
    // Builds a view at the old place, so that the one read below must have followed the parent's
    // later move without another call to updateView.
    camera->updateView();
    parent->setLocalSrt(makeSrt({1, 1, 1}, axisAngle(Vector3::unitY, 1.2f), {5, -3, 7}));
    Matrix4 world = camera->worldMatrix();
    // The view is the inverse of the camera's world matrix, so the product is the identity.
    // Reading the world matrix first has brought the moved transform up to date.
    Matrix4 identity = product(camera->camera().view(), world);
    for (u32 i = 0; i < 16; ++i) {
        EXPECT_NEAR(identity[i], (i % 5 == 0) ? 1.0f : 0.0f, 1e-5f) << i;
    }
    EXPECT_EQ(scene.getRoot()->findCameraByName("eye"), camera);
}

// Depth first: the first node of the name decides, cast or none.
TEST_F(SceneNodeTest, FindByNameTakesTheFirstNodeDepthFirstAndCastsIt) {
    Scene scene;
    SGTransform* parent = addNode(scene, nullptr, new SGTransform());
    SGTransform* grandchild = addNode(scene, parent, new SGTransform());
    grandchild->setName("target");
    SGTransform* laterSibling = addNode(scene, nullptr, new SGTransform());
    laterSibling->setName("target");
    SGGroup* root = scene.getRoot();
    // The grandchild lies deeper than laterSibling but is reached first, because the walk finishes
    // parent's subtree before it goes on.
    EXPECT_EQ(root->findTransformByName("target"), grandchild);

    SGGroup* plain = addNode(scene, nullptr, new SGGroup());
    plain->setName("plain");
    SGTransform* laterPlain = addNode(scene, nullptr, new SGTransform());
    laterPlain->setName("plain");
    // The search stops at the plain group, whose cast fails, and does not go on to the transform
    // of the same name. A name shared across types can therefore hide the node that is wanted.
    EXPECT_EQ(root->findTransformByName("plain"), nullptr);

    grandchild->setName("eye");
    SGCamera* camera = addNode(scene, nullptr, new SGCamera());
    camera->setName("eye");
    EXPECT_EQ(root->findCameraByName("eye"), nullptr);
    EXPECT_EQ(root->findTransformByName("eye"), grandchild);
    EXPECT_EQ(root->findCameraByName("missing"), nullptr);
    EXPECT_EQ(root->findTransformByName(nullptr), nullptr);

    EXPECT_TRUE(SGNode::isGroup(plain));
    EXPECT_TRUE(SGNode::isGroup(camera));
    EXPECT_FALSE(SGNode::isGroup(nullptr));
}

TEST_F(SceneNodeTest, TheNodeFactoryBuildsDefaultTransforms) {
    SGNodeFactoryService* nodes = getSGNodeFactoryService();
    // The key is the hash of "SGTransform", as the next check confirms.
    SGNodeFactory* factory = nodes->lookup(0x848BEB21u);
    ASSERT_EQ(fnv1aHash("SGTransform"), 0x848BEB21u);
    ASSERT_NE(factory, nullptr);
    SGNode* made = factory->create();
    ASSERT_NE(SGTransform::cast(made), nullptr);
    EXPECT_STREQ(made->getType()->name(), "SGTransform");
    EXPECT_STREQ(made->getName(), "");
    EXPECT_EQ(made->parent(), nullptr);
    EXPECT_EQ(made->scene(), nullptr);
    EXPECT_TRUE(sameSrt(SGTransform::cast(made)->localSrt(), SRT()));
    // The node was never attached, so nobody holds a reference to it. A release at zero would
    // destroy nothing, so it is deleted directly.
    delete made;

    EXPECT_EQ(nodes->lookup(fnv1aHash("SGCamera")), nullptr);
    // The service keeps the pointers it is given and is destroyed in TearDown, after the locals of
    // this body have gone, so these factories are static.
    static TypedNodeFactory<SGCamera> s_camera;
    static TypedNodeFactory<SGGroup> s_group;
    nodes->registerFactory(0x848BEB21u, &s_camera);
    EXPECT_EQ(nodes->lookup(0x848BEB21u), &s_camera);
    // The last registration for a key wins, and the key need not be the hash of the type the
    // factory builds.
    nodes->registerFactory(0x848BEB21u, &s_group);
    EXPECT_EQ(nodes->lookup(0x848BEB21u), &s_group);

    // A new service registers the same static factory again.
    ServiceRegistry::destroyAll();
    ServiceRegistry::init();
    // The service is fetched again because the old pointer died with the registry. The new one has
    // the built-in factory back and none of the replacements made above.
    EXPECT_EQ(getSGNodeFactoryService()->lookup(0x848BEB21u), factory);

    SGComponentFactoryService* components = getSGComponentFactoryService();
    // Components have a table of their own, so the key that finds a node factory finds nothing
    // here. With no component factory registered, the record test above sees its components
    // skipped.
    for (u32 key : {0u, 0x848BEB21u, fnv1aHash("LComponent"), fnv1aHash("SGComponent"), 0xFFFFFFFFu}) {
        EXPECT_EQ(components->lookup(key), nullptr) << key;
    }
}

} // namespace
} // namespace kelvo
