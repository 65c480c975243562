// Whether the program may simulate keys, and the request for that permission. Run on task
// workers; the request waits for the settings opener.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/key_injector.h"

namespace fw {

inline constexpr std::string_view ACCESSIBILITY_PANE_URL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
inline constexpr std::string_view SETTINGS_OPENER = "/usr/bin/open";

// Answers whether simulated keys are allowed; the system may prompt when asked to.
using AccessibilityCheck = std::function<bool(TrustPrompt prompt)>;

bool accessibility_trusted(const AccessibilityCheck& granted);

// Asks with the prompt on; when still not trusted, runs `opener -- URL` and waits for it.
// A failure to open is logged, never answered.
void request_accessibility(const AccessibilityCheck& granted, const std::string& opener);

}  // namespace fw
