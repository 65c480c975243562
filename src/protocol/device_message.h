// One line from the deck (DeviceMessage) and one line to it (DeviceCommand).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace fw {

// Widths in characters that format_device_command cuts screen text to: a normal line, then big
// text.
constexpr std::size_t OLED_LINE_CHARS = 16;
constexpr std::size_t OLED_BIG_CHARS = 8;

namespace device_message {
struct Hello {
    std::uint32_t version = 0;
    bool operator==(const Hello&) const = default;
};
// key is 0 to 11 when parsed; down is true for a press (D) and false for a release (U).
struct Key {
    std::uint8_t key = 0;
    bool down = false;
    bool operator==(const Key&) const = default;
};
// pot is 0 or 1 and value below 1024 when parsed from a line.
struct Pot {
    std::uint8_t pot = 0;
    std::uint16_t value = 0;
    bool operator==(const Pot&) const = default;
};
// The text after ERR, trimmed; it may be empty.
struct Error {
    std::string text;
    bool operator==(const Error&) const = default;
};
}  // namespace device_message

using DeviceMessage = std::variant<device_message::Hello, device_message::Key,
                                   device_message::Pot, device_message::Error>;

namespace device_command {
struct Query {
    bool operator==(const Query&) const = default;
};
struct Clear {
    bool operator==(const Clear&) const = default;
};
// line is sent as given; text is folded to OLED_LINE_CHARS when formatted.
struct Line {
    std::uint8_t line = 0;
    std::string text;
    bool operator==(const Line&) const = default;
};
struct Big {
    std::string text;
    bool operator==(const Big&) const = default;
};
}  // namespace device_command

using DeviceCommand = std::variant<device_command::Query, device_command::Clear,
                                   device_command::Line, device_command::Big>;

}  // namespace fw
