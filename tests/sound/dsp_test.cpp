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

// At 48 kHz stereo 960 samples are 10 ms. Before any buffer was seen, each side's is taken as
// 10 ms, and the margin is 5 ms: the ring gathers 25 ms.
constexpr std::size_t ms10 = 960;

// Pushes samples in buffers of `chunk`, as a capture does.
void feed(MicRingBuffer& ring, std::span<const float> samples, std::size_t chunk = ms10) {
    for (std::size_t at = 0; at < samples.size(); at += chunk) {
        ring.push(samples.subspan(at, std::min(chunk, samples.size() - at)));
    }
}

TEST(Dsp, RingGathersItsTargetThenPlaysFromTheOldest) {
    MicRingBuffer ring(48000, 2);
    EXPECT_EQ(ring.target(), 2400u);
    EXPECT_EQ(ring.capacity(), 48000u);
    const std::vector<float> all = ramp(3000);
    std::vector<float> out(480, 7.0f);
    feed(ring, std::span<const float>(all).first(1800), 480);
    ring.play_into(out);  // not there yet: silence, nothing taken
    EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), 480);
    EXPECT_EQ(ring.size(), 1800u);

    feed(ring, std::span<const float>(all).subspan(1800), 480);
    ring.play_into(out);
    EXPECT_TRUE(ring.primed());
    EXPECT_EQ(out[1], 1.0f);
    EXPECT_EQ(ring.size(), 3000u - 480u);
}

// Running dry is the one time silence goes in: the ring then gathers again, with a margin wider
// by what was missing, which narrows back while the capture keeps time.
TEST(Dsp, RingThatRunsDryPlaysWhatIsLeftThenZerosAndWidensItsMargin) {
    MicRingBuffer ring(48000, 2);
    feed(ring, std::vector<float>(2400, 0.5f));
    std::vector<float> first(ms10);
    ring.play_into(first);
    std::vector<float> most(1200);
    ring.play_into(most);
    const auto left = static_cast<std::ptrdiff_t>(ring.size());
    ASSERT_LT(left, 512);
    std::vector<float> next(512, 9.0f);
    ring.play_into(next);
    EXPECT_EQ(std::count(next.begin(), next.begin() + left, 0.5f), left);
    EXPECT_EQ(std::count(next.begin() + left, next.end(), 0.0f), 512 - left);
    EXPECT_FALSE(ring.primed());
    EXPECT_EQ(ring.dry_runs(), 1u);
    // What was missing, not the 1200 of the longest buffer lately.
    EXPECT_EQ(ring.margin(), 480u + static_cast<std::size_t>(512 - left));

    // A dry run short of a sample or two still widens it by a millisecond.
    MicRingBuffer short_of_one(48000, 2);
    feed(short_of_one, std::vector<float>(2400, 0.5f));
    std::vector<float> first_of_it(ms10);
    short_of_one.play_into(first_of_it);
    std::vector<float> most_of_it(2400 - ms10 - 1);
    short_of_one.play_into(most_of_it);
    ASSERT_EQ(short_of_one.size(), 1u);
    std::vector<float> two(2);
    short_of_one.play_into(two);
    EXPECT_EQ(short_of_one.dry_runs(), 1u);
    EXPECT_EQ(short_of_one.margin(), 480u + 96u);

    // Steady 10 ms turns for 4 minutes: no more dry runs, and the margin back at its base (a
    // millisecond narrower every 4 s).
    std::vector<float> out(ms10);
    for (int turn = 0; turn < 24000; ++turn) {
        ring.push(std::vector<float>(ms10, 0.5f));
        ring.play_into(out);
    }
    EXPECT_EQ(ring.dry_runs(), 1u);
    EXPECT_EQ(ring.margin(), 480u);
}

// The target follows the buffers the streams really hand over: a long one raises it at once,
// and it fades back as shorter ones follow.
TEST(Dsp, RingLearnsTheBuffersItSees) {
    MicRingBuffer ring(48000, 2);
    std::vector<float> out(ms10);
    ring.push(std::vector<float>(3 * ms10, 0.1f));
    EXPECT_EQ(ring.target(), 3 * ms10 + ms10 + 480);
    for (int turn = 0; turn < 400; ++turn) {
        ring.push(std::vector<float>(ms10 / 2, 0.1f));
        out.resize(ms10 / 2);
        ring.play_into(out);
    }
    EXPECT_GE(ring.target(), 3 * ms10 / 2);
    EXPECT_LE(ring.target(), 3 * ms10 / 2 + 20);
    // However long a buffer, it counts as 100 ms at most.
    ring.push(std::vector<float>(20 * ms10, 0.1f));
    EXPECT_LE(ring.target(), 10 * ms10 + ms10 / 2 + 480 + 10);
}

