// Port listing through libserialport (it cannot open pseudo-terminals, so opening is ours).
#include <libserialport.h>

#include <cstdlib>

#include "platform/deck_identity.h"
#include "platform/linux/serial/serial_backend.h"

namespace fw {

namespace {

// Maps libserialport's transport to our port kind, with SP_TRANSPORT_NATIVE reported as Pci; any
// other transport value falls through to Unknown.
SerialPortKind kind_of(sp_transport transport) {
    switch (transport) {
        case SP_TRANSPORT_USB:
            return SerialPortKind::Usb;
        case SP_TRANSPORT_BLUETOOTH:
            return SerialPortKind::Bluetooth;
        case SP_TRANSPORT_NATIVE:
            return SerialPortKind::Pci;
    }
    return SerialPortKind::Unknown;
}

// The library's message may be null, and then a fixed text stands in; the std::string holds its
// own copy before the library's string is freed.
std::string last_error_text() {
    char* message = sp_last_error_message();
    std::string text = message ? message : "erro desconhecido";
    sp_free_error_message(message);
    return text;
}

class LibserialportSerialBus final : public SerialBus {
public:
    explicit LibserialportSerialBus(std::optional<std::string> deck_port)
        : m_deck_port(std::move(deck_port)) {}

    // The deck entry, when set, is first, and system ports follow with no duplicate check, so a
    // deck path that the system also lists shows up twice.
    Result<std::vector<SerialPortInfo>> list_ports() override {
        std::vector<SerialPortInfo> ports;
        if (m_deck_port) {
            ports.push_back({*m_deck_port, SerialPortKind::Usb, BOARD_USB_VID, BOARD_USB_PID});
        }
        sp_port** list = nullptr;
        if (sp_list_ports(&list) != SP_OK) {
            // The simulated deck needs no system listing.
            if (m_deck_port) return ports;
            return Error{last_error_text()};
        }
        // sp_list_ports gives a null-terminated array, walked until the null entry and freed once
        // after the loop.
        for (sp_port** port = list; *port != nullptr; ++port) {
            SerialPortInfo info;
            info.path = sp_get_port_name(*port);
            info.kind = kind_of(sp_get_port_transport(*port));
            // Only USB ports get vendor and product ids; when the lookup fails they keep
            // SerialPortInfo's defaults.
            if (info.kind == SerialPortKind::Usb) {
                int vid = 0;
                int pid = 0;
                if (sp_get_port_usb_vid_pid(*port, &vid, &pid) == SP_OK) {
                    // USB ids are 16-bit, so the int values fit the narrower fields.
                    info.vendor_id = static_cast<std::uint16_t>(vid);
                    info.product_id = static_cast<std::uint16_t>(pid);
                }
            }
            ports.push_back(std::move(info));
        }
        sp_free_port_list(list);
        return ports;
    }

    // Every path, listed or not, goes through the termios opener.
    Result<std::unique_ptr<SerialPort>, SerialError> open(
        const std::string& path, std::uint32_t baud, std::chrono::milliseconds timeout) override {
        return open_termios_port(path, baud, timeout);
    }

private:
    std::optional<std::string> m_deck_port;
};

}  // namespace

std::unique_ptr<SerialBus> make_serial_bus(std::optional<std::string> deck_port) {
    return std::make_unique<LibserialportSerialBus>(std::move(deck_port));
}

std::unique_ptr<SerialBus> make_serial_bus() {
    // The environment is read on each call, so a change is seen by the next bus made.
    const char* deck_port = std::getenv("FERROWAVE_DECK_PORT");
    if (deck_port == nullptr || *deck_port == '\0') return make_serial_bus(std::nullopt);
    return make_serial_bus(std::string(deck_port));
}

}  // namespace fw
