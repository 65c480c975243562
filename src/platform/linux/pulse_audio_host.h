// The AudioHost backend over libpulse (PulseAudio or PipeWire's pulse server).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/audio_host.h"

namespace fw {

// What the streams ask the server to buffer, in microseconds. Pulse's default of about 2 s would
// starve the microphone ring. Under CPU load the server itself can leave a stream unserved for
// tens of milliseconds; 30 ms of output target rides out the shorter of those stalls
// (bench/sound_load_bench) for about 7 ms more latency than 20 ms had.
struct PulseBuffers {
    std::uint32_t output_target_us = 30000;
    std::uint32_t output_request_us = 10000;
    std::uint32_t input_fragment_us = 10000;
};

// Connects lazily, and again after the server went away. Each wait on the server is bounded, so
// a stalled server makes calls fail instead of blocking the caller.
std::unique_ptr<AudioHost> make_pulse_audio_host(PulseBuffers buffers = {});

}  // namespace fw