TEST(Dsp, RingKeepsEverythingUnlessTheSinkStallsBeyondItsCapacity) {
    struct Case {
        const char* name;
        std::size_t before;
        std::size_t pushed;
        bool whole;
    };
    const Case cases[] = {
        {"within the capacity", 40000, 8000, true},
        {"past it: the newest target", 47000, 2000, false},
        {"one push past it: its newest target", 0, 50000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MicRingBuffer ring(48000, 2);
        const std::vector<float> all = ramp(c.before + c.pushed);
        ring.push(std::span<const float>(all.data(), c.before));
        ring.push(std::span<const float>(all.data() + c.before, c.pushed));
        EXPECT_EQ(ring.size(), c.whole ? all.size() : ring.target());
        float oldest = -1;
        ASSERT_EQ(ring.peek(std::span<float>(&oldest, 1)), 1u);
        EXPECT_EQ(oldest, all[all.size() - ring.size()]);
    }
}

// Playing steadily, the least left after a pull should be the margin (5 ms, 480): above it the
// capture is resampled faster, below it slower, within 3 ms of it not at all; far above it the
// ring skips ahead to its target.
TEST(Dsp, RingSteersItsFillWithTheCaptureRate) {
    struct Case {
        const char* name;
        std::size_t extra;  // pushed after playback started
        std::size_t skim;   // pulled once after playback started
        int sign;
        bool skipped;
    };
    const Case cases[] = {
        {"at the margin", 0, 0, 0, false},
        {"20 ms too much", 2 * ms10, 0, 1, false},
        {"short of the margin", 0, 400, -1, false},
        {"80 ms too much", 8 * ms10, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MicRingBuffer ring(48000, 2);
        std::vector<float> out(ms10);
        feed(ring, std::vector<float>(ring.target(), 0.1f));
        ring.play_into(out);  // 1440 left
        feed(ring, std::vector<float>(c.extra, 0.1f));
        std::vector<float> skim(c.skim);
        ring.play_into(skim);
        // Steady turns of 10 ms for 1.2 s: the correction is chosen every 500 ms, the second
        // time on these turns alone.
        for (int turn = 0; turn < 120; ++turn) {
            ring.play_into(out);
            ring.push(std::vector<float>(ms10, 0.1f));
        }
        EXPECT_EQ(ring.dry_runs(), 0u);
        if (c.skipped) {
            EXPECT_LE(ring.size(), ring.target() + ms10);
        } else if (c.sign == 0) {
            EXPECT_EQ(ring.rate_correction(), 0.0);
        } else {
            EXPECT_EQ(ring.rate_correction() > 0, c.sign > 0);
            EXPECT_NE(ring.rate_correction(), 0.0);
            EXPECT_LE(std::abs(ring.rate_correction()), 0.01);
        }
    }
}

TEST(Dsp, RingClearedGathersAgainAndKeepsWhatItLearnt) {
    MicRingBuffer ring(48000, 2);
    ring.push(std::vector<float>(4 * ms10, 0.1f));
    const std::size_t target = ring.target();
    std::vector<float> out(ms10);
    ring.play_into(out);
    ring.clear();
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_FALSE(ring.primed());
    EXPECT_EQ(ring.rate_correction(), 0.0);
    EXPECT_EQ(ring.target(), target);
}

TEST(Dsp, CaptureCallbackConvertsResamplesAndPushes) {
    auto ring = make_shared_mic_ring(48000, 2);
    CaptureState state(24000, 1, 48000, 2, ring);
    const std::vector<float> captured = {0, 2, 4};
    mic_input_callback(state, captured);
    std::vector<float> got(10);
    ring->with([&](MicRingBuffer& r) { EXPECT_EQ(r.peek(got), 10u); });
    EXPECT_EQ(got, (std::vector<float>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4}));
}

// The ring asks for a faster capture: the same input gives fewer frames, and, with no
// correction again, the frames stay continuous between two buffers.
TEST(Dsp, CaptureCallbackResamplesAtTheCorrectedRatio) {
    auto ring = make_shared_mic_ring(48000, 1);
    CaptureState state(48000, 1, 48000, 1, ring);
    state.resampler.set_ratio(1.25);
    const std::vector<float> captured = ramp(100);
    mic_input_callback(state, captured);
    ring->with([](MicRingBuffer& r) { EXPECT_EQ(r.size(), 80u); });
    // The ring's correction (none) sets the ratio back to the nominal 1.
    mic_input_callback(state, ramp(4, 1.0f));
    ring->with([](MicRingBuffer& r) { EXPECT_EQ(r.size(), 84u); });
}

}  // namespace
}  // namespace fw
