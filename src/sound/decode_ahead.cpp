#include "sound/decode_ahead.h"

#include <algorithm>

namespace fw {

namespace {
// Decoded per step, on the sound thread's stack.
constexpr std::size_t STEP_SAMPLES = 4096;
}  // namespace

DecodeAhead::DecodeAhead(std::unique_ptr<SampleSource> decoder, std::size_t capacity)
    : m_ring(capacity), m_decoder(std::move(decoder)) {
    if (!m_decoder) m_finished.store(true, std::memory_order_release);
}

void DecodeAhead::refill(std::size_t limit) {
    float step[STEP_SAMPLES];
    while (m_decoder && limit > 0) {
        const std::size_t want = std::min({m_ring.room(), limit, STEP_SAMPLES});
        if (want == 0) return;
        std::size_t got = 0;
        try {
            got = std::min(m_decoder->read(std::span<float>(step, want)), want);
        } catch (...) {
            // A decoder that fails has ended, as one that stops early.
        }
        m_ring.push(std::span<const float>(step, got));
        limit -= got;
        if (got < want) {
            m_decoder.reset();
            // After its last samples are in the ring, so that the reader sees them first.
            m_finished.store(true, std::memory_order_release);
        }
    }
}

std::size_t DecodeAhead::read(std::span<float> out) noexcept {
    std::size_t got = m_ring.pop(out);
    if (got == out.size()) return got;
    if (m_finished.load(std::memory_order_acquire)) {
        // The last samples may have come between the pop and the check.
        return got + m_ring.pop(out.subspan(got));
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(got), out.end(), 0.0f);
    m_starved.fetch_add(out.size() - got, std::memory_order_relaxed);
    return out.size();
}

}  // namespace fw
