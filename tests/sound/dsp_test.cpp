#include "sound/dsp.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

namespace fw {
namespace {

std::vector<float> ramp(std::size_t n, float step = 1.0f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * step;
    return v;
}

std::vector<float> convert(std::vector<float> in, std::uint16_t from, std::uint16_t to) {
    std::vector<float> out;
    convert_channels(in, from, to, out);
    return out;
}

TEST(Dsp, ChannelConversionTable) {
    struct Case {
        const char* name;
        std::vector<float> in;
        std::uint16_t from;
        std::uint16_t to;
        std::vector<float> out;
    };
    const Case cases[] = {
        {"equal", {1, 2, 3}, 2, 2, {1, 2, 3}},
        {"mono to stereo", {1, 2}, 1, 2, {1, 1, 2, 2}},
        {"stereo to mono is the mean", {1, 2, 4, 8}, 2, 1, {1.5f, 6}},
        {"four to stereo keeps 0 and 1", {1, 2, 3, 4, 5, 6, 7, 8}, 4, 2, {1, 2, 5, 6}},
        {"stereo to four pads zeros", {1, 2, 3, 4}, 2, 4, {1, 2, 0, 0, 3, 4, 0, 0}},
        {"odd stereo to mono drops the partial frame", {1, 3, 5}, 2, 1, {2}},
        {"odd stereo to three drops the partial frame", {1, 3, 5}, 2, 3, {1, 3, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(convert(c.in, c.from, c.to), c.out);
    }
}

std::vector<float> resample_chunks(double ratio, std::size_t channels, const std::vector<float>& in,
                                   const std::vector<std::size_t>& chunk_frames) {
    LinearResampler r(ratio, channels);
    std::vector<float> out;
    std::size_t at = 0;
    for (std::size_t frames : chunk_frames) {
        std::size_t n = std::min(frames * channels, in.size() - at);
        r.process(std::span<const float>(in.data() + at, n), out);
        at += n;
    }
    if (at < in.size()) r.process(std::span<const float>(in.data() + at, in.size() - at), out);
    return out;
}

TEST(Dsp, HalfRatioInsertsMidpointsAcrossBuffers) {
    LinearResampler r(0.5, 1);
    std::vector<float> out;
    const std::vector<float> first = {0, 2, 4};
    const std::vector<float> second = {6, 8};
    r.process(first, out);
    EXPECT_EQ(out, (std::vector<float>{0, 1, 2, 3, 4}));
    out.clear();
    r.process(second, out);
    EXPECT_EQ(out, (std::vector<float>{5, 6, 7, 8}));
}

TEST(Dsp, DoubleRatioPassesEverySecondFrameWithoutSkipOrRepeat) {
    const std::vector<float> in = ramp(20);
    const std::vector<float> out = resample_chunks(2.0, 1, in, {3, 4, 1, 5, 7});
    EXPECT_EQ(out, (std::vector<float>{0, 2, 4, 6, 8, 10, 12, 14, 16, 18}));
}

TEST(Dsp, ChunkedOutputEqualsOneChunkOutput) {
    struct Case {
        const char* name;
        double ratio;
        std::size_t channels;
        bool exact;
    };
    const Case cases[] = {
        {"0.5 stereo", 0.5, 2, true},
        {"2.0 stereo", 2.0, 2, true},
        {"44.1 into 48 kHz", 44100.0 / 48000.0, 2, false},
        {"48 into 44.1 kHz mono", 48000.0 / 44100.0, 1, false},
    };
    std::mt19937 rng(1234);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> in(4410 * c.channels);
        std::uniform_real_distribution<float> level(-1.0f, 1.0f);
        for (float& s : in) s = level(rng);
        const std::vector<float> whole = resample_chunks(c.ratio, c.channels, in, {in.size()});
        for (int round = 0; round < 5; ++round) {
            std::uniform_int_distribution<std::size_t> size(0, 700);
            std::vector<std::size_t> chunks;
            for (std::size_t total = 0; total < 4410; total += chunks.back())
                chunks.push_back(size(rng));
            const std::vector<float> parts = resample_chunks(c.ratio, c.channels, in, chunks);
            ASSERT_EQ(parts.size(), whole.size());
            for (std::size_t i = 0; i < whole.size(); ++i) {
                if (c.exact) {
                    ASSERT_EQ(parts[i], whole[i]) << i;
                } else {
                    ASSERT_NEAR(parts[i], whole[i], 1e-5f) << i;
                }
            }
        }
        const double expected_frames = 4410.0 / c.ratio;
        EXPECT_NEAR(static_cast<double>(whole.size() / c.channels), expected_frames, 1.5);
    }
}

TEST(Dsp, BufferShorterThanOneFrameLeavesStateAlone) {
    LinearResampler r(0.5, 2);
    std::vector<float> out;
    const std::vector<float> first = {1, 1, 3, 3};
    r.process(first, out);
    const double pos = r.pos();
    const std::vector<float> carry = r.carry();
    const std::vector<float> tiny = {9};
    out.clear();
    r.process(tiny, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(r.pos(), pos);
    EXPECT_EQ(r.carry(), carry);
}

TEST(Dsp, RingPrimesDrainsAndRePrimes) {
    MicRingBuffer ring(48000, 2);
    EXPECT_EQ(ring.prime(), 1920u);
    EXPECT_EQ(ring.max(), 5760u);

    std::vector<float> out(512, 7.0f);
    ring.push(ramp(300));
    ring.play_into(out);  // not primed yet: silence, nothing taken
    EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), 512);
    EXPECT_EQ(ring.size(), 300u);

    ring.push(ramp(1700, 0.0f));
    ring.play_into(out);  // 2000 gathered: plays the oldest 512
    EXPECT_TRUE(ring.primed());
    EXPECT_EQ(out[1], 1.0f);
    EXPECT_EQ(ring.size(), 1488u);

    ring.play_into(out);
    ring.play_into(out);
    EXPECT_EQ(ring.size(), 464u);
    ring.play_into(out);  // 464 left for 512: dries up and re-primes
    EXPECT_FALSE(ring.primed());
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_EQ(out[511], 0.0f);

    ring.push(ramp(1000));
    std::fill(out.begin(), out.end(), 7.0f);
    ring.play_into(out);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), 512);
}

