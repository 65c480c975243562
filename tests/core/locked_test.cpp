/*
 * Tests Locked: with runs a callable on the guarded value and returns its result; an exception
 * thrown inside poisons the lock, after which get throws LockPoisoned carrying the lock's name and
 * try_with returns false. Concurrent with calls from several threads are serialised.
 */
#include "core/locked.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace fw {
namespace {

TEST(Locked, FailedHolderPoisonsTheLock) {
    Locked<int> value("config", 1);
    EXPECT_EQ(value.with([](int& v) { return v + 1; }), 2);
    EXPECT_THROW(value.with([](int& v) {
        v = 5;
        throw std::runtime_error("half done");
    }),
                 std::runtime_error);
    EXPECT_TRUE(value.poisoned());
    try {
        value.get();
        FAIL() << "a poisoned lock must stop its taker";
    } catch (const LockPoisoned& e) {
        EXPECT_STREQ(e.what(), "config");
    }
    EXPECT_FALSE(value.try_with([](int&) {}));
}

TEST(Locked, SerialisesWriters) {
    Locked<long> counter("counter", 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) counter.with([](long& v) { ++v; });
        });
    for (auto& t : threads) t.join();
    // Four threads of 10000 increments each; any lost update would leave less than 40000.
    EXPECT_EQ(counter.get(), 40000);
}

}  // namespace
}  // namespace fw
