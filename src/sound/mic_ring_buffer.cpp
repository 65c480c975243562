#include "sound/mic_ring_buffer.h"

#include <algorithm>
#include <cmath>

namespace fw {

namespace {
// Room for the longest stall of the sink the ring rides out without dropping anything.
constexpr std::uint32_t CAPACITY_MS = 500;
// Each buffer's guess before any was seen: what the streams ask of the server; and the most a
// buffer is taken to be, whatever comes.
constexpr std::uint32_t FIRST_PERIOD_MS = 10;
constexpr std::uint32_t LONGEST_PERIOD_MS = 100;
// The slack kept after a pull, widened at each dry run by what was missing (a millisecond at
// the least) up to the widest, and narrowed by a millisecond after each CALM_STRETCHES stretches
// in a row that kept time: the capture's hiccups come every few seconds, and a margin that
// narrowed back at once would meet the next one. Widening by a whole buffer instead let one
// hiccup of a long buffer add 15 ms to a call for minutes.
constexpr std::uint32_t MARGIN_MS = 5;
constexpr std::uint32_t WIDEST_MARGIN_MS = 20;
constexpr std::uint32_t WIDEN_AT_LEAST_MS = 1;
constexpr std::uint32_t NARROW_MS = 1;
constexpr std::size_t CALM_STRETCHES = 8;
// Within this of the margin, the fill is left alone and the capture is copied as it comes.
constexpr std::uint32_t DEADBAND_MS = 3;
// Beyond this much too many, resampling would take too long: the ring skips ahead instead.
constexpr std::uint32_t CATCH_UP_MS = 50;
// How often the correction is chosen, in time the sink played, and how long it takes to bring
// the fill back.
constexpr std::uint32_t STRETCH_MS = 500;
constexpr double SETTLE_SECONDS = 1.0;
constexpr double MAX_CORRECTION = 0.01;
// Per buffer: a size seen once fades by half in about 70 buffers.
constexpr double PERIOD_FADE = 0.99;

std::size_t samples_in(std::uint32_t rate, std::uint16_t channels, std::uint32_t ms) {
    return static_cast<std::size_t>(std::uint64_t{rate} * channels * ms / 1000);
}
}  // namespace

MicRingBuffer::MicRingBuffer(std::uint32_t rate, std::uint16_t channels)
    : m_storage(std::max<std::size_t>(samples_in(rate, channels, CAPACITY_MS), 1), 0.0f),
      m_push_period(static_cast<double>(samples_in(rate, channels, FIRST_PERIOD_MS))),
      m_pull_period(m_push_period),
      m_longest_period(samples_in(rate, channels, LONGEST_PERIOD_MS)),
      m_base_margin(samples_in(rate, channels, MARGIN_MS)),
      m_margin(m_base_margin),
      m_widest_margin(samples_in(rate, channels, WIDEST_MARGIN_MS)),
      m_widen_at_least(samples_in(rate, channels, WIDEN_AT_LEAST_MS)),
      m_deadband(samples_in(rate, channels, DEADBAND_MS)),
      m_catch_up(samples_in(rate, channels, CATCH_UP_MS)),
      m_stretch(std::max<std::size_t>(samples_in(rate, channels, STRETCH_MS), 1)) {}

std::size_t MicRingBuffer::target() const {
    const auto periods = static_cast<std::size_t>(std::ceil(m_push_period + m_pull_period));
    return std::min(periods + m_margin, m_storage.size());
}

void MicRingBuffer::learn(double& period, std::size_t size) const noexcept {
    const auto seen = static_cast<double>(std::min(size, m_longest_period));
    period = std::max(seen, period * PERIOD_FADE);
}

void MicRingBuffer::append(std::span<const float> samples) noexcept {
    const std::size_t cap = m_storage.size();
    std::size_t tail = (m_head + m_size) % cap;
    for (float s : samples) {
        m_storage[tail] = s;
        tail = tail + 1 == cap ? 0 : tail + 1;
    }
    m_size += samples.size();
}

void MicRingBuffer::drop_oldest(std::size_t count) noexcept {
    count = std::min(count, m_size);
    m_head = (m_head + count) % m_storage.size();
    m_size -= count;
}

std::size_t MicRingBuffer::peek(std::span<float> out) const noexcept {
    const std::size_t k = std::min(out.size(), m_size);
    for (std::size_t i = 0; i < k; ++i) out[i] = m_storage[(m_head + i) % m_storage.size()];
    return k;
}

void MicRingBuffer::restart_stretch() noexcept {
    m_least_slack = SIZE_MAX;
    m_stretch_pulled = 0;
}

void MicRingBuffer::clear() noexcept {
    m_head = 0;
    m_size = 0;
    m_primed = false;
    m_correction = 0.0;
    restart_stretch();
}

void MicRingBuffer::push(std::span<const float> samples) noexcept {
    if (samples.empty()) return;
    learn(m_push_period, samples.size());
    const std::size_t cap = m_storage.size();
    if (m_size + samples.size() > cap) {
        // The sink stalled for longer than the ring holds: keep the newest, as much as the
        // target, or this push whole when it is more.
        if (samples.size() >= cap) samples = samples.subspan(samples.size() - target());
        drop_oldest(m_size + samples.size() - std::max(target(), samples.size()));
    }
    append(samples);
}

void MicRingBuffer::play_into(std::span<float> out) noexcept {
    if (!out.empty()) learn(m_pull_period, out.size());
    if (!m_primed) {
        if (m_size < target()) {
            std::fill(out.begin(), out.end(), 0.0f);
            return;
        }
        m_primed = true;
    }
    const std::size_t len = m_size;
    if (len < out.size()) {
        // The capture fell behind: what there is, then silence; gather again, with more margin.
        m_primed = false;
        ++m_dry_runs;
        const std::size_t missing = std::max(out.size() - len, m_widen_at_least);
        m_margin = std::min(m_margin + missing, m_widest_margin);
        m_calm_stretches = 0;
        m_correction = 0.0;
        restart_stretch();
    }
    const std::size_t k = peek(out);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(k), out.end(), 0.0f);
    drop_oldest(k);
    if (m_primed) steer(m_size, k);
}

