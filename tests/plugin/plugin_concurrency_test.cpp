// Everything at once: an IO thread, property writers, time-stamp readers and start/stop on the
// other device. Bounded by a deadline; run under ThreadSanitizer and AddressSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "plugin_host.h"

namespace fwtest {
namespace {

// Frames per IO cycle; the buffers hold two samples per frame.
constexpr UInt32 kFrames = 480;

// count counts every failure, but only the first message is kept, under the mutex. It is read
// after the threads are joined.
struct Failures {
    std::atomic<int> count{0};
    std::mutex mutex;
    std::string first;
    void add(const std::string& what) {
        // fetch_add returns the old value, so only the first caller stores its text.
        if (count.fetch_add(1) == 0) {
            std::lock_guard lock(mutex);
            first = what;
        }
    }
};

// Powers of two, so that every scaled sample is exactly the volume times the written one.
std::vector<float> stress_pattern() {
    std::vector<float> samples(kFrames * 2);
    // i % 8 cycles through 1, 2, 4 up to 128, so sample 9 is 2.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(1 << (i % 8));
    return samples;
}

void io_cycle(PluginHost& host, Float64 time, const std::vector<float>& written,
              std::vector<float>& read, Failures& failures, long& audible) {
    // Writes the mix and reads the input at the same time. Because written[0] is 1, read[0] equals
    // the gain applied to the whole cycle.
    if (host.write_mix(kFrames, time, written.data(), time) != 0) failures.add("write refused");
    if (host.read_input(kFrames, time, read.data()) != 0) failures.add("read refused");
    const float scale = read[0];
    // A cycle counts as audible when the gain, which volume or mute can set to zero, is not zero.
    if (scale != 0.0f) ++audible;
    for (std::size_t i = 0; i < read.size(); ++i) {
        // Exact equality holds only because the samples are powers of two.
        if (read[i] != scale * written[i]) {
            failures.add("read " + std::to_string(i) + " is " + std::to_string(read[i]) + ", not " +
                         std::to_string(scale) + " x " + std::to_string(written[i]));
            return;
        }
    }
}

void write_properties(PluginHost& host, int seed, const std::atomic<bool>& stop,
                      Failures& failures) {
    const Float32 scalars[] = {1.0f, 0.5f, 0.0f, 0.75f, 0.9f};
    const Float32 decibels[] = {-6.0f, 0.0f, -20.0f, -64.0f};
    const Float64 rates[] = {48000.0, 44100.0, 96000.0};
    // Seeds 0 and 3 start the two writers at different phases. The arrays of 5, 4 and 3 values are
    // indexed modulo their sizes.
    for (UInt32 i = seed; !stop.load(); ++i) {
        const AudioObjectID volume = i % 2 == 0 ? 5 : 8;
        // Parity alternates between the pairs 5/8, 6/9 and 4/7. The statuses are ORed, so any
        // nonzero result counts as a failure without naming which write failed.
        OSStatus status = i % 3 == 0 ? host.write(volume, c("lcsv"), scalars[i % 5])
                                     : host.write(volume, c("lcdv"), decibels[i % 4]);
        const UInt32 flag = (i / 7) % 2;
        status |= host.write(i % 2 == 0 ? 6 : 9, c("bcvl"), flag);
        status |= host.write(10, c("spcv"), Float32(i % 11) / 10.0f);
        status |= host.write(11, c("scci"), UInt32((i / 5) % 2));
        status |= host.write(3, c("nsrt"), rates[(i / 13) % 3]);
        status |= host.write(i % 2 == 0 ? 4 : 7, c("sact"), flag);
        status |= host.write(2, c("bxon"), UInt32((i / 17) % 2));
        status |= host.write(2, c("lnam"), CFSTR(i % 2 == 0 ? "a" : "b"));
        if (status != 0) failures.add("a write failed: " + std::to_string(status));
        // Reads mixed in with the writes, so getters race with setters.
        host.read_ids(3, c("ctrl"));
        host.read<Float64>(12, c("nsrt"));
        host.read<UInt32>(12, c("goin"));
        host.read_string(2, c("lnam"));
    }
}

void read_time_stamps(PluginHost& host, AudioObjectID device, const std::atomic<bool>& stop,
                      Failures& failures, long& advances) {
    // Starting below zero makes the first stamp count as an advance. Sample time and host time
    // must never decrease, and a nonzero status also fails.
    Float64 last_sample = -1.0;
    UInt64 last_host = 0;
    while (!stop.load()) {
        const ZeroTimeStamp stamp = host.zero_time_stamp(device);
        if (stamp.status != 0 || stamp.sample_time < last_sample || stamp.host_time < last_host) {
            failures.add("time stamp went back: " + std::to_string(stamp.sample_time));
            return;
        }
        if (stamp.sample_time > last_sample) ++advances;
        last_sample = stamp.sample_time;
        last_host = stamp.host_time;
    }
}

TEST(PlugInConcurrency, EverythingAtOnce) {
    // The clock is installed for the whole test and moved forward by 400000 in a loop on its own
    // thread.
    fwp::FakeHostClock clock({1, 1}, 1);
    ClockGuard guard(clock);
    PluginHost host;
    ASSERT_EQ(host.initialize(), 0);
    host.set_auto_perform(true);
    std::atomic<long> notified_reads{0};
    // The callback reads back the changed property named by the notification's first selector,
    // except lnam, into a 64-byte aligned buffer. It counts each read that succeeds.
    host.set_on_notify([&](const Notification& note) {
        alignas(8) unsigned char data[64];
        UInt32 got = 0;
        if (note.selectors[0] != c("lnam") &&
            host.get(note.object, note.selectors[0], sizeof data, data, got) == 0) {
            ++notified_reads;
        }
    });
    // Device 3 runs for the whole test, while a thread keeps starting and stopping device 12.
    ASSERT_EQ(host.start(3), 0);

    Failures failures;
    std::atomic<bool> stop{false};
    long advances[2] = {0, 0};
    std::vector<std::thread> threads;
    threads.emplace_back(write_properties, std::ref(host), 0, std::cref(stop), std::ref(failures));
    threads.emplace_back(write_properties, std::ref(host), 3, std::cref(stop), std::ref(failures));
    threads.emplace_back(read_time_stamps, std::ref(host), 3, std::cref(stop), std::ref(failures),
                         std::ref(advances[0]));
    threads.emplace_back(read_time_stamps, std::ref(host), 12, std::cref(stop), std::ref(failures),
                         std::ref(advances[1]));
    threads.emplace_back([&] {
        while (!stop.load()) {
            if (host.start(12) != 0 || host.stop(12) != 0) failures.add("start/stop of 12");
        }
    });
    threads.emplace_back([&] {
        while (!stop.load()) clock.advance(400000);
    });

    const std::vector<float> written = stress_pattern();
    std::vector<float> read(written.size());
    long cycles = 0;
    long audible = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    // Each cycle moves the sample time forward by kFrames until the 1.5-second deadline.
    for (Float64 time = 0.0; std::chrono::steady_clock::now() < deadline; time += kFrames) {
        io_cycle(host, time, written, read, failures, audible);
        ++cycles;
    }
    // All threads are joined before the queued work is flushed, so no notification runs after the
    // checks start.
    stop.store(true);
    for (std::thread& thread : threads) thread.join();
    fwp::dispatch_flush();

    EXPECT_EQ(failures.count.load(), 0) << failures.first;
    EXPECT_GT(cycles, 100);
    EXPECT_GT(audible, 0);
    EXPECT_GT(advances[0] + advances[1], 2);
    EXPECT_GT(notified_reads.load(), 0);
    EXPECT_EQ(host.stop(3), 0);
    // Once device 3 is stopped, neither device reports running, and the ring buffer pointer is
    // back to null.
    EXPECT_EQ(host.read<UInt32>(3, c("goin")), 0u);
    EXPECT_EQ(host.read<UInt32>(12, c("goin")), 0u);
    EXPECT_EQ(host.variable<std::atomic<Float32*>>("gRingBuffer")->load(), nullptr);
    // The callback captures locals of this test, so it is removed before they go away.
    host.set_on_notify(nullptr);
}

// Racing stops on a device started once: exactly one succeeds.
TEST(PlugInConcurrency, RacingStopsCountOnce) {
    PluginHost host;
    ASSERT_EQ(host.initialize(), 0);
    // The module's internal run count, found through its symbol table, must drop back to zero
    // after each round.
    const UInt64* count = host.variable<UInt64>("gDevice_IOIsRunning");
    ASSERT_NE(count, nullptr);
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(host.start(3), 0);
        std::atomic<int> succeeded{0};
        // One latch releases all four threads at once, so their stops race.
        std::latch go(1);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                go.wait();
                if (host.stop(3) == 0) ++succeeded;
            });
        }
        go.count_down();
        for (std::thread& thread : threads) thread.join();
        // Exactly one of the four stops may succeed.
        ASSERT_EQ(succeeded.load(), 1) << "round " << round;
        ASSERT_EQ(*count, 0u);
    }
}

}  // namespace
}  // namespace fwtest
