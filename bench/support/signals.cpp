/*
 * Generates test tones and analyses recordings for the sound benchmarks. Sine keeps a running
 * phase so that successive buffers join without a seam. ToneBurst restarts one from phase zero
 * whenever start() has run since the last fill. DatedRecording stores interleaved samples with one
 * timing bound per arrival and maps frames to nanoseconds through first_ns. The free functions
 * scan a mono channel for onsets, recurrence breaks and zero runs, and quantile summarises
 * timings.
 */
#include "support/signals.h"

#include <algorithm>
#include <cmath>

namespace fw::bench {

// m_step is the phase advance per frame: 1000 Hz at 48000 Hz gives 2π·1000/48000 ≈ 0.131 rad.
Sine::Sine(double frequency, double rate, double peak)
    : m_step(2 * M_PI * frequency / rate), m_peak(peak) {}

void Sine::fill(std::span<float> out, std::size_t channels) {
    for (std::size_t i = 0; i + channels <= out.size(); i += channels) {
        const auto v = static_cast<float>(m_peak * std::sin(m_phase));
        // Wrapping into [0, 2π) keeps the phase small, so sin() keeps its precision over long
        // runs; a trailing partial frame is never written.
        m_phase = std::fmod(m_phase + m_step, 2 * M_PI);
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(i), channels, v);
    }
}

// Advances the phase exactly as fill() does; a channel index not below channels leaves every
// sample zero.
void Sine::fill_channel(std::span<float> out, std::size_t channels, std::size_t channel) {
    for (std::size_t i = 0; i + channels <= out.size(); i += channels) {
        const auto v = static_cast<float>(m_peak * std::sin(m_phase));
        m_phase = std::fmod(m_phase + m_step, 2 * M_PI);
        for (std::size_t c = 0; c < channels; ++c) out[i + c] = c == channel ? v : 0.0f;
    }
}

ToneBurst::ToneBurst(double frequency, double rate, double peak, double seconds,
                     std::size_t channel)
    : m_frequency(frequency),
      m_rate(rate),
      m_peak(peak),
      m_frames(static_cast<std::size_t>(seconds * rate)),
      m_channel(channel),
      m_sine(frequency, rate, peak) {}

// A differing count means start() ran since the last fill; several calls in between restart the
// burst only once, and the rebuilt Sine starts at phase zero.
void ToneBurst::fill(std::span<float> out, std::size_t channels) {
    const int requests = m_requests.load();
    if (requests != m_served) {
        m_served = requests;
        m_left = m_frames;
        m_sine = Sine(m_frequency, m_rate, m_peak);
    }
    // Example: 0.1 s at 48000 Hz is 4800 frames; with 1024-frame buffers four buffers sound fully,
    // the fifth sounds 704 frames and zeroes the rest, and later buffers stay silent.
    const std::size_t frames = out.size() / channels;
    const std::size_t loud = std::min(frames, m_left);
    m_sine.fill_channel(out.first(loud * channels), channels, m_channel);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(loud * channels), out.end(), 0.0f);
    m_left -= loud;
}

DatedRecording::DatedRecording(std::uint32_t rate, std::size_t channels, double seconds)
    : m_rate(rate),
      m_channels(std::max<std::size_t>(channels, 1)),
      m_samples(static_cast<std::size_t>(seconds * rate) * m_channels) {
    // Fragments of 1 ms at the least.
    m_arrivals.reserve(static_cast<std::size_t>(seconds * 1000));
}

void DatedRecording::take(std::span<const float> samples, std::int64_t arrival_ns) {
    const std::size_t n = std::min(samples.size(), m_samples.size() - m_size);
    std::copy_n(samples.begin(), n, m_samples.begin() + static_cast<std::ptrdiff_t>(m_size));
    m_size += n;
    const std::size_t end = m_size / m_channels;
    // Each arrival bounds the first sample's time from above: 4800 frames at 48000 Hz in by
    // 1,000,000,000 ns put it no later than 900,000,000 ns.
    const auto first = arrival_ns - static_cast<std::int64_t>(static_cast<double>(end) * 1e9 / m_rate);
    // Only the reserved capacity is used, so the vector never reallocates here; later arrivals are
    // not kept.
    if (m_arrivals.size() < m_arrivals.capacity()) m_arrivals.push_back({end, first});
}

