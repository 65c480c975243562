// UTF-8 validity of byte strings read from outside (environment, files).
#pragma once

#include <string_view>

namespace fw {

// True when bytes are well-formed UTF-8; NUL bytes count as valid characters.
bool valid_utf8(std::string_view bytes);

}  // namespace fw
