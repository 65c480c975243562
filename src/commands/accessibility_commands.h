// Whether the program may simulate keys, and the request for that permission. Run on task
// workers; the request waits for the link opener.
#pragma once

#include <functional>
#include <string_view>

#include "platform/key_injector.h"
#include "platform/opener.h"
#include "platform/platform_traits.h"

namespace fw {

// Answers whether simulated keys are allowed; the system may prompt when asked to.
using AccessibilityCheck = std::function<bool(TrustPrompt prompt)>;

bool accessibility_trusted(const AccessibilityCheck& granted);

// Asks with the prompt on; when still not trusted, opens the system's settings pane (none when
// pane is empty) with the platform's link opener. A failure to open is logged, never answered;
// so is a missing opener.
void request_accessibility(const AccessibilityCheck& granted, Opener* opener,
                           std::string_view pane);

}  // namespace fw
