// Microphone samples waiting to be played into the virtual-microphone sink, kept between
// 20 and 60 ms. Shared by the capture callback and the sink callback, behind one lock.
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
    // rate and channels of the sink; storage for max samples is allocated here, once.
    MicRingBuffer(std::uint32_t rate, std::uint16_t channels);

    std::uint64_t prime() const { return m_prime; }
    std::uint64_t max() const { return m_max; }
    bool primed() const { return m_primed; }
    std::size_t size() const { return m_size; }

    // RT: appends samples; when more than max are then held, keeps only the newest prime.
    void push(std::span<const float> samples) noexcept;

    // RT: fills out for the sink: silence until prime samples gathered, then the oldest
    // samples followed by zeros when the ring runs dry (which re-primes it).
    void play_into(std::span<float> out) noexcept;

    // Empties the ring, which then primes again: what it held is from before a pause.
    void clear() noexcept;

private:
    void append(std::span<const float> samples) noexcept;
    void drop_oldest(std::size_t count) noexcept;

    std::vector<float> m_storage;
    std::size_t m_head = 0;
    std::size_t m_size = 0;
    std::uint64_t m_prime = 0;
    std::uint64_t m_max = 0;
    bool m_primed = false;
};

using SharedMicRing = std::shared_ptr<Locked<MicRingBuffer>>;

SharedMicRing make_shared_mic_ring(std::uint32_t rate, std::uint16_t channels);

}  // namespace fw
