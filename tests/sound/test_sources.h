// Sample sources for sound tests: fixed samples, a constant level, a failing source.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

#include "sound/sample_source.h"

namespace fw::test {

// Yields the given samples once, then ends.
class VectorSource final : public SampleSource {
public:
    explicit VectorSource(std::vector<float> samples) : m_samples(std::move(samples)) {}
    std::size_t read(std::span<float> out) override {
        const std::size_t n = std::min(out.size(), m_samples.size() - m_pos);
        std::copy_n(m_samples.begin() + static_cast<std::ptrdiff_t>(m_pos), n, out.begin());
        m_pos += n;
        return n;
    }

private:
    std::vector<float> m_samples;
    std::size_t m_pos = 0;
};

// Yields count samples of value (never ending when count is max).
class ConstantSource final : public SampleSource {
public:
    ConstantSource(float value, std::size_t count) : m_value(value), m_left(count) {}
    std::size_t read(std::span<float> out) override {
        const std::size_t n = std::min(out.size(), m_left);
        std::fill_n(out.begin(), n, m_value);
        if (m_left != static_cast<std::size_t>(-1)) m_left -= n;
        return n;
    }

private:
    float m_value;
    std::size_t m_left;
};

// Throws on the first read.
class ThrowingSource final : public SampleSource {
public:
    std::size_t read(std::span<float>) override { throw std::runtime_error("decoder broke"); }
};

inline std::unique_ptr<SampleSource> constant(float value,
                                              std::size_t count = static_cast<std::size_t>(-1)) {
    return std::make_unique<ConstantSource>(value, count);
}

}  // namespace fw::test
