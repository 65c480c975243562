// Samples handed from one thread to another without a lock: one writer (the sound thread) and
// one reader (an output's real-time callback). Storage is allocated once, at creation.
#pragma once

#include <atomic>
#include <cstddef>
#include <span>
#include <vector>

namespace fw {

class SampleRing {
public:
    explicit SampleRing(std::size_t capacity);

    std::size_t capacity() const { return m_storage.size(); }

    // Writer: room left for push().
    std::size_t room() const noexcept;
    // Writer: appends what fits and returns how many samples that was.
    std::size_t push(std::span<const float> samples) noexcept;

    // RT, reader: moves out as many of the oldest samples as there are, up to out's size.
    std::size_t pop(std::span<float> out) noexcept;
    // Any thread: how many samples wait.
    std::size_t size() const noexcept;

private:
    std::vector<float> m_storage;
    // Counts of samples ever written and read; their difference is what waits.
    std::atomic<std::size_t> m_written{0};
    std::atomic<std::size_t> m_read{0};
};

}  // namespace fw
