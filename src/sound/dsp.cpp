/*
 * Turns each captured buffer into the sink's format and pushes it into the shared mic ring.
 * mic_input_callback clears two scratch vectors, maps channels into converted, and resamples that
 * into resampled. It then pushes under the ring's lock and reads back a rate correction, which
 * sets the resampler's ratio for the next buffer. The resampler keeps its position and last input
 * frame between calls, so buffers join without a gap.
 */
#include "sound/dsp.h"

#include <algorithm>
#include <cmath>

namespace fw {

namespace {
// Scratch room reserved up front so that usual capture buffers never allocate.
constexpr std::size_t SCRATCH_ROOM = 16384;
}  // namespace

void convert_channels(std::span<const float> in, std::uint16_t in_channels,
                      std::uint16_t out_channels, std::vector<float>& out) noexcept {
    const std::size_t i_ch = in_channels;
    const std::size_t o_ch = out_channels;
    if (i_ch == o_ch) {
        out.insert(out.end(), in.begin(), in.end());
        return;
    }
    // Zero input channels yield nothing instead of a division by zero.
    if (i_ch == 0) return;
    // A trailing partial frame is ignored: 5 stereo samples give 2 frames.
    const std::size_t frames = in.size() / i_ch;
    for (std::size_t f = 0; f < frames; ++f) {
        const float* frame = in.data() + f * i_ch;
        if (i_ch == 1) {
            out.insert(out.end(), o_ch, frame[0]);
        } else if (o_ch == 1) {
            float sum = 0.0f;
            for (std::size_t c = 0; c < i_ch; ++c) sum += frame[c];
            out.push_back(sum / static_cast<float>(i_ch));
        } else {
            // Stereo to 4 channels gives L, R, 0, 0; 6 channels to stereo keeps the first two.
            for (std::size_t c = 0; c < o_ch; ++c) out.push_back(c < i_ch ? frame[c] : 0.0f);
        }
    }
}

LinearResampler::LinearResampler(double ratio, std::size_t channels)
    : m_channels(std::max<std::size_t>(channels, 1)), m_ratio(ratio) {
    m_carry.reserve(m_channels);
}

void LinearResampler::process(std::span<const float> in, std::vector<float>& out) noexcept {
    // Equal rates copy, unless a corrected ratio left the position between two frames.
    if (m_ratio == 1.0 && m_pos == 0.0) {
        out.insert(out.end(), in.begin(), in.end());
        return;
    }
    const std::size_t ch = m_channels;
    const std::size_t frames = in.size() / ch;
    if (frames == 0) return;
    const double last = static_cast<double>(frames - 1);
    // With ratio 0.5 and 3 frames, positions 0, 0.5, 1, 1.5 and 2 give five output frames; pos
    // ends at 2.5 - 3 = -0.5, which the next buffer reads between the carried frame and its own
    // first frame.
    while (m_pos <= last) {
        const double j_floor = std::floor(m_pos);
        const float frac = static_cast<float>(m_pos - j_floor);
        const float* a;
        std::size_t a_len = ch;
        if (j_floor >= 0.0) {
            a = in.data() + static_cast<std::size_t>(j_floor) * ch;
        } else if (!m_carry.empty()) {
            a = m_carry.data();
            a_len = m_carry.size();
        } else {
            // Without a carried frame, the buffer's first frame stands in for it.
            a = in.data();
        }
        if (frac == 0.0f) {
            out.insert(out.end(), a, a + a_len);
        } else {
            // j + 1 is at most frames - 1 here, since pos <= frames - 1 and frac > 0.
            const float* b = in.data() + static_cast<std::size_t>(j_floor + 1.0) * ch;
            const std::size_t n = std::min(a_len, ch);
            for (std::size_t k = 0; k < n; ++k) out.push_back(a[k] + (b[k] - a[k]) * frac);
        }
        m_pos += m_ratio;
    }
    m_pos -= static_cast<double>(frames);
    // The last frame is kept so that a negative pos in the next buffer can interpolate across the
    // boundary.
    m_carry.assign(in.data() + (frames - 1) * ch, in.data() + frames * ch);
}

CaptureState::CaptureState(std::uint32_t capture_rate, std::uint16_t capture_channels,
                           std::uint32_t sink_rate, std::uint16_t sink_channels,
                           SharedMicRing ring_buffer)
    : resampler(static_cast<double>(capture_rate) / static_cast<double>(sink_rate), sink_channels),
      ratio(static_cast<double>(capture_rate) / static_cast<double>(sink_rate)),
      ring(std::move(ring_buffer)),
      in_channels(capture_channels),
      out_channels(sink_channels) {
    converted.reserve(SCRATCH_ROOM);
    resampled.reserve(SCRATCH_ROOM);
}

void mic_input_callback(CaptureState& state, std::span<const float> captured) noexcept {
    state.converted.clear();
    state.resampled.clear();
    convert_channels(captured, state.in_channels, state.out_channels, state.converted);
    state.resampler.process(state.converted, state.resampled);
    double correction = 0.0;
    try {
        state.ring->try_with([&](MicRingBuffer& ring) {
            ring.push(state.resampled);
            correction = ring.rate_correction();
        });
    } catch (...) {
        // A poisoned or failing ring drops this buffer.
    }
    // The correction always scales the stored base ratio, so it never compounds: 48000/44100 ≈
    // 1.0884 with 0.01 gives about 1.0993. A failed push leaves the correction at 0 and returns
    // the plain ratio.
    state.resampler.set_ratio(state.ratio * (1.0 + correction));
}

}  // namespace fw
