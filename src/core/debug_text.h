// The quoted debug form of a text, as log lines show values.
#pragma once

#include <string>
#include <string_view>

namespace fw {

// text between double quotes; a backslash before '"' and '\\'; \t, \r and \n; \u{hex} for
// every other control or invisible formatting character. Ill-formed UTF-8 shows as U+FFFD.
std::string debug_quote(std::string_view text);

}  // namespace fw
