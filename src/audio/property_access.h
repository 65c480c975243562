// Default devices, device names and the microphone's volume and mute, over a PropertyHost.
// Stateless; called from ferrowave-audio only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "platform/property_host.h"

namespace fw {

// A snapshot of one microphone.
struct MicState {
    std::string id;  // the device id in decimal; the key of the remembered levels
    float volume = 1.0f;
    bool mute_settable = false;
    bool muted = false;
    bool operator==(const MicState&) const = default;
};

namespace mic_op {
struct Mute {
    bool muted = false;
    bool operator==(const Mute&) const = default;
};
struct Volume {
    float level = 0.0f;
    bool operator==(const Volume&) const = default;
};
}  // namespace mic_op

using MicOp = std::variant<mic_op::Mute, mic_op::Volume>;

// "Core Audio <status> ao ler|ao gravar|no listener 0x<selector>".
std::string read_error_text(std::int32_t status, std::uint32_t selector);
std::string write_error_text(std::int32_t status, std::uint32_t selector);
std::string listener_error_text(std::int32_t status, std::uint32_t selector);

// The device id of a system property ('dIn ' or 'dOut'); 0 is "nenhum dispositivo padrão".
Result<AudioObjectId> read_system_device(PropertyHost& host, std::uint32_t selector);

// The device's name for messages; "?" when it cannot be read. Invalid UTF-8 becomes U+FFFD.
std::string device_string_property(PropertyHost& host, AudioObjectId device);

// The managed microphones: the default input alone, or none.
std::vector<MicState> read_mic_state(PropertyHost& host);

// Sets the mute or the volume of the microphone whose id text is given.
Result<void> apply_mic_op(PropertyHost& host, const std::string& id, const MicOp& op);

// An unsigned 32-bit decimal number with at most one leading "+"; nothing else is accepted.
std::optional<AudioObjectId> parse_device_id(std::string_view text);

}  // namespace fw