void MicRingBuffer::steer(std::size_t slack, std::size_t pulled) noexcept {
    m_least_slack = std::min(m_least_slack, slack);
    m_stretch_pulled += pulled;
    if (m_stretch_pulled < m_stretch) return;
    // Stretches without running dry: the margin narrows back towards its base.
    if (++m_calm_stretches >= CALM_STRETCHES) {
        m_calm_stretches = 0;
        const std::size_t narrow = m_stretch * NARROW_MS / STRETCH_MS;
        m_margin = std::max(m_base_margin, m_margin > narrow ? m_margin - narrow : 0);
    }
    // The slack at its least should be the margin: more is delay nobody needs, less risks
    // running dry at the next late capture.
    const double excess = static_cast<double>(m_least_slack) - static_cast<double>(m_margin);
    if (excess > static_cast<double>(m_catch_up)) {
        // So much (the sink stalled while the capture went on) that resampling would take a
        // minute to drain it: skip to the target at once.
        drop_oldest(m_size - std::min(m_size, target()));
        m_correction = 0.0;
    } else if (std::fabs(excess) <= static_cast<double>(m_deadband)) {
        m_correction = 0.0;
    } else {
        const double per_second = static_cast<double>(m_stretch) * 1000.0 / STRETCH_MS;
        m_correction =
            std::clamp(excess / (per_second * SETTLE_SECONDS), -MAX_CORRECTION, MAX_CORRECTION);
    }
    restart_stretch();
}

SharedMicRing make_shared_mic_ring(std::uint32_t rate, std::uint16_t channels) {
    return std::make_shared<Locked<MicRingBuffer>>("mic ring", MicRingBuffer(rate, channels));
}

}  // namespace fw
