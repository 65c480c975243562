// Messages of the audio queue, consumed by ferrowave-audio.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "config/config_model.h"

namespace fw {

namespace audio_command {
struct SetVolume {
    PotTarget target;
    std::uint8_t percent = 0;
};
struct ToggleMicMute {};
struct SetOutput {
    std::string id;
};
struct PropertyChanged {};
struct DevicesChanged {};
}  // namespace audio_command

using AudioCommand =
    std::variant<audio_command::SetVolume, audio_command::ToggleMicMute, audio_command::SetOutput,
                 audio_command::PropertyChanged, audio_command::DevicesChanged>;

}  // namespace fw
