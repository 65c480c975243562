// The PropertyHost over PulseAudio: 'dIn '/'dOut' are the default source/sink (id = index + 1),
// 'lnam' the description, 'volm'/'vmvc' the volume, 'mute' the mute; listeners ride on
// pa_context_subscribe. Connects on first use and reconnects after a server restart.
#pragma once

#include <memory>

#include "platform/property_host.h"

namespace fw {

std::unique_ptr<PropertyHost> make_pulse_property_host();

}  // namespace fw
