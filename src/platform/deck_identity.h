// The deck's USB identity and the serial settings it speaks.
#pragma once

#include <chrono>
#include <cstdint>

namespace fw {

constexpr std::uint16_t BOARD_USB_VID = 0x2341;
constexpr std::uint16_t BOARD_USB_PID = 0x8036;
constexpr std::uint32_t board_baud = 115200;

}  // namespace fw
