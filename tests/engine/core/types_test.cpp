/*
 * Checks that the sized integer types occupy exactly as many bytes as their bit counts promise.
 */
#include "engine/core/types.h"

#include <gtest/gtest.h>

namespace kelvo {

TEST(Types, WidthsAreExact) {
    EXPECT_EQ(sizeof(u8), 1u);
    EXPECT_EQ(sizeof(u16), 2u);
    EXPECT_EQ(sizeof(u32), 4u);
    EXPECT_EQ(sizeof(u64), 8u);
    EXPECT_EQ(sizeof(i32), 4u);
    EXPECT_EQ(sizeof(i64), 8u);
}

} // namespace kelvo
