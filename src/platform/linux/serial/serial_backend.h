// The Linux serial bus: libserialport lists the ports, our termios code opens them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/serial_bus.h"

namespace fw {

// deck_port, when set, is listed first as a USB port with the deck's ids (a simulated deck on
// a pseudo-terminal).
std::unique_ptr<SerialBus> make_serial_bus(std::optional<std::string> deck_port);

// The same, with deck_port taken from FERROWAVE_DECK_PORT (ignored when unset or empty).
std::unique_ptr<SerialBus> make_serial_bus();

// Opens path as make_serial_bus()'s ports do.
Result<std::unique_ptr<SerialPort>, SerialError> open_termios_port(
    const std::string& path, std::uint32_t baud, std::chrono::milliseconds timeout);

}  // namespace fw
