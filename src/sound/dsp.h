// Conversion of captured microphone audio to the sink's format: channel mapping and a
// linear resampler whose state carries across buffers. Runs on the capture thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sound/mic_ring_buffer.h"

namespace fw {

// RT: converts whole frames of in_channels into out_channels, appending to out (which must
// have room, or it grows): equal counts copy, mono is repeated, a mono target takes the mean,
// otherwise channel c takes input channel c or 0.
void convert_channels(std::span<const float> in, std::uint16_t in_channels,
                      std::uint16_t out_channels, std::vector<float>& out) noexcept;

// Linear interpolation with one carried frame; pos is in input frames from the first frame of
// the current buffer.
class LinearResampler {
public:
    LinearResampler(double ratio, std::size_t channels);

    // RT: resamples the frames of in, appending to out.
    void process(std::span<const float> in, std::vector<float>& out) noexcept;
    // RT: input frames per output frame from the next buffer on.
    void set_ratio(double ratio) noexcept { m_ratio = ratio; }

    double pos() const { return m_pos; }
    const std::vector<float>& carry() const { return m_carry; }

private:
    std::vector<float> m_carry;
    std::size_t m_channels;
    double m_ratio;
    double m_pos = 0.0;
};

struct CaptureState {
    CaptureState(std::uint32_t capture_rate, std::uint16_t capture_channels,
                 std::uint32_t sink_rate, std::uint16_t sink_channels, SharedMicRing ring);

    std::vector<float> converted;
    std::vector<float> resampled;
    LinearResampler resampler;
    double ratio;  // capture rate / sink rate
    SharedMicRing ring;
    std::uint16_t in_channels;
    std::uint16_t out_channels;
};

// RT: the capture stream's data callback: convert, resample at the ratio corrected as the ring
// last asked, push into the ring (dropped when the ring's lock is poisoned).
void mic_input_callback(CaptureState& state, std::span<const float> captured) noexcept;

}  // namespace fw
