// Messages of the sound queue, consumed by ferrowave-sound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/config_model.h"
#include "core/queue.h"

namespace fw {

namespace sound_command {
struct Play {
    Sound sound;
    std::uint64_t page = 0;
    std::uint64_t key = 0;
};
struct StopKey {
    std::uint64_t page = 0;
    std::uint64_t key = 0;
};
struct StopAll {};
struct SetBoardVolume {
    std::uint8_t percent = 100;
};
struct Preview {
    Sound sound;
};
struct SetVirtualMic {
    bool on = false;
};
struct SetMicDevice {
    std::optional<std::string> name;
};
// The sound thread answers once on reply, then drops it.
struct GetVirtualMicDevice {
    Sender<std::optional<std::string>> reply;
};
struct ListInputs {
    Sender<std::vector<std::string>> reply;
};
}  // namespace sound_command

using SoundCommand =
    std::variant<sound_command::Play, sound_command::StopKey, sound_command::StopAll,
                 sound_command::SetBoardVolume, sound_command::Preview,
                 sound_command::SetVirtualMic, sound_command::SetMicDevice,
                 sound_command::GetVirtualMicDevice, sound_command::ListInputs>;

}  // namespace fw
