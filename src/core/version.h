// The program's version, as the package carries it ("1.0.0").
#pragma once

#include <string_view>

namespace fw {

std::string_view program_version();

}  // namespace fw
