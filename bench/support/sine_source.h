// A microphone that speaks a steady sine from inside the audio server itself, as a sound card
// would: no client feeds it, so the machine's load reaches it only as it reaches the server's
// own devices.
#pragma once

#include <string>

#include "support/services.h"

namespace fw::bench {

// A source named `name`, described `description`, carrying a sine of `frequency` Hz. On
// PulseAudio the server's own module-sine plays into the microphone of load_mic; PipeWire is
// restarted with an audio test source among its objects. False when the server has none
// afterwards.
bool add_sine_source(test::PulseServer& server, const std::string& name,
                     const std::string& description, double frequency);

}  // namespace fw::bench
