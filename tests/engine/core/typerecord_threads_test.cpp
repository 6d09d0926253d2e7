/*
 * Lets eight threads ask for the same type record at the same moment, then checks that they all
 * got one address and that the record is completely filled in.
 */
#include "engine/core/typerecord.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

class Base {
public:
    virtual const TypeRecord* getType() const { return typeRecord(); }
    virtual ~Base() = default;
    static const TypeRecord* typeRecord();
};
KELVO_DEFINE_TYPE(Base, "RacedBase", nullptr)

class Derived : public Base {
public:
    KELVO_DECLARE_TYPE();
};
// Only ever reached through the threads below, so the first call races.
KELVO_DEFINE_TYPE(Derived, "RacedDerived", Base::typeRecord())

} // namespace

TEST(TypeRecordThreads, GettersFromEightThreadsGiveOneRecord) {
    constexpr int kThreads = 8;
    // Serves as a starting gate: each thread adds itself and spins until the count reaches eight,
    // so the calls overlap as closely as possible.
    std::atomic<int> ready{0};
    std::vector<const TypeRecord*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            // Each thread has its own slot, and the slots are read only after the joins.
            seen[t] = Derived::typeRecord();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t], seen[0]);
    }
    EXPECT_STREQ(seen[0]->name(), "RacedDerived");
    EXPECT_EQ(seen[0]->parent(), Base::typeRecord());
    EXPECT_TRUE(TypeRecord::isA(seen[0], Base::typeRecord()));
}

} // namespace kelvo
