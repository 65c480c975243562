// The soundboard player: play modes, the headphone output opened on demand, and one voice per
// target. Runs on ferrowave-sound.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "config/config_model.h"
#include "core/result.h"
#include "platform/audio_host.h"
#include "sound/output_stream.h"
#include "sound/virtual_mic_route.h"

namespace fw {

// Page and key of voices started by a preview.
constexpr std::uint64_t PREVIEW_ID = std::numeric_limits<std::uint64_t>::max();

// The outputs the sound thread owns.
struct Board {
    std::optional<OutputStream> headphones;
    std::optional<VirtualMicRoute> route;
    float master = 1.0f;  // soundboard gain, 0 to 1
};

// Applies the sound's play mode and starts its voices on the headphones (opened when absent)
// and, with to_route, on the route. Returns the last error text.
Result<void> play_sound(AudioHost& host, Board& board, std::uint64_t page, std::uint64_t key,
                        const Sound& sound, bool to_route);

// Percent volume to gain: min(percent, 100) / 100.
float percent_gain(std::uint32_t percent);

}  // namespace fw
