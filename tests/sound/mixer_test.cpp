/*
 * Tests the mixer's free functions on plain Mixer values and float buffers. mix_voices adds each
 * voice's samples, scaled by the voice's gain and the mixer's level, then clamps the result, and
 * it removes voices that run out or throw. add_voice and remove_key_voices move any voice they
 * displace into a vector the caller supplies. The shared-mixer test reaches the same state through
 * with, and the last two tests check the helpers that compute sample totals and progress
 * fractions.
 */
#include "sound/mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sound/test_sources.h"

namespace fw {
namespace {

using test::constant;

// Builds a Voice from a source, key and gain; every other field keeps the Voice default, so played
// counts start wherever Voice starts them.
Voice voice_of(std::unique_ptr<SampleSource> source, std::uint64_t key = 0, float gain = 1.0f) {
    Voice v;
    v.source = std::move(source);
    v.key = key;
    v.gain = gain;
    return v;
}

// The first voice is 100 samples long and ends inside a 512-sample buffer, while the second never
// ends; the mixer level of 0.5 applies to both voices.
TEST(Mixer, VoiceEndingMidBufferKeepsItsSamplesAndOthersMixWhole) {
    Mixer mixer(0.5f);
    mixer.voices.push_back(voice_of(constant(0.2f, 100), 1, 1.0f));
    mixer.voices.push_back(voice_of(constant(0.4f), 2, 0.5f));
    std::vector<float> buffer(512, 0.0f);
    mix_voices(mixer, buffer);

    for (std::size_t i = 0; i < buffer.size(); ++i) {
        SCOPED_TRACE(i);
        // Worked values: at i = 50 the sum is 0.2 × 1.0 × 0.5 + 0.4 × 0.5 × 0.5 = 0.1 + 0.1 = 0.2,
        // and from i = 100 on only the second term of 0.1 remains, so samples after a voice's end
        // are left untouched rather than filled with its last value.
        const float expected = (i < 100 ? 0.2f * 0.5f : 0.0f) + 0.4f * 0.25f;
        EXPECT_FLOAT_EQ(buffer[i], expected);
    }
    // The ended voice leaves voices and is counted once in ended, and the surviving voice's played
    // count grows by the full buffer length.
    ASSERT_EQ(mixer.voices.size(), 1u);
    EXPECT_EQ(mixer.voices[0].key, 2u);
    EXPECT_EQ(mixer.voices[0].played, 512u);
    EXPECT_EQ(mixer.ended.size(), 1u);
}

// Three voices at 0.8 sum to 2.4 and clamp to 1.0, and the negative case clamps to -1.0; the
// buffer is reused between the two mixers, so the second case also shows that leftover samples do
// not keep the sum inside range.
TEST(Mixer, ClampsSumsAndMapsNanToZero) {
    Mixer mixer(1.0f);
    for (int i = 0; i < 3; ++i) mixer.voices.push_back(voice_of(constant(0.8f)));
    std::vector<float> buffer(64, 0.0f);
    mix_voices(mixer, buffer);
    for (float s : buffer) EXPECT_EQ(s, 1.0f);

    Mixer negative(1.0f);
    for (int i = 0; i < 3; ++i) negative.voices.push_back(voice_of(constant(-0.8f)));
    mix_voices(negative, buffer);
    for (float s : buffer) EXPECT_EQ(s, -1.0f);

    Mixer nan_mixer(1.0f);
    nan_mixer.voices.push_back(voice_of(constant(std::numeric_limits<float>::quiet_NaN())));
    // The buffer starts at 0.25, not zero, so the test shows a NaN sum is replaced by exactly 0.0
    // rather than clamped or carried along.
    std::vector<float> out(32, 0.25f);
    mix_voices(nan_mixer, out);
    for (float s : out) EXPECT_EQ(s, 0.0f);
}

// With no voices the buffer's own samples are kept and only clamped: 2.0 becomes 1.0, -3.0 becomes
// -1.0, 0.5 stays, and +infinity clamps to 1.0, unlike NaN, which becomes 0.
TEST(Mixer, EmptyMixerLeavesExactSilenceAndClampsExistingSamples) {
    Mixer mixer;
    std::vector<float> buffer(16, 0.0f);
    mix_voices(mixer, buffer);
    for (float s : buffer) EXPECT_EQ(s, 0.0f);

    std::vector<float> loud = {2.0f, -3.0f, 0.5f, std::numeric_limits<float>::infinity()};
    mix_voices(mixer, loud);
    EXPECT_EQ(loud, (std::vector<float>{1.0f, -1.0f, 0.5f, 1.0f}));
}

// The throwing voice adds nothing to any of the 8 samples and is removed in the same pass, while
// key 2 keeps playing at its full 0.25.
TEST(Mixer, ThrowingSourceIsRemovedAndOthersPlayOn) {
    Mixer mixer(1.0f);
    mixer.voices.push_back(voice_of(std::make_unique<test::ThrowingSource>(), 1));
    mixer.voices.push_back(voice_of(constant(0.25f), 2));
    std::vector<float> buffer(8, 0.0f);
    mix_voices(mixer, buffer);
    for (float s : buffer) EXPECT_FLOAT_EQ(s, 0.25f);
    ASSERT_EQ(mixer.voices.size(), 1u);
    EXPECT_EQ(mixer.voices[0].key, 2u);
}

// At level 0 the voice is still read: the first pass consumes 512 of its 600 samples, and the
// second consumes the remaining 88 and removes it, while the buffer stays at exactly zero.
TEST(Mixer, ZeroGainVoiceStillAdvancesAndEnds) {
    Mixer mixer(0.0f);
    mixer.voices.push_back(voice_of(constant(0.9f, 600)));
    std::vector<float> buffer(512, 0.0f);
    mix_voices(mixer, buffer);
    EXPECT_EQ(mixer.voices.at(0).played, 512u);
    mix_voices(mixer, buffer);
    EXPECT_TRUE(mixer.voices.empty());
    for (float s : buffer) EXPECT_EQ(s, 0.0f);
}

// Adding VOICE_LIMIT + 1 voices with keys 0 to VOICE_LIMIT pushes key 0, the oldest, into removed;
// after that, index i holds key i + 1, so removing key 5 leaves key 4 at index 3 and moves key 6
// up to index 4.
TEST(Mixer, AddVoiceDropsOldestAtLimitAndRemoveKeyKeepsOrder) {
    Mixer mixer;
    std::vector<Voice> removed;
    for (std::uint64_t k = 0; k < VOICE_LIMIT + 1; ++k)
        add_voice(mixer, voice_of(constant(0), k), removed);
    ASSERT_EQ(mixer.voices.size(), VOICE_LIMIT);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].key, 0u);
    EXPECT_EQ(mixer.voices.front().key, 1u);

