/*
 * Starts soundboard voices and keeps their decoders fed. play_sound checks whether the key already
 * plays on either output and turns the sound's mode into a plan of stopping and starting. It opens
 * the headphones when a start needs them, then for each target prepares a voice outside the mixer
 * lock and swaps voices in under try_with. Each voice's DecodeAhead is also kept in board.feeds,
 * which refill_voices tops up and prunes once the voice has left its mixer or decoding has
 * finished.
 */
#include "sound/board.h"

#include <algorithm>
#include <vector>

#include "sound/sound_file.h"

namespace fw {

namespace {

struct Plan {
    bool stop_first = false;
    bool start = false;
};

// Hold always stops and restarts. Toggle on a playing key only stops it. Restart stops only when
// the key is playing, then starts. Overlap starts beside any running voices. The last return
// covers a mode value outside the enum.
Plan plan_for(const Sound& sound, bool playing) {
    if (sound.hold) return {true, true};
    switch (sound.mode) {
        case SoundMode::Toggle:
            return playing ? Plan{true, false} : Plan{false, true};
        case SoundMode::Restart:
            return {playing, true};
        case SoundMode::Overlap:
            return {false, true};
    }
    return {false, true};
}

// Interleaved samples for ms at this output: 48000 Hz × 2 channels × 50 ms / 1000 gives 4800.
std::size_t samples_for(const OutputStream& target, std::uint32_t ms) {
    return std::size_t{target.sample_rate} * target.channels * ms / 1000;
}

// Opens and prepares a voice for one output, outside any lock: its first samples are decoded,
// and its feed goes to feeds.
Result<Voice> prepare_voice(const OutputStream& target, std::uint64_t page, std::uint64_t key,
                            const Sound& sound, float gain,
                            std::vector<std::shared_ptr<DecodeAhead>>& feeds) {
    // A zero rate or channel count would make every sample count zero, so such an output is
    // refused before the file is opened.
    if (target.sample_rate == 0 || target.channels == 0) {
        return Error{"som " + sound.file + ": formato de saída inválido"};
    }
    auto opened = open_sound(sound.file, sound.looped ? Looping::Yes : Looping::No,
                             target.sample_rate, target.channels);
    if (!opened) return Error{"som " + sound.file + ": " + opened.error().text};
    Voice voice;
    // total is set only for a sound that is not looped and whose duration is known.
    if (!sound.looped && opened->duration) {
        voice.total = sound_total_samples(*opened->duration, target.sample_rate, target.channels);
    }
    // The ring holds up to DECODE_AHEAD_MS of output, but only DECODE_HEAD_MS is decoded now, so a
    // start stays quick and refill_voices fills the rest.
    auto feed = std::make_shared<DecodeAhead>(std::move(opened->source),
                                              samples_for(target, DECODE_AHEAD_MS));
    feed->refill(samples_for(target, DECODE_HEAD_MS));
    voice.source = std::make_unique<DecodedSource>(feed);
    // The feed has two owners, the voice's source and board.feeds, and refill_voices relies on
    // that count.
    feeds.push_back(std::move(feed));
    voice.page = page;
    voice.key = key;
    voice.gain = gain;
    voice.hold = sound.hold;
    return voice;
}

}  // namespace

float percent_gain(std::uint32_t percent) {
    return static_cast<float>(std::min<std::uint32_t>(percent, 100)) / 100.0f;
}

Result<void> play_sound(AudioHost& host, Board& board, std::uint64_t page, std::uint64_t key,
                        const Sound& sound, bool to_route) {
    // A key counts as playing if it has a voice in either mixer, even when this call does not
    // target the route.
    const bool playing =
        (board.headphones && is_key_playing(*board.headphones->mixer, page, key)) ||
        (board.route && is_key_playing(*board.route->sink.mixer, page, key));
    const Plan plan = plan_for(sound, playing);
    std::optional<Error> error;

    // The headphones are opened only when something will start. A failure stays in error, and the
    // route may still get its voice.
    if (plan.start && !board.headphones) {
        auto device = host.default_output();
        if (!device) {
            error = Error{"nenhuma saída de áudio"};
        } else {
            auto opened = open_output_stream(host, *device, board.master);
            if (opened) {
                board.headphones = std::move(*opened);
            } else {
                error = opened.error();
            }
        }
    }

    const float gain = percent_gain(sound.volume);
    std::vector<OutputStream*> targets;
    if (board.headphones) targets.push_back(&*board.headphones);
    if (to_route && board.route) targets.push_back(&board.route->sink);

    for (OutputStream* target : targets) {
        std::optional<Voice> voice;
        // A voice that fails to prepare still lets stop_first run on this target, so a Restart
        // whose file is missing still stops the old voice.
        if (plan.start) {
            auto prepared = prepare_voice(*target, page, key, sound, gain, board.feeds);
            if (prepared) {
                voice = std::move(*prepared);
            } else {
                error = prepared.error();
            }
        }
        // Voices leaving the mixer are freed here, after the lock is released.
        std::vector<Voice> released;
        bool added = false;
        target->mixer->try_with([&](Mixer& mixer) {
            collect_ended(mixer, released);
            if (plan.stop_first) remove_key_voices(mixer, page, key, released);
            if (voice) {
                add_voice(mixer, std::move(*voice), released);
                added = true;
            }
        });
        // The paused headphones run again at once, before the route's voice is prepared: the
        // voice is in the mixer for their first buffer.
        if (added && board.headphones && target == &*board.headphones && target->paused) {
            auto resumed = target->stream->set_paused(false);
            if (resumed) {
                target->paused = false;
            } else {
                error = Error{"saída de áudio: " + resumed.error().text};
                // Dropping the failed headphones makes the next play_sound open them again.
                board.headphones.reset();
            }
        }
    }
    // Every target is tried first; only the last error is returned.
    if (error) return *error;
    return {};
}

void refill_voices(Board& board) {
    auto& feeds = board.feeds;
    for (auto& feed : feeds) {
        // Held here alone: its voice has left the mixer.
        if (feed.use_count() > 1) feed->refill();
    }
    // Feeds held only here, or fully decoded, are forgotten; a finished feed is still read through
    // its voice's own pointer.
    feeds.erase(std::remove_if(feeds.begin(), feeds.end(),
                               [](const auto& feed) {
                                   return feed.use_count() == 1 || feed->finished();
                               }),
                feeds.end());
}

}  // namespace fw