std::int64_t DatedRecording::first_ns(std::size_t frame) const {
    // One second of frames; the earliest bound within it wins, else the earliest overall, and with
    // no arrivals the result stays INT64_MAX.
    const std::size_t window = m_rate;
    std::int64_t first = INT64_MAX;
    for (const Arrival& a : m_arrivals) {
        const std::size_t distance = a.end_frame > frame ? a.end_frame - frame : frame - a.end_frame;
        if (distance <= window) first = std::min(first, a.first_ns);
    }
    if (first != INT64_MAX) return first;
    for (const Arrival& a : m_arrivals) first = std::min(first, a.first_ns);
    return first;
}

std::vector<float> DatedRecording::channel(std::size_t index) const {
    std::vector<float> out(frames());
    if (index >= m_channels) return out;
    for (std::size_t f = 0; f < out.size(); ++f) out[f] = m_samples[f * m_channels + index];
    return out;
}

std::int64_t DatedRecording::time_ns(std::size_t frame) const {
    return first_ns(frame) + static_cast<std::int64_t>(static_cast<double>(frame) * 1e9 / m_rate);
}

std::size_t DatedRecording::frame_at(std::int64_t time_ns) const {
    // The anchor hardly moves within a second: one step from the recording's start is enough.
    const std::int64_t first = first_ns(0);
    if (time_ns <= first) return 0;
    const auto guess =
        static_cast<std::size_t>(static_cast<double>(time_ns - first) * m_rate / 1e9);
    const std::int64_t near = first_ns(guess);
    if (time_ns <= near) return 0;
    // Rounded up so the frame's time is at or after time_ns: 1.2 frames in gives frame 2.
    return static_cast<std::size_t>(std::ceil(static_cast<double>(time_ns - near) * m_rate / 1e9));
}

std::vector<std::size_t> onsets(std::span<const float> mono, float threshold,
                                std::size_t quiet_frames) {
    std::vector<std::size_t> out;
    // Starting at quiet_frames lets a loud first sample count. With threshold 0.1 and quiet_frames
    // 3, samples 0, 0, 0.5, 0, 0.5 give an onset at 2 only.
    std::size_t quiet = quiet_frames;
    for (std::size_t i = 0; i < mono.size(); ++i) {
        if (std::fabs(mono[i]) <= threshold) {
            ++quiet;
            continue;
        }
        if (quiet >= quiet_frames) out.push_back(i);
        quiet = 0;
    }
    return out;
}

std::vector<std::size_t> recurrence_breaks(std::span<const float> mono, double rate,
                                           const std::vector<double>& frequencies,
                                           float tolerance, std::size_t merge_frames,
                                           std::size_t from, std::size_t to) {
    // The product of (1 - 2 cos(w) z^-1 + z^-2), one factor per frequency.
    std::vector<double> taps = {1.0};
    // Each frequency multiplies in one quadratic and adds two taps; for f = rate/4, c ≈ 0 and the
    // taps become {1, 0, 1}.
    for (double f : frequencies) {
        const double c = -2 * std::cos(2 * M_PI * f / rate);
        std::vector<double> next(taps.size() + 2, 0.0);
        for (std::size_t i = 0; i < taps.size(); ++i) {
            next[i] += taps[i];
            next[i + 1] += c * taps[i];
            next[i + 2] += taps[i];
        }
        taps = std::move(next);
    }
    std::vector<std::size_t> out;
    const std::size_t order = taps.size() - 1;
    const std::size_t end = std::min(to, mono.size());
    std::size_t last = 0;
    for (std::size_t n = std::max(from, order); n < end; ++n) {
        double residual = 0;
        for (std::size_t k = 0; k <= order; ++k) residual += taps[k] * mono[n - k];
        if (std::fabs(residual) <= tolerance) continue;
        // last moves on every loud residual, so a chain stays one break: with merge_frames 10,
        // residuals at 100, 105 and 112 report only 100.
        if (out.empty() || n - last > merge_frames) out.push_back(n);
        last = n;
    }
    return out;
}

SilentRuns silent_runs(std::span<const float> mono, std::size_t min_frames, std::size_t from,
                       std::size_t to) {
    SilentRuns out;
    const std::size_t end = std::min(to, mono.size());
    std::size_t run = 0;
    // Runs shorter than 4 reach longest but not total; the call after the loop counts a run that
    // reaches end.
    auto close = [&] {
        if (run >= 4) out.total += run;
        if (run >= min_frames) ++out.count;
        out.longest = std::max(out.longest, run);
        run = 0;
    };
    for (std::size_t n = from; n < end; ++n) {
        if (mono[n] == 0.0f) {
            ++run;
        } else {
            close();
        }
    }
    close();
    return out;
}

double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Five values with q = 0.9 give index floor(3.6) = 3, the fourth smallest; the copy taken by
    // value is what gets sorted.
    const auto at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1));
    return values[at];
}

}  // namespace fw::bench
