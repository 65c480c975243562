// What a Wayland desktop tells a program without a window about its keyboard beyond the map:
// Caps Lock and the active layout. Thread: the injectors' thread.
#pragma once

#include <xkbcommon/xkbcommon.h>

#include <filesystem>
#include <optional>

namespace fw {

// Caps Lock as the keyboards' lights show it (folder/*::capslock/brightness, as under
// /sys/class/leds): on when any is lit, off when there are lights and none is; nullopt
// without lights.
std::optional<bool> caps_lock_from_lights(const std::filesystem::path& folder);

// The layout the desktop's own switcher has active (KDE's keyboard service, GNOME Shell's
// input sources); nullopt when no switcher tells. layouts is the number of the map's layouts.
std::optional<xkb_layout_index_t> layout_from_desktop(xkb_layout_index_t layouts);

}  // namespace fw
