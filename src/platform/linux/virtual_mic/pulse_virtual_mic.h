// The virtual microphone on the user's own audio server (PulseAudio, or PipeWire's PulseAudio
// server), through libpulse: a null sink described "ferrowave Mic" and a remapped source of the
// same description over its monitor, which call programs take as an ordinary microphone.
#pragma once

#include <memory>
#include <string_view>

#include "platform/linux/virtual_mic/virtual_mic_files.h"
#include "platform/virtual_mic_installer.h"

namespace fw {

inline constexpr std::string_view VIRTUAL_MIC_SINK = "ferrowave_mic";
inline constexpr std::string_view VIRTUAL_MIC_SOURCE = "ferrowave_mic_in";

// A device is ours only when the record names the token that its module's arguments, exactly as
// we write them, and its own properties carry; another device of one of our names is never
// adopted, moved or unloaded, and install then loads nothing. Install records first (on
// PipeWire with the drop-in), then loads the modules that are missing and waits until both
// devices are listed; a failure unloads what it loaded. Remove deletes the record and the
// drop-in first and only then unloads. One install or removal runs at a time per user, across
// processes. keep_installed re-creates an installed device whenever the server (re)connects,
// on a thread of its own.
std::unique_ptr<VirtualMicInstaller> make_pulse_virtual_mic();

}  // namespace fw
