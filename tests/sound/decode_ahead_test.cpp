#include "sound/decode_ahead.h"

#include <gtest/gtest.h>

#include <numeric>

#include "sound/test_sources.h"

namespace fw {
namespace {

// 1, 2, ... n: never 0, which stands for silence.
std::vector<float> one_to(std::size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 1.0f);
    return v;
}

std::vector<float> read(DecodeAhead& feed, std::size_t n) {
    std::vector<float> out(n, -1.0f);
    out.resize(feed.read(out));
    return out;
}

// The callback gets what was decoded ahead, silence where decoding fell behind (the sound goes
// on), and the end only once the decoder ended and its last samples were played.
TEST(DecodeAhead, PlaysWhatWasDecodedSilenceWhenBehindAndEndsOnlyAtTheEnd) {
    DecodeAhead feed(std::make_unique<test::VectorSource>(one_to(10)), 4);
    EXPECT_EQ(read(feed, 3), std::vector<float>(3, 0.0f));  // nothing decoded yet
    feed.refill(3);
    EXPECT_FALSE(feed.finished());
    feed.refill();  // up to the capacity: 1 more
    EXPECT_EQ(read(feed, 6), (std::vector<float>{1, 2, 3, 4, 0, 0}));
    EXPECT_EQ(feed.starved(), 3u + 2u);
    feed.refill();
    EXPECT_EQ(read(feed, 2), (std::vector<float>{5, 6}));
    feed.refill();  // 7 to 10 fill the ring; the decoder is not asked past them yet
    EXPECT_FALSE(feed.finished());
    EXPECT_EQ(read(feed, 4), (std::vector<float>{7, 8, 9, 10}));
    feed.refill();
    EXPECT_TRUE(feed.finished());
    EXPECT_TRUE(read(feed, 2).empty());
}

TEST(DecodeAhead, DecoderThatFailsOrIsMissingEnds) {
    DecodeAhead failing(std::make_unique<test::ThrowingSource>(), 8);
    failing.refill();
    EXPECT_TRUE(failing.finished());
    EXPECT_TRUE(read(failing, 4).empty());
    DecodeAhead none(nullptr, 8);
    EXPECT_TRUE(none.finished());
    EXPECT_TRUE(read(none, 4).empty());
}

TEST(SampleRing, WrapsAroundAndNeverHoldsMoreThanItsCapacity) {
    SampleRing ring(5);
    const std::vector<float> in = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(ring.push(in), 5u);
    std::vector<float> out(3);
    EXPECT_EQ(ring.pop(out), 3u);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(ring.room(), 3u);
    EXPECT_EQ(ring.push(std::span<const float>(in).subspan(5)), 2u);
    out.assign(6, 0.0f);
    EXPECT_EQ(ring.pop(out), 4u);
    EXPECT_EQ(out, (std::vector<float>{4, 5, 6, 7, 0, 0}));
    EXPECT_EQ(ring.size(), 0u);
}

}  // namespace
}  // namespace fw
