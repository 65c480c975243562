#include "sound/mic_ring_buffer.h"

#include <algorithm>

namespace fw {

MicRingBuffer::MicRingBuffer(std::uint32_t rate, std::uint16_t channels) {
    // The products wrap in 32 bits before the division, as the sizes are defined that way.
    const std::uint32_t per_20 = static_cast<std::uint32_t>(rate * 20u) / 1000u;
    const std::uint32_t per_60 = static_cast<std::uint32_t>(rate * 60u) / 1000u;
    m_prime = std::uint64_t{channels} * per_20;
    m_max = std::uint64_t{channels} * per_60;
    m_storage.assign(std::max<std::uint64_t>(m_max, 1), 0.0f);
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

void MicRingBuffer::clear() noexcept {
    m_head = 0;
    m_size = 0;
    m_primed = false;
}

void MicRingBuffer::push(std::span<const float> samples) noexcept {
    // The outcome equals appending everything and then trimming to the newest prime samples
    // when max is exceeded; it is computed without ever holding more than max samples.
    if (m_size + samples.size() <= m_max) {
        append(samples);
        return;
    }
    const std::size_t keep = static_cast<std::size_t>(m_prime);
    if (samples.size() >= keep) {
        m_head = 0;
        m_size = 0;
        append(samples.subspan(samples.size() - keep));
        return;
    }
    drop_oldest(m_size - (keep - samples.size()));
    append(samples);
}

void MicRingBuffer::play_into(std::span<float> out) noexcept {
    const std::size_t len = m_size;
    if (!m_primed) {
        if (len < m_prime) {
            std::fill(out.begin(), out.end(), 0.0f);
            return;
        }
        m_primed = true;
    }
    if (len < out.size()) m_primed = false;
    const std::size_t k = std::min(out.size(), len);
    const std::size_t cap = m_storage.size();
    for (std::size_t i = 0; i < k; ++i) out[i] = m_storage[(m_head + i) % cap];
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(k), out.end(), 0.0f);
    drop_oldest(k);
}

SharedMicRing make_shared_mic_ring(std::uint32_t rate, std::uint16_t channels) {
    return std::make_shared<Locked<MicRingBuffer>>("mic ring", MicRingBuffer(rate, channels));
}

}  // namespace fw
