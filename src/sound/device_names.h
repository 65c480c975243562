// How the virtual-microphone devices are recognised by name.
#pragma once

#include <string>
#include <string_view>

namespace fw {

// First choice of sink: 13 bytes equal to "ferrowave mic", ignoring ASCII case only.
bool is_first_choice_sink_name(std::string_view name);

// Second choice of sink: the full lower case (the same in every locale) contains "driftwell"
// or starts with "cable input".
bool is_second_choice_sink_name(std::string_view name);

// A device never captured or offered as the microphone.
bool is_virtual_device_name(std::string_view name);

}  // namespace fw
