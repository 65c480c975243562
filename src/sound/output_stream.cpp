/*
 * Opens an output stream on a host device and wires its callbacks to a fresh shared mixer and
 * error flag. With a microphone ring, the data callback plays the ring first and mixes the voices
 * over it, and the stream is pinned to its device. Without one, it mixes the voices over silence
 * and follows the default output.
 */
#include "sound/output_stream.h"

#include <algorithm>

namespace fw {

namespace {
bool try_mix(Locked<Mixer>& mixer, std::span<float> buffer) noexcept {
    try {
        // Returns false when try_with does not run the mix, and also when anything throws, so the
        // callers can fall back to silence or a plain clamp.
        return mixer.try_with([&](Mixer& m) { mix_voices(m, buffer); });
    } catch (...) {
        return false;
    }
}
}  // namespace

Result<OutputStream> open_output_stream(AudioHost& host, const AudioDevice& device, float master,
                                        SharedMicRing ring) {
    auto config = host.default_output_config(device);
    if (!config) return Error{"saída de áudio: " + config.error().text};
    return open_output_stream(host, device, *config, master, std::move(ring));
}

Result<OutputStream> open_output_stream(AudioHost& host, const AudioDevice& device,
                                        StreamConfig config, float master, SharedMicRing ring,
                                        std::function<void()> failed) {
    OutputStream out;
    out.mixer = make_shared_mixer(master);
    out.error_flag = std::make_shared<std::atomic<bool>>(false);
    out.sample_rate = config.sample_rate;
    out.channels = config.channels;

    OutputCallback data;
    StreamRouting routing = StreamRouting::FollowsDefault;
    if (ring) {
        data = [ring, mixer = out.mixer](std::span<float> buffer) {
            virtual_mic_output_callback(*ring, *mixer, buffer);
        };
        routing = StreamRouting::Pinned;
    } else {
        data = [mixer = out.mixer](std::span<float> buffer) {
            output_data_callback(*mixer, buffer);
        };
    }
    StreamErrorCallback on_error = [flag = out.error_flag, failed](const StreamError& error) {
        stream_error_callback(*flag, error);
        // failed runs only once the flag is set, that is, after an error of kind Other.
        if (failed && flag->load()) failed();
    };
    auto stream = host.open_output(device, config, std::move(data), std::move(on_error), routing);
    if (!stream) return Error{"saída de áudio: " + stream.error().text};
    out.stream = std::move(*stream);
    return out;
}

void output_data_callback(Locked<Mixer>& mixer, std::span<float> buffer) noexcept {
    // mix_voices adds onto the buffer, so the buffer must start as silence; after a failed mix it
    // is zeroed again, since part of it may already hold voices.
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    if (!try_mix(mixer, buffer)) std::fill(buffer.begin(), buffer.end(), 0.0f);
}

void virtual_mic_output_callback(Locked<MicRingBuffer>& ring, Locked<Mixer>& mixer,
                                 std::span<float> buffer) noexcept {
    bool from_ring = false;
    try {
        from_ring = ring.try_with([&](MicRingBuffer& r) { r.play_into(buffer); });
    } catch (...) {
    }
    // A ring that could not be read leaves the buffer unwritten, so it is zeroed before the voices
    // are added.
    if (!from_ring) std::fill(buffer.begin(), buffer.end(), 0.0f);
    // The ring's lock is released before the mixer's is taken.
    if (!try_mix(mixer, buffer)) clamp_samples(buffer);
}

void stream_error_callback(std::atomic<bool>& flag, const StreamError& error) noexcept {
    if (error.kind == StreamErrorKind::Other) flag.store(true);
}

}  // namespace fw
