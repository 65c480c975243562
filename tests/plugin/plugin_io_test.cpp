// IO starts and stops, the loopback ring, its silence rules and the device clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include "plugin_host.h"

namespace fwtest {
namespace {

// Used with NaN to cover every non-finite sample time.
constexpr Float64 kInf = std::numeric_limits<Float64>::infinity();

// Interleaved stereo frames whose samples differ everywhere: frame f, channel ch.
std::vector<float> pattern(UInt32 frames, float offset = 0.0f) {
    // Two interleaved channels, so frames × 2 samples, with values offset + 0.001·(i+1).
    // pattern(2) gives 0.001, 0.002, 0.003 and 0.004, so no sample is zero and each position is
    // distinct.
    std::vector<float> samples(frames * 2);
    for (UInt32 i = 0; i < samples.size(); ++i) samples[i] = offset + 0.001f * float(i + 1);
    return samples;
}

bool silent(const std::vector<float>& samples) {
    for (float s : samples) {
        // The comparison is exact; any nonzero residue counts as sound.
        if (s != 0.0f) return false;
    }
    return true;
}

class IoTest : public ::testing::Test {
protected:
    // Every IO test starts from an initialised plug-in.
    void SetUp() override { ASSERT_EQ(host.initialize(), 0); }
    void TearDown() override {
        // Stops repeat until they fail, because starts nest and a single stop may leave a device
        // running.
        while (host.stop(3) == 0) {
        }
        while (host.stop(12) == 0) {
        }
    }

    // Reads the ring pointer from the module; the tests below expect it to be null while no device
    // runs.
    Float32* ring() { return host.variable<std::atomic<Float32*>>("gRingBuffer")->load(); }

