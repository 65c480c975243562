/*
 * A lock-free ring with one writer and one reader over fixed storage. push and pop each copy in up
 * to two pieces around the end of the storage. Each then publishes its progress with a release
 * store, which the other side reads with acquire.
 */
#include "sound/sample_ring.h"

#include <algorithm>

namespace fw {

// At least one slot is allocated, so the modulo in push and pop never divides by zero.
SampleRing::SampleRing(std::size_t capacity) : m_storage(std::max<std::size_t>(capacity, 1)) {}

std::size_t SampleRing::room() const noexcept {
    const std::size_t written = m_written.load(std::memory_order_relaxed);
    return m_storage.size() - (written - m_read.load(std::memory_order_acquire));
}

std::size_t SampleRing::push(std::span<const float> samples) noexcept {
    const std::size_t written = m_written.load(std::memory_order_relaxed);
    const std::size_t n = std::min(samples.size(), room());
    const std::size_t cap = m_storage.size();
    // For example, with capacity 8, written 13 and read 10, room is 5. Pushing 6 then writes 5:
    // three at slots 5 to 7 and two at slots 0 and 1.
    const std::size_t at = written % cap;
    const std::size_t first = std::min(n, cap - at);
    std::copy_n(samples.begin(), first, m_storage.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(first), n - first,
                m_storage.begin());
    // The samples are in place before the reader can see them counted.
    m_written.store(written + n, std::memory_order_release);
    return n;
}

std::size_t SampleRing::pop(std::span<float> out) noexcept {
    const std::size_t read = m_read.load(std::memory_order_relaxed);
    const std::size_t n = std::min(out.size(), m_written.load(std::memory_order_acquire) - read);
    const std::size_t cap = m_storage.size();
    const std::size_t at = read % cap;
    const std::size_t first = std::min(n, cap - at);
    std::copy_n(m_storage.begin() + static_cast<std::ptrdiff_t>(at), first, out.begin());
    std::copy_n(m_storage.begin(), n - first, out.begin() + static_cast<std::ptrdiff_t>(first));
    // The samples are copied out before the writer may reuse their place.
    m_read.store(read + n, std::memory_order_release);
    return n;
}

std::size_t SampleRing::size() const noexcept {
    // Reading m_read before m_written keeps the difference from going negative, since the writer's
    // count only grows past any read count already seen.
    const std::size_t read = m_read.load(std::memory_order_acquire);
    return m_written.load(std::memory_order_acquire) - read;
}

}  // namespace fw
