// A voice's samples decoded ahead of its output's real-time callback: the sound thread decodes
// and resamples into a ring that the callback reads without a lock or an allocation, so that
// the callback only mixes.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>

#include "sound/sample_ring.h"
#include "sound/sample_source.h"

namespace fw {

class DecodeAhead {
public:
    // capacity: samples decoded ahead at most.
    DecodeAhead(std::unique_ptr<SampleSource> decoder, std::size_t capacity);

    // Sound thread: decodes until the ring is full, `limit` samples were added or the sound
    // ended; the decoder is released once it has ended.
    void refill(std::size_t limit = static_cast<std::size_t>(-1));
    // Sound thread: nothing is left to decode.
    bool finished() const { return m_finished.load(std::memory_order_acquire); }

    // RT: the next samples, silence for those not decoded in time; fewer than out's size only
    // once the sound has ended.
    std::size_t read(std::span<float> out) noexcept;
    // Samples the callback found missing while the sound went on.
    std::size_t starved() const { return m_starved.load(std::memory_order_relaxed); }

private:
    SampleRing m_ring;
    std::unique_ptr<SampleSource> m_decoder;  // the sound thread's
    std::atomic<bool> m_finished{false};
    std::atomic<std::size_t> m_starved{0};
};

// The callback's side of a DecodeAhead, as a voice's source.
class DecodedSource final : public SampleSource {
public:
    explicit DecodedSource(std::shared_ptr<DecodeAhead> feed) : m_feed(std::move(feed)) {}
    std::size_t read(std::span<float> out) override { return m_feed->read(out); }

private:
    std::shared_ptr<DecodeAhead> m_feed;
};

}  // namespace fw
