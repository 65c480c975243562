// The serial bus: the port listing and the handles of an open port.
// list_ports() and open() run on ferrowave-serial; a SerialPort handle is used by one thread at
// a time (the reader's handle on ferrowave-serial, the writer's copy on ferrowave-serial-tx).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace fw {

enum class SerialPortKind { Usb, Bluetooth, Pci, Unknown };

struct SerialPortInfo {
    std::string path;
    SerialPortKind kind = SerialPortKind::Unknown;
    // Only meaningful for SerialPortKind::Usb.
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    bool operator==(const SerialPortInfo&) const = default;
};

// PermissionDenied: the system refused to open the port to this user (EACCES, EPERM).
// Busy: another program holds the port exclusively (EBUSY).
enum class SerialErrorKind { TimedOut, PermissionDenied, Busy, Other };

struct SerialError {
    SerialErrorKind kind = SerialErrorKind::Other;
    std::string text;
    // Bytes of a failed write that went out before the failure.
    std::size_t written = 0;
    bool operator==(const SerialError&) const = default;
};

// One handle on an open port. Every handle has its own timeout; dropping it closes it.
class SerialPort {
public:
    virtual ~SerialPort() = default;

    // Reads up to into.size() bytes, waiting at most this handle's timeout. Gives the count,
    // 0 at end of data, or an error of kind TimedOut when nothing arrived in time.
    virtual Result<std::size_t, SerialError> read_some(std::span<char> into) = 0;

    // Writes every byte, failing when this handle's timeout passes first; the error tells how
    // many bytes went out before.
    virtual Result<void, SerialError> write_all(std::string_view bytes) = 0;

    // Asserts the DTR line.
    virtual Result<void> assert_dtr() = 0;

    // A second, independent handle on the same open port, with this handle's timeout.
    // Closing either leaves the other usable.
    virtual Result<std::unique_ptr<SerialPort>> duplicate() = 0;

    virtual Result<void> set_timeout(std::chrono::milliseconds timeout) = 0;
};

class SerialBus {
public:
    virtual ~SerialBus() = default;

    virtual Result<std::vector<SerialPortInfo>> list_ports() = 0;

    // Opens path exclusively, raw 8 data bits, no parity, 1 stop bit, no flow control.
    virtual Result<std::unique_ptr<SerialPort>, SerialError> open(
        const std::string& path, std::uint32_t baud, std::chrono::milliseconds timeout) = 0;
};

}  // namespace fw