TEST(Dsp, RingDrySlicePlaysWhatIsLeftThenZeros) {
    MicRingBuffer ring(48000, 2);
    ring.push(std::vector<float>(1920, 0.5f));
    std::vector<float> out(1920 - 300 + 1);
    ring.play_into(out);
    EXPECT_EQ(ring.size(), 299u);
    std::vector<float> next(512, 9.0f);
    ring.push(std::vector<float>(1, 0.5f));
    ring.play_into(next);
    EXPECT_EQ(std::count(next.begin(), next.begin() + 300, 0.5f), 300);
    EXPECT_EQ(std::count(next.begin() + 300, next.end(), 0.0f), 212);
}

TEST(Dsp, RingTrimsToNewestPrimeWhenOverfull) {
    struct Case {
        const char* name;
        std::size_t before;
        std::size_t pushed;
    };
    const Case cases[] = {
        {"one huge push", 0, 7000},
        {"small push over max", 5700, 100},
        {"push larger than prime", 5000, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MicRingBuffer ring(48000, 2);
        const std::vector<float> all = ramp(c.before + c.pushed);
        ring.push(std::span<const float>(all.data(), c.before));
        ring.push(std::span<const float>(all.data() + c.before, c.pushed));
        ASSERT_EQ(ring.size(), 1920u);
        std::vector<float> out(1920);
        ring.play_into(out);
        EXPECT_EQ(out.front(), all[all.size() - 1920]);
        EXPECT_EQ(out.back(), all.back());
    }
}

TEST(Dsp, CaptureCallbackConvertsResamplesAndPushes) {
    auto ring = make_shared_mic_ring(48000, 2);
    CaptureState state(24000, 1, 48000, 2, ring);
    const std::vector<float> captured = {0, 2, 4};
    mic_input_callback(state, captured);
    std::vector<float> got;
    ring->with([&](MicRingBuffer& r) {
        std::vector<float> out(r.size());
        r.push(std::vector<float>(2000, 0.0f));  // reach prime so play_into hands samples out
        out.resize(r.size());
        r.play_into(out);
        got.assign(out.begin(), out.begin() + 10);
    });
    EXPECT_EQ(got, (std::vector<float>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4}));
}

}  // namespace
}  // namespace fw
