// How the virtual-microphone devices are recognised by name.
#pragma once

#include <string>
#include <string_view>

namespace fw {

// Full Unicode lower case of UTF-8 text (invalid bytes are kept as they are).
std::string unicode_lower(std::string_view text);

// First choice of sink: 13 bytes equal to "ferrowave mic", ignoring ASCII case only.
bool is_first_choice_sink_name(std::string_view name);

// Second choice of sink: lower case contains "driftwell" or starts with "cable input".
bool is_second_choice_sink_name(std::string_view name);

// A device never captured or offered as the microphone.
bool is_virtual_device_name(std::string_view name);

}  // namespace fw
