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
//
// The streams pinned to their device carry the virtual microphone, where the microphone passes
// through a ring between them: there the periods are 5 ms and the sink's target 20 ms, so that
// the capture's, the ring's and the sink's delays together stay within a few milliseconds of the
// server's own loopback (bench/mic_path_bench); the ring holds no more than these periods need.
struct PulseBuffers {
    std::uint32_t output_target_us = 30000;
    std::uint32_t output_request_us = 10000;
    std::uint32_t input_fragment_us = 10000;
    std::uint32_t route_target_us = 20000;
    std::uint32_t route_request_us = 5000;
    std::uint32_t route_fragment_us = 5000;
};

// Connects lazily, and again after the server went away. Each wait on the server is bounded, so
// a stalled server makes calls fail instead of blocking the caller.
std::unique_ptr<AudioHost> make_pulse_audio_host(PulseBuffers buffers = {});

}  // namespace fw
