// The user's configuration folder, where the program and the audio server read per-user files.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace fw {

// $XDG_CONFIG_HOME when it is absolute, else the home folder's ".config" (HOME, then the
// password database); fails without a home folder.
Result<std::filesystem::path> config_home();

// The application identifier: its folder in config_home() holds the program's own files.
inline constexpr std::string_view APP_IDENTIFIER = "com.ferrowave.desktop";

}  // namespace fw
