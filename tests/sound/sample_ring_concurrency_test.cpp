// The decoded-samples ring between the sound thread and a real-time callback, each on its own
// thread: every sample arrives once, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sound/sample_ring.h"

namespace fw {
namespace {

TEST(SampleRingConcurrency, EverySampleArrivesOnceAndInOrder) {
    constexpr std::size_t total = 200'003;
    SampleRing ring(997);
    std::thread writer([&] {
        std::vector<float> block(61);
        std::size_t next = 0;
        while (next < total) {
            const std::size_t n = std::min(block.size(), total - next);
            for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<float>((next + i) % 65521);
            next += ring.push(std::span<const float>(block.data(), n));
        }
    });
    std::vector<float> out(127);
    std::size_t expected = 0;
    bool ordered = true;
    while (expected < total && ordered) {
        const std::size_t got = ring.pop(out);
        for (std::size_t i = 0; i < got; ++i) {
            ordered = ordered && out[i] == static_cast<float>((expected + i) % 65521);
        }
        expected += got;
    }
    writer.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(expected, total);
    EXPECT_EQ(ring.size(), 0u);
}

}  // namespace
}  // namespace fw
