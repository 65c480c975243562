#include "device/serial_writer.h"

#include "core/log.h"
#include "core/realtime_slice.h"
#include "core/thread.h"
#include "protocol/device_line.h"

namespace fw {

void serial_writer_main(std::shared_ptr<SharedPort> port, Receiver<DeviceCommand> commands) {
    // A write that failed part-way left the deck holding the start of a line. The deck would
    // read the next line glued to it (a query as "C?"), so that line starts with a line feed.
    bool line_open = false;
    RealtimeSlice slice;
    while (auto command = commands.receive()) {
        // The lock is held for the whole write so that lines reach the deck whole and in order.
        port->with([&](std::unique_ptr<SerialPort>& held) {
            if (!held) return;
            std::string bytes = format_device_command(*command);
            if (line_open) bytes.insert(bytes.begin(), '\n');
            auto written = held->write_all(bytes);
            if (written) {
                line_open = false;
                return;
            }
            if (written.error().written > 0) line_open = true;
            log_area("serial", "erro de escrita: " + written.error().text);
            held.reset();
        });
        slice.pace();
    }
}

Result<void> start_serial_writer(std::shared_ptr<SharedPort> port, Receiver<DeviceCommand> commands,
                                 std::shared_ptr<ThreadPriority> priority) {
    // std::function needs a copyable body, and the receiver is move-only.
    auto inbox = std::make_shared<Receiver<DeviceCommand>>(std::move(commands));
    auto started =
        spawn_detached("ferrowave-serial-tx", [port, inbox, priority = std::move(priority)] {
            (void)priority->raise_current_thread();
            serial_writer_main(port, std::move(*inbox));
        });
    if (!started) return Error{"thread de escrita serial: " + started.error().text};
    return {};
}

}  // namespace fw
