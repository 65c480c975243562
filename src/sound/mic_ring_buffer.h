// Microphone samples waiting to be played into the virtual-microphone sink. Shared by the
// capture callback and the sink callback, behind one lock.
//
// The ring holds what the two streams' real periods need, and no more: playback starts once a
// capture period, a sink period and a margin have gathered. Afterwards the fill is held there
// by resampling the capture a little faster or slower (at most one percent, which nobody
// hears), rather than by dropping samples when it overfills or by starting over when it runs
// dry, both of which click in a call. It starts over only when the capture really fell behind,
// and then keeps a wider margin, which narrows again while the capture keeps time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/locked.h"

namespace fw {

class MicRingBuffer {
public:
    // rate and channels of the sink; the storage is allocated here, once.
    MicRingBuffer(std::uint32_t rate, std::uint16_t channels);

    // Samples gathered before playback starts: the longest capture and sink buffers lately
    // seen, and the margin.
    std::size_t target() const;
    std::size_t margin() const { return m_margin; }
    std::size_t capacity() const { return m_storage.size(); }
    bool primed() const { return m_primed; }
    std::size_t size() const { return m_size; }
    // How much faster than its nominal ratio the capture should be resampled to hold the fill:
    // positive drains the ring, negative fills it. Zero while the fill is where it should be.
    double rate_correction() const { return m_correction; }
    // How often playback ran dry and started over.
    std::size_t dry_runs() const { return m_dry_runs; }
    // Copies the oldest samples without taking them; how many it copied.
    std::size_t peek(std::span<float> out) const noexcept;

    // RT: appends samples. Beyond the capacity (the sink stalled for long), the newest are
    // kept, as much as the target.
    void push(std::span<const float> samples) noexcept;

    // RT: fills out for the sink: silence until the target gathered, then the oldest samples;
    // when the ring runs dry, what is left and then zeros, and it gathers again.
    void play_into(std::span<float> out) noexcept;

    // Empties the ring, which then gathers again: what it held is from before a pause. What it
    // learnt of the streams stays.
    void clear() noexcept;

private:
    void append(std::span<const float> samples) noexcept;
    void drop_oldest(std::size_t count) noexcept;
    void learn(double& period, std::size_t size) const noexcept;
    void steer(std::size_t slack, std::size_t pulled) noexcept;
    void restart_stretch() noexcept;

    std::vector<float> m_storage;
    std::size_t m_head = 0;
    std::size_t m_size = 0;
    bool m_primed = false;
    std::size_t m_dry_runs = 0;
    // The capture's and the sink's buffers: the largest lately seen, in samples, fading slowly
    // so that one odd buffer does not raise the fill for good.
    double m_push_period;
    double m_pull_period;
    std::size_t m_longest_period;
    // The slack to keep at the least after a pull: the base, widened by each dry run by what it
    // lacked.
    std::size_t m_base_margin;
    std::size_t m_margin;
    std::size_t m_widest_margin;
    std::size_t m_widen_at_least;
    std::size_t m_calm_stretches = 0;
    std::size_t m_deadband;
    std::size_t m_catch_up;
    // The least slack within the current stretch, and how much the sink took within it.
    std::size_t m_least_slack = SIZE_MAX;
    std::size_t m_stretch_pulled = 0;
    std::size_t m_stretch;  // samples pulled per stretch
    double m_correction = 0.0;
};

using SharedMicRing = std::shared_ptr<Locked<MicRingBuffer>>;

SharedMicRing make_shared_mic_ring(std::uint32_t rate, std::uint16_t channels);

}  // namespace fw
