/*
 * Mixes the voices of one output into a buffer on the real-time callback, and manages those voices
 * from the sound thread. mix_voices adds each voice block by block, moves voices whose source
 * ended into ended, and compacts the rest in order. The sound thread then takes voices out through
 * collect_ended, remove_key_voices and add_voice, so they are destroyed off the callback. Both
 * vectors are reserved at construction, so the callback's pushes stay within capacity.
 */
#include "sound/mixer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace fw {

namespace {
constexpr std::size_t MIX_BLOCK = 256;
// Room for every voice that can end between two visits of the sound thread.
constexpr std::size_t ENDED_ROOM = 4 * VOICE_LIMIT;

// RT: pulls the next samples of one voice; a source that throws counts as ended.
std::size_t pull(SampleSource& source, std::span<float> out) noexcept {
    try {
        // Capping at out.size() stops a source that reports more than it was asked for from making
        // the caller read past scratch.
        return std::min(source.read(out), out.size());
    } catch (...) {
        return 0;
    }
}

// RT: mixes one voice into buffer; false when its source ended before filling it.
bool mix_one(Voice& voice, float master, std::span<float> buffer) noexcept {
    float scratch[MIX_BLOCK];
    const float g = voice.gain * master;
    // The buffer is filled in MIX_BLOCK pieces so scratch stays a fixed stack array; a 600-sample
    // buffer, for example, takes pulls of 256, 256 and 88.
    for (std::size_t i = 0; i < buffer.size(); i += MIX_BLOCK) {
        const std::size_t want = std::min(MIX_BLOCK, buffer.size() - i);
        const std::size_t got = pull(*voice.source, std::span<float>(scratch, want));
        float* out = buffer.data() + i;
        for (std::size_t j = 0; j < got; ++j) out[j] = scratch[j] * g + out[j];
        // The samples of the short last pull are already mixed in, yet the voice still counts as
        // ended.
        if (got < want) return false;
    }
    return true;
}
}  // namespace

Mixer::Mixer() : Mixer(1.0f) {}

Mixer::Mixer(float master_gain) : master(master_gain) {
    voices.reserve(VOICE_LIMIT + 1);
    ended.reserve(ENDED_ROOM);
}

SharedMixer make_shared_mixer(float master) {
    return std::make_shared<Locked<Mixer>>("mixer", Mixer(master));
}

void clamp_samples(std::span<float> buffer) noexcept {
    for (float& s : buffer) {
        // NOTE: a NaN from a float file would pass std::clamp and reach the device.
        if (std::isnan(s)) {
            s = 0.0f;
        } else {
            s = std::clamp(s, -1.0f, 1.0f);
        }
    }
}

void mix_voices(Mixer& mixer, std::span<float> buffer) noexcept {
    std::size_t kept = 0;
    // Survivors slide down to index kept, which keeps the oldest-first order. With A, B and C
    // where B ended, A stays, B goes to ended, C moves to slot 1 and the vector is resized to 2.
    for (std::size_t r = 0; r < mixer.voices.size(); ++r) {
        Voice& voice = mixer.voices[r];
        if (voice.source && mix_one(voice, mixer.master, buffer)) {
            voice.played += buffer.size();
            if (kept != r) mixer.voices[kept] = std::move(voice);
            ++kept;
        } else if (mixer.ended.size() < mixer.ended.capacity()) {
            mixer.ended.push_back(std::move(voice));
        }
    }
    mixer.voices.resize(kept);
    clamp_samples(buffer);
}

bool is_key_playing(Locked<Mixer>& mixer, std::uint64_t page, std::uint64_t key) {
    bool playing = false;
    mixer.try_with([&](Mixer& m) {
        playing = std::any_of(m.voices.begin(), m.voices.end(),
                              [&](const Voice& v) { return v.page == page && v.key == key; });
    });
    return playing;
}

void remove_key_voices(Mixer& mixer, std::uint64_t page, std::uint64_t key, std::vector<Voice>& out,
                       KeyVoices which) {
    auto split =
        std::stable_partition(mixer.voices.begin(), mixer.voices.end(), [&](const Voice& v) {
            // stable_partition keeps every other voice in front, in its original order; with Held,
            // the key's voices without hold stay as well.
            return v.page != page || v.key != key || (which == KeyVoices::Held && !v.hold);
        });
    std::move(split, mixer.voices.end(), std::back_inserter(out));
    mixer.voices.erase(split, mixer.voices.end());
}

void add_voice(Mixer& mixer, Voice voice, std::vector<Voice>& out) {
    // At VOICE_LIMIT the front voice, being the oldest, is moved into out so its source is
    // destroyed by the caller.
    if (mixer.voices.size() >= VOICE_LIMIT) {
        out.push_back(std::move(mixer.voices.front()));
        mixer.voices.erase(mixer.voices.begin());
    }
    mixer.voices.push_back(std::move(voice));
}

void collect_ended(Mixer& mixer, std::vector<Voice>& out) {
    std::move(mixer.ended.begin(), mixer.ended.end(), std::back_inserter(out));
    mixer.ended.clear();
}

std::uint64_t sound_total_samples(double seconds, std::uint32_t rate, std::uint16_t channels) {
    const double samples = (seconds * static_cast<double>(rate)) * static_cast<double>(channels);
    if (std::isnan(samples) || samples <= 0.0) return 0;
    // 2^64 is exactly representable; anything at or above it saturates.
    if (samples >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    // Truncates toward zero: 1.5 s at 48000 Hz stereo gives 144000, and 0.00001 s gives 0.
    return static_cast<std::uint64_t>(samples);
}

float voice_progress(std::uint64_t played, std::uint64_t total) {
    // A total of 0 divides by 1, so any played count reaches 1; 96000 played of 144000 gives about
    // 0.667.
    const float p =
        static_cast<float>(played) / static_cast<float>(std::max<std::uint64_t>(total, 1));
    return std::min(p, 1.0f);
}

}  // namespace fw
