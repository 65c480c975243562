// The soundboard mixer of one output: its voices, the master gain and the mix itself.
// Shared by the sound thread and the output's real-time callback, behind one lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/locked.h"
#include "sound/sample_source.h"

namespace fw {

constexpr std::size_t VOICE_LIMIT = 16;

struct Voice {
    std::optional<std::uint64_t> total;  // samples at the output's format; absent when unknown
    std::unique_ptr<SampleSource> source;
    std::uint64_t page = 0;
    std::uint64_t key = 0;
    std::uint64_t played = 0;  // samples mixed, counted in whole buffers
    float gain = 1.0f;
    bool hold = false;
};

struct Mixer {
    Mixer();
    explicit Mixer(float master_gain);

    std::vector<Voice> voices;  // oldest first
    float master = 1.0f;
    // Voices that ended inside the real-time callback; the sound thread frees them, since
    // closing a decoder frees memory and a file.
    std::vector<Voice> ended;
};

using SharedMixer = std::shared_ptr<Locked<Mixer>>;

SharedMixer make_shared_mixer(float master);

// RT: adds every voice into buffer, removes the voices whose source ended (or failed), then
// clamps every sample to -1..1 (NaN becomes 0). No allocation.
void mix_voices(Mixer& mixer, std::span<float> buffer) noexcept;

// RT: maps NaN to 0 and clamps to -1..1.
void clamp_samples(std::span<float> buffer) noexcept;

// Whether the mixer holds a voice of this key; false when its lock is poisoned.
bool is_key_playing(Locked<Mixer>& mixer, std::uint64_t page, std::uint64_t key);

enum class KeyVoices { All, Held };

// Moves the voices of this key (all, or only those with hold) into out, keeping the order of
// the rest; out is freed outside the lock.
void remove_key_voices(Mixer& mixer, std::uint64_t page, std::uint64_t key, std::vector<Voice>& out,
                       KeyVoices which = KeyVoices::All);

// Appends voice, first moving the oldest into out when the mixer is full.
void add_voice(Mixer& mixer, Voice voice, std::vector<Voice>& out);

// Moves the voices ended by the callback into out.
void collect_ended(Mixer& mixer, std::vector<Voice>& out);

// The length of a sound of duration seconds at rate and channels, in samples:
// (seconds x rate) x channels truncated toward zero; NaN or negative gives 0, too large the
// largest value.
std::uint64_t sound_total_samples(double seconds, std::uint32_t rate, std::uint16_t channels);

// Share of a voice already played: min(played / max(total, 1), 1) in 32-bit float.
float voice_progress(std::uint64_t played, std::uint64_t total);

}  // namespace fw