    PluginHost host;
};

// The ring is created on the first start and freed only when the last running device stops, and
// starts nest per device.
TEST_F(IoTest, RingLivesWhileAnyDeviceRuns) {
    EXPECT_EQ(ring(), nullptr);
    ASSERT_EQ(host.start(3), 0);
    Float32* first = ring();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(host.start(3), 0);
    EXPECT_EQ(host.read<UInt32>(3, c("goin")), 1u);
    EXPECT_EQ(host.read<UInt32>(12, c("goin")), 0u);
    // This stop only undoes the second start of 3, so 3 keeps running and the ring stays.
    ASSERT_EQ(host.stop(3), 0);
    EXPECT_EQ(ring(), first);
    ASSERT_EQ(host.start(12), 0);
    // 3 stops now, but 12 is running, so the same ring stays.
    ASSERT_EQ(host.stop(3), 0);
    EXPECT_EQ(ring(), first);
    EXPECT_EQ(host.read<UInt32>(3, c("goin")), 0u);
    EXPECT_EQ(host.read<UInt32>(12, c("goin")), 1u);
    ASSERT_EQ(host.stop(12), 0);
    EXPECT_EQ(ring(), nullptr);
    // Stopping a device that is not running is illegal rather than a bad object.
    EXPECT_EQ(host.stop(3), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(host.stop(12), kAudioHardwareIllegalOperationError);
    // IDs that are not devices are rejected as bad objects by both start and stop.
    for (AudioObjectID device : {0u, 2u, 4u, 13u}) {
        SCOPED_TRACE(device);
        EXPECT_EQ(host.start(device), kAudioHardwareBadObjectError);
        EXPECT_EQ(host.stop(device), kAudioHardwareBadObjectError);
    }
}

TEST_F(IoTest, StartCountStopsAtItsLimit) {
    auto* count = host.variable<UInt64>("gDevice2_IOIsRunning");
    ASSERT_NE(count, nullptr);
    ASSERT_EQ(host.start(12), 0);
    *count = std::numeric_limits<UInt64>::max();
    // The count is set to the UInt64 maximum through its symbol, and the start after it is refused
    // instead of wrapping.
    EXPECT_EQ(host.start(12), kAudioHardwareIllegalOperationError);
    // Resetting to 1 afterwards lets TearDown's stop loop end after one stop.
    EXPECT_EQ(*count, std::numeric_limits<UInt64>::max());
    *count = 1;
}

TEST_F(IoTest, WriteWrapsAroundTheRingAndReadsBackScaled) {
    ASSERT_EQ(host.start(3), 0);
    const std::vector<float> written = pattern(512);
    ASSERT_EQ(host.write_mix(512, 65280.0, written.data()), 0);
    // 256 frames at the ring's end, 256 at its start.
    EXPECT_EQ(ring()[65280 * 2], written[0]);
    EXPECT_EQ(ring()[65535 * 2 + 1], written[511]);
    EXPECT_EQ(ring()[0], written[512]);
    EXPECT_EQ(ring()[255 * 2 + 1], written[1023]);

    struct Case {
        const char* name;
        Float32 decibels;
    };
    // -6.0206 dB is 20·log10(0.5). The reads are checked against the scalar the plug-in stored,
    // not against a gain computed here.
    const Case cases[] = {{"full", 0.0f}, {"half", -6.0206f}, {"floor", -63.0f}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(host.write(8, c("lcdv"), k.decibels), 0);
        const Float32 volume = host.variable<std::atomic<Float32>>("gVolume_Master_Value")->load();
        std::vector<float> read(1024, 9.0f);
        // Device 12 reads what device 3 wrote at the same time, wrapping the same way, because
        // both use one ring.
        ASSERT_EQ(host.read_input(512, 65280.0, read.data(), 12), 0);
        for (std::size_t i = 0; i < read.size(); ++i) {
            // The exact equality requires the read to be one multiply by the stored scalar per
            // sample.
            ASSERT_EQ(read[i], written[i] * volume) << i;
        }
    }
    // A read through the same ring at the other stream, with fractional times truncated.
    std::vector<float> read(1024);
    ASSERT_EQ(host.write(8, c("lcdv"), 0.0f), 0);
    // 65280.75 truncates to 65280, so the first sample read is the first one written.
    ASSERT_EQ(host.read_input(256, 65280.75, read.data()), 0);
    EXPECT_EQ(read[0], written[0]);
}

TEST_F(IoTest, SilenceBeforeAndPastTheLatestWrite) {
    ASSERT_EQ(host.start(3), 0);
    std::vector<float> read(1024, 9.0f);
    // Before any write the read is silent; the 9.0 fill shows every sample was overwritten.
    ASSERT_EQ(host.read_input(512, 0.0, read.data()), 0);
    EXPECT_TRUE(silent(read));

    const std::vector<float> written = pattern(512, 1.0f);
    // This write covers frames 1024 to 1535, so a read at 1025 covers 1025 to 1536, one past the
    // last frame written.
    ASSERT_EQ(host.write_mix(512, 1024.0, written.data()), 0);
    // The read window reaches one frame past the latest write: silence, and the ring is wiped.
    std::fill(read.begin(), read.end(), 9.0f);
    ASSERT_EQ(host.read_input(512, 1025.0, read.data()), 0);
    EXPECT_TRUE(silent(read));
    // The late read wiped the ring, so even the exact window that was written now reads as zeros.
    ASSERT_EQ(host.read_input(512, 1024.0, read.data()), 0);
    EXPECT_TRUE(silent(read));
}

TEST_F(IoTest, MutedReadWipesTheRingOnce) {
    ASSERT_EQ(host.start(3), 0);
    const std::vector<float> written = pattern(512, 2.0f);
    ASSERT_EQ(host.write_mix(512, 0.0, written.data()), 0);
    const UInt32 on = 1;
    // With mute on, the read is silent and the ring's own samples are zeroed too, as the checks at
    // 0 and 1023 show.
    ASSERT_EQ(host.write(6, c("bcvl"), on), 0);
    std::vector<float> read(1024, 9.0f);
    ASSERT_EQ(host.read_input(512, 0.0, read.data()), 0);
    EXPECT_TRUE(silent(read));
    EXPECT_EQ(ring()[0], 0.0f);
    EXPECT_EQ(ring()[1023], 0.0f);
    // After unmuting, the window is still "written" but holds silence until new writes.
    const UInt32 off = 0;
    ASSERT_EQ(host.write(9, c("bcvl"), off), 0);
    // After unmuting, the wiped window reads as zeros, not as the old samples.
    ASSERT_EQ(host.read_input(512, 0.0, read.data()), 0);
    EXPECT_TRUE(silent(read));
    ASSERT_EQ(host.write_mix(512, 512.0, written.data()), 0);
    ASSERT_EQ(host.read_input(512, 512.0, read.data()), 0);
    // The exact match shows the level at this point scales by 1.
    EXPECT_EQ(read, written);
}

TEST_F(IoTest, LateWriteIsRefusedAndLeavesEverything) {
    ASSERT_EQ(host.start(3), 0);
    const std::vector<float> first = pattern(512, 3.0f);
    ASSERT_EQ(host.write_mix(512, 0.0, first.data(), 0.0), 0);
    const std::vector<float> late = pattern(512, 7.0f);
    // Current time 1025 is past 512 + 512: late.
    EXPECT_EQ(host.write_mix(512, 512.0, late.data(), 1025.0), kAudioHardwareUnspecifiedError);
    // The refused write left ring frame 512 at zero. The latest write still ends at frame 511, so
    // reading 512 to 1023 is past it and silent.
    EXPECT_EQ(ring()[512 * 2], 0.0f);
    std::vector<float> read(1024);
    ASSERT_EQ(host.read_input(512, 512.0, read.data()), 0);
    EXPECT_TRUE(silent(read));
    // Exactly at the limit is still in time.
    EXPECT_EQ(host.write_mix(512, 512.0, late.data(), 1024.0), 0);
}

TEST_F(IoTest, OversizedAndNullArgumentsTouchNothing) {
    ASSERT_EQ(host.start(3), 0);
    auto& calls = host.calls();
    const auto driver = host.driver();
    // 65537 stereo frames plus slack, filled with 5.0 so that any write into this buffer is
    // detectable.
    std::vector<float> big(65537 * 2 + 8, 5.0f);
    const AudioServerPlugInIOCycleInfo cycle = cycle_at(0.0, 0.0, 0.0);
    // 65537 frames is one more than the ring holds, and it is refused before anything is copied in
    // either direction.
    EXPECT_EQ(calls.DoIOOperation(driver, 3, 7, 0, kAudioServerPlugInIOOperationWriteMix, 65537,
                                  &cycle, big.data(), nullptr),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(ring()[0], 0.0f);
    EXPECT_EQ(calls.DoIOOperation(driver, 3, 4, 0, kAudioServerPlugInIOOperationReadInput, 65537,
                                  &cycle, big.data(), nullptr),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(big[0], 5.0f);
    // The whole ring in one operation is allowed.
    EXPECT_EQ(host.write_mix(65536, 0.0, big.data(), 0.0), 0);
    EXPECT_EQ(host.read_input(65536, 0.0, big.data()), 0);
    // Index 131071 is the last sample of 65536 stereo frames; it reads back the 5.0 written above
    // at a scale of 1.
    EXPECT_EQ(big[131071], 5.0f);

    for (UInt32 op :
         {kAudioServerPlugInIOOperationReadInput, kAudioServerPlugInIOOperationWriteMix}) {
        SCOPED_TRACE(code_text(op));
        // A null cycle or a null buffer is illegal for both operations. Stream 5 and object 2 are
        // rejected as bad objects.
        EXPECT_EQ(calls.DoIOOperation(driver, 3, 4, 0, op, 16, nullptr, big.data(), nullptr),
                  kAudioHardwareIllegalOperationError);
        EXPECT_EQ(calls.DoIOOperation(driver, 3, 4, 0, op, 16, &cycle, nullptr, nullptr),
                  kAudioHardwareIllegalOperationError);
        EXPECT_EQ(calls.DoIOOperation(driver, 3, 5, 0, op, 16, &cycle, big.data(), nullptr),
                  kAudioHardwareBadObjectError);
        EXPECT_EQ(calls.DoIOOperation(driver, 2, 4, 0, op, 16, &cycle, big.data(), nullptr),
                  kAudioHardwareBadObjectError);
    }
    // Other operations are accepted and do nothing, whatever their arguments.
    EXPECT_EQ(
        calls.DoIOOperation(driver, 12, 7, 0, fourcc("mxof"), 70000, nullptr, nullptr, nullptr), 0);
}

TEST_F(IoTest, NonFiniteAndNegativeSampleTimes) {
    ASSERT_EQ(host.start(3), 0);
    const std::vector<float> written = pattern(512, 4.0f);
    // Non-finite output times are refused outright, while reads at the same times succeed with
    // silence.
    for (Float64 bad : {std::nan(""), kInf, -kInf}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(host.write_mix(512, bad, written.data()), kAudioHardwareIllegalOperationError);
    }
    // -256 wraps to the ring's last 256 frames, as unsigned arithmetic would place it.
    ASSERT_EQ(host.write_mix(512, -256.0, written.data()), 0);
    // -256 lands at ring frame 65280, so written[0] sits at index 65280*2 and frame 256 lands at
    // ring frame 0.
    EXPECT_EQ(ring()[65280 * 2], written[0]);
    EXPECT_EQ(ring()[0], written[512]);
    std::vector<float> read(1024, 9.0f);
    ASSERT_EQ(host.read_input(512, -256.0, read.data()), 0);
    EXPECT_EQ(read, written);
    // -1e300 is finite, so it takes the wrapped path rather than the silent one.
    for (Float64 bad : {std::nan(""), kInf, -kInf, -1.0e300}) {
        SCOPED_TRACE(bad);
        std::fill(read.begin(), read.end(), 9.0f);
        ASSERT_EQ(host.read_input(512, bad, read.data()), 0);
        if (std::isfinite(bad)) {
            // A finite time far in the past is a window before the latest write; -1e300 is a
            // multiple of the ring's length, so it reads from frame 0.
            EXPECT_EQ(read[0], ring()[0]);
        } else {
            EXPECT_TRUE(silent(read));
        }
    }
    // A finite output time of 1e300 is accepted, and with current time 0 it is not late.
    ASSERT_EQ(host.write_mix(16, 1.0e300, written.data(), 0.0), 0);
}

// Stopping everything and starting the other device resets the latest write time to 0 and does not
// mark the ring clear. A read at 0 through device 12 still gives silence.
TEST_F(IoTest, RestartForgetsTheLastWrite) {
    ASSERT_EQ(host.start(3), 0);
    const std::vector<float> written = pattern(512, 5.0f);
    ASSERT_EQ(host.write_mix(512, 100000.0, written.data()), 0);
    ASSERT_EQ(host.stop(3), 0);
    ASSERT_EQ(host.start(12), 0);
    EXPECT_EQ(host.variable<std::atomic<Float64>>("lastOutputSampleTime")->load(), 0.0);
    EXPECT_FALSE(host.variable<std::atomic<bool>>("isBufferClear")->load());
    std::vector<float> read(1024, 9.0f);
    ASSERT_EQ(host.read_input(512, 0.0, read.data(), 12), 0);
    EXPECT_TRUE(silent(read));
}

TEST_F(IoTest, IoWithoutAStartIsSilent) {
    std::vector<float> read(64, 9.0f);
    // Without a start, reads succeed and fill the caller's buffer with zeros, while writes are
    // refused as illegal.
    EXPECT_EQ(host.read_input(32, 0.0, read.data()), 0);
    EXPECT_TRUE(silent(read));
    EXPECT_EQ(host.write_mix(32, 0.0, read.data()), kAudioHardwareIllegalOperationError);
}

// Only read input and write mix report will-do, in-place is always set, and null outputs are
// accepted. Begin and End accept any operation on devices 3 and 12 and reject other IDs.
TEST_F(IoTest, WillDoBeginAndEnd) {
    auto& calls = host.calls();
    const auto driver = host.driver();
    struct Case {
        UInt32 operation;
        Boolean will_do;
    };
    const Case cases[] = {{kAudioServerPlugInIOOperationReadInput, 1},
                          {kAudioServerPlugInIOOperationWriteMix, 1},
                          {fourcc("cycl"), 0},
                          {fourcc("mxof"), 0},
                          {0, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(code_text(k.operation));
        Boolean will_do = 7;
        Boolean in_place = 7;
        EXPECT_EQ(calls.WillDoIOOperation(driver, 12, 0, k.operation, &will_do, &in_place), 0);
        EXPECT_EQ(will_do, k.will_do);
        EXPECT_EQ(in_place, 1);
        EXPECT_EQ(calls.WillDoIOOperation(driver, 3, 0, k.operation, nullptr, nullptr), 0);
        EXPECT_EQ(calls.BeginIOOperation(driver, 3, 0, k.operation, 512, nullptr), 0);
        EXPECT_EQ(calls.EndIOOperation(driver, 12, 0, k.operation, 512, nullptr), 0);
        EXPECT_EQ(calls.BeginIOOperation(driver, 4, 0, k.operation, 512, nullptr),
                  kAudioHardwareBadObjectError);
        EXPECT_EQ(calls.EndIOOperation(driver, 1, 0, k.operation, 512, nullptr),
                  kAudioHardwareBadObjectError);
        EXPECT_EQ(calls.WillDoIOOperation(driver, 0, 0, k.operation, &will_do, &in_place),
                  kAudioHardwareBadObjectError);
    }
}

// The period in ticks for a ticks-per-frame value, as the clock truncates it.
UInt64 period_ticks(double ticks_per_frame, int periods = 1) {
    // Truncation matters at the boundary: 1e9/48000 × 16384 is 341333333.33, so one period is
    // 341333333 ticks.
    return static_cast<UInt64>(ticks_per_frame * 16384.0 * periods);
}

TEST(IoClock, ZeroTimeStampsAdvanceAtTheExactTickBoundary) {
    // The fake clock starts at tick 1000, which the first start takes as its anchor.
    fwp::FakeHostClock clock({1, 1}, 1000);
    ClockGuard guard(clock);
    PluginHost host;
    ASSERT_EQ(host.initialize(), 0);
    ASSERT_EQ(host.start(3), 0);
    const double tpf = 1.0e9 / 48000.0;
    const UInt64 anchor = 1000;

    ZeroTimeStamp stamp = host.zero_time_stamp(3);
    EXPECT_EQ(stamp.status, 0);
    EXPECT_EQ(stamp.sample_time, 0.0);
    EXPECT_EQ(stamp.host_time, anchor);
    // The first stamp is sample 0 at the anchor, with seed 1.
    EXPECT_EQ(stamp.seed, 1u);

    clock.set(anchor + period_ticks(tpf) - 1);
    EXPECT_EQ(host.zero_time_stamp(3).sample_time, 0.0);
    clock.set(anchor + period_ticks(tpf));
    // Device 12 reports the same clock even though only 3 was started.
    stamp = host.zero_time_stamp(12);
    EXPECT_EQ(stamp.sample_time, 16384.0);
    // The host time is the anchor plus one period, computed in double and then truncated.
    EXPECT_EQ(stamp.host_time, static_cast<UInt64>(double(anchor) + tpf * 16384.0));

    clock.set(anchor + period_ticks(tpf, 2) - 1);
    EXPECT_EQ(host.zero_time_stamp(3).sample_time, 16384.0);
    clock.set(anchor + period_ticks(tpf, 2));
    EXPECT_EQ(host.zero_time_stamp(3).sample_time, 32768.0);

    // Much later, each call adds one period only.
    clock.advance(period_ticks(tpf, 10));
    // After a jump of ten periods, each call still advances by only one period of 16384 frames.
    EXPECT_EQ(host.zero_time_stamp(3).sample_time, 49152.0);
    EXPECT_EQ(host.zero_time_stamp(3).sample_time, 65536.0);

    // A start while the other device runs keeps the anchor; a start from fully stopped moves it.
    ASSERT_EQ(host.start(12), 0);
    // Starting 12 while 3 runs keeps the anchor, so the sequence continues to 5 × 16384 = 81920.
    EXPECT_EQ(host.zero_time_stamp(3).sample_time, 81920.0);
    ASSERT_EQ(host.stop(3), 0);
    ASSERT_EQ(host.stop(12), 0);
    clock.set(5000000000);
    // A start from fully stopped re-anchors at the current tick with sample time 0.
    ASSERT_EQ(host.start(12), 0);
    stamp = host.zero_time_stamp(12);
    EXPECT_EQ(stamp.sample_time, 0.0);
    EXPECT_EQ(stamp.host_time, 5000000000u);
    ASSERT_EQ(host.stop(12), 0);

    Float64 sample = 0;
    UInt64 host_time = 0;
    UInt64 seed = 0;
    auto& calls = host.calls();
    // A null sample-time pointer is illegal, and 11 is not a device.
    EXPECT_EQ(calls.GetZeroTimeStamp(host.driver(), 3, 0, nullptr, &host_time, &seed),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(calls.GetZeroTimeStamp(host.driver(), 11, 0, &sample, &host_time, &seed),
              kAudioHardwareBadObjectError);
}

// On the adjustable clock, ticks per frame scale by 1 - 0.02·(pitch - 0.5): pitch 1 gives 0.99,
// pitch 0 gives 1.01 and pitch 0.5 gives 1. Clock source 0 ignores pitch.
TEST(IoClock, PitchMovesTheAdjustableClockOnly) {
    struct Case {
        const char* name;
        UInt32 clock_source;
        Float32 pitch;
        double factor;
        mach_timebase_info_data_t timebase;
    };
    const Case cases[] = {
        {"fixed ignores pitch", 0, 1.0f, 1.0, {1, 1}}, {"adjustable fast", 1, 1.0f, 0.99, {1, 1}},
        {"adjustable slow", 1, 0.0f, 1.01, {1, 1}},    {"adjustable centre", 1, 0.5f, 1.0, {1, 1}},
        {"other timebase", 1, 1.0f, 0.99, {125, 3}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fwp::FakeHostClock clock(k.timebase, 0);
        ClockGuard guard(clock);
        PluginHost host;
        ASSERT_EQ(host.initialize(), 0);
        // Pitch and clock source are both set before the start, so the start picks up the adjusted
        // value.
        ASSERT_EQ(host.write(10, c("spcv"), k.pitch), 0);
        ASSERT_EQ(host.write(11, c("scci"), k.clock_source), 0);
        ASSERT_EQ(host.start(3), 0);
        // This is the same conversion as in Initialize: denom/numer × 1e9 / 48000, which is 500
        // ticks for {125, 3}.
        const double host_tpf = double(k.timebase.denom) / k.timebase.numer * 1.0e9 / 48000.0;
        // Factor-1 cases use host_tpf directly, so the expected boundaries are exactly the ones
        // the unadjusted clock computes.
        const double tpf = k.factor == 1.0
                               ? host_tpf
                               : host_tpf / 100.0 * (-2.0) * (double(k.pitch) - 0.5) + host_tpf;
        EXPECT_NEAR(tpf / host_tpf, k.factor, 1e-12);
        for (int period = 1; period <= 3; ++period) {
            SCOPED_TRACE(period);
            // One tick before each boundary the previous period still holds; at the boundary the
            // sample time steps by 16384.
            clock.set(period_ticks(tpf, period) - 1);
            EXPECT_EQ(host.zero_time_stamp(3).sample_time, 16384.0 * (period - 1));
            clock.set(period_ticks(tpf, period));
            EXPECT_EQ(host.zero_time_stamp(3).sample_time, 16384.0 * period);
        }
        ASSERT_EQ(host.stop(3), 0);
    }
}

}  // namespace
}  // namespace fwtest
