// What differs between the systems the program is built for, as the commands see it: the name
// the editor page is told, and the settings pane that holds the permission to simulate keys.
#pragma once

#include <string_view>

namespace fw {

struct PlatformTraits {
    std::string_view name;  // the `platform` answer: "macos", "linux"
    // Opened when simulated keys are not allowed yet; empty where the system has no such pane.
    std::string_view accessibility_pane;
};

inline constexpr std::string_view ACCESSIBILITY_PANE_URL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

inline constexpr PlatformTraits MACOS_TRAITS{"macos", ACCESSIBILITY_PANE_URL};
// Trust on Linux is the session's own (an X display with XTEST, or the portal's consent):
// there is no settings pane to send the person to.
inline constexpr PlatformTraits LINUX_TRAITS{"linux", ""};

}  // namespace fw
