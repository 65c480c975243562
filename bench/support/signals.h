// What the sound benchmarks play and how they read what they recorded: tones, recordings dated
// on the monotonic clock, onsets, breaks of a sine's recurrence, and percentiles.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fw::bench {

// A sine of the given peak, in phase across calls.
class Sine {
public:
    Sine(double frequency, double rate, double peak);
    // Writes whole frames of `channels` samples, the same in each.
    void fill(std::span<float> out, std::size_t channels);
    // The same in one channel alone, silence in the others.
    void fill_channel(std::span<float> out, std::size_t channels, std::size_t channel);

private:
    double m_step;
    double m_peak;
    double m_phase = 0;
};

// The reference of the press benchmarks: silence until told, then a burst of sine from its
// start in one channel, then silence again. fill() runs on a stream's thread, start() on any
// other.
class ToneBurst {
public:
    ToneBurst(double frequency, double rate, double peak, double seconds, std::size_t channel);
    void start() { m_requests.fetch_add(1); }
    void fill(std::span<float> out, std::size_t channels);

private:
    double m_frequency;
    double m_rate;
    double m_peak;
    std::size_t m_frames;
    std::size_t m_channel;
    std::atomic<int> m_requests{0};
    int m_served = 0;
    std::size_t m_left = 0;
    Sine m_sine;
};

// Every sample of a recording as it came, each dated on the monotonic clock by its position: a
// sample's time is that of the recording's first sample plus its position at the device's rate.
// Where the first sample was is read off the fragments that arrived within a second of the
// sample: each arrival bounds it, and the earliest bound holds. A device renders ahead of its
// clock, by more or less as streams come and go, so the time is when the device took the sample,
// within the quickest delivery of a fragment.
class DatedRecording {
public:
    // Room for `seconds`; what comes after is dropped.
    DatedRecording(std::uint32_t rate, std::size_t channels, double seconds);
    // The recorder's thread.
    void take(std::span<const float> samples, std::int64_t arrival_ns);

    // Once the recording stopped.
    std::uint32_t rate() const { return m_rate; }
    std::size_t channels() const { return m_channels; }
    std::size_t frames() const { return m_size / m_channels; }
    std::span<const float> samples() const { return {m_samples.data(), m_size}; }
    // One channel alone.
    std::vector<float> channel(std::size_t index = 0) const;
    std::int64_t time_ns(std::size_t frame) const;
    // The first frame at or after time_ns.
    std::size_t frame_at(std::int64_t time_ns) const;

private:
    // Where the first sample was, as the fragments near frame tell.
    std::int64_t first_ns(std::size_t frame) const;

    struct Arrival {
        std::size_t end_frame;
        std::int64_t first_ns;  // the first sample's time this arrival allows at the latest
    };
    std::uint32_t m_rate;
    std::size_t m_channels;
    std::vector<float> m_samples;
    std::size_t m_size = 0;
    std::vector<Arrival> m_arrivals;
};

// Frames where the signal turns loud (|x| > threshold) after at least quiet_frames below it.
std::vector<std::size_t> onsets(std::span<const float> mono, float threshold,
                                std::size_t quiet_frames);

// Places where a sum of sines of the given frequencies stops following its own recurrence: each
// sine obeys x[n] = 2 cos(w) x[n-1] - x[n-2], whatever its level and phase, and a sum obeys the
// product of theirs. A dropout, a skip or a repeated block breaks it; residuals above tolerance
// closer than merge_frames to the previous one count as the same break. Counted within
// [from, to) only.
std::vector<std::size_t> recurrence_breaks(std::span<const float> mono, double rate,
                                           const std::vector<double>& frequencies,
                                           float tolerance, std::size_t merge_frames,
                                           std::size_t from = 0, std::size_t to = SIZE_MAX);

// Runs of exact zeros, the silence a server or a mixer inserts when a stream runs dry.
struct SilentRuns {
    std::size_t count = 0;    // runs of at least min_frames
    std::size_t longest = 0;  // frames
    std::size_t total = 0;    // frames, in runs of at least 4
};
SilentRuns silent_runs(std::span<const float> mono, std::size_t min_frames, std::size_t from = 0,
                       std::size_t to = SIZE_MAX);

// The q quantile (0 to 1) of values, by the nearest rank below; 0 when empty.
double quantile(std::vector<double> values, double q);

}  // namespace fw::bench
