// The soundboard player: play modes, the headphone output opened on demand, and one voice per
// target. Runs on ferrowave-sound.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "config/config_model.h"
#include "core/result.h"
#include "platform/audio_host.h"
#include "sound/decode_ahead.h"
#include "sound/output_stream.h"
#include "sound/virtual_mic_route.h"

namespace fw {

// Page and key of voices started by a preview.
constexpr std::uint64_t PREVIEW_ID = std::numeric_limits<std::uint64_t>::max();

// How far ahead of the callbacks each voice is decoded, at most: the sound thread is not
// real-time, and on a machine under heavy load it may be held up for a good part of a second
// while the callbacks go on (a voice then costs 384 KiB at 48 kHz stereo). And how much is
// decoded before a voice joins its mixer, enough for the first buffers until the next refill.
constexpr std::uint32_t DECODE_AHEAD_MS = 1000;
constexpr std::uint32_t DECODE_HEAD_MS = 50;

// The outputs the sound thread owns.
struct Board {
    std::optional<OutputStream> headphones;
    std::optional<VirtualMicRoute> route;
    float master = 1.0f;  // soundboard gain, 0 to 1
    // The decoding side of every voice still being decoded.
    std::vector<std::shared_ptr<DecodeAhead>> feeds;
};

// Applies the sound's play mode and starts its voices on the headphones (opened when absent,
// resumed when paused) and, with to_route, on the route. Returns the last error text.
Result<void> play_sound(AudioHost& host, Board& board, std::uint64_t page, std::uint64_t key,
                        const Sound& sound, bool to_route);

// Decodes ahead for every playing voice, and forgets the voices that ended or left their mixer.
void refill_voices(Board& board);

// Percent volume to gain: min(percent, 100) / 100.
float percent_gain(std::uint32_t percent);

}  // namespace fw
