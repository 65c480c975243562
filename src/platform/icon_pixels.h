// A 32 × 32 image, 4 bytes a pixel (red, green, blue, alpha), rows from the top.
#pragma once

#include <array>
#include <cstdint>

namespace fw {

using IconPixels = std::array<std::uint8_t, 32 * 32 * 4>;

}  // namespace fw
