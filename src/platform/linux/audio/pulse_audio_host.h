// The AudioHost backend over libpulse (PulseAudio or PipeWire's pulse server).
#pragma once

#include <memory>

#include "platform/audio_host.h"

namespace fw {

// Connects lazily, and again after the server went away. Each wait on the server is bounded, so
// a stalled server makes calls fail instead of blocking the caller.
std::unique_ptr<AudioHost> make_pulse_audio_host();

}  // namespace fw
