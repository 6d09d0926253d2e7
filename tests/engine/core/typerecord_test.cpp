/*
 * Builds a three-level class chain and checks its runtime type records: the stored name, hash and
 * parent, and the walk from a record up through its parents. The walk compares hashes, so the last
 * test shows what two names with equal hashes lead to.
 */
#include "engine/core/typerecord.h"

#include "engine/core/hash.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

class Shape {
public:
    virtual const TypeRecord* getType() const { return typeRecord(); }
    virtual ~Shape() = default;
    static const TypeRecord* typeRecord();
};
KELVO_DEFINE_TYPE(Shape, "Shape", nullptr)

class Polygon : public Shape {
public:
    KELVO_DECLARE_TYPE();
};
// The parent is passed as the record its getter returns, which links the chain from the derived
// class upwards.
KELVO_DEFINE_TYPE(Polygon, "Polygon", Shape::typeRecord())

class Square : public Polygon {
public:
    KELVO_DECLARE_TYPE();
};
KELVO_DEFINE_TYPE(Square, "Square", Polygon::typeRecord())

} // namespace

TEST(TypeRecord, InitStoresNameHashAndParent) {
    const TypeRecord* square = Square::typeRecord();
    EXPECT_STREQ(square->name(), "Square");
    EXPECT_EQ(square->hash(), fnv1aHash("Square"));
    EXPECT_EQ(square->parent(), Polygon::typeRecord());
    EXPECT_EQ(Polygon::typeRecord()->parent(), Shape::typeRecord());
    EXPECT_EQ(Shape::typeRecord()->parent(), nullptr);
}

TEST(TypeRecord, IsAWalksTheChain) {
    const TypeRecord* shape = Shape::typeRecord();
    const TypeRecord* polygon = Polygon::typeRecord();
    const TypeRecord* square = Square::typeRecord();
    struct Case {
        const TypeRecord* record;
        const TypeRecord* target;
        bool expected;
    };
    // A type matches itself and its ancestors but not its descendants, and null on either side
    // gives false.
    const Case cases[] = {
        {square, square, true},  {square, polygon, true},   {square, shape, true},
        {polygon, shape, true},  {shape, polygon, false},   {polygon, square, false},
        {square, nullptr, false}, {nullptr, shape, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TypeRecord::isA(c.record, c.target), c.expected)
            << (c.record ? c.record->name() : "null") << " isA " << (c.target ? c.target->name() : "null");
    }
}

TEST(TypeRecord, GetTypeAnswersThroughTheBase) {
    Square square;
    // The call goes through a base reference, so the virtual getType must answer with the record
    // of the real class.
    const Shape& asShape = square;
    EXPECT_EQ(asShape.getType(), Square::typeRecord());
    EXPECT_TRUE(TypeRecord::isA(asShape.getType(), Polygon::typeRecord()));
}

TEST(TypeRecord, OnlyHashesAreCompared) {
    // Two names with one FNV-1a hash: a record counts as the other's type.
    TypeRecord root("f3498b.bin", nullptr);
    TypeRecord child("child", &root);
    TypeRecord twin("f778b8.bin", nullptr);
    // The twin is not in the child's chain, but its hash equals that of the parent, root, so the
    // walk stops there with true.
    EXPECT_TRUE(TypeRecord::isA(&child, &twin));
}

} // namespace kelvo
