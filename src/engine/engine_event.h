// Messages of the engine queue (EngineEvent) and the items of an engine step (EngineOutput).
#pragma once

#include <variant>

#include "audio/audio_command.h"
#include "config/config_model.h"
#include "protocol/device_message.h"
#include "sound/sound_command.h"

namespace fw {

namespace engine_event {
// Connected and Disconnected also make the engine thread store the connection flag in AppState and
// emit "device-status" to the pages before the engine sees them.
struct Connected {};
struct Disconnected {};
// A Device message holding a Hello also updates the firmware version in AppState before the engine
// handles it.
struct Device {
    DeviceMessage message;
};
// Tick carries no time of its own: the engine gets the current millisecond count with every event
// through handle.
struct Tick {};
struct Config {
    fw::Config config;
};
struct MicMuted {
    bool muted = false;
};
struct VirtualMicMissing {};
struct VirtualMicReady {};
}  // namespace engine_event

using EngineEvent =
    std::variant<engine_event::Connected, engine_event::Disconnected, engine_event::Device,
                 engine_event::Tick, engine_event::Config, engine_event::MicMuted,
                 engine_event::VirtualMicMissing, engine_event::VirtualMicReady>;

namespace engine_output {
struct Device {
    DeviceCommand command;
};
struct Run {
    Action action;
};
struct Audio {
    AudioCommand command;
};
struct Sound {
    fw::SoundCommand command;
};
}  // namespace engine_output

using EngineOutput = std::variant<engine_output::Device, engine_output::Run, engine_output::Audio,
                                  engine_output::Sound>;

}  // namespace fw
