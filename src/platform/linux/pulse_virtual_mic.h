// The virtual microphone on the user's own audio server (PulseAudio, or PipeWire's PulseAudio
// server), through libpulse: a null sink described "ferrowave Mic" and a remapped source of the
// same description over its monitor, which call programs take as an ordinary microphone.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/virtual_mic_installer.h"

namespace fw {

inline constexpr std::string_view VIRTUAL_MIC_SINK = "ferrowave_mic";
inline constexpr std::string_view VIRTUAL_MIC_SOURCE = "ferrowave_mic_in";

// Where the program keeps what the user installed, and the drop-in of PipeWire's PulseAudio
// server that loads the device at its start; both under the configuration folder of the moment.
Result<std::filesystem::path> virtual_mic_state_file();
Result<std::filesystem::path> virtual_mic_drop_in();

// The drop-in's text.
std::string virtual_mic_drop_in_text();

// Install loads the two modules that are missing, waits until the input is listed and records
// the installation (on PipeWire with the drop-in too); a failure unloads what it loaded. Remove
// unloads every module of ours and deletes the drop-in and the record. keep_installed re-creates
// an installed device whenever the server (re)connects, on a thread of its own.
std::unique_ptr<VirtualMicInstaller> make_pulse_virtual_mic();

}  // namespace fw
