// The deck's line protocol: parsing one received line, encoding one command as a line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/device_message.h"

namespace fw {

// One decoded line, with or without its line feed. Nothing when the line is not a message.
std::optional<DeviceMessage> parse_device_line(std::string_view line);

// The complete line for command, line feed included; screen texts are folded here.
std::string format_device_command(const DeviceCommand& command);

}  // namespace fw