    removed.clear();
    remove_key_voices(mixer, 0, 5, removed);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(mixer.voices.size(), VOICE_LIMIT - 1);
    EXPECT_EQ(mixer.voices[3].key, 4u);
    EXPECT_EQ(mixer.voices[4].key, 6u);
}

// A callback that throws inside with marks the lock as failed, and from then on is_key_playing
// answers false for key 3, which it reported as playing before.
TEST(Mixer, IsKeyPlayingIsFalseOnPoisonedLock) {
    auto mixer = make_shared_mixer(1.0f);
    mixer->with([](Mixer& m) { m.voices.push_back(voice_of(constant(0), 3)); });
    EXPECT_TRUE(is_key_playing(*mixer, 0, 3));
    EXPECT_FALSE(is_key_playing(*mixer, 0, 4));
    try {
        mixer->with([](Mixer&) { throw std::runtime_error("fail"); });
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(is_key_playing(*mixer, 0, 3));
}

TEST(Mixer, TotalSamplesSaturates) {
    struct Case {
        double seconds;
        std::uint32_t rate;
        std::uint16_t channels;
        std::uint64_t total;
    };
    // Worked row: 1.5 s × 48000 × 2 channels = 144000. Negative and NaN durations give 0, while
    // 1e30 and infinity saturate at the largest uint64 instead of overflowing.
    const Case cases[] = {
        {1.5, 48000, 2, 144000},
        {0.0, 48000, 2, 0},
        {-1.0, 48000, 2, 0},
        {std::nan(""), 48000, 2, 0},
        {1e30, 48000, 2, std::numeric_limits<std::uint64_t>::max()},
        {std::numeric_limits<double>::infinity(), 44100, 1,
         std::numeric_limits<std::uint64_t>::max()},
        {0.0000104, 48000, 2, 0},  // 0.998 samples truncates toward zero
        {0.5, 3, 1, 1},            // 1.5 samples truncates to 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(sound_total_samples(c.seconds, c.rate, c.channels), c.total);
    }
}

// Progress is played divided by total, capped at 1: 512 / 1024 = 0.5 and 2048 / 1024 caps to 1. A
// zero total gives 1 once anything has played and 0 before that.
TEST(Mixer, ProgressIsCappedAndGuardsZeroTotal) {
    EXPECT_FLOAT_EQ(voice_progress(0, 1000), 0.0f);
    EXPECT_FLOAT_EQ(voice_progress(512, 1024), 0.5f);
    EXPECT_FLOAT_EQ(voice_progress(2048, 1024), 1.0f);
    EXPECT_FLOAT_EQ(voice_progress(512, 0), 1.0f);
    EXPECT_FLOAT_EQ(voice_progress(0, 0), 0.0f);
}

}  // namespace
}  // namespace fw
