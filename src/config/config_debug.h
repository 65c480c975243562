// Debug texts of configuration values, for log lines: Media { key: PlayPause }, "a\"b".
#pragma once

#include <string>
#include <string_view>

#include "config/config_model.h"

namespace fw {

// text in double quotes; quote, backslash, tab, CR, LF and NUL escaped with a backslash, other
// non-printable characters, line and paragraph separators and format characters as \u{hex}.
std::string debug_quote(std::string_view text);

std::string debug_sound(const Sound& sound);
std::string debug_action(const Action& action);

}  // namespace fw
