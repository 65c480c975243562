// An open output (the headphones or the virtual-microphone sink) and its callbacks.
// Opened and dropped on ferrowave-sound; the callbacks run on the audio system's threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/result.h"
#include "platform/audio_host.h"
#include "sound/mic_ring_buffer.h"
#include "sound/mixer.h"

namespace fw {

using ErrorFlag = std::shared_ptr<std::atomic<bool>>;

struct OutputStream {
    std::unique_ptr<AudioStream> stream;  // dropping it stops the output
    SharedMixer mixer;
    ErrorFlag error_flag;  // set by the stream's error callback, never cleared
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    bool paused = false;  // the stream is held still (sound thread)
};

// Reads the device's default output configuration and opens the stream on it. Without a ring
// the data callback is output_data_callback and the stream follows the system's default output;
// with one, virtual_mic_output_callback and the stream stays on its device.
Result<OutputStream> open_output_stream(AudioHost& host, const AudioDevice& device, float master,
                                        SharedMicRing ring = nullptr);

// The same with a configuration already read; failed, when given, runs on an audio thread
// after the stream's error flag was set.
Result<OutputStream> open_output_stream(AudioHost& host, const AudioDevice& device,
                                        StreamConfig config, float master, SharedMicRing ring,
                                        std::function<void()> failed = {});

// RT: silence, then the mixer's voices (silence alone when its lock is poisoned).
void output_data_callback(Locked<Mixer>& mixer, std::span<float> buffer) noexcept;

// RT: the microphone from the ring (silence until primed), then the voices on top.
void virtual_mic_output_callback(Locked<MicRingBuffer>& ring, Locked<Mixer>& mixer,
                                 std::span<float> buffer) noexcept;

// Any audio thread: sets flag unless the error is a reroute or an underrun/overrun.
void stream_error_callback(std::atomic<bool>& flag, const StreamError& error) noexcept;

}  // namespace fw
