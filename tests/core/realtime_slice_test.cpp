/*
 * Drives RealtimeSlice through FakeThread, whose clock, block counter and sleep callback the slice
 * reads in place of the real thread's, so each pace() result follows from numbers the test sets.
 * pace() returns true when it sleeps for PAUSE, which it does once a little over 1900 µs pass with
 * no block since the slice began. A block of the thread's own, or a sleep that blocked, starts the
 * slice over. The last test checks realtime_soft_limit on pairs of soft and hard limits.
 */
#include "core/realtime_slice.h"

#include <gtest/gtest.h>

#include <vector>

namespace fw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A thread's clock and block count, moved by the test; a sleep blocks unless told otherwise.
struct FakeThread {
    Clock::time_point now{};
    std::uint64_t blocks = 0;
    bool sleep_blocks = true;
    std::vector<std::chrono::microseconds> sleeps;

    // The lambdas capture this, so the FakeThread must outlive the slice; each sleep advances the
    // clock by its pause and counts as a block unless sleep_blocks is false.
    RealtimeSlice slice() {
        return RealtimeSlice({[this] { return now; }, [this] { return blocks; },
                              [this](std::chrono::microseconds pause) {
                                  sleeps.push_back(pause);
                                  now += pause;
                                  if (sleep_blocks) ++blocks;
                              }});
    }
};

TEST(RealtimeSlice, SleepsOnlyOnceASliceWentByWithoutABlock) {
    FakeThread thread;
    RealtimeSlice slice = thread.slice();
    // Work in steps of 700 µs without blocking: the fourth step passes 2 ms.
    const bool expected[] = {false, false, true, false, false, true};
    // Traced: at 700 and 1400 µs the work runs on; at 2100 µs it sleeps and starts over, so steps
    // four to six repeat the same pattern.
    for (bool sleeps : expected) {
        thread.now += 700us;
        EXPECT_EQ(slice.pace(), sleeps);
    }
    EXPECT_EQ(thread.sleeps, (std::vector<std::chrono::microseconds>{RealtimeSlice::PAUSE,
                                                                      RealtimeSlice::PAUSE}));
}

TEST(RealtimeSlice, ABlockOfItsOwnStartsTheSliceAgain) {
    FakeThread thread;
    RealtimeSlice slice = thread.slice();
    for (int i = 0; i < 10; ++i) {
        thread.now += 1500us;
        ++thread.blocks;  // the work waited for its input in between
        EXPECT_FALSE(slice.pace()) << i;
    }
    // Just under and just over the slice: 1900 µs alone does not sleep, while 2100 µs does.
    thread.now += 1900us;
    EXPECT_FALSE(slice.pace());
    thread.now += 200us;
    EXPECT_TRUE(slice.pace());
}

TEST(RealtimeSlice, ASleepThatDidNotBlockIsTriedAgainAtTheNextStep) {
    FakeThread thread;
    RealtimeSlice slice = thread.slice();
    thread.sleep_blocks = false;
    thread.now += 3ms;
    EXPECT_TRUE(slice.pace());
    thread.now += 10us;
    // The sleep left the block count unchanged, so even 10 µs later the slice is still spent and
    // it sleeps again.
    EXPECT_TRUE(slice.pace());
    thread.sleep_blocks = true;
    thread.now += 10us;
    EXPECT_TRUE(slice.pace());
    thread.now += 10us;
    EXPECT_FALSE(slice.pace());
}

TEST(RealtimeSlice, SoftLimitComesWellBeforeTheHardOne) {
    constexpr std::uint64_t none = ~std::uint64_t{0};
    struct Case {
        const char* label;
        std::uint64_t soft;
        std::uint64_t hard;
        std::optional<std::uint64_t> set;
    };
    // Read as: the soft limit becomes half the hard limit, capped at 200000, and nullopt means the
    // soft limit is already at or under that; all ones counts as no limit.
    const Case cases[] = {
        {"as libpulse leaves it under RealtimeKit", 200'000, 200'000, 100'000},
        {"no limit at all", none, none, 200'000},
        {"a high hard limit", none, 10'000'000, 200'000},
        {"raised by the kernel after a signal", 1'100'000, 200'000, 100'000},
        {"already low", 50'000, 200'000, std::nullopt},
        {"already half", 100'000, 200'000, std::nullopt},
        {"a tiny hard limit", 3'000, 3'000, 1'500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(realtime_soft_limit(c.soft, c.hard), c.set);
    }
}

}  // namespace
}  // namespace fw
