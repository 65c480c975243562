/*
 * Runs the reader thread's connect, read and reconnect loop. connect picks the deck among the
 * listed ports, opens it, asserts DTR and puts a duplicate handle in the shared slot for the
 * writer. read_lines cuts the incoming bytes into lines, parses them and forwards device messages
 * to the engine. An empty slot, a read error, end of stream or a closed engine queue ends a
 * connection; the loop then empties the slot, sends Disconnected and pauses before the next
 * attempt.
 */
#include "device/serial_reader.h"

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "config/config_debug.h"
#include "core/log.h"
#include "core/realtime_slice.h"
#include "core/thread.h"
#include "core/unicode.h"
#include "device/line_buffer.h"
#include "platform/deck_identity.h"
#include "protocol/device_line.h"

namespace fw {

namespace {

// Opens the deck and puts the writer's copy into the slot; the reader's handle, or nothing.
// A refusal for lack of permission is logged once per port and reason, in denials_logged.
std::unique_ptr<SerialPort> connect(SerialBus& bus, SharedPort& slot,
                                    std::set<std::string>& denials_logged) {
    auto listed = bus.list_ports();
    // When listing fails or no deck is found, nothing is logged; the caller pauses and tries
    // again.
    if (!listed) return nullptr;
    auto chosen = choose_deck_port(*listed);
    if (!chosen) return nullptr;
    auto opened = bus.open(chosen->path, board_baud, read_timeout);
    if (!opened) {
        const SerialError& error = opened.error();
        if (error.kind == SerialErrorKind::PermissionDenied &&
            denials_logged.insert(chosen->path + '\n' + error.text).second) {
            log_area("serial", "sem permissão para abrir " + chosen->path + ": " + error.text +
                                   permission_fix(installed_udev_rule()));
        }
        if (error.kind == SerialErrorKind::Busy &&
            denials_logged.insert(chosen->path + '\n' + error.text).second) {
            log_area("serial", chosen->path + " está em uso por outro programa: " + error.text);
        }
        return nullptr;
    }
    std::unique_ptr<SerialPort> reader = std::move(*opened);
    // If DTR cannot be asserted, the attempt fails without a log and the opened port is released
    // on return.
    if (!reader->assert_dtr()) return nullptr;
    auto copy = reader->duplicate();
    if (!copy) {
        log_area("serial", "não duplicou a porta: " + copy.error().text);
        return nullptr;
    }
    (void)(*copy)->set_timeout(write_timeout);
    // The slot is filled only after the write timeout is set on the copy, and the result of that
    // set_timeout call is ignored.
    slot.with([&](std::unique_ptr<SerialPort>& held) { held = std::move(*copy); });
    return reader;
}

// Reads and forwards lines until the connection ends.
void read_lines(SerialPort& reader, SharedPort& slot, const Sender<EngineEvent>& engine) {
    LineBuffer lines(line_limit_bytes);
    std::array<char, read_buffer_bytes> buffer;
    RealtimeSlice slice;
    for (;;) {
        slice.pace();
        auto read = reader.read_some(buffer);
        if (!read) {
            // A timeout (read_timeout, 1000 ms) is the normal idle case and only leads to the slot
            // check; any other read failure ends the connection.
            if (read.error().kind != SerialErrorKind::TimedOut) {
                log_area("serial", "erro de leitura: " + read.error().text);
                return;
            }
            // The writer empties the slot when a write fails; the connection is over then.
            const bool held =
                slot.with([](std::unique_ptr<SerialPort>& port) { return port != nullptr; });
            if (!held) return;
            continue;
        }
        if (*read == 0) {
            log_area("serial", "placa fechou a conexão");
            return;
        }
        lines.append(std::string_view(buffer.data(), *read));
        // Every complete line is taken before drop_overflow, so the overflow check sees only a
        // trailing partial line.
        while (auto line = lines.next_line()) {
            std::string text = lossy_utf8(*line);
            if (auto message = parse_device_line(text)) {
                if (!engine.send(engine_event::Device{std::move(*message)})) return;
            } else {
                log_area("serial", "linha ignorada " + debug_quote(text));
            }
        }
        // Example: if 1100 bytes are held with no line feed, all of them are dropped, and the rest
        // of that line later arrives as a line of its own.
        lines.drop_overflow();
    }
}

}  // namespace

// When a rule path is given, the hint names it. Both texts end with the dialout alternative, which
// closes the parenthesis opened at their start.
std::string permission_fix(const std::optional<std::string>& rule) {
    constexpr std::string_view dialout = "; ou entre no grupo dialout e abra a sessão de novo)";
    if (rule) {
        return " (a regra udev " + *rule + " dá a placa a quem usa a sessão: reconecte a placa" +
               std::string(dialout);
    }
    return " (instale o pacote do ferrowave, cuja regra udev "
           "/usr/lib/udev/rules.d/70-ferrowave.rules dá a placa a quem usa a sessão, e reconecte "
           "a placa" +
           std::string(dialout);
}

std::optional<std::string> installed_udev_rule() {
    // The folders are tried in this order and the first regular file wins; a filesystem error
    // counts as absent.
    for (const char* folder : {"/usr/lib/udev/rules.d", "/lib/udev/rules.d", "/etc/udev/rules.d"}) {
        std::string rule = std::string(folder) + "/70-ferrowave.rules";
        std::error_code ec;
        if (std::filesystem::is_regular_file(rule, ec)) return rule;
    }
    return std::nullopt;
}

// Example: if /dev/ttyACM0 and /dev/cu.usbmodem1 both match, the second is chosen; if only
// /dev/ttyACM0 matches, it is chosen. Ports of another kind or with other ids are skipped.
std::optional<SerialPortInfo> choose_deck_port(const std::vector<SerialPortInfo>& ports) {
    std::optional<SerialPortInfo> first;
    for (const SerialPortInfo& port : ports) {
        if (port.kind != SerialPortKind::Usb || port.vendor_id != BOARD_USB_VID ||
            port.product_id != BOARD_USB_PID) {
            continue;
        }
        if (port.path.find("/cu.") != std::string::npos) return port;
        if (!first) first = port;
    }
    return first;
}

void serial_reader_main(SerialBus& bus, std::shared_ptr<SharedPort> port,
                        Sender<EngineEvent> engine, RetryPause& pause) {
    // Kept across every attempt, so each port and reason is logged once for the thread's whole
    // life.
    std::set<std::string> denials_logged;
    for (;;) {
        std::unique_ptr<SerialPort> reader = connect(bus, *port, denials_logged);
        if (!reader) {
            // A false wait means stop was requested; the thread ends without sending Disconnected.
            if (!pause.wait(RECONNECT_DELAY)) return;
            continue;
        }
        if (!engine.send(engine_event::Connected{})) return;
        read_lines(*reader, *port, engine);
        reader.reset();
        // The slot is emptied even when the writer already did it, so no copy outlives the
        // connection.
        port->with([](std::unique_ptr<SerialPort>& held) { held.reset(); });
        if (!engine.send(engine_event::Disconnected{})) return;
        if (!pause.wait(RECONNECT_DELAY)) return;
    }
}

Result<void> start_serial_reader(std::shared_ptr<SerialBus> bus, std::shared_ptr<SharedPort> port,
                                 Sender<EngineEvent> engine,
                                 std::shared_ptr<ThreadPriority> priority) {
    // bus and port are captured as shared pointers, which keeps them alive for the detached
    // thread. A refused priority request is ignored and reading starts anyway.
    auto started = spawn_detached("ferrowave-serial", [bus, port, engine = std::move(engine),
                                                       priority = std::move(priority)] {
        (void)priority->raise_current_thread();
        // The pause is local to this thread and nothing calls stop() on it, so only a closed
        // engine queue ends serial_reader_main.
        SteadyPause pause;
        serial_reader_main(*bus, port, engine, pause);
    });
    if (!started) return Error{"thread serial: " + started.error().text};
    return {};
}

}  // namespace fw
